#include "control/syncsessionmanager.h"

#include "control/clientoutbox.h"
#include "control/deeplinks.h"
#include "control/deeplinksession.h"
#include "control/statisticscontroller.h"
#include "control/syncworker.h"
#include "control/workerthreadstopper.h"
#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "core/socketeventhold.h"
#include "model/safetype.h"
#include "model/serverlist.h"
#include "net/orbsession.h"

#include <QDeadlineTimer>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

namespace {

const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

} // namespace

SyncSessionManager::SyncSessionManager(QObject* parent)
    : ISyncSessionManager(parent)
    , _deepLinkSession(new DeepLinkSession(this))
    , _stopper(new WorkerThreadStopper(this))
{
    connect(_deepLinkSession, &DeepLinkSession::deepLinkResult, this,
        &SyncSessionManager::on_deeplinkCreated);
    connect(_deepLinkSession, &DeepLinkSession::finished, this,
        &SyncSessionManager::on_deepLinkSessionFinished, Qt::QueuedConnection);
}

SyncSessionManager::~SyncSessionManager()
{
    // The deep-link session goes first, cut off from the manager: its clean-up waits for its
    // worker, and nothing it still relays meanwhile may reach a manager being destroyed.
    // Calls that the waits below dispatch find no deep-link session to start.
    DeepLinkSession* deepLinkSession = _deepLinkSession;
    _deepLinkSession = nullptr;
    disconnect(deepLinkSession, nullptr, this, nullptr);
    delete deepLinkSession;
    stopSyncSession();
    // A session of another kind still running goes with the manager as well: its worker is
    // stopped and its thread ended (or abandoned), so nothing of it outlives the manager.
    QMutexLocker lock(&_mutex);
    if (_thread)
        cleanup();
}

void SyncSessionManager::setServerList(const ServerList* servers)
{
    _servers = servers;
}

void SyncSessionManager::setWorkerFactory(WorkerFactory factory)
{
    _workerFactory = std::move(factory);
}

void SyncSessionManager::setStopTimeout(int ms)
{
    _stopTimeoutMs = qMax(0, ms);
}

// ---------------------------------------------------------------------------- credentials

void SyncSessionManager::cacheCredentials(
    const AuthParameters& params, const QString& username, QWebSocket* client)
{
    QMutexLocker lock(&_mutex);
    _authParams = params;
    _username = username;
    _authenticated = true;
    _currentClient = client;
    qInfo("SyncSessionManager::cacheCredentials: Cached credentials for user: %s",
        qUtf8Printable(username));
    setupMainSession();

    QJsonObject heldResult;
    bool deliver = false;
    if (_pendingDeepLinkResult.isHeld()) {
        if (_pendingDeepLinkResult.belongsTo(username, params.env)) {
            qInfo("SyncSessionManager::cacheCredentials: delivering buffered deeplink result");
            heldResult = _pendingDeepLinkResult.take();
            deliver = true;
        } else {
            qInfo("SyncSessionManager::cacheCredentials: discarding buffered deeplink result "
                  "(different or empty user)");
            _pendingDeepLinkResult.clear();
        }
    }
    const bool startDeepLink
        = !username.isEmpty() && !DeepLinks::getFullPathName().isEmpty() && !_syncInProgress;
    // Sending and starting may lead to calls that take the mutex.
    lock.unlock();
    if (deliver)
        sendJsonMessage(QStringLiteral("deeplinkCreated"), heldResult);
    if (startDeepLink) {
        qInfo("SyncSessionManager::cacheCredentials: pending deep link found, starting "
              "DeepLinkSession");
        startDeepLinkSession();
    }
}

