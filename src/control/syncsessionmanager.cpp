// The manager itself: set-up, credentials and auth, deep links and statistics.

#include "control/syncsessionmanager.h"

#include "control/deeplinks.h"
#include "control/deeplinksession.h"
#include "control/statisticscontroller.h"
#include "control/syncsessioninternal.h"
#include "control/workerthreadstopper.h"
#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "model/serverlist.h"
#include "net/orbsession.h"

#include <QMutexLocker>
#include <QThread>
#include <QWebSocket>

using SyncSessionInternal::yesNo;

SyncSessionManager::SyncSessionManager(QObject* parent)
    : ISyncSessionManager(parent)
    , _deepLinkSession(new DeepLinkSession(this))
    , _stopper(new WorkerThreadStopper(this))
{
    connect(_deepLinkSession, &DeepLinkSession::deepLinkResult, this,
        &SyncSessionManager::on_deeplinkCreated);
    // Queued, so the slot runs from the event loop after the session's emitting call has returned;
    // the next link is not started from inside the end of the previous one.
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
    // A negative time is stored as 0, so -5 becomes 0.
    _stopTimeoutMs = qMax(0, ms);
}

// ---------------------------------------------------------------------------- credentials

void SyncSessionManager::cacheCredentials(
    const AuthParameters& params, const QString& username, QWebSocket* client)
{
    // The mutex is not recursive: while it is held, the code reads the members directly, because
    // isAuthenticated(), getUsername() and isSyncInProgress() lock it themselves and would
    // deadlock here.
    QMutexLocker lock(&_mutex);
    _authParams = params;
    _username = username;
    _authenticated = true;
    _currentClient = client;
    qInfo("SyncSessionManager::cacheCredentials: Cached credentials for user: %s",
        qUtf8Printable(username));
    // Has to follow the assignments above, since it reads the server prefix and the tokens from
    // _authParams.
    setupMainSession();

    QJsonObject heldResult;
    bool deliver = false;
    // A held result gets one chance. This log-in either takes it, when user and server both match,
    // or drops it for good, so it cannot turn up in a later log-in of somebody else.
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
    // Decided while the mutex is held, acted on after the unlock. During a full sync nothing is
    // started, because the sync's worker takes care of the queued path.
    const bool startDeepLink
        = !username.isEmpty() && !DeepLinks::getFullPathName().isEmpty() && !_syncInProgress;
    // Sending and starting may lead to calls that take the mutex.
    lock.unlock();
    // The held result goes out before a new deep-link session starts, so the older link reaches
    // the client first.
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
    // Null without a catalogue, with an empty "env", or when the catalogue has no server of that
    // prefix; all three take the branch below.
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
    // A known server is not enough: with an empty XSRF token the session is set up but not marked
    // ready, and no statistics are sent through it.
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
    // A deep-link result held for a user does not survive the log-out, even if the same user logs
    // in again.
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

// ---------------------------------------------------------------------------- deep links

void SyncSessionManager::startDeepLinkSession()
{
    if (!_deepLinkSession)
        return; // the manager is being destroyed
    // The owner is recorded only when the start succeeds. If user A's session still runs and
    // start() returns false for user B, the record keeps naming A; overwriting it would send A's
    // link to B.
    if (_deepLinkSession->start(_authParams, _currentClient.data())) {
        _deepLinkUser = _username;
        _deepLinkServer = _authParams.env;
    }
}

void SyncSessionManager::on_processDeepLink()
{
    // All writers of these flags run on the main thread, as this slot does.
    if (!_authenticated || _username.isEmpty()) {
        // Returning loses nothing: cacheCredentials() looks for a queued path at the next log-in.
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
    // Uses the owner recorded at the start, not the current user, because another user may have
    // logged in while the link was being made.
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
        // Stored with its owner, which cacheCredentials() compares at the next log-in. A link made
        // for a user on one server is also held when the same user is now logged in on another.
        _pendingDeepLinkResult.hold(result, user, server);
        return;
    }
    lock.unlock();
    qInfo("SyncSessionManager::on_deeplinkCreated: sending deeplink result via WebSocket");
    sendJsonMessage(QStringLiteral("deeplinkCreated"), result);
}

void SyncSessionManager::takeUpDeepLinkLater()
{
    // The slot is found by its name at run time, so renaming it without changing this string still
    // compiles but the call then fails.
    QMetaObject::invokeMethod(this, "on_deepLinkSessionFinished", Qt::QueuedConnection);
}

void SyncSessionManager::on_deepLinkSessionFinished()
{
    // promotePending() runs first in any case; the path is looked at only when it returns false.
    // The call is queued, so log-in and sync state are checked when on_processDeepLink() runs, not
    // now.
    if (DeepLinks::promotePending() || !DeepLinks::getFullPathName().isEmpty())
        QMetaObject::invokeMethod(this, "on_processDeepLink", Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------- statistics

void SyncSessionManager::setupStatisticsController()
{
    // Once made, the controller is kept and the checks below no longer run; a failed set-up is
    // simply tried again at the next call.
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
    // The server alone does not tell enough: for an unknown "env" setupMainSession() empties the
    // credentials without setting another server, and only the flag shows it.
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
    // Direct, so the event is sent inside the controller's call, while _currentClient is still the
    // client that the caller has just set.
    connect(_statisticsController.data(), &StatisticsController::statisticsSent, this,
        &SyncSessionManager::on_statisticsSent, Qt::DirectConnection);
    connect(_statisticsController.data(), &StatisticsController::statisticsFailed, this,
        &SyncSessionManager::on_statisticsFailed, Qt::DirectConnection);
    qInfo("SyncSessionManager::setupStatisticsController: Statistics controller initialized");
}

QString SyncSessionManager::getStatisticsConsentStatus() const
{
    // Works before any log-in: without a controller the setting is read straight from the
    // configuration, by the same helper that the controller uses.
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
    // Set before the call below, which may emit its signal before it returns. Later pushed events
    // go to this client as well.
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
    // Needed although the set-up checks the same flag: with an existing controller the set-up
    // returns at once, and a later log-in with an unknown server may have cleared the flag since.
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
    // The code is a fixed text, not the "ERR_" and number form of errorCodeToString(); the cause
    // is only in "error".
    sendJsonMessage(QStringLiteral("statisticsFailed"),
        { { QStringLiteral("error"), error },
            { QStringLiteral("errorCode"), QStringLiteral("ERR_STATISTICS") } });
}
