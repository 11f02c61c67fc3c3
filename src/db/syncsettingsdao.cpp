/*
 * Keeps the sync_setting rows, which tie a safe to a local folder, and turns them into SyncSetting
 * objects. Lists and single lookups share getListInternal, which builds one SELECT from the wanted
 * filters and hands each row to buildFromCursor; the two path lists run small queries of their
 * own. Writes open a transaction, run their statements, and commit; only after the commit do add
 * and remove start a backup, and some methods emit a signal. The user is taken from the calling
 * thread's session on each call, so the same object can give different rows on different threads.
 * A failed read gives an empty result, which callers cannot tell from having no rows.
 */
#include "db/syncsettingsdao.h"

#include "core/orbconfig.h"
#include "core/appconfig.h"
#include "db/databasebackup.h"
#include "db/orbdatabase.h"
#include "model/isession.h"
#include "model/user.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {
// buildFromCursor reads these columns by position, so a column added or moved here must be
// renumbered there too. The joins are inner joins: a setting whose safe or user row is missing
// does not appear in lists built from this statement. %1 takes the conditions and %2 the sort
// column.
const QString selectStatement = QStringLiteral(
    "SELECT   s.id,   f.safe_id,   f.safe_name,   f.display_safe_name,   f.safe_type,   "
    "s.remote_dir,   s.local_dir,   s.last_sync,   s.mode,   s.remote_state,   "
    "s.root_folder_id,   f.role_type,   s.synced_last_event,   f.expiry_date,   f.access,   "
    "s.encryption,   u.account_name,   u.server_id,   u.id,   s.iv_list_warning_shown,   "
    "f.storage_quota,   f.trash_root_folder_id FROM file_safe as f JOIN sync_setting as s ON "
    "s.file_safe_id = f.id JOIN user AS u ON u.id = f.user_id WHERE %1 ORDER BY %2");

// The calling thread's session user; without a session (a program without the server client)
// the id of no user, which matches no row.
qint64 sessionUserId()
{
    const ISession* session = ISession::threadSession();
    return session ? session->getUserId() : User().id();
}

// A setting's local folder must name one folder by its absolute path: an empty path would be
// stored as "/" (a sync of the whole file system) and a relative one would depend on the
// working folder of whoever reads it.
bool usableLocalDir(const QString& path, const char* method)
{
    const QString folder = QDir::fromNativeSeparators(path);
    // cleanPath resolves dots in the text, so "/home/.." becomes "/" and is refused as well. It
    // does not look at the disk, so the folder need not exist and links are not followed.
    if (folder.startsWith(QLatin1Char('/')) && QDir::cleanPath(folder) != QLatin1String("/"))
        return true;
    qWarning("SyncSettingsDao::%s: refused, the local folder is empty, relative or the root "
             "folder",
        method);
    // The path is written at debug level only; the warning above names the calling method and the
    // reason.
    qDebug("SyncSettingsDao::%s: refused local folder: '%s'", method, qUtf8Printable(path));
    return false;
}

// Stored folders end in a slash so that getListInternal can compare them as text prefixes:
// "/home/a/" is not the start of "/home/ab/", while "/home/a" would be. An empty path would become
// "/", so callers run usableLocalDir first.
QString withSlash(QString path)
{
    path = QDir::fromNativeSeparators(path);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}
} // namespace

SyncSettingsDao::SyncSettingsDao(OrbDatabase* database, QObject* parent)
    : ISyncSettingsDao(parent)
    , m_database(database)
{ }

// Looks up the connection by name and checks that it can be used. Methods call this before they
// use m_database, which also covers a null m_database. On false, db may still have been assigned
// and must not be used.
bool SyncSettingsDao::connection(QSqlDatabase& db, const char* method) const
{
    const QString name = m_database ? m_database->connectionName() : QString();
    // The false keeps Qt from opening a closed connection here, so that case reaches the isOpen
    // check below and is reported.
    db = QSqlDatabase::database(name, false);
    if (!db.isValid()) {
        qCritical("SyncSettingsDao::%s: not valid: %s", method, qUtf8Printable(name));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("SyncSettingsDao::%s: not open: %s", method, qUtf8Printable(name));
        return false;
    }
    return true;
}

