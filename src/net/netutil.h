#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

// The kinds of server requests, for log texts.
namespace NetworkRequestType {
enum RequestType : int {
    unknown = 0,
    logout = 1,
    getFilesafes = 2,
    getObjects = 3,
    download = 4,
    upload = 5,
    updateRemoteFile = 6,
    deleteFile = 7,
    createDir = 8,
    deleteDir = 9,
    check = 10,
    version = 11,
    getPasswords = 12,
    getSinglePassword = 13,
};
}

// Static helpers that turn headers, cookies and network errors into log texts. Every
// dump masks the values of "Cookie", "Set-Cookie" and "X-XSRF-TOKEN" (and of the
// authorization headers) with "***"; cookie values are never written.
class NetUtil
{
public:
    NetUtil() = default;

    static const QString MASK;
    static constexpr int REQUEST_TYPE_ATTRIBUTE = QNetworkRequest::User + 10;
    static constexpr int REQUEST_NAME_ATTRIBUTE = QNetworkRequest::User + 11;

    static QStringList getHeaderKeys(const QNetworkRequest& request);
    static QStringList getHeaderKeys(const QNetworkReply& reply);
    static QString getHeaderValue(const QNetworkReply& reply, const QString& key);
    static QStringList getHeaders(const QNetworkReply& reply);
    static QStringList getHeaders(const QNetworkRequest& request);

    // Session ids are secrets: a caller that logs one writes MASK instead.
    static QString getSessionId(const QNetworkRequest& request);
    static QString getSessionId(const QNetworkReply& reply);
    static QString getNewSessionId(const QNetworkReply& reply);

    static QStringList getCookies(const QNetworkReply& reply);
    static QStringList getCookieNames(const QNetworkReply& reply);

    static QString getRequestTypeName(NetworkRequestType::RequestType type);
    static NetworkRequestType::RequestType getRequestType(QNetworkReply* reply);
    static QString getRequestName(QNetworkReply* reply);
    static QString getNetworkErrorName(QNetworkReply::NetworkError error);

    // True for the header names whose values a dump replaces by MASK.
    static bool isSensitiveHeader(const QString& name);

private:
    static QString sessionIdFromCookieText(const QString& text, bool& found);
    static QString headerLine(const QString& name, const QString& value);
};
