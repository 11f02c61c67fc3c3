#ifndef ORB_MODEL_DEVICEINFO_H
#define ORB_MODEL_DEVICEINFO_H

#include <QByteArray>
#include <QString>

// This installation's record in the local database: schema version, device id and name,
// creation time and a parameters blob made once from random bytes. A plain value type.
class DeviceInfo
{
public:
    static constexpr int RandomPartSize = 128;
    static constexpr int ParametersSize = RandomPartSize + 4;

    DeviceInfo() = default;
    DeviceInfo(const QString& dbVersion, const QString& deviceId, const QString& deviceName,
        const QString& creationTS, const QByteArray& parameters);

    qint64 id() const { return m_id; }
    QString dbVersion() const { return m_dbVersion; }
    QString deviceId() const { return m_deviceId; }
    QString deviceName() const { return m_deviceName; }
    QString creationTS() const { return m_creationTS; }
    QByteArray parameters() const { return m_parameters; }

    void setId(qint64 id) { m_id = id; }

    // 128 random bytes followed by a 32-bit value in [80000, 150000), native byte order.
    static QByteArray generateParameters();
    // The value stored after the random bytes for a random 32-bit number n:
    // |n| (as unsigned, so the most negative n gives 2^31) modulo 70000, plus 80000.
    static quint32 parameterValueFor(qint32 n);

    // randomPart receives the first 128 bytes of the blob (all of a shorter blob); the
    // result is the 32-bit value behind them, or 0 when the blob is shorter than 132 bytes.
    int splitParameters(QByteArray& randomPart) const;

    // Equal ids and equal schema versions; other fields do not count.
    bool operator==(const DeviceInfo& other) const;
    bool operator!=(const DeviceInfo& other) const { return !(*this == other); }
    // By id when both ids are set, else by schema version text.
    bool operator<(const DeviceInfo& other) const;

private:
    qint64 m_id = 0;
    QString m_dbVersion;
    QString m_deviceId;
    QString m_deviceName;
    QString m_creationTS;
    QByteArray m_parameters;
};

#endif // ORB_MODEL_DEVICEINFO_H
