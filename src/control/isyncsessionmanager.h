#pragma once

#include "control/authparameters.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QWebSocket;

// What the request handlers of a connection ask of the one sync session manager of the
// service: the cached credentials, the start of worker sessions (one at a time), the
// statistics consent and the events pushed to the current client. The service's
// implementation is SyncSessionManager; tests and fuzzers drive the handlers against stubs.
// Main thread only.
class ISyncSessionManager : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ISyncSessionManager() override = default;

    // Caches the credentials, marks the manager authenticated and makes `client` the current
    // client (a null client clears it).
    virtual void cacheCredentials(const AuthParameters& params, const QString& username,
                                  QWebSocket* client) = 0;
    virtual bool isAuthenticated() const = 0;
    virtual QString getUsername() const = 0;
    // Forgets the credentials; the manager is no longer authenticated.
    virtual void clearCredentials() = 0;

    // The start operations: true when a worker session was started (or, for an add, the
    // refusal event was sent), false when refused (logged; nothing changes).
    virtual bool startSyncSession(QWebSocket* client) = 0;
    virtual bool getNotSyncedSafesStartedSession(QWebSocket* client) = 0;
    virtual bool getHistoryStartedSession(QWebSocket* client, const QDateTime& startDate,
                                          const QDateTime& endDate, int limit) = 0;
    virtual bool getSyncedSafesStartedSession(QWebSocket* client) = 0;
    virtual bool addSafeToSyncStartedSession(QWebSocket* client, qint64 safeId,
                                             const QString& safeType) = 0;
    virtual bool removeSafeFromSyncStartedSession(QWebSocket* client, qint64 safeId,
                                                  const QString& safeType) = 0;
    virtual bool isSyncInProgress() const = 0;
    // Ends an active full sync session; nothing when none is active.
    virtual void stopSyncSession() = 0;

    // Statistics consent: "true", "false" or "unknown".
    virtual QString getStatisticsConsentStatus() const = 0;
    virtual void setStatisticsConsent(bool consent, QWebSocket* client) = 0;
    virtual void sendStatisticsIfConsentGiven(QWebSocket* client) = 0;

    // Sends one compact event frame {"payload": payload, "type": type} to the current client.
    virtual void sendJsonMessage(const QString& type, const QJsonObject& payload) = 0;
};
