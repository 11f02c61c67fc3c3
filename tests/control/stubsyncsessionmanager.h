#pragma once

// A sync session manager for the request handlers' tests: it records every call in order,
// keeps the credentials like the real one and can be told to refuse starts or to throw.

#include "control/isyncsessionmanager.h"

#include <QList>
#include <QStringList>
#include <QWebSocket>

#include <functional>

class StubSyncSessionManager : public ISyncSessionManager
{
    Q_OBJECT
public:
    using ISyncSessionManager::ISyncSessionManager;

    // What a start operation does.
    enum class Start { Accept, Refuse, Throw };

    void cacheCredentials(
        const AuthParameters& params, const QString& username, QWebSocket* client) override;
    bool isAuthenticated() const override { return authenticated; }
    QString getUsername() const override { return username; }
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
    bool isSyncInProgress() const override { return syncInProgress; }
    void stopSyncSession() override;

    QString getStatisticsConsentStatus() const override { return consent; }
    void setStatisticsConsent(bool consent, QWebSocket* client) override;
    void sendStatisticsIfConsentGiven(QWebSocket* client) override;

    void sendJsonMessage(const QString& type, const QJsonObject& payload) override;

    // The calls in order, each "name(arguments)"; the getters are left out.
    QStringList calls;
    // The calls whose names start with "start" or end with "StartedSession".
    QStringList starts() const;

    AuthParameters credentials;
    QString username;
    bool authenticated = false;
    bool syncInProgress = false;
    QString consent = QStringLiteral("unknown");
    Start start = Start::Accept;
    QList<QWebSocket*> clients;
    // Runs inside stopSyncSession (a client that goes while the manager waits for its worker).
    std::function<void()> onStop;

    // History arguments of the last getHistoryStartedSession.
    QDateTime historyStart;
    QDateTime historyEnd;
    int historyLimit = -1;

private:
    bool started(const QString& call, QWebSocket* client);
};
