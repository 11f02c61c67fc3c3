/*
 * Opens one named SQLite connection, brings its file to the expected schema, and gives callers
 * nested write transactions on it. init() runs openAndPrepare(), which creates missing tables,
 * reads the version, migrates step by step, then repairs, indexes and verifies; a failure at one
 * of these stages ends with the connection removed by dropConnection(). The schema writers check
 * without a lock first where they can and check again after begin(), because another connection
 * may have done the work meanwhile. begin(), commit() and rollback() share a depth counter kept
 * per thread and connection name, so they must be paired on the same thread.
 */
#include "db/orbdatabase.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "db/databasebackup.h"
#include "db/orbschema.h"
#include "model/deviceinfoholder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>

// Written into the db_info row of a new file and compared as plain text with the version of an
// existing one, so the last migration step has to end at exactly this string.
const QString OrbDatabase::schemaVersion = QStringLiteral("2.0.4");
const QString OrbDatabase::DATABASE_NAME = QStringLiteral("orbdbconn");
const QString OrbDatabase::DRIVER_NAME = QStringLiteral("QSQLITE");

// The constructors only store names; no connection exists until init() is called.
OrbDatabase::OrbDatabase(QObject* parent) : QObject(parent), m_connectionName(DATABASE_NAME) { }

OrbDatabase::OrbDatabase(const QString& connectionName, QObject* parent)
    : QObject(parent), m_connectionName(connectionName)
{
    qInfo("OrbDatabase: Using custom connection name: %s", qUtf8Printable(connectionName));
}

OrbDatabase::OrbDatabase(const QString& connectionName, const QString& databaseFile,
                         QObject* parent)
    : QObject(parent), m_connectionName(connectionName), m_databaseFile(databaseFile)
{
    qInfo("OrbDatabase: Using custom connection name: %s", qUtf8Printable(connectionName));
}

OrbDatabase::~OrbDatabase()
{
    close();
}

// Two threads alive at the same time have different QThread objects, so their names cannot
// collide. The name is that of the calling thread, so call this on the thread that will use the
// connection.
QString OrbDatabase::threadConnectionName(const QString& prefix)
{
    return QStringLiteral("%1_%2").arg(prefix).arg(
        quintptr(static_cast<void*>(QThread::currentThread())));
}

void OrbDatabase::setBusyTimeout(int milliseconds)
{
    // Negative values become 0, with which SQLite does not wait at all but reports a held lock
    // immediately.
    m_busyTimeoutMs = qMax(0, milliseconds);
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    // Passing false keeps this lookup from opening a closed connection as a side effect.
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (db.isOpen()) {
        QSqlQuery query(db);
        query.exec(QStringLiteral("PRAGMA busy_timeout=%1;").arg(m_busyTimeoutMs));
    }
}

QString OrbDatabase::connectionName() const
{
    return m_connectionName;
}

QString OrbDatabase::databaseFile() const
{
    if (!m_databaseFile.isEmpty())
        return m_databaseFile;
    if (OrbConfig* config = OrbConfig::instance())
        return config->getDbFile();
    return QString();
}

bool OrbDatabase::init()
{
    qDebug("OrbDatabase::init: ENTER (connection: %s)", qUtf8Printable(m_connectionName));
    // Cleared first, so that after a failed repeat of init() the object no longer counts as
    // initialised.
    m_initialised = false;
    QString version;
    const bool ok = openAndPrepare(version);
    // openAndPrepare() has returned, so its local database handle and queries are gone; removing a
    // connection from Qt's registry requires that none is left.
    if (!ok) {
        // Nothing may go on working on a file whose schema is not the expected one.
        dropConnection();
        return false;
    }
    m_initialised = true;
    qDebug("OrbDatabase::init: Database initialization complete");
    return true;
}

