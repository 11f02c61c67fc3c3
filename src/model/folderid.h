#pragma once

#include "model/safeid.h"

// The numeric address of a remote folder: its safe, the safe's root folder and the folder.
class FolderId
{
public:
    // Safe id 0 of kind Unknown, both folder ids 0.
    FolderId();
    FolderId(const SafeId& safeId, qint64 rootFolderId, qint64 folderId);

    SafeId safeId() const { return _safeId; }
    qint64 rootFolderId() const { return _rootFolderId; }
    qint64 folderId() const { return _folderId; }

    void setSafeId(const SafeId& safeId) { _safeId = safeId; }
    void setRootFolderId(qint64 rootFolderId) { _rootFolderId = rootFolderId; }
    void setFolderId(qint64 folderId) { _folderId = folderId; }

private:
    SafeId _safeId;
    qint64 _rootFolderId;
    qint64 _folderId;
};
