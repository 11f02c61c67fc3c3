// The execution of a plan: dispatch, results, deferred recording and the end of a run.

#include "sync/syncher.h"

#include "db/fileobjectdao.h"
#include "db/isyncsettingsdao.h"
#include "db/synchistorydao.h"
#include "net/ifilesaferi.h"
#include "sync/localfilesystem.h"
#include "sync/syncactionexecutor.h"
#include "sync/syncactionlistutil.h"
#include "sync/syncherinternal.h"
#include "sync/syncstateupdater.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

using SyncherInternal::q;

namespace {

// A download, plain or of a conflict's backup copy.
bool isDownloadType(SyncAction::ActionType type)
{
    return type == SyncAction::DownloadFile || type == SyncAction::BackupDownloadFile;
}

// An upload or a plain download: its path's row is read by no other action of the run.
bool isTransfer(const SyncAction& action)
{
    return SyncAction::isUploadType(action.actionType())
        || action.actionType() == SyncAction::DownloadFile;
}

} // namespace

QString Syncher::resultText(SyncAction::ActionType type)
{
    switch (type) {
    case SyncAction::DeleteRemoteFile:
        return QStringLiteral("Delete remote files ...");
    case SyncAction::DeleteRemoteDir:
        return QStringLiteral("Delete remote folders ...");
    case SyncAction::CreateRemoteDir:
        return QStringLiteral("Create remote folders ...");
    case SyncAction::MoveRenameRemoteFile:
        return QStringLiteral("Move remote files ...");
    case SyncAction::MoveRenameRemoteDir:
        return QStringLiteral("Move remote folders ...");
    case SyncAction::DownloadFile:
    case SyncAction::BackupDownloadFile:
        return QStringLiteral("Downloading ...");
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile:
        return QStringLiteral("Uploading ...");
    default:
        return QStringLiteral("2 Synchronizing files and folders ...");
    }
}

void Syncher::on_downloadFileProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (_canceled || _stopRequested)
        return;
    SyncAction* action = getCurrentAction();
    if (!action)
        return;
    if (bytesReceived < _lastProgressLogBytes)
        _lastProgressLogBytes = 0; // another transfer
    if (bytesTotal > 1000000000
        && (bytesReceived == bytesTotal || bytesReceived - _lastProgressLogBytes > 1000000)) {
        qDebug() << "Syncher::on_downloadFileProgress: received:" << bytesReceived
                 << "total:" << bytesTotal;
        _lastProgressLogBytes = bytesReceived;
    }
    _progressInfo.currentFileBytesValue = bytesReceived;
    _progressInfo.maxFileBytesValue = bytesTotal;
    emitProgress(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
        QStringLiteral("Downloading ..."), action);
}

void Syncher::on_uploadFileProgress(qint64 bytesSent, qint64 bytesTotal)
{
    if (bytesSent == 0 && bytesTotal == 0)
        return;
    if (_canceled || _stopRequested)
        return;
    SyncAction* action = getCurrentAction();
    if (!action)
        return;
    _progressInfo.currentFileBytesValue = bytesSent;
    _progressInfo.maxFileBytesValue = bytesTotal;
    emitProgress(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
        QStringLiteral("Uploading ..."), action);
}

bool Syncher::syncExecute(const QList<SyncAction>& actions)
{
    const int todo = SyncActionListUtil::countActionsToDo(actions);
    const int problems = SyncActionListUtil::countActionStatusError(actions)
        + SyncActionListUtil::countActionStatusWarn(actions);
    qInfo("Syncher::syncExecute: actions:%lld todo:%d errors:%d", qint64(actions.size()), todo,
        problems);
    _progressInfo.clear();
    _progressInfo.updateFromSyncActionList(actions);
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Started,
            QStringLiteral("Synchronizing ...")))
        return false;
    clearSyncActions();
    if (todo < 1 && problems < 1) {
        qInfo("Syncher::syncExecute: no actions to do or errors to report");
        _progressInfo.updateFromSyncActionList(_syncActions);
        _progressInfo.activity = ProgressInfo::Activity_ProcessSyncActions_Finished;
        _progressInfo.description = QStringLiteral("Up to date.");
        emit syncProgress(true, _progressInfo);
        executeEnd();
        return true;
    }
    for (const SyncAction& action : actions) {
        if (action.actionType() != SyncAction::NoAction || action.statusIsWarn()
            || action.statusIsError())
            _syncActions.append(new SyncAction(action));
    }
    qInfo("Syncher::syncExecute: sync actions to process or errors to report: %lld",
        qint64(_syncActions.size()));
    for (qsizetype i = 0; i < _syncActions.size(); ++i)
        qDebug("Syncher::syncExecute: sa[%d]: '%s'", int(i),
            q(_syncActions.at(i)->name()).constData());
    startExecution();
    return true;
}