// The order matters: each stage relies on the one before it. The version argument receives the
// version the file has reached, also when the result is false after a failed migration; it stays
// empty when the version could not be read.
bool OrbDatabase::openAndPrepare(QString& version)
{
    const QString file = databaseFile();
    if (file.isEmpty()) {
        qCritical("OrbDatabase::init: no database file is configured");
        emit unableToOpenDatabase(QStringLiteral("No database file is configured"));
        return false;
    }

    DatabaseBackup::updatePermissions(file);

    // A new file is made owner read/write only before SQLite opens it; SQLite gives its
    // -wal and -shm files the same mode.
    if (!QFileInfo::exists(file)) {
        // Neither QFile nor SQLite creates missing parent directories.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile created(file);
        // NewOnly makes this fail without touching the file if another process has created it
        // since the check. The result needs no test: an empty file is a valid new database for
        // SQLite, and a real access problem shows up in db.open() below.
        if (created.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            created.close();
    }

    if (QSqlDatabase::contains(m_connectionName)) {
        qWarning("OrbDatabase::init: Connection %s already exists, removing it first",
                 qUtf8Printable(m_connectionName));
        QSqlDatabase::removeDatabase(m_connectionName);
    }

    QSqlDatabase db = QSqlDatabase::addDatabase(DRIVER_NAME, m_connectionName);
    if (!db.isValid()) {
        qCritical("OrbDatabase::init: Failed to add database connection");
        emit unableToOpenDatabase(QStringLiteral("Failed to create database connection"));
        return false;
    }
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeoutMs));
    if (!db.open()) {
        const QString error = db.lastError().text();
        qWarning("OrbDatabase::init: Unable to open database: %s error: %s",
                 qUtf8Printable(file), qUtf8Printable(error));
        emit unableToOpenDatabase(error);
        return false;
    }
    qDebug("OrbDatabase::init: Database opened successfully");
    configureConnection(db);
    // A failed check is logged and does not stop the opening.
    integrityCheck(&db);

    // Must come before the version is read, since that needs db_info. A new file gets its row with
    // the current version here and therefore skips the migration chain.
    if (!createMissingTables(db))
        return false;

    bool readOk = false;
    // An empty version stands for both a failed query and a db_info table without rows; the two
    // are rejected alike.
    version = readVersion(db, &readOk);
    if (version.isEmpty()) {
        qWarning("OrbDatabase::init: DB schema version is empty!");
        emit incompatibleDatabase(version, schemaVersion);
        return false;
    }
    if (version == schemaVersion) {
        qDebug("OrbDatabase::init: DB version is up to date: %s", qUtf8Printable(version));
    } else if (!runMigrationChain(db, version)) {
        // A failed step was rolled back; the file stays at the version it reached.
        DeviceInfoHolder::set(getDeviceInfo(&db));
        emit incompatibleDatabase(version, schemaVersion);
        return false;
    }

    DeviceInfoHolder::set(getDeviceInfo(&db));

    // A successful chain does not prove that the current version was reached: a version that
    // matches no step passes through the whole chain unchanged and is turned away here.
    if (version != schemaVersion) {
        emit incompatibleDatabase(version, schemaVersion);
        return false;
    }
    // Indexes follow the repair, because SQLite drops a table's indexes together with the table,
    // and the columns are checked last, on the final tables. A failure here is only logged and
    // returned; these stages do not emit incompatibleDatabase.
    if (!repairUserTable(db) || !createLookupIndexes(db) || !verifyColumns(db))
        return false;
    return true;
}

void OrbDatabase::configureConnection(QSqlDatabase& db)
{
    QSqlQuery query(db);
    // Comes first, so that the statements below, above all the journal switch, wait for a lock
    // instead of failing at once.
    query.exec(QStringLiteral("PRAGMA busy_timeout=%1;").arg(m_busyTimeoutMs));
    // The page size of a file with content does not change through this alone, and it cannot
    // change in WAL mode, so it has to precede the journal switch to have an effect on a new file.
    query.exec(QStringLiteral("PRAGMA page_size=4096;"));
    // A negative value is a size in KiB rather than a number of pages: 40000 KiB is about 39 MiB
    // for this connection.
    query.exec(QStringLiteral("PRAGMA cache_size=-40000;"));
    // WAL with synchronous=NORMAL: a commit appends to the log without a full flush, readers
    // never block the writer, and the file stays consistent after a crash.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL;")) || !query.next()
        || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        qWarning("OrbDatabase::init: could not switch the journal to WAL: %s",
                 qUtf8Printable(query.lastError().text()));
    // The query still stands on the result row of the journal switch; finishing it releases that
    // statement before the next one runs.
    query.finish();
    // Unlike WAL mode, which is stored in the file, this setting belongs to the connection and has
    // to be made on each opening.
    query.exec(QStringLiteral("PRAGMA synchronous=NORMAL;"));
}

