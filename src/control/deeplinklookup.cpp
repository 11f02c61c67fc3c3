/*
 * Works out which server object a local path stands for, using the stored settings and objects and
 * the file's modification time. lookup() wraps buildSafeObjectRequest() and turns its refusal code
 * into a key name. The first team safe whose folder holds the path decides; later settings are not
 * tried. Within it the checks run in a fixed order, never synchronized, changed locally, not
 * available, so a path that fails several of them reports the first.
 */
#include "control/deeplinklookup.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/syncsettingsdao.h"
#include "model/filesafeto.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaEnum>

QString DeepLinkLookup::codeName(DLErrorCode code)
{
    const QMetaEnum meta = QMetaEnum::fromType<DLErrorCode>();
    const char* key = meta.valueToKey(int(code));
    // valueToKey() gives null for a number outside the enum; 7 becomes "Unknown(7)".
    return key ? QString::fromLatin1(key) : QStringLiteral("Unknown(%1)").arg(int(code));
}

bool DeepLinkLookup::lookup(const QString& path, DeepLinkRequestTO& request,
    const SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
    QString* refusal)
{
    DLErrorCode code = DLErrorCode::OBJECT_NOT_IN_A_TEAM_SAFE;
    if (buildSafeObjectRequest(path, request, settings, fileObjects, fileSafes, &code))
        return true;
    if (refusal)
        *refusal = codeName(code);
    return false;
}

bool DeepLinkLookup::buildSafeObjectRequest(const QString& path, DeepLinkRequestTO& request,
    const SyncSettingsDao* settings, FileObjectDao* fileObjects, FileSafeDao* fileSafes,
    DLErrorCode* code)
{
    auto refuse = [code](DLErrorCode value) {
        if (code)
            *code = value;
        return false;
    };
    const QFileInfo info(path);
    // An accented letter can be stored as one code point or as letter plus combining mark; without
    // a common form, equal paths would not match. The file system is asked with the path as given.
    const QString nfcPath = path.normalized(QString::NormalizationForm_C);
    const QList<SyncSetting> list = settings ? settings->getCurrentUserSettings() : QList<SyncSetting>();
    for (const SyncSetting& setting : list) {
        QString localFolder = setting.localDir().normalized(QString::NormalizationForm_C);
        if (!localFolder.endsWith(QLatin1Char('/')))
            localFolder += QLatin1Char('/');
        // The slash on both sides limits matches to whole folder names: "/s/Team" matches the
        // folder "/s/Team/", while "/s/Team2/a" does not.
        if (!(nfcPath + QLatin1Char('/')).startsWith(localFolder)
            || setting.safeType() != QLatin1String(FilesafeTO::SAFE_TYPE_TEAMSAFE_NAME))
            continue;

        // "" and "/" mean the whole safe; "/Docs" is a subfolder.
        const bool wholeSafe = setting.remoteDir().size() < 2;
        QString rootFolderId = setting.rootFolderId();
        // For a subfolder the setting's root id names that subfolder, so the safe's own root comes
        // from the safe store.
        if (!wholeSafe)
            rootFolderId = fileSafes ? fileSafes->getFileSafe(setting.safeId()).rootFolderId
                                     : QString();
        // With the folder "/s/Team/", the path "/s/Team/a/" gives "a". "/s/Team" is shorter than
        // the folder text and gives an empty string, meaning the synced folder itself.
        QString relative = nfcPath.mid(localFolder.size());
        while (relative.endsWith(QLatin1Char('/')))
            relative.chop(1);
        const FsObject stored
            = fileObjects ? fileObjects->loadObject(relative, setting) : FsObject();
        const QString objectId = relative.isEmpty() ? setting.rootFolderId() : stored.objectId();
        QString remotePath = relative;
        if (!wholeSafe) {
            QString remoteDir = setting.remoteDir().mid(1);
            while (remoteDir.endsWith(QLatin1Char('/')))
                remoteDir.chop(1);
            // For the remote directory "/Docs/", "a.txt" becomes "Docs/a.txt" and the synced
            // folder itself becomes "Docs".
            remotePath = relative.isEmpty() ? remoteDir : remoteDir + QLatin1Char('/') + relative;
        }
        qDebug().noquote() << "DeepLinkLookup::buildSafeObjectRequest: sync setting id:"
                           << setting.settingId() << "safeName:" << setting.safeName()
                           << "safeId:" << setting.safeId() << "rootFolderId:" << rootFolderId
                           << "remoteDir:" << setting.remoteDir() << "objectId:" << objectId
                           << "path:" << remotePath;
        if (objectId.isEmpty()) {
            qInfo("DeepLinkLookup::buildSafeObjectRequest: file/folder is contained in a team safe "
                  "and never synchronized");
            return refuse(DLErrorCode::OBJECT_NEVER_SYNCHRONIZED);
        }
        if (info.isFile() && !relative.isEmpty()) {
            const QDateTime current = info.lastModified();
            const QDateTime last = stored.localMtime();
            // Compared in milliseconds: with 1000 stored, a file at 1001 is refused and one at
            // 1000 passes. Without a valid stored time the file counts as changed. Folders skip
            // this check.
            if (!last.isValid() || current.toMSecsSinceEpoch() > last.toMSecsSinceEpoch()) {
                qInfo().noquote() << "DeepLinkLookup::buildSafeObjectRequest: file needs sync - "
                                     "current mtime:"
                                  << current.toString(Qt::ISODateWithMs)
                                  << "last mtime:" << last.toString(Qt::ISODateWithMs);
                return refuse(DLErrorCode::FILE_WITH_LOCAL_CHANGES);
            }
        }
        if (!setting.isSafeAvailableForUser()) {
            qInfo("DeepLinkLookup::buildSafeObjectRequest: file/folder is contained in a team safe "
                  "that the user cannot access");
            return refuse(DLErrorCode::TEAM_SAFE_NOT_AVAILABLE_FOR_USER);
        }
        bool ok = false;
        qint64 id = objectId.toLongLong(&ok, 10);
        if (!ok)
            id = 0;
        // The slash is added here because remotePath has none in front; the root of a whole safe
        // becomes "/".
        request = DeepLinkRequestTO(setting.safeId().toLongLong(), rootFolderId.toLongLong(), id,
            QLatin1Char('/') + remotePath,
            { QStringLiteral("open"), QStringLiteral("preview"), QStringLiteral("download") });
        return true;
    }
    // Also reached without a settings store, or when the path lies in a safe of another type.
    qInfo("DeepLinkLookup::buildSafeObjectRequest: file/folder is not contained in a team safe");
    return refuse(DLErrorCode::OBJECT_NOT_IN_A_TEAM_SAFE);
}