void SyncSessionManager::setupMainSession()
{
    OrbSession* session = OrbSession::instance();
    const ServerInfo* server = (_servers && !_authParams.env.isEmpty())
        ? _servers->serverByPrefix(_authParams.env)
        : nullptr;
    if (!server) {
        // The credentials are not handed to a server that "env" does not name; the session
        // keeps none, so nothing of the main thread uses them.
        session->setupSession(QString(), QString(), QString());
        _mainSessionReady = false;
        if (!_authParams.env.isEmpty())
            qWarning("SyncSessionManager::cacheCredentials: unknown server %s, the main "
                     "session keeps no credentials",
                qUtf8Printable(_authParams.env));
        return;
    }
    session->setServer(server);
    session->setupSession(_authParams.jsessionid, _authParams.xsrf, _authParams.sessionKey);
    _mainSessionReady = !_authParams.xsrf.isEmpty();
    qInfo("SyncSessionManager::cacheCredentials: OrbSession initialized with cached "
          "credentials");
}

bool SyncSessionManager::isAuthenticated() const
{
    QMutexLocker lock(&_mutex);
    return _authenticated;
}

QString SyncSessionManager::getUsername() const
{
    QMutexLocker lock(&_mutex);
    return _username;
}

void SyncSessionManager::clearCredentials()
{
    QMutexLocker lock(&_mutex);
    _authParams = AuthParameters();
    _username.clear();
    _authenticated = false;
    _pendingDeepLinkResult.clear();
    qInfo("SyncSessionManager::clearCredentials: Credentials cleared");
}

bool SyncSessionManager::isSyncInProgress() const
{
    QMutexLocker lock(&_mutex);
    return _syncInProgress;
}

bool SyncSessionManager::hasActiveSession() const
{
    return !_thread.isNull();
}

bool SyncSessionManager::hasAbandonedThread() const
{
    return _stopper->hasRunningThread();
}

// ---------------------------------------------------------------------- starting sessions

bool SyncSessionManager::checkCanStart(const char* prefix)
{
    if (_thread) {
        qWarning("%s: Session already in progress", prefix);
        return false;
    }
    if (hasAbandonedThread()) {
        // The worker of an abandoned session still runs: no second worker beside it.
        qWarning("%s: Session already in progress", prefix);
        qWarning("%s: an abandoned worker's thread is still running", prefix);
        return false;
    }
    return true;
}

bool SyncSessionManager::passesSessionChecks(const char* prefix)
{
    qInfo("%s: Mutex acquired", prefix);
    if (!_authenticated) {
        qWarning("%s: Not authenticated", prefix);
        return false;
    }
    return checkCanStart(prefix);
}

bool SyncSessionManager::passesSafeChecks(
    const char* prefix, qint64 safeId, const QString& safeType)
{
    if (safeId < 1) {
        qWarning("%s: invalid safeId: %lld", prefix, static_cast<long long>(safeId));
        return false;
    }
    if (safeType.trimmed().isEmpty()) {
        qWarning("%s: safeType is empty", prefix);
        return false;
    }
    return true;
}

quint64 SyncSessionManager::createSession(const char* prefix, SessionKind kind, QWebSocket* client)
{
    const quint64 id = ++_lastSessionId;
    _sessionId = id;
    _sessionKind = kind;
    _loginFailedSent = false;
    _currentClient = client;

    qInfo("%s: Creating new QThread (no parent)", prefix);
    QThread* thread = new QThread();
    _thread = thread;
    qInfo("%s: Creating SyncWorker with cached credentials", prefix);
    SyncWorker* worker
        = _workerFactory ? _workerFactory(_authParams) : new SyncWorker(_authParams, nullptr);
    _worker = worker;
    qInfo("%s: Moving worker to thread", prefix);
    worker->moveToThread(thread);
    qInfo("%s: About to connect worker signals", prefix);
    connectWorkerSignals(worker, id);
    qInfo("%s: Worker signals connected", prefix);

    QPointer<SyncWorker> guard(worker);
    connect(thread, &QThread::started, this, [guard] {
        qInfo("SyncSessionManager: QThread::started emitted in main thread: %p",
            static_cast<void*>(QThread::currentThread()));
        qInfo("SyncSessionManager: Worker thread should be: %p",
            guard ? static_cast<void*>(guard->thread()) : nullptr);
    });
    connect(thread, SIGNAL(started()), worker, SLOT(initialize()));
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, this,
        [] { qInfo("SyncSessionManager: QThread::finished signal emitted"); });
    return id;
}

