/*
 * Carries out one planned sync action per call and turns the result into an Outcome, a status on
 * the action and progress counts. execute() first settles actions that must not run, such as those
 * with certain planned problems, state-only types and excluded or invalid names, then hands the
 * others to dispatchRemote() or dispatchLocal(). Remote steps must pass the safe's access letters
 * before the requester gets them, and may return while the request is still under way. Ids of
 * folders made during the run are kept in _createdFolders, which folderCreated() fills and the
 * requester's lookups read, so that later steps can find a parent that has no older record.
 */
#include "sync/syncactionexecutor.h"

#include "core/stringutil.h"
#include "model/syncstate.h"
#include "sync/excludepatterns.h"
#include "sync/ilocalfilesystem.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"
#include "sync/synchronizedfile.h"

namespace {

// Lets execute() choose between the folder and the file status when a skipped action fails because
// of its name.
bool isFolderType(SyncAction::ActionType type)
{
    switch (type) {
    case SyncAction::CreateLocalDir:
    case SyncAction::CreateRemoteDir:
    case SyncAction::DeleteLocalDir:
    case SyncAction::DeleteRemoteDir:
    case SyncAction::MoveRenameRemoteDir:
    case SyncAction::MoveRenameLocalDir:
        return true;
    default:
        return false;
    }
}

// The types that execute() settles before its skip step have no text here and get an empty string.
QString skipText(SyncAction::ActionType type)
{
    switch (type) {
    case SyncAction::CreateLocalDir:
    case SyncAction::CreateRemoteDir:
        return QStringLiteral("Create folder skipped");
    case SyncAction::DownloadFile:
    case SyncAction::BackupDownloadFile:
        return QStringLiteral("Download skipped");
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile:
        return QStringLiteral("Upload skipped");
    case SyncAction::DeleteLocalFile:
    case SyncAction::DeleteRemoteFile:
        return QStringLiteral("Delete file skipped");
    case SyncAction::DeleteLocalDir:
    case SyncAction::DeleteRemoteDir:
        return QStringLiteral("Delete folder skipped");
    case SyncAction::MoveRenameRemoteDir:
    case SyncAction::MoveRenameLocalDir:
        return QStringLiteral("Move folder skipped");
    case SyncAction::MoveRenameRemoteFile:
    case SyncAction::MoveRenameLocalFile:
        return QStringLiteral("Move file skipped");
    default:
        return QString();
    }
}

} // namespace

// The lookups capture this, so the executor must stay at its address for as long as the requester
// may call them. They read _storedId at the time of the call, so it may be set after construction.
SyncActionExecutor::SyncActionExecutor(ILocalFileSystem& fs, IFilesafeRI& server,
    const SyncSetting& setting, const FilesafeTO& filesafe, const SyncState& localState,
    const SyncState& lastState, const SyncState& remoteState, const ExcludePatterns& excludes,
    ProgressInfo& progress)
    : _fs(fs)
    , _setting(setting)
    , _filesafe(filesafe)
    , _localState(localState)
    , _lastState(lastState)
    , _remoteState(remoteState)
    , _excludes(excludes)
    , _progress(progress)
    , _local(fs, localState)
    , _requester(server, fs, setting, filesafe)
{
    // The folder that receives an upload, a new folder or a moved object: one created earlier
    // in this run, else its stored state (which follows this run's moves), else the listing.
    _requester.setParentIdLookup([this](const QString& path) {
        const QString created = _createdFolders.value(path);
        if (!created.isEmpty())
            return created;
        const QString stored = _storedId ? _storedId(path) : QString();
        if (!stored.isEmpty())
            return stored;
        // Only a folder can be a parent: a file listed at this path gives an empty id, just as a
        // path without a match does.
        const FsObject remote = _remoteState.findFsObject(path);
        return remote.isDir() ? remote.objectId() : QString();
    });
    _requester.setFolderIdLookup([this](const QString& path) { return folderIdOf(path); });
    _requester.setProgressInfo(&_progress);
}

// Searches in a different order from the parent lookup: last-synced state, then folders created in
// this run, then the local scan. A folder made minutes ago is not in the last state, so its id
// comes from _createdFolders. The result may be empty.
QString SyncActionExecutor::folderIdOf(const QString& path) const
{
    const FsObject last = _lastState.findFsObject(path);
    // A record without an id does not end the search, since a later source may know the id.
    if (last.isValid() && !last.objectId().isEmpty())
        return last.objectId();
    const QString created = _createdFolders.value(path);
    if (!created.isEmpty())
        return created;
    return _localState.findFsObject(path).objectId();
}

