#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrl>

// The cookie jar of a session's network access manager. It tells when the server sets a
// new session cookie ("JSESSIONID") and otherwise behaves as the base jar.
class TrackingCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit TrackingCookieJar(QObject* parent = nullptr);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

    // Every cookie the jar holds (for diagnostics and tests).
    QList<QNetworkCookie> cookies() const { return allCookies(); }

signals:
    void setCookieJsessionidReceived(QNetworkCookie cookie, QUrl url);
};
