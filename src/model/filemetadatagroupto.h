#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

// One metadata group of an uploaded file.
class FileMetadataGroupTO
{
public:
    enum MetadataGroupType : int {
        UNKNOWN = 0,
        TYPE1 = 1,
        TYPE2 = 2,
    };

    FileMetadataGroupTO() = default;
    FileMetadataGroupTO(MetadataGroupType type, const QMap<QString, QString>& metadata);

    // A missing or empty "type" fails and changes nothing; other texts than "TYPE1" and
    // "TYPE2" give UNKNOWN. Member values that are no strings are kept as empty texts.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;

    MetadataGroupType type() const { return _type; }
    void setType(MetadataGroupType type) { _type = type; }
    QMap<QString, QString> metadata() const { return _metadata; }
    void setMetadata(const QMap<QString, QString>& metadata) { _metadata = metadata; }

private:
    MetadataGroupType _type = UNKNOWN;
    QMap<QString, QString> _metadata;
    QString _errorMsg;
};