// Looks without a lock first and takes the write lock only when a table is missing. Tables, first
// device record and history index are then written in one transaction.
bool OrbDatabase::createMissingTables(QSqlDatabase& db)
{
    const auto allPresent = [](const QList<QString>& present) {
        for (const OrbSchema::Table& table : OrbSchema::tables()) {
            if (!present.contains(table.name))
                return false;
        }
        return true;
    };
    // A file that has every table needs no lock: another connection may be in the middle of
    // a long write, and opening must not wait for it.
    if (allPresent(getAllTables()))
        return true;
    // Under the write lock, so that connections opening a new file at the same time do not
    // both create its tables; all missing tables appear together or not at all.
    if (!begin(&db)) {
        qCritical("OrbDatabase::init: could not lock the database to create its tables");
        return false;
    }
    // Read again under the lock: the list from the first look may be outdated if another
    // connection created the tables while this one waited in begin().
    const QList<QString> existing = getAllTables();
    bool ok = true;
    // The loop goes on after a failure, so the log names each table that could not be created; the
    // flag then leads to one rollback for them all.
    for (const OrbSchema::Table& table : OrbSchema::tables()) {
        if (existing.contains(table.name))
            continue;
        QSqlQuery query(db);
        const QByteArray name = table.name.toUtf8();
        if (table.name == QLatin1String("db_info"))
            qDebug("OrbDatabase::init: Creating db_info table");
        if (!query.exec(table.createStatement)) {
            ok = false;
            if (table.name == QLatin1String("db_info"))
                qCritical("OrbDatabase::init: create db_info table failed: %s, %s, %s",
                          qUtf8Printable(query.lastError().databaseText()),
                          qUtf8Printable(query.lastError().driverText()),
                          qUtf8Printable(query.lastError().nativeErrorCode()));
            else
                qCritical("OrbDatabase::init: create %s table failed", name.constData());
        }
        // The row is inserted in the same transaction as its table, so other connections never see
        // a db_info created here without a version.
        if (table.name == QLatin1String("db_info")) {
            if (!insertFirstDeviceRecord(db))
                ok = false;
        } else if (table.name == QLatin1String("sync_history_object")) {
            if (!query.exec(OrbSchema::historyTimestampIndex())) {
                qWarning("OrbDatabase::init: create sync_history_object_timestamp index failed");
                ok = false;
            }
        }
    }
    if (!ok) {
        rollback(&db);
        return false;
    }
    return commitOrRollback(&db);
}

// Writes the row that readVersion() and getDeviceInfo() depend on. It opens no transaction of its
// own; createMissingTables() rolls the table back too when this returns false.
bool OrbDatabase::insertFirstDeviceRecord(QSqlDatabase& db)
{
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral(
            "insert into db_info (db_version, device_id, device_name, creation_time, "
            "parameters) values (:db_version, :device_id, :device_name, :creation_time, "
            ":parameters);")))
        qWarning("OrbDatabase::init: prepare db_info insert failed");
    QString appName;
    if (OrbConfig* config = OrbConfig::instance())
        appName = config->appName();
    insert.bindValue(QStringLiteral(":db_version"), schemaVersion);
    insert.bindValue(QStringLiteral(":device_id"),
                     QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The random part is an unsigned 32-bit number. With the application name "App" and the number
    // 42 the device is called "App-42"; without a configuration the name part is empty and "-42"
    // remains.
    insert.bindValue(QStringLiteral(":device_name"),
                     appName + QLatin1Char('-')
                         + QString::number(QRandomGenerator::global()->generate()));
    insert.bindValue(QStringLiteral(":creation_time"),
                     QDateTime::currentDateTime().toString(Qt::TextDate));
    insert.bindValue(QStringLiteral(":parameters"), DeviceInfo::generateParameters());
    if (!insert.exec()) {
        qCritical("OrbDatabase::init: insert into db_info failed");
        return false;
    }
    return true;
}