SyncSetting SyncSettingsDao::buildFromCursor(QSqlQuery& query) const
{
    // The numbers follow the column order of selectStatement. Position 13, the expiry date, is not
    // read but still counts, so the access value stays at 14. No key is read from the row either.
    SyncSetting setting;
    setting.setSettingId(query.value(0).toInt());
    setting.setSafeId(query.value(1).toString());
    setting.setSafeName(query.value(2).toString());
    const QString display = query.value(3).toString();
    // A safe without a display name, whether NULL or empty in the table, shows its plain name.
    setting.setSafeDisplayName(display.isEmpty() ? query.value(2).toString() : display);
    setting.setSafeType(query.value(4).toString());
    setting.setRemoteDir(query.value(5).toString());
    setting.setLocalDir(query.value(6).toString(), false);
    setting.setSyncTS(OrbDatabase::getDateTime(query.value(7)));
    setting.setMode(static_cast<SyncSetting::SyncMode>(query.value(8).toInt()));
    setting.setRemoteSate(static_cast<SyncSetting::RemoteState>(query.value(9).toInt()));
    setting.setRootFolderId(query.value(10).toString());
    setting.setUserRole(static_cast<SafeAccessRights::UserRole>(query.value(11).toInt()));
    setting.setSyncedLastEvent(query.value(12).toString());
    setting.setAccess(query.value(14).toString());
    setting.setEncryption(static_cast<Crypto::Encryption>(query.value(15).toInt()));
    setting.setAccountName(query.value(16).toString());
    setting.setServerId(query.value(17).toString());
    setting.setUserId(query.value(18).toLongLong());
    setting.setIvListWarningShown(query.value(19).toBool());
    setting.setQuota(query.value(20).toLongLong());
    setting.setTrashRootFolderId(query.value(21).toString());
    return setting;
}

// The filters are joined with AND, and a filter is off at false, an empty path or -1. Each
// condition added here has its placeholders bound further down under the same test, so the two
// places must change together.
QList<SyncSetting> SyncSettingsDao::getListInternal(bool currentUser, bool autoSync,
    bool encrypted, const QString& overlappingPath, int settingId) const
{
    QList<SyncSetting> list;
    QSqlDatabase db;
    if (!connection(db, "getListInternal"))
        return list;
    QStringList conditions;
    if (currentUser)
        conditions << QStringLiteral("(f.user_id = :user_id AND u.account_name = :account_name "
                                     "AND u.server_id = :server_id)");
    if (autoSync)
        conditions << QStringLiteral("(s.mode = 0)");
    if (encrypted)
        conditions << QStringLiteral("(s.encryption != 0)");
    // instr(a, b) == 1 means that a begins with b, so this finds settings at, above or below the
    // given path. With "/home/a/" stored, "/home/a/b/" matches through the first test and "/home/"
    // through the second. The path is compared as passed, so it needs forward slashes and a final
    // slash to match whole folder names.
    if (!overlappingPath.isEmpty())
        conditions << QStringLiteral("(instr(:new_local_path_1, s.local_dir) == 1 OR "
                                     "instr(s.local_dir,:new_local_path_2) == 1)");
    // Since -1 means no id filter, it cannot be used to look up a setting.
    if (settingId != -1)
        conditions << QStringLiteral("s.id = :setting_id");
    // With no filter the clause becomes WHERE 1, which keeps the statement valid and lets all
    // joined rows through.
    const QString where = conditions.isEmpty() ? QStringLiteral("1")
                                                : conditions.join(QStringLiteral(" AND "));
    // Auto-sync lists start with the setting whose last sync is oldest; one added without a sync
    // time is stored as 0 and so comes first. Other lists are sorted by safe name.
    const QString order = autoSync ? QStringLiteral("s.last_sync") : QStringLiteral("f.safe_name");
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The second arg call also scans the text put in by the first, so the conditions must not
    // contain a percent sign followed by a digit. They are fixed text; values come in through
    // bindValue.
    if (!query.prepare(selectStatement.arg(where).arg(order)))
        qWarning("SyncSettingsDao::getListInternal: prepare failed");
    if (currentUser) {
        const ISession* session = ISession::threadSession();
        // Without a session there is nothing to bind for the user filter, so the list is returned
        // empty before the query runs.
        if (!session) {
            qWarning("SyncSettingsDao::getListInternal: no session, so no current user");
            return list;
        }
        query.bindValue(QStringLiteral(":user_id"), session->getUserId());
        query.bindValue(QStringLiteral(":account_name"), session->getUsername());
        query.bindValue(QStringLiteral(":server_id"), session->getServerPrefix());
        qInfo() << "SyncSettingsDao::getListInternal: server:" << session->getServerPrefix()
                << "userid:" << session->getUserId();
        qDebug() << "SyncSettingsDao::getListInternal: server:" << session->getServerPrefix()
                 << "userid:" << session->getUserId() << "username:" << session->getUsername();
    }
    if (!overlappingPath.isEmpty()) {
        query.bindValue(QStringLiteral(":new_local_path_1"), overlappingPath);
        query.bindValue(QStringLiteral(":new_local_path_2"), overlappingPath);
    }
    if (settingId != -1)
        query.bindValue(QStringLiteral(":setting_id"), settingId);
    if (!m_database->exec(&query)) {
        qWarning("SyncSettingsDao::getListInternal: query failed: %s", "failed");
        return list;
    }
    while (query.next())
        list.append(buildFromCursor(query));
    qInfo("SyncSettingsDao::getList: loaded %lld entries (%s)",
        static_cast<long long>(list.size()), autoSync ? "autosync" : "all");
    return list;
}

