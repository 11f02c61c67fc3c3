/*
 * Passes cookie operations on to the base jar and announces session cookies by a signal as they
 * arrive.
 */
#include "net/trackingcookiejar.h"

TrackingCookieJar::TrackingCookieJar(QObject* parent)
    : QNetworkCookieJar(parent)
{ }

QList<QNetworkCookie> TrackingCookieJar::cookiesForUrl(const QUrl& url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool TrackingCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    // The signal goes out before the base jar stores or rejects the list, so a directly connected
    // slot runs while the new cookie is not yet stored.
    for (const QNetworkCookie& cookie : cookieList) {
        if (cookie.name() == QByteArrayLiteral("JSESSIONID"))
            emit setCookieJsessionidReceived(cookie, url);
    }
    return QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

bool TrackingCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    return QNetworkCookieJar::insertCookie(cookie);
}

bool TrackingCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    return QNetworkCookieJar::updateCookie(cookie);
}

bool TrackingCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    return QNetworkCookieJar::deleteCookie(cookie);
}