// An empty result has two meanings, told apart by ok: false for a failed query, true for a table
// without rows. The pointer may be null. A failure is also signalled through exec().
QString OrbDatabase::readVersion(QSqlDatabase& db, bool* ok)
{
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral(
            "select db_version from db_info order by creation_time desc limit 1")))
        qWarning("OrbDatabase::init: prepare select db_info failed");
    if (!exec(&query)) {
        qCritical("OrbDatabase::init: select db_info query failed");
        if (ok)
            *ok = false;
        return QString();
    }
    if (ok)
        *ok = true;
    return query.next() ? query.value(0).toString() : QString();
}

// Offers each step in turn to migration(), which skips those that do not start at the current
// version. With steps A to B and B to C, a file at A takes both and a file at B only the second,
// so the chain must be in ascending order.
bool OrbDatabase::runMigrationChain(QSqlDatabase& db, QString& version)
{
    // Decided from the starting version, before the loop changes it: "1.4.0" and "2.0.0" qualify,
    // "2.0.1" does not.
    const bool newParameters = version.startsWith(QLatin1Char('0'))
        || version.startsWith(QLatin1Char('1')) || version == QLatin1String("2.0.0");
    bool ok = true;
    bool migratedHere = false;
    for (const OrbSchema::MigrationStep& step : OrbSchema::migrationChain()) {
        // Has to be noted before the call, because migration() overwrites version.
        const bool applies = version == step.from;
        // Each step commits by itself. When one fails, the earlier ones stay in the file and
        // version names the last one reached, so the next opening can continue from there.
        if (!migration(&db, version, step.from, step.to, step.statements)) {
            ok = false;
            break;
        }
        // A step another connection finished meanwhile leaves the version moved on too.
        if (applies && version == step.to)
            migratedHere = true;
    }
    // The parameters are renewed once, by the connection that moved the file forward.
    if (newParameters && migratedHere)
        updateParams(&db, DeviceInfo::generateParameters());
    // The renewal of the parameters does not affect the result, and it also takes place when an
    // early step succeeded and a later one failed.
    return ok;
}

// Checks the version twice: once against the caller's copy to skip steps that do not apply, and
// once in the file under the write lock.
bool OrbDatabase::migration(QSqlDatabase* db, QString& version, const QString& from,
                            const QString& to, const QList<QString>& statements)
{
    // Not applicable counts as success, so the chain can go on to the next step.
    if (version != from)
        return true;
    qInfo("OrbDatabase::migration: from %s to %s", qUtf8Printable(version), qUtf8Printable(to));
    if (!db->isValid()) {
        qCritical("OrbDatabase::migration: not valid: %s", qUtf8Printable(DATABASE_NAME));
        return false;
    }
    if (!db->isOpen()) {
        qCritical("OrbDatabase::migration: not open: %s", qUtf8Printable(DATABASE_NAME));
        return false;
    }
    if (!begin(db)) {
        qWarning("OrbDatabase::migration: could not lock the database");
        return false;
    }
    // Read again under the write lock: another connection may have migrated the file since.
    bool readOk = false;
    const QString current = readVersion(*db, &readOk);
    if (!readOk) {
        rollback(db);
        return false;
    }
    if (current != from) {
        // Nothing has been written yet; the rollback only gives up the write lock.
        rollback(db);
        qInfo("OrbDatabase::migration: already at %s", qUtf8Printable(current));
        version = current;
        return true;
    }

    // The block below ends the life of the query before the transaction is committed or rolled
    // back, so no statement of this step is still open then.
    int errors = 0;
    {
        QSqlQuery query(*db);
        // Later statements still run after one has failed, which puts all errors into one log.
        // Even a single error undoes the whole step.
        for (const QString& statement : statements) {
            qWarning("OrbDatabase::migration: Query: %s", qUtf8Printable(statement));
            if (!query.exec(statement)) {
                qWarning("OrbDatabase::migration: Error: %s [%s]",
                         qUtf8Printable(query.lastError().text()),
                         qUtf8Printable(query.lastError().nativeErrorCode()));
                ++errors;
            }
            query.finish();
        }
        if (errors == 0) {
            // Part of the same transaction as the statements, so the schema and its recorded
            // version change together or not at all. The update has no condition and sets every
            // row of db_info.
            if (!query.prepare(QStringLiteral("UPDATE db_info SET db_version = :version;")))
                ++errors;
            query.bindValue(QStringLiteral(":version"), to);
            if (errors == 0 && !query.exec()) {
                qWarning("OrbDatabase::migration: Error: %s [%s]",
                         qUtf8Printable(query.lastError().text()),
                         qUtf8Printable(query.lastError().nativeErrorCode()));
                ++errors;
            }
        }
    }
    if (errors > 0) {
        rollback(db);
        qWarning("OrbDatabase::migration: DB migration errors: %d", errors);
        return false;
    }
    if (!commitOrRollback(db))
        return false;
    // Assigned only after the commit, so the caller never holds a version that the file does not
    // have.
    version = to;
    qInfo("OrbDatabase::migration: migrated DB to %s", qUtf8Printable(to));
    return true;
}

