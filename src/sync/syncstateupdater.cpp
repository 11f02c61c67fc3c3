/*
 * Brings the stored sync state and the history in line with one action at a time. updateSyncState
 * opens a batch, write picks by action type how the row of the path changes (replaced, removed,
 * moved or left alone), and updateHistory then records the outcome, for failed actions too. Parent
 * folder ids come from the stored rows through a cache shared by these methods, so code that
 * changes a row has to drop its cached id or clear the cache. A parent folder therefore has to be
 * recorded before its children, or their parent id is looked up before the folder has its row.
 */
#include "sync/syncstateupdater.h"

#include "core/stringutil.h"
#include "db/fileobjectdao.h"
#include "db/synchistorydao.h"
#include "model/syncstate.h"
#include "sync/syncaction.h"

namespace {

QString quoted(const QString& text)
{
    return StringUtil::quote(text);
}

// Cuts at the last slash: "a/b/c.txt" gives "a/b", while "c.txt" has no slash and gives an empty
// string, which parentFolderId takes as the root.
QString parentPathOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace

// Of the three states, localState alone is taken non-const: creating a remote folder writes the
// new object id into it. The other two serve as lookups of what was there before the action.
SyncStateUpdater::SyncStateUpdater(FileObjectDao& objects, SyncHistoryDao& history,
    const SyncSetting& setting, qint64 historyId, SyncState& localState, const SyncState& lastState,
    const SyncState& remoteState)
    : _objects(objects)
    , _history(history)
    , _setting(setting)
    , _historyId(historyId)
    , _localState(localState)
    , _lastState(lastState)
    , _remoteState(remoteState)
{ }

// The root has its id in the setting rather than in a row, so an empty parent path must be caught
// before the lookup. For any other path the result is whatever the parent's row holds at this
// moment, or what the cache kept of it.
QString SyncStateUpdater::parentFolderId(const QString& path) const
{
    const QString parent = parentPathOf(path);
    if (parent.isEmpty())
        return _setting.rootFolderId();
    return storedObjectId(parent);
}

// Many files of one folder ask for the same parent, so the answer is kept after the first read.
// The id is cached as it came, even when it is empty; a row stored later for that path becomes
// visible here only because replace drops the entry.
QString SyncStateUpdater::storedObjectId(const QString& path) const
{
    const auto known = _storedIds.constFind(path);
    if (known != _storedIds.cend())
        return *known;
    const QString id = _objects.loadObject(path, _setting).objectId();
    _storedIds.insert(path, id);
    return id;
}

void SyncStateUpdater::markSettled(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    qInfo("SyncStateUpdater::markSettled: %lld files found as recorded",
        static_cast<long long>(paths.size()));
    _objects.markSettled(paths, _setting);
}

// The cached id goes together with the row; otherwise children handled later would still be given
// the id of a folder that is no longer stored.
void SyncStateUpdater::forgetPath(const QString& path)
{
    _storedIds.remove(path);
    _objects.remove(path, _setting);
}

// Logs a status that does not fit the action type and changes nothing; the caller goes on to the
// history line. The warning identifies the action by its history id, and the path is added in the
// debug message alone.
void SyncStateUpdater::warnStatus(const SyncAction& action, const char* expected) const
{
    qWarning("SyncStateUpdater::updateSyncState: expected %s; shoid:%lld action:%s status:%s",
        expected, static_cast<long long>(action.historyObjectId()),
        qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)));
    qDebug("SyncStateUpdater::updateSyncState: expected %s; shoid:%lld action:%s status:%s "
           "path: '%s'",
        expected, static_cast<long long>(action.historyObjectId()),
        qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
        qUtf8Printable(quoted(action.fullPath())));
}

