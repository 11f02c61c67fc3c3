#pragma once

#include "model/fsobject.h"
#include "sync/syncaction.h"

#include <QList>
#include <QRegularExpression>
#include <QString>

class ExcludePatterns;
class SyncSetting;

// The three records of one path of a synced safe side by side (local scan, last-synced state,
// server listing) and the decision of what to do with the path: one action type, status and
// reason per path. A record is present when its path is not empty. Built per path by the engine
// and dropped after the decision; the only state it changes is its own local record (a computed
// checksum, a copied remote time).
//
// Besides the records, the engine tells it what the local scan could not see: the path's real
// name on disk (when it differs from the path in form C) and whether the local side of the path
// is unknown (inside a folder that could not be listed, a link or special file, or a name that
// clashes with another). A path whose local side is unknown gets no action on either side.
class SynchronizedFile
{
public:
    SynchronizedFile() = default;
    SynchronizedFile(FsObject local, FsObject last, FsObject remote, QString path);

    bool allFilesEmpty() const;
    const FsObject& getLocal() const { return _local; }
    const FsObject& getLast() const { return _last; }
    const FsObject& getRemote() const { return _remote; }
    QString path() const { return _path; }

    // The local record's path as named on disk, relative to the synced folder; the path itself
    // unless set.
    QString localDiskPath() const { return _localDiskPath.isEmpty() ? _path : _localDiskPath; }
    void setLocalDiskPath(const QString& diskPath) { _localDiskPath = diskPath; }

    // Marks the local side of the path as unknown, with the reason shown to the user.
    void setLocalBlocked(const QString& reason) { _localBlockedReason = reason; }
    bool isLocalBlocked() const { return !_localBlockedReason.isEmpty(); }

    // The type check: 0 = the records disagree or carry a type other than "f" and "d" (the
    // action is set with an error status and is the decision), 1 = consistent (the action's
    // object type is set), 2 = no record present (the action is set with an error status).
    int checkTypes(SyncAction& action) const;

    // The pre-checks and the decision table; true when the action has been decided, false when
    // no row applies.
    bool defineAction(
        SyncAction& action, const ExcludePatterns& silentPatterns, const SyncSetting& setting);
    bool defineAction(SyncAction& action, const QList<QRegularExpression>& silentPatterns,
        const SyncSetting& setting);

    // The pre-checks; each returns true when it has excluded the path and set the action.
    bool checkPathValid(SyncAction& action, const ExcludePatterns& patterns) const;
    bool checkLocalBlocked(SyncAction& action) const;
    bool checkLocalPathLength(SyncAction& action) const;
    bool checkLocalFileSize(SyncAction& action) const;
    bool checkRemoteFileSize(SyncAction& action) const;

    static bool isPathValid(const QString& path, const QList<QRegularExpression>& patterns);
    // Whether the sync would carry the record (of the local scan when isLocal, else of the
    // listing) as a file: a file that neither the pre-checks of the decision (the silent
    // exclude list, depth, size) nor the checks of the execution (the exclude list, the name's
    // length) keep out. Folders are never carried as files.
    static bool isCarriedFile(const FsObject& record, bool isLocal,
        const ExcludePatterns& silentPatterns, const ExcludePatterns& patterns);
    static bool isSizeValid(
        SyncAction& action, const QString& path, const FsObject& record, bool isLocal);
    static bool isNameSizeValid(const QString& name, const QString& type);

    // The local file against its stored record: -1 its time is earlier, 0 unchanged, 1 changed
    // (a later time, or the same time with other content). Times compare to the nanosecond
    // where both records know it, else to the millisecond. A stored record that was taken while
    // the file could still change unseen (FsObject::localRacy) holds for a file of its size and
    // time only when the file still has the recorded content: defineAction reads it then.
    int localTimeChange() const;
    // The content check found the file as its stored record says, and this scan looked at it
    // settled: the stored record can be trusted by size and time from now on.
    bool storedRecordSettles() const { return _storedRecordSettles; }

    void setLocalChecksum(const QString& checksum) { _local.setChecksum(checksum); }
    void setLocalRemoteMtime(const QDateTime& mtime) { _local.setRemoteMtime(mtime); }

    // The absolute local path of the record on disk, for reading the file.
    QString localFilePath(const SyncSetting& setting) const;

    // Hands the decision of an all-file path to the file change rules; always true.
    bool checkAttributes(SyncAction& action, const SyncSetting& setting);

    // Folder depth limits: folders of this depth and files deeper than it are excluded.
    static constexpr int MAX_FOLDER_DEPTH = 50;
    // Largest file size that is synced (2 GiB, inclusive).
    static constexpr qint64 MAX_FILE_SIZE = Q_INT64_C(0x80000000);

private:
    bool decideTable(SyncAction& action, const SyncSetting& setting);
    void checkStoredContent(const SyncSetting& setting);
    bool initialFileComparison(SyncAction& action, const SyncSetting& setting);
    QString presentType() const;

    FsObject _local;
    FsObject _last;
    FsObject _remote;
    QString _path;
    QString _localDiskPath;
    QString _localBlockedReason;
    bool _localContentChanged = false;
    bool _storedRecordSettles = false;
};
