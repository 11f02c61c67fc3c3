/*
 * Reads the reply to a folder creation strictly and writes the same members back as JSON. Each
 * helper call reports through ok and _errorMsg, and the first failure ends the load. The name
 * check comes last, when the fields already hold the new values, so callers must go by the return
 * value before using them.
 */
#include "model/folderato.h"

#include "core/jsonutil.h"
#include "model/remotepathcheck.h"

#include <QJsonArray>

bool FolderATO::loadFromJsonObject(const QJsonObject& json)
{
    // Shared by the helper calls below, so it has to be tested after each one, before the next
    // call reuses it.
    bool ok = false;
    folderId = JsonUtil::getInt64(json, QStringLiteral("folderId"), true, ok, _errorMsg);
    if (!ok)
        return false;
    name = JsonUtil::getString(json, QStringLiteral("name"), true, ok, _errorMsg);
    if (!ok)
        return false;
    parentPath = JsonUtil::getString(json, QStringLiteral("parentPath"), true, ok, _errorMsg);
    if (!ok)
        return false;
    rootFolderId = JsonUtil::getInt64(json, QStringLiteral("rootFolderId"), true, ok, _errorMsg);
    if (!ok)
        return false;
    parentFolderId =
        JsonUtil::getInt64(json, QStringLiteral("parentFolderId"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QJsonArray array =
        JsonUtil::getArray(json, QStringLiteral("metadataGroups"), true, ok, _errorMsg);
    if (!ok)
        return false;

    // Collected apart from the member: if the third of three groups fails, metadataGroups still
    // holds its earlier content, not the first two.
    QList<FolderMetadataGroupATO> groups;
    for (const QJsonValue& element : array) {
        const QJsonObject object = JsonUtil::getObject(element, ok, _errorMsg);
        if (!ok)
            return false;
        FolderMetadataGroupATO group;
        // The group writes its failure text directly into this object's message, so nothing has to
        // be copied here.
        if (!group.loadFromJsonObject(object, _errorMsg))
            return false;
        groups.append(group);
    }
    metadataGroups = groups;

    // Needs both parentPath and name, and therefore runs after they have been read. An empty
    // reason lets the folder through.
    const QString reason = RemotePathCheck::unsafeReason(parentPath, name);
    if (!reason.isEmpty()) {
        const QString named = RemotePathCheck::describe(parentPath, name);
        qWarning("FolderATO::loadFromJsonObject: refusing remote folder with unsafe name or path "
                 "'%s': %s",
            qUtf8Printable(named), qUtf8Printable(reason));
        _errorMsg = QStringLiteral("Unsafe name or path '%1': %2").arg(named, reason);
        return false;
    }
    // Drops the text of an earlier failed load, so errorMsg() is empty after success.
    _errorMsg.clear();
    return true;
}

QJsonObject FolderATO::toJsonObject() const
{
    QJsonArray groups;
    for (const FolderMetadataGroupATO& group : metadataGroups)
        groups.append(group.toJsonObject());
    return QJsonObject{
        {QStringLiteral("folderId"), folderId},
        {QStringLiteral("name"), name},
        {QStringLiteral("parentPath"), parentPath},
        {QStringLiteral("rootFolderId"), rootFolderId},
        {QStringLiteral("parentFolderId"), parentFolderId},
        {QStringLiteral("metadataGroups"), groups},
    };
}

QString FolderATO::toString() const
{
    return QStringLiteral("FolderATO{folderId=%1, name=%2, parentPath=%3, rootFolderId=%4, "
                          "parentFolderId=%5, metadataGroups=%6}")
        .arg(QString::number(folderId), name, parentPath, QString::number(rootFolderId),
            QString::number(parentFolderId), QString::number(metadataGroups.size()));
}
