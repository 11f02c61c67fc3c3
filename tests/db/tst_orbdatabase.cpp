/*
 * Opens real SQLite files through OrbDatabase and reads the outcome back mostly with the sqlite3
 * tool, outside the connection under test. initTestCase() runs first and keeps the column list of
 * a fresh file in m_freshColumns, which the migration rows later compare with. Older files are
 * built by the tool from LegacySchema statements, then init() either migrates them or refuses them
 * and leaves them unchanged. Other slots cover failure reports, stored times, row counts, nested
 * transactions and connection names. Slots that need a file use their own name in m_dir, so apart
 * from the reference list their order does not matter.
 */
#include "db/orbdatabase.h"
#include "db/userdao.h"
#include "dbtestutil.h"
#include "legacyschema.h"
#include "model/deviceinfoholder.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace DbTestUtil;

namespace {
// Every table column of a file, "table.column" sorted, as the sqlite3 tool reports them.
QString columnsOf(const QString& file)
{
    // The join runs table_info once for each table and gives lines such as "user.id INTEGER".
    // Sorting by that text hides the order of the columns, so a file whose columns were appended
    // later can still equal a fresh one. Defaults, constraints and indexes are not part of the
    // text and are not compared.
    return sqlite3(file,
                   QStringLiteral("SELECT m.name || '.' || p.name || ' ' || p.type FROM "
                                  "sqlite_master m JOIN pragma_table_info(m.name) p WHERE "
                                  "m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY 1"));
}

// One name per line, sorted. SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT
// brings along, are left out.
QString tablesOf(const QString& file)
{
    return sqlite3(file, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                        "AND name NOT LIKE 'sqlite_%' ORDER BY 1"));
}

// The statements a and b are sent as "BEGIN; a; b; COMMIT;" in a single run of the tool. The
// result starts as false, so it is true only if the tool's wrapper says so.
bool buildFile(const QString& file, const QStringList& statements)
{
    bool ok = false;
    sqlite3(file,
            QStringLiteral("BEGIN;\n") + statements.join(QStringLiteral(";\n"))
                + QStringLiteral(";\nCOMMIT;"),
            &ok);
    return ok;
}
} // namespace

class TestOrbDatabase : public QObject
{
    Q_OBJECT
private:
    // Deleted with everything in it when the test object goes.
    QTemporaryDir m_dir;
    // Empty until initTestCase() has run; read by the migration test only.
    QString m_freshColumns;

    QString newFile(const QString& name) { return m_dir.filePath(name + QStringLiteral(".db3")); }

private slots:
    // Qt Test calls this once before the other slots and runs none of them if it fails, so no
    // migration row is ever compared with a missing reference.
    void initTestCase()
    {
        QVERIFY2(sqlite3Available(), "the sqlite3 tool is needed");
        // The reference: a file this build creates from nothing.
        const QString file = newFile(QStringLiteral("reference"));
        OrbDatabase db(QStringLiteral("reference"), file);
        QVERIFY(db.init());
        db.close();
        m_freshColumns = columnsOf(file);
        // Two empty lists would compare equal too. One known column proves that the reference was
        // really read.
        QVERIFY(m_freshColumns.contains(QStringLiteral("user.id INTEGER")));
    }

