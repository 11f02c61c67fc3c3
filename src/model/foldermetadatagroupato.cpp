/*
 * Reads and writes one metadata group, checking both members before storing either, so a failed
 * read keeps the old content.
 */
#include "model/foldermetadatagroupato.h"

#include "core/jsonutil.h"

bool FolderMetadataGroupATO::loadFromJsonObject(const QJsonObject& json, QString& error)
{
    bool ok = false;
    const QString typeText = JsonUtil::getString(json, QStringLiteral("type"), true, ok, error);
    if (!ok)
        return false;
    const QJsonValue metadataValue = json.value(QStringLiteral("metadata"));
    // A missing key gives an undefined value and fails here, as null or an array does; an empty
    // object passes.
    if (!metadataValue.isObject()) {
        error = QStringLiteral("FolderMetadataGroupATO: field 'metadata' is not an object");
        return false;
    }
    type = typeText;
    metadata = metadataValue.toObject();
    return true;
}

QJsonObject FolderMetadataGroupATO::toJsonObject() const
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("metadata"), metadata}};
}