// Starts no transaction: with none open, SQLite commits the update by itself, and inside the
// caller's transaction it is kept or lost with that. Every row of db_info gets the new parameters.
bool OrbDatabase::updateParams(QSqlDatabase* db, const QByteArray& params)
{
    qInfo("OrbDatabase::updateParams");
    QSqlQuery query(*db);
    if (!query.prepare(QStringLiteral("UPDATE db_info SET parameters = :params")))
        qWarning("OrbDatabase::updateParams: prepare failed");
    query.bindValue(QStringLiteral(":params"), params);
    if (!exec(&query)) {
        qWarning("OrbDatabase::updateParams: exec failed");
        return false;
    }
    return true;
}

// SQLite numbers new rows by itself only when the key column is declared exactly INTEGER and is
// the primary key; it is then an alias of the row id. An id declared as INT PRIMARY KEY fails the
// test and causes a rebuild, as does an id column that is not found.
bool OrbDatabase::repairUserTable(QSqlDatabase& db)
{
    const auto idIsRowId = [&db]() {
        QSqlQuery info(db);
        if (!info.exec(QStringLiteral("SELECT type, pk FROM pragma_table_info('user') "
                                      "WHERE name = 'id'")))
            return false;
        return info.next()
            && info.value(0).toString().compare(QLatin1String("INTEGER"), Qt::CaseInsensitive)
            == 0
            && info.value(1).toInt() == 1;
    };
    // The usual case ends here without taking the write lock.
    if (idIsRowId())
        return true;
    if (!begin(&db))
        return false;
    // Another connection may have rebuilt the table while this one waited for the lock; running
    // the repair twice is avoided here.
    if (idIsRowId()) {
        rollback(&db);
        return true;
    }
    qWarning("OrbDatabase::init: the user table does not number its rows, rebuilding it");
    QSqlQuery query(db);
    for (const QString& statement : OrbSchema::userTableRepair()) {
        if (!query.exec(statement)) {
            qCritical("OrbDatabase::init: user table repair failed: %s",
                      qUtf8Printable(query.lastError().text()));
            // The query outlives this block, so it is finished explicitly to leave no open
            // statement during the rollback.
            query.finish();
            rollback(&db);
            return false;
        }
        query.finish();
    }
    return commitOrRollback(&db);
}

// Runs on each successful pass through init(), so the statements must also succeed when their
// index exists. There is no common transaction: when called outside one, indexes made before a
// failure remain.
bool OrbDatabase::createLookupIndexes(QSqlDatabase& db)
{
    QSqlQuery query(db);
    for (const QString& statement : OrbSchema::lookupIndexes()) {
        if (!query.exec(statement)) {
            qCritical("OrbDatabase::init: create index failed: %s",
                      qUtf8Printable(query.lastError().text()));
            return false;
        }
    }
    return true;
}

