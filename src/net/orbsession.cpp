/*
 * Keeps one server session per thread and replaces its network manager when the session is reset.
 * setServer has to come before setupSession, because the cookies take their domain from the server
 * URL. Signals of the manager arrive in the slots, where proxy challenges drive _proxyAuthState,
 * which requestSuccessful and requestError then settle. resetSession puts that state back to NONE
 * and retires the manager, so a pointer from getNetworkAccessManager must not be kept across it.
 * Loading the program also registers the providers through which settings and stores find the
 * calling thread's session.
 */
#include "net/orbsession.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "net/netmetatypes.h"
#include "net/netproxy.h"
#include "net/sslutil.h"
#include "net/trackingcookiejar.h"

#include <QFileInfo>
#include <QMetaEnum>
#include <QSslCertificate>

#include <mutex>

const QString OrbSession::EXTRA_CA_FILE_KEY = QStringLiteral("net/extra_ca_file");
const char* const OrbSession::EXTRA_CA_FILE_ENV = "ORB_EXTRA_CA_FILE";

// Shared by all threads, hence atomic. It counts resets, not sessions, so managers made before the
// first reset are named NAM-s0.
std::atomic<int> OrbSession::sessionCounter { 0 };
// A plain pointer, so the end of a thread does not delete its session: destroyInstance has to run
// on that same thread, as another thread sees only its own pointer.
thread_local OrbSession* OrbSession::singleInstance = nullptr;

namespace {
// Per-user settings names read the calling thread's session, if it has one.
AppConfig::SessionIdentity currentThreadIdentity()
{
    // Asks current() and not instance(): the constructor itself reads settings while
    // singleInstance is still null, and making a session from here could then recurse. Without a
    // session the identity keeps its defaults.
    AppConfig::SessionIdentity identity;
    if (OrbSession* session = OrbSession::current()) {
        identity.serverPrefix = session->getServerPrefix();
        identity.username = session->getUsername();
    }
    return identity;
}

// The stores reach the calling thread's session through the interface.
ISession* currentThreadSession()
{
    return OrbSession::instance();
}

void registerIdentityProvider()
{
    // Reached at program load and again from instance(), since the initialization order of statics
    // in different source files is not fixed. The flag keeps repeated or parallel calls from
    // registering twice.
    static std::once_flag once;
    std::call_once(once, [] {
        AppConfig::setSessionIdentityProvider(&currentThreadIdentity);
        ISession::setThreadSessionProvider(&currentThreadSession);
        NetMetaTypes::registerAll();
    });
}

// Registered when the program loads, so the settings and the stores see the sessions from the
// start.
struct IdentityProviderRegistration
{
    IdentityProviderRegistration() { registerIdentityProvider(); }
} identityProviderRegistration;

QString configuredExtraCaFile()
{
    // The environment variable wins over the setting, and an empty one counts as not set. The
    // setting is read from the shared configuration when there is one, else through a short-lived
    // AppConfig.
    const QByteArray env = qgetenv(OrbSession::EXTRA_CA_FILE_ENV);
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    if (OrbConfig* config = OrbConfig::instance()) {
        if (AppConfig* app = config->appConfig())
            return app->getProperty(OrbSession::EXTRA_CA_FILE_KEY, true).toString();
    }
    AppConfig local;
    return local.getProperty(OrbSession::EXTRA_CA_FILE_KEY, true).toString();
}
} // namespace

OrbSession* OrbSession::instance()
{
    registerIdentityProvider();
    if (!singleInstance)
        singleInstance = new OrbSession();
    return singleInstance;
}

OrbSession* OrbSession::current()
{
    return singleInstance;
}

void OrbSession::destroyInstance()
{
    // The pointer is cleared first, so code that runs during the deletion finds no half-destroyed
    // session through current(). A second call deletes null, which does nothing.
    OrbSession* session = singleInstance;
    singleInstance = nullptr;
    delete session;
}

int OrbSession::currentSessionCounter()
{
    return sessionCounter.load();
}

