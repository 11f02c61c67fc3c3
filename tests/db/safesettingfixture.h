#pragma once

// A safe's row, the sync setting that syncs it into a local folder and files in that folder, as
// tests need them before an engine, a manager or a lookup runs.

#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "model/filesafeto.h"
#include "model/syncsetting.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace SafeSettingFixture {

// The stored setting (with its id), or an empty one when the safe, its folder or the setting
// could not be made. The local folder is made when missing; localDir is stored as given.
inline SyncSetting add(OrbDatabase* db, const QString& safeId, const QString& type,
    const QString& access, const QString& rootId, const QString& name, const QString& localDir)
{
    FileSafeDao safes(db, nullptr);
    FilesafeTO safe;
    safe.safeId = safeId;
    safe.safeType = type;
    safe.safeName = name;
    safe.displayName = name;
    safe.access = access;
    safe.rootFolderId = rootId;
    safe.trashRootFolderId = QStringLiteral("0");
    if (!safes.addFileSafe(safe))
        return SyncSetting();
    SyncSettingsDao settings(db);
    SyncSetting s;
    s.setSafeId(safeId);
    s.setRemoteDir(QStringLiteral("/"));
    s.setRootFolderId(rootId);
    s.setLocalDir(localDir);
    s.setRemoteSate(SyncSetting::Available);
    if (!QDir().mkpath(localDir) || !settings.add(s))
        return SyncSetting();
    return settings.get(s.settingId());
}

// A local file holding "content", with the given modification time (its folders made).
inline bool makeFile(const QString& path, const QDateTime& mtime)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("content") != 7 || !f.flush())
        return false;
    return f.setFileTime(mtime, QFileDevice::FileModificationTime);
}

} // namespace SafeSettingFixture
