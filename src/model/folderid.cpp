/*
 * Both constructors set every part, because the two integers have no default in the class.
 */
#include "model/folderid.h"

FolderId::FolderId()
    : _safeId(0, SafeType::Unknown)
    , _rootFolderId(0)
    , _folderId(0)
{
}

FolderId::FolderId(const SafeId& safeId, qint64 rootFolderId, qint64 folderId)
    : _safeId(safeId)
    , _rootFolderId(rootFolderId)
    , _folderId(folderId)
{
}
