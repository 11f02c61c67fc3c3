/*
 * Carries out the remote actions of a sync (downloads, uploads, deletions, folder creation, moves
 * and renames) by sending them to the server interface and writing the outcome into the action.
 * execute() picks a request method, which checks ids and files and sends; the answer comes to a
 * matching handler, which sets the action's status and attributes and ends in finish(). The
 * callback, the reply, the download guard and the ids of a move are members shared by these steps,
 * so one execute() has to finish before the next begins. Around that turn, small uploads can be
 * sent ahead and taken up when their action is executed. Finished downloads can be held back until
 * placeDownloads() puts them in place as a batch.
 */
#include "sync/syncrequester.h"

#include "core/checksumdigest.h"
#include "core/filestamp.h"
#include "core/fileutil.h"
#include "core/stringutil.h"
#include "crypto/downloadfile.h"
#include "crypto/downloadplacement.h"
#include "model/safetype.h"
#include "net/fileservice.h"
#include "sync/ilocalfilesystem.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QDateTime>
#include <QPointer>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A positive decimal id; false for an empty or non-numeric text (never sent as 0).
bool toId(const QString& text, qint64& id)
{
    // The whole text must be a number: "12x" is refused like an empty text, and "0" and "-5"
    // convert but fail the test for a positive id. The output may have been overwritten even when
    // the result is false, so callers use it only after true.
    bool ok = false;
    id = text.toLongLong(&ok, 10);
    return ok && id > 0;
}

QString quoted(const QString& text)
{
    return StringUtil::quote(text);
}
} // namespace

SyncRequester::SyncRequester(IFilesafeRI& server, ILocalFileSystem& fs, const SyncSetting& setting,
    const FilesafeTO& filesafe, QObject* parent)
    : QObject(parent)
    , _server(server)
    , _fs(fs)
    , _setting(setting)
    , _filesafe(filesafe)
{ }

// An empty path means the action lies directly in the synced root, whose id comes from the
// setting. Other folders are looked up through _parentIdOf; when that is not set the result is
// empty, which toId() refuses, so the action fails before anything is sent.
QString SyncRequester::parentFolderId(const SyncAction& action) const
{
    if (action.path().isEmpty())
        return _setting.rootFolderId();
    return _parentIdOf ? _parentIdOf(action.path()) : QString();
}

// Outcome::Sent means that done will be called later with the reply. Outcome::Finished means that
// the end is already known: it is in *reply, and done is not called for it. The caller therefore
// has to handle both ways, since the same action type can end either way.
SyncRequester::Outcome SyncRequester::execute(SyncAction& action, const Done& done, Reply* reply)
{
    // The state of the previous action is cleared before the dispatch, because an answer may
    // arrive inside the request call and write to these members at once.
    _done = done;
    _reply = Reply();
    _inExecute = true;
    _finishedInline = false;
    action.setRequested(true);
    bool sent = false;
    switch (action.actionType()) {
    case SyncAction::DownloadFile:
    case SyncAction::BackupDownloadFile:
        sent = requestDownloadFile(action);
        break;
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile:
        sent = requestUploadFile(action);
        break;
    case SyncAction::DeleteRemoteFile:
        sent = requestDeleteFile(action);
        break;
    case SyncAction::DeleteRemoteDir:
        sent = requestDeleteDir(action);
        break;
    case SyncAction::CreateRemoteDir:
        sent = requestCreateDir(action);
        break;
    case SyncAction::MoveRenameRemoteFile:
        sent = requestMoveRename(action, false);
        break;
    case SyncAction::MoveRenameRemoteDir:
        sent = requestMoveRename(action, true);
        break;
    default:
        qWarning("SyncRequester::execute: not a remote action: %s",
            qUtf8Printable(action.actionName(true)));
        fail(action, SyncAction::ERR_INTERNAL, QStringLiteral("Not a remote action"));
        break;
    }
    // From here on a call of finish() goes to the callback instead of being noted for the return
    // value. A request that was sent but answered inside the call counts as finished, so its
    // result is told once, through *reply.
    _inExecute = false;
    if (sent && !_finishedInline)
        return Outcome::Sent;
    // Refused before sending, or answered inside the call.
    if (!sent)
        _reply.code = _reply.code == EC_OK ? EC_BAD_RESPONSE : _reply.code;
    // A refused request has usually set the action's status but no reply code. The line above
    // turns that EC_OK into EC_BAD_RESPONSE, so the caller cannot take the refusal for a success.
    if (reply)
        *reply = _reply;
    _done = Done();
    return Outcome::Finished;
}

// The last step of each handler. The action's status and attributes must be complete before it is
// called, because done may read them at once. During execute() it only records the reply and
// leaves the telling to the return value.
void SyncRequester::finish(SyncAction* action, ErrorCode code, const QString& message)
{
    _reply.code = code;
    _reply.message = message;
    _reply.answered = true;
    if (_inExecute) {
        _finishedInline = true;
        return;
    }
    // The callback is taken out of the member before it runs. It may start the next execute(),
    // which sets a new _done; clearing the member afterwards would lose that one.
    const Done done = std::move(_done);
    _done = Done();
    if (done)
        done(action, _reply);
}

// Sets only the action's status, with the remote path as details. It does not end the action: a
// request method returns false after it, and an answer handler calls finish().
void SyncRequester::fail(SyncAction& action, int status, const QString& message)
{
    action.setExecuted(SyncAction::ActionStatus(status), message, action.remoteFullPath());
}

// The counter is chosen by a pointer to member, so one method serves the counts of files and
// folders deleted, created or moved. Without a progress object nothing is counted.
void SyncRequester::setProgressCounter(int ProgressInfo::*counter)
{
    if (_progress)
        ++(_progress->*counter);
}

