/*
 * Keeps the URL, user name and password of one proxy in the application settings, and turns Qt
 * proxy and authenticator objects into text for logs. The settings hold a single proxy entry,
 * identified by its host:port text: loading and clearing act only when that text equals the
 * requested one, while saving overwrites whatever is there. The password passes through the
 * scsetting conversion in both directions. The diagnostic functions neither read nor change the
 * stored entry.
 */
#include "net/netproxy.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "crypto/scsetting.h"

#include <QMetaType>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

#include <functional>
#include <stdexcept>

const QString NetProxy::KEY_PROXY_URL = QStringLiteral("net/proxy_url");
const QString NetProxy::KEY_PROXY_USER = QStringLiteral("net/proxy_user");
const QString NetProxy::KEY_PROXY_PASSWORD = QStringLiteral("net/proxy_password");
const QString NetProxy::KEY_PROXY_CREATED_TS = QStringLiteral("net/proxy_created_ts");

namespace {
// Runs f on the process's application settings, or on a settings object of its own before
// the configuration exists (both store into the same user settings).
template <typename F> auto withSettings(F f)
{
    // A configuration may exist without its AppConfig, and that case also falls through to the
    // local object. The local object dies when the call returns, so f must not keep a reference to
    // it.
    if (OrbConfig* config = OrbConfig::instance()) {
        if (AppConfig* app = config->appConfig())
            return f(*app);
    }
    AppConfig local;
    return f(local);
}
} // namespace

QString NetProxy::joinUrl(const QString& host, int port)
{
    // Gives host and port without a scheme, so "proxy.local" and 8080 become "proxy.local:8080".
    // Stored entries are matched against this exact text, so a host in different letter case
    // counts as another proxy.
    return host + QLatin1Char(':') + QString::number(port);
}

void NetProxy::setProxyUrl(const QString& host, int port)
{
    // Changes the URL alone; the user name and password keep their values.
    _proxyUrl = joinUrl(host, port);
}

bool NetProxy::loadFromSettings(const QString& host, int port)
{
    return loadFromSettings(joinUrl(host, port));
}

// Returns true only if the stored entry belongs to proxyUrl. On a mismatch the members stay as
// they were, so credentials of one proxy are not taken over for another.
bool NetProxy::loadFromSettings(const QString& proxyUrl)
{
    try {
        return withSettings([&](AppConfig& settings) {
            const QString stored = settings.getProperty(KEY_PROXY_URL, true).toString();
            if (stored != proxyUrl)
                return false;
            // Decoded before the other members are assigned: if the conversion throws, the object
            // still holds its earlier URL, user name and password.
            _password
                = Private::fromScSetting(settings.getProperty(KEY_PROXY_PASSWORD, true).toString());
            _proxyUrl = stored;
            _username = settings.getProperty(KEY_PROXY_USER, true).toString();
            return true;
        });
    } catch (const std::exception& e) {
        qWarning("Unabel to load proxy credentials: %s", e.what());
        return false;
    }
}

void NetProxy::saveToSettings()
{
    try {
        // Encoded before the first property is written, so an exception here leaves the stored
        // entry untouched.
        const QString encoded = Private::toScSetting(_password);
        withSettings([&](AppConfig& settings) {
            settings.setProperty(KEY_PROXY_CREATED_TS, QDateTime::currentDateTimeUtc(), true);
            settings.setProperty(KEY_PROXY_URL, _proxyUrl, true);
            settings.setProperty(KEY_PROXY_USER, _username, true);
            settings.setProperty(KEY_PROXY_PASSWORD, encoded, true);
            return true;
        });
    } catch (const std::exception& e) {
        qWarning("NetProxy::saveToSettings: unable to save proxy settings: %s", e.what());
    }
}

bool NetProxy::clearFromSettings(const QString& host, int port)
{
    return clearFromSettings(joinUrl(host, port));
}

// Removes the four keys together, and only for a matching URL, so the entry of another proxy
// survives. The members of this object are not reset. Exceptions reach the caller, unlike in
// loading and saving.
bool NetProxy::clearFromSettings(const QString& proxyUrl)
{
    return withSettings([&](AppConfig& settings) {
        if (settings.getProperty(KEY_PROXY_URL, true).toString() != proxyUrl)
            return false;
        settings.clear({ KEY_PROXY_CREATED_TS, KEY_PROXY_URL, KEY_PROXY_USER, KEY_PROXY_PASSWORD });
        return true;
    });
}

