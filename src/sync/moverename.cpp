#include "sync/moverename.h"

#include "sync/moverenameimplementation.h"

MoveRename::MoveRename()
    : _impl(std::make_unique<MoveRenameImplementation>())
{ }

MoveRename::~MoveRename() = default;

int MoveRename::processFileMoves(QList<SyncAction>& actions)
{
    return _impl->processFileMoves(actions);
}
