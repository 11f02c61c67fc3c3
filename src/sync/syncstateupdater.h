#pragma once

#include "model/syncsetting.h"

#include <QHash>
#include <QString>
#include <QStringList>

class FileObjectDao;
class SyncAction;
class SyncHistoryDao;
class SyncState;

// Writes the outcome of one sync action into the database: the last-synced state of its path
// (table fs_object) follows what the action did, and the action's line in the run's history is
// stored or updated. The last-synced state is written nowhere else in the engine; the next
// run reads it as its "last" side.
//
// The state of a path changes only when its action succeeded (or, for the state-only actions,
// was planned); a skipped, denied or failed action leaves it as it was and only gets its
// history line. Every path has at most one stored row: a replaced record always removes the
// row the path had.
//
// Used by the engine of one safe on its thread, for one run. The states are the run's local
// scan (which receives the ids of folders created on the server), the last-synced state loaded
// at its start and the remote listing; none is owned.
class SyncStateUpdater
{
public:
    SyncStateUpdater(FileObjectDao& objects, SyncHistoryDao& history, const SyncSetting& setting,
        qint64 historyId, SyncState& localState, const SyncState& lastState,
        const SyncState& remoteState);

    // The state and history update of one action (see the class comment).
    void updateSyncState(SyncAction& action);

    // The stored records of these paths can be trusted by size and time again: the analysis
    // found their files holding the recorded content, looked at settled (FsObject::localRacy).
    void markSettled(const QStringList& paths);

    // Removes the stored state of one path at once, e.g. before its file becomes a conflict
    // copy: should the download after it never happen, the next run sees a new remote file
    // instead of a local deletion.
    void forgetPath(const QString& path);

    // The id of the folder that holds the path: the stored object id of its parent path, the
    // safe's root folder id for a path in the root; empty when the parent has no stored state.
    QString parentFolderId(const QString& path) const;
    // The stored object id of the path, empty when it has no stored state. Read once per run
    // and path: the rows this object writes keep the answers up to date.
    QString storedObjectId(const QString& path) const;

private:
    void write(SyncAction& action);
    void replace(SyncAction& action, const QString& parentId, bool* hadRow);
    void move(SyncAction& action, const QString& parentId);
    void warnStatus(const SyncAction& action, const char* expected) const;
    void updateHistory(SyncAction& action);

    FileObjectDao& _objects;
    SyncHistoryDao& _history;
    SyncSetting _setting;
    qint64 _historyId;
    SyncState& _localState;
    const SyncState& _lastState;
    const SyncState& _remoteState;
    mutable QHash<QString, QString> _storedIds; // path -> stored object id, as read or written
};
