#pragma once

#include "core/errorcode.h"
#include "model/user.h"

#include <QAuthenticator>
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

class ServerInfo;

// The server session of one thread: the current server and user, the handed-over web
// session (session id, XSRF token, transport key), the network access manager and the TLS
// configuration of that thread. The implementation (in the server client) keeps one session
// per thread and registers how to reach it, so that the stores below the server client scope
// their rows to the calling thread's user through this interface alone.
class ISession : public QObject
{
    Q_OBJECT
public:
    // Gives the calling thread's session, made on first use.
    using ThreadSessionProvider = ISession* (*)();

    // The calling thread's session as the registered provider gives it; null when no provider
    // is registered (a program without the server client).
    static ISession* threadSession();
    // Registers the provider for all threads (the last one registered wins); null unregisters.
    static void setThreadSessionProvider(ThreadSessionProvider provider);
    static ThreadSessionProvider threadSessionProvider();

    enum SessionState {
        SESSION_OK = 0,
        SESSION_RESET = 1,
        SERVER_SESSION_TIMEOUT = 2,
        CLIENT_SESSION_TIMEOUT = 3,
    };
    Q_ENUM(SessionState)

    enum ProxyAuthState {
        PROXYAUTH_NONE = 0,
        PROXYAUTH_REQUESTED = 1,
        PROXYAUTH_PENDING_SAVED = 2,
        PROXYAUTH_PENDING_NEW = 3,
        PROXYAUTH_SUCCESS = 4,
        PROXYAUTH_FAILED = 5,
    };

    explicit ISession(QObject* parent = nullptr)
        : QObject(parent)
    { }
    ~ISession() override = default;

    // The server's URL; empty when no server is set.
    virtual QString getBaseUrl() const = 0;
    virtual QNetworkAccessManager* getNetworkAccessManager() = 0;
    virtual QSslConfiguration getSslConfiguration() = 0;
    virtual void setXsrfToken(QByteArray token) = 0;
    virtual QByteArray getXsrfToken() const = 0;
    // The raw transport key.
    virtual QByteArray getSharedSecret() const = 0;
    virtual void setSharedSecret(QByteArray secret) = 0;
    // The prefix of the current server entry; empty when there is none.
    virtual QString getServerPrefix() const = 0;
    virtual void setUser(const User& user) = 0;
    virtual void requestSuccessful() = 0;
    virtual void requestError(ErrorCode code) = 0;
    virtual void setIgnoreSslErrors(bool ignore) = 0;
    virtual bool canIgnoreSslErrors() const = 0;
    // Copies the server entry into the session as its current server.
    virtual void setServer(const ServerInfo* server) = 0;
    // The session's own copy of the current server; null until setServer.
    virtual const ServerInfo* getServer() const = 0;
    virtual User getUser() const = 0;
    virtual qint64 getUserId() const = 0;
    // The account name of the current user; empty when there is none.
    virtual QString getUsername() const = 0;
    virtual void setupSession(
        const QString& jsessionid, const QString& xsrf, const QString& sessionKey)
        = 0;
    virtual void sendCheckSessionStatus() = 0;

public slots:
    virtual void resetSession(bool deleteCookies) = 0;
    void resetSession() { resetSession(false); }

signals:
    void abort();
    void pause();
    void resume();
    void sessionError(ISession::SessionState errCode, ErrorCode netErrCode);
    void serverAuthenticationRequired(QNetworkReply* reply, QAuthenticator* auth);
    void proxyAuthenticationRequired(QNetworkProxy proxy, QAuthenticator* auth, bool* canceled);
    void sslErrors(QNetworkReply* reply, QList<QSslError> errors);
    void serverUnavailable();
    void serverAvailable();
    void serverConnectionConfirmed();
};
