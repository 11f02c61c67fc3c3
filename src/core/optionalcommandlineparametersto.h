#ifndef ORB_CORE_OPTIONALCOMMANDLINEPARAMETERSTO_H
#define ORB_CORE_OPTIONALCOMMANDLINEPARAMETERSTO_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>

// The parameters read from the service's command line, and the JSON message a second start
// hands to the running instance: {"fullPathName":"...","op":"dl"} or {"op":"wakeUp"}.
// A plain value type; its setters also work on a const record.
class OptionalCommandLineParametersTO
{
public:
    static const QString _opKey;
    static const QString _fullPathNameKey;
    static const QString _wakeUpMessage;
    static const QString _deepLinkOptionString;
    static const QString _deepLinkOpName;
    // Option and operation name of the send feature, which is switched off.
    static const QString _sendOptionString;
    static const QString _sendOpName;
    static const QMap<QString, QString> _opNamesMap;

    static constexpr quint16 DefaultWsPort = 33333;

    OptionalCommandLineParametersTO() = default;
    OptionalCommandLineParametersTO(const QString& op, const QString& fullPathName);

    QString op() const { return m_op; }
    QString fullPathName() const { return m_fullPathName; }
    quint16 wsPort() const { return m_wsPort; }
    QString errorMsg() const { return m_errorMsg; }

    void setOp(const QString& op) const { m_op = op; }
    void setFullPathName(const QString& fullPathName) const { m_fullPathName = fullPathName; }
    void setWsPort(quint16 port) const { m_wsPort = port; }
    void setErrorMsg(const QString& errorMsg) const { m_errorMsg = errorMsg; }

    // Reads "op" and then "fullPathName", both required strings. op is kept even when
    // fullPathName then fails (so a wake-up message gives its op with the result false).
    bool loadFromJsonObject(const QJsonObject& json) const;

    QJsonObject toJsonObject() const;
    QJsonDocument toJson() const;
    // The compact JSON text that a hand-off sends.
    QString toString() const;

    void logJsonFormatted() const;
    void logJsonCompact() const;

    bool isEmpty() const { return m_op.isEmpty(); }
    // Empties op and fullPathName; wsPort and errorMsg stay.
    void clear() const;

    static QString wakeUpMessage() { return _wakeUpMessage; }
    static QString opKey() { return _opKey; }

private:
    mutable QString m_op;
    mutable QString m_fullPathName;
    mutable quint16 m_wsPort = DefaultWsPort;
    mutable QString m_errorMsg;
};

#endif // ORB_CORE_OPTIONALCOMMANDLINEPARAMETERSTO_H