void SyncSessionManager::startThread(const char* prefix, bool logStart)
{
    if (logStart)
        qInfo("%s: Starting thread", prefix);
    _thread->start(QThread::InheritPriority);
    if (logStart) {
        qInfo("%s: Thread started, isRunning: %s", prefix, yesNo(_thread->isRunning()));
        qInfo("%s: Emitting syncSessionStarted", prefix);
    }
}

bool SyncSessionManager::startSyncSession(QWebSocket* client)
{
    const char* prefix = "SyncSessionManager::startSyncSession";
    qInfo("%s: Called, acquiring mutex", prefix);
    QMutexLocker lock(&_mutex);
    qInfo("%s: Mutex acquired", prefix);
    if (!_authenticated) {
        qWarning("%s: Not authenticated", prefix);
        return false;
    }
    if (_syncInProgress) {
        qWarning("%s: Sync already in progress", prefix);
        return false;
    }
    if (!checkCanStart(prefix))
        return false;
    qInfo("%s: Starting new sync session", prefix);
    _syncInProgress = true;
    createSession(prefix, SessionKind::FullSync, client);
    startThread(prefix, true);
    emit syncSessionStarted();
    return true;
}

bool SyncSessionManager::getHistoryStartedSession(
    QWebSocket* client, const QDateTime& startDate, const QDateTime& endDate, int limit)
{
    const char* prefix = "SyncSessionManager::getHistoryStartedSession";
    QMutexLocker lock(&_mutex);
    if (!passesSessionChecks(prefix))
        return false;
    qInfo("%s: Starting to obtain history", prefix);
    createSession(prefix, SessionKind::History, client);
    startThread(prefix, false);
    emit getHistoryStarted(startDate, endDate, limit);
    return true;
}

bool SyncSessionManager::getSyncedSafesStartedSession(QWebSocket* client)
{
    const char* prefix = "SyncSessionManager::getSyncedSafesStartedSession";
    QMutexLocker lock(&_mutex);
    if (!passesSessionChecks(prefix))
        return false;
    qInfo("%s: Starting to obtain synced safes", prefix);
    createSession(prefix, SessionKind::SyncedSafes, client);
    startThread(prefix, false);
    emit getSyncedSafesStarted();
    return true;
}

bool SyncSessionManager::getNotSyncedSafesStartedSession(QWebSocket* client)
{
    const char* prefix = "SyncSessionManager::getNotSyncedSafesStartedSession";
    QMutexLocker lock(&_mutex);
    if (!passesSessionChecks(prefix))
        return false;
    qInfo("%s: Starting new safes session", prefix);
    createSession(prefix, SessionKind::NotSyncedSafes, client);
    startThread(prefix, false);
    emit getNotSyncedSafesStarted();
    return true;
}