// Stores the action's object as the one row of its path. hadRow, when given, tells whether an
// earlier row was removed, and it is also false when the record is refused, so callers can use it
// to decide whether rows below a folder need a new parent id.
void SyncStateUpdater::replace(SyncAction& action, const QString& parentId, bool* hadRow)
{
    const QString path = action.fullPath();
    const FsObject record = action.getFsObject();
    if (record.isFile() && !record.remoteMtime().isValid()) {
        // the store refuses such a record: the row the path has stays rather than none
        qCritical("SyncStateUpdater::updateSyncState: no remote time, state kept; action:%s",
            qUtf8Printable(action.actionName(true)));
        qDebug("SyncStateUpdater::updateSyncState: no remote time, state kept: '%s'",
            qUtf8Printable(quoted(path)));
        if (hadRow)
            *hadRow = false;
        return;
    }
    // One row per path: the row the path has goes first, also one the scan did not see
    // (a second row would make the next run read either of them). Only a caller that wants to
    // know about the earlier row pays for reading it.
    _storedIds.remove(path);
    if (hadRow) {
        const bool stored = _objects.loadObject(path, _setting).isValid();
        if (stored)
            _objects.remove(path, _setting);
        *hadRow = stored;
    } else {
        _objects.remove(path, _setting);
    }
    _objects.store(record, parentId, _setting);
}

// Moves the stored row, or a folder with its subtree, to the new path and parent. If the store
// reports failure nothing further is changed. parentId was looked up by the caller before the
// cache is emptied here.
void SyncStateUpdater::move(SyncAction& action, const QString& parentId)
{
    // The rows of a whole subtree change their paths.
    _storedIds.clear();
    if (!_objects.move(action.objectId(), action.oldObjectId(), action.oldFullPath(),
            action.fullPath(), parentId, _setting))
        return;
    // A file moved locally was paired by its content only: the file at the new place may carry
    // another time than the one that vanished (a copy kept beside a moved original, a copy made
    // before the original was deleted), so its row takes the local time the action saw, or the
    // next run would find the row out of date. A file moved on the server was paired by its
    // object id, not its content: its row keeps the stored server time, so a change made on the
    // server beside the move is still downloaded by the next run.
    if (action.actionType() != SyncAction::MoveRenameRemoteFile)
        return;
    FsObject row = _objects.loadObject(action.fullPath(), _setting);
    if (!row.isValid() || !row.isFile())
        return;
    // Rewriting the row is skipped when the action has no local time to give, or when time,
    // nanosecond part and racy flag all match already. Two files with the same millisecond but
    // different nanosecond parts still count as different.
    if (!action.localMtime().isValid()
        || (row.localMtime() == action.localMtime()
            && row.localMtimeNsPart() == action.localMtimeNsPart()
            && row.localRacy() == action.localRacy()))
        return;
    row.setLocalMtime(action.localMtime());
    row.setLocalMtimeNsPart(action.localMtimeNsPart());
    row.setLocalRacy(action.localRacy());
    // The row is removed before it is stored again to keep to one row per path.
    _objects.remove(action.fullPath(), _setting);
    _objects.store(row, parentId, _setting);
}

// Actions without a result to record leave before the batch is opened, so they cost no commit.
void SyncStateUpdater::updateSyncState(SyncAction& action)
{
    switch (action.actionType()) {
    case SyncAction::ActionUndefined:
    case SyncAction::NoAction:
    case SyncAction::Resolve:
        if (action.status() < SyncAction::ERR_START)
            return; // nothing to write
        break;
    default:
        break;
    }
    // The state of the path and its history line are written together: one commit, and a
    // process killed in between keeps both or neither.
    const bool batch = _objects.beginBatch();
    write(action);
    // endBatch is called only for a batch that was begun here. When the commit fails, ids cached
    // during the write may belong to rows that were not kept, so they are all forgotten and read
    // again on demand.
    if (batch && !_objects.endBatch())
        _storedIds.clear();
}

