#pragma once

#include <QJsonObject>
#include <QString>

// One metadata group of a created folder; its metadata object is kept uninterpreted.
class FolderMetadataGroupATO
{
public:
    // Writes its failure text into error (the caller's error text).
    bool loadFromJsonObject(const QJsonObject& json, QString& error);
    QJsonObject toJsonObject() const;

    QString type;
    QJsonObject metadata;
};
