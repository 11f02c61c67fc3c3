/*
 * Keeps the file_safe table in step with the list of safes that the server sends for the session's
 * user. A request goes out through requestSafesFromServer(), its answer arrives in
 * syncFileSafes(), and merge() compares it with the stored rows, then updates, adds or deletes
 * them and reports which safes are new or gone. Each of these writes runs in a transaction of its
 * own, so one that fails does not undo the others of the same merge. Reads and writes are limited
 * to the user id of the session at the time of the call.
 */
#include "db/filesafedao.h"

#include "core/orbconfig.h"
#include "db/orbdatabase.h"
#include "model/isession.h"
#include "model/user.h"

#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace {
// buildFromCursor() reads these columns by position, 0 to 10, so a change in their order has to be
// made there too. The trailing space lets the callers append their WHERE clause.
const QString selectColumns = QStringLiteral(
    "SELECT   safe_id,   safe_name,   display_safe_name,   safe_type,   access,   storage_quota, "
    "  storage_used,   has_trash,   root_folder_id,   role_type,   trash_root_folder_id FROM "
    "file_safe ");

// Asked anew for each statement. Without a session the id of a default-constructed User is used,
// so the queries still run, under that id.
qint64 sessionUserId()
{
    const ISession* session = ISession::threadSession();
    return session ? session->getUserId() : User().id();
}

// Makes both result types known to Qt's meta-type system under these names, which it needs to
// carry them through a queued connection.
struct Registration
{
    Registration()
    {
        qRegisterMetaType<FileSafes>("FileSafes");
        qRegisterMetaType<Result<FileSafes>>("Result<FileSafes>");
    }
};
} // namespace

// Neither pointer is owned here. filesafeRI may be null: the stored safes can still be read and
// merged, and only a request to the server then fails.
FileSafeDao::FileSafeDao(OrbDatabase* database, IFilesafeListSource* filesafeRI, QObject* parent)
    : QObject(parent)
    , m_database(database)
    , m_filesafeRI(filesafeRI)
{
    // A local static is constructed once, when the first object of this class is made, so further
    // objects do not register the types again.
    static const Registration registration;
}

// db may be used only after a true answer; method serves the log entries alone.
bool FileSafeDao::connection(QSqlDatabase& db, const char* method) const
{
    const QString name = m_database ? m_database->connectionName() : QString();
    // The false stops Qt from opening a closed connection by itself; a closed one is reported
    // below instead.
    db = QSqlDatabase::database(name, false);
    if (!db.isValid()) {
        qCritical("FileSafeDao::%s: not valid: %s", method, qUtf8Printable(name));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("FileSafeDao::%s: not open: %s", method, qUtf8Printable(name));
        return false;
    }
    return true;
}

// An override that is set wins over the configuration. With neither an override nor a
// configuration object the inbox counts as disabled.
bool FileSafeDao::inboxEnabled() const
{
    if (inboxOverride)
        return *inboxOverride;
    OrbConfig* config = OrbConfig::instance();
    return config && config->configManager().getBool(QStringLiteral("feature/inbox"), false);
}

// The query must stand on a row selected with selectColumns, as the indexes are positions in that
// list.
FilesafeTO FileSafeDao::buildFromCursor(const QSqlQuery& query)
{
    FilesafeTO safe;
    safe.safeId = query.value(0).toString();
    safe.safeName = query.value(1).toString();
    safe.displayName = query.value(2).toString();
    safe.safeType = query.value(3).toString();
    safe.access = query.value(4).toString();
    safe.storageQuota = query.value(5).toLongLong();
    safe.storageUsed = query.value(6).toLongLong();
    safe.hasTrash = query.value(7).toBool();
    safe.rootFolderId = query.value(8).toString();
    safe.roleType = query.value(9).toInt();
    safe.trashRootFolderId = query.value(10).isNull() ? QString() : query.value(10).toString();
    return safe;
}

