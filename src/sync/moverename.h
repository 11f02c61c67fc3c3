#pragma once

#include "sync/syncaction.h"

#include <QList>

#include <memory>

class MoveRenameImplementation;

// Move and rename detection over the plan of one safe: a file moved or renamed on one side
// reaches the plan as a delete at its old path and a transfer of the same content to its new
// path; such pairs become one move of the file on the other side. Lives for one analysis.
class MoveRename
{
public:
    MoveRename();
    ~MoveRename();
    MoveRename(const MoveRename&) = delete;
    MoveRename& operator=(const MoveRename&) = delete;

    // Pairs in both directions, rewrites actions (paired deletes and transfers removed, the
    // moves appended) and returns the number of moves added.
    int processFileMoves(QList<SyncAction>& actions);

private:
    std::unique_ptr<MoveRenameImplementation> _impl;
};
