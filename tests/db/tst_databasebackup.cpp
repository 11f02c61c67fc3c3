/*
 * Checks how backups of a SQLite database are made, rotated, protected and cleaned up. Each case
 * builds its files in its own temporary folder, passes the time in as a number where rotation
 * matters, and then compares file contents, modes and names. Backups are read with the sqlite3
 * tool, so the result does not depend on the connections of this process. The settings fake shows
 * whether a rotation was recorded, and the collected log shows why backups were kept.
 */
#include "core/migration.h"
#include "core/moverecord.h"
#include "db/databasebackup.h"
#include "db/databasebackuptemporaryfile.h"
#include "dbtestutil.h"
#include "fakeappconfig.h"
#include "logcollector.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace DbTestUtil;

namespace {
const QString rotationKey = QStringLiteral("app/last_db_rotation_timestamp");
const qint64 now = 1700000000; // a fixed clock for the rotation cases

// A small SQLite file holding one marker row.
bool makeDatabase(const QString& file, const QString& marker)
{
    // The marker names the connection and also goes into the SQL text as it is, so it must not
    // contain a single quote.
    const QString name = QStringLiteral("make_") + marker;
    bool ok = false;
    {
        // The inner block destroys the connection object and the query before removeDatabase()
        // runs; Qt warns about a connection still in use otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            // Works on a new file and on one made earlier: the table is kept and its row replaced,
            // so a test can call this again to change the content of the same database.
            ok = q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS marker (v TEXT)"))
                && q.exec(QStringLiteral("DELETE FROM marker"))
                && q.exec(QStringLiteral("INSERT INTO marker VALUES ('%1')").arg(marker));
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

QString generation(const QString& db, int n)
{
    // For "orb.db3" and 2 this is "orb.db3.2.bak". Generation 1 is the newest, and higher numbers
    // are older.
    return db + QLatin1Char('.') + QString::number(n) + QStringLiteral(".bak");
}
} // namespace

// Each private slot is a test case, and a slot ending in _data supplies the rows for the slot of
// the same name. A failed check returns from its slot at once, so the checks after it do not run
// for that row.
class TestDatabaseBackup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A failure in initTestCase() keeps the other cases from running, so a missing tool shows
        // up as one clear message.
        QVERIFY2(sqlite3Available(), "the sqlite3 tool is needed");
        testsupport::installLogCollector();
    }

