// SyncSessionManager's worker wiring and clean-up: a session's connections and end.

#include "control/syncsessionmanager.h"

#include "control/syncsessioninternal.h"
#include "control/syncworker.h"
#include "control/workerthreadstopper.h"
#include "core/socketeventhold.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>

using SyncSessionInternal::yesNo;

// ------------------------------------------------------------------------------- wiring

bool SyncSessionManager::isActiveSession(quint64 sessionId) const
{
    return sessionId != 0 && sessionId == _sessionId;
}

bool SyncSessionManager::failureAnnounced(quint64 sessionId) const
{
    // The app was already told how this session ended; a result its worker still sent
    // (an empty one after a failed set-up) would only contradict that.
    if (sessionId == 0 || sessionId != _failureAnnouncedSession)
        return false;
    qInfo("SyncSessionManager: a late result of session %llu, whose failure was announced, "
          "is dropped",
        static_cast<unsigned long long>(sessionId));
    return true;
}

void SyncSessionManager::connectWorkerSignals(SyncWorker* worker, quint64 id)
{
    qInfo("SyncSessionManager::connectWorkerSignals: ENTER");
    // Every connection from the worker carries the session's id (or needs none): a signal
    // of an ended session's worker still sends its event but ends nothing.
    connect(worker, &SyncWorker::initialized, this, &SyncSessionManager::on_workerInitialized);
    connect(worker, &SyncWorker::authenticationFailed, this,
        [this, id](const QString& error) { on_workerAuthenticationFailed(id, error); });
    connect(worker, &SyncWorker::finished, this, [this, id] {
        if (isActiveSession(id) && _sessionKind == SessionKind::FullSync)
            on_workerSyncFinished();
        else
            qInfo("SyncSessionManager: finished() of an ended session %llu ignored",
                static_cast<unsigned long long>(id));
    });
    connect(worker, &SyncWorker::error, this,
        [this, id](const QString& error) { on_workerError(id, error); });
    connect(worker, &SyncWorker::syncStarted, this, &SyncSessionManager::on_syncStarted);
    connect(worker, &SyncWorker::startSyncSafe, this, &SyncSessionManager::on_startSyncSafe);
    connect(worker, &SyncWorker::endSyncSafe, this, &SyncSessionManager::on_endSyncSafe);
    connect(worker, &SyncWorker::syncFinished, this,
        [this, id](int nDone, int nFailed, const QList<SyncAction>& executedSyncActions) {
            endFullSyncThenSend(id, [&] { on_syncFinished(nDone, nFailed, executedSyncActions); });
        });
    connect(worker, &SyncWorker::syncProgress, this, &SyncSessionManager::on_syncProgress);
    connect(worker, &SyncWorker::syncExecutedOne, this, &SyncSessionManager::on_syncExecutedOne);
    connect(worker, &SyncWorker::syncCanceled, this, [this, id] {
        if (failureAnnounced(id))
            return;
        endFullSyncThenSend(id, [this] { on_syncCanceled(); });
    });
    connect(
        worker, &SyncWorker::syncCouldNotStart, this, &SyncSessionManager::on_syncCouldNotStart);
    connect(worker, &SyncWorker::quotaExceeded, this, &SyncSessionManager::on_quotaExceeded);
    connect(worker, &SyncWorker::sessionTimeout, this,
        [this, id](ISession::SessionState errCode, ErrorCode netErrCode) {
            on_sessionTimeout(errCode, netErrCode);
            // The run does not go on after a session error: end it the way a failure does.
            if (isActiveSession(id) && _sessionKind == SessionKind::FullSync)
                endFullSyncAfterFailure(id, netErrCode);
        });
    connect(worker, &SyncWorker::syncFailed, this, &SyncSessionManager::on_syncFailed);
    connect(worker, &SyncWorker::invalidStorage, this, &SyncSessionManager::on_invalidStorage);
    connect(worker, &SyncWorker::loginFailed, this, [this, id] {
        if (isActiveSession(id))
            _loginFailedSent = true;
        on_loginFailed();
    });
    // The manager's start signals reach the worker's slots by name on the worker's thread,
    // as its set-up and stop do.
    connect(this, &SyncSessionManager::getSyncedSafesStarted, worker,
        [worker] { QMetaObject::invokeMethod(worker, "getSyncedSafes", Qt::DirectConnection); });
    // An operation's session ends before its result goes out: the app may ask for the next
    // operation as soon as it has the result, and then finds no session active.
    connect(worker, &SyncWorker::getSyncedSafesFinished, this, [this, id](const QJsonArray& safes) {
        if (failureAnnounced(id))
            return;
        endOperationSession(id);
        on_getSyncedSafesFinished(safes);
    });
    connect(this, &SyncSessionManager::getHistoryStarted, worker,
        [worker](const QDateTime& startDate, const QDateTime& endDate, int limit) {
            QMetaObject::invokeMethod(worker, "getHistory", Qt::DirectConnection,
                Q_ARG(QDateTime, startDate), Q_ARG(QDateTime, endDate), Q_ARG(int, limit));
        });
    connect(worker, &SyncWorker::getHistoryFinished, this, [this, id](const QJsonArray& history) {
        if (failureAnnounced(id))
            return;
        endOperationSession(id);
        on_getHistoryFinished(history);
    });
    connect(this, &SyncSessionManager::getNotSyncedSafesStarted, worker, [worker] {
        QMetaObject::invokeMethod(worker, "on_getNotSyncedSafes", Qt::DirectConnection);
    });
    connect(this, &SyncSessionManager::removeSafeFromSyncStarted, worker,
        [worker](qint64 safeId, const QString& safeType) {
            QMetaObject::invokeMethod(worker, "on_removeSafeFromSyncStarted", Qt::DirectConnection,
                Q_ARG(qint64, safeId), Q_ARG(QString, safeType));
        });
    connect(worker, &SyncWorker::getNotSyncedSafesFinished, this, [this, id](const SafesTO& safes) {
        if (failureAnnounced(id))
            return;
        endOperationSession(id);
        on_getNotSyncedSafesFinished(safes);
    });
    connect(worker, &SyncWorker::addSafeToSyncFinished, this, [this, id](bool finished) {
        if (failureAnnounced(id))
            return;
        endOperationSession(id);
        on_addSafeToSyncFinished(finished);
    });
    connect(worker, &SyncWorker::removeSafeFromSyncFinished, this, [this, id](bool finished) {
        if (failureAnnounced(id))
            return;
        endOperationSession(id);
        on_removeSafeFromSyncFinished(finished);
    });
    connect(this, &SyncSessionManager::syncSessionStarted, worker, [worker] {
        QMetaObject::invokeMethod(worker, "on_syncSessionStarted", Qt::DirectConnection);
    });
    // A deep link of the worker's controller belongs to the credentials of this session;
    // after it, a path that waited is taken up.
    connect(worker, &SyncWorker::deeplinkCreated, this,
        [this, user = _username, server = _authParams.env](
            const QJsonObject& result) { relayDeepLinkResult(result, user, server); });
    connect(worker, &SyncWorker::deeplinkCreated, this,
        &SyncSessionManager::on_deepLinkSessionFinished, Qt::QueuedConnection);
}