void Syncher::executeAllActions()
{
    startExecution();
}

void Syncher::startExecution()
{
    _executionList = _syncActions;
    _currentAction = 0;
    // The counters over the whole plan, once; each action then adds its own change.
    _progressInfo.updateFromSyncActionList(_syncActions);
    if (!prepareExecutor()) {
        // Without its local folder nothing can be carried out: the run ends unsynced.
        qWarning("Syncher::startExecution: the local folder cannot be reached");
        closeRun();
        emit syncFailed(EC_STORAGE_UNUSABLE);
        return;
    }
    executeNextAction();
}

bool Syncher::prepareExecutor()
{
    if (_executor)
        return true;
    if (!localFs() || !_filesafeRI)
        return false;
    _executor = std::make_unique<SyncActionExecutor>(*_localFs, *_filesafeRI, _syncSetting,
        _filesafe, _localState, _lastState, _remoteState, _excludePatterns, _progressInfo);
    _executor->setForgetPath([this](const QString& path) {
        if (!_stateUpdate)
            stateUpdater().forgetPath(path);
    });
    // Plain downloads take their places in the batches of the deferred recording.
    _executor->requester().setPlaceDownloadsLater(true);
    _executor->setStoredIdLookup(
        [this](const QString& path) { return stateUpdater().storedObjectId(path); });
    QPointer<Syncher> self(this);
    _executor->requester().setTransferProgress([self](SyncAction*, qint64 done, qint64 total) {
        if (self)
            self->on_downloadFileProgress(done, total);
    });
    return true;
}

ILocalFileSystem* Syncher::localFs()
{
    if (!_localFs) {
        const QString root = _syncSetting.localDir();
        _localFs = _fileSystemFactory ? _fileSystemFactory(root)
                                      : std::make_unique<LocalFileSystem>(root);
    }
    return _localFs.get();
}

Syncher::Counts Syncher::countsOf(const SyncAction& action)
{
    // The share of one action in ProgressInfo::updateFromSyncAction.
    Counts counts;
    if (action.actionType() >= SyncAction::Resolve) {
        counts.max = 1;
        counts.current = action.executed() ? 1 : 0;
    }
    if (action.objectType() == FsObject::fileType)
        counts.files = 1;
    else if (action.objectType() == FsObject::directoryType)
        counts.dirs = 1;
    if (action.status() != SyncAction::STATUS_OK && action.status() != SyncAction::WARN_START)
        counts.errors = 1;
    return counts;
}

void Syncher::recount(const SyncAction& action)
{
    _takenCounts = recount(action, _takenCounts);
}

Syncher::Counts Syncher::recount(const SyncAction& action, const Counts& before)
{
    const Counts now = countsOf(action);
    _progressInfo.currentProgressValue += now.current - before.current;
    _progressInfo.maxProgressValue += now.max - before.max;
    _progressInfo.fileCount += now.files - before.files;
    _progressInfo.dirCount += now.dirs - before.dirs;
    _progressInfo.errorCount += now.errors - before.errors;
    return now;
}

bool Syncher::safelyProcessEvents()
{
    // On the worker's thread, whose sockets are the engine's own requests: their results are
    // what it waits for. A deletion of the engine that this delivers is seen through `self`.
    QPointer<Syncher> self(this);
    QCoreApplication::processEvents();
    if (!self) {
        qWarning("Syncher::safelyProcessEvents: Syncher was deleted in the event loop!");
        return false;
    }
    return true;
}

SyncAction* Syncher::getCurrentAction()
{
    if (_stopRequested) {
        canceledSync();
        return nullptr;
    }
    if (_currentAction < 1 || _currentAction > _executionList.size())
        return nullptr;
    return _executionList.at(_currentAction - 1);
}

