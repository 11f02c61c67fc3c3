#pragma once

#include "sync/foldermovedetector.h"
#include "sync/syncaction.h"

#include <QList>
#include <QString>

class KnownContent;
class SyncState;

// The work of MoveRename. Deletes and transfers are paired by size (through an index),
// then by object id or checksum; among several candidates the one of the same name, then the
// one whose parent path ends most like the old one, is taken. A move together with a rename
// is not detected (it stays delete + transfer).
class MoveRenameImplementation
{
public:
    enum MoveDirection {
        LocalToRemote = 0, // DeleteRemoteFile + UploadFile -> MoveRenameRemoteFile
        RemoteToLocal = 1, // DeleteLocalFile + DownloadFile -> MoveRenameLocalFile
    };

    // lastState (the stored records of the last sync, may be null) lets the checksum of a local
    // file the plan deletes, unchanged since then, be taken from its own record instead of
    // reading the file; a server move whose content differs from the stored one is then no
    // move. New local files are always read.
    int processFileMoves(QList<SyncAction>& actions, const SyncState* lastState = nullptr);

    // Pairs in one direction: appends the moves it creates to moves; in actions it only changes
    // statuses and fills in missing local checksums (by reading the file, or for a deleted
    // local file from known, when given and it knows the file unchanged).
    template <MoveDirection D>
    void findFileMoves(
        QList<SyncAction>& moves, QList<SyncAction>& actions, const KnownContent* known = nullptr);

    // The parent-path tie-break between the chosen candidate's parent path and another's,
    // against the delete's: true when the other one is the better one.
    static bool otherPathIsBetter(const QString& chosen, const QString& other, const QString& old);

    // The folder detection, whose tree of paths is kept until the next detection.
    FolderMoveDetector& folderMoves() { return _folderMoves; }
    // The debug lines of every node of that tree, pre-order.
    void printAll() const;

private:
    // A server object that moved holds other content than the file last synced at its old
    // place (both checksums known and of one algorithm): moving the local file would not bring
    // that content, so the delete and the download stay.
    bool serverContentChanged(const SyncAction& del, const SyncAction& transfer) const;

    const SyncState* _last = nullptr;
    FolderMoveDetector _folderMoves;
};
