#pragma once

// A safe on the local test gateway, made ready for whole syncs: the safe with its owner "alice",
// the user, the safe and its sync setting in a database, and readers of the remote tree through
// the gateway's control API (an oracle independent of the facade).

#include "../net/gatewayfixture.h"

#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/filesafeto.h"
#include "model/syncsetting.h"
#include "net/orbsession.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QUrlQuery>

namespace GatewaySafe {

struct Safe
{
    qint64 safeId = 0;
    qint64 rootFolderId = 0;
    qint64 trashRootFolderId = 0;
};

// A team safe of alice on the gateway.
inline Safe create(GatewayFixture& gateway, const QString& name)
{
    const QJsonObject safe = gateway.control("POST", "/safes",
        QJsonObject { { "name", name }, { "type", "TEAM" },
            { "members", QJsonObject { { "alice", "ADMIN" } } } });
    return Safe { safe.value("safeId").toInteger(), safe.value("rootFolderId").toInteger(),
        safe.value("trashRootFolderId").toInteger() };
}

// The user "alice", the safe and a sync setting of the safe with the local folder in the
// database of db; the stored setting (with its id), or an empty one on failure.
inline SyncSetting addToDatabase(OrbDatabase* db, const Safe& safe, const QString& localDir)
{
    UserDao users(db);
    bool created = false;
    const User alice = users.createOrUpdate("alice", "LT", &created);
    if (alice.id() <= 0)
        return SyncSetting();
    OrbSession::instance()->setUser(alice);
    FileSafeDao safes(db, nullptr);
    FilesafeTO to;
    to.safeId = QString::number(safe.safeId);
    to.safeType = QStringLiteral("TEAMSAFE");
    to.safeName = QStringLiteral("Team");
    to.displayName = to.safeName;
    to.access = QStringLiteral("crud");
    to.rootFolderId = QString::number(safe.rootFolderId);
    to.trashRootFolderId = QString::number(safe.trashRootFolderId);
    to.hasTrash = true;
    if (!safes.addFileSafe(to))
        return SyncSetting();
    SyncSetting setting;
    setting.setSafeId(to.safeId);
    setting.setSafeType(to.safeType);
    setting.setSafeName(to.safeName);
    setting.setRootFolderId(to.rootFolderId);
    setting.setTrashRootFolderId(to.trashRootFolderId);
    setting.setRemoteDir(QStringLiteral("/"));
    setting.setLocalDir(
        localDir.endsWith(QLatin1Char('/')) ? localDir : localDir + QLatin1Char('/'));
    SyncSettingsDao settings(db);
    if (!settings.add(setting))
        return SyncSetting();
    return settings.get(setting.settingId());
}

inline void walk(GatewayFixture& gateway, qint64 safeId, const QJsonObject& folder,
    QStringList* out, bool withContent)
{
    for (const QJsonValue& value : folder.value("children").toArray()) {
        const QJsonObject node = value.toObject();
        QString path = node.value("path").toString();
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        if (node.value("type").toString() == QLatin1String("d")) {
            *out << path + QLatin1Char('/');
            walk(gateway, safeId, node, out, withContent);
        } else if (!withContent) {
            *out << path;
        } else {
            QUrlQuery query;
            query.addQueryItem("safeId", QString::number(safeId));
            query.addQueryItem("path", node.value("path").toString());
            const QJsonObject file
                = gateway.control("GET", "/file?" + query.toString(QUrl::FullyEncoded));
            *out << path + QLatin1Char('=')
                    + QString::fromUtf8(
                        QByteArray::fromBase64(file.value("contentBase64").toString().toLatin1()));
        }
    }
}

// "path=content" of every remote file and "path/" of every folder, sorted (the trash left out).
inline QStringList remoteTree(GatewayFixture& gateway, qint64 safeId, bool withContent = true)
{
    QStringList out;
    for (const QJsonValue& value : gateway.control("GET", "/tree").value("safes").toArray()) {
        const QJsonObject safe = value.toObject();
        if (safe.value("safeId").toInteger() == safeId)
            walk(gateway, safeId, safe.value("root").toObject(), &out, withContent);
    }
    out.sort();
    return out;
}

// The id of a remote object by its path ("a/b.txt"); 0 when absent.
inline qint64 remoteId(GatewayFixture& gateway, qint64 safeId, const QString& path)
{
    QList<QJsonObject> open;
    for (const QJsonValue& value : gateway.control("GET", "/tree").value("safes").toArray()) {
        if (value.toObject().value("safeId").toInteger() == safeId)
            open << value.toObject().value("root").toObject();
    }
    while (!open.isEmpty()) {
        const QJsonObject folder = open.takeLast();
        for (const QJsonValue& value : folder.value("children").toArray()) {
            const QJsonObject node = value.toObject();
            if (node.value("path").toString() == QLatin1Char('/') + path)
                return node.value("id").toInteger();
            if (node.value("type").toString() == QLatin1String("d"))
                open << node;
        }
    }
    return 0;
}

// "path=content" of every local file and "path/" of every folder below root, sorted.
inline QStringList localTree(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString rel = QDir(root).relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            out << rel + QLatin1Char('/');
        } else {
            QFile f(it.filePath());
            out << rel + QLatin1Char('=')
                    + (f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                                   : QStringLiteral("<unreadable>"));
        }
    }
    out.sort();
    return out;
}

} // namespace GatewaySafe