// A matching version says nothing about the actual columns, so they are compared by name.
// Additional columns are accepted. The loop does not stop at the first gap, so the log lists all
// missing columns.
bool OrbDatabase::verifyColumns(QSqlDatabase& db)
{
    bool ok = true;
    for (const OrbSchema::Table& table : OrbSchema::tables()) {
        QSet<QString> present;
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(:table)"));
        query.bindValue(QStringLiteral(":table"), table.name);
        if (query.exec()) {
            while (query.next())
                present.insert(query.value(0).toString());
        }
        for (const QString& column : table.columns) {
            if (!present.contains(column)) {
                qCritical("OrbDatabase::init: table %s lacks the column %s",
                          qUtf8Printable(table.name), qUtf8Printable(column));
                ok = false;
            }
        }
    }
    return ok;
}

// Unlike close(), this does not look at m_initialised, which is still false when init() fails.
void OrbDatabase::dropConnection()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        // The handle lives in its own block because removeDatabase() must not run while a
        // QSqlDatabase for the connection is in scope; Qt would warn that it is still in use.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void OrbDatabase::close()
{
    qInfo("OrbDatabase::close: Closing database connection: %s", qUtf8Printable(m_connectionName));
    // A failed init() has already removed its connection, and a second call, such as the one from
    // the destructor, also ends here.
    if (!m_initialised) {
        qInfo("OrbDatabase::close: Database was not initialized, nothing to close");
        return;
    }
    // SQLite rolls back an unfinished transaction when the connection closes. The counter must
    // follow, otherwise the next begin() under this name would set a savepoint instead of starting
    // a transaction. Only the calling thread's counter is reset.
    depth() = 0;
    if (QSqlDatabase::contains(m_connectionName)) {
        qInfo("OrbDatabase::close: Closing database connection: %s",
              qUtf8Printable(m_connectionName));
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            if (db.isOpen()) {
                db.close();
                qInfo("OrbDatabase::close: Database closed");
            }
        }
        qInfo("OrbDatabase::close: Removing database connection from Qt's registry: %s",
              qUtf8Printable(m_connectionName));
        QSqlDatabase::removeDatabase(m_connectionName);
        qInfo("OrbDatabase::close: Database connection removed successfully: %s",
              qUtf8Printable(m_connectionName));
    } else {
        qInfo("OrbDatabase::close: No database connection found for: %s",
              qUtf8Printable(m_connectionName));
    }
    m_initialised = false;
    qInfo("OrbDatabase::close: Done");
}

// Runs a query that the caller has prepared and bound. A failure is logged and emitted as
// sqlQueryFailure, so callers need to add only their own context.
bool OrbDatabase::exec(QSqlQuery* query)
{
    if (query->exec())
        return true;
    // In the message below, the numbers of the placeholders decide, not their position: the
    // statement is the third argument and fills %3 at the end, while the native code is the fourth
    // and fills %4 before it.
    const QSqlError error = query->lastError();
    // One pass over the placeholders, so that a "%n" inside the error or the statement is
    // never taken for a placeholder.
    const QString message
        = QStringLiteral("DB error: %1 (type: %2, native error code: %4)\n query: (%3)")
              .arg(error.text(), sqlErrorTypeName(error.type()), query->lastQuery(),
                   error.nativeErrorCode());
    qWarning("OrbDatabase::exec: %s", qUtf8Printable(message));
    emit sqlQueryFailure(message);
    return false;
}

// An unknown name is inserted with depth 0. The reference points into the hash and may become
// invalid when another name is added, so use it only within one call and do not store it.
int& OrbDatabase::depth() const
{
    thread_local QHash<QString, int> depths;
    return depths[m_connectionName];
}

