/*
 * Records sync runs and the single actions within them in two database tables, and reads them back
 * for the current user. Each database operation first gets the open connection by name. A write
 * then runs in its own transaction: begin, prepare, bind, exec, finish, then commitOrRollback, or
 * rollback when a step failed. startSync gives the id of the run, which the actions are stored
 * under and which stopSync or finishSync uses to close it. Database failures are logged and
 * reported through the return value: false, an id of -1, an empty list or an empty SyncHistory.
 */
#include "db/synchistorydao.h"

#include "core/stringutil.h"
#include "db/orbdatabase.h"
#include "model/isession.h"
#include "model/isynchistoryaction.h"
#include "model/user.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// Without a session of its own the object asks for the thread's session on each use, see userId.
SyncHistoryDao::SyncHistoryDao(OrbDatabase* database, QObject* parent)
    : SyncHistoryDao(database, nullptr, parent)
{ }

SyncHistoryDao::SyncHistoryDao(OrbDatabase* database, ISession* session, QObject* parent)
    : QObject(parent)
    , m_database(database)
    , m_session(session)
{ }

bool SyncHistoryDao::connection(QSqlDatabase& db, const char* method) const
{
    const QString name = m_database ? m_database->connectionName() : QString();
    // The false keeps Qt from opening the connection: this class uses one that is already open and
    // never opens it itself.
    db = QSqlDatabase::database(name, false);
    if (!db.isValid()) {
        qCritical("SyncHistoryDao::%s: not valid: %s", method, qUtf8Printable(name));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("SyncHistoryDao::%s: not open: %s", method, qUtf8Printable(name));
        return false;
    }
    return true;
}

qint64 SyncHistoryDao::userId() const
{
    // Asked anew on each call rather than stored. With no session at all the id of a default User
    // is used.
    const ISession* session = m_session ? m_session : ISession::threadSession();
    return session ? session->getUserId() : User().id();
}

SyncHistory SyncHistoryDao::startSync()
{
    QSqlDatabase db;
    // Two failure results differ: an unusable connection gives a default SyncHistory, and a
    // failure after that gives a running one with id -1.
    if (!connection(db, "startSync"))
        return SyncHistory();
    if (!m_database->begin(&db)) {
        qWarning("SyncHistoryDao::startSync: begin failed");
        qCritical("SyncHistoryDao::startSync: query failed, returning a fake");
        return SyncHistory(-1, SyncHistory::Running);
    }
    QSqlQuery query(db);
    bool ok = query.prepare(QStringLiteral(
        "INSERT INTO sync_history (start_time, state, user_id) VALUES (:start, :state, :user_id)"));
    if (!ok)
        qWarning("SyncHistoryDao::startSync: prepare insert failed");
    // Binding runs even when prepare failed; the ok flag then keeps the statement from being
    // executed.
    query.bindValue(QStringLiteral(":start"), QDateTime::currentMSecsSinceEpoch());
    query.bindValue(QStringLiteral(":state"), int(SyncHistory::Running));
    query.bindValue(QStringLiteral(":user_id"), userId());
    if (ok && !m_database->exec(&query)) {
        qWarning("SyncHistoryDao::startSync: exec failed");
        ok = false;
    }
    // Read before finish() ends the query. 0 stands for a failure, and a missing id also converts
    // to 0, so the check for less than 1 covers both.
    const qint64 id = ok ? query.lastInsertId().toLongLong() : 0;
    // The statement is ended before the transaction is, so none of this method's statements is
    // active during the commit or rollback.
    query.finish();
    if (!ok || id < 1) {
        // Nothing was stored: no id may look valid.
        m_database->rollback(&db);
        qCritical("SyncHistoryDao::startSync: query failed, returning a fake");
        return SyncHistory(-1, SyncHistory::Running);
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("SyncHistoryDao::startSync: query failed, returning a fake");
        return SyncHistory(-1, SyncHistory::Running);
    }
    qDebug(
        "SyncHistoryDao::startSync: created sync_history histid:%lld ", static_cast<long long>(id));
    return SyncHistory(id, SyncHistory::Running);
}