bool SyncSessionManager::addSafeToSyncStartedSession(
    QWebSocket* client, qint64 safeId, const QString& safeType)
{
    const char* prefix = "SyncSessionManager::addSafeToSyncStartedSession";
    QMutexLocker lock(&_mutex);
    if (!passesSessionChecks(prefix))
        return false;
    if (!passesSafeChecks(prefix, safeId, safeType))
        return false;
    const SafeType type = safeTypeFromString(safeType);
    const SafeTO* found = nullptr;
    for (const SafeTO& safe : _notSyncedSafes.safes) {
        if (safe.safeId.id() == safeId && safe.safeId.type() == type) {
            found = &safe;
            break;
        }
    }
    if (!found) {
        qWarning("%s: Safe not found in cache (id=%lld type=%s)", prefix,
            static_cast<long long>(safeId), qUtf8Printable(safeType));
        qInfo("SyncSessionManager::on_addSafeToSyncFailed: Worker on_addSafeToSyncFailed");
        sendJsonMessage(QStringLiteral("addSafeToSyncMessage"),
            QJsonObject { { QStringLiteral("error"),
                QStringLiteral(
                    "Failed adding safe to sync! Might already be part of syncing.") } });
        return true;
    }
    const SafeTO safe = *found;
    qInfo("%s: Starting addSafeToSync session (id=%lld, type=%s)", prefix,
        static_cast<long long>(safeId), qUtf8Printable(safeType));
    createSession(prefix, SessionKind::AddSafe, client);
    SyncWorker* worker = _worker.data();
    // Runs on the worker's thread inside initialize(), right after initialized().
    connect(worker, &SyncWorker::initialized, worker, [worker, safe] {
        QMetaObject::invokeMethod(
            worker, "on_addSafeToSync", Qt::DirectConnection, Q_ARG(SafeTO, safe));
    });
    startThread(prefix, false);
    return true;
}

