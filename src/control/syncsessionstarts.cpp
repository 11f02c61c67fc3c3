// SyncSessionManager's six start operations and the checks and set-up they share.

#include "control/syncsessionmanager.h"

#include "control/syncsessioninternal.h"
#include "control/syncworker.h"
#include "model/safetype.h"

#include <QMutexLocker>
#include <QThread>
#include <QWebSocket>

using SyncSessionInternal::yesNo;

// Starts sessions, one at a time: a start operation locks _mutex, runs its checks, lets
// createSession build and wire a thread with its worker, and then starts the thread. Most
// operations then emit a signal that asks for the work. It is queued to the worker's thread and
// taken up by that thread's event loop, after the initialize() call that started() triggers. A set
// _thread marks a session as active until cleanup() clears it. False means the request was refused
// and no event was sent.
bool SyncSessionManager::checkCanStart(const char* prefix)
{
    if (_thread) {
        qWarning("%s: Session already in progress", prefix);
        return false;
    }
    // When a stop times out, cleanup() hands the thread to _stopper and clears _thread, so the
    // test above would let a new session through.
    if (hasAbandonedThread()) {
        // The worker of an abandoned session still runs: no second worker beside it.
        qWarning("%s: Session already in progress", prefix);
        qWarning("%s: an abandoned worker's thread is still running", prefix);
        return false;
    }
    return true;
}

// The caller must already hold _mutex. startSyncSession does not use this helper because it tests
// _syncInProgress between the two checks.
bool SyncSessionManager::passesSessionChecks(const char* prefix)
{
    qInfo("%s: Mutex acquired", prefix);
    if (!_authenticated) {
        qWarning("%s: Not authenticated", prefix);
        return false;
    }
    return checkCanStart(prefix);
}

// Looks at the arguments only: 1 is the smallest id that passes, and a type of blanks alone counts
// as empty. Whether the type is a known one is not checked here.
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

// Call with _mutex held and after checkCanStart has passed, since _thread and _worker are
// overwritten without a look at their old values. The thread is not started here, so callers can
// still add connections.
quint64 SyncSessionManager::createSession(const char* prefix, SessionKind kind, QWebSocket* client)
{
    // A new id for each session lets the connections tell a late signal from a current one: if
    // session 4's worker still reports once session 5 is active, isActiveSession(4) is false and
    // session 5 goes on.
    const quint64 id = ++_lastSessionId;
    _sessionId = id;
    // The kind decides which signals may end the session and which message reports its failure.
    _sessionKind = kind;
    _loginFailedSent = false;
    _currentClient = client;

    qInfo("%s: Creating new QThread (no parent)", prefix);
    QThread* thread = new QThread();
    _thread = thread;
    qInfo("%s: Creating SyncWorker with cached credentials", prefix);
    // The worker gets no parent because moveToThread refuses an object that has one.
    SyncWorker* worker
        = _workerFactory ? _workerFactory(_authParams) : new SyncWorker(_authParams, nullptr);
    _worker = worker;
    qInfo("%s: Moving worker to thread", prefix);
    worker->moveToThread(thread);
    qInfo("%s: About to connect worker signals", prefix);
    // Wired before the thread starts, so that not even the signals sent during initialize() are
    // missed.
    connectWorkerSignals(worker, id);
    qInfo("%s: Worker signals connected", prefix);

    // The lambda below runs later on the manager's thread, when the worker may already be deleted;
    // the guarded pointer then reads as null.
    QPointer<SyncWorker> guard(worker);
    connect(thread, &QThread::started, this, [guard] {
        qInfo("SyncSessionManager: QThread::started emitted in main thread: %p",
            static_cast<void*>(QThread::currentThread()));
        qInfo("SyncSessionManager: Worker thread should be: %p",
            guard ? static_cast<void*>(guard->thread()) : nullptr);
    });
    // started() is emitted on the new thread, where the worker now lives, so initialize() runs
    // there directly, before the event loop takes up queued requests.
    connect(thread, SIGNAL(started()), worker, SLOT(initialize()));
    // The worker is deleted on its own thread as that thread ends. cleanup() therefore only clears
    // _worker, but deletes the thread object itself.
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
    // cleanup() unlocks _mutex while it waits for the thread but keeps this flag and _thread set,
    // so a start that comes in meanwhile is refused.
    if (_syncInProgress) {
        qWarning("%s: Sync already in progress", prefix);
        return false;
    }
    if (!checkCanStart(prefix))
        return false;
    qInfo("%s: Starting new sync session", prefix);
    // stopSyncSession acts only while this is set, and cleanup() reads it to decide whether a
    // waiting deep link is taken up afterwards.
    _syncInProgress = true;
    createSession(prefix, SessionKind::FullSync, client);
    startThread(prefix, true);
    // Must follow createSession, which connects this signal to the worker; emitted earlier, it
    // would not reach the worker and no sync would be asked for.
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
    // The arguments are copied into the queued call, so the caller's references need not outlive
    // this method.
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
        // Id and type must both match, as the same number under another type is another safe.
        // Before a listing has filled the cache, nothing matches.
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
        // True although no session was created: the request has been answered, by the error event
        // above.
        return true;
    }
    // Copied because found points into _notSyncedSafes, which a later listing replaces, while the
    // lambda below uses the safe on the worker's thread.
    const SafeTO safe = *found;
    qInfo("%s: Starting addSafeToSync session (id=%lld, type=%s)", prefix,
        static_cast<long long>(safeId), qUtf8Printable(safeType));
    createSession(prefix, SessionKind::AddSafe, client);
    // The request is tied to initialized() instead of a manager signal, so it has to be connected
    // before startThread, or the worker could emit initialized() first.
    SyncWorker* worker = _worker.data();
    // Runs on the worker's thread inside initialize(), right after initialized().
    connect(worker, &SyncWorker::initialized, worker, [worker, safe] {
        QMetaObject::invokeMethod(
            worker, "on_addSafeToSync", Qt::DirectConnection, Q_ARG(SafeTO, safe));
    });
    startThread(prefix, false);
    return true;
}

// Unlike adding, this does not consult _notSyncedSafes: the id and the type text go to the worker
// as given, and its answer comes back through on_removeSafeFromSyncFinished.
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
