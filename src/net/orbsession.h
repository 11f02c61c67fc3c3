#pragma once

#include "core/result.h"
#include "model/isession.h"
#include "model/nothing.h"
#include "model/serverinfo.h"
#include "model/user.h"

#include <QNetworkCookie>
#include <QUrl>

#include <atomic>
#include <memory>

class NetProxy;
class QNetworkCookieJar;

// The server session of one thread (one per thread, made on first use by instance()): the
// selected server, the handed-over web session (session id, XSRF token, transport key), the
// network access manager with its cookie jar, the TLS configuration and the proxy
// authentication. None of its secrets is ever written to the log.
class OrbSession : public ISession
{
    Q_OBJECT
public:
    // Settings key and environment variable naming a PEM or DER file of extra CA
    // certificates that the TLS configuration trusts besides the system's (a test CA).
    static const QString EXTRA_CA_FILE_KEY; // "net/extra_ca_file"
    static const char* const EXTRA_CA_FILE_ENV; // "ORB_EXTRA_CA_FILE"

    static OrbSession* instance();
    // The calling thread's session when it has one; null otherwise (never creates one).
    static OrbSession* current();
    static void destroyInstance();
    static QString getProxyAuthStateName(ISession::ProxyAuthState state);
    static QString getSessionStateName(ISession::SessionState state);
    static int currentSessionCounter();

    ~OrbSession() override;

    QString getBaseUrl() const override;
    QNetworkAccessManager* getNetworkAccessManager() override;
    QSslConfiguration getSslConfiguration() override;
    void setXsrfToken(QByteArray token) override;
    QByteArray getXsrfToken() const override;
    QByteArray getSharedSecret() const override;
    void setSharedSecret(QByteArray secret) override;
    QString getServerPrefix() const override;
    void setUser(const User& user) override;
    void requestSuccessful() override;
    void requestError(ErrorCode code) override;
    void setIgnoreSslErrors(bool ignore) override;
    bool canIgnoreSslErrors() const override;
    void setServer(const ServerInfo* server) override;
    const ServerInfo* getServer() const override;
    User getUser() const override;
    qint64 getUserId() const override;
    QString getUsername() const override;
    void setupSession(
        const QString& jsessionid, const QString& xsrf, const QString& sessionKey) override;
    void sendCheckSessionStatus() override;

    void insertCookie();
    QByteArray getCookieHeader() const;
    QString getServerUrl() const;
    QNetworkAccessManager* createNAM(QNetworkCookieJar* jar);
    bool askForProxyCredentials(const QNetworkProxy& proxy, QAuthenticator* auth);

    ISession::ProxyAuthState proxyAuthState() const { return _proxyAuthState; }
    quint32 proxyAuthCallCount() const { return _proxyAuthCalls; }
    const NetProxy* proxy() const { return _proxy.get(); }
    bool errorReportedFlag() const { return _errorReported; }

    // The extra CA certificates named by the environment variable or the setting (empty
    // when neither names a readable certificate file).
    static QList<QSslCertificate> extraCaCertificates();

public slots:
    void resetSession(bool deleteCookies) override;
    void on_finishedCheckSessionStatus(Result<Nothing> result);
    void on_serverAuthenticationRequired(QNetworkReply* reply, QAuthenticator* auth);
    void on_proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* auth);
    void on_networkAccessManagerSslErrors(QNetworkReply* reply, QList<QSslError> errors);
    void on_setCookieJsessionidReceived(QNetworkCookie cookie, QUrl url);

private:
    OrbSession();

    ServerInfo _server;
    const ServerInfo* _currentServer = nullptr;
    QNetworkAccessManager* _manager = nullptr;
    QSslConfiguration _sslConfiguration;
    ISession::ProxyAuthState _proxyAuthState = PROXYAUTH_NONE;
    quint32 _proxyAuthCalls = 0;
    std::unique_ptr<NetProxy> _proxy;
    bool _ignoreSslErrors = false;
    User _user;
    QByteArray _sharedSecret;
    QByteArray _xsrfToken;
    QByteArray _cookieHeader;
    QString _sessionId;
    bool _errorReported = false;

    static std::atomic<int> sessionCounter;
    static thread_local OrbSession* singleInstance;
};
