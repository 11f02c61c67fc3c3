#pragma once

#include "control/authparameters.h"
#include "control/clientoutbox.h"
#include "control/isyncsessionmanager.h"
#include "control/pendingdeeplinkresult.h"
#include "control/statisticscontroller.h"
#include "control/synceventjson.h"
#include "core/errorcode.h"
#include "model/isession.h"
#include "model/safesto.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

class QThread;
#include <QWebSocket>
class DeepLinkSession;
class ServerList;
class SyncWorker;
class WorkerThreadStopper;

// The one object of the service that turns requests of the desktop app into work on worker
// threads. It keeps the handed-over web-session credentials, knows the current client (the
// socket that receives pushed events) and runs one worker session at a time: a new thread
// with one SyncWorker for a full sync, the history, the synced or not-synced safe lists, or
// adding or removing a safe. It relays the worker's signals as JSON events and ends the
// session before the event that tells the app it ended ("syncFinished", "syncCanceled" and
// the "syncFailed" after it, an operation's result), so that a request the app sends on that
// event finds no session. It also owns the usage statistics and the
// deep-link session, which resolves a queued deep-link path beside the other sessions once a
// user has authenticated and no full sync runs; a deep-link result reaches only a client
// authenticated as the user on the server whose credentials produced it, and is held back
// for that user's next "auth" otherwise.
//
// Every session carries an id. The connections from a worker are made per session and carry
// that id, so a signal of an ended session's worker that is delivered late is relayed as its
// event where it has one but ends nothing. Ending a session asks the worker to stop on its
// own thread and only then lets the thread quit; the main thread keeps dispatching posted
// events meanwhile (a worker may be waiting on a job that runs on the main thread) but reads
// no socket, so no request is handled before the clean-up is done. A thread that does not
// end within the stop time-out is abandoned; no new session starts while it still runs, and
// its thread object is deleted when it finally ends.
//
// Main thread only.
class SyncSessionManager : public ISyncSessionManager
{
    Q_OBJECT
public:
    // Default time a worker's thread gets to end after the stop request.
    static constexpr int STOP_TIMEOUT_MS = 10000;

    // Makes the worker of a new session (tests hand in workers of their own).
    using WorkerFactory = std::function<SyncWorker*(const AuthParameters& auth)>;

    explicit SyncSessionManager(QObject* parent = nullptr);
    ~SyncSessionManager() override;

    // The catalogue in which "env" of the credentials is looked up for the main thread's
    // session; not owned. Without one the main thread's session keeps no server of an "auth".
    void setServerList(const ServerList* servers);
    void setWorkerFactory(WorkerFactory factory);
    void setStopTimeout(int ms);
    int stopTimeout() const { return _stopTimeoutMs; }

    // ISyncSessionManager
    void cacheCredentials(
        const AuthParameters& params, const QString& username, QWebSocket* client) override;
    bool isAuthenticated() const override;
    QString getUsername() const override;
    void clearCredentials() override;
    bool startSyncSession(QWebSocket* client) override;
    bool getNotSyncedSafesStartedSession(QWebSocket* client) override;
    bool getHistoryStartedSession(QWebSocket* client, const QDateTime& startDate,
        const QDateTime& endDate, int limit) override;
    bool getSyncedSafesStartedSession(QWebSocket* client) override;
    bool addSafeToSyncStartedSession(
        QWebSocket* client, qint64 safeId, const QString& safeType) override;
    bool removeSafeFromSyncStartedSession(
        QWebSocket* client, qint64 safeId, const QString& safeType) override;
    bool isSyncInProgress() const override;
    void stopSyncSession() override;
    QString getStatisticsConsentStatus() const override;
    void setStatisticsConsent(bool consent, QWebSocket* client) override;
    void sendStatisticsIfConsentGiven(QWebSocket* client) override;
    void sendJsonMessage(const QString& type, const QJsonObject& payload) override;

