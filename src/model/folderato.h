#pragma once

#include "model/foldermetadatagroupato.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The reply of a folder creation. All members are required; the scalar fields are stored as
// they are read, the groups only after every group was read. A name or parent path that
// RemotePathCheck refuses fails the read.
class FolderATO
{
public:
    FolderATO() = default;

    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }
    // The JSON form read by loadFromJsonObject.
    QJsonObject toJsonObject() const;
    QString toString() const;

    qint64 folderId = 0;
    QString name;
    QString parentPath;
    qint64 rootFolderId = 0;
    qint64 parentFolderId = 0;
    QList<FolderMetadataGroupATO> metadataGroups;

private:
    QString _errorMsg;
};