void Syncher::logFailed(const SyncAction& action, const char* kind) const
{
    qWarning("Syncher::executeNextAction: Exec %sfailed: action:%s status:%s msg:'%s'", kind,
        qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
        qUtf8Printable(action.execErrorMsg()));
    qDebug("Syncher::executeNextAction: Exec %sfailed: action:%s status:%s path:'%s' msg:'%s' "
           "details: '%s'",
        kind, qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
        q(action.fullPath()).constData(), qUtf8Printable(action.execErrorMsg()),
        qUtf8Printable(action.details()));
}

void Syncher::on_remoteDone(SyncAction* action, const SyncRequester::Reply& reply)
{
    if (_inLoop) {
        // The loop is still in this action's step (the answer came during its event
        // processing): it goes on from there.
        _resultArrived = true;
        _arrivedReply = reply;
        return;
    }
    if (!getCurrentAction() || getCurrentAction() != action)
        return;
    if (!finishRemote(action, reply))
        return;
    _fromEventLoop = true;
    executeNextAction();
}

bool Syncher::finishRemote(SyncAction* action, const SyncRequester::Reply& reply)
{
    QPointer<Syncher> self(this);
    if (_stopRequested || reply.aborted) {
        canceledSync();
        return false;
    }
    if (reply.endsRun) {
        // The network failed: the action stays as it was (not stored), the run ends.
        qWarning("Syncher::finishRemote: the run ends: errCode=%d", int(reply.code));
        closeRun();
        emit syncFailed(reply.code);
        if (self)
            canceledSync();
        return false;
    }
    if (reply.usedBytesAdded > 0)
        _syncSetting.setUsedBytes(_syncSetting.getUsedBytes() + reply.usedBytesAdded);
    if (action->actionType() == SyncAction::CreateRemoteDir && action->execOk() && _executor)
        _executor->folderCreated(action->fullPath(), action->objectId());
    const bool ok = action->execOk() || action->status() == SyncAction::WARN_AUTO_RESOLVED;
    if (!ok)
        logFailed(*action, "remote ");
    recount(*action);
    ResultReport report;
    if (reply.answered) {
        report.text = resultText(action->actionType());
        report.ok = reply.code == EC_OK;
        if (SyncAction::isUploadType(action->actionType())
            || isDownloadType(action->actionType())) {
            // A transfer's result is shown at once: no throttle, no event processing.
            emitProgress(
                report.ok, ProgressInfo::Activity_ProcessSyncActions_Progress, report.text, action);
            report.progressSent = true;
        }
    } else {
        report.text = QStringLiteral("2 Synchronizing files and folders ...");
    }
    _resultReports.insert(action, report);
    // A transfer's row is read by no later request: it is written once the next request is
    // out (still only after the transfer succeeded).
    if (isTransfer(*action)) {
        if (_deferred.isEmpty())
            _deferredSince.start();
        _deferred.append(action);
        return true;
    }
    return recordResult(action);
}

bool Syncher::recordResult(SyncAction* action)
{
    QPointer<Syncher> self(this);
    updateSyncState(*action);
    return self && reportExecuted(action);
}

bool Syncher::reportExecuted(SyncAction* action)
{
    QPointer<Syncher> self(this);
    const ResultReport report = _resultReports.take(action);
    if (!report.progressSent
        && !emitProgressAndProcessEvents(report.ok,
            ProgressInfo::Activity_ProcessSyncActions_Progress,
            report.text.isEmpty() ? QStringLiteral("2 Synchronizing files and folders ...")
                                  : report.text,
            action))
        return false;
    emit syncExecutedOne(action->execOk(), action->execErrorMsg(), *action);
    return self && !_canceled;
}

bool Syncher::recordDeferred(bool all)
{
    // The batch whose downloads go to disk in the background is recorded once they are there,
    // and at the latest when the next batch is due or whatever waits is to be recorded now.
    const bool due = !_deferred.isEmpty()
        && (all || _deferred.size() >= DEFERRED_MAX || _deferredSince.elapsed() >= DEFERRED_MS);
    if (!_flushing.isEmpty() && (all || due || allOnDisk(_flushing))
        && !recordBatch(std::exchange(_flushing, {})))
        return false;
    if (!due)
        return true;
    QList<SyncAction*> actions = std::exchange(_deferred, {});
    // A due batch of downloads not on disk yet goes there in the background while the next
    // transfers run (one sync of the file system for the batch).
    if (!all && _executor && _executor->requester().flushUnplaced(actions)) {
        _flushing = std::move(actions);
        return true;
    }
    return recordBatch(actions);
}