QString NetProxy::networkProxyTypeName(QNetworkProxy::ProxyType type)
{
    // Switching on the int value lets a type without a case here still give readable text: 9
    // becomes "Unknown(9)".
    switch (int(type)) {
    case 0:
        return QStringLiteral("DefaultProxy");
    case 1:
        return QStringLiteral("Socks5Proxy");
    case 2:
        return QStringLiteral("NoProxy");
    case 3:
        return QStringLiteral("HttpProxy");
    case 4:
        return QStringLiteral("HttpCachingProxy");
    case 5:
        return QStringLiteral("FtpCachingProxy");
    default:
        return QStringLiteral("Unknown(%1)").arg(int(type));
    }
}

void NetProxy::checkNetworkProxy(QUrl url)
{
    // Only logs what the system reports for this URL; no proxy is chosen or applied.
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    if (proxies.size() == 1 && proxies.first().type() == QNetworkProxy::NoProxy) {
        qInfo("NetProxy::checkNetworkProxy: no system proxy required");
        return;
    }
    if (proxies.isEmpty()) {
        qInfo("NetProxy::checkNetworkProxy: no system proxies found");
        return;
    }
    for (int i = 0; i < proxies.size(); ++i) {
        const QNetworkProxy& p = proxies.at(i);
        qInfo("NetProxy::checkNetworkProxy: system proxy[%d of %lld]: type:%s(%d) host:'%s' "
              "port:%d caching:%s transparent:%s",
            i, static_cast<long long>(proxies.size()),
            qUtf8Printable(networkProxyTypeName(p.type())), int(p.type()),
            qUtf8Printable(p.hostName()), int(p.port()),
            (p.capabilities() & QNetworkProxy::CachingCapability) ? "true" : "false",
            (p.capabilities() & QNetworkProxy::TunnelingCapability) ? "true" : "false");
    }
}

QString NetProxy::networkProxyDescription(const QNetworkProxy& proxy)
{
    // Each part is formatted on its own before joining, so a "%1" inside a host name cannot be
    // taken for a later placeholder.
    return QStringLiteral("proxy host: %1").arg(proxy.hostName())
        + QStringLiteral(" port: %1").arg(proxy.port())
        + QStringLiteral(" type: %1").arg(networkProxyTypeName(proxy.type()))
        + QStringLiteral(" caching: %1")
              .arg((proxy.capabilities() & QNetworkProxy::CachingCapability) ? "true" : "false")
        + QStringLiteral(" transparent: %1")
              .arg((proxy.capabilities() & QNetworkProxy::TunnelingCapability) ? "true" : "false");
}

QString NetProxy::authenticatorDescription(const QAuthenticator& auth)
{
    // The authenticator's user and password are not queried; the text holds the realm and the
    // options.
    QString text = QStringLiteral("auth realm:'%1'").arg(auth.realm());
    const QVariantHash options = auth.options();
    if (options.isEmpty())
        return text + QStringLiteral(" options: none");
    text += QStringLiteral(" options [%1]: ").arg(options.size());
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // The comma precedes every key, the first one too, and the order follows the hash, so it
        // is not fixed. Two options may read " options [2]: ,a:'1',b:'true'".
        text += QLatin1Char(',') + it.key();
        const QVariant& value = it.value();
        const int type = value.metaType().id();
        if (!value.metaType().isValid()) {
            text += QLatin1Char('\'');
        } else if (type == QMetaType::Bool) {
            text += QStringLiteral(":'") + (value.toBool() ? "true" : "false") + QLatin1Char('\'');
        } else if (type == QMetaType::Int || type == QMetaType::UInt || type == QMetaType::LongLong
            || type == QMetaType::ULongLong || type == QMetaType::QString) {
            text += QStringLiteral(":'") + value.toString() + QLatin1Char('\'');
        } else {
            // Other types show only their type name, not their content: a byte array appears as
            // ":(type:QByteArray)".
            text += QStringLiteral(":(type:") + QString::fromLatin1(value.typeName())
                + QLatin1Char(')');
        }
    }
    return text;
}
