/*
 * Converts one metadata group between its JSON form and a type with a map of texts. The type is
 * the only thing that can make a read fail, and it is checked before any group data is replaced.
 */
#include "model/filemetadatagroupto.h"

FileMetadataGroupTO::FileMetadataGroupTO(MetadataGroupType type,
    const QMap<QString, QString>& metadata)
    : _type(type)
    , _metadata(metadata)
{
}

bool FileMetadataGroupTO::loadFromJsonObject(const QJsonObject& json)
{
    _errorMsg.clear();
    const QJsonValue typeValue = json.value(QStringLiteral("type"));
    // A type that is not a string ends up as empty text and fails like a missing one.
    const QString typeText = typeValue.isString() ? typeValue.toString() : QString();
    if (typeText.isEmpty()) {
        _errorMsg = QStringLiteral("Missing metadata group type");
        return false;
    }
    if (typeText == QLatin1String("TYPE1"))
        _type = TYPE1;
    else if (typeText == QLatin1String("TYPE2"))
        _type = TYPE2;
    else
        _type = UNKNOWN;

    _metadata.clear();
    // An absent "metadata", or one that is no object, gives an empty object here: the map ends up
    // empty and the read still succeeds.
    const QJsonObject metadata = json.value(QStringLiteral("metadata")).toObject();
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it)
        _metadata.insert(it.key(), it.value().isString() ? it.value().toString() : QString());
    return true;
}

QJsonObject FileMetadataGroupTO::toJsonObject() const
{
    QJsonObject metadata;
    for (auto it = _metadata.constBegin(); it != _metadata.constEnd(); ++it)
        metadata.insert(it.key(), it.value());
    // An unrecognised type text is not kept: "TYPE9" is read as UNKNOWN and written back as
    // "UNKNOWN".
    QString typeText = QStringLiteral("UNKNOWN");
    if (_type == TYPE1)
        typeText = QStringLiteral("TYPE1");
    else if (_type == TYPE2)
        typeText = QStringLiteral("TYPE2");
    return QJsonObject{{QStringLiteral("type"), typeText}, {QStringLiteral("metadata"), metadata}};
}