// Fills the twelve placeholders that the INSERT of addFileSafe() and the first UPDATE of
// updateFileSafe() have in common. A column added to those statements needs its value here. The
// user id comes from the session and not from the safe.
void FileSafeDao::bindSafe(QSqlQuery& query, const FilesafeTO& safe) const
{
    query.bindValue(QStringLiteral(":safe_id"), safe.safeId);
    query.bindValue(QStringLiteral(":safe_name"), safe.safeName);
    query.bindValue(QStringLiteral(":display_safe_name"), safe.displayName);
    query.bindValue(QStringLiteral(":safe_type"), safe.safeType);
    query.bindValue(QStringLiteral(":access"), safe.access);
    query.bindValue(QStringLiteral(":storage_quota"), safe.storageQuota);
    query.bindValue(QStringLiteral(":storage_used"), safe.storageUsed);
    query.bindValue(QStringLiteral(":has_trash"), safe.hasTrash);
    query.bindValue(QStringLiteral(":root_folder_id"), safe.rootFolderId);
    query.bindValue(QStringLiteral(":role_type"), safe.roleType);
    query.bindValue(QStringLiteral(":trash_root_folder_id"), safe.trashRootFolderId);
    query.bindValue(QStringLiteral(":user_id"), sessionUserId());
}

// A failed read gives an empty list, just like a user without safes. merge() then treats every
// received safe as new and finds none to remove.
QList<FilesafeTO> FileSafeDao::getFileSafes()
{
    QList<FilesafeTO> list;
    QSqlDatabase db;
    if (!connection(db, "getFileSafes"))
        return list;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(selectColumns + QStringLiteral("WHERE user_id = :user_id ORDER BY safe_name")))
        qWarning("FileSafeDao::getFileSafes: prepare failed");
    query.bindValue(QStringLiteral(":user_id"), sessionUserId());
    if (!m_database->exec(&query)) {
        qWarning("FileSafeDao::getFileSafes: query failed");
        return list;
    }
    while (query.next())
        list.append(buildFromCursor(query));
    return list;
}

// Gives a default-constructed FilesafeTO if nothing matches or the query fails. Should several
// rows match, the last one read is returned.
FilesafeTO FileSafeDao::getFileSafe(const QString& safeId)
{
    FilesafeTO safe;
    QSqlDatabase db;
    if (!connection(db, "getFileSafe"))
        return safe;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(
            selectColumns + QStringLiteral("WHERE user_id = :user_id AND safe_id = :safe_id")))
        qWarning("FileSafeDao::getFileSafe: prepare failed");
    query.bindValue(QStringLiteral(":safe_id"), safeId);
    query.bindValue(QStringLiteral(":user_id"), sessionUserId());
    if (!m_database->exec(&query)) {
        qWarning("FileSafeDao::getFileSafe: query failed");
        return safe;
    }
    // Running the loop to its end also leaves the query with no row pending.
    while (query.next())
        safe = buildFromCursor(query);
    return safe;
}

// Inserts without looking for an existing row; merge() calls it only for safes it did not find
// among the stored ones.
bool FileSafeDao::addFileSafe(const FilesafeTO& safe)
{
    QSqlDatabase db;
    if (!connection(db, "addFileSafe"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileSafeDao::addFileSafe: begin failed");
        return false;
    }
    bool ok = true;
    {
        // The block ends the query's life before the transaction is committed or rolled back.
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral(
                "INSERT INTO file_safe (  safe_id,   safe_name,   display_safe_name,   safe_type, "
                "  access,   storage_quota,   storage_used,   has_trash,   user_id,   "
                "root_folder_id,   role_type,   trash_root_folder_id ) VALUES (  :safe_id,   "
                ":safe_name,   :display_safe_name,   :safe_type,   :access,   :storage_quota,   "
                ":storage_used,   :has_trash,   :user_id,   :root_folder_id,   :role_type,   "
                ":trash_root_folder_id )"))) {
            qWarning("FileSafeDao::addFileSafe: prepare failed");
            ok = false;
        }
        bindSafe(query, safe);
        // Not run after a failed prepare; the rollback below then ends the transaction that was
        // begun.
        if (ok && !m_database->exec(&query)) {
            qWarning("FileSafeDao::addFileSafe: query failed");
            ok = false;
        }
    }
    if (!ok) {
        m_database->rollback(&db);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qWarning("FileSafeDao::addFileSafe: commit failed");
        return false;
    }
    return true;
}