// Leaving the switch with break leads to updateHistory, so a branch that refuses to touch the
// state still gets its history line; a return skips both.
void SyncStateUpdater::write(SyncAction& action)
{
    const QString path = action.fullPath();
    const SyncAction::ActionStatus status = action.status();
    const bool ok = status == SyncAction::STATUS_OK;
    const auto logLine = [&action](const char* text) {
        qWarning("SyncStateUpdater::updateSyncState: %s; shoid:%lld action:%s status:%s", text,
            static_cast<long long>(action.historyObjectId()),
            qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)));
        qDebug("SyncStateUpdater::updateSyncState: %s; shoid:%lld action:%s status:%s path: '%s'",
            text, static_cast<long long>(action.historyObjectId()),
            qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
            qUtf8Printable(quoted(action.fullPath())));
    };

    switch (action.actionType()) {
    case SyncAction::ActionUndefined:
    case SyncAction::NoAction:
    case SyncAction::Resolve:
        if (status < SyncAction::ERR_START)
            return;
        break;
    // This type has no earlier execution step: it arrives as STATUS_TODO, the state is written
    // here, and the action is then set to STATUS_OK so that the history line shows it as done. A
    // history id of 0 is first replaced by the temporary one.
    case SyncAction::UpdateSyncState: {
        if (action.historyObjectId() == 0)
            action.setHistoryObjectId(action.tempId());
        if (status != SyncAction::STATUS_TODO) {
            if (!action.statusIsError()) // a failed one has its history line only
                warnStatus(action, "STATUS_TODO");
            break;
        }
        bool hadRow = false;
        replace(action, parentFolderId(path), &hadRow);
        const FsObject last = _lastState.findFsObject(path);
        // Rows below a folder refer to it by object id. If "docs" was last synced as 12 and the
        // action now carries 40, the rows with parent 12 are pointed to 40; without that they
        // would hang on an id no row has.
        if (hadRow && last.isDir() && last.objectId() != action.objectId()) {
            _storedIds.clear();
            _objects.updateParentId(action.objectId(), last.objectId(), _setting);
        }
        action.setExecuted(SyncAction::STATUS_OK);
        break;
    }
    case SyncAction::RemoveSyncState:
    case SyncAction::DeleteLocalFile:
    case SyncAction::DeleteRemoteFile:
    case SyncAction::DeleteLocalDir:
    case SyncAction::DeleteRemoteDir:
        // STATUS_TODO is accepted beside STATUS_OK, so a removal that needed no execution also
        // drops its row. With any other status the row stays.
        if (status == SyncAction::STATUS_TODO || ok) {
            _storedIds.remove(path);
            _objects.remove(path, _setting);
        } else if (action.actionType() != SyncAction::RemoveSyncState || !action.statusIsError()) {
            warnStatus(action, "STATUS_OK"); // a failed RemoveSyncState has its history line only
        }
        break;
    case SyncAction::CreateLocalDir:
    case SyncAction::CreateRemoteDir:
    case SyncAction::DownloadFile:
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile: {
        if (!ok) {
            warnStatus(action, "STATUS_OK");
            break;
        }
        // The parent id is taken once and used twice, for the new row and for the entry in the
        // local state.
        const QString parentId = parentFolderId(path);
        bool hadRow = false;
        replace(action, parentId, &hadRow);
        if (action.actionType() == SyncAction::CreateRemoteDir) {
            // A folder created again after the server deleted it: rows still below it follow
            // the new id.
            const FsObject last = _lastState.findFsObject(path);
            // An empty former id is excluded because it identifies no folder whose rows could
            // follow.
            if (hadRow && last.isDir() && !last.objectId().isEmpty()
                && last.objectId() != action.objectId())
                _objects.updateParentId(action.objectId(), last.objectId(), _setting);
            // The local state is given the id the new folder got from the server. A path it does
            // not contain is merely logged.
            const bool found = _localState.updateObjectId(path, parentId, action.objectId());
            qInfo("SyncStateUpdater::updateSyncState: update object id - folder id successful: %s",
                found ? "yes" : "no");
            qDebug("SyncStateUpdater::updateSyncState: update object id - folder id: %s for "
                   "path: %s successful: %s",
                qUtf8Printable(action.objectId()), qUtf8Printable(quoted(path)),
                found ? "yes" : "no");
        }
        break;
    }
    // The stored row is left untouched; the action gets its history line.
    case SyncAction::UpdateLocalFile:
        break;
    case SyncAction::BackupDownloadFile:
        // Here WARN_AUTO_RESOLVED is the successful outcome, not STATUS_OK. Passing null for
        // hadRow saves reading the earlier row.
        if (status == SyncAction::WARN_AUTO_RESOLVED)
            replace(action, parentFolderId(path), nullptr);
        else
            warnStatus(action, "WARN_AUTO_RESOLVED");
        break;
    case SyncAction::MoveRenameRemoteDir:
    case SyncAction::MoveRenameRemoteFile: {
        if (!ok) {
            warnStatus(action, "STATUS_OK");
            break;
        }
        // The user moved the object locally before the scan, so the local state should have the
        // new path and no longer the old one. Deviations are logged and the row is moved
        // regardless.
        if (!_localState.contains(path)) {
            logLine("file/folder moved does not exist");
        } else if (!action.remoteMtime().isValid()) {
            // The remote state still lists the object under its old path, so a missing server time
            // is fetched from there, before the action goes to the history.
            const FsObject before = _remoteState.findFsObject(action.oldFullPath());
            if (before.isValid() && before.remoteMtime().isValid())
                action.setRemoteMtime(before.remoteMtime());
            else
                logLine("could not get remoteMtime from remote");
        }
        if (_localState.contains(action.oldFullPath()))
            logLine("old file/folder moved still exists");
        move(action, parentFolderId(path));
        break;
    }
    case SyncAction::MoveRenameLocalDir:
    case SyncAction::MoveRenameLocalFile:
        if (!ok) {
            warnStatus(action, "STATUS_OK");
            break;
        }
        // The reverse of the remote move: the local state should still show the old path and not
        // yet the new one. Both checks only log.
        if (_localState.contains(path)) {
            qWarning("SyncStateUpdater::updateSyncState: action:%s unexpected object at new path",
                qUtf8Printable(action.actionName(true)));
            qDebug("SyncStateUpdater::updateSyncState: action:%s unexpected object at new path: "
                   "'%s'",
                qUtf8Printable(action.actionName(true)), qUtf8Printable(quoted(path)));
        }
        if (!_localState.contains(action.oldFullPath())) {
            qWarning("SyncStateUpdater::updateSyncState: action:%s missing object at old path",
                qUtf8Printable(action.actionName(true)));
            qDebug("SyncStateUpdater::updateSyncState: action:%s missing object at old path: "
                   "'%s'",
                qUtf8Printable(action.actionName(true)),
                qUtf8Printable(quoted(action.oldFullPath())));
        }
        move(action, parentFolderId(path));
        break;
    }
    updateHistory(action);
}