// The common end of a run: it sets the state and the end time of one row. The last three arguments
// only go into log messages. True says that the statement ran and was committed, not that a row
// matched: the id -1 of a run that startSync could not store changes nothing and is no error.
bool SyncHistoryDao::endRun(qint64 historyId, int state, const char* method,
    const char* prepareFailed, const char* execFailed)
{
    QSqlDatabase db;
    if (!connection(db, method))
        return false;
    if (!m_database->begin(&db)) {
        qWarning("SyncHistoryDao::%s: begin failed", method);
        return false;
    }
    QSqlQuery query(db);
    bool ok = query.prepare(QStringLiteral(
        "UPDATE sync_history SET state = :state, end_time = :end  WHERE id = :historyId"));
    if (!ok)
        qWarning("SyncHistoryDao::%s: %s", method, prepareFailed);
    query.bindValue(QStringLiteral(":state"), state);
    query.bindValue(QStringLiteral(":end"), QDateTime::currentMSecsSinceEpoch());
    query.bindValue(QStringLiteral(":historyId"), historyId);
    if (ok && !m_database->exec(&query)) {
        qWarning("SyncHistoryDao::%s: %s", method, execFailed);
        ok = false;
    }
    query.finish();
    if (!ok) {
        m_database->rollback(&db);
        qWarning("SyncHistoryDao::%s: query failed", method);
        return false;
    }
    if (!m_database->commitOrRollback(&db)) {
        qWarning("SyncHistoryDao::%s: query failed", method);
        return false;
    }
    return true;
}

// Differs from finishSync by the stored state, which keeps the run out of
// latestFinishedSyncHistory.
bool SyncHistoryDao::stopSync(qint64 historyId)
{
    return endRun(
        historyId, SyncHistory::Stopped, "stopSync", "prepare update failed", "exec update failed");
}

bool SyncHistoryDao::finishSync(qint64 historyId)
{
    return endRun(historyId, SyncHistory::Finished, "finishSync", "prepare failed", "exec failed");
}

SyncHistory SyncHistoryDao::latestFinishedSyncHistory()
{
    QSqlDatabase db;
    if (!connection(db, "latestFinishedSyncHistory"))
        return SyncHistory();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral(
            "SELECT id, start_time, end_time, state FROM sync_history WHERE user_id = :user_id "
            "AND state = :state AND end_time IS NOT NULL ORDER BY end_time DESC"))) {
        qWarning("SyncHistoryDao::latestFinishedSyncHistory: prepare failed");
        return SyncHistory();
    }
    query.bindValue(QStringLiteral(":user_id"), userId());
    // Stopped runs have an end time as well, so without this value the newest of them could be
    // returned.
    query.bindValue(QStringLiteral(":state"), int(SyncHistory::Finished));
    if (!m_database->exec(&query)) {
        qWarning("SyncHistoryDao::latestFinishedSyncHistory: query failed");
        return SyncHistory();
    }
    // The newest end time sorts first, so one row is enough. No finished run gives the same empty
    // result as a failed query.
    if (!query.next())
        return SyncHistory();
    return SyncHistory(query.value(0).toLongLong(), OrbDatabase::getDateTime(query.value(1)),
        OrbDatabase::getDateTime(query.value(2)),
        SyncHistory::SyncHistoryState(query.value(3).toInt()));
}

