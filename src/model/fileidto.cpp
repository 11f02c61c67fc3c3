/*
 * Turns a file's address, made of safe id, root folder id and file id, into request JSON or
 * readable text.
 */
#include "model/fileidto.h"

FileIdTO::FileIdTO(const SafeId& safeId, qint64 rootFolderId, qint64 fileId)
    : _safeId(safeId)
    , _rootFolderId(rootFolderId)
    , _fileId(fileId)
{
}

QJsonObject FileIdTO::toJsonObject() const
{
    return QJsonObject{
        {QStringLiteral("safeId"),
            QJsonObject{{QStringLiteral("type"), safeTypeToString(_safeId.type())},
                {QStringLiteral("id"), _safeId.id()}}},
        {QStringLiteral("rootFolderId"), _rootFolderId},
        {QStringLiteral("fileId"), _fileId},
    };
}

QString FileIdTO::toString() const
{
    // Each arg() call fills the lowest-numbered marker left, so the calls must stay in the order
    // type, safe id, root folder, file.
    return QStringLiteral("FileIdTO{safeId={type=%1, id=%2}, rootFolderId=%3, fileId=%4}")
        .arg(safeTypeToString(_safeId.type()))
        .arg(_safeId.id())
        .arg(_rootFolderId)
        .arg(_fileId);
}