// The depth rises only after the statement succeeded, so a failed begin() must not be followed by
// commit() or rollback(): inside an open transaction these would end the caller's level instead.
// Two calls followed by two commits run BEGIN IMMEDIATE (1), SAVEPOINT (2), RELEASE (1) and COMMIT
// (0).
bool OrbDatabase::begin(QSqlDatabase* db)
{
    int& level = depth();
    QSqlQuery query(*db);
    if (level > 0) {
        // All nested levels can share one name, because SQLite applies RELEASE and ROLLBACK TO to
        // the most recent savepoint of that name.
        if (query.exec(QStringLiteral("SAVEPOINT orb_nested"))) {
            ++level;
            return true;
        }
        qWarning("OrbDatabase::begin: savepoint: %s", qUtf8Printable(query.lastError().text()));
        return false;
    }
    // Issued as text because QSqlDatabase::transaction() sends a plain BEGIN, which takes the
    // write lock only at the first write.
    if (query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        level = 1;
        return true;
    }
    qWarning("OrbDatabase::begin: %s", qUtf8Printable(query.lastError().text()));
    return false;
}

// A failure leaves the depth as it was, so that a following rollback() still acts on the same
// level; commitOrRollback() depends on this.
bool OrbDatabase::commit(QSqlDatabase* db)
{
    int& level = depth();
    if (level > 1) {
        QSqlQuery query(*db);
        if (!query.exec(QStringLiteral("RELEASE SAVEPOINT orb_nested"))) {
            qWarning("OrbDatabase::commit: release: %s", qUtf8Printable(query.lastError().text()));
            return false;
        }
        --level;
        return true;
    }
    if (!db->commit())
        return false;
    level = 0;
    return true;
}

bool OrbDatabase::rollback(QSqlDatabase* db)
{
    int& level = depth();
    if (level > 1) {
        QSqlQuery query(*db);
        const bool undone = query.exec(QStringLiteral("ROLLBACK TO SAVEPOINT orb_nested"));
        if (!undone)
            qWarning("OrbDatabase::rollback: %s", qUtf8Printable(query.lastError().text()));
        // ROLLBACK TO undoes the changes but leaves the savepoint in place. Without the release it
        // would stay on SQLite's stack while the counter goes down, and the next nested call would
        // hit the wrong one.
        const bool released = query.exec(QStringLiteral("RELEASE SAVEPOINT orb_nested"));
        --level;
        return undone && released;
    }
    // Set before the attempt, so the counter returns to 0 even when the driver reports a failed
    // rollback.
    level = 0;
    return db->rollback();
}

// Ends the current level in both cases. After a false result the caller must not roll back again,
// since that would reach the enclosing level.
bool OrbDatabase::commitOrRollback(QSqlDatabase* db)
{
    if (commit(db))
        return true;
    qCritical("OrbDatabase::commitOrRollback: commit failed");
    if (!rollback(db))
        qCritical("OrbDatabase::commitOrRollback: rollback failed");
    return false;
}

// SQLite counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so call this
// directly after the write in question. On false, count keeps its old value.
bool OrbDatabase::changes(int& count)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.isValid()) {
        qCritical("OrbDatabase::changes: not valid: %s", qUtf8Printable(m_connectionName));
        return false;
    }
    if (!db.isOpen()) {
        qCritical("OrbDatabase::changes: not open: %s", qUtf8Printable(m_connectionName));
        return false;
    }
    QSqlQuery query(db);
    if (query.prepare(QStringLiteral("SELECT changes()")) && query.exec() && query.next()) {
        bool ok = false;
        const int value = query.value(0).toInt(&ok);
        if (ok && value != -1) {
            count = value;
            return true;
        }
    }
    return false;
}

// Reads milliseconds since the epoch. 1000 becomes one second after the start of 1970 UTC, while
// null, text that is no number, zero and negative values give an invalid QDateTime.
QDateTime OrbDatabase::getDateTime(QVariant value)
{
    if (value.isNull())
        return QDateTime();
    bool ok = false;
    const qint64 ms = value.toLongLong(&ok);
    if (!ok) {
        qWarning("OrbDatabase::getDateTime - cannot convert to long long -> returning default "
                 "constructed QDateTime");
        return QDateTime();
    }
    if (ms > 0)
        return QDateTime::fromMSecsSinceEpoch(ms);
    return QDateTime();
}

