#pragma once

#include "sync/syncaction.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class ExcludePatterns;
class MoveRenameImplementation;
class SyncState;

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
    // moves appended) and returns the number of moves added. With the stored records of the
    // last sync, local files unchanged since then (a folder moved with its files) are not read
    // for their checksums, and a server move whose content differs from the stored one is no
    // move.
    int processFileMoves(QList<SyncAction>& actions, const SyncState* lastState = nullptr);

    // Replaces the actions of folders moved as a whole (their delete, their create, the moves
    // of their files and the actions of their subfolders) by one folder move each. paths: every
    // path known to the states, silently excluded ones left out, sorted ascending. Returns the
    // number of folder moves added.
    int processFolderMoves(
        QList<SyncAction>& actions, const SyncState& lastState, const QList<QString>& paths);

    // The paths for processFolderMoves: the known ones that the silent exclude list lets
    // through, sorted ascending.
    // Writes the debug lines of the tree of the last folder detection, pre-order; the tree is
    // kept until the next detection or the end of this object.
    void printAll() const;

    static QList<QString> folderMovePaths(
        const QList<QString>& knownPaths, const ExcludePatterns& silentlyExcluded);

private:
    std::unique_ptr<MoveRenameImplementation> _impl;
};