// ------------------------------------------------------------------------------ clean-up

void SyncSessionManager::cleanup()
{
    if (_cleaningUp)
        return; // this session's clean-up is already under way (re-entered while waiting)
    qInfo("SyncSessionManager::cleanup: Starting cleanup, _syncInProgress= %s thread: %p",
        yesNo(_syncInProgress), static_cast<void*>(QThread::currentThread()));
    QThread* thread = _thread.data();
    SyncWorker* worker = _worker.data();
    // However a full sync ends, a deep link that waited for it is taken up afterwards (asked
    // for once the session is over: the wait below dispatches queued calls).
    const bool fullSyncEnds = _syncInProgress;
    // From here on no signal of this worker ends anything.
    _sessionId = 0;
    _sessionKind = SessionKind::None;
    _loginFailedSent = false;

    std::shared_ptr<WorkerThreadStopper::SignalCut> workerSignals;
    if (worker) {
        qInfo("SyncSessionManager::cleanup: Worker exists: %p, requesting stop",
            static_cast<void*>(worker));
        // The manager's signals to the worker are cut here. The worker's to the manager are
        // cut on its own thread, right before its stop: what it emitted until then (the
        // "syncFailed" that follows the "syncCanceled" ending this session) is delivered, in
        // order, however this clean-up and the worker's last signals fall in time; nothing it
        // emits from its stop on is. The stop runs before the thread's event loop is told to
        // quit, so it is always delivered; only that quit ends the thread, so the worker is
        // still there to be asked.
        qInfo("SyncSessionManager::cleanup: Disconnecting worker signals");
        disconnect(this, nullptr, worker, nullptr);
        workerSignals = WorkerThreadStopper::requestStop(worker, this);
    }

    // A thread that is still finishing (deleting its worker) is not running any more, but it
    // has not ended either: it is waited for like a running one, so nothing here reads the
    // worker while its own thread deletes it.
    if (thread && !thread->wait(QDeadlineTimer(0))) {
        qInfo("SyncSessionManager::cleanup: Thread is running, requesting quit, thread: %p",
            static_cast<void*>(thread));
        if (!worker)
            thread->quit();
        qInfo("SyncSessionManager::cleanup: Waiting for thread to finish (max 10 seconds)");
        _cleaningUp = true;
        _mutex.unlock();
        const bool ended = WorkerThreadStopper::waitForThread(thread, _stopTimeoutMs);
        _mutex.lock();
        _cleaningUp = false;
        if (!ended) {
            qCritical("SyncSessionManager::cleanup: CRITICAL - Thread did not finish in 10 "
                      "seconds! Session marked as stuck. Worker may be blocked or in infinite "
                      "loop.");
            // Nothing the stuck worker still emits reaches the manager.
            if (workerSignals)
                workerSignals->cut();
            _stopper->abandon(thread);
            _thread = nullptr;
            _worker = nullptr;
            _syncInProgress = false;
            qCritical("SyncSessionManager::cleanup: Session abandoned due to unresponsive worker");
            if (fullSyncEnds)
                takeUpDeepLinkLater();
            return;
        }
        qInfo("SyncSessionManager::cleanup: Thread stopped and joined");
    } else {
        if (thread)
            qInfo("SyncSessionManager::cleanup: Thread exists but not running, thread: %p",
                static_cast<void*>(thread));
        // A thread that is not running never takes the stop up.
        if (workerSignals)
            workerSignals->cut();
    }
    if (_worker)
        qInfo("SyncSessionManager::cleanup: Worker still exists after thread quit: %p - this "
              "shouldn't happen!",
            static_cast<void*>(_worker.data()));
    _worker = nullptr;
    if (thread) {
        qInfo(
            "SyncSessionManager::cleanup: Deleting thread object: %p", static_cast<void*>(thread));
        delete thread;
        _thread = nullptr;
        qInfo("SyncSessionManager::cleanup: Thread deleted");
    }
    _syncInProgress = false;
    qInfo("SyncSessionManager::cleanup: Cleanup complete, _syncInProgress=false");
    if (fullSyncEnds)
        takeUpDeepLinkLater();
}