QString OrbSession::getProxyAuthStateName(ISession::ProxyAuthState state)
{
    switch (int(state)) {
    case PROXYAUTH_NONE:
        return QStringLiteral("PROXYAUTH_NONE");
    case PROXYAUTH_REQUESTED:
        return QStringLiteral("PROXYAUTH_REQUESTED");
    case PROXYAUTH_PENDING_SAVED:
        return QStringLiteral("PROXYAUTH_PENDING_SAVED");
    case PROXYAUTH_PENDING_NEW:
        return QStringLiteral("PROXYAUTH_PENDING_NEW");
    case PROXYAUTH_SUCCESS:
        return QStringLiteral("PROXYAUTH_SUCCESS");
    case PROXYAUTH_FAILED:
        return QStringLiteral("PROXYAUTH_FAILED");
    default:
        return QStringLiteral("PROXYAUTH_UNKNOWN");
    }
}

QString OrbSession::getSessionStateName(ISession::SessionState state)
{
    const char* key = QMetaEnum::fromType<ISession::SessionState>().valueToKey(int(state));
    return key ? QString::fromLatin1(key) : QStringLiteral("undefined[%1]").arg(int(state));
}

QList<QSslCertificate> OrbSession::extraCaCertificates()
{
    const QString path = configuredExtraCaFile();
    if (path.isEmpty())
        return {};
    if (!QFileInfo(path).isFile()) {
        qWarning(
            "OrbSession::extraCaCertificates: extra CA file not found: %s", qUtf8Printable(path));
        return {};
    }
    // The file is read as PEM first, and as DER only if that yields no certificate. Unreadable
    // content gives an empty list and, like a missing file, leaves the default CA set in use
    // without stopping the session from being made.
    QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromPath(path, QSsl::Der);
    qInfo("OrbSession::extraCaCertificates: %lld extra CA certificate(s) from %s",
        static_cast<long long>(certificates.size()), qUtf8Printable(path));
    return certificates;
}

OrbSession::OrbSession()
    : ISession(nullptr)
{
    // Works on a copy of Qt's default, so the extra CAs and the TLS 1.2 setting do not reach other
    // users of that default. The manager is not given this configuration: setServer passes it to
    // the early connection, and callers get it from getSslConfiguration.
    _sslConfiguration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = extraCaCertificates();
    if (!extra.isEmpty())
        _sslConfiguration.addCaCertificates(extra);
    _manager = createNAM(new TrackingCookieJar());
    _sslConfiguration.setProtocol(QSsl::TlsV1_2);
}

OrbSession::~OrbSession()
{
    // Covers a session that is deleted directly instead of through destroyInstance; otherwise
    // current() would return a dangling pointer.
    if (singleInstance == this)
        singleInstance = nullptr;
    delete _manager;
}

QNetworkAccessManager* OrbSession::createNAM(QNetworkCookieJar* jar)
{
    // The manager has no parent, so the session has to delete it, in the destructor or in
    // resetSession. The jar must not be null.
    auto* manager = new QNetworkAccessManager();
    manager->setCookieJar(jar);
    manager->setObjectName(QStringLiteral("NAM-s%1").arg(sessionCounter.load()));
    // As a child the jar is deleted with its manager, unless it is detached first.
    jar->setParent(manager);
    // Only a TrackingCookieJar has this signal; another kind of jar works too, just without the
    // log line for session cookies.
    if (auto* tracking = qobject_cast<TrackingCookieJar*>(jar)) {
        connect(tracking, &TrackingCookieJar::setCookieJsessionidReceived, this,
            &OrbSession::on_setCookieJsessionidReceived, Qt::UniqueConnection);
    }
    connect(manager, &QNetworkAccessManager::sslErrors, this,
        &OrbSession::on_networkAccessManagerSslErrors, Qt::UniqueConnection);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this,
        &OrbSession::on_serverAuthenticationRequired, Qt::UniqueConnection);
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
        &OrbSession::on_proxyAuthenticationRequired, Qt::UniqueConnection);
    return manager;
}

QString OrbSession::getBaseUrl() const
{
    return getServerUrl();
}

QString OrbSession::getServerUrl() const
{
    return _currentServer ? _currentServer->url : QString();
}

QString OrbSession::getServerPrefix() const
{
    return _currentServer ? _currentServer->prefix : QString();
}

QNetworkAccessManager* OrbSession::getNetworkAccessManager()
{
    return _manager;
}

QSslConfiguration OrbSession::getSslConfiguration()
{
    return _sslConfiguration;
}

void OrbSession::setXsrfToken(QByteArray token)
{
    _xsrfToken = std::move(token);
}

QByteArray OrbSession::getXsrfToken() const
{
    return _xsrfToken;
}