// An empty id is dropped because the lookups read an empty value as "not created". A second call
// for the same path replaces the first id. The path must be spelled as the lookups spell it, since
// it is the key.
void SyncActionExecutor::folderCreated(const QString& path, const QString& objectId)
{
    if (!objectId.isEmpty())
        _createdFolders.insert(path, objectId);
}

// A warning or error is tested before type and flags, so an action that has nothing to run still
// reaches execute(), which reports the problem. UpdateSyncState with an error status gives true,
// with STATUS_OK false.
bool SyncActionExecutor::needsExecution(const SyncAction& action)
{
    if (action.statusIsError() || action.statusIsWarn())
        return true;
    const SyncAction::ActionType type = action.actionType();
    if (type == SyncAction::NoAction || type == SyncAction::UpdateSyncState
        || type == SyncAction::RemoveSyncState)
        return false;
    // Without both flags an action already finished or already requested could be started a second
    // time.
    return !action.executed() && !action.requested();
}

// The access text holds one letter per right and case matters: "C" does not grant 'c'.
bool SyncActionExecutor::hasAccess(QChar letter) const
{
    return _filesafe.access.contains(letter, Qt::CaseSensitive);
}

// Records the refusal as the action's result and returns Failed, so that a caller can leave with a
// single return before anything is sent.
SyncActionExecutor::Outcome SyncActionExecutor::deny(
    SyncAction& action, SyncAction::ActionStatus status, const QString& message)
{
    action.setExecuted(status, message);
    return Outcome::Failed;
}

// Runs both tests even if the first one fails, so the reasons can name both. The result is the
// action's skipped flag, so a skip set before the call counts too; excluded tells the caller which
// status to use.
bool SyncActionExecutor::check(SyncAction& action, bool& excluded)
{
    // The info line carries the reasons only; the path appears at debug level.
    const auto skip = [&action](const QString& reason) {
        action.addReason(reason);
        qInfo("SyncActionExecutor::execute: %s", qUtf8Printable(action.reasons()));
        qDebug("SyncActionExecutor::execute: %s: '%s'", qUtf8Printable(action.reasons()),
            qUtf8Printable(StringUtil::quote(action.fullPath())));
        action.setSkipped(true);
    };
    excluded = false;
    if (!_excludes.isPathValid(action.fullPath())) {
        excluded = true;
        skip(QStringLiteral("(X) skip (exclude)"));
    }
    if (!SynchronizedFile::isNameSizeValid(action.name(), action.objectType()))
        skip(QStringLiteral("(X) skip (name size)"));
    return action.skipped();
}

SyncActionExecutor::Outcome SyncActionExecutor::execute(SyncAction& action,
    const SyncRequester::Done& done, SyncRequester::Reply& reply, qint64& usedBytesDelta)
{
    // Both outputs are reset first, so that an early return cannot leave values of the previous
    // action in them. Only a deleted local file sets usedBytesDelta later.
    reply = SyncRequester::Reply();
    usedBytesDelta = 0;
    const SyncAction::ActionType type = action.actionType();
    bool excluded = false;
    // The return value is not needed, as the skipped flag is read further down. Running this first
    // records the reasons even when a planned status ends the action earlier.
    check(action, excluded);

    // Statuses the decision or the plan checks set: the action fails without its operation.
    const SyncAction::ActionStatus status = action.status();
    // The planned warning is kept as the final status. An UploadFile with WARN_FILE_EMPTY ends
    // with that warning and "Upload skipped".
    if (status == SyncAction::WARN_FILE_TOO_BIG || status == SyncAction::WARN_FILE_EMPTY) {
        action.addReason(QStringLiteral("(S) skip (file size)"));
        action.setSkipped(true);
        const bool upload = SyncAction::isUploadType(type);
        action.setExecuted(
            status, upload ? QStringLiteral("Upload skipped") : QStringLiteral("Download skipped"));
        return Outcome::Failed;
    }
    if (status == SyncAction::ERR_PARENT_DIR_MISSING) {
        const QString text = QStringLiteral("Upload to a folder removed on the remote side");
        action.addReason(text);
        action.setSkipped(true);
        action.setExecuted(status, text);
        return Outcome::Failed;
    }
    if (status == SyncAction::ERR_QUOTA_EXCEEDED) {
        action.addReason(QStringLiteral("Quota exceeded"));
        action.setSkipped(true);
        return Outcome::Failed;
    }

    // These types need neither access rights nor a file operation. They are settled before the
    // skip test, so an excluded path does not turn a state update into a failure.
    switch (type) {
    case SyncAction::ActionUndefined:
        qInfo("SyncActionExecutor::execute: action is 'ActionUndefined': set to executed");
        action.setExecuted(SyncAction::STATUS_OK);
        return Outcome::Done;
    case SyncAction::NoAction:
        qInfo("SyncActionExecutor::execute: action is 'NoAction' (failed:%s); set to executed",
            action.statusIsError() ? "yes" : "no");
        // The planned status stays, error or not, and its description becomes the message.
        action.setExecuted(action.status(), action.statusDesc());
        return Outcome::Done;
    case SyncAction::UpdateSyncState:
    case SyncAction::RemoveSyncState:
        // one whose finding could not be synced to disk was not recorded: it failed
        return action.statusIsError() ? Outcome::Failed : Outcome::Done;
    case SyncAction::Resolve:
    case SyncAction::UpdateLocalFile:
        return Outcome::Done;
    default:
        break;
    }

    // Exclusion wins over an invalid name: an excluded folder whose name also fails the size test
    // ends as WARN_EXCLUDED_BY_NAME, and without the exclusion as WARN_DIR_NAME_TOO_LONG.
    if (action.skipped()) {
        const SyncAction::ActionStatus skipStatus = excluded ? SyncAction::WARN_EXCLUDED_BY_NAME
            : isFolderType(type)                             ? SyncAction::WARN_DIR_NAME_TOO_LONG
                                                             : SyncAction::WARN_FILE_NAME_TOO_LONG;
        action.setExecuted(skipStatus, skipText(type));
        return Outcome::Failed;
    }
    // Downloads take the remote branch as well, because they need the server although they change
    // local files.
    if (action.isRemoteAction())
        return dispatchRemote(action, done, reply);
    return dispatchLocal(action, usedBytesDelta);
}

