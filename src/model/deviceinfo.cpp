/*
 * Makes the parameters blob of a device record, takes it apart again and defines how two records
 * compare. generateParameters() fills the random part and appends the number that
 * parameterValueFor() derives from a second random draw; splitParameters() reads both back by
 * offset, so the two must agree on the layout. OpenSSL supplies the random bytes, and Qt's global
 * generator steps in when it fails.
 */
#include "model/deviceinfo.h"

#include <QDebug>
#include <QRandomGenerator64>

#include <openssl/rand.h>

#include <cstring>

DeviceInfo::DeviceInfo(const QString& dbVersion, const QString& deviceId, const QString& deviceName,
    const QString& creationTS, const QByteArray& parameters)
    : m_dbVersion(dbVersion)
    , m_deviceId(deviceId)
    , m_deviceName(deviceName)
    , m_creationTS(creationTS)
    , m_parameters(parameters)
{ }

quint32 DeviceInfo::parameterValueFor(qint32 n)
{
    // Negating in unsigned arithmetic keeps the most negative value defined (2^31).
    const quint32 magnitude = n < 0 ? 0u - static_cast<quint32>(n) : static_cast<quint32>(n);
    // n = -5 gives magnitude 5 and so 80005; the most negative n gives 2147483648 % 70000 = 23648
    // and so 103648. The largest result, 149999, fits a signed int, which lets splitParameters()
    // read it back as one.
    return magnitude % 70000u + 80000u;
}

QByteArray DeviceInfo::generateParameters()
{
    qInfo("DeviceInfo::generateParameters");
    QByteArray blob(RandomPartSize, '\0');
    // RAND_bytes reports success with 1 alone, so every other result leads to the fallback, which
    // overwrites the whole random part.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(blob.data()), RandomPartSize) != 1) {
        qInfo("DeviceInfo::generateParameters ::RAND_bytes failed, using Qt rand");
        for (int i = 0; i < RandomPartSize; ++i) {
            blob[i] = static_cast<char>(
                static_cast<quint32>(QRandomGenerator64::global()->generate()) & 0xff);
        }
    }

    qint32 n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
        qInfo("DeviceInfo::generateParameters ::RAND_bytes failed, using Qt rand");
        n = static_cast<qint32>(static_cast<quint32>(QRandomGenerator64::global()->generate()));
    }
    const quint32 v = parameterValueFor(n);
    blob.append(reinterpret_cast<const char*>(&v), sizeof v);
    return blob;
}

int DeviceInfo::splitParameters(QByteArray& randomPart) const
{
    randomPart = m_parameters.left(RandomPartSize);
    // Without this check the copy below would read past the end of a short blob.
    if (m_parameters.size() < ParametersSize) {
        return 0;
    }
    qint32 value = 0;
    // Copying the bytes avoids reading an integer through a pointer that may not be aligned for
    // it.
    std::memcpy(&value, m_parameters.constData() + RandomPartSize, sizeof value);
    return value;
}

bool DeviceInfo::operator==(const DeviceInfo& other) const
{
    return m_id == other.m_id && m_dbVersion == other.m_dbVersion;
}

bool DeviceInfo::operator<(const DeviceInfo& other) const
{
    if (m_id != 0 && other.m_id != 0) {
        return m_id < other.m_id;
    }
    return m_dbVersion < other.m_dbVersion;
}