SyncSetting SyncSettingsDao::get(int settingId) const
{
    const QList<SyncSetting> list = getListInternal(false, false, false, QString(), settingId);
    // An unknown id, a failed query or a missing safe or user row all give a default SyncSetting,
    // so callers have to check the result before relying on it.
    return list.size() == 1 ? list.first() : SyncSetting();
}

QList<SyncSetting> SyncSettingsDao::getCurrentUserSettings() const
{
    return getListInternal(true, false, false, QString(), -1);
}

QList<SyncSetting> SyncSettingsDao::getCurrentUserAutoSyncSettings() const
{
    return getListInternal(true, true, false, QString(), -1);
}

QList<SyncSetting> SyncSettingsDao::getCurrentUserEncryptedSettings() const
{
    return getListInternal(true, false, true, QString(), -1);
}

QList<SyncSetting> SyncSettingsDao::getAllSettings() const
{
    qInfo("SyncSettingsDao::getAllSettings");
    return getListInternal(false, false, false, QString(), -1);
}

// There is no user filter, so settings of other accounts are found too. An empty localPath
// switches the path filter off and returns all settings.
QList<SyncSetting> SyncSettingsDao::getDuplicatedSynchedPaths(const QString& localPath)
{
    return getListInternal(false, false, false, localPath, -1);
}

// Called after a commit, so the backup is tried with the change already in the database. A failure
// is only logged: the change stays and the calling method still reports its own result. The
// single-column updates do not come here.
void SyncSettingsDao::backup(const char* method)
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig()) {
        qWarning("SyncSettingsDao::%s: database backup failed", method);
        return;
    }
    if (!DatabaseBackup::tryBackup(*config->appConfig(), m_database->databaseFile()))
        qWarning("SyncSettingsDao::%s: database backup failed", method);
}