QByteArray OrbSession::getSharedSecret() const
{
    return _sharedSecret;
}

void OrbSession::setSharedSecret(QByteArray secret)
{
    _sharedSecret = std::move(secret);
}

void OrbSession::setUser(const User& user)
{
    _user = user;
}

User OrbSession::getUser() const
{
    return _user;
}

qint64 OrbSession::getUserId() const
{
    return _user.id();
}

QString OrbSession::getUsername() const
{
    return _user.accountName();
}

void OrbSession::setIgnoreSslErrors(bool ignore)
{
    _ignoreSslErrors = ignore;
}

bool OrbSession::canIgnoreSslErrors() const
{
    return _ignoreSslErrors;
}

const ServerInfo* OrbSession::getServer() const
{
    return _currentServer;
}

void OrbSession::setServer(const ServerInfo* server)
{
    // Null is ignored and the earlier server stays selected. Otherwise the data is copied and
    // _currentServer points at that copy, so the caller's object may go away; a pointer from
    // getServer shows the new data after the next call.
    if (!server)
        return;
    _server = *server;
    _currentServer = &_server;
    const QUrl url(_server.url);
    const QString host = url.host();
    const QString scheme = url.scheme();
    const quint16 port = quint16(url.port(-1));
    if (port == 65535)
        return;
    if (scheme == QLatin1String("http"))
        _manager->connectToHost(host, port);
    else if (scheme == QLatin1String("https"))
        _manager->connectToHostEncrypted(host, port, _sslConfiguration);
}

void OrbSession::setupSession(
    const QString& jsessionid, const QString& xsrf, const QString& sessionKey)
{
    // insertCookie reads _xsrfToken and _sessionId, so both are set before it. The key arrives as
    // hex text: "0aff" becomes the two bytes 0x0A and 0xFF. For the id "a1" and the token "b2" the
    // header text is "JSESSIONID=a1; XSRF-TOKEN=b2".
    setXsrfToken(xsrf.toUtf8());
    _sessionId = jsessionid;
    insertCookie();
    _sharedSecret = QByteArray::fromHex(sessionKey.toLatin1());
    _cookieHeader
        = (QStringLiteral("JSESSIONID=") + jsessionid + QStringLiteral("; XSRF-TOKEN=") + xsrf)
              .toUtf8();
}

void OrbSession::insertCookie()
{
    QNetworkCookieJar* jar = _manager ? _manager->cookieJar() : nullptr;
    if (!jar)
        return;
    // The domain is the host of the selected server, and the secure flag keeps both cookies out of
    // plain http requests.
    const QString domain = QUrl(getServerUrl()).host();
    QNetworkCookie session(QByteArrayLiteral("JSESSIONID"), _sessionId.toUtf8());
    QNetworkCookie xsrf(QByteArrayLiteral("XSRF-TOKEN"), _xsrfToken);
    for (QNetworkCookie* cookie : { &session, &xsrf }) {
        cookie->setDomain(domain);
        cookie->setSecure(true);
        cookie->setHttpOnly(true);
        jar->insertCookie(*cookie);
    }
}

QByteArray OrbSession::getCookieHeader() const
{
    return _cookieHeader;
}

void OrbSession::resetSession(bool deleteCookies)
{
    // Counted up before createNAM runs, because the new manager takes its name from the counter:
    // the first reset makes NAM-s1.
    const int number = ++sessionCounter;
    qInfo() << "OrbSession::resetSession: session number:" << number;
    // Sent while the old manager is still in place, so receivers can stop their requests before it
    // is retired.
    emit abort();

    QNetworkCookieJar* jar = _manager ? _manager->cookieJar() : nullptr;
    if (deleteCookies || !jar) {
        jar = new TrackingCookieJar();
    } else {
        // A kept jar is freed from the old manager, whose deletion would take its children along.
        // Its connections are dropped as well; createNAM makes the one to this session again.
        jar->setParent(nullptr);
        disconnect(jar, nullptr, nullptr, nullptr);
    }
    if (_manager) {
        // Late signals of the old manager must not change the state of the new session. It is
        // deleted later, not at once, because a canceled proxy question gets here from inside one
        // of the manager's own signals.
        disconnect(_manager, nullptr, nullptr, nullptr);
        _manager->deleteLater();
    }
    _manager = createNAM(jar);
    _proxyAuthState = PROXYAUTH_NONE;
    _proxy.reset();
}

