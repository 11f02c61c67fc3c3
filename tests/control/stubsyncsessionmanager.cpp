/*
 * Answers the session manager's operations from plain fields and logs them as text, with no worker
 * behind them. The operations that begin a session share one helper, which logs the call and then
 * accepts, refuses or throws as the test has set. Only startSyncSession raises the in-progress
 * flag, and stopSyncSession lowers it.
 */
#include "stubsyncsessionmanager.h"

#include <stdexcept>

void StubSyncSessionManager::cacheCredentials(
    const AuthParameters& params, const QString& name, QWebSocket* client)
{
    calls << QStringLiteral("cacheCredentials(%1,%2)").arg(params.env, name);
    credentials = params;
    username = name;
    authenticated = true;
    // clearCredentials, stopSyncSession and sendJsonMessage add no client, so an index into
    // clients need not match the same index in calls.
    clients << client;
}

void StubSyncSessionManager::clearCredentials()
{
    calls << QStringLiteral("clearCredentials()");
    credentials = AuthParameters();
    username.clear();
    authenticated = false;
}

bool StubSyncSessionManager::started(const QString& call, QWebSocket* client)
{
    // Logged before the outcome is chosen, so refused and throwing starts appear too.
    calls << call;
    clients << client;
    if (start == Start::Throw)
        throw std::runtime_error("stub start failure");
    return start == Start::Accept;
}

bool StubSyncSessionManager::startSyncSession(QWebSocket* client)
{
    const bool ok = started(QStringLiteral("startSyncSession()"), client);
    // A refused start leaves a running session marked as running; a throwing one never gets here.
    syncInProgress = syncInProgress || ok;
    return ok;
}

bool StubSyncSessionManager::getNotSyncedSafesStartedSession(QWebSocket* client)
{
    return started(QStringLiteral("getNotSyncedSafesStartedSession()"), client);
}

bool StubSyncSessionManager::getHistoryStartedSession(
    QWebSocket* client, const QDateTime& startDate, const QDateTime& endDate, int limit)
{
    // The log text carries only the limit, so the dates are kept here, even when the start is
    // refused or throws.
    historyStart = startDate;
    historyEnd = endDate;
    historyLimit = limit;
    return started(QStringLiteral("getHistoryStartedSession(%1)").arg(limit), client);
}

bool StubSyncSessionManager::getSyncedSafesStartedSession(QWebSocket* client)
{
    return started(QStringLiteral("getSyncedSafesStartedSession()"), client);
}

bool StubSyncSessionManager::addSafeToSyncStartedSession(
    QWebSocket* client, qint64 safeId, const QString& safeType)
{
    return started(
        QStringLiteral("addSafeToSyncStartedSession(%1,%2)").arg(safeId).arg(safeType), client);
}

bool StubSyncSessionManager::removeSafeFromSyncStartedSession(
    QWebSocket* client, qint64 safeId, const QString& safeType)
{
    return started(
        QStringLiteral("removeSafeFromSyncStartedSession(%1,%2)").arg(safeId).arg(safeType),
        client);
}

void StubSyncSessionManager::stopSyncSession()
{
    calls << QStringLiteral("stopSyncSession()");
    // Cleared before the hook, so onStop already sees no sync in progress.
    syncInProgress = false;
    if (onStop)
        onStop();
}

void StubSyncSessionManager::setStatisticsConsent(bool given, QWebSocket* client)
{
    calls << QStringLiteral("setStatisticsConsent(%1)").arg(given ? "true" : "false");
    consent = given ? QStringLiteral("true") : QStringLiteral("false");
    clients << client;
}

void StubSyncSessionManager::sendStatisticsIfConsentGiven(QWebSocket* client)
{
    calls << QStringLiteral("sendStatisticsIfConsentGiven()");
    clients << client;
}

void StubSyncSessionManager::sendJsonMessage(const QString& type, const QJsonObject&)
{
    calls << QStringLiteral("sendJsonMessage(%1)").arg(type);
}

QStringList StubSyncSessionManager::starts() const
{
    QStringList list;
    for (const QString& call : calls) {
        // "startSyncSession()" matches by its prefix and "getHistoryStartedSession(5)" by the
        // inner text; "stopSyncSession()" matches neither.
        if (call.startsWith(QLatin1String("start"))
            || call.contains(QLatin1String("StartedSession")))
            list << call;
    }
    return list;
}