// Local steps are complete on return, so Sent is not a possible outcome here. Each counter grows
// only after its operation succeeded.
SyncActionExecutor::Outcome SyncActionExecutor::dispatchLocal(
    SyncAction& action, qint64& usedBytesDelta)
{
    switch (action.actionType()) {
    case SyncAction::CreateLocalDir:
        if (!_local.execCreateLocalDir(action))
            return Outcome::Failed;
        ++_progress.localDirsCreated;
        return Outcome::Done;
    case SyncAction::DeleteLocalFile: {
        DirEntry entry;
        // Splitting and joining removes empty parts: path "/a//b/" with name "c.txt" gives the key
        // "a/b/c.txt", and an empty path gives just "c.txt".
        QStringList parts = action.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.append(action.name());
        const QString key = parts.join(QLatin1Char('/'));
        // The size has to be read before the deletion, as the file is gone afterwards. If stat
        // fails, 0 is used and the deletion is still tried. Deleting a file of 1200 bytes yields a
        // delta of -1200.
        const qint64 size = _fs.stat(key, entry) == 0 ? entry.size : 0;
        if (!_local.execDeleteLocalFile(action))
            return Outcome::Failed;
        usedBytesDelta = -size;
        ++_progress.localFilesDeleted;
        return Outcome::Done;
    }
    case SyncAction::DeleteLocalDir:
        if (!_local.execDeleteLocalDir(action))
            return Outcome::Failed;
        ++_progress.localDirsDeleted;
        return Outcome::Done;
    case SyncAction::MoveRenameLocalDir:
        if (!_local.execMoveRenameLocalDir(action))
            return Outcome::Failed;
        ++_progress.localDirsMoved;
        return Outcome::Done;
    case SyncAction::MoveRenameLocalFile:
        if (!_local.execMoveRenameLocalFile(action))
            return Outcome::Failed;
        ++_progress.localFilesMoved;
        return Outcome::Done;
    // Reached for a type outside the enumeration, for which isRemoteAction() answers false; it
    // ends as an internal error instead of passing as done.
    default:
        qWarning("SyncActionExecutor::dispatchLocal: not a local action: %s",
            qUtf8Printable(action.actionName(true)));
        action.setExecuted(SyncAction::ERR_INTERNAL, QStringLiteral("Unknown action"));
        return Outcome::Failed;
    }
}

// Offers an upload to the requester before its turn. The action is const, so a refusal here leaves
// no status or reason on it; the verdict is given when execute() handles the action.
void SyncActionExecutor::sendAhead(const SyncAction& action)
{
    // Only an upload that its own turn would send as it stands: no planned problem, a valid
    // path and name, the access it needs. The requester's own limits come first (cheap, and
    // an upload already ahead is named again at every turn).
    if (!_requester.takesAhead(action))
        return;
    // These conditions repeat those of check() and dispatchRemote(). A new condition there belongs
    // here too, or an upload could be sent that its own turn then refuses.
    if (action.statusIsError() || action.statusIsWarn() || action.skipped()
        || !_excludes.isPathValid(action.fullPath())
        || !SynchronizedFile::isNameSizeValid(action.name(), action.objectType())
        || !hasAccess(uploadAccess(action.actionType())))
        return;
    _requester.sendAhead(action);
}

