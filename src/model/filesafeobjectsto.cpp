/*
 * Converts a listing between JSON and a list of FilesafeObjectTO, and counts entries by type. Each
 * element must be an object, then yield all its members, then pass the path check. Failing either
 * of the first two ends the whole read, while failing the last drops just that element, so count()
 * can be smaller than the received array.
 */
#include "model/filesafeobjectsto.h"

#include "core/jsonutil.h"
#include "model/remotepathcheck.h"

#include <QJsonArray>
#include <QStringList>

bool FilesafeObjectsTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    const QJsonArray array =
        JsonUtil::getArray(json, QStringLiteral("filesafe_objects"), true, ok, _errorMsg);
    if (!ok)
        return false;
    QList<FilesafeObjectTO> read;
    read.reserve(array.size());
    for (const QJsonValue& element : array) {
        const QJsonObject object = JsonUtil::getObject(element, ok, _errorMsg);
        if (!ok)
            return false;
        FilesafeObjectTO entry;
        if (!entry.loadFromJsonObject(object)) {
            // The reason is held by the local entry, so it is copied before the entry goes away.
            _errorMsg = entry.errorMsg();
            return false;
        }
        // Must follow the entry's read, since path is empty until then.
        if (!RemotePathCheck::acceptPath("FilesafeObjectsTO::loadFromJsonObject", entry.path))
            continue;
        read.append(entry);
    }
    objects = read;
    _errorMsg.clear();
    return true;
}

QJsonObject FilesafeObjectsTO::toJsonObject() const
{
    QJsonArray array;
    for (const FilesafeObjectTO& object : objects)
        array.append(object.toJsonObject());
    return QJsonObject{{QStringLiteral("filesafe_objects"), array}};
}

QString FilesafeObjectsTO::toString() const
{
    QStringList parts;
    for (const FilesafeObjectTO& object : objects)
        parts << object.toString();
    return QStringLiteral("filesafe_objects:[") + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

int FilesafeObjectsTO::countByType(const QString& type) const
{
    int n = 0;
    for (const FilesafeObjectTO& object : objects) {
        // Exact, case-sensitive comparison; an unknown type simply counts 0.
        if (object.type == type)
            ++n;
    }
    return n;
}