// Adds one row for an action of the run historyId and returns its id, or -1.
// updateSyncHistoryObject looks for the row by the action's historyObjectId, so the returned id
// has to be what the action reports there later.
qint64 SyncHistoryDao::storeSyncHistoryObject(const ISyncHistoryAction* action, qint64 historyId)
{
    if (!action)
        return -1;
    QSqlDatabase db;
    if (!connection(db, "storeSyncHistoryObject"))
        return -1;
    if (!m_database->begin(&db)) {
        qWarning("SyncHistoryDao::storeSyncHistoryObject: begin failed");
        qCritical("SyncHistoryDao::storeSyncHistoryObject: query failed, returning -1");
        return -1;
    }
    QSqlQuery query(db);
    bool ok = query.prepare(QStringLiteral(
        "INSERT INTO sync_history_object (sync_history_id, local_dir, remote_dir, type, state, "
        "action, timestamp) VALUES (:sync_history_id, :local_dir, :remote_dir, :type, :state, "
        ":action, :timestamp);"));
    if (!ok)
        qWarning("SyncHistoryDao::storeSyncHistoryObject: prepare failed");
    query.bindValue(QStringLiteral(":sync_history_id"), historyId);
    // The folders and the type also identify the row in updateSyncHistoryObject, which binds the
    // same three getters: if one returns another text by then, the update finds no row.
    query.bindValue(QStringLiteral(":local_dir"), action->localFullPath());
    query.bindValue(QStringLiteral(":remote_dir"), action->displayPath());
    query.bindValue(QStringLiteral(":type"), action->objectType());
    query.bindValue(QStringLiteral(":state"), int(action->status()));
    query.bindValue(QStringLiteral(":action"), int(action->actionType()));
    query.bindValue(QStringLiteral(":timestamp"), QDateTime::currentMSecsSinceEpoch());
    if (ok && !m_database->exec(&query)) {
        qWarning("SyncHistoryDao::storeSyncHistoryObject: exec failed");
        ok = false;
    }
    const qint64 id = ok ? query.lastInsertId().toLongLong() : 0;
    query.finish();
    if (!ok || id < 1) {
        m_database->rollback(&db);
        qCritical("SyncHistoryDao::storeSyncHistoryObject: query failed, returning -1");
        return -1;
    }
    if (!m_database->commitOrRollback(&db)) {
        qCritical("SyncHistoryDao::storeSyncHistoryObject: query failed, returning -1");
        return -1;
    }
    qDebug("SyncHistoryDao::storeSyncHistoryObject: oid:%lld histid:%lld remote safe name:%s "
           "action:%s status:%s path: '%s'",
        static_cast<long long>(id), static_cast<long long>(historyId),
        qUtf8Printable(StringUtil::quote(action->safeName())),
        qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)),
        qUtf8Printable(StringUtil::quote(action->fullPath())));
    return id;
}

// Writes the action's present state into the row stored for it, in three steps: a trial read, a
// count of the matching rows where the driver can give one, and the update in a transaction.
// Returns true only when a row was changed.
bool SyncHistoryDao::updateSyncHistoryObject(const ISyncHistoryAction* action, qint64 historyId)
{
    if (!action)
        return false;
    QSqlDatabase db;
    if (!connection(db, "updateSyncHistoryObject"))
        return false;
    const qint64 rowId = action->historyObjectId();
    const auto failed = [&](const QByteArray& what) {
        qWarning("SyncHistoryDao::updateSyncHistoryObject: %s: oid:%lld histid:%lld action:%s "
                 "status:%s path: '%s'",
            what.constData(), static_cast<long long>(rowId), static_cast<long long>(historyId),
            qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)),
            qUtf8Printable(StringUtil::quote(action->fullPath())));
        return false;
    };
    // Shared by the reads and the update so that all pick the row by the same values. The first
    // read has no placeholders for the paths and type, hence withPaths.
    const auto bindRow = [&](QSqlQuery& query, bool withPaths) {
        query.bindValue(QStringLiteral(":sho_id"), rowId);
        query.bindValue(QStringLiteral(":sync_history_id"), historyId);
        if (!withPaths)
            return;
        query.bindValue(QStringLiteral(":local_dir"), action->localFullPath());
        query.bindValue(QStringLiteral(":remote_dir"), action->displayPath());
        query.bindValue(QStringLiteral(":type"), action->objectType());
    };

    // Prepares (the warning names the failed step), binds and runs one of the reads.
    const auto select = [&](QSqlQuery& query, const QString& statement, bool withPaths,
                            const char* prepareFailed) {
        query.setForwardOnly(true);
        if (!query.prepare(statement)) {
            qWarning("SyncHistoryDao::updateSyncHistoryObject: %s", prepareFailed);
            return false;
        }
        bindRow(query, withPaths);
        return m_database->exec(&query);
    };

    // The row of the run, read first: a table that cannot be read is not written either.
    {
        // Only the success of the statement counts. No row is fetched, so an absent row passes
        // here and is caught by the count of changed rows. The braces end the query before the
        // write transaction begins.
        QSqlQuery read(db);
        if (!select(read,
                QStringLiteral("SELECT iv FROM sync_history_object WHERE id = :sho_id AND "
                               "sync_history_id = :sync_history_id"),
                false, "prepare #1 failed")) {
            qWarning("SyncHistoryDao::updateSyncHistoryObject missing IV");
            return false;
        }
    }
    // The rows the update would match. SQLite reports no result size (-1): there the check
    // always passes, and the row id, the table's key, matches one row at most anyway.
    {
        QSqlQuery check(db);
        if (!select(check,
                QStringLiteral("SELECT id FROM sync_history_object WHERE id = :sho_id AND "
                               "sync_history_id = :sync_history_id AND local_dir = :local_dir AND "
                               "remote_dir = :remote_dir AND type = :type "),
                true, "prepare #2 failed")) {
            qCritical("SyncHistoryDao::updateSyncHistoryObject: select #2 failed");
            return false;
        }
        const int rows = check.size();
        if (rows >= 2)
            return failed(QByteArray("too many rows #" + QByteArray::number(rows) + " affected"));
    }
    if (!m_database->begin(&db)) {
        qWarning("SyncHistoryDao::updateSyncHistoryObject: begin failed");
        return failed("exec query failed");
    }
    QSqlQuery query(db);
    bool ok = query.prepare(QStringLiteral(
        "UPDATE sync_history_object SET action = :action, state = :state , timestamp = "
        ":timestamp WHERE id = :sho_id AND sync_history_id = :sync_history_id AND local_dir = "
        ":local_dir AND remote_dir = :remote_dir AND type = :type ;"));
    if (!ok)
        qWarning("SyncHistoryDao::updateSyncHistoryObject: prepare update failed");
    query.bindValue(QStringLiteral(":action"), int(action->actionType()));
    query.bindValue(QStringLiteral(":state"), int(action->status()));
    query.bindValue(QStringLiteral(":timestamp"), QDateTime::currentMSecsSinceEpoch());
    bindRow(query, true);
    if (ok && !m_database->exec(&query)) {
        qWarning("SyncHistoryDao::updateSyncHistoryObject: exec update failed");
        ok = false;
    }
    // Qt gives -1 for a query that is no longer active, so the count is read before finish().
    const int changed = ok ? query.numRowsAffected() : 0;
    query.finish();
    if (!ok) {
        m_database->rollback(&db);
        return failed("exec query failed");
    }
    if (!m_database->commitOrRollback(&db))
        return failed("exec query failed");
    // The update ran but matched nothing: the id, the run, a folder or the type differs from what
    // was stored.
    if (changed < 1)
        return failed("no row changed");
    return true;
}