// Two statements in one transaction: the safe's own row first, then the sync settings that still
// lack a root folder. The second copies the root_folder_id that the first has just written, so
// their order matters. An UPDATE that matches no row is not a failure.
bool FileSafeDao::updateFileSafe(const FilesafeTO& safe)
{
    QSqlDatabase db;
    if (!connection(db, "updateFileSafe"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileSafeDao::updateFileSafe: begin failed");
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral(
                "UPDATE file_safe SET   safe_name = :safe_name,   display_safe_name = "
                ":display_safe_name,   safe_type = :safe_type,   access = :access,   "
                "storage_quota = :storage_quota,   storage_used = :storage_used,   has_trash = "
                ":has_trash,   root_folder_id = :root_folder_id,   role_type = :role_type,   "
                "trash_root_folder_id = :trash_root_folder_id WHERE user_id = :user_id AND "
                "safe_id = :safe_id"))) {
            qWarning("FileSafeDao::updateFileSafe: prepare #1 failed");
            ok = false;
        }
        bindSafe(query, safe);
        if (ok && !m_database->exec(&query)) {
            qWarning("FileSafeDao::updateFileSafe: query #1 failed");
            ok = false;
        }
        // Fills in the root folder for settings that cover the whole safe (remote_dir '/') and
        // still hold 0. A setting on '/photos', or one whose root folder is already set, stays as
        // it is. Settings refer to a safe by the row's id, not by safe_id, hence the inner
        // selects.
        if (ok
            && !query.prepare(QStringLiteral(
                "UPDATE sync_setting SET root_folder_id = (  SELECT fs.root_folder_id   FROM "
                "file_safe AS fs   WHERE sync_setting.file_safe_id = fs.id) WHERE remote_dir = "
                "'/' AND root_folder_id == 0 AND file_safe_id IN (  SELECT id   FROM file_safe   "
                "WHERE safe_id = :safe_id   AND user_id = :user_id)"))) {
            qWarning("FileSafeDao::updateFileSafe: prepare #2 failed");
            ok = false;
        }
        if (ok) {
            // The query now holds another statement with placeholders of its own, so both values
            // are bound after its prepare.
            query.bindValue(QStringLiteral(":safe_id"), safe.safeId);
            query.bindValue(QStringLiteral(":user_id"), sessionUserId());
            if (!m_database->exec(&query)) {
                qWarning("FileSafeDao::updateFileSafe: query #2 failed");
                ok = false;
            }
        }
    }
    if (!ok) {
        m_database->rollback(&db);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileSafeDao::updateFileSafe: commit failed");
        return false;
    }
    return true;
}

