#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// The reply of a share-link request: {"deepLinkId", "url", "actionUrls": {"open", "preview",
// "download"}} ("actionUrls" only with at least one action URL, holding only the non-empty ones).
class DeepLinkResultTO
{
public:
    DeepLinkResultTO() = default;
    explicit DeepLinkResultTO(const QString& deepLinkId);

    // A failed read changes no field.
    bool loadFromJsonObject(const QJsonObject& json);
    QString errorMsg() const { return _errorMsg; }

    QJsonObject toJsonObject() const;
    QJsonDocument toJson() const;
    void logJsonFormatted() const;
    void logJsonCompact() const;
    QString toString() const;

    QString deepLinkId() const { return _deepLinkId; }
    QString url() const { return _url; }
    QString open() const { return _open; }
    QString preview() const { return _preview; }
    QString download() const { return _download; }

    static QString deepLinkIdKey() { return _deepLinkIdKey; }
    static QString urlKey() { return _urlKey; }

    static const QString _deepLinkIdKey;
    static const QString _urlKey;
    static const QString _actionUrlsKey;
    static const QString _openKey;
    static const QString _previewKey;
    static const QString _downloadKey;

private:
    QString _deepLinkId;
    QString _url;
    QString _open;
    QString _preview;
    QString _download;
    QString _errorMsg;
};