void OrbSession::requestSuccessful()
{
    // A success rearms the session check that requestError makes only for the first of several
    // errors.
    _errorReported = false;
    if (_proxyAuthState == PROXYAUTH_PENDING_NEW) {
        qInfo("OrbSession::requestSuccessful: New proxy authentication ok");
        if (_proxy) {
            // Credentials typed by the user are stored only now, after a request went through.
            // Those in PROXYAUTH_PENDING_SAVED came from the settings and need no saving.
            _proxy->saveToSettings();
            qInfo("OrbSession::requestSuccessful: New proxy authentication saved");
        }
        _proxyAuthState = PROXYAUTH_SUCCESS;
    } else if (_proxyAuthState == PROXYAUTH_PENDING_SAVED) {
        qInfo("OrbSession::requestSuccessful: Proxy authentication ok");
        _proxyAuthState = PROXYAUTH_SUCCESS;
    }
}

void OrbSession::requestError(ErrorCode code)
{
    switch (code) {
    case EC_ABORTED:
    case EC_TOO_MANY_REQUESTS:
    case EC_SERVER_10907:
        return;
    case EC_PROXY_AUTH:
        // Only credentials still on trial turn to FAILED. From there, further challenges are left
        // unanswered until resetSession goes back to NONE.
        if (_proxyAuthState == PROXYAUTH_PENDING_SAVED
            || _proxyAuthState == PROXYAUTH_PENDING_NEW) {
            _proxy.reset();
            _proxyAuthState = PROXYAUTH_FAILED;
        }
        _errorReported = true;
        return;
    case EC_CRITICAL_HTTP:
        emit sessionError(SERVER_SESSION_TIMEOUT, code);
        return;
    default:
        // One check per run of errors: with error, error, success, error, it is made for the first
        // and the last error. A proxy failure sets the flag too and so suppresses the check.
        if (!_errorReported)
            sendCheckSessionStatus();
        _errorReported = true;
        return;
    }
}

void OrbSession::sendCheckSessionStatus()
{
    emit serverAvailable();
}

void OrbSession::on_finishedCheckSessionStatus(Result<Nothing> result)
{
    // An aborted check says nothing about the server, so neither signal is sent for it.
    if (result.code == EC_OK)
        emit serverAvailable();
    else if (result.code != EC_ABORTED)
        emit sessionError(SERVER_SESSION_TIMEOUT, result.code);
}

void OrbSession::on_serverAuthenticationRequired(QNetworkReply* reply, QAuthenticator* auth)
{
    qInfo("OrbSession::on_serverAuthenticationRequired: Authentication required for http call");
    emit serverAuthenticationRequired(reply, auth);
}

void OrbSession::on_networkAccessManagerSslErrors(QNetworkReply* reply, QList<QSslError> errors)
{
    // Two errors give a text of the form "[2]: (name:code), (name:code)". Nothing is ignored here:
    // the decision is left to the receivers of sslErrors.
    QStringList items;
    for (const QSslError& e : errors)
        items
            << QStringLiteral(" (%1:%2)").arg(SslUtil::sslErrorName(e.error())).arg(int(e.error()));
    const QString text = QStringLiteral("[%1]:").arg(errors.size()) + items.join(QLatin1Char(','));
    qWarning("OrbSession::on_networkAccessManagerSslErrors: SSL errors: %s", qUtf8Printable(text));
    emit sslErrors(reply, errors);
}

void OrbSession::on_setCookieJsessionidReceived(QNetworkCookie cookie, QUrl url)
{
    // The cookie's value is a secret: only its name and path are written.
    qInfo() << "OrbSession::on_setCookieJsessionidReceived: url:"
            << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
            << "name:" << QString::fromLatin1(cookie.name()) << "path:" << cookie.path();
}

