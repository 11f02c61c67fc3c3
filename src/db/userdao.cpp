/*
 * Reads and writes the rows of the user table through Qt SQL, running the statements by way of
 * OrbDatabase. A method first gets its open connection from connection(), then prepares and
 * executes, and rows become User objects in buildFromCursor, which relies on the column order of
 * the SELECT texts. Writing methods put their statements between begin() and commitOrRollback() on
 * the same connection. Failures are logged and reported through the results.
 */
#include "db/userdao.h"

#include "db/orbdatabase.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// The column order is a contract with buildFromCursor, which reads by position: 0 id, 1 server_id,
// 2 account_name, 3 last_login.
const QString UserDao::cursorQuery
    = QStringLiteral("SELECT   id,   server_id,   account_name,   last_login FROM user u ");

namespace {
const QString byAccountAndServer
    = QStringLiteral("WHERE account_name = :account_name AND server_id =:server_id ");

// Account names and server ids are bound as text. A null QString would bind as SQL NULL, which
// equals nothing: every lookup of it would miss and every createOrUpdate add a row. It binds
// as the empty text instead (rows already stored with NULL are left as they are).
QString asText(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}
}

UserDao::UserDao(OrbDatabase* database, QObject* parent) : IUserDao(parent), m_database(database)
{
}

bool UserDao::connection(QSqlDatabase& db, const char* method) const
{
    const QString name = m_database ? m_database->connectionName() : QString();
    // The false argument keeps Qt from opening a closed connection on its own, so that state is
    // reported below rather than silently changed. db is assigned even when the method then
    // returns false.
    db = QSqlDatabase::database(name, false);
    if (!db.isValid()) {
        qCritical("UserDao::%s: not valid: %s", method, qUtf8Printable(name));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("UserDao::%s: not open: %s", method, qUtf8Printable(name));
        return false;
    }
    return true;
}

// Column 2 is read before column 1 because the User constructor takes the account name ahead of
// the server id. The query must already stand on a row.
User UserDao::buildFromCursor(QSqlQuery& query)
{
    return User(query.value(0).toLongLong(), query.value(2).toString(),
                query.value(1).toString(), OrbDatabase::getDateTime(query.value(3)));
}

// user and found are written only on the paths that return true: no row sets found to false and
// leaves user alone, one row sets both. Two or more rows count as a failure and change neither.
bool UserDao::loadUser(const QString& accountName, const QString& serverId, User& user,
                       bool& found)
{
    QSqlDatabase db;
    if (!connection(db, "loadUser"))
        return false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(cursorQuery + byAccountAndServer))
        qWarning("UserDao::loadUser: prepare failed");
    query.bindValue(QStringLiteral(":account_name"), asText(accountName));
    query.bindValue(QStringLiteral(":server_id"), asText(serverId));
    if (!m_database->exec(&query)) {
        qWarning("UserDao::loadUser: query failed: %s", qUtf8Printable(query.lastQuery()));
        return false;
    }
    int rows = 0;
    User first;
    // The loop runs to the end because the error message needs the real row count; only the first
    // row is turned into a User.
    while (query.next()) {
        if (rows == 0)
            first = buildFromCursor(query);
        ++rows;
    }
    if (rows == 0) {
        found = false;
        return true;
    }
    if (rows > 1) {
        qCritical("UserDao::loadUser: expected 0 or 1, but found %d users for name:'%s' "
                  "(server:%s)",
                  rows, qUtf8Printable(accountName), qUtf8Printable(serverId));
        return false;
    }
    user = first;
    found = true;
    return true;
}

bool UserDao::loadAllUsers(QList<User>& list)
{
    QSqlDatabase db;
    if (!connection(db, "loadAllUsers"))
        return false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(cursorQuery))
        qWarning("UserDao::loadAllUsers: prepare failed");
    if (!m_database->exec(&query)) {
        qWarning("UserDao::loadAllUsers: query failed: %s", qUtf8Printable(query.lastQuery()));
        return false;
    }
    // Rows are appended, so entries the caller already had in the list stay.
    while (query.next())
        list.append(buildFromCursor(query));
    return true;
}

// Counts, per user, the sync settings with encryption above 0, joined through the user's file
// safes. A user with two safes holding 2 and 1 such settings gives 3, while a user with none gives
// no row and so no map entry, not a 0.
bool UserDao::loadUsersWithEncryptedSafes(QHash<QString, unsigned int>& map)
{
    QSqlDatabase db;
    if (!connection(db, "loadUsersWithEncryptedSafes"))
        return false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral(
            "SELECT   u.id,   server_id,   account_name,   last_login,   count(ss.id) FROM user "
            "u, sync_setting ss, file_safe fs WHERE ss.file_safe_id = fs.id AND fs.user_id = "
            "u.id AND ss.encryption > 0 GROUP BY (u.id) ")))
        qWarning("UserDao::loadUsersWithEncryptedSafes: prepare failed");
    if (!m_database->exec(&query)) {
        qWarning("UserDao::loadUsersWithEncryptedSafes: query failed: %s",
                 qUtf8Printable(query.lastQuery()));
        return false;
    }
    while (query.next()) {
        const User user = buildFromCursor(query);
        // Column 4 is the count, placed after the four columns that buildFromCursor expects.
        map[user.accountName()] = query.value(4).toUInt();
    }
    return true;
}