// True means that the action has already been finished here and the handler must return at once;
// going on would set a status and call finish() a second time. An aborted action loses its
// requested mark and gets no error status, since nothing is known to be wrong with it.
bool SyncRequester::checkErrorCode(
    SyncAction* action, ErrorCode code, const QString& message, bool move)
{
    if (!move)
        qInfo("SyncRequester::checkErrorCode: errCode=%d", int(code));
    if (code == EC_ABORTED) {
        action->setRequested(false);
        _reply.aborted = true;
        finish(action, code, message);
        return true;
    }
    // A lost connection or a throttling server concerns the whole run rather than this one action,
    // so the reply asks for the run to end. With move set the same codes are passed back:
    // EC_NETWORK on a download sets endsRun, while on a move it is left to on_renameFinished() as
    // a failure of that move.
    if (!move
        && (code == EC_NETWORK || code == EC_UNKNOWN_NETWORK || code == EC_TOO_MANY_REQUESTS)) {
        action->setRequested(false);
        _reply.endsRun = true;
        finish(action, code, message);
        return true;
    }
    return false;
}

// Reads the file once from start to end, building the checksum and, for a small file, keeping the
// bytes. The outputs are filled only after every check has passed, so after false the caller's
// state, path and content are as they were before.
bool SyncRequester::readLocalFile(
    const SyncAction& action, LocalState& state, QString* diskPath, QByteArray* content) const
{
    int descriptor = -1;
    QString path;
    if (_fs.openRead(action.fullPath(), descriptor, &path) != 0)
        return false;
    // Closes the descriptor on every return below. It is set up after openRead() has succeeded, so
    // a descriptor that was not opened is not closed.
    const std::unique_ptr<int, void (*)(int*)> closer(&descriptor, [](int* fd) { ::close(*fd); });
    // The clock is read before the first look at the file, so settled() further down judges the
    // file's times against a moment no later than that look.
    const qint64 lookStarted = FileStamp::clockNs();
    struct stat before;
    if (::fstat(descriptor, &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    DirEntry seen;
    seen.takeStat(before);
    // A file above CONTENT_LIMIT is hashed block by block without being held in memory. The
    // caller's content then stays untouched, and sendUpload() takes its null value as the sign to
    // upload from the path.
    const bool keep = content && seen.size <= CONTENT_LIMIT;
    QByteArray bytes;
    if (keep)
        bytes.reserve(seen.size);
    CheckSumDigest digest(FileUtil::SHA256);
    if (!digest.isValid())
        return false;
    char block[64 * 1024];
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(descriptor, block, sizeof block);
        // A read that was interrupted by a signal is repeated; any other error gives up, because a
        // checksum over part of the file would be worthless. One read may return less than a
        // block, so the end is known only by a result of 0.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!digest.addData(QByteArrayView(block, n)))
            return false;
        if (keep)
            bytes.append(block, qsizetype(n));
        total += n;
    }
    const QString sum = digest.result();
    if (sum.isEmpty())
        return false;
    // The bytes read belong to one state of the file: the same size and times before and
    // after, and the file at the path is still the one read (a save that put another file in
    // its place, or wrote it while it was read, is not taken for what was read).
    struct stat after;
    if (::fstat(descriptor, &after) != 0)
        return false;
    DirEntry now;
    now.takeStat(after);
    DirEntry atPath;
    // The descriptor keeps pointing to the opened file even after another one was renamed over its
    // path, so the path is looked up by name as well. The byte count catches a file that was cut
    // or extended during the reading: 4096 bytes announced and 4000 read is a failure.
    if (now.kind != DirEntry::File || !now.stamp.sameState(seen.stamp) || total != seen.size
        || _fs.stat(action.fullPath(), atPath) != 0 || atPath.kind != DirEntry::File
        || !atPath.stamp.sameState(seen.stamp))
        return false;
    state.checksum = sum;
    state.size = seen.size;
    state.mtimeMs = seen.mtimeMs;
    state.mtimeNsPart = seen.stamp.mtimeNsPart();
    state.settled = seen.stamp.settled(lookStarted);
    if (diskPath)
        *diskPath = path;
    if (keep)
        *content = bytes;
    return true;
}

// An existing destination is returned under its name on disk. With ENOENT the file is new, and its
// path is put together from the folder as named on disk and the action's name. Other errors, and a
// folder that cannot be found either, give false, so a download needs its folder to be there
// first.
bool SyncRequester::downloadDestination(const SyncAction& action, QString& path) const
{
    const int error = _fs.diskPath(action.fullPath(), path);
    if (error == 0)
        return true;
    if (error != ENOENT)
        return false;
    QString folder;
    if (_fs.diskPath(action.path(), folder) != 0)
        return false;
    path = folder + QLatin1Char('/') + action.name();
    return true;
}

// ---- download ----

bool SyncRequester::downloadId(const SyncAction& action, FileIdTO& id) const
{
    // Both ids have to be valid before the output is touched. prefetch() and requestDownloadFile()
    // both build the id here, so that a file fetched early and the later request for it carry the
    // same identity.
    qint64 rootId = 0;
    qint64 fileId = 0;
    if (!toId(_setting.rootFolderId(), rootId) || !toId(action.objectId(), fileId))
        return false;
    id = FileIdTO(
        SafeId(FileService::idFromText(_setting.safeId()), safeTypeFromString(_setting.safeType())),
        rootId, fileId);
    return true;
}

// Asks the server interface to fetch a plain download before its turn; backup downloads are left
// out. Missing ids are passed over silently here, because requestDownloadFile() meets them again
// and sets the error on the action.
void SyncRequester::prefetch(const SyncAction& action)
{
    if (action.actionType() != SyncAction::DownloadFile)
        return;
    FileIdTO id(SafeId(0, SafeType::Unknown), 0, 0);
    if (downloadId(action, id))
        _server.prefetchFile(id, action.remoteSize());
}

bool SyncRequester::requestDownloadFile(SyncAction& action)
{
    FileIdTO id(SafeId(0, SafeType::Unknown), 0, 0);
    if (!downloadId(action, id)) {
        qWarning("SyncRequester::requestDownloadFile: no root folder id or file id");
        fail(action, SyncAction::ERR_FILE_DOWNLOAD, QStringLiteral("Failed to download file"));
        return false;
    }
    // What the scan saw at the destination decides whether the finished download may take its
    // place: a conflict copy has just moved the scanned file away.
    _guard = DownloadGuard();
    // A valid size and time mean that the scan saw a file there, and the download may replace
    // exactly that one, compared by size and time. In all other cases, among them every
    // BackupDownloadFile, NoReplace asks for a destination that is still free.
    if (action.actionType() == SyncAction::DownloadFile && action.localSize() >= 0
        && action.localMtime().isValid()) {
        _guard.mode = DownloadGuard::IfUnchanged;
        _guard.size = action.localSize();
        _guard.mtimeMs = action.localMtime().toMSecsSinceEpoch();
        _guard.mtimeNsPart = action.localMtimeNsPart();
    } else {
        _guard.mode = DownloadGuard::NoReplace;
    }
    // A download that is placed later comes back with a placement in the guard's written record.
    // The guard is a member because on_downloadFileFinished() takes that record from it, so it
    // must not be reset while the download runs.
    _guard.placeLater = placesLater(action);
    // The file under its name on disk (a name in another Unicode form is replaced, not doubled).
    QString destination;
    if (!downloadDestination(action, destination)) {
        qWarning("SyncRequester::requestDownloadFile: destination folder not reachable");
        fail(action, SyncAction::ERR_FILE_DOWNLOAD, QStringLiteral("Failed to download file"));
        return false;
    }
    // The answer may come after this object is gone; the QPointer is then null and the callbacks
    // do nothing. The action is held by a bare pointer, so its owner must keep it alive and at the
    // same address until it has finished.
    QPointer<SyncRequester> self(this);
    SyncAction* target = &action;
    const qint64 remoteSize = action.remoteSize();
    IFilesafeRI::Progress progress = [self, target, remoteSize](qint64 done, qint64 total) {
        if (!self)
            return;
        // A negative total is replaced by the size the action expects, so the progress display
        // still has an end value.
        if (total < 0)
            total = remoteSize;
        if (self->_progress) {
            self->_progress->currentFileBytesValue = done;
            self->_progress->maxFileBytesValue = total;
        }
        if (self->_transferProgress)
            self->_transferProgress(target, done, total);
    };
    _server.downloadFileGuarded(
        id, destination, action.remoteSize(), _guard,
        [self, target](const Result<long long>& result) {
            if (self)
                self->on_downloadFileFinished(target, result);
        },
        progress);
    return true;
}

// The result's value is the number of bytes received. Failures are sorted out first: ended
// connections, then refused or failed downloads, then a wrong size. Only after that does the
// action take local attributes, so that a failed download is not recorded as the synced state.
void SyncRequester::on_downloadFileFinished(SyncAction* action, const Result<long long>& result)
{
    const std::shared_ptr<DownloadGuard::Written> written = _guard.written;
    // A file that waits for its place is held here: a download that fails on any path below
    // leaves nothing behind.
    std::shared_ptr<DownloadPlacement> placement
        = written ? std::exchange(written->placement, nullptr) : nullptr;
    if (checkErrorCode(action, result.code, result.message, false))
        return;
    if (!result) {
        notInPlace(*action, written && written->refused, result.message);
        finish(action, result.code, result.message);
        return;
    }
    // Set before the size check, so the bytes received are reported even when the download is then
    // rejected.
    _reply.usedBytesAdded = result.value;
    // With 1000 bytes expected and 990 received, the action gets ERR_FILE_DOWNLOAD and the reply
    // EC_TRANSFER. A placement still waiting is released on return, so the short file does not
    // reach its destination.
    if (result.value != action->remoteSize()) {
        qWarning("SyncRequester::on_downloadFileFinished: Error: %s size mismatch expected: %lld "
                 "received: %lld",
            qUtf8Printable(result.message), static_cast<long long>(action->remoteSize()),
            static_cast<long long>(result.value));
        fail(
            *action, SyncAction::ERR_FILE_DOWNLOAD, QStringLiteral("Failed to download correctly"));
        finish(action, EC_TRANSFER, QStringLiteral("Download size mismatch"));
        return;
    }
    qInfo("SyncRequester::on_downloadFileFinished: file download ok (%lld bytes)",
        static_cast<long long>(result.value));
    // The stored state takes what the sink wrote, not what is on disk by now (a file the user
    // saved right after the download must not count as synced). A server interface that does
    // not report it leaves the file as it was read right after the answer.
    LocalState state;
    if (written && written->valid) {
        state.size = written->size;
        state.mtimeMs = written->mtimeMs;
        // With a stamp time of 0 there is nothing to take the finer part from, and the state keeps
        // its default for it.
        if (written->stamp.mtimeNs != 0)
            state.mtimeNsPart = written->stamp.mtimeNsPart();
        state.settled = written->settled;
        state.checksum = written->checksum;
    } else if (!readLocalFile(*action, state)) {
        qWarning("SyncRequester::on_downloadFileFinished: downloaded file not readable");
        fail(
            *action, SyncAction::ERR_FILE_DOWNLOAD, QStringLiteral("Failed to download correctly"));
        finish(action, EC_TRANSFER, QStringLiteral("Downloaded file not readable"));
        return;
    }
    if (placement) {
        // Written, not yet in place: placeDownloads puts it there, and the action takes what
        // was written, before it is recorded. It may go to disk in the background meanwhile
        // (flushUnplaced).
        if (!_flusher)
            _flusher = std::make_shared<DownloadFlusher>();
        // The flusher is created for the first waiting download and then shared by the later ones,
        // so flushUnplaced() can push all of them through one object.
        placement->flushIn(_flusher);
        // The entry is found again by the action's address. The written record is kept next to the
        // copied state because placeDownloads() reads its settled mark again after the placing.
        _unplaced.insert(action, Unplaced { std::move(placement), state, written });
    } else {
        takeLocalState(*action, state);
    }
    // Counted as soon as the bytes are written, even if the file still waits for its place.
    // placeDownloads() takes the count back when the placing fails.
    if (_progress) {
        _progress->currentFileBytesValue = state.size;
        _progress->bytesDownloadedSoFar += state.size;
        ++_progress->filesDownloaded;
    }
    // A conflict copy ends with a warning status instead of STATUS_OK, so that the user is told of
    // the extra file. For the reply it is still a success.
    if (action->actionType() == SyncAction::BackupDownloadFile)
        action->setExecuted(
            SyncAction::WARN_AUTO_RESOLVED, QStringLiteral("Local backup file created"));
    else
        action->setExecuted(SyncAction::STATUS_OK);
    finish(action, EC_OK, QString());
}

// Size, times and checksum are handed over together because they must describe one and the same
// state of the file. A mix of two reads could make a changed file look synced.
void SyncRequester::takeLocalState(SyncAction& action, const LocalState& state)
{
    action.setLocalStamp(state.size, state.mtimeMs, state.mtimeNsPart, state.settled);
    action.setLocalChecksum(state.checksum);
}

// Separates a file that was kept on purpose (a warning) from a real failure (an error). Only the
// status is set: on_downloadFileFinished() calls finish() afterwards, while placeDownloads()
// reports through its returned list.
void SyncRequester::notInPlace(SyncAction& action, bool refused, const QString& message)
{
    if (refused) {
        // The user's file appeared or changed while the download ran: it stays, the
        // download is done again by a later run.
        qWarning("SyncRequester::on_downloadFileFinished: local file changed since the "
                 "scan, download not put in place");
        action.setExecuted(SyncAction::WARN_SKIPPED,
            QStringLiteral("The local file changed during the download and was kept"),
            action.remoteFullPath());
    } else {
        qWarning("SyncRequester::on_downloadFileFinished: Error: %s", qUtf8Printable(message));
        // the details name the cause (a folder not synced to disk is no failed transfer)
        action.setExecuted(SyncAction::ERR_FILE_DOWNLOAD, QStringLiteral("Failed to download file"),
            message.isEmpty() ? action.remoteFullPath()
                              : QStringLiteral("%1 (%2)").arg(action.remoteFullPath(), message));
    }
}

// Puts the waiting downloads among the given actions in place and returns those that failed;
// actions with nothing waiting are skipped and not reported. It must run before the actions are
// recorded as synced, because their local attributes are set here. Each action may be listed once,
// since its entry is removed when handled.
QList<SyncAction*> SyncRequester::placeDownloads(const QList<SyncAction*>& actions)
{
    QList<SyncAction*> placing;
    QList<std::shared_ptr<DownloadPlacement>> batch;
    for (SyncAction* action : actions) {
        const auto found = _unplaced.constFind(action);
        if (found == _unplaced.constEnd())
            continue;
        placing.append(action);
        batch.append(found->placement);
    }
    if (batch.isEmpty())
        return {};
    // The whole batch is placed in one call, and each file's outcome is then read from its own
    // placement, so one failure does not stop the others.
    DownloadPlacement::placeAll(batch);
    QList<SyncAction*> notPlaced;
    for (SyncAction* action : std::as_const(placing)) {
        // The entry leaves the table whether or not the placing worked, so a failed download is
        // not tried again by a later call.
        const Unplaced unplaced = _unplaced.take(action);
        const DownloadPlacement::State state = unplaced.placement->state();
        if (state == DownloadPlacement::State::Placed) {
            LocalState written = unplaced.state;
            // The settled mark copied at the end of the download is older than the placing, so the
            // shared record is asked again.
            written.settled = unplaced.written && unplaced.written->settled;
            takeLocalState(*action, written);
            continue;
        }
        // Takes back what on_downloadFileFinished() counted in advance: of three files of 100
        // bytes with one refused, 300 bytes and 3 files become 200 and 2.
        if (_progress) {
            _progress->bytesDownloadedSoFar -= unplaced.state.size;
            --_progress->filesDownloaded;
        }
        notInPlace(*action, state == DownloadPlacement::State::Refused,
            DownloadFile::renameFailed(unplaced.placement->failure()));
        notPlaced.append(action);
    }
    return notPlaced;
}

// True when at least one of the given downloads was still on its way to disk, in which case the
// flusher has been told to flush. Without a flusher no download has ever waited, so there is
// nothing to do.
bool SyncRequester::flushUnplaced(const QList<SyncAction*>& actions)
{
    if (!_flusher)
        return false;
    bool waits = false;
    for (const SyncAction* action : actions) {
        const auto found = _unplaced.constFind(action);
        waits = waits
            || (found != _unplaced.constEnd() && found->placement->flushing()
                && !found->placement->onDisk());
    }
    if (waits)
        _flusher->flush();
    return waits;
}

// An action without an entry counts as on disk, so the caller may ask about any action, including
// uploads and downloads that were placed directly.
bool SyncRequester::onDisk(const SyncAction& action) const
{
    const auto found = _unplaced.constFind(&action);
    return found == _unplaced.constEnd() || found->placement->onDisk();
}

// Gives up the downloads that still wait for their place. Clearing the table releases its hold on
// their placements; the actions are not touched, so the caller must not record them as synced.
void SyncRequester::dropUnplaced()
{
    if (_unplaced.isEmpty())
        return;
    qInfo("SyncRequester::dropUnplaced: %lld downloads not put in place",
        static_cast<long long>(_unplaced.size()));
    _unplaced.clear();
}

// ---- upload ----

bool SyncRequester::requestUploadFile(SyncAction& action)
{
    // Sent ahead of its turn: its answer (in already, or still to come) is this turn's.
    if (const std::shared_ptr<Upload> upload = _ahead.take(&action)) {
        // With the target set, an answer still to come goes straight to on_uploadFileFinished().
        // One that is already in is handled now, inside execute(), so finish() notes it and
        // execute() returns Outcome::Finished without calling done.
        upload->target = &action;
        if (upload->answered)
            on_uploadFileFinished(&action, upload->sent, upload->result);
        return true;
    }
    // The target is set before sending. It is what makes sendUpload() report a refusal on the
    // action and lets the answer reach its handler without being stored first.
    const auto upload = std::make_shared<Upload>();
    upload->target = &action;
    return sendUpload(action, upload);
}

// Limits the early uploads in number and size, and keeps an action from being sent twice. The size
// used here is the one from the scan; sendUpload() checks the size really read, since the file may
// have grown since.
bool SyncRequester::takesAhead(const SyncAction& action) const
{
    return SyncAction::isUploadType(action.actionType()) && _ahead.size() < AHEAD_DEPTH
        && !_ahead.contains(&action) && action.localSize() <= AHEAD_MAX_BYTES;
}

void SyncRequester::sendAhead(const SyncAction& action)
{
    if (!takesAhead(action))
        return;
    // The target stays null, which marks the upload as sent ahead. It enters _ahead only if the
    // request was started, so after a refusal the action is sent in the normal way at its turn.
    // The entry is found by address, so execute() must later get this same action object.
    const auto upload = std::make_shared<Upload>();
    if (sendUpload(action, upload))
        _ahead.insert(&action, upload);
}

void SyncRequester::dropPrefetched()
{
    _server.dropPrefetched();
    if (_ahead.isEmpty())
        return;
    // Their answers are not waited for: an upload that the server stored is not recorded,
    // and the next run finds the same file on both sides (as after a kill).
    qInfo("SyncRequester::dropPrefetched: %lld uploads sent ahead not taken",
        static_cast<long long>(_ahead.size()));
    // The pending callbacks share these objects, so clearing the table does not end them. The mark
    // makes a late answer return without touching an action that may no longer exist.
    for (const std::shared_ptr<Upload>& upload : std::as_const(_ahead))
        upload->dropped = true;
    _ahead.clear();
}

// Common to both kinds of upload: with a target it is the action's own turn, without one it is
// sent ahead. Ids and file are checked before anything goes to the server, and what was read is
// kept in the upload for comparison with the answer.
bool SyncRequester::sendUpload(const SyncAction& action, const std::shared_ptr<Upload>& upload)
{
    // An upload sent ahead of its turn gives up quietly: its own turn tries again and tells.
    SyncAction* const own = upload->target;
    // Returns false in every case, so each check can end with it directly. A null warning sets the
    // status without an extra log line.
    const auto refuse = [this, own](const char* warning, int status, const QString& message) {
        if (!own)
            return false;
        if (warning)
            qWarning("SyncRequester::requestUploadFile: %s", warning);
        fail(*own, status, message);
        return false;
    };
    if (own)
        qInfo("SyncRequester::requestUploadFile starting");
    qint64 rootId = 0;
    qint64 folderId = 0;
    if (!toId(_setting.rootFolderId(), rootId)) {
        return refuse("Conversion of root folder Id failed!", SyncAction::ERR_DEST_NOT_FOUND,
            QStringLiteral("Failed to upload file"));
    }
    // Without the parent's id there is no folder to upload into. For an upload sent ahead this is
    // no failure: the id may be known by the time its own turn comes.
    if (!toId(parentFolderId(action), folderId)) {
        if (own)
            qDebug("SyncRequester::requestUploadFile: no folder id for '%s'",
                qUtf8Printable(quoted(action.path())));
        return refuse("Conversion of folder Id failed!", SyncAction::ERR_DEST_NOT_FOUND,
            QStringLiteral("Failed to upload file"));
    }
    // What is sent is what the file holds now: the stored state takes these attributes, so an
    // edit made while the upload runs is uploaded again by the next run.
    QString source;
    QByteArray content;
    // A reference into the shared upload, so the attributes read here last until the answer
    // arrives, however late, and are the ones that it is checked against.
    LocalState& sent = upload->sent;
    if (!readLocalFile(action, sent, &source, &content)) {
        return refuse("file not readable or changing", SyncAction::ERR_FILE_NOT_READABLE,
            QStringLiteral("File not readable"));
    }
    // Ahead of its turn only a small file, sent from the bytes read.
    if (!own) {
        // Null content means that the file was too large to keep in memory. The size is tested
        // again because the scan may have seen a smaller file than the one just read.
        if (content.isNull() || sent.size > AHEAD_MAX_BYTES)
            return false;
        qInfo("SyncRequester::requestUploadFile starting");
    }
    // An id makes the server interface write over that object; it is left empty for a new file.
    const QString overwriteId
        = action.actionType() == SyncAction::UpdateRemoteFile ? action.objectId() : QString();
    const FolderId folder(
        SafeId(FileService::idFromText(_setting.safeId()), safeTypeFromString(_setting.safeType())),
        rootId, folderId);
    QPointer<SyncRequester> self(this);
    const Callback<FilesafeObjectsTO> answer
        = [self, upload](const Result<FilesafeObjectsTO>& result) {
              // The target is read when the answer arrives, not when the request is sent. An
              // upload whose turn came in the meantime is therefore finished directly, and one
              // still ahead of its turn is stored.
              if (!self || upload->dropped)
                  return;
              if (upload->target) {
                  self->on_uploadFileFinished(upload->target, upload->sent, result);
                  return;
              }
              // Ahead of its turn: kept for it.
              upload->result = result;
              upload->answered = true;
          };
    // A file read whole is sent from the bytes its checksum was made of.
    const bool started = content.isNull()
        ? _server.uploadFile(overwriteId, source, folder, answer)
        : _server.uploadContent(overwriteId, source, content, folder, answer);
    qInfo("SyncRequester::requestUploadFile ending");
    // A request that could not be started is treated like an unreadable file, and no answer is
    // waited for.
    if (!started)
        return refuse(
            nullptr, SyncAction::ERR_FILE_NOT_READABLE, QStringLiteral("File not readable"));
    return true;
}

// Accepts the upload only if the server describes exactly what was sent, and then gives the action
// the attributes of both sides. The attributes in sent live in the upload object, which the
// callback or requestUploadFile() keeps alive during the call.
void SyncRequester::on_uploadFileFinished(
    SyncAction* action, const LocalState& sent, const Result<FilesafeObjectsTO>& result)
{
    if (checkErrorCode(action, result.code, result.message, false))
        return;
    if (!result) {
        qWarning("SyncRequester::on_uploadFileFinished: Error: %s", qUtf8Printable(result.message));
        // Three server codes get a status of their own; all others stay ERR_FILE_UPLOAD. The
        // message text is the same in each case, so the status is what tells the causes apart.
        int status = SyncAction::ERR_FILE_UPLOAD;
        if (result.code == EC_SERVER_10907)
            status = SyncAction::ERR_QUOTA_EXCEEDED;
        else if (result.code == EC_SERVER_10910)
            status = SyncAction::ERR_NO_MODULE;
        else if (result.code == EC_SERVER_10911)
            status = SyncAction::ERR_DEST_NOT_FOUND;
        fail(*action, status, QStringLiteral("Failed to upload file"));
        finish(action, result.code, result.message);
        return;
    }
    const QList<FilesafeObjectTO>& objects = result.value.objects;
    // An empty list or several objects leave open which one is the uploaded file, so neither is
    // accepted as an answer.
    if (objects.size() != 1) {
        qCritical("SyncRequester::on_uploadFileFinished: Upload should return 1 object info, but "
                  "returned %lld",
            static_cast<long long>(objects.size()));
        fail(*action, SyncAction::ERR_FILE_UPLOAD, QStringLiteral("Failed to upload file"));
        finish(action, EC_BAD_RESPONSE, QStringLiteral("Unexpected upload reply"));
        return;
    }
    const FilesafeObjectTO& stored = objects.first();
    qInfo("SyncRequester::on_uploadFileFinished: file upload ok.");
    qDebug("SyncRequester::on_uploadFileFinished: file upload ok. size: %lld checksum: '%s' file: "
           "'%s'",
        static_cast<long long>(stored.size), qUtf8Printable(stored.checksum),
        qUtf8Printable(quoted(stored.path)));
    // The server must hold what was sent: another size, or a checksum of the same kind that
    // differs, is a failed upload, and its state is not stored as synced.
    if (stored.size != sent.size) {
        qWarning("SyncRequester::on_uploadFileFinished: returned size does not match local size "
                 "(sent: %lld returned: %lld)",
            static_cast<long long>(sent.size), static_cast<long long>(stored.size));
        fail(*action, SyncAction::ERR_FILE_UPLOAD, QStringLiteral("Failed to upload file"));
        finish(action, EC_TRANSFER, QStringLiteral("Upload size mismatch"));
        return;
    }
    // A missing checksum or one of another algorithm cannot be compared and is only logged; the
    // size check above then has to be enough. Letter case does not matter, so "AB12" and "ab12"
    // are equal.
    if (FileUtil::isCheckSumEmpty(stored.checksum)) {
        qWarning("SyncRequester::on_uploadFileFinished: returned checksum is empty");
    } else if (!FileUtil::checkSumAlgorithmIsEqual(stored.checksum, sent.checksum)) {
        qWarning("SyncRequester::on_uploadFileFinished: returned checksum of another kind, not "
                 "compared");
    } else if (stored.checksum.compare(sent.checksum, Qt::CaseInsensitive) != 0) {
        qWarning("SyncRequester::on_uploadFileFinished: returned checksum does not match local "
                 "checksum (local: '%s' remote: '%s')",
            qUtf8Printable(sent.checksum), qUtf8Printable(stored.checksum));
        fail(*action, SyncAction::ERR_FILE_UPLOAD, QStringLiteral("Failed to upload file"));
        finish(action, EC_TRANSFER, QStringLiteral("Upload checksum mismatch"));
        return;
    }
    // The remote attributes come from the answer, the local ones from what was read before
    // sending. An edit made since then thus still differs from the stored state.
    action->setRemoteMtime(StringUtil::parseDateTime2(stored.mtime));
    action->setRemoteSize(stored.size);
    action->setRemoteChecksum(stored.checksum);
    takeLocalState(*action, sent);
    // The id returned by the server replaces the action's own; for a new file it is the first one
    // known.
    action->setObjectId(stored.objectId);
    if (_progress) {
        _progress->currentFileBytesValue = sent.size;
        _progress->bytesUploadedSoFar += sent.size;
        ++_progress->filesUploaded;
    }
    action->setExecuted(SyncAction::STATUS_OK);
    finish(action, EC_OK, QString());
}

// ---- trash ----

bool SyncRequester::requestDeleteFile(SyncAction& action)
{
    // There is no check here that could refuse the request, so it returns true in every case and a
    // failure shows up only in the answer.
    QPointer<SyncRequester> self(this);
    SyncAction* target = &action;
    _server.deleteFile(action.objectId(), _setting.safeId(), _setting.safeType(),
        _setting.rootFolderId(), _setting.trashRootFolderId(),
        [self, target](const Result<Nothing>& result) {
            if (self)
                self->on_remoteDeleteFileFinished(target, result);
        });
    return true;
}

void SyncRequester::on_remoteDeleteFileFinished(SyncAction* action, const Result<Nothing>& result)
{
    if (checkErrorCode(action, result.code, result.message, false))
        return;
    // The status is set in both branches before finish(), because done may look at the action as
    // soon as it is called.
    if (result) {
        qInfo("SyncRequester::on_remoteDeleteFileFinished: file delete ok.");
        action->setExecuted(SyncAction::STATUS_OK);
        setProgressCounter(&ProgressInfo::remoteFilesDeleted);
    } else {
        qWarning("SyncRequester::on_remoteDeleteFileFinished: file delete error: %s",
            qUtf8Printable(result.message));
        fail(*action, SyncAction::ERR_REMOTE_FILE_DELETE, QStringLiteral("Unable to delete file"));
    }
    finish(action, result.code, result.message);
}

bool SyncRequester::requestDeleteDir(SyncAction& action)
{
    QPointer<SyncRequester> self(this);
    SyncAction* target = &action;
    // Deleting a folder also passes on whether the safe has a trash, which deleting a file does
    // not.
    _server.deleteDir(action.objectId(), _setting.safeId(), _setting.safeType(),
        _setting.rootFolderId(), _setting.trashRootFolderId(), _filesafe.hasTrash,
        [self, target](const Result<Nothing>& result) {
            if (self)
                self->on_remoteDeleteDirFinished(target, result);
        });
    return true;
}

void SyncRequester::on_remoteDeleteDirFinished(SyncAction* action, const Result<Nothing>& result)
{
    qInfo("SyncRequester::on_remoteDeleteDirFinished: %s", result ? "ok" : "error");
    // An abort or a lost connection ends here without an error status, so the folder is not
    // reported as one that could not be deleted.
    if (checkErrorCode(action, result.code, result.message, false))
        return;
    if (result) {
        qInfo("SyncRequester::on_remoteDeleteDirFinished: delete folder ok.");
        action->setExecuted(SyncAction::STATUS_OK);
        setProgressCounter(&ProgressInfo::remoteDirsDeleted);
    } else {
        qWarning("SyncRequester::on_remoteDeleteDirFinished: folder delete error: %s",
            qUtf8Printable(result.message));
        fail(*action, SyncAction::ERR_REMOTE_DIR_DELETE,
            QStringLiteral("Unable to delete remote folder"));
    }
    finish(action, result.code, result.message);
}

// ---- folder creation ----

bool SyncRequester::requestCreateDir(SyncAction& action)
{
    // The parent must already have an id: for "a/b", folder "a" has to exist on the server, and
    // _parentIdOf has to know it, before "b" is requested. The number is used only as a check; the
    // id is sent as text.
    const QString parentId = parentFolderId(action);
    qint64 id = 0;
    if (!toId(parentId, id)) {
        qWarning("SyncRequester::requestCreateDir: Conversion of folder Id failed!");
        qDebug("SyncRequester::requestCreateDir: no folder id for '%s'",
            qUtf8Printable(quoted(action.path())));
        fail(action, SyncAction::ERR_REMOTE_DIR_CREATE, QStringLiteral("Unable to create folder"));
        return false;
    }
    QPointer<SyncRequester> self(this);
    SyncAction* target = &action;
    _server.createDir(_setting.safeId(), _setting.safeType(), _setting.rootFolderId(), parentId,
        action.name(), [self, target](const Result<FilesafeObjectsTO>& result) {
            if (self)
                self->on_remoteCreateDirFinished(target, result);
        });
    return true;
}

void SyncRequester::on_remoteCreateDirFinished(
    SyncAction* action, const Result<FilesafeObjectsTO>& result)
{
    qInfo("SyncRequester::on_remoteCreateDirFinished: %s", result ? "ok" : "error");
    if (checkErrorCode(action, result.code, result.message, false))
        return;
    qint64 id = 0;
    // Success needs exactly one object with a usable id. Without the id, nothing could later be
    // uploaded into the folder or created inside it.
    if (result && result.value.objects.size() == 1
        && toId(result.value.objects.first().objectId, id)) {
        const FilesafeObjectTO& folder = result.value.objects.first();
        qInfo("SyncRequester::on_remoteCreateDirFinished: create folder ok");
        qDebug(
            "SyncRequester::on_remoteCreateDirFinished: '%s'", qUtf8Printable(quoted(folder.path)));
        // Kept in the action because requests for the folder's contents need it as their parent
        // id.
        action->setObjectId(folder.objectId);
        action->setExecuted(SyncAction::STATUS_OK);
        setProgressCounter(&ProgressInfo::remoteDirsCreated);
        finish(action, EC_OK, QString());
        return;
    }
    // Two failures meet here: the server refused, and its own code and text are passed on; or it
    // agreed but the reply was unusable, which becomes EC_BAD_RESPONSE.
    const QString message = result ? QStringLiteral("Unexpected reply") : result.message;
    qWarning(
        "SyncRequester::on_remoteCreateDirFinished: create dir error: %s", qUtf8Printable(message));
    fail(*action, SyncAction::ERR_REMOTE_DIR_CREATE, QStringLiteral("Unable to create folder"));
    finish(action, result ? EC_BAD_RESPONSE : result.code, message);
}

// ---- move and rename ----

bool SyncRequester::requestMoveRename(SyncAction& action, bool folder)
{
    // One method for files and folders; the flag selects the server calls, the messages and the
    // error status. All ids are checked before the first request, so a change made of a move and a
    // rename does not stop halfway over an id that was missing from the start.
    const int failed = folder ? SyncAction::ERR_MOVE_RENAME_DIR : SyncAction::ERR_MOVE_RENAME_FILE;
    const QString unable
        = folder ? QStringLiteral("Unable to move folder") : QStringLiteral("Unable to move file");
    const char* origin
        = folder ? "SyncRequester::requestMoveRenameDir" : "SyncRequester::requestMoveRenameFile";
    qint64 destinationId = 0;
    if (!toId(parentFolderId(action), destinationId)) {
        qWarning("%s: Could not find destination folder id for: %s", origin,
            qUtf8Printable(action.remoteFullPath()));
        fail(action, failed, unable);
        return false;
    }
    const SafeType type = safeTypeFromString(_setting.safeType());
    if (type == SafeType::Unknown) {
        qCritical(
            "%s: Unrecognized safe type: %s", origin, qUtf8Printable(quoted(_setting.safeType())));
        fail(action, failed, QStringLiteral("Unrecognized safe type: %1").arg(_setting.safeType()));
        return false;
    }
    // A folder's id is looked up by its old path, the one it still has on the server; a file
    // brings its id along in the action.
    const QString objectText = folder
        ? (_folderIdOf ? _folderIdOf(action.oldFullPath()) : QString())
        : action.objectId();
    qint64 objectId = 0;
    qint64 rootId = 0;
    if (!toId(objectText, objectId) || !toId(_filesafe.rootFolderId, rootId)) {
        qWarning("%s: no object id or root folder id for: %s", origin,
            qUtf8Printable(action.remoteFullPath()));
        fail(action, failed, unable);
        return false;
    }
    const SafeId safeId(FileService::idFromText(_setting.safeId()), type);
    // Kept for on_moveFinished(), which may have to send the rename as a second request for the
    // same object.
    _moveObjectId = objectId;
    _moveRootId = rootId;
    // From "a/x.txt" to "b/y.txt" both are true: the file is moved first and renamed after the
    // answer. From "a/x.txt" to "a/y.txt" only the name differs and a single rename is sent. The
    // old folder goes through remotePath() too, so that both sides are compared in the same form.
    const bool moved = action.remotePath() != action.remotePath(action.oldPath());
    const bool renamed = action.name() != action.oldName();
    QPointer<SyncRequester> self(this);
    SyncAction* target = &action;
    if (moved) {
        // The move first; a changed name is given once the object is in its new folder.
        const Callback<Nothing> done = [self, target, folder](const Result<Nothing>& result) {
            if (self)
                self->on_moveFinished(target, folder, result);
        };
        if (folder)
            _server.moveDir(objectId, destinationId, safeId, rootId, done);
        else
            _server.moveFile(objectId, destinationId, safeId, rootId, done);
        return true;
    }
    if (renamed) {
        const Callback<Nothing> done = [self, target, folder](const Result<Nothing>& result) {
            if (self)
                self->on_renameFinished(target, folder, false, result);
        };
        if (folder)
            _server.renameDir(objectId, action.name(), safeId, rootId, done);
        else
            _server.renameFile(objectId, action.name(), safeId, rootId, done);
        return true;
    }
    // With nothing to change, an empty result takes the normal success path. This happens inside
    // execute(), which then returns Outcome::Finished.
    qInfo("%s: no move or rename detected, succeeding immediately", origin);
    on_renameFinished(target, folder, false, Result<Nothing> {});
    return true;
}

// The first half of a change of folder and name. Only after a successful move is the rename sent,
// and its answer is marked as coming after a move. A failed move, or one that needs no rename,
// goes on to on_renameFinished() without that mark.
void SyncRequester::on_moveFinished(SyncAction* action, bool folder, const Result<Nothing>& result)
{
    if (result && action->name() != action->oldName()) {
        const qint64 objectId = _moveObjectId;
        const qint64 rootId = _moveRootId;
        const SafeId safeId(
            FileService::idFromText(_setting.safeId()), safeTypeFromString(_setting.safeType()));
        QPointer<SyncRequester> self(this);
        const Callback<Nothing> done = [self, action, folder](const Result<Nothing>& renamed) {
            if (self)
                self->on_renameFinished(action, folder, true, renamed);
        };
        if (folder)
            _server.renameDir(objectId, action->name(), safeId, rootId, done);
        else
            _server.renameFile(objectId, action->name(), safeId, rootId, done);
        return;
    }
    on_renameFinished(action, folder, false, result);
}

// Every path of a move or rename ends here. afterMove tells a failed second step, where the object
// has already changed its folder, from a request that changed nothing.
void SyncRequester::on_renameFinished(
    SyncAction* action, bool folder, bool afterMove, const Result<Nothing>& result)
{
    const char* origin = folder ? "SyncRequester::on_moveRenameDirFinished"
                                : "SyncRequester::on_moveRenameFileFinished";
    // With the move flag only an abort is dealt with there; network errors come back and are
    // handled below as failures of this action.
    if (checkErrorCode(action, result.code, result.message, true))
        return;
    if (result) {
        qInfo("%s: %s move ok.", origin, folder ? "folder" : "file");
        action->setExecuted(SyncAction::STATUS_OK);
        setProgressCounter(
            folder ? &ProgressInfo::remoteDirsMoved : &ProgressInfo::remoteFilesMoved);
        finish(action, EC_OK, QString());
        return;
    }
    qWarning("%s: %s move error: %s", origin, folder ? "folder" : "file",
        qUtf8Printable(quoted(result.message)));
    if (afterMove) {
        // The server moved the object but kept its old name: the action now tells where it
        // is, so the stored state follows the server and the next run renames it (instead of
        // taking the renamed local object for a new one and sending it again).
        const QString wanted = action->name();
        // After a move from "a/x.txt" to "b/y.txt" whose rename failed, the action says "b/x.txt".
        // The wanted name was saved first because the message still needs it.
        action->setName(action->oldName());
        action->setExecuted(SyncAction::STATUS_OK,
            QStringLiteral("Moved, but not renamed to \"%1\": %2").arg(wanted, result.message),
            action->remoteFullPath());
        setProgressCounter(
            folder ? &ProgressInfo::remoteDirsMoved : &ProgressInfo::remoteFilesMoved);
        // The status says OK while the reply carries the error code of the rename. This mark lets
        // the receiver tell such a half-done change from a plain failure.
        _reply.renamePending = true;
        finish(action, result.code, result.message);
        return;
    }
    // A name already taken at the destination gets its own status and message, so it can be told
    // apart from other failures of a move.
    if (result.code == EC_SERVER_10909)
        fail(*action,
            folder ? SyncAction::ERR_DIR_ALREADY_EXISTS : SyncAction::ERR_FILE_ALREADY_EXISTS,
            folder ? QStringLiteral("The directory already exists")
                   : QStringLiteral("The file already exists"));
    else
        fail(*action, folder ? SyncAction::ERR_MOVE_RENAME_DIR : SyncAction::ERR_MOVE_RENAME_FILE,
            folder ? QStringLiteral("Unable to move folder")
                   : QStringLiteral("Unable to move file"));
    finish(action, result.code, result.message);
}