    void newFileGetsCurrentSchemaAndDeviceRecord()
    {
        const QString file = newFile(QStringLiteral("new"));
        OrbDatabase db(QStringLiteral("new"), file);
        // Connected before init(), because a signal sent during the call would otherwise be
        // missed.
        QSignalSpy incompatible(&db, &OrbDatabase::incompatibleDatabase);
        QVERIFY(db.init());
        QVERIFY(db.isInitialised());
        QCOMPARE(incompatible.count(), 0);
        QCOMPARE(tablesOf(file).split(QLatin1Char('\n')),
                 (QStringList{"db_info", "file_safe", "fs_object", "sync_history",
                              "sync_history_object", "sync_setting", "user"}));
        // length() of a blob counts bytes: 132 here are the 264 hex digits the migration test
        // expects for renewed parameters.
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT count(*) || ' ' || db_version || ' ' || "
                                              "length(parameters) FROM db_info")),
                 QStringLiteral("1 2.0.4 132"));
        const QString deviceId = sqlite3(file, QStringLiteral("SELECT device_id FROM db_info"));
        // Checks the length and the alphabet only: 36 lower-case hex digits or hyphens, without
        // braces. Where the hyphens stand is not checked.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}$")).match(deviceId).hasMatch());
        // init() also publishes the record through the process-wide holder, and both must carry
        // the same id.
        QCOMPARE(DeviceInfoHolder::get().deviceId(), deviceId);
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT name FROM sqlite_master WHERE type = "
                                              "'index' ORDER BY 1")),
                 QStringLiteral("fs_object_parent\nfs_object_setting_object\n"
                                "fs_object_setting_path\nsync_history_object_timestamp"));
        // WAL mode is stored in the file itself, so a separate process sees it as well.
        QCOMPARE(sqlite3(file, QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
        // Read and write for the owner, nothing for the group or others.
        QCOMPARE(fileMode(file), 0600);
        // A second open changes nothing.
        db.close();
        // The same object is opened again after close(). A count of 1 afterwards shows that an
        // existing device record is reused and not inserted twice.
        QVERIFY(db.init());
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT count(*) FROM db_info")),
                 QStringLiteral("1"));
    }

    // The second column splits the versions: up to 2.0.0 the migration replaces the stored
    // parameters, from 2.0.1 on it must leave them alone.
    void migrationBringsEveryVersionToTheCurrentSchema_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("newParameters");
        QTest::newRow("0.2.8") << "0.2.8" << true;
        QTest::newRow("0.2.9") << "0.2.9" << true;
        QTest::newRow("1.0.0") << "1.0.0" << true;
        QTest::newRow("1.0.1") << "1.0.1" << true;
        QTest::newRow("1.0.2") << "1.0.2" << true;
        QTest::newRow("2.0.0") << "2.0.0" << true;
        QTest::newRow("2.0.1") << "2.0.1" << false;
        QTest::newRow("2.0.2") << "2.0.2" << false;
        QTest::newRow("2.0.3 with untyped user table") << "2.0.3" << false;
    }
    void migrationBringsEveryVersionToTheCurrentSchema()
    {
        QFETCH(QString, version);
        QFETCH(bool, newParameters);
        const QString file = newFile(QStringLiteral("migrate-") + version);
        // A fixture that cannot be built has to stop the row here, or init() would simply create a
        // fresh file and the schema comparison would pass for the wrong reason.
        QVERIFY(buildFile(file, LegacySchema::statementsFor(version)));

        OrbDatabase db(QStringLiteral("migrate"), file);
        QSignalSpy incompatible(&db, &OrbDatabase::incompatibleDatabase);
        QVERIFY(db.init());
        QCOMPARE(incompatible.count(), 0);

        QCOMPARE(sqlite3(file, QStringLiteral("SELECT db_version FROM db_info")),
                 QStringLiteral("2.0.4"));
        // Oracle: the same tables, columns and declared types as a file made from nothing.
        QCOMPARE(columnsOf(file), m_freshColumns);
        QCOMPARE(sqlite3(file, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));

        // The device record is kept; its parameters are renewed after the older versions.
        const QString params = sqlite3(file, QStringLiteral("SELECT hex(parameters) FROM db_info"));
        // Two hex digits stand for one byte, so 264 digits are the 132 bytes of a new file, while
        // "0102" is the two-byte value the fixture stored.
        if (newParameters)
            QCOMPARE(params.length(), 264);
        else
            QCOMPARE(params, QStringLiteral("0102"));
        // What init() publishes must describe the file after the migration: the old device id, the
        // new version and the parameters now stored. SQLite's hex() writes capitals and toHex()
        // small letters, hence the toUpper() below.
        const DeviceInfo published = DeviceInfoHolder::get();
        QCOMPARE(published.deviceId(), QStringLiteral("fixture-device"));
        QCOMPARE(published.dbVersion(), QStringLiteral("2.0.4"));
        QCOMPARE(published.parameters().toHex().toUpper(), params.toLatin1());

        // Data survives; the user table hands out a distinct id to each new user. A stored
        // record keeps its local time in milliseconds, with no finer time and no flag beside it:
        // it is read at the precision it was stored with and trusted as before.
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT path || ' ' || local_mtime || ' ' || "
                                              "ifnull(local_mtime_ns, 'NULL') || ' ' || "
                                              "ifnull(local_racy, 'NULL') FROM fs_object")),
                 QStringLiteral("docs/a.txt 1000 NULL NULL"));
        UserDao users(&db);
        bool found = false;
        User alice;
        QVERIFY(users.loadUser(QStringLiteral("alice"), QStringLiteral("srv"), alice, found));
        QVERIFY(found);
        // The fixture stores alice with id 7, and the migration must not renumber her.
        QCOMPARE(alice.id(), qint64(7));
        bool created = false;
        const User bob = users.createOrUpdate(QStringLiteral("bob"), QStringLiteral("srv"),
                                              &created);
        QVERIFY(created);
        const User carol = users.createOrUpdate(QStringLiteral("carol"), QStringLiteral("srv"),
                                                &created);
        QVERIFY(created);
        // Ids continue above the highest one in use, so bob gets at least 8 and carol more than
        // bob.
        QVERIFY(bob.id() > 7);
        QVERIFY(carol.id() > bob.id());
    }

    // The user table of the 2.0.3 fixture has no typed key and accepts ids that are missing,
    // repeated or zero. After the repair every row needs a positive id of its own, and no row may
    // be lost.
    void repairedUserTableGivesFreshIdsToRowsWithout()
    {
        const QString file = newFile(QStringLiteral("repair"));
        QStringList sql = LegacySchema::statementsFor(QStringLiteral("2.0.3"));
        // Together with the fixture's alice=7 this gives four rows, three of which need a new id:
        // dave has NULL, alice-dup repeats 7 and erin has 0.
        sql << "insert into user values (NULL, 'srv', 'dave', 0)"
            << "insert into user values (7, 'srv', 'alice-dup', 0)"
            << "insert into user values (0, 'srv', 'erin', 0)";
        QVERIFY(buildFile(file, sql));
        OrbDatabase db(QStringLiteral("repair"), file);
        QVERIFY(db.init());
        const QStringList rows
            = sqlite3(file, QStringLiteral("SELECT account_name || '=' || id FROM user ORDER BY "
                                           "account_name"))
                  .split(QLatin1Char('\n'));
        QCOMPARE(rows.size(), 4);
        // "alice" sorts before "alice-dup", so this is the row that held id 7 first. It keeps the
        // id and the duplicate has to move.
        QCOMPARE(rows[0], QStringLiteral("alice=7"));
        QSet<QString> ids;
        for (const QString& row : rows) {
            // A row still holding NULL would print as an empty line, because || with NULL gives
            // NULL. It then reads as 0 and fails the check below.
            const qint64 id = row.section(QLatin1Char('='), 1).toLongLong();
            QVERIFY2(id > 0, qPrintable(row));
            ids.insert(row.section(QLatin1Char('='), 1));
        }
        QCOMPARE(ids.size(), 4);
    }

    // Three ways to be refused: a version above 2.0.4, a migration step that fails and a device
    // table without a record.
    void refusedFilesStayAsTheyWere_data()
    {
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("storedVersion");
        QStringList newer = LegacySchema::statementsFor(QStringLiteral("3.0.0"));
        QTest::newRow("newer unknown version") << newer << "3.0.0";
        QStringList noQueue = LegacySchema::statementsFor(QStringLiteral("0.2.9"));
        // removeAll() compares whole strings, so this text must match the fixture's statement
        // exactly. If it did not, the table would stay, the migration would succeed and the row
        // would fail.
        noQueue.removeAll(QStringLiteral(
            "create table sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, setting_id INTEGER)"));
        QTest::newRow("0.2.9 whose step fails") << noQueue << "0.2.9";
        QStringList noRow = LegacySchema::statementsFor(QStringLiteral("2.0.3"));
        noRow << "DELETE FROM db_info";
        QTest::newRow("device table without rows") << noRow << "";
    }
    void refusedFilesStayAsTheyWere()
    {
        QFETCH(QStringList, statements);
        QFETCH(QString, storedVersion);
        const QString file = newFile(QStringLiteral("refused-") + QTest::currentDataTag());
        QVERIFY(buildFile(file, statements));
        // Taken before init(). In the row whose step fails, it shows that the changes made before
        // the failure were rolled back.
        const QString before = columnsOf(file);

        const QString name = QStringLiteral("refused");
        OrbDatabase db(name, file);
        QSignalSpy incompatible(&db, &OrbDatabase::incompatibleDatabase);
        QVERIFY(!db.init());
        QVERIFY(!db.isInitialised());
        // One report for each refused file, carrying the stored version first and the version this
        // build supports second.
        QCOMPARE(incompatible.count(), 1);
        QCOMPARE(incompatible.at(0).at(0).toString(), storedVersion);
        QCOMPARE(incompatible.at(0).at(1).toString(), QStringLiteral("2.0.4"));
        // Nobody can go on working on it through this connection.
        QVERIFY(!QSqlDatabase::contains(name));
        QCOMPARE(columnsOf(file), before);
        // An aggregate returns one row even from an empty table, so the file without a device
        // record still gives a line to compare.
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT ifnull(max(db_version), '') FROM db_info")),
                 storedVersion);
    }

    void failingStatementIsReportedWithItsText()
    {
        const QString file = newFile(QStringLiteral("exec"));
        OrbDatabase db(QStringLiteral("exec"), file);
        QVERIFY(db.init());
        QSignalSpy failures(&db, &OrbDatabase::sqlQueryFailure);
        QSqlQuery query(QSqlDatabase::database(db.connectionName()));
        // "%3" in the statement must not be taken for a placeholder of the message.
        const QString sql = QStringLiteral("INSERT INTO user (id, account_name) VALUES (1, '%3')");
        // The first insert goes straight through Qt and succeeds. The same statement run by
        // db.exec() then repeats id 1 and breaks the key.
        QVERIFY(query.exec(sql));
        QVERIFY(query.prepare(sql));
        QVERIFY(!db.exec(&query));
        QCOMPARE(failures.count(), 1);
        const QString message = failures.at(0).at(0).toString();
        // Fixes the whole layout of the message, from the driver's text to the statement. The dot
        // has to match line breaks too, since the driver's text may contain some.
        const QRegularExpression shape(QStringLiteral(
            "^DB error: .*UNIQUE.* \\(type: \\w+Error, native error code: \\d+\\)\n query: "
            "\\(INSERT INTO user \\(id, account_name\\) VALUES \\(1, '%3'\\)\\)$"),
                                       QRegularExpression::DotMatchesEverythingOption);
        QVERIFY2(shape.match(message).hasMatch(), qPrintable(message));
    }

    // Only a positive number counts as a time. Null and "abc" both convert to 0 and therefore fall
    // under the same rule as zero.
    void storedTimesReadBack_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("valid");
        QTest::newRow("zero") << QVariant(qint64(0)) << false;
        QTest::newRow("negative") << QVariant(qint64(-5)) << false;
        QTest::newRow("null") << QVariant(QMetaType::fromType<qint64>()) << false;
        QTest::newRow("text") << QVariant(QStringLiteral("abc")) << false;
        QTest::newRow("a time") << QVariant(qint64(1700000000123)) << true;
    }
    void storedTimesReadBack()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, valid);
        const QDateTime time = OrbDatabase::getDateTime(stored);
        QCOMPARE(time.isValid(), valid);
        if (valid)
            QCOMPARE(time.toMSecsSinceEpoch(), stored.toLongLong());
    }

    // The states go in as 3, 1, 3, 1 with ids 1 to 4. The DELETE takes ids 1 and 3 by state and id
    // 2 by number, so the answer is 3, not the 7 rows changed in all.
    void changesCountsRowsOfTheLastStatement()
    {
        OrbDatabase db(QStringLiteral("changes"), newFile(QStringLiteral("changes")));
        QVERIFY(db.init());
        QSqlQuery q(QSqlDatabase::database(db.connectionName()));
        for (int i = 0; i < 4; ++i)
            QVERIFY(q.exec(QStringLiteral("INSERT INTO sync_history (state) VALUES (%1)").arg(i % 2 ? 1 : 3)));
        QVERIFY(q.exec(QStringLiteral("DELETE FROM sync_history WHERE state = 3 OR id = 2")));
        int count = -1;
        QVERIFY(db.changes(count));
        QCOMPARE(count, 3);
    }

    // The outer write stores states 1 and 3, the inner one stores 2 between them. Undoing the
    // inner write removes only 2; undoing the outer one removes all three, even though the inner
    // one was committed.
    void nestedWritesJoinTheOpenTransaction_data()
    {
        QTest::addColumn<bool>("innerKept");
        QTest::addColumn<bool>("outerKept");
        QTest::addColumn<bool>("secondObject"); // the inner write through another object
        QTest::addColumn<QString>("rows"); // states stored in the end, as sqlite3 reads them
        QTest::newRow("both kept") << true << true << false << QStringLiteral("1\n2\n3");
        QTest::newRow("inner undone") << false << true << false << QStringLiteral("1\n3");
        QTest::newRow("outer undone") << true << false << false << QString();
        QTest::newRow("inner of another object undone")
            << false << true << true << QStringLiteral("1\n3");
        QTest::newRow("inner of another object kept")
            << true << true << true << QStringLiteral("1\n2\n3");
    }
    void nestedWritesJoinTheOpenTransaction()
    {
        QFETCH(bool, innerKept);
        QFETCH(bool, outerKept);
        QFETCH(bool, secondObject);
        QFETCH(QString, rows);
        const QString name
            = QStringLiteral("nested_%1").arg(QTest::currentDataTag()).replace(' ', '_');
        const QString file = newFile(name);
        OrbDatabase db(name, file);
        QVERIFY(db.init());
        OrbDatabase other(name, file); // a second store object on the same connection
        // other was never initialised and knows the connection by name only, so the nesting has to
        // be tracked for the connection and not for one object.
        OrbDatabase& inner = secondObject ? other : db;
        QSqlDatabase connection = QSqlDatabase::database(db.connectionName());
        QSqlQuery q(connection);
        const auto insert = [&q](int state) {
            return q.exec(
                QStringLiteral("INSERT INTO sync_history (state) VALUES (%1)").arg(state));
        };
        QVERIFY(db.begin(&connection));
        QVERIFY(insert(1));
        QVERIFY(inner.begin(&connection));
        QVERIFY(insert(2));
        // Ends the inner level only. The insert of 3 that follows belongs to the outer transaction
        // again, whichever way the inner one ended.
        QVERIFY(innerKept ? inner.commitOrRollback(&connection) : inner.rollback(&connection));
        QVERIFY(insert(3));
        // Nothing is visible outside before the outermost commit.
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT count(*) FROM sync_history")),
            QStringLiteral("0"));
        QVERIFY(outerKept ? db.commitOrRollback(&connection) : db.rollback(&connection));
        QCOMPARE(sqlite3(file, QStringLiteral("SELECT state FROM sync_history ORDER BY id")), rows);
        // The connection is out of every transaction: the next write stands alone.
        QVERIFY(db.begin(&connection));
        QVERIFY(insert(4));
        QVERIFY(db.commitOrRollback(&connection));
        QVERIFY(sqlite3(file, QStringLiteral("SELECT state FROM sync_history ORDER BY id"))
                    .endsWith(QStringLiteral("4")));
        // Frees the statement while the connection is still there. q and connection are declared
        // after db, so they are also destroyed before it; Qt warns when a connection is removed
        // while something still uses it.
        q.finish();
    }

    // The second init() must accept a connection that is already registered under its name.
    // Closing either object removes it for both, so the later close() has to cope with finding
    // nothing.
    void sameNameTwiceOnOneThreadSharesTheNewConnection()
    {
        const QString file = newFile(QStringLiteral("twice"));
        OrbDatabase first(QStringLiteral("twice"), file);
        OrbDatabase second(QStringLiteral("twice"), file);
        QVERIFY(first.init());
        QVERIFY(second.init());
        QVERIFY(QSqlDatabase::database(QStringLiteral("twice")).isOpen());
        first.close();
        QVERIFY(!QSqlDatabase::contains(QStringLiteral("twice")));
        second.close(); // nothing left to remove: logs only
    }

    // The name belongs to a connection registered by someone else. An object that never ran init()
    // must not remove it, neither in close() nor in its destructor, which is why the object has
    // its own scope.
    void closeWithoutInitLeavesRegistryAlone()
    {
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
        {
            OrbDatabase db(QStringLiteral("foreign"), newFile(QStringLiteral("foreign")));
            db.close();
        }
        QVERIFY(QSqlDatabase::contains(QStringLiteral("foreign")));
        QSqlDatabase::removeDatabase(QStringLiteral("foreign"));
    }

    // A Qt database connection may be used only on the thread that made it, so the name is the
    // base plus the address of the current thread object in decimal.
    void threadConnectionNameCarriesTheThread()
    {
        const QString name = OrbDatabase::threadConnectionName(QStringLiteral("orbdbconn_thread"));
        QCOMPARE(name, QStringLiteral("orbdbconn_thread_%1")
                           .arg(quintptr(static_cast<void*>(QThread::currentThread()))));
    }
};

QTEST_GUILESS_MAIN(TestOrbDatabase)
#include "tst_orbdatabase.moc"