bool SyncSessionManager::removeSafeFromSyncStartedSession(
    QWebSocket* client, qint64 safeId, const QString& safeType)
{
    const char* prefix = "SyncSessionManager::removeSafeFromSyncStartedSession";
    QMutexLocker lock(&_mutex);
    if (!passesSessionChecks(prefix))
        return false;
    if (!passesSafeChecks(prefix, safeId, safeType))
        return false;
    qInfo("%s: Starting removeSafeFromSync session (id=%lld, type=%s)", prefix,
        static_cast<long long>(safeId), qUtf8Printable(safeType));
    createSession(prefix, SessionKind::RemoveSafe, client);
    startThread(prefix, false);
    emit removeSafeFromSyncStarted(safeId, safeType);
    return true;
}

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

    if (worker) {
        qInfo("SyncSessionManager::cleanup: Worker exists: %p, requesting stop",
            static_cast<void*>(worker));
        // Cut first: once the stop has run, the worker may be deleted on its thread at
        // any moment. Signals it emitted before are already queued and still delivered.
        qInfo("SyncSessionManager::cleanup: Disconnecting worker signals");
        disconnect(worker, nullptr, this, nullptr);
        disconnect(this, nullptr, worker, nullptr);
        // The stop request runs on the worker's thread, and only after it the thread's
        // event loop is told to quit, so the stop is always delivered. Only that quit ends
        // the thread, so the worker is still there to be asked.
        WorkerThreadStopper::requestStop(worker);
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
    } else if (thread) {
        qInfo("SyncSessionManager::cleanup: Thread exists but not running, thread: %p",
            static_cast<void*>(thread));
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
    QList<QPair<QString, QJsonObject>> held;
    if (outermost) {
        held.swap(_heldEvents);
        _holdingEvents = false;
    }
    send();
    for (const auto& event : std::as_const(held))
        sendJsonMessage(event.first, event.second);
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

// ---------------------------------------------------------------------------- deep links

void SyncSessionManager::startDeepLinkSession()
{
    if (!_deepLinkSession)
        return; // the manager is being destroyed
    if (_deepLinkSession->start(_authParams, _currentClient.data())) {
        _deepLinkUser = _username;
        _deepLinkServer = _authParams.env;
    }
}

void SyncSessionManager::on_processDeepLink()
{
    // All writers of these flags run on the main thread, as this slot does.
    if (!_authenticated || _username.isEmpty()) {
        qInfo("SyncSessionManager::on_processDeepLink: not authenticated, deeplink stays queued");
        return;
    }
    if (_syncInProgress) {
        qInfo("SyncSessionManager::on_processDeepLink: sync in progress, SyncWorker will handle "
              "deeplink");
        return;
    }
    qInfo("SyncSessionManager::on_processDeepLink: authenticated and idle, starting "
          "DeepLinkSession");
    startDeepLinkSession();
}

void SyncSessionManager::on_deeplinkCreated(const QJsonObject& result)
{
    relayDeepLinkResult(result, _deepLinkUser, _deepLinkServer);
}

void SyncSessionManager::relayDeepLinkResult(
    const QJsonObject& result, const QString& user, const QString& server)
{
    QMutexLocker lock(&_mutex);
    // The link goes only to a client that is authenticated as the user, on the server, whose
    // credentials produced it.
    const bool ownerHere
        = _authenticated && !user.isEmpty() && _username == user && _authParams.env == server;
    if (!_currentClient || !ownerHere) {
        if (!_currentClient)
            qWarning("SyncSessionManager::on_deeplinkCreated: no client connected, buffering "
                     "deeplink result");
        else
            qWarning("SyncSessionManager::on_deeplinkCreated: the current client is not "
                     "authenticated as the deeplink's user, buffering deeplink result");
        _pendingDeepLinkResult.hold(result, user, server);
        return;
    }
    lock.unlock();
    qInfo("SyncSessionManager::on_deeplinkCreated: sending deeplink result via WebSocket");
    sendJsonMessage(QStringLiteral("deeplinkCreated"), result);
}

void SyncSessionManager::takeUpDeepLinkLater()
{
    QMetaObject::invokeMethod(this, "on_deepLinkSessionFinished", Qt::QueuedConnection);
}

void SyncSessionManager::on_deepLinkSessionFinished()
{
    if (DeepLinks::promotePending() || !DeepLinks::getFullPathName().isEmpty())
        QMetaObject::invokeMethod(this, "on_processDeepLink", Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------- statistics

void SyncSessionManager::setupStatisticsController()
{
    if (_statisticsController)
        return;
    OrbConfig* config = OrbConfig::instance();
    if (!config) {
        qWarning("SyncSessionManager::setupStatisticsController: OrbConfig not available");
        return;
    }
    OrbSession* session = OrbSession::instance();
    if (!session) {
        qWarning("SyncSessionManager::setupStatisticsController: OrbSession not available");
        return;
    }
    if (!session->getServer() || !_mainSessionReady) {
        qWarning("SyncSessionManager::setupStatisticsController: OrbSession has no server set - "
                 "statistics not available in WebSocket flow");
        return;
    }
    if (session->getXsrfToken().isEmpty()) {
        qWarning("SyncSessionManager::setupStatisticsController: OrbSession not properly "
                 "initialized");
        return;
    }
    _statisticsController = new StatisticsController(config->appConfig(), session, this);
    connect(_statisticsController.data(), &StatisticsController::statisticsSent, this,
        &SyncSessionManager::on_statisticsSent, Qt::DirectConnection);
    connect(_statisticsController.data(), &StatisticsController::statisticsFailed, this,
        &SyncSessionManager::on_statisticsFailed, Qt::DirectConnection);
    qInfo("SyncSessionManager::setupStatisticsController: Statistics controller initialized");
}

QString SyncSessionManager::getStatisticsConsentStatus() const
{
    if (_statisticsController)
        return _statisticsController->getConsentStatus();
    OrbConfig* config = OrbConfig::instance();
    return StatisticsController::consentStatusOf(config ? config->appConfig() : nullptr);
}

void SyncSessionManager::setStatisticsConsent(bool consent, QWebSocket* client)
{
    qInfo("SyncSessionManager::setStatisticsConsent: Setting consent to %s", yesNo(consent));
    setupStatisticsController();
    if (!_statisticsController) {
        qWarning("SyncSessionManager::setStatisticsConsent: Failed to setup statistics "
                 "controller");
        return;
    }
    _currentClient = client;
    _statisticsController->setConsent(consent);
}

void SyncSessionManager::sendStatisticsIfConsentGiven(QWebSocket* client)
{
    qInfo("SyncSessionManager::sendStatisticsIfConsentGiven: Checking consent status");
    setupStatisticsController();
    if (!_statisticsController) {
        qWarning("SyncSessionManager::sendStatisticsIfConsentGiven: Failed to setup statistics "
                 "controller");
        return;
    }
    if (!_mainSessionReady) {
        qWarning("SyncSessionManager::sendStatisticsIfConsentGiven: the main session holds no "
                 "credentials of a known server, not sending statistics");
        return;
    }
    _currentClient = client;
    _statisticsController->sendStatisticsIfConsentGiven();
}

void SyncSessionManager::on_statisticsSent()
{
    qInfo("SyncSessionManager::on_statisticsSent: Statistics sent successfully");
    sendJsonMessage(
        QStringLiteral("statisticsSent"), { { QStringLiteral("status"), QStringLiteral("OK") } });
}

void SyncSessionManager::on_statisticsFailed(const QString& error)
{
    qWarning("SyncSessionManager::on_statisticsFailed: %s", qUtf8Printable(error));
    sendJsonMessage(QStringLiteral("statisticsFailed"),
        { { QStringLiteral("error"), error },
            { QStringLiteral("errorCode"), QStringLiteral("ERR_STATISTICS") } });
}

// -------------------------------------------------------------------------------- events

void SyncSessionManager::sendJsonMessage(const QString& type, const QJsonObject& payload)
{
    if (_holdingEvents) {
        _heldEvents.append({ type, payload });
        return;
    }
    if (!_currentClient) {
        qWarning("SyncSessionManager::sendJsonMessage: No current client connected");
        return;
    }
    // A QJsonObject keeps its members sorted by name, so the frame lists them in ascending
    // order: "payload" before "type", and so on inside.
    const QJsonObject frame { { QStringLiteral("payload"), payload },
        { QStringLiteral("type"), type } };
    // A newer byte-progress record may take the place of one that still waits for a slow
    // client; every other event is kept.
    ClientOutbox::send(_currentClient,
        QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)),
        ClientOutbox::kindOf(type, payload));
    qDebug("SyncSessionManager::sendJsonMessage: Sent %s to client", qUtf8Printable(type));
}

void SyncSessionManager::on_syncStarted()
{
    emit syncStarted();
    sendJsonMessage(QStringLiteral("syncStarted"), QJsonObject());
}

void SyncSessionManager::on_startSyncSafe(const SyncSetting& setting)
{
    sendJsonMessage(QStringLiteral("startSyncSafe"), syncSettingToJson(setting));
}

void SyncSessionManager::on_endSyncSafe(const SyncSetting& setting)
{
    sendJsonMessage(QStringLiteral("endSyncSafe"), syncSettingToJson(setting));
}

void SyncSessionManager::on_syncFinished(
    int nDone, int nFailed, const QList<SyncAction>& executedSyncActions)
{
    QJsonArray actions;
    for (const SyncAction& action : executedSyncActions)
        actions.append(syncActionToJson(action));
    sendJsonMessage(QStringLiteral("syncFinished"),
        { { QStringLiteral("nDone"), nDone }, { QStringLiteral("nFailed"), nFailed },
            { QStringLiteral("executedSyncActions"), actions } });
}

void SyncSessionManager::on_syncProgress(bool ok, const ProgressInfo& pi)
{
    sendJsonMessage(QStringLiteral("syncProgress"),
        { { QStringLiteral("ok"), ok },
            { QStringLiteral("progressInfo"), progressInfoToJson(pi) } });
}

void SyncSessionManager::on_syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa)
{
    sendJsonMessage(QStringLiteral("syncExecutedOne"),
        { { QStringLiteral("ok"), ok }, { QStringLiteral("message"), msg },
            { QStringLiteral("syncAction"), syncActionToJson(sa) } });
}

