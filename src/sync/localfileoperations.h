#pragma once

#include "sync/ilocalfilesystem.h"

#include <QDate>
#include <QRegularExpression>
#include <QString>

class SyncAction;
class SyncState;

// The sync actions that change the local disk: delete a local file, make the conflict copy of
// a local file, create a local folder, delete a local folder, move or rename a local file or
// folder. Each works only on the paths its action names, records its outcome in the action
// (executed with its status, message and details; the conflict copy leaves the action open for
// its download) and returns whether it succeeded. Nothing is retried.
//
// What the user made is never lost: a deletion moves to the trash and fails when the trash
// refuses (a folder that holds nothing at all is then removed); a conflict copy is never a
// deletable leftover of a folder; a move or rename never replaces an entry at its target, and
// succeeds only once its folders are synced, so that what the engine records of it survives a
// power loss (a created folder's parent is synced by ILocalFileSystem::makeDir); a
// file that changed since the scan (size or modification time) is not trashed, renamed or
// made a conflict copy: the action is skipped for this run with WARN_SKIPPED. Every path is
// reached through the synced folder without following a link (ILocalFileSystem).
class LocalFileOperations
{
public:
    // The mark of a conflict copy's name.
    static const QString CONFLICT_MARKER; // "conflicted copy"

    // fs: the synced folder; scan: the local scan of this run. Neither is owned; both outlive
    // the operations.
    LocalFileOperations(ILocalFileSystem& fs, const SyncState& scan);

    // The parts of a conflict copy's name: the machine's host name (QHostInfo by default) and
    // the day (today by default).
    void setHostName(const QString& hostName);
    void setDate(const QDate& date);
    // The deletable-leftover expression (SyncAction::deletablePattern by default). An empty
    // expression makes no entry a leftover.
    void setDeletablePattern(const QRegularExpression& pattern);

    bool execDeleteLocalFile(SyncAction& action);
    // The conflict copy: renames the file to a free conflict-copy name in its folder; on
    // success the action stays open and copyPath receives the copy's path (relative).
    bool execBackupLocalFile(SyncAction& action, QString* copyPath = nullptr);
    bool execCreateLocalDir(SyncAction& action);
    bool execDeleteLocalDir(SyncAction& action);
    bool execMoveRenameLocalFile(SyncAction& action);
    bool execMoveRenameLocalDir(SyncAction& action);

    // The conflict-copy name of a file: base name (before the first "."), then
    // "(<machine>'s conflicted copy yyyy-MM-dd[ n])", then "." and the rest after the first
    // "."; the machine is the host name up to its first "."; n only for number > 0.
    static QString conflictCopyName(
        const QString& fileName, const QString& hostName, const QDate& date, int number);
    static bool isConflictCopy(const QString& name);

    // Whether the entry on disk is still what the scan recorded at the key: a file of the same
    // size and modification time (milliseconds).
    bool unchangedSinceScan(const QString& key, const DirEntry& entry) const;

private:
    bool moveRename(SyncAction& action, bool folder);
    // Renames in two steps through a free temporary name in the source's folder (a change of
    // letter case only, which a case-insensitive file system takes for a rename onto itself).
    int renameInTwoSteps(const QString& from, const QString& to, QString& stranded);
    bool skipChanged(SyncAction& action, const char* origin, const QString& key);
    QString hostName() const;
    QDate date() const;
    QRegularExpression deletablePattern() const;

    ILocalFileSystem& _fs;
    const SyncState& _scan;
    QString _hostName;
    bool _hostNameSet = false;
    QDate _date;
    QRegularExpression _deletable;
    bool _deletableSet = false;
};
