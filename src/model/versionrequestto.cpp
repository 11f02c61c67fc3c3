/*
 * Builds a one-field JSON object from a constant, without further input.
 */
#include "model/versionrequestto.h"

const QString VersionRequestTO::CLIENT_TYPE = QStringLiteral("sync_mac");

QJsonObject VersionRequestTO::toJsonObject() const
{
    return QJsonObject{{QStringLiteral("clientType"), CLIENT_TYPE}};
}
