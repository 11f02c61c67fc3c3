#pragma once

#include "model/safeid.h"

#include <QJsonObject>
#include <QString>

// The address of one file, the body of the file-content request.
class FileIdTO
{
public:
    FileIdTO(const SafeId& safeId, qint64 rootFolderId, qint64 fileId);

    SafeId safeId() const { return _safeId; }
    qint64 rootFolderId() const { return _rootFolderId; }
    qint64 fileId() const { return _fileId; }

    // {"safeId": {"type", "id"}, "rootFolderId", "fileId"}, every id an exact JSON integer.
    QJsonObject toJsonObject() const;
    QString toString() const;

private:
    SafeId _safeId;
    qint64 _rootFolderId;
    qint64 _fileId;
};