bool Syncher::recordBatch(const QList<SyncAction*>& actions)
{
    QPointer<Syncher> self(this);
    storeDeferred(actions);
    for (SyncAction* action : actions) {
        if (!self || _canceled || !reportExecuted(action))
            return false;
    }
    return self && !_canceled;
}

bool Syncher::allOnDisk(const QList<SyncAction*>& actions) const
{
    return !_executor
        || std::all_of(actions.cbegin(), actions.cend(),
            [this](const SyncAction* action) { return _executor->requester().onDisk(*action); });
}

void Syncher::storeDeferred(const QList<SyncAction*>& actions)
{
    if (actions.isEmpty())
        return;
    placeDownloads(actions);
    const bool batch = _fileObjectDao->beginBatch();
    for (SyncAction* action : actions)
        updateSyncState(*action);
    if (batch && !_fileObjectDao->endBatch())
        qCritical("Syncher::storeDeferred: the states of %lld transfers were not stored",
            qint64(actions.size()));
}

void Syncher::placeDownloads(const QList<SyncAction*>& actions)
{
    if (!_executor)
        return;
    // The downloads of the batch are put on disk and in place before any of them is recorded;
    // one that does not take its place is counted, recorded and reported as failed.
    QHash<const SyncAction*, Counts> counted;
    for (const SyncAction* action : actions)
        counted.insert(action, countsOf(*action));
    for (SyncAction* action : _executor->requester().placeDownloads(actions)) {
        logFailed(*action, "remote ");
        recount(*action, counted.value(action));
        const auto report = _resultReports.find(action);
        if (report != _resultReports.end())
            report->ok = false;
    }
}