// The order of the steps matters: the first two find the settings through the safe's row, so that
// row can go only in the third. It goes only if no setting refers to it. A safe with a setting
// therefore keeps its row, and as long as the server does not list it, later merges find it again
// and report it as removed again.
bool FileSafeDao::deleteFileSafe(const FilesafeTO& safe)
{
    QSqlDatabase db;
    if (!connection(db, "deleteFileSafe"))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("FileSafeDao::deleteFileSafe: begin failed");
        return false;
    }
    // Every setting of the safe (IN, not "="): all of them lose their last-synced state.
    struct Step
    {
        QString sql;
        const char* prepareFailed;
        const char* execFailed;
        // True for the one statement that has a :remote_state placeholder; the others bind just
        // the safe and the user.
        bool remoteState;
    };
    // The IS NOT NULL in the third statement is needed: in SQL, NOT IN over a list that contains a
    // NULL is not true for any value, so a single setting without a safe would keep every safe
    // from being deleted.
    const Step steps[] = {
        { QStringLiteral("DELETE FROM fs_object WHERE setting_id IN (   SELECT s.id   FROM "
                         "sync_setting as s   JOIN file_safe as f ON f.id = s.file_safe_id   "
                         "WHERE f.safe_id = :safe_id   AND f.user_id = :user_id )"),
            "FileSafeDao::deleteFileSafe: prepare query #1 failed",
            "FileSafeDao::deleteFileSafe: delete query #1 failed", false },
        { QStringLiteral("UPDATE sync_setting SET remote_state = :remote_state WHERE "
                         "file_safe_id IN (  SELECT id   FROM file_safe   WHERE safe_id = "
                         ":safe_id   AND user_id = :user_id)"),
            "FileSafeDao::deleteFileSafe: prepare query #2 failed",
            "FileSafeDao::deleteFileSafe: update query failed", true },
        { QStringLiteral("DELETE FROM file_safe WHERE safe_id = :safe_id AND user_id = :user_id "
                         "AND id NOT IN (  SELECT file_safe_id FROM sync_setting WHERE "
                         "file_safe_id IS NOT NULL)"),
            "FileSafeDao::deleteFileSafe: prepare query #3 failed",
            "FileSafeDao::deleteFileSafe: delete query #2 failed", false },
    };
    bool ok = true;
    {
        QSqlQuery query(db);
        // One query object is prepared again for each step. The first failure ends the loop, and
        // the rollback below undoes the steps before it.
        for (const Step& step : steps) {
            if (!query.prepare(step.sql)) {
                qWarning("%s", step.prepareFailed);
                ok = false;
                break;
            }
            if (step.remoteState)
                query.bindValue(QStringLiteral(":remote_state"), 1);
            query.bindValue(QStringLiteral(":safe_id"), safe.safeId);
            query.bindValue(QStringLiteral(":user_id"), sessionUserId());
            if (!m_database->exec(&query)) {
                qWarning("%s", step.execFailed);
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        // All three or none: a half-done removal would leave settings without their state.
        m_database->rollback(&db);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("FileSafeDao::deleteFileSafe: commit failed");
        return false;
    }
    return true;
}

// Equality of FilesafeTO decides what belongs together. With A and B stored and B and C received,
// B is updated, C is added and listed as new, and A is deleted and listed as removed.
FileSafes FileSafeDao::merge(const FilesafesTO& list)
{
    // Read before the first write, so that it shows the state the received list is compared with.
    QList<FilesafeTO> stored = getFileSafes();
    const bool inbox = inboxEnabled();
    FileSafes result;
    int ignored = 0;
    for (const FilesafeTO& entry : list.safes) {
        // A skipped inbox does not enter result.safes. If one is stored from earlier, it therefore
        // stays in stored and is deleted below like a safe the server no longer lists.
        if (!inbox && entry.safeType == QLatin1String(FilesafeTO::SAFE_TYPE_INBOX_NAME)) {
            qWarning("Skipping INBOX as it's not supported");
            ++ignored;
            continue;
        }
        result.safes.append(entry);
    }
    for (const FilesafeTO& entry : std::as_const(result.safes)) {
        // The three lists tell how the received safes differ from the stored ones. Whether a
        // single write succeeded does not change them; a failed one shows in the log.
        if (stored.contains(entry)) {
            updateFileSafe(entry);
        } else {
            addFileSafe(entry);
            result.newSafes.append(entry);
        }
        // Takes the handled safe out, so that after the loop stored holds just those that the
        // server did not send.
        stored.removeAll(entry);
    }
    for (const FilesafeTO& entry : std::as_const(stored)) {
        deleteFileSafe(entry);
        result.removedSafes.append(entry);
    }
    qInfo("FileSafeDao::syncFileSafes: Received filesafe list (%lld rows, %lld new, %lld removed, "
          "%d ignored)",
        static_cast<long long>(result.safes.size()), static_cast<long long>(result.newSafes.size()),
        static_cast<long long>(result.removedSafes.size()), ignored);
    return result;
}

// A failed request is passed on with its code and message and does not reach merge(). Treated as
// an empty list, it would delete the user's stored safes.
void FileSafeDao::syncFileSafes(const Result<FilesafesTO>& result, Callback<FileSafes> callback)
{
    if (!result) {
        qWarning("FileSafeDao::syncFileSafes: failed to retrieve file safes %s",
            qUtf8Printable(result.message));
        callback(Result<FileSafes>::failure(result.code, result.message));
        return;
    }
    // merge() runs while the result is being built, so the writes are done before the callback is
    // called.
    callback(Result<FileSafes> { EC_OK, QString(), merge(result.value) });
}

// For a list that comes without a callback to answer: the same merge, with the differences going
// only to the log.
void FileSafeDao::syncFileSafesNew(const FilesafesTO& list)
{
    merge(list);
}

// Without a server interface the callback is called with a failure before this method returns, so
// callers must be ready for an answer during the call.
void FileSafeDao::requestSafesFromServer(Callback<FileSafes> callback)
{
    if (!m_filesafeRI) {
        callback(Result<FileSafes>::failure(EC_BAD_RESPONSE, QStringLiteral("No server interface")));
        return;
    }
    // The caller's callback travels inside the new one and comes back as the second argument of
    // syncFileSafes(). It is moved, so it must not be used here afterwards.
    m_filesafeRI->getFilesafes(
        Callback<FilesafesTO>(this, &FileSafeDao::syncFileSafes, std::move(callback)));
}