    // A session is active (its thread set), or an abandoned worker's thread still runs.
    bool hasActiveSession() const;
    bool hasAbandonedThread() const;
    QWebSocket* currentClient() const { return _currentClient.data(); }
    void setupStatisticsController();
    StatisticsController* statisticsController() const { return _statisticsController.data(); }
    DeepLinkSession* deepLinkSession() const { return _deepLinkSession; }
    bool hasPendingDeepLinkResult() const { return _pendingDeepLinkResult.isHeld(); }

    // The JSON forms of the events (no side effects; SyncEventJson holds them).
    static QJsonObject syncSettingToJson(const SyncSetting& setting)
    {
        return SyncEventJson::syncSettingToJson(setting);
    }
    static QJsonObject syncActionToJson(const SyncAction& action)
    {
        return SyncEventJson::syncActionToJson(action);
    }
    static QJsonObject progressInfoToJson(const ProgressInfo& info)
    {
        return SyncEventJson::progressInfoToJson(info);
    }
    static QString sessionStateToString(ISession::SessionState state)
    {
        return SyncEventJson::sessionStateToString(state);
    }
    static QString errorCodeToString(ErrorCode code)
    {
        return SyncEventJson::errorCodeToString(code);
    }

signals:
    // Declared for the desktop app's log-in and add notices; nothing emits them.
    void authenticationSucceeded(const QString& username);
    void authenticationFailed(const QString& error);
    void syncSessionStarted();
    void syncSessionFinished();
    void syncSessionFailed(const QString& error);
    void getNotSyncedSafesStarted();
    void addSafeToSyncStarted(const SafeTO& safe);
    void getHistoryStarted(const QDateTime& startDate, const QDateTime& endDate, int limit);
    void getSyncedSafesStarted();
    void removeSafeFromSyncStarted(qint64 safeId, const QString& safeType);
    void syncStarted();
    void syncCanceled();
    void syncCouldNotStart();
    void loginFailed();

public slots:
    void on_workerInitialized();
    // Ends the active full sync session.
    void on_workerSyncFinished();

    // Relays: each sends its event to the current client.
    void on_syncStarted();
    void on_startSyncSafe(const SyncSetting& setting);
    void on_endSyncSafe(const SyncSetting& setting);
    void on_syncFinished(int nDone, int nFailed, const QList<SyncAction>& executedSyncActions);
    void on_syncProgress(bool ok, const ProgressInfo& pi);
    void on_syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa);
    void on_syncCanceled();
    void on_syncCouldNotStart();
    void on_quotaExceeded(const QString& safeName);
    void on_sessionTimeout(ISession::SessionState errCode, ErrorCode netErrCode);
    void on_syncFailed(ErrorCode error, bool autoSyncFlag, int syncSettingId);
    void on_invalidStorage(int syncSettingId);
    void on_loginFailed();
    void on_getSyncedSafesFinished(const QJsonArray& syncedSafes);
    void on_getHistoryFinished(const QJsonArray& historyArray);
    void on_getNotSyncedSafesFinished(const SafesTO& safes);
    void on_addSafeToSyncFinished(bool finished);
    void on_removeSafeFromSyncFinished(bool finished);

    // Deep links: a result of the deep-link session (sent to the current client when it is
    // authenticated as the result's user and server, else held back); a path was queued (starts
    // the deep-link session when authenticated and no full sync runs); a deep-link session or
    // a full sync ended (takes up the next queued path).
    void on_deeplinkCreated(const QJsonObject& result);
    void on_processDeepLink();
    void on_deepLinkSessionFinished();

    void on_statisticsSent();
    void on_statisticsFailed(const QString& error);

