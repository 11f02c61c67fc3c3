/*
 * Reads and writes one server entry as JSON. loadJsonDocument parses the bytes and passes the
 * object to loadJsonObject, and toByteArray wraps toJsonObject in the same way. Both readers
 * report through lastError, whichever stage failed.
 */
#include "model/serverinfo.h"

#include "core/jsonutil.h"

ServerInfo::ServerInfo(const QString& prefix, const QString& group, const QString& name,
    const QString& url, const QString& deeplinksHostname, bool ssl)
    : prefix(prefix)
    , group(group)
    , name(name)
    , url(url)
    , deeplinksHostname(deeplinksHostname)
    , ssl(ssl)
{
}

bool ServerInfo::loadJsonObject(const QJsonObject& object)
{
    // Each value goes into a local first, and the fields are assigned only after all six reads
    // succeed. A bad "ssl" therefore cannot leave a new url beside an old prefix.
    bool ok = false;
    const QString p = JsonUtil::getString(object, QStringLiteral("prefix"), true, ok, lastError);
    if (!ok)
        return false;
    const QString g = JsonUtil::getString(object, QStringLiteral("group"), true, ok, lastError);
    if (!ok)
        return false;
    const QString n = JsonUtil::getString(object, QStringLiteral("name"), true, ok, lastError);
    if (!ok)
        return false;
    const QString u = JsonUtil::getString(object, QStringLiteral("url"), true, ok, lastError);
    if (!ok)
        return false;
    const QString d =
        JsonUtil::getString(object, QStringLiteral("deeplinks_hostname"), false, ok, lastError);
    if (!ok)
        return false;
    const bool s = JsonUtil::getBoolean(object, QStringLiteral("ssl"), true, ok, lastError);
    if (!ok)
        return false;
    prefix = p;
    group = g;
    name = n;
    url = u;
    deeplinksHostname = d;
    ssl = s;
    // Removes the text of an earlier failed load, so that after a success lastError is empty.
    lastError.clear();
    return true;
}

bool ServerInfo::loadJsonDocument(const QByteArray& json)
{
    bool ok = false;
    const QJsonObject object = JsonUtil::getDocumentObject(json, ok, lastError);
    if (!ok)
        return false;
    return loadJsonObject(object);
}

QJsonObject ServerInfo::toJsonObject() const
{
    QJsonObject object{
        {QStringLiteral("prefix"), prefix},
        {QStringLiteral("group"), group},
        {QStringLiteral("name"), name},
        {QStringLiteral("url"), url},
    };
    // Leaving the member out when empty suits the reader, which asks for it as not required.
    if (!deeplinksHostname.isEmpty())
        object.insert(QStringLiteral("deeplinks_hostname"), deeplinksHostname);
    // Adding "ssl" last does not place it last in the output, because QJsonObject orders its
    // members by key.
    object.insert(QStringLiteral("ssl"), ssl);
    return object;
}

QByteArray ServerInfo::toByteArray(QJsonDocument::JsonFormat format) const
{
    return QJsonDocument(toJsonObject()).toJson(format);
}