// The caller's setting is altered only after the commit, so a failed add leaves it as it was. On
// success it carries the new row id.
bool SyncSettingsDao::add(SyncSetting& setting)
{
    if (!usableLocalDir(setting.localDir(), "add"))
        return false;
    QSqlDatabase db;
    if (!connection(db, "add"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("SyncSettingsDao::add: begin failed");
        return false;
    }
    bool ok = true;
    qint64 newId = -1;
    // Kept outside the block below because the log lines after it need the text once the query is
    // gone.
    QString statement;
    {
        // The query lives in an inner block so that it is destroyed, and its statement released,
        // before the transaction is committed or rolled back.
        QSqlQuery query(db);
        // The safe's row id is looked up by safe_id and user together, since safe_id alone could
        // also match another user's row. The safe must therefore already be in file_safe for this
        // user; with no match the subselect yields NULL.
        if (!query.prepare(QStringLiteral(
                "INSERT INTO sync_setting (  file_safe_id,   remote_dir,   local_dir,   "
                "last_sync,   mode,   remote_state,   root_folder_id,   synced_last_event,  "
                "iv_list_warning_shown,   encryption )  VALUES (  (     SELECT f.id     FROM "
                "file_safe AS f     WHERE f.safe_id = :safe_id     AND f.user_id = :user_id   "
                "),   :remote_dir,   :local_dir,   :last_sync,   :mode,   :remote_state,   "
                ":root_folder_id,   :synced_last_event,   :iv_list_warning_shown,   "
                ":encryption)"))) {
            qWarning("SyncSettingsDao::add: prepare failed");
            ok = false;
        }
        // lastQuery returns the text with its placeholders, so the bound values do not end up in
        // the failure log.
        statement = query.lastQuery();
        query.bindValue(QStringLiteral(":safe_id"), setting.safeId());
        query.bindValue(QStringLiteral(":remote_dir"), setting.remoteDir());
        query.bindValue(QStringLiteral(":root_folder_id"), setting.rootFolderId());
        query.bindValue(QStringLiteral(":local_dir"), withSlash(setting.localDir()));
        // The time is stored as milliseconds since 1970 UTC, the same unit setSynced writes. A
        // null time becomes 0 rather than NULL: one second past the epoch would be stored as 1000.
        query.bindValue(QStringLiteral(":last_sync"),
            setting.syncTS().isNull() ? qint64(0) : setting.syncTS().toMSecsSinceEpoch());
        query.bindValue(QStringLiteral(":mode"), int(setting.mode()));
        // The owner is the session's user, not the user id held in the setting.
        query.bindValue(QStringLiteral(":user_id"), sessionUserId());
        query.bindValue(QStringLiteral(":remote_state"), int(setting.getRemoteState()));
        query.bindValue(QStringLiteral(":synced_last_event"), setting.syncedLastEvent());
        query.bindValue(QStringLiteral(":encryption"), int(setting.encryption()));
        query.bindValue(QStringLiteral(":iv_list_warning_shown"), setting.ivListWarningShown());
        qInfo("SyncSettingsDao::add: Inserting a setting into DB, encrypted: %s, key length: %lld",
            setting.encrypted() ? "Yes" : "No", static_cast<long long>(setting.AESKey().size()));
        if (ok && !m_database->exec(&query)) {
            qWarning("SyncSettingsDao::add: exec failed");
            ok = false;
        }
        // The id has to be read while the query still exists and before another insert runs on
        // this connection.
        if (ok)
            newId = query.lastInsertId().toLongLong();
    }
    if (!ok) {
        m_database->rollback(&db);
        qWarning("SyncSettingsDao::add: query failed: %s", qUtf8Printable(statement));
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qWarning("SyncSettingsDao::add: query failed: %s", qUtf8Printable(statement));
        return false;
    }
    // Setting ids are int throughout this class, so the 64-bit row id is narrowed here and has to
    // fit.
    setting.setSettingId(int(newId));
    qInfo("Key length (syncSetting id: %d): %lld", setting.settingId(),
        static_cast<long long>(setting.AESKey().size()));
    // This comes before the signal, so receivers get the setting with its id and with what this
    // step fills in. The INSERT above has no key column, so the key is not part of the stored row.
    if (setting.AESKey().isEmpty()) {
        qInfo("Sync setting id %d had no key, generating one", setting.settingId());
        setting.setEncryptionAndGenerateKey(static_cast<Crypto::Encryption>(0));
    }
    backup("add");
    emit settingAdded(setting, true);
    qInfo("SyncSettingsDao::add: new setting for safe %s (%s)", qUtf8Printable(setting.safeName()),
        qUtf8Printable(setting.safeId()));
    return true;
}

// Deletes the setting's fs_object rows and then the setting itself in one transaction, so a
// failure in either step keeps both. No signal is emitted.
bool SyncSettingsDao::remove(const SyncSetting& setting)
{
    QSqlDatabase db;
    if (!connection(db, "remove"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("SyncSettingsDao::remove: begin failed");
        return false;
    }
    bool ok = true;
    int removed = 0;
    {
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral("DELETE FROM fs_object WHERE setting_id = :setting_id"))) {
            qWarning("SyncSettingsDao::remove: prepare #1 failed");
            ok = false;
        }
        query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
        // changes needs a variable to fill, but the number is not used: a setting without
        // fs_object rows is no failure.
        int count = 0;
        ok = ok && m_database->exec(&query) && m_database->changes(count);
        // The same query object is prepared again, which replaces the first statement, so the id
        // has to be bound anew below.
        if (ok && !query.prepare(QStringLiteral("DELETE FROM sync_setting WHERE id = :setting_id"))) {
            qWarning("SyncSettingsDao::remove: prepare #2 failed");
            ok = false;
        }
        if (ok) {
            query.bindValue(QStringLiteral(":setting_id"), setting.settingId());
            ok = m_database->exec(&query) && m_database->changes(removed);
        }
    }
    if (!ok) {
        m_database->rollback(&db);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qWarning("SyncSettingsDao::remove: commit failed, setting id: %d", setting.settingId());
        return false;
    }
    backup("remove");
    // For an id with no row the transaction still commits and the backup still runs, but the
    // result is false.
    return removed > 0;
}

