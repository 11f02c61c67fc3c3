/*
 * Converts a share-link request between its fields and JSON, in both directions. Reading goes
 * through JsonUtil into local values first, while toJson and the two log methods build on
 * toJsonObject. toString assembles its text by hand instead, so a new field has to be added there
 * as well as in toJsonObject and loadFromJsonObject.
 */
#include "model/deeplinkrequestto.h"

#include "core/jsonutil.h"

#include <QJsonArray>
#include <QStringList>

#include <utility>

const QString DeepLinkRequestTO::_safeObjectKey = QStringLiteral("safeObject");
const QString DeepLinkRequestTO::_safeIdKey = QStringLiteral("safeId");
const QString DeepLinkRequestTO::_rootFolderIdKey = QStringLiteral("rootFolderId");
const QString DeepLinkRequestTO::_idKey = QStringLiteral("id");
const QString DeepLinkRequestTO::_pathKey = QStringLiteral("path");
const QString DeepLinkRequestTO::_actionsKey = QStringLiteral("actions");

DeepLinkRequestTO::DeepLinkRequestTO()
    : _safeId(0)
    , _rootFolderId(0)
    , _id(0)
{
}

// actions is taken by value and then moved, so a temporary list passed in is not copied.
DeepLinkRequestTO::DeepLinkRequestTO(qint64 safeId, qint64 rootFolderId, qint64 id,
    const QString& path, QList<QString> actions)
    : _safeId(safeId)
    , _rootFolderId(rootFolderId)
    , _id(id)
    , _path(path)
    , _actions(std::move(actions))
{
}

bool DeepLinkRequestTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    // The three ids and the path are read from this nested object, whereas actions sits beside it
    // at the top level.
    const QJsonObject safeObject = JsonUtil::getSubObject(json, _safeObjectKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    const qint64 safeId = JsonUtil::getInt64(safeObject, _safeIdKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    const qint64 rootFolderId =
        JsonUtil::getInt64(safeObject, _rootFolderIdKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    const qint64 id = JsonUtil::getInt64(safeObject, _idKey, true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString path = JsonUtil::getString(safeObject, _pathKey, true, ok, _errorMsg);
    if (!ok)
        return false;

    const QJsonArray array = JsonUtil::getArray(json, _actionsKey, false, ok, _errorMsg);
    if (ok) {
        QList<QString> actions;
        // toString() gives an empty text for an element that is not a string, so ["open", 5]
        // yields two actions, the second one empty.
        for (const QJsonValue& value : array)
            actions << value.toString();
        _actions = actions;
    }
    _safeId = safeId;
    _rootFolderId = rootFolderId;
    _id = id;
    _path = path;
    return true;
}

QJsonObject DeepLinkRequestTO::toJsonObject() const
{
    QJsonObject safeObject{
        {_safeIdKey, _safeId},
        {_rootFolderIdKey, _rootFolderId},
        {_idKey, _id},
        {_pathKey, _path},
    };
    QJsonObject json{{_safeObjectKey, safeObject}};
    if (!_actions.isEmpty())
        json.insert(_actionsKey, QJsonArray::fromStringList(_actions));
    return json;
}

QJsonDocument DeepLinkRequestTO::toJson() const
{
    return QJsonDocument(toJsonObject());
}

void DeepLinkRequestTO::logJsonFormatted() const
{
    // The temporary byte array lives until the end of the whole statement, so the constData
    // pointer stays valid during the qDebug call.
    qDebug("SafeObjectRequestTO::logJsonFormatted: Indented JSON data of the request: %s",
        toJson().toJson(QJsonDocument::Indented).constData());
}

void DeepLinkRequestTO::logJsonCompact() const
{
    qDebug("SafeObjectRequestTO::logJsonCompact: Compact JSON data of the request: %s",
        toJson().toJson(QJsonDocument::Compact).constData());
}

// With safe id 3, root folder id 5, id 9, path /a and the action open, the text is {"safeObject":
// {"safeId": 3,"rootFolderId": 5,"id": 9,"path": "/a"}, "actions": ["open"]}.
QString DeepLinkRequestTO::toString() const
{
    QString text = QStringLiteral("{\"safeObject\": {\"safeId\": ") + QString::number(_safeId)
                   + QStringLiteral(",\"rootFolderId\": ") + QString::number(_rootFolderId)
                   + QStringLiteral(",\"id\": ") + QString::number(_id)
                   + QStringLiteral(",\"path\": \"") + _path + QStringLiteral("\"}");
    if (!_actions.isEmpty()) {
        QStringList quoted;
        for (const QString& action : _actions)
            quoted << QLatin1Char('"') + action + QLatin1Char('"');
        text += QStringLiteral(", \"actions\": [") + quoted.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    return text + QLatin1Char('}');
}