    void rotationFollowsTheClock_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<qint64>("lastRotation");
        QTest::addColumn<bool>("rotates");
        // The rows pin the limit at 86400 seconds, inclusive: an age of 86399 keeps the
        // generations, 86400 rotates them. A time in the future gives an age of -3600, which is
        // below the limit. A stored -1 gives an age of 1700000001 and rotates.
        QTest::newRow("first backup ever") << false << qint64(0) << true;
        QTest::newRow("23 hours later") << true << now - 23 * 3600 << false;
        QTest::newRow("one second short of a day") << true << now - 86399 << false;
        QTest::newRow("24 hours later") << true << now - 86400 << true;
        QTest::newRow("rotation time in the future") << true << now + 3600 << false;
        QTest::newRow("negative rotation time") << true << qint64(-1) << true;
    }
    void rotationFollowsTheClock()
    {
        QFETCH(bool, stored);
        QFETCH(qint64, lastRotation);
        QFETCH(bool, rotates);

        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        QVERIFY(makeDatabase(db, QStringLiteral("current")));
        const QString bak = db + QStringLiteral(".bak");
        // Each older file gets a text of its own, so that the checks can tell which file ended up
        // under which name.
        QVERIFY(writeFile(bak, "previous"));
        for (int n = 1; n <= 5; ++n)
            QVERIFY(writeFile(generation(db, n), "gen" + QByteArray::number(n)));

        FakeAppConfig config;
        // Without a stored value the settings fake answers 0, which is also this row's
        // lastRotation.
        if (stored)
            config.setProperty(rotationKey, lastRotation, true);
        // The write that set up the case must not count as one made by the backup.
        config.writes = 0;

        QVERIFY(DatabaseBackup::tryBackup(config, db, now));

        // The new backup is a whole database with the current content, owner-only.
        QCOMPARE(sqlite3(bak, QStringLiteral("SELECT v FROM marker")), QStringLiteral("current"));
        QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(fileMode(bak), 0600);
        // Everything moves up by one: "previous" becomes generation 1, "gen1" becomes generation
        // 2, and so on to "gen4" as generation 5. The old "gen5" drops out.
        if (rotates) {
            QCOMPARE(readFile(generation(db, 1)), QByteArray("previous"));
            for (int n = 2; n <= 5; ++n)
                QCOMPARE(readFile(generation(db, n)), "gen" + QByteArray::number(n - 1));
            QCOMPARE(config.getProperty(rotationKey, true).toLongLong(), now);
        } else {
            // Without a rotation the new backup replaces "previous", which is kept nowhere. The
            // stored time stays too, even when it lies in the future.
            for (int n = 1; n <= 5; ++n)
                QCOMPARE(readFile(generation(db, n)), "gen" + QByteArray::number(n));
            QCOMPARE(config.writes, 0);
            QCOMPARE(config.getProperty(rotationKey, true).toLongLong(), lastRotation);
        }
        // Five generations are the limit, and no snapshot is left under its temporary name.
        QVERIFY(!QFileInfo::exists(generation(db, 6)));
        QCOMPARE(filesMatching(dir.path(), QStringLiteral("*.tmp")), QStringList());
    }

    void backupOfTheDayReplacesTheBackupAndKeepsGenerations()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        FakeAppConfig config;
        QVERIFY(makeDatabase(db, QStringLiteral("morning")));
        // There is no earlier backup to move here, but the rotation time is recorded as now.
        QVERIFY(DatabaseBackup::tryBackup(config, db, now));
        QVERIFY(makeDatabase(db, QStringLiteral("evening")));
        // 43200 seconds after the rotation is less than a day, so "morning" is overwritten and
        // does not become a generation.
        QVERIFY(DatabaseBackup::tryBackup(config, db, now + 12 * 3600));
        const QString bak = db + QStringLiteral(".bak");
        QCOMPARE(sqlite3(bak, QStringLiteral("SELECT v FROM marker")), QStringLiteral("evening"));
        QVERIFY(!QFileInfo::exists(generation(db, 1)));
        QVERIFY(makeDatabase(db, QStringLiteral("next day")));
        // A full day after the first backup, but only half a day after the second. It rotates only
        // because the second one left the rotation time alone.
        QVERIFY(DatabaseBackup::tryBackup(config, db, now + 86400));
        QCOMPARE(sqlite3(generation(db, 1), QStringLiteral("SELECT v FROM marker")),
            QStringLiteral("evening"));
        QCOMPARE(sqlite3(bak, QStringLiteral("SELECT v FROM marker")), QStringLiteral("next day"));
        // A backup keeps its owner-only mode when it becomes a generation.
        QCOMPARE(fileMode(generation(db, 1)), 0600);
    }

    void failedSnapshotKeepsBackupsAndRotationTime_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::newRow("no database file") << QByteArray() << false;
        // These bytes have no SQLite header, so the file can be found and opened but not read as a
        // database.
        QTest::newRow("not a database") << QByteArray(4096, 'x') << true;
    }
    void failedSnapshotKeepsBackupsAndRotationTime()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        if (exists)
            QVERIFY(writeFile(db, content));
        const QString bak = db + QStringLiteral(".bak");
        QVERIFY(writeFile(bak, "previous"));
        QVERIFY(writeFile(generation(db, 1), "gen1"));
        FakeAppConfig config;

        QVERIFY(!DatabaseBackup::tryBackup(config, db, now));

        // No rotation time is stored, so a rotation would be due. The files must still be in their
        // places, since moving them for a snapshot that failed would use up a generation for
        // nothing.
        QCOMPARE(readFile(bak), QByteArray("previous"));
        QCOMPARE(readFile(generation(db, 1)), QByteArray("gen1"));
        QVERIFY(!QFileInfo::exists(generation(db, 2)));
        QVERIFY(!config.contains(rotationKey));
        QCOMPARE(filesMatching(dir.path(), QStringLiteral("*.tmp")), QStringList());
    }

    void failedMoveKeepsPreviousBackupAndRecordsNoRotation()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        QVERIFY(makeDatabase(db, QStringLiteral("current")));
        // A non-empty folder where the backup belongs: the snapshot cannot be moved there.
        const QString bak = db + QStringLiteral(".bak");
        QVERIFY(QDir().mkpath(bak + QStringLiteral("/inside")));
        QVERIFY(writeFile(generation(db, 1), "gen1"));
        FakeAppConfig config;
        // An hour ago, so no rotation is due. The folder at the backup's name is then not moved
        // aside as a generation, and the move of the snapshot is the step that fails.
        config.setProperty(rotationKey, now - 3600, true);
        config.writes = 0;

        QVERIFY(!DatabaseBackup::tryBackup(config, db, now));

        QVERIFY(QFileInfo(bak + QStringLiteral("/inside")).isDir());
        QCOMPARE(readFile(generation(db, 1)), QByteArray("gen1"));
        QCOMPARE(config.writes, 0);
        QCOMPARE(filesMatching(dir.path(), QStringLiteral("*.tmp")), QStringList());
    }

    void backupWhileAnotherThreadWritesIsConsistent()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        {
            QSqlDatabase setup
                = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
            setup.setDatabaseName(db);
            QVERIFY(setup.open());
            QSqlQuery q(setup);
            // The journal mode is stored in the database file, so the writer's connection uses it
            // as well. With WAL, reading for a snapshot and writing can go on at the same time.
            QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE a (n INTEGER, pad TEXT)")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE b (n INTEGER, pad TEXT)")));
            setup.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("setup"));

        // The writer keeps count(a) == count(b) at every commit.
        QAtomicInt stop(0);
        QAtomicInt commits(0);
        QAtomicInt failures(0);
        // The connection is opened inside the thread because a Qt SQL connection may be used only
        // by the thread that created it. The lambda captures locals by reference, so the thread
        // has to end before this test returns.
        QThread* writer = QThread::create([&]() {
            const QString name = QStringLiteral("writer");
            {
                QSqlDatabase w = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                w.setDatabaseName(db);
                // Waits up to ten seconds for a lock held by another connection instead of failing
                // at once.
                w.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
                if (!w.open()) {
                    failures.ref();
                    return;
                }
                QSqlQuery q(w);
                // Saves the wait for the disk at each commit, which gives more commits during a
                // snapshot.
                q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
                // Long rows make the file grow quickly, so a snapshot has many pages to copy while
                // the writer goes on.
                const QString pad(2000, QLatin1Char('p'));
                int n = 0;
                // Goes on until it is told to stop and has also done at least 50 rounds.
                while (!stop.loadRelaxed() || commits.loadRelaxed() < 50) {
                    // Takes the write lock at the start, so waiting for it happens here and not
                    // between the two inserts.
                    bool ok = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
                    // Each step runs only if the one before it worked. A failure at any step, the
                    // commit included, leads to the rollback below, so no row of a without its
                    // partner in b is kept.
                    ok = ok
                        && q.exec(
                            QStringLiteral("INSERT INTO a VALUES (%1, '%2')").arg(n).arg(pad));
                    ok = ok
                        && q.exec(
                            QStringLiteral("INSERT INTO b VALUES (%1, '%2')").arg(n).arg(pad));
                    ok = ok && q.exec(QStringLiteral("COMMIT"));
                    if (!ok) {
                        failures.ref();
                        q.exec(QStringLiteral("ROLLBACK"));
                    }
                    // Failed rounds count too, so the waits in the main thread come to an end; the
                    // failure counter decides the result afterwards.
                    commits.ref();
                    ++n;
                }
                w.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
        writer->start();
        FakeAppConfig config;
        QStringList results;
        for (int i = 0; i < 5; ++i) {
            // Waits for more than 20 rounds, then 40, up to 100, so that the writer is at work and
            // each snapshot has new rows to find.
            QTRY_VERIFY_WITH_TIMEOUT(commits.loadRelaxed() > 20 * (i + 1), 60000);
            // The times are only seconds apart, so just the first call is due to rotate, and the
            // later ones replace the same backup.
            QVERIFY(DatabaseBackup::tryBackup(config, db, now + i));
            const QString bak = db + QStringLiteral(".bak");
            QCOMPARE(sqlite3(bak, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
            // Prints both counts in one line, such as "37 37". They differ if the snapshot caught
            // one insert of a transaction without the other.
            const QString counts = sqlite3(bak,
                QStringLiteral(
                    "SELECT (SELECT count(*) FROM a) || ' ' || (SELECT count(*) FROM b)"));
            const QStringList parts = counts.split(QLatin1Char(' '));
            QCOMPARE(parts.size(), 2);
            QCOMPARE(parts[0], parts[1]);
            QVERIFY(parts[0].toInt() > 0);
            results << parts[0];
        }
        stop.storeRelaxed(1);
        // A QThread must have finished before it is deleted.
        QVERIFY(writer->wait(60000));
        delete writer;
        QCOMPARE(failures.loadRelaxed(), 0);
        // The writer really went on between the snapshots.
        QVERIFY(results.first().toInt() < results.last().toInt());
    }

    // A backup killed in the middle leaves its snapshot, and the rollback journal SQLite keeps
    // while it writes one; nothing else beside the database is a leftover.
    void leftoverSnapshotsAreRemovedAndNothingElse_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        // A snapshot's name is the database's file name, ".bkp-", 32 hexadecimal digits and
        // ".tmp". The rows below change one part at a time to show that the whole name has to
        // match.
        const QString snapshot = QStringLiteral("orb.db3.bkp-0123456789abcdef0123456789abcdef.tmp");
        QTest::newRow("a snapshot") << snapshot << true;
        QTest::newRow("its rollback journal") << snapshot + QStringLiteral("-journal") << true;
        QTest::newRow("the database's log") << QStringLiteral("orb.db3-wal") << false;
        QTest::newRow("the backup") << QStringLiteral("orb.db3.bak") << false;
        QTest::newRow("an older backup") << QStringLiteral("orb.db3.1.bak") << false;
        // The text in front shows that the match has to begin at the start of the name.
        QTest::newRow("another database's snapshot") << QStringLiteral("x") + snapshot << false;
        QTest::newRow("not an id") << QStringLiteral("orb.db3.bkp-notanid.tmp") << false;
        QTest::newRow("a longer name") << snapshot + QStringLiteral(".keep") << false;
        // In many regular expressions "$" also matches before a final line feed, so this row fails
        // for a pattern that ends that way.
        QTest::newRow("a line feed after it") << snapshot + QStringLiteral("\n") << false;
        QTest::newRow("a space after it") << snapshot + QStringLiteral(" ") << false;
        QTest::newRow("a line feed after its journal")
            << snapshot + QStringLiteral("-journal\n") << false;
    }
    void leftoverSnapshotsAreRemovedAndNothingElse()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        QVERIFY(makeDatabase(db, QStringLiteral("current")));
        QVERIFY(writeFile(dir.filePath(name), "x"));
        // The return value is the number of files removed.
        QCOMPARE(DatabaseBackupTemporaryFile::removeLeftovers(db), removed ? 1 : 0);
        QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed);
        QCOMPARE(sqlite3(db, QStringLiteral("SELECT v FROM marker")), QStringLiteral("current"));
    }

    // Once a start has moved a database, what its backups left beside it goes, by whole names;
    // a person's files of like names stay, and so does everything while the database is there.
    void backupsOfAMovedDatabaseAreRemoved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        const QString snapshot = QStringLiteral("old.db3.bkp-0123456789abcdef0123456789abcdef.tmp");
        QTest::newRow("the backup") << QStringLiteral("old.db3.bak") << true;
        QTest::newRow("the first generation") << QStringLiteral("old.db3.1.bak") << true;
        QTest::newRow("the last generation") << QStringLiteral("old.db3.5.bak") << true;
        QTest::newRow("a snapshot") << snapshot << true;
        QTest::newRow("its rollback journal") << snapshot + QStringLiteral("-journal") << true;
        // Backups keep generations 1 to 5, so a file numbered 6 cannot come from them.
        QTest::newRow("past the generations") << QStringLiteral("old.db3.6.bak") << false;
        QTest::newRow("a longer name") << QStringLiteral("old.db3.bak.mine") << false;
        QTest::newRow("a space after it") << QStringLiteral("old.db3.bak ") << false;
        QTest::newRow("a line feed after it") << QStringLiteral("old.db3.bak\n") << false;
        QTest::newRow("another database's") << QStringLiteral("orb.db3.bak") << false;
    }
    void backupsOfAMovedDatabaseAreRemoved()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString old = dir.filePath(QStringLiteral("old.db3"));
        const QString current = dir.filePath(QStringLiteral("orb.db3"));
        QVERIFY(makeDatabase(old, QStringLiteral("old")));
        QVERIFY(writeFile(dir.filePath(name), "x"));
        // The old database is still in its place, so nothing is removed, not even a file whose
        // name matches.
        QCOMPARE(DatabaseBackup::removeBackupsOf(old, current), 0);
        QVERIFY(QFileInfo::exists(dir.filePath(name)));
        // The move leaves a record beside the old name, which the next call needs in order to know
        // that the database went to the current place.
        QCOMPARE(Migration::migrateFile(old, current), Migration::Outcome::Done);
        QCOMPARE(DatabaseBackup::removeBackupsOf(old, current), removed ? 1 : 0);
        QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed);
        QCOMPARE(sqlite3(current, QStringLiteral("SELECT v FROM marker")), QStringLiteral("old"));
        // The record is gone in each row, also where there was no backup to remove.
        QVERIFY(!QFileInfo::exists(old + MoveRecord::Suffix));
    }

    // The backups beside an old name go only with a database that a start moved to the current
    // place, or deleted there as a duplicate of the database the current place holds. Where it
    // went by other hands, or the current place no longer holds what went there, they may be
    // all that is left of it: they stay, and one line names them and says why.
    void backupsGoOnlyWithADatabaseThatWentToTheCurrentPlace_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("why"); // of the line that keeps them
        // The paths are known only once the test has made its folder, so {current} and {record}
        // are filled in there.
        const QString notByAStart = QStringLiteral("no start of the service moved it to {current}");
        QTest::newRow("moved by a start") << "moved" << true << QString();
        // An earlier version deleted an old database beside any database at the current place,
        // and recorded so: the two may have been two databases.
        QTest::newRow("deleted as a duplicate by an earlier version")
            << "deleted" << false
            << QStringLiteral("a start of an earlier version deleted it as a duplicate of the "
                              "database at {current} without telling whether the two were the "
                              "same");
        QTest::newRow("moved by a start killed before the clean-up")
            << "moved, clean-up killed" << true << QString();
        QTest::newRow("moved away by hand") << "by hand" << false << notByAStart;
        QTest::newRow("a link removed by hand") << "link removed" << false << notByAStart;
        QTest::newRow("moved, then another database at the current place")
            << "replaced" << false
            << QStringLiteral("{current} no longer holds the database that went there from it");
        QTest::newRow("a record cut short")
            << "cut short" << false << QStringLiteral("its record {record} cannot be read");
    }
    void backupsGoOnlyWithADatabaseThatWentToTheCurrentPlace()
    {
        QFETCH(QString, how);
        QFETCH(bool, removed);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString old = dir.filePath(QStringLiteral("old.db3"));
        const QString current = dir.filePath(QStringLiteral("config/orb.db3"));
        const QString record = old + MoveRecord::Suffix;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("config"))));
        QVERIFY(makeDatabase(old, QStringLiteral("old")));
        // One file of each kind: the backup, a generation and a snapshot. The expected log line
        // below picks them by their index here.
        const QStringList backups { old + QStringLiteral(".bak"), generation(old, 1),
            old + QStringLiteral(".bkp-0123456789abcdef0123456789abcdef.tmp") };
        for (const QString& backup : backups)
            QVERIFY(writeFile(backup, backup.toUtf8()));
        // These four cases begin with a real move, which writes the record; the two that spoil
        // something do so further down.
        if (how == QLatin1String("moved") || how == QLatin1String("moved, clean-up killed")
            || how == QLatin1String("replaced") || how == QLatin1String("cut short")) {
            QCOMPARE(Migration::migrateFile(old, current), Migration::Outcome::Done);
        } else if (how == QLatin1String("deleted")) {
            // The record as that version wrote it: "deleted", then the device, inode and birth
            // time of the current place's file.
            QVERIFY(makeDatabase(current, QStringLiteral("current")));
            // Unlike stat(), statx() can report the birth time. Not every file system has one, so
            // stx_mask is checked before the value is used, and -1 with 0 is written in its place.
            struct statx info = {};
            QCOMPARE(::statx(AT_FDCWD, QFile::encodeName(current).constData(), 0,
                         STATX_INO | STATX_BTIME, &info),
                0);
            // The device number has the major part in the upper 32 bits and the minor part in the
            // lower: major 8 and minor 1 give 34359738369.
            QVERIFY(writeFile(record,
                QStringLiteral("deleted %1 %2 %3 %4\n")
                    .arg((quint64(info.stx_dev_major) << 32) | info.stx_dev_minor)
                    .arg(info.stx_ino)
                    .arg(info.stx_mask & STATX_BTIME ? qint64(info.stx_btime.tv_sec) : -1)
                    .arg(info.stx_mask & STATX_BTIME ? info.stx_btime.tv_nsec : 0)
                    .toUtf8()));
            // The old name has to be free, since backups stay for as long as a database is there.
            QVERIFY(QFile::remove(old));
        } else if (how == QLatin1String("by hand")) {
            // The right file is now at the current place, but no record says that a start put it
            // there, so the backups stay.
            QVERIFY(QFile::rename(old, current));
        } else {
            // The database lives on as kept.db3, and the old name is a link to it that is then
            // deleted. In the end the old name is free, there is no record, and the current place
            // is empty.
            QVERIFY(QFile::rename(old, dir.filePath(QStringLiteral("kept.db3"))));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("kept.db3")), old));
            QVERIFY(QFile::remove(old));
        }
        if (how == QLatin1String("moved, clean-up killed")) {
            // The record outlasts a clean-up cut off after the first backup went.
            QVERIFY(QFile::remove(backups.first()));
        } else if (how == QLatin1String("replaced")) {
            // The new file has the right name, but it is not the one the record describes.
            QVERIFY(QFile::remove(current));
            QVERIFY(makeDatabase(current, QStringLiteral("another")));
        } else if (how == QLatin1String("cut short")) {
            // Empties the record, so that it exists but says nothing.
            QVERIFY(writeFile(record, QByteArray()));
        }
        const bool cutOff = how == QLatin1String("moved, clean-up killed");
        // The result is dropped because only the lines logged by the next call matter.
        testsupport::takeLog();
        const int went = DatabaseBackup::removeBackupsOf(old, current);
        const QStringList log = testsupport::takeLog();
        for (const QString& backup : backups)
            QCOMPARE(QFileInfo::exists(backup), !removed && !(cutOff && backup == backups.first()));
        // All three backups are counted, or two when the first had already gone in the clean-up
        // that was cut off. Where they stay the count is 0.
        QCOMPARE(went, removed ? int(backups.size()) - (cutOff ? 1 : 0) : 0);
        if (removed) {
            // A finished clean-up takes the record along. Until then the record lets a later start
            // carry on with a clean-up that was cut off.
            QVERIFY(!QFileInfo::exists(record));
            return;
        }
        // The line lists the snapshot first, then the backup, then the generation, which is why
        // the indexes are 2, 0 and 1.
        const QString line
            = QStringLiteral("DatabaseBackup::removeBackupsOf: %1 is gone, but %2: "
                             "its backups stay, as they may be all that is left "
                             "of it: %3")
                  .arg(old, QString(why).replace("{current}", current).replace("{record}", record),
                      QStringList { backups.at(2), backups.at(0), backups.at(1) }.join(
                          QLatin1String(", ")));
        QVERIFY2(log.contains(line), qPrintable(log.join(QLatin1Char('\n'))));
        // Nothing changes at a later start either.
        QCOMPARE(DatabaseBackup::removeBackupsOf(old, current), 0);
        for (const QString& backup : backups)
            QVERIFY(QFileInfo::exists(backup));
    }

    void snapshotOfAKilledBackupIsRemoved()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        QVERIFY(makeDatabase(db, QStringLiteral("current")));
        QString left;
        {
            // The snapshot under the name a backup gives it, as a killed one leaves it.
            DatabaseBackupTemporaryFile snapshot(db);
            QVERIFY(snapshot.ok());
            left = snapshot.fileName();
            // The snapshot's file goes when the object is destroyed at the end of this block, so a
            // copy is put aside first.
            QVERIFY(QFile::copy(left, dir.filePath(QStringLiteral("kept"))));
        }
        // QFile::rename() does not overwrite, so this also shows that the object had removed its
        // own file.
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("kept")), left));
        QCOMPARE(sqlite3(left, QStringLiteral("SELECT v FROM marker")), QStringLiteral("current"));
        // Ties the two sides together: the name a snapshot gets has to be one that the clean-up
        // recognises.
        QCOMPARE(DatabaseBackupTemporaryFile::removeLeftovers(db), 1);
        QVERIFY(!QFileInfo::exists(left));
        // The folder holds the database and nothing else, so no journal or copy was left either.
        QCOMPARE(
            QDir(dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("orb.db3") });
    }

    void updatePermissionsMakesFilesOwnerOnly()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("orb.db3"));
        // Generation 1 is missing before generation 2, so a gap in the numbers must not end the
        // work early.
        const QStringList present
            = { db, db + QStringLiteral(".bak"), generation(db, 2), db + QStringLiteral("-wal") };
        for (const QString& file : present) {
            QVERIFY(writeFile(file, "x"));
            // Set explicitly, since the mode of a new file depends on the umask and could already
            // be 0600.
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        }
        QVERIFY(DatabaseBackup::updatePermissions(db));
        for (const QString& file : present)
            QCOMPARE(fileMode(file), 0600);
        // Missing generations are no failure and are not created.
        QVERIFY(!QFileInfo::exists(generation(db, 1)));
        // A second call on files that are already owner-only succeeds as well.
        QVERIFY(DatabaseBackup::updatePermissions(db));
    }
};

// Runs the cases with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDatabaseBackup)
#include "tst_databasebackup.moc"