void SyncSessionManager::on_syncCanceled()
{
    emit syncCanceled();
    sendJsonMessage(QStringLiteral("syncCanceled"), QJsonObject());
}

void SyncSessionManager::on_syncCouldNotStart()
{
    emit syncCouldNotStart();
    sendJsonMessage(QStringLiteral("syncCouldNotStart"),
        { { QStringLiteral("error"), QStringLiteral("Sync could not be started") } });
}

void SyncSessionManager::on_quotaExceeded(const QString& safeName)
{
    sendJsonMessage(QStringLiteral("quotaExceeded"), { { QStringLiteral("safeName"), safeName } });
}

void SyncSessionManager::on_sessionTimeout(ISession::SessionState errCode, ErrorCode netErrCode)
{
    sendJsonMessage(QStringLiteral("sessionTimeout"),
        { { QStringLiteral("sessionState"), sessionStateToString(errCode) },
            { QStringLiteral("errorCode"), errorCodeToString(netErrCode) } });
}

void SyncSessionManager::on_syncFailed(ErrorCode error, bool autoSyncFlag, int syncSettingId)
{
    sendJsonMessage(QStringLiteral("syncFailed"),
        { { QStringLiteral("error"), errorCodeToString(error) },
            { QStringLiteral("errorMessage"), QStringLiteral("Sync operation failed") },
            { QStringLiteral("autoSyncFlag"), autoSyncFlag },
            { QStringLiteral("syncSettingId"), syncSettingId } });
}