// The sql text must contain both the given placeholder and :setting_id. An UPDATE that matches no
// row still runs and commits, so true does not prove that the setting exists. Signals are left to
// the callers.
bool SyncSettingsDao::updateColumn(const char* method, const QString& sql,
    const QString& placeholder, const QVariant& value, int settingId)
{
    QSqlDatabase db;
    if (!connection(db, method))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("SyncSettingsDao::%s: begin failed", method);
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        if (!query.prepare(sql)) {
            qWarning("SyncSettingsDao::%s: prepare failed", method);
            ok = false;
        }
        query.bindValue(placeholder, value);
        query.bindValue(QStringLiteral(":setting_id"), settingId);
        if (ok && !m_database->exec(&query)) {
            qWarning("SyncSettingsDao::%s: exec failed", method);
            ok = false;
        }
    }
    if (!ok) {
        m_database->rollback(&db);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("SyncSettingsDao::%s: commit failed", method);
        return false;
    }
    return true;
}

bool SyncSettingsDao::updateLocalDir(const SyncSetting& setting, const QString& localPath)
{
    if (!usableLocalDir(localPath, "updateLocalDir"))
        return false;
    if (!updateColumn("updateLocalDir",
            QStringLiteral("UPDATE sync_setting SET local_dir = :local_dir WHERE id = :setting_id"),
            QStringLiteral(":local_dir"), withSlash(localPath), setting.settingId()))
        return false;
    // The setting passed in is const and keeps its old folder; the signal carries a copy with the
    // new one. It is sent only after the commit, so receivers that read the database find the new
    // folder.
    SyncSetting changed = setting;
    changed.setLocalDir(localPath, false);
    emit settingChanged(changed);
    return true;
}

// The caller puts the new encryption into the setting beforehand. Only that column is written;
// other differences between the object and its row are not stored, though the signal carries the
// object as passed.
bool SyncSettingsDao::updateLocalEncryption(const SyncSetting& setting)
{
    if (!updateColumn("updateLocalEncryption",
            QStringLiteral("UPDATE sync_setting SET encryption = :encryption WHERE id = :setting_id"),
            QStringLiteral(":encryption"), int(setting.encryption()), setting.settingId()))
        return false;
    emit settingChanged(setting);
    return true;
}