void SyncSessionManager::processPendingEvents()
{
    // This runs inside a request's handler too (a "logout" that waits for the worker's thread
    // dispatches the worker's last signals), so it reads no socket: no client's message or
    // disconnection is handled under that handler. The deferred deletions it delivers are never
    // of a connection whose message is being handled (its router keeps itself and its socket
    // until that call has returned, WSMessageRouter::dispose), nor of the manager itself.
    const SocketEventHold hold;
    const auto flags = QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents;
    QCoreApplication::processEvents(flags);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(flags);
}

// ------------------------------------------------------------------------- ending sessions

void SyncSessionManager::on_workerInitialized()
{
    qInfo("SyncSessionManager::on_workerInitialized: Worker initialized successfully");
}

void SyncSessionManager::on_workerSyncFinished()
{
    endFullSyncSession();
    finishFullSyncEnd();
}

void SyncSessionManager::endFullSyncSession()
{
    qInfo("SyncSessionManager::on_workerSyncFinished: Sync session finished, acquiring mutex");
    QMutexLocker lock(&_mutex);
    qInfo("SyncSessionManager::on_workerSyncFinished: Mutex acquired, cleaning up");
    cleanup();
    qInfo("SyncSessionManager::on_workerSyncFinished: Cleanup complete, emitting "
          "syncSessionFinished");
}

void SyncSessionManager::finishFullSyncEnd()
{
    qInfo("SyncSessionManager::on_workerSyncFinished: Processing pending events");
    processPendingEvents();
    qInfo("SyncSessionManager::on_workerSyncFinished: All pending events processed");
    emit syncSessionFinished();
}

void SyncSessionManager::endSessionThenSend(
    const std::function<void()>& end, const std::function<void()>& send)
{
    // Events that the clean-up's wait delivers meanwhile are held back, so that they follow
    // the events that tell the app how the session ended (a "syncFailed" the worker emitted
    // right after its "syncCanceled" comes after it).
    const bool outermost = !_holdingEvents;
    _holdingEvents = true;
    end();
    QList<HeldFrame> held;
    if (outermost) {
        held.swap(_heldEvents);
        _holdingEvents = false;
    }
    send();
    for (HeldFrame& event : held) {
        if (_holdingEvents)
            _heldEvents.append(std::move(event));
        else
            deliverFrame(event.type, std::move(event.frame), event.kind);
    }
}

