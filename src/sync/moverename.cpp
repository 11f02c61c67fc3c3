#include "sync/moverename.h"

#include "sync/foldermovedetector.h"
#include "sync/moverenameimplementation.h"

MoveRename::MoveRename()
    : _impl(std::make_unique<MoveRenameImplementation>())
{ }

MoveRename::~MoveRename() = default;

int MoveRename::processFileMoves(QList<SyncAction>& actions, const SyncState* last)
{
    return _impl->processFileMoves(actions, last);
}

int MoveRename::processFolderMoves(
    QList<SyncAction>& actions, const SyncState& lastState, const QList<QString>& paths)
{
    FolderMoveDetector detector;
    detector.build(paths);
    return detector.processFolderMoves(actions, lastState);
}