// quick_check returns the single row "ok" or a list of problems, so the first row is enough to
// decide. It is faster than the full integrity check because it does not compare indexes with
// their tables.
bool OrbDatabase::integrityCheck(QSqlDatabase* db)
{
    QSqlQuery query(*db);
    if (query.exec(QStringLiteral("PRAGMA quick_check;")) && query.next()
        && query.value(0).toString() == QLatin1String("ok")) {
        qInfo("OrbDatabase::integrityCheck successful");
        return true;
    }
    qCritical("OrbDatabase::integrityCheck: failed for: %s error: %s",
              qUtf8Printable(db->databaseName()), qUtf8Printable(db->lastError().text()));
    return false;
}

// Looks the connection up by name, so it sees the same transaction as the caller's handle. An
// empty list can mean an empty file, a closed connection or a failed query. SQLite's own tables,
// such as sqlite_sequence, can be in the list.
QList<QString> OrbDatabase::getAllTables()
{
    QList<QString> tables;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.isValid()) {
        qCritical("OrbDatabase::getAllTables: not valid: %s", qUtf8Printable(m_connectionName));
        return tables;
    }
    if (!db.isOpen()) {
        qCritical("OrbDatabase::getAllTables: not open: %s", qUtf8Printable(m_connectionName));
        return tables;
    }
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"))) {
        while (query.next())
            tables.append(query.value(0).toString());
    }
    return tables;
}

// Picks its row by the same ordering as readVersion(), so both describe the same record. On
// failure or without rows the result is a default DeviceInfo, not an error.
DeviceInfo OrbDatabase::getDeviceInfo(QSqlDatabase* db)
{
    QSqlQuery query(*db);
    if (!query.prepare(QStringLiteral("select id, db_version, device_id, device_name, "
                                      "creation_time, parameters from db_info order by "
                                      "creation_time desc limit 1")))
        qWarning("OrbDatabase::getDeviceInfo: prepare failed");
    if (!exec(&query))
        qWarning("OrbDatabase::getDeviceInfo: exec failed");
    // A failed query is not active, which skips the reading and leads to the empty result. Columns
    // 1 to 5 go to the constructor in the order of the select; column 0, the row id, is set
    // separately.
    if (query.isActive() && query.next()) {
        DeviceInfo info(query.value(1).toString(), query.value(2).toString(),
                        query.value(3).toString(), query.value(4).toString(),
                        query.value(5).toByteArray());
        info.setId(query.value(0).toLongLong());
        qInfo("OrbDatabase::getDeviceInfo: current db_info: id:%lld db_version:%s ts:'%s'",
              info.id(), qUtf8Printable(info.dbVersion()), qUtf8Printable(info.creationTS()));
        return info;
    }
    qWarning("OrbDatabase::getDeviceInfo: select returned no rows, returning empty info");
    return DeviceInfo();
}

QString OrbDatabase::sqlErrorTypeName(QSqlError::ErrorType type)
{
    switch (type) {
    case QSqlError::NoError:
        return QStringLiteral("NoError");
    case QSqlError::ConnectionError:
        return QStringLiteral("ConnectionError");
    case QSqlError::StatementError:
        return QStringLiteral("StatementError");
    case QSqlError::TransactionError:
        return QStringLiteral("TransactionError");
    case QSqlError::UnknownError:
        return QStringLiteral("UnknownError");
    }
    return QStringLiteral("unknown");
}

void OrbDatabase::encryptionProgress(long processedIncrement)
{
    emit encryptDatabaseProgress(processedIncrement);
}

// Backs up after a sync that processed something, even if only failures: (0, 3) leads to a backup,
// (0, 0) does not.
void OrbDatabase::on_syncFinished(int nDone, int nFailed)
{
    qInfo("OrbDatabase::on_syncFinished: nDone: %d nFailed: %d", nDone, nFailed);
    if (nDone < 1 && nFailed < 1)
        return;
    OrbConfig* config = OrbConfig::instance();
    // Both pointers are tested because the configuration is dereferenced for the backup below.
    if (!config || !config->appConfig()) {
        qWarning("OrbDatabase::on_syncFinished: database backup failed");
        return;
    }
    if (!DatabaseBackup::tryBackup(*config->appConfig(), databaseFile()))
        qWarning("OrbDatabase::on_syncFinished: database backup failed");
}
