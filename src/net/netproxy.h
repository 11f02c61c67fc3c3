#pragma once

#include <QAuthenticator>
#include <QDateTime>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

// The credentials for one network proxy, kept in the user settings between runs. The
// password is stored only through the settings-value encoding, never in the clear, and is
// never written to the log.
class NetProxy
{
public:
    static const QString KEY_PROXY_URL; // "net/proxy_url"
    static const QString KEY_PROXY_USER; // "net/proxy_user"
    static const QString KEY_PROXY_PASSWORD; // "net/proxy_password"
    static const QString KEY_PROXY_CREATED_TS; // "net/proxy_created_ts"

    NetProxy() = default;

    bool isEmpty() const { return _proxyUrl.isEmpty(); }
    void setProxyUrl(const QString& host, int port);
    QString proxyUrl() const { return _proxyUrl; }
    void setUsername(const QString& username) { _username = username; }
    QString username() const { return _username; }
    void setPassword(const QString& password) { _password = password; }
    QString password() const { return _password; }
    void setVerified(bool verified) { _verified = verified; }
    bool isVerified() const { return _verified; }
    QDateTime created() const { return _created; }

    // True when saved credentials for exactly this proxy URL were found and loaded.
    bool loadFromSettings(const QString& proxyUrl);
    bool loadFromSettings(const QString& host, int port);
    void saveToSettings();

    // True when saved credentials for this proxy URL existed and were removed.
    static bool clearFromSettings(const QString& proxyUrl);
    static bool clearFromSettings(const QString& host, int port);

    static QString networkProxyTypeName(QNetworkProxy::ProxyType type);
    static void checkNetworkProxy(QUrl url);
    static QString networkProxyDescription(const QNetworkProxy& proxy);
    static QString authenticatorDescription(const QAuthenticator& auth);

private:
    static QString joinUrl(const QString& host, int port);

    QString _proxyUrl;
    QString _username;
    QString _password;
    bool _verified = false;
    QDateTime _created;
};