void Syncher::executeNextAction()
{
    QPointer<Syncher> self(this);
    if (_inLoop || _canceled)
        return; // the running loop goes on by itself
    // While the loop runs, results of its requests are handed to it instead of resuming it.
    struct LoopFlag
    {
        QPointer<Syncher> engine;
        ~LoopFlag()
        {
            if (engine)
                engine->_inLoop = false;
        }
    } flag { self };
    _inLoop = true;
    qInfo("Syncher::executeNextAction: loop over %lld actions", qint64(_syncActions.size()));
    const SyncRequester::Done done = [this](SyncAction* action, const SyncRequester::Reply& reply) {
        on_remoteDone(action, reply);
    };

    while (_currentAction < _executionList.size()) {
        if (_stopRequested) {
            canceledSync();
            return;
        }
        SyncAction* action = _executionList.at(_currentAction++);
        _takenCounts = countsOf(*action);
        if (!SyncActionExecutor::needsExecution(*action)) {
            action->setExecuted(SyncAction::STATUS_OK);
            recount(*action);
            continue;
        }
        _progressInfo.objectName = action->name();
        _progressInfo.objectPath = action->path();
        _progressInfo.operation = action->actionName(false);
        _progressInfo.currentActionType = action->actionType();
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
                QStringLiteral("1 Synchronizing files and folders ..."), action))
            return;
        // Right after an answer from the event loop its events have just been handled.
        if (!std::exchange(_fromEventLoop, false) && !safelyProcessEvents())
            return;
        if (_stopRequested) {
            canceledSync();
            return;
        }
        // Only another transfer goes out before the waiting recording: nothing else may read
        // the state before it is written. Nor do the downloads that wait for their places
        // wait for a large transfer.
        const qint64 size = SyncAction::isUploadType(action->actionType()) ? action->localSize()
                                                                           : action->remoteSize();
        if ((!isTransfer(*action) || size > SyncRequester::PLACE_LATER_MAX_BYTES)
            && !recordDeferred())
            return;
        const SyncAction::ActionType type = action->actionType();
        if (type != SyncAction::NoAction && type != SyncAction::UpdateSyncState
            && type != SyncAction::RemoveSyncState) {
            qInfo("Syncher::executeNextAction: %s", qUtf8Printable(action->actionName(false)));
            qDebug("Syncher::executeNextAction: %s path='%s' name='%s'",
                qUtf8Printable(action->actionName(false)), q(action->path()).constData(),
                q(action->name()).constData());
        }

        _resultArrived = false;
        SyncRequester::Reply reply;
        qint64 usedBytesDelta = 0;
        const SyncActionExecutor::Outcome outcome
            = _executor->execute(*action, done, reply, usedBytesDelta);
        // A transfer (or a conflict's download) on its way, or one whose answer was in before
        // its turn: the next ones may start.
        if (outcome != SyncActionExecutor::Outcome::Failed
            && (SyncAction::isUploadType(action->actionType())
                || isDownloadType(action->actionType())))
            startNextTransfers(action->actionType());
        if (!recordDeferred(false))
            return;
        if (usedBytesDelta != 0)
            _syncSetting.setUsedBytes(
                qMax<qint64>(0, _syncSetting.getUsedBytes() + usedBytesDelta));
        const bool remote = action->isRemoteAction();
        if (outcome == SyncActionExecutor::Outcome::Failed && !remote)
            logFailed(*action, "");

        // A request on its way is waited for in the event loop itself: no extra turn here.
        const bool waiting
            = remote && outcome == SyncActionExecutor::Outcome::Sent && !_resultArrived;
        if (!waiting && !safelyProcessEvents())
            return;
        if (_stopRequested) {
            canceledSync();
            return;
        }
        if (remote) {
            if (outcome == SyncActionExecutor::Outcome::Sent) {
                if (!_resultArrived) {
                    qInfo("Syncher::executeNextAction: Pending remote exec: action:%s status:%s",
                        qUtf8Printable(action->actionName(true)),
                        qUtf8Printable(action->statusName(true)));
                    qDebug("Syncher::executeNextAction: Pending remote exec: action:%s "
                           "status:%s path:'%s'",
                        qUtf8Printable(action->actionName(true)),
                        qUtf8Printable(action->statusName(true)),
                        q(action->fullPath()).constData());
                    return; // on_remoteDone resumes the loop
                }
                reply = _arrivedReply;
                _resultArrived = false;
            }
            if (!finishRemote(action, reply))
                return;
            continue;
        }

        if (outcome == SyncActionExecutor::Outcome::Failed) {
            qWarning("Syncher::executeNextAction: Exec local failed: action:%s status:%s msg:'%s'",
                qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)),
                qUtf8Printable(action->execErrorMsg()));
        } else {
            qInfo("Syncher::executeNextAction: Exec local: action:%s status:%s",
                qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)));
        }
        updateSyncState(*action);
        if (!self)
            return;
        recount(*action);
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
                QStringLiteral("3 Synchronizing files and folders ..."), action))
            return;
        emit syncExecutedOne(action->execOk(), action->execErrorMsg(), *action);
        if (!self || _canceled)
            return;
    }

    if (!recordDeferred())
        return;
    qInfo("Syncher::executeNextAction: no more actions to execute");
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Finished,
            QStringLiteral("4 Synchronizing files and folders ...")))
        return;
    if (_stopRequested) {
        canceledSync();
        return;
    }
    _inLoop = false;
    executeEnd();
}

void Syncher::startNextTransfers(SyncAction::ActionType type)
{
    if (!_executor)
        return;
    // Only transfers of the same direction, and only up to the first other action that will
    // run: nothing that could change the server's files or the state's rows comes between a
    // transfer started ahead and its turn.
    const bool upload = SyncAction::isUploadType(type);
    const qsizetype end = qMin(_executionList.size(), _currentAction + PREFETCH_LOOKAHEAD);
    for (qsizetype i = _currentAction; i < end; ++i) {
        const SyncAction& next = *_executionList.at(i);
        if (!SyncActionExecutor::needsExecution(next))
            continue;
        if (upload ? !SyncAction::isUploadType(next.actionType())
                   : next.actionType() != SyncAction::DownloadFile)
            break;
        if (upload)
            _executor->sendAhead(next);
        else
            _executor->requester().prefetch(next);
    }
}

void Syncher::executeEnd()
{
    _syncSettingsDao->setSynced(_syncSetting.settingId());
    _runClosed = true;
    _syncHistoryDao->finishSync(_syncHistory.id());
    for (const SyncAction* action : std::as_const(_syncActions)) {
        if (action->status() == SyncAction::ERR_QUOTA_EXCEEDED) {
            emit quotaExceeded(*action);
            break;
        }
    }
    releaseRunData();
    emit syncExecutedAll(_progressInfo.maxProgressValue, _progressInfo.currentProgressValue,
        _progressInfo.errorCount, _syncActions, _syncSetting.getUsedBytes());
}