// Replacing a remote file needs 'u', adding a new one 'c'. Both the early and the regular send ask
// here, so they cannot disagree.
QChar SyncActionExecutor::uploadAccess(SyncAction::ActionType type)
{
    return type == SyncAction::UpdateRemoteFile ? QLatin1Char('u') : QLatin1Char('c');
}

// Checks the rights for the type, then sends all types through one common request. A denial
// returns before the requester is called.
SyncActionExecutor::Outcome SyncActionExecutor::dispatchRemote(
    SyncAction& action, const SyncRequester::Done& done, SyncRequester::Reply& reply)
{
    switch (action.actionType()) {
    case SyncAction::CreateRemoteDir:
        if (!hasAccess(QLatin1Char('c')))
            return deny(action, SyncAction::ERR_REMOTE_DIR_CREATE_DENIED,
                QStringLiteral("Create folder denied"));
        break;
    case SyncAction::DownloadFile:
        if (!hasAccess(QLatin1Char('r')))
            return deny(
                action, SyncAction::ERR_FILE_DOWNLOAD_DENIED, QStringLiteral("Download denied"));
        break;
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile:
        if (!hasAccess(uploadAccess(action.actionType())))
            return deny(
                action, SyncAction::ERR_FILE_UPLOAD_DENIED, QStringLiteral("Upload denied"));
        break;
    case SyncAction::DeleteRemoteFile:
        if (!hasAccess(QLatin1Char('d')))
            return deny(action, SyncAction::ERR_REMOTE_FILE_DELETE_DENIED,
                QStringLiteral("Delete file denied"));
        break;
    case SyncAction::DeleteRemoteDir:
        if (!hasAccess(QLatin1Char('d')))
            return deny(action, SyncAction::ERR_REMOTE_DIR_DELETE_DENIED,
                QStringLiteral("Delete folder denied"));
        break;
    // The right is checked before the stored state is forgotten and the local file is touched, so
    // a denied download leaves both as they were.
    case SyncAction::BackupDownloadFile: {
        if (!hasAccess(QLatin1Char('r')))
            return deny(
                action, SyncAction::ERR_FILE_DOWNLOAD_DENIED, QStringLiteral("Download denied"));
        // The stored state of the path goes first (and is committed): if the download after
        // the conflict copy fails, the next run downloads the remote file again instead of
        // taking the missing local file for a deletion and trashing the remote one.
        if (_forget)
            _forget(action.fullPath());
        // Without a conflict copy the download is not started, so it cannot replace local content
        // that has not been kept.
        if (!_local.execBackupLocalFile(action))
            return Outcome::Failed;
        break;
    }
    // A move takes an object from one place and adds it at another, so it needs both 'd' and 'c'.
    // The status is the same for either missing letter; only the message tells which one. Access
    // "c" alone gives "Delete folder denied".
    case SyncAction::MoveRenameRemoteDir:
        if (!hasAccess(QLatin1Char('d')))
            return deny(
                action, SyncAction::ERR_REMOTE_MOVE_DENIED, QStringLiteral("Delete folder denied"));
        if (!hasAccess(QLatin1Char('c')))
            return deny(
                action, SyncAction::ERR_REMOTE_MOVE_DENIED, QStringLiteral("Create folder denied"));
        break;
    case SyncAction::MoveRenameRemoteFile:
        if (!hasAccess(QLatin1Char('d')))
            return deny(
                action, SyncAction::ERR_REMOTE_MOVE_DENIED, QStringLiteral("Delete file denied"));
        if (!hasAccess(QLatin1Char('c')))
            return deny(
                action, SyncAction::ERR_REMOTE_MOVE_DENIED, QStringLiteral("Create file denied"));
        break;
    default:
        break;
    }
    // After Sent the result is still to come, so the action's status must not be judged here.
    if (_requester.execute(action, done, &reply) == SyncRequester::Outcome::Sent)
        return Outcome::Sent;
    // execOk() would be too strict, since it accepts STATUS_OK only, while WARN_AUTO_RESOLVED also
    // counts as success here. An action that the requester left unexecuted counts as failed.
    const bool ok = action.executed()
        && (action.status() == SyncAction::STATUS_OK
            || action.status() == SyncAction::WARN_AUTO_RESOLVED);
    return ok ? Outcome::Done : Outcome::Failed;
}