void OrbSession::on_proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* auth)
{
    // Counts challenges over the whole life of the session; resetSession does not clear it.
    ++_proxyAuthCalls;
    qInfo("OrbSession::on_proxyAuthenticationRequired: Proxy auth state: %s (%d calls)",
        qUtf8Printable(getProxyAuthStateName(_proxyAuthState)), int(_proxyAuthCalls));
    // A challenge that arrives while credentials are on trial means that the proxy refused them,
    // so each pending state leads to a new question. In the states that only log, auth stays
    // untouched and the challenge gets no answer.
    switch (int(_proxyAuthState)) {
    case PROXYAUTH_NONE: {
        qInfo("OrbSession::on_proxyAuthenticationRequired: Proxy auth required");
        // Set before the user is asked: if a receiver runs its own event loop, a second challenge
        // meanwhile lands in the REQUESTED case and does not ask again.
        _proxyAuthState = PROXYAUTH_REQUESTED;
        auto saved = std::make_unique<NetProxy>();
        const bool found = saved->loadFromSettings(proxy.hostName(), int(proxy.port()));
        qInfo("OrbSession::on_proxyAuthenticationRequired: Search proxy creds for: %s:%d "
              "(found:%s)",
            qUtf8Printable(proxy.hostName()), int(proxy.port()), found ? "yes" : "no");
        if (found) {
            _proxy = std::move(saved);
            // The manager reads auth when this slot returns, so the credentials have to be filled
            // in before that.
            if (auth) {
                auth->setUser(_proxy->username());
                auth->setPassword(_proxy->password());
            }
            _proxyAuthState = PROXYAUTH_PENDING_SAVED;
        } else {
            askForProxyCredentials(proxy, auth);
        }
        break;
    }
    case PROXYAUTH_REQUESTED:
        qInfo("OrbSession::on_proxyAuthenticationRequired: PROXYAUTH_REQUESTED: Invalid proxy "
              "auth state here");
        break;
    case PROXYAUTH_PENDING_SAVED:
        qInfo("OrbSession::on_proxyAuthenticationRequired: Previous proxy auth from settings did "
              "not work");
        // Refused credentials are removed from the settings, or the next session would try them
        // again.
        if (_proxy)
            NetProxy::clearFromSettings(_proxy->proxyUrl());
        else
            NetProxy::clearFromSettings(proxy.hostName(), int(proxy.port()));
        askForProxyCredentials(proxy, auth);
        break;
    case PROXYAUTH_PENDING_NEW:
        qInfo("OrbSession::on_proxyAuthenticationRequired: Previous proxy auth by user did not "
              "work, ask again");
        askForProxyCredentials(proxy, auth);
        break;
    case PROXYAUTH_SUCCESS:
        qInfo("OrbSession::on_proxyAuthenticationRequired: PROXYAUTH_SUCCESS: Invalid proxy auth "
              "state here");
        break;
    case PROXYAUTH_FAILED:
        qInfo("OrbSession::on_proxyAuthenticationRequired: PROXYAUTH_FAILED: Invalid proxy auth "
              "state here");
        break;
    default:
        qInfo("OrbSession::on_proxyAuthenticationRequired: Invalid proxy auth state (reset to "
              "NONE)");
        _proxyAuthState = PROXYAUTH_NONE;
        break;
    }
    qInfo("OrbSession::on_proxyAuthenticationRequired: Proxy auth new state: %s",
        qUtf8Printable(getProxyAuthStateName(_proxyAuthState)));
}

bool OrbSession::askForProxyCredentials(const QNetworkProxy& proxy, QAuthenticator* auth)
{
    // The signal has to be handled directly, not queued: canceled is a local variable, and both it
    // and auth are read as soon as the emit returns.
    bool canceled = false;
    emit pause();
    emit proxyAuthenticationRequired(proxy, auth, &canceled);
    emit resume();
    qInfo() << "OrbSession::askForProxyCredentials: Proxy auth creds received - user canceled:"
            << (canceled ? "true" : "false");
    qDebug() << "OrbSession::askForProxyCredentials: Proxy auth creds received (user:"
             << (auth ? auth->user() : QString()) << "canceled:" << (canceled ? "true" : "false");
    // Canceling keeps the cookies, so the web session survives, but it replaces the manager and
    // leaves the proxy state at NONE, where the next challenge starts from the saved credentials
    // again.
    if (canceled) {
        resetSession(false);
        return false;
    }
    auto fresh = std::make_unique<NetProxy>();
    fresh->setProxyUrl(proxy.hostName(), int(proxy.port()));
    if (auth) {
        fresh->setUsername(auth->user());
        fresh->setPassword(auth->password());
    }
    // Held in memory only, until requestSuccessful saves them or a failure, a reset or a new
    // answer drops them.
    _proxy = std::move(fresh);
    _proxyAuthState = PROXYAUTH_PENDING_NEW;
    return true;
}