void SyncSessionManager::on_invalidStorage(int syncSettingId)
{
    sendJsonMessage(QStringLiteral("invalidStorage"),
        { { QStringLiteral("syncSettingId"), syncSettingId },
            { QStringLiteral("error"),
                QStringLiteral("Local folder does not exist or is not accessible") } });
}

void SyncSessionManager::on_loginFailed()
{
    emit loginFailed();
    sendJsonMessage(QStringLiteral("loginFailed"),
        { { QStringLiteral("error"), QStringLiteral("Invalid session credentials") } });
}

void SyncSessionManager::on_getSyncedSafesFinished(const QJsonArray& syncedSafes)
{
    qInfo("SyncSessionManager::on_getSyncedSafesFinished");
    sendJsonMessage(
        QStringLiteral("getSyncedSafesMessage"), { { QStringLiteral("safes"), syncedSafes } });
}

void SyncSessionManager::on_getHistoryFinished(const QJsonArray& historyArray)
{
    qInfo("SyncSessionManager::on_getHistoryFinished");
    sendJsonMessage(
        QStringLiteral("getHistoryMessage"), { { QStringLiteral("history"), historyArray } });
}

void SyncSessionManager::on_getNotSyncedSafesFinished(const SafesTO& safes)
{
    qInfo("SyncSessionManager::on_getNotSyncedSafesFinished: Worker getNotSyncedSafesFinished");
    _notSyncedSafes = safes;
    QJsonArray array;
    for (const SafeTO& safe : safes.safes) {
        array.append(QJsonObject { { QStringLiteral("safeId"), QString::number(safe.safeId.id()) },
            { QStringLiteral("name"), safe.name },
            { QStringLiteral("type"), safeTypeToString(safe.safeId.type()) } });
    }
    QJsonObject payload { { QStringLiteral("safes"), array } };
    // A failed listing arrives as an empty list with its error text: the app is told why.
    if (!safes.errorMsg().isEmpty())
        payload.insert(QStringLiteral("error"), safes.errorMsg());
    sendJsonMessage(QStringLiteral("getNotSyncedSafesMessage"), payload);
}

void SyncSessionManager::on_addSafeToSyncFinished(bool finished)
{
    qInfo("SyncSessionManager::on_addSafeToSyncFinished: Worker on_addSafeToSyncFinished");
    sendJsonMessage(
        QStringLiteral("addSafeToSyncMessage"), { { QStringLiteral("finished"), finished } });
}

void SyncSessionManager::on_removeSafeFromSyncFinished(bool finished)
{
    qInfo("SyncSessionManager::on_removeSafeFromSyncFinished: Worker "
          "on_removeSafeFromSyncFinished");
    sendJsonMessage(
        QStringLiteral("removeSafeFromSyncMessage"), { { QStringLiteral("finished"), finished } });
}