// An id below 1 means no history line exists yet: one is stored and its id kept in the action, so
// a second call for the same action updates that line instead of adding another. An undefined
// status is logged and not recorded.
void SyncStateUpdater::updateHistory(SyncAction& action)
{
    if (action.status() == SyncAction::STATUS_UNDEFINED) {
        qDebug("SyncStateUpdater::updateSyncState: unexpected STATUS_UNDEFINED; shoid:%lld "
               "action:%s status:%s",
            static_cast<long long>(action.historyObjectId()),
            qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)));
        qWarning("SyncStateUpdater::updateSyncState: unexpected STATUS_UNDEFINED; shoid:%lld "
                 "action:%s status:%s path: '%s'",
            static_cast<long long>(action.historyObjectId()),
            qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
            qUtf8Printable(quoted(action.fullPath())));
        return;
    }
    if (action.historyObjectId() < 1) {
        action.setHistoryObjectId(_history.storeSyncHistoryObject(&action, _historyId));
        return;
    }
    if (!_history.updateSyncHistoryObject(&action, _historyId))
        qWarning("SyncStateUpdater::updateSyncState: failed to update sync history object: "
                 "shoid:%lld histid:%lld",
            static_cast<long long>(action.historyObjectId()), static_cast<long long>(_historyId));
}
