/*
 * Reads three version strings from a JSON reply and prints them as one short text.
 */
#include "model/clientversionto.h"

#include "core/jsonutil.h"

bool ClientVersionTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    const QString type = JsonUtil::getString(json, QStringLiteral("clientType"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString compatible =
        JsonUtil::getString(json, QStringLiteral("compatibleVersion"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString latest =
        JsonUtil::getString(json, QStringLiteral("latestVersion"), true, ok, _errorMsg);
    if (!ok)
        return false;
    // Assigned only after all three reads succeeded: if latestVersion cannot be read, the type and
    // compatible version already read are dropped too.
    clientType = type;
    compatibleVersion = compatible;
    latestVersion = latest;
    return true;
}

// clientType appears under the label name, not under its JSON key.
QString ClientVersionTO::toString() const
{
    return QStringLiteral("{name:'") + clientType + QStringLiteral("',version_compatible:'")
           + compatibleVersion + QStringLiteral("',version_latest:'") + latestVersion
           + QStringLiteral("'}");
}