void SyncSessionManager::endFullSyncThenSend(quint64 sessionId, const std::function<void()>& send)
{
    if (!isActiveSession(sessionId) || _sessionKind != SessionKind::FullSync) {
        send(); // a late event of an ended session
        return;
    }
    endSessionThenSend([this] { endFullSyncSession(); }, send);
    finishFullSyncEnd();
}

void SyncSessionManager::endOperationSession(quint64 sessionId)
{
    if (!isActiveSession(sessionId) || _sessionKind == SessionKind::FullSync)
        return;
    QMutexLocker lock(&_mutex);
    cleanup();
}

void SyncSessionManager::endFullSyncAfterFailure(quint64 sessionId, ErrorCode code)
{
    if (!isActiveSession(sessionId) || _sessionKind != SessionKind::FullSync)
        return;
    // The app hears the end here; the runner's own "syncCanceled" after its session error
    // would only announce it a second time, as if a next sync had ended.
    _failureAnnouncedSession = sessionId;
    endFullSyncThenSend(sessionId, [this, code] {
        on_syncCanceled();
        on_syncFailed(code, false, 0);
    });
}

void SyncSessionManager::on_workerAuthenticationFailed(quint64 sessionId, const QString& error)
{
    qWarning("SyncSessionManager::on_workerAuthenticationFailed: %s", qUtf8Printable(error));
    emit authenticationFailed(error);
    emit loginFailed();
    if (!isActiveSession(sessionId))
        return; // a late signal of an ended session
    const SessionKind kind = _sessionKind;
    const bool loginFailedSent = _loginFailedSent;
    _failureAnnouncedSession = sessionId;
    // The desktop app learns that the credentials failed, and gets the end of what it asked
    // for, so it never waits for a result that will not come; the session has ended by then.
    endSessionThenSend(
        [this] {
            QMutexLocker lock(&_mutex);
            cleanup();
        },
        [&] {
            if (!loginFailedSent)
                on_loginFailed();
            sendSessionFailure(kind, error, true);
        });
    qInfo("SyncSessionManager::on_workerAuthenticationFailed: Processing pending events");
    processPendingEvents();
}

void SyncSessionManager::on_workerError(quint64 sessionId, const QString& error)
{
    qWarning("SyncSessionManager::on_workerError: %s", qUtf8Printable(error));
    emit syncSessionFailed(error);
    if (!isActiveSession(sessionId))
        return; // a late signal of an ended session
    const SessionKind kind = _sessionKind;
    _failureAnnouncedSession = sessionId;
    endSessionThenSend(
        [this] {
            QMutexLocker lock(&_mutex);
            cleanup();
        },
        [&] { sendSessionFailure(kind, error, false); });
    qInfo("SyncSessionManager::on_workerError: Processing pending events");
    processPendingEvents();
}

void SyncSessionManager::sendSessionFailure(
    SessionKind kind, const QString& error, bool authentication)
{
    const QString errorKey = QStringLiteral("error");
    switch (kind) {
    case SessionKind::FullSync:
        // A failure ends the run the way the runner ends it: canceled, then failed. The
        // worker's failures at set-up are those of its local storage.
        on_syncCanceled();
        if (!authentication)
            on_syncFailed(EC_STORAGE_UNUSABLE, false, 0);
        break;
    case SessionKind::History:
        sendJsonMessage(QStringLiteral("getHistoryMessage"),
            { { QStringLiteral("history"), QJsonArray() }, { errorKey, error } });
        break;
    case SessionKind::SyncedSafes:
        sendJsonMessage(QStringLiteral("getSyncedSafesMessage"),
            { { QStringLiteral("safes"), QJsonArray() }, { errorKey, error } });
        break;
    case SessionKind::NotSyncedSafes:
        _notSyncedSafes = SafesTO();
        sendJsonMessage(QStringLiteral("getNotSyncedSafesMessage"),
            { { QStringLiteral("safes"), QJsonArray() }, { errorKey, error } });
        break;
    case SessionKind::AddSafe:
        sendJsonMessage(QStringLiteral("addSafeToSyncMessage"),
            { { errorKey, error }, { QStringLiteral("finished"), false } });
        break;
    case SessionKind::RemoveSafe:
        sendJsonMessage(QStringLiteral("removeSafeFromSyncMessage"),
            { { errorKey, error }, { QStringLiteral("finished"), false } });
        break;
    case SessionKind::None:
        break;
    }
}

void SyncSessionManager::stopSyncSession()
{
    QMutexLocker lock(&_mutex);
    if (_syncInProgress) {
        qInfo("SyncSessionManager::stopSyncSession: Stopping sync session");
        cleanup();
    }
}