// Serves both lookups of createOrUpdate, which the message texts tell apart in the log. found is
// false after a failed query as well as after an empty one, and the returned User is then a
// default one.
User UserDao::selectUser(QSqlDatabase& db, const QString& accountName, const QString& serverId,
                         const char* prepareFailed, const char* queryFailed, bool* found)
{
    *found = false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(cursorQuery + byAccountAndServer))
        qWarning("UserDao::createOrUpdate: %s", prepareFailed);
    query.bindValue(QStringLiteral(":account_name"), asText(accountName));
    query.bindValue(QStringLiteral(":server_id"), asText(serverId));
    if (!m_database->exec(&query)) {
        qWarning("UserDao::createOrUpdate: %s", queryFailed);
        return User();
    }
    if (!query.next())
        return User();
    *found = true;
    return buildFromCursor(query);
}

User UserDao::createOrUpdate(const QString& accountName, const QString& serverId, bool* created)
{
    bool wasCreated = false;
    if (created)
        *created = false;
    qInfo("UserDao::createOrUpdate: START");
    for (const QString& name : QSqlDatabase::connectionNames())
        qInfo("UserDao::createOrUpdate: DB connection name: %s", qUtf8Printable(name));

    QSqlDatabase db;
    if (!connection(db, "createOrUpdate"))
        return User();
    // The write lock is taken before the lookup, so that two connections creating the same
    // account at once cannot both insert it.
    if (!m_database->begin(&db)) {
        // Nothing may be written outside a transaction: the caller gets no user and may try
        // again later without finding a half-made one.
        qCritical("UserDao::createOrUpdate: failed to start transaction");
        qInfo("UserDao::createOrUpdate: END");
        return User();
    }

    bool exists = false;
    const User existing = selectUser(db, accountName, serverId, "prepare #1 failed",
                                     "query #1 failed", &exists);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (exists) {
        {
            // The inner block destroys the query before the transaction is ended, so its statement
            // is no longer active on the connection during the commit.
            QSqlQuery update(db);
            if (!update.prepare(
                    QStringLiteral("UPDATE user SET last_login = :last_login WHERE id = :id")))
                qWarning("UserDao::createOrUpdate: prepare #2 failed");
            update.bindValue(QStringLiteral(":id"), existing.id());
            update.bindValue(QStringLiteral(":last_login"), now);
            if (!m_database->exec(&update))
                qWarning("UserDao::createOrUpdate: exec #2 failed");
        }
        if (!m_database->commitOrRollback(&db))
            qCritical("UserDao::createOrUpdate: commit failed");
    } else {
        bool inserted = false;
        {
            QSqlQuery insert(db);
            if (!insert.prepare(QStringLiteral(
                    "INSERT INTO user (  server_id,   account_name,   last_login) VALUES (  "
                    ":server_id,   :account_name,   :last_login)")))
                qWarning("UserDao::createOrUpdate: prepare #3 failed");
            insert.bindValue(QStringLiteral(":server_id"), asText(serverId));
            insert.bindValue(QStringLiteral(":account_name"), asText(accountName));
            insert.bindValue(QStringLiteral(":last_login"), now);
            inserted = m_database->exec(&insert);
            if (!inserted)
                qWarning("UserDao::createOrUpdate: exec #3 failed");
        }
        const bool committed = m_database->commitOrRollback(&db);
        if (!committed)
            qCritical("UserDao::createOrUpdate: commit failed");
        // Created only when the row really reached the file.
        wasCreated = inserted && committed;
    }

    bool found = false;
    // The row is read back after the transaction has ended, so the caller gets the id the database
    // gave a new row and the last_login that was really stored.
    const User user = selectUser(db, accountName, serverId, "Prepare #4 failed",
                                 "Query #4 failed", &found);
    if (created)
        *created = wasCreated;
    qInfo("UserDao::createOrUpdate: END");
    return user;
}

// Deletes by id alone; the other fields of user are not compared. An id that matches no row is not
// an SQL error, so it does not by itself give false.
bool UserDao::remove(const User& user)
{
    QSqlDatabase db;
    if (!connection(db, "remove"))
        return false;
    if (!m_database->begin(&db)) {
        qCritical("UserDao::remove: failed to start transaction");
        return false;
    }
    bool ok = true;
    {
        QSqlQuery query(db);
        if (!query.prepare(QStringLiteral("DELETE FROM user WHERE id = :id")))
            qWarning("UserDao::remove: prepare failed");
        query.bindValue(QStringLiteral(":id"), user.id());
        if (!m_database->exec(&query)) {
            qWarning("UserDao::remove: query failed");
            ok = false;
        }
    }
    // The transaction is ended after a failed DELETE too, so it does not stay open; ok carries
    // that failure past the commit.
    if (!m_database->commitOrRollback(&db)) {
        qCritical("UserDao::remove: commit failed");
        return false;
    }
    return ok;
}
