/*
 * Holds the answer to a share-link request: an id, a main link and up to three optional action
 * links, read from and written to JSON. An empty action link stands for an absent one, so
 * toJsonObject and toString leave it out. toJson and the log methods go through toJsonObject,
 * while toString builds its text separately and must be kept in step by hand.
 */
#include "model/deeplinkresultto.h"

#include "core/jsonutil.h"

#include <QStringList>

const QString DeepLinkResultTO::_deepLinkIdKey = QStringLiteral("deepLinkId");
const QString DeepLinkResultTO::_urlKey = QStringLiteral("url");
const QString DeepLinkResultTO::_actionUrlsKey = QStringLiteral("actionUrls");
const QString DeepLinkResultTO::_openKey = QStringLiteral("open");
const QString DeepLinkResultTO::_previewKey = QStringLiteral("preview");
const QString DeepLinkResultTO::_downloadKey = QStringLiteral("download");

// Only the id is set at this point; the links stay empty until loadFromJsonObject succeeds.
DeepLinkResultTO::DeepLinkResultTO(const QString& deepLinkId)
    : _deepLinkId(deepLinkId)
{
}

bool DeepLinkResultTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    const QString id = JsonUtil::getString(json, _deepLinkIdKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString url = JsonUtil::getString(json, _urlKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    // The object is optional, but a read that ends with ok false fails the whole load, unlike the
    // actions of DeepLinkRequestTO.
    const QJsonObject actionUrls = JsonUtil::getSubObject(json, _actionUrlsKey, false, ok, _errorMsg);
    if (!ok)
        return false;
    // These start empty, so a successful load with an empty actionUrls object clears the action
    // links of an earlier one.
    QString open, preview, download;
    if (!actionUrls.isEmpty()) {
        open = JsonUtil::getString(actionUrls, _openKey, false, ok, _errorMsg);
        if (!ok)
            return false;
        preview = JsonUtil::getString(actionUrls, _previewKey, false, ok, _errorMsg);
        if (!ok)
            return false;
        download = JsonUtil::getString(actionUrls, _downloadKey, false, ok, _errorMsg);
        if (!ok)
            return false;
    }
    // No failure can follow from here on, so the five fields change together or not at all.
    _deepLinkId = id;
    _url = url;
    _open = open;
    _preview = preview;
    _download = download;
    return true;
}

QJsonObject DeepLinkResultTO::toJsonObject() const
{
    QJsonObject json{{_deepLinkIdKey, _deepLinkId}, {_urlKey, _url}};
    QJsonObject actionUrls;
    if (!_open.isEmpty())
        actionUrls.insert(_openKey, _open);
    if (!_preview.isEmpty())
        actionUrls.insert(_previewKey, _preview);
    if (!_download.isEmpty())
        actionUrls.insert(_downloadKey, _download);
    // Inserted last because json takes the object as it is at this moment; links added afterwards
    // would not reach it.
    if (!actionUrls.isEmpty())
        json.insert(_actionUrlsKey, actionUrls);
    return json;
}

QJsonDocument DeepLinkResultTO::toJson() const
{
    return QJsonDocument(toJsonObject());
}

void DeepLinkResultTO::logJsonFormatted() const
{
    qDebug("DeepLinkResultTO::logJsonFormatted: Indented JSON data of the result: %s",
        toJson().toJson(QJsonDocument::Indented).constData());
}

void DeepLinkResultTO::logJsonCompact() const
{
    qDebug("DeepLinkResultTO::logJsonCompact: Compact JSON data of the result: %s",
        toJson().toJson(QJsonDocument::Compact).constData());
}

QString DeepLinkResultTO::toString() const
{
    QString text = QStringLiteral("{\"deepLinkId\": \"") + _deepLinkId
                   + QStringLiteral("\",\"url\": \"") + _url + QLatin1Char('"');
    // Collecting the parts first lets join place the commas: with only open and download set, one
    // comma stands between them and preview leaves no gap.
    QStringList urls;
    if (!_open.isEmpty())
        urls << QStringLiteral("\"open\": \"") + _open + QLatin1Char('"');
    if (!_preview.isEmpty())
        urls << QStringLiteral("\"preview\": \"") + _preview + QLatin1Char('"');
    if (!_download.isEmpty())
        urls << QStringLiteral("\"download\": \"") + _download + QLatin1Char('"');
    if (!urls.isEmpty())
        text += QStringLiteral(", \"actionUrls\": {") + urls.join(QStringLiteral(", ")) + QLatin1Char('}');
    return text + QLatin1Char('}');
}