private:
    enum class SessionKind {
        None,
        FullSync,
        History,
        SyncedSafes,
        NotSyncedSafes,
        AddSafe,
        RemoveSafe
    };

    // Steps of every start operation after its own checks (mutex held): the session's
    // thread and worker, their connections, the thread's start.
    bool checkCanStart(const char* prefix);
    // Logged in and no session active or abandoned thread running.
    bool passesSessionChecks(const char* prefix);
    bool passesSafeChecks(const char* prefix, qint64 safeId, const QString& safeType);
    quint64 createSession(const char* prefix, SessionKind kind, QWebSocket* client);
    void startThread(const char* prefix, bool logStart);
    void connectWorkerSignals(SyncWorker* worker, quint64 sessionId);
    bool isActiveSession(quint64 sessionId) const;
    bool failureAnnounced(quint64 sessionId) const;
    // Ends the active session (mutex held by the caller; it is released while waiting).
    void cleanup();
    void processPendingEvents();

    void on_workerAuthenticationFailed(quint64 sessionId, const QString& error);
    void on_workerError(quint64 sessionId, const QString& error);
    void endOperationSession(quint64 sessionId);
    void endFullSyncAfterFailure(quint64 sessionId, ErrorCode code);
    // The two halves of on_workerSyncFinished: the clean-up under the mutex, then the pending
    // events and the notice.
    void endFullSyncSession();
    void finishFullSyncEnd();
    // Runs `end` (which ends the session) and only then `send`, the events that tell the app
    // how it ended: a request the app sends on them finds no session. Events sent meanwhile
    // follow them.
    void endSessionThenSend(const std::function<void()>& end, const std::function<void()>& send);
    // The same for the full sync `sessionId` when it is the active session; otherwise only
    // sends.
    void endFullSyncThenSend(quint64 sessionId, const std::function<void()>& send);
    // The event that tells the desktop app a session of this kind ended without its result.
    void sendSessionFailure(SessionKind kind, const QString& error, bool authentication);
    // The main thread's session gets the server "env" names and the cached credentials.
    void setupMainSession();
    // Starts the deep-link session with the cached credentials; records whose they are.
    void startDeepLinkSession();
    // Sends a deep-link result to the current client when it is authenticated as the user on
    // the server whose credentials produced it; holds it back for that user otherwise.
    void relayDeepLinkResult(const QJsonObject& result, const QString& user, const QString& server);
    // Queues on_deepLinkSessionFinished, so a deep link that waited is taken up.
    void takeUpDeepLinkLater();

    mutable QBasicMutex _mutex;
    QPointer<QThread> _thread;
    QPointer<SyncWorker> _worker;
    QPointer<QWebSocket> _currentClient;
    AuthParameters _authParams;
    QString _username;
    SafesTO _notSyncedSafes;
    bool _authenticated = false;
    bool _syncInProgress = false;
    QPointer<StatisticsController> _statisticsController;
    DeepLinkSession* _deepLinkSession;
    PendingDeepLinkResult _pendingDeepLinkResult;
    // The user and server whose credentials the running deep-link session uses.
    QString _deepLinkUser;
    QString _deepLinkServer;

    quint64 _sessionId = 0; // 0: no session active
    quint64 _lastSessionId = 0;
    SessionKind _sessionKind = SessionKind::None;
    bool _loginFailedSent = false; // the active session already sent "loginFailed"
    quint64 _failureAnnouncedSession = 0; // the session whose failure the app was told
    bool _cleaningUp = false;
    // While a session ends before its last events, the events sent meanwhile wait here.
    bool _holdingEvents = false;
    struct HeldFrame
    {
        QString type;
        QByteArray frame;
        ClientOutbox::Kind kind = ClientOutbox::Kind::Keep;
    };
    QList<HeldFrame> _heldEvents;
    // Sends an event frame of the type: the frame head and payload given (see SyncEventJson::
    // frameHead), the tail added here; held back while a session ends (endSessionThenSend).
    // kind: what a client that falls behind may lose of it (see ClientOutbox).
    void sendFrame(const QString& type, QByteArray frame, ClientOutbox::Kind kind);
    void deliverFrame(const QString& type, QByteArray frame, ClientOutbox::Kind kind);
    // The main thread's session holds the credentials of an "auth" whose "env" named a
    // known server.
    bool _mainSessionReady = false;
    WorkerThreadStopper* _stopper;
    const ServerList* _servers = nullptr;
    WorkerFactory _workerFactory;
    int _stopTimeoutMs = STOP_TIMEOUT_MS;
};