// Returns the current user's action rows between the two dates, both ends included, newest first
// and at most limit of them. An empty list stands for no rows as well as for a failure.
QList<SyncHistoryObject> SyncHistoryDao::load(const QDateTime& from, const QDateTime& to, int limit)
{
    QList<SyncHistoryObject> list;
    QSqlDatabase db;
    if (!connection(db, "load"))
        return list;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // Action rows are stored without a user, so the join to the run supplies it. The action filter
    // keeps 3 and 42, for instance, and leaves out 2 and 41.
    if (!query.prepare(QStringLiteral(
            "SELECT sho.id, sho.sync_history_id, sho.local_dir, sho.remote_dir, sho.type, "
            "sho.state, sho.action, sho.timestamp FROM sync_history_object as sho JOIN "
            "sync_history as sh ON sh.id = sho.sync_history_id WHERE sh.user_id = :user_id AND "
            "sho.timestamp <= :toDate AND sho.timestamp >= :fromDate AND action >= 3 AND action "
            "!= 41 ORDER BY sho.timestamp DESC LIMIT :limit"))) {
        qWarning("SyncHistoryDao::load: prepare select failed");
        return list;
    }
    query.bindValue(QStringLiteral(":user_id"), userId());
    // Milliseconds since the epoch, the unit in which storeSyncHistoryObject and
    // updateSyncHistoryObject write the time stamp, so the bounds compare directly.
    query.bindValue(QStringLiteral(":toDate"), to.toMSecsSinceEpoch());
    query.bindValue(QStringLiteral(":fromDate"), from.toMSecsSinceEpoch());
    query.bindValue(QStringLiteral(":limit"), limit);
    if (!m_database->exec(&query)) {
        qWarning("SyncHistoryDao::load: query failed");
        return list;
    }
    while (query.next()) {
        // The positions follow the SELECT list, so a column added in its middle shifts the ones
        // after it.
        list.append(SyncHistoryObject(query.value(0).toLongLong(), query.value(1).toLongLong(),
            query.value(2).toString(), query.value(3).toString(), query.value(4).toString(),
            SyncActionEnums::ActionStatus(query.value(5).toInt()),
            SyncActionEnums::ActionType(query.value(6).toInt()),
            OrbDatabase::getDateTime(query.value(7))));
    }
    return list;
}