void SyncSettingsDao::updateRemoteState(int settingId, SyncSetting::RemoteState state)
{
    // Reads the stored state first, so repeating the same state causes neither a write nor a
    // signal. For an unknown id the comparison is with the state of a default SyncSetting.
    if (get(settingId).getRemoteState() == state)
        return;
    if (updateColumn("updateRemoteState",
            QStringLiteral(
                "UPDATE sync_setting SET remote_state = :remote_state WHERE id = :setting_id"),
            QStringLiteral(":remote_state"), int(state), settingId))
        emit remoteStateChanged(settingId, state);
}

void SyncSettingsDao::updateRootFolderId(int settingId, const QString& rootFolderId)
{
    // An unchanged id saves the transaction. Unlike a new remote state, a new root folder id is
    // not announced by a signal.
    if (get(settingId).rootFolderId() == rootFolderId)
        return;
    updateColumn("updateRootFolderId",
        QStringLiteral(
            "UPDATE sync_setting SET root_folder_id = :root_folder_id WHERE id = :setting_id"),
        QStringLiteral(":root_folder_id"), rootFolderId, settingId);
}

bool SyncSettingsDao::setSynced(int settingId)
{
    qInfo() << "SyncSettingsDao::setSynced setting id:" << settingId;
    // Besides recording the time, this moves the setting towards the end of the auto-sync list,
    // which is sorted by last_sync.
    return updateColumn("setSynced",
        QStringLiteral("UPDATE sync_setting SET last_sync = :lastSync WHERE id=:setting_id"),
        QStringLiteral(":lastSync"), QDateTime::currentMSecsSinceEpoch(), settingId);
}

// Returns nothing, so a failed write shows only in the log and the stored flag keeps its old
// value.
void SyncSettingsDao::setIvListWarningShown(int settingId, bool shown)
{
    updateColumn("setIvListWarningShown",
        QStringLiteral(
            "UPDATE sync_setting SET iv_list_warning_shown = :shown WHERE id = :setting_id"),
        QStringLiteral(":shown"), shown, settingId);
}

// Mode 0 is the value the auto-sync filter in getListInternal looks for, so any other mode takes
// the setting out of that list. No signal is sent.
void SyncSettingsDao::updateMode(int settingId, SyncSetting::SyncMode mode)
{
    updateColumn("updateMode",
        QStringLiteral("UPDATE sync_setting SET mode = :mode WHERE id = :setting_id"),
        QStringLiteral(":mode"), int(mode), settingId);
}

// Reads sync_setting alone, so it covers the folders of all users, including settings that the
// joined lists leave out because their safe or user row is missing.
QStringList SyncSettingsDao::getAllSyncedPaths()
{
    QStringList paths;
    QSqlDatabase db;
    if (!connection(db, "getAllSyncedPaths"))
        return paths;
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("SELECT local_dir FROM sync_setting")))
        qWarning("SyncSettingsDao::getAllSyncedPaths: prepare failed");
    if (!m_database->exec(&query)) {
        qWarning("SyncSettingsDao::getAllSyncedPaths: exec failed");
        return paths;
    }
    while (query.next())
        paths << query.value(0).toString();
    return paths;
}

QStringList SyncSettingsDao::getAllSyncedPathsByUser()
{
    QStringList paths;
    QSqlDatabase db;
    if (!connection(db, "getAllSyncedPathsByUser"))
        return paths;
    QSqlQuery query(db);
    // This filters by user id only, without the account name and server that getListInternal also
    // compares. The join to file_safe is needed because sync_setting reaches its user through the
    // safe.
    if (!query.prepare(QStringLiteral("SELECT ss.local_dir FROM sync_setting AS ss JOIN file_safe "
                                      "AS f ON ss.file_safe_id = f.id WHERE f.user_id = :user_id")))
        qWarning("SyncSettingsDao::getAllSyncedPathsByUser: prepare failed");
    // Without a session this binds an id that matches no row, so the query still runs and the list
    // is empty.
    query.bindValue(QStringLiteral(":user_id"), sessionUserId());
    if (!m_database->exec(&query)) {
        qWarning("SyncSettingsDao::getAllSyncedPathsByUser: exec failed");
        return paths;
    }
    while (query.next())
        paths << query.value(0).toString();
    return paths;
}
