/*
 * Turns headers, cookies and enum values into texts and picks session ids out of cookie headers.
 * Both getHeaders overloads pass each pair through headerLine, so the masking rule sits in one
 * place, while getHeaderValue and the session id getters hand out real values. Session ids of
 * requests and replies go through one shared parser. Cookie listings come from the manager's jar,
 * not from the reply's own headers.
 */
#include "net/netutil.h"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRegularExpression>

const QString NetUtil::MASK = QStringLiteral("***");

namespace {
// A name added here is masked for requests and replies alike, since both dumps ask
// isSensitiveHeader through headerLine. Only whole names count: "X-Cookie" is not covered by
// "Cookie".
const char* const SENSITIVE_HEADERS[] = { "Cookie", "Set-Cookie", "X-XSRF-TOKEN",
    // Not sent by the service today, masked all the same.
    "Authorization", "Proxy-Authorization" };
} // namespace

bool NetUtil::isSensitiveHeader(const QString& name)
{
    for (const char* sensitive : SENSITIVE_HEADERS) {
        if (name.compare(QLatin1String(sensitive), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString NetUtil::headerLine(const QString& name, const QString& value)
{
    return name + QStringLiteral(": ") + (isSensitiveHeader(name) ? MASK : value);
}

QStringList NetUtil::getHeaderKeys(const QNetworkRequest& request)
{
    QStringList keys;
    for (const QByteArray& name : request.rawHeaderList())
        keys << QString::fromUtf8(name);
    return keys;
}

QStringList NetUtil::getHeaderKeys(const QNetworkReply& reply)
{
    QStringList keys;
    for (const auto& pair : reply.rawHeaderPairs())
        keys << QString::fromUtf8(pair.first);
    return keys;
}

QString NetUtil::getHeaderValue(const QNetworkReply& reply, const QString& key)
{
    // The value comes back unmasked, from the first header that matches; a missing header gives a
    // null string.
    for (const auto& pair : reply.rawHeaderPairs()) {
        if (QString::fromUtf8(pair.first).compare(key, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(pair.second);
    }
    return QString();
}

QStringList NetUtil::getHeaders(const QNetworkReply& reply)
{
    QStringList lines;
    for (const auto& pair : reply.rawHeaderPairs())
        lines << headerLine(QString::fromLatin1(pair.first), QString::fromLatin1(pair.second));
    return lines;
}

QStringList NetUtil::getHeaders(const QNetworkRequest& request)
{
    QStringList lines;
    for (const QByteArray& name : request.rawHeaderList())
        lines << headerLine(QString::fromUtf8(name), QString::fromUtf8(request.rawHeader(name)));
    return lines;
}

QString NetUtil::sessionIdFromCookieText(const QString& text, bool& found)
{
    // The text is cut at "; " and the first part that starts with the cookie name wins: "a=1;
    // JSESSIONID=x9; b=2" gives "x9". The name is case-sensitive and anchored, so
    // "MYJSESSIONID=x9" does not count. The found flag tells a cookie with an empty value from a
    // text without the cookie, as both return an empty string.
    static const QRegularExpression element(
        QStringLiteral("^JSESSIONID=.*$"), QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression name(QStringLiteral("^JSESSIONID="));
    const QStringList parts = text.split(QStringLiteral("; "), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        if (element.match(part).hasMatch()) {
            found = true;
            QString id = part;
            return id.remove(name);
        }
    }
    found = false;
    return QString();
}

QString NetUtil::getSessionId(const QNetworkRequest& request)
{
    // Only the first Cookie header is parsed; if it holds no session id the result is empty and no
    // later header is tried.
    for (const QByteArray& header : request.rawHeaderList()) {
        if (QString::fromUtf8(header).compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0) {
            bool found = false;
            return sessionIdFromCookieText(QString::fromUtf8(request.rawHeader(header)), found);
        }
    }
    return QString();
}

namespace {
// Unlike the request lookup, this goes on to the next header of that name until the parser reports
// a find. The parser comes in as a pointer because it is a private member of NetUtil, which this
// free function cannot name.
QString sessionIdFromReplyHeaders(
    const QNetworkReply& reply, const char* headerName, QString (*extract)(const QString&, bool&))
{
    for (const auto& pair : reply.rawHeaderPairs()) {
        if (QString::fromUtf8(pair.first).compare(QLatin1String(headerName), Qt::CaseInsensitive)
            != 0)
            continue;
        bool found = false;
        const QString id = extract(QString::fromUtf8(pair.second), found);
        if (found)
            return id;
    }
    return QString();
}
} // namespace

QString NetUtil::getSessionId(const QNetworkReply& reply)
{
    return sessionIdFromReplyHeaders(reply, "Cookie", &NetUtil::sessionIdFromCookieText);
}

QString NetUtil::getNewSessionId(const QNetworkReply& reply)
{
    return sessionIdFromReplyHeaders(reply, "Set-Cookie", &NetUtil::sessionIdFromCookieText);
}

namespace {
QList<QNetworkCookie> replyCookies(const QNetworkReply& reply)
{
    // These are the cookies the jar holds for the reply's URL, which can include ones set by
    // earlier replies. A reply without a manager has no jar to ask and yields an empty list.
    QNetworkAccessManager* manager = reply.manager();
    if (!manager || !manager->cookieJar())
        return {};
    return manager->cookieJar()->cookiesForUrl(reply.url());
}
} // namespace

QStringList NetUtil::getCookies(const QNetworkReply& reply)
{
    QStringList lines;
    for (const QNetworkCookie& cookie : replyCookies(reply)) {
        QString line;
        line += QString::fromLatin1(cookie.name());
        line += QStringLiteral("=");
        line += MASK;
        line += QStringLiteral("; ");
        line += QStringLiteral("domain=") + cookie.domain() + QStringLiteral("; ");
        line += QStringLiteral("path=") + cookie.path() + QStringLiteral("; ");
        // A session cookie has no expiry date, so its line ends with "is_sid=1; ...; exp=; " and
        // the date is left empty.
        line += QStringLiteral("is_sid=") + QString::number(cookie.isSessionCookie() ? 1 : 0)
            + QStringLiteral("; ");
        line += QStringLiteral("secure=") + QString::number(cookie.isSecure() ? 1 : 0)
            + QStringLiteral("; ");
        line += QStringLiteral("http_only=") + QString::number(cookie.isHttpOnly() ? 1 : 0)
            + QStringLiteral("; ");
        line += QStringLiteral("exp=")
            + (cookie.isSessionCookie() ? QString()
                                        : cookie.expirationDate().toString(Qt::TextDate))
            + QStringLiteral("; ");
        lines << line;
    }
    return lines;
}

QStringList NetUtil::getCookieNames(const QNetworkReply& reply)
{
    QStringList names;
    for (const QNetworkCookie& cookie : replyCookies(reply))
        names << QString::fromLatin1(cookie.name());
    return names;
}

QString NetUtil::getRequestTypeName(NetworkRequestType::RequestType type)
{
    // The position in the table is the enum value, so the order must match RequestType and a new
    // type needs its entry at its own number: download is 4 and reads names[4]. With 14 entries,
    // the value 14 gives "undefined[14]" instead of a read past the end.
    static const char* const names[] = { "unknown", "logout", "getFilesafes", "getObjects",
        "download", "upload", "updateRemoteFile", "deleteFile", "createDir", "deleteDir", "check",
        "version", "getPasswords", "getSinglePassword" };
    const int value = int(type);
    if (value >= 0 && value < int(sizeof(names) / sizeof(names[0])))
        return QString::fromLatin1(names[value]);
    return QStringLiteral("undefined[%1]").arg(value);
}

NetworkRequestType::RequestType NetUtil::getRequestType(QNetworkReply* reply)
{
    if (!reply)
        return NetworkRequestType::unknown;
    const QVariant value
        = reply->request().attribute(QNetworkRequest::Attribute(REQUEST_TYPE_ATTRIBUTE));
    bool ok = false;
    const int type = value.toInt(&ok);
    // A missing or non-numeric attribute gives unknown, but a number is not checked against the
    // enum: 99 passes through and getRequestTypeName prints it as "undefined[99]".
    return ok ? NetworkRequestType::RequestType(type) : NetworkRequestType::unknown;
}

QString NetUtil::getRequestName(QNetworkReply* reply)
{
    if (!reply)
        return QString();
    return reply->request()
        .attribute(QNetworkRequest::Attribute(REQUEST_NAME_ATTRIBUTE))
        .toString();
}

QString NetUtil::getNetworkErrorName(QNetworkReply::NetworkError error)
{
    const QMetaEnum metaEnum = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    const char* key = metaEnum.valueToKey(int(error));
    if (key)
        return QString::fromLatin1(key);
    return QStringLiteral("undefined[%1]").arg(int(error));
}
