/*
 * Holds an operation and a path and converts them to and from a JSON object with those two keys;
 * the port and the error text never enter the JSON. Loading fills the record field by field, and
 * both text forms and both log methods start from toJsonObject. The methods are const because the
 * members are mutable, so a const record can still change under its holder.
 */
#include "core/optionalcommandlineparametersto.h"

#include "core/jsonutil.h"

#include <QDebug>

const QString OptionalCommandLineParametersTO::_opKey = QStringLiteral("op");
const QString OptionalCommandLineParametersTO::_fullPathNameKey = QStringLiteral("fullPathName");
const QString OptionalCommandLineParametersTO::_wakeUpMessage = QStringLiteral("wakeUp");
const QString OptionalCommandLineParametersTO::_deepLinkOptionString = QStringLiteral("dl");
const QString OptionalCommandLineParametersTO::_deepLinkOpName = QStringLiteral("DeepLink");
const QString OptionalCommandLineParametersTO::_sendOptionString = QStringLiteral("send");
const QString OptionalCommandLineParametersTO::_sendOpName = QStringLiteral("Send");
// Repeats the literals of the option and operation constants above, so a change to one of them
// must be made here too.
const QMap<QString, QString> OptionalCommandLineParametersTO::_opNamesMap
    = { { QStringLiteral("dl"), QStringLiteral("DeepLink") },
          { QStringLiteral("send"), QStringLiteral("Send") } };

OptionalCommandLineParametersTO::OptionalCommandLineParametersTO(
    const QString& op, const QString& fullPathName)
    : m_op(op)
    , m_fullPathName(fullPathName)
{ }

// Each member is set only after its own read succeeded. Loading {"op":"wakeUp"} into a record
// whose path is "/a" gives false with op "wakeUp" and the path still "/a".
bool OptionalCommandLineParametersTO::loadFromJsonObject(const QJsonObject& json) const
{
    bool ok = false;
    QString error;
    const QString op = JsonUtil::getString(json, _opKey, true, ok, error);
    if (!ok) {
        m_errorMsg = error;
        return false;
    }
    m_op = op;
    const QString fullPathName = JsonUtil::getString(json, _fullPathNameKey, true, ok, error);
    if (!ok) {
        m_errorMsg = error;
        return false;
    }
    m_fullPathName = fullPathName;
    m_errorMsg.clear();
    return true;
}

// Writes both keys even when a value is empty.
QJsonObject OptionalCommandLineParametersTO::toJsonObject() const
{
    return QJsonObject { { _opKey, m_op }, { _fullPathNameKey, m_fullPathName } };
}

QJsonDocument OptionalCommandLineParametersTO::toJson() const
{
    return QJsonDocument(toJsonObject());
}

QString OptionalCommandLineParametersTO::toString() const
{
    return JsonUtil::getSerializedJsonString(toJsonObject());
}

void OptionalCommandLineParametersTO::logJsonFormatted() const
{
    // noquote keeps the line breaks and quotation marks of the JSON from being escaped in the log.
    qDebug().noquote() << "OptionalCommandLineParametersTO::logJsonFormatted: Indented JSON data:"
                       << QString::fromUtf8(toJson().toJson(QJsonDocument::Indented));
}

void OptionalCommandLineParametersTO::logJsonCompact() const
{
    qDebug().noquote() << "OptionalCommandLineParametersTO::logJsonCompact: Compact JSON data:"
                       << toString();
}

void OptionalCommandLineParametersTO::clear() const
{
    m_op.clear();
    m_fullPathName.clear();
}
