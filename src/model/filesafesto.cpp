/*
 * Reads a list of safes from JSON and keeps it sorted by the safes' own operator<.
 * loadFromJsonObject() only takes out the "filesafes" array; loadFromJsonArray() does the actual
 * reading and can also be called directly.
 */
#include "model/filesafesto.h"

#include "core/jsonutil.h"

#include <QStringList>

#include <algorithm>

bool FilesafesTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    const QJsonArray array =
        JsonUtil::getArray(json, QStringLiteral("filesafes"), true, ok, _errorMsg);
    if (!ok)
        return false;
    return loadFromJsonArray(array);
}

bool FilesafesTO::loadFromJsonArray(const QJsonArray& array)
{
    QList<FilesafeTO> read;
    read.reserve(array.size());
    bool ok = false;
    for (const QJsonValue& element : array) {
        const QJsonObject object = JsonUtil::getObject(element, ok, _errorMsg);
        if (!ok)
            return false;
        FilesafeTO safe;
        // One unreadable safe rejects the whole list, and its reason becomes this object's error
        // text.
        if (!safe.loadFromJsonObject(object)) {
            _errorMsg = safe.errorMsg();
            return false;
        }
        read.append(safe);
    }
    // std::sort is not stable, so safes that compare as equal may lose their reply order.
    std::sort(read.begin(), read.end());
    safes = read;
    _errorMsg.clear();
    return true;
}

QString FilesafesTO::toString() const
{
    QStringList parts;
    for (const FilesafeTO& safe : safes)
        parts << safe.toString();
    return QStringLiteral("filesafes:[") + parts.join(QLatin1Char('\'')) + QLatin1Char(']');
}
