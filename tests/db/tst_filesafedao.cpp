/*
 * Checks how FileSafeDao merges a fetched list of safes into the database and how SyncSettingsDao
 * stores the settings that refer to them. Stored safes and settings belong to the session's
 * current user, so init opens a new database, resets OrbSession and signs in alice before a test
 * adds anything. Tests then write through the DAOs and compare the tables as text, read from the
 * database file. A safe missing from a fetched list also affects its settings and their file
 * objects, which is why many tests store all three.
 */
#include "dbtestutil.h"

#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// Derives the other fields from the id: "2" gets the name "Safe 2" and the root folder "200". Ids
// should be numeric, since toInt gives 0 for anything else.
FilesafeTO safe(const QString& id, const QString& type = "TEAMSAFE", const QString& name = {})
{
    FilesafeTO s;
    s.safeId = id;
    s.safeType = type;
    s.safeName = name.isEmpty() ? "Safe " + id : name;
    s.displayName = s.safeName;
    s.access = "crud";
    s.rootFolderId = QString::number(id.toInt() * 100);
    s.trashRootFolderId = "0";
    return s;
}

// Keeps the order of the list, so a caller for whom order doesn't matter sorts the result.
QStringList ids(const QList<FilesafeTO>& list)
{
    QStringList out;
    for (const FilesafeTO& s : list)
        out << s.safeId;
    return out;
}
} // namespace

class TestFileSafeDao : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    OrbDatabase* db = nullptr;
    QString file;
    // Goes into both the file name and the connection name, so each run starts with an empty
    // database under a connection name not used before.
    int round = 0;

    // Takes the file, not the DAO's connection, so the tests compare what was committed.
    QString sql(const QString& statement) { return DbTestUtil::sqlite3(file, statement); }

    // A stored setting of the safe with n file objects.
    int addSetting(const QString& safeId, const QString& local, int objects)
    {
        SyncSettingsDao settings(db);
        SyncSetting s;
        s.setSafeId(safeId);
        s.setRemoteDir("/");
        s.setRootFolderId("0");
        s.setLocalDir(local);
        // A refused add gives -1, so callers check for an id above 0 before relying on the
        // setting.
        if (!settings.add(s))
            return -1;
        // Written by plain SQL with three columns only, as the tests just count these rows. The
        // setting id is the one add put into s; the first row gets path 'p0' and object id '0'.
        for (int i = 0; i < objects; ++i)
            sql(QStringLiteral("INSERT INTO fs_object (setting_id, path, object_id) VALUES (%1, "
                               "'p%2', '%2')")
                    .arg(s.settingId())
                    .arg(i));
        return s.settingId();
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        QVERIFY(DbTestUtil::sqlite3Available());
        file = dir.filePath(QStringLiteral("safes%1.db3").arg(++round));
        db = new OrbDatabase(QStringLiteral("safes%1").arg(round), file);
        QVERIFY(db->init());
        // The session is a singleton and would otherwise carry the user of the previous test into
        // this one.
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(db);
        bool created = false;
        const User alice = users.createOrUpdate("alice", "LT", &created);
        QVERIFY(alice.id() > 0);
        // Comes after the user was stored, because the session needs the user with its database id
        // for the calls that work on the current user.
        OrbSession::instance()->setUser(alice);
    }
    void cleanup()
    {
        delete db;
        db = nullptr;
    }
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void mergeTable_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("incoming"); // "9i" is an inbox safe
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<QStringList>("expectedRows");
        QTest::addColumn<QStringList>("expectedNew");
        QTest::addColumn<QStringList>("expectedRemoved");
        // The fetched order is reversed on purpose: a different order alone must yield neither new
        // nor removed safes.
        QTest::newRow("same list") << QStringList { "1", "2" } << QStringList { "2", "1" } << false
                                   << QStringList { "1", "2" } << QStringList {}
                                   << QStringList {};
        QTest::newRow("a new safe") << QStringList { "1" } << QStringList { "3", "1" } << false
                                    << QStringList { "1", "3" } << QStringList { "3" }
                                    << QStringList {};
        QTest::newRow("a safe gone") << QStringList { "1", "2" } << QStringList { "1" } << false
                                     << QStringList { "1" } << QStringList {}
                                     << QStringList { "2" };
        // With the feature off, the inbox safe is neither stored nor reported as new; the next row
        // sends the same list with it on.
        QTest::newRow("inbox off") << QStringList { "1" } << QStringList { "1", "9i" } << false
                                   << QStringList { "1" } << QStringList {} << QStringList {};
        QTest::newRow("inbox on") << QStringList { "1" } << QStringList { "1", "9i" } << true
                                  << QStringList { "1", "9" } << QStringList { "9" }
                                  << QStringList {};
    }
    void mergeTable()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, incoming);
        QFETCH(bool, inbox);
        QFETCH(QStringList, expectedRows);
        QFETCH(QStringList, expectedNew);
        QFETCH(QStringList, expectedRemoved);
        FileSafeDao dao(db, nullptr);
        dao.setInboxFeature(inbox);
        for (const QString& id : stored)
            QVERIFY(dao.addFileSafe(safe(id)));
        FilesafesTO list;
        // The trailing i is only a mark in the table: "9i" becomes a safe with id "9" and type
        // INBOX.
        for (const QString& id : incoming)
            list.safes << (id.endsWith('i') ? safe(id.chopped(1), "INBOX") : safe(id));
        // The first safe of the list is already stored in some rows and new in others, so the name
        // check at the end covers both an update and an insert.
        list.safes.first().safeName = "Renamed";
        int calls = 0;
        Result<FileSafes> outcome;
        dao.syncFileSafes(Result<FilesafesTO> { EC_OK, QString(), list },
            [&](const Result<FileSafes>& r) {
                ++calls;
                outcome = r;
            });
        // Nothing waits in between, so the callback must have run exactly once before
        // syncFileSafes returned.
        QCOMPARE(calls, 1);
        QVERIFY(outcome);
        QStringList rows = ids(dao.getFileSafes());
        // The order of the stored safes is not part of the test. The new and removed lists hold at
        // most one entry here and need no sorting.
        rows.sort();
        QCOMPARE(rows, expectedRows);
        QCOMPARE(ids(outcome.value.newSafes), expectedNew);
        QCOMPARE(ids(outcome.value.removedSafes), expectedRemoved);
        QCOMPARE(dao.getFileSafe(list.safes.first().safeId).safeName, QString("Renamed"));
    }

    void failedFetchChangesNothing_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("server status") << int(EC_SERVER);
        QTest::newRow("unreadable list") << int(EC_BAD_RESPONSE);
        QTest::newRow("time-out") << int(EC_TIMEOUT);
    }
    void failedFetchChangesNothing()
    {
        QFETCH(int, code);
        FileSafeDao dao(db, nullptr);
        QVERIFY(dao.addFileSafe(safe("1")));
        // Gives the safe something to lose: a setting with three file objects that a wrong
        // clean-up would change.
        const int setting = addSetting("1", dir.filePath("one"), 3);
        const QString before = sql("SELECT * FROM file_safe; SELECT * FROM sync_setting; SELECT "
                                   "count(*) FROM fs_object;");
        Result<FileSafes> outcome;
        // A failed fetch must not pass for an empty list, or safe 1 would look as if it were gone.
        // The error code has to reach the callback unchanged.
        dao.syncFileSafes(Result<FilesafesTO>::failure(ErrorCode(code), "failed"),
            [&](const Result<FileSafes>& r) { outcome = r; });
        QCOMPARE(int(outcome.code), code);
        QVERIFY(outcome.value.removedSafes.isEmpty());
        QCOMPARE(sql("SELECT * FROM file_safe; SELECT * FROM sync_setting; SELECT count(*) FROM "
                     "fs_object;"),
            before);
        QVERIFY(setting > 0);
    }

    // Safe 2 has two settings with 3 and 2 file objects, safe 1 has one with 4. Once safe 2 is
    // missing from the list, the 5 objects must go and the 4 must stay.
    void goneSafeClearsEverySettingOfIt()
    {
        FileSafeDao dao(db, nullptr);
        QVERIFY(dao.addFileSafe(safe("1")));
        QVERIFY(dao.addFileSafe(safe("2")));
        const int a = addSetting("2", dir.filePath("a"), 3);
        const int b = addSetting("2", dir.filePath("b"), 2);
        const int other = addSetting("1", dir.filePath("c"), 4);
        QVERIFY(a > 0 && b > 0 && other > 0);
        FilesafesTO list;
        list.safes << safe("1");
        dao.syncFileSafesNew(list);
        QCOMPARE(sql(QStringLiteral("SELECT count(*) FROM fs_object WHERE setting_id IN (%1, %2)")
                         .arg(a)
                         .arg(b)),
            QString("0"));
        QCOMPARE(sql(QStringLiteral("SELECT count(*) FROM fs_object WHERE setting_id = %1")
                         .arg(other)),
            QString("4"));
        // Both settings of the missing safe keep their rows and have remote_state 1, so they are
        // marked, not deleted.
        QCOMPARE(sql(QStringLiteral("SELECT remote_state FROM sync_setting WHERE id IN (%1, %2) "
                                    "ORDER BY id")
                         .arg(a)
                         .arg(b)),
            QString("1\n1"));
        // the row stays while settings refer to it
        QCOMPARE(dao.getFileSafe("2").safeId, QString("2"));
    }

    void syncSettingStoreFiltersByCurrentUser()
    {
        FileSafeDao dao(db, nullptr);
        QVERIFY(dao.addFileSafe(safe("1")));
        const int mine = addSetting("1", dir.filePath("mine"), 0);
        QVERIFY(mine > 0);
        // another user's safe and setting
        UserDao users(db);
        const User bob = users.createOrUpdate("bob", "LT", nullptr);
        const User alice = OrbSession::instance()->getUser();
        // Adding a safe or setting files it under the session's user, so bob has to be signed in
        // for these two calls. Alice is put back before the reads, which depend on the user too.
        OrbSession::instance()->setUser(bob);
        QVERIFY(dao.addFileSafe(safe("5")));
        const int his = addSetting("5", dir.filePath("his"), 0);
        OrbSession::instance()->setUser(alice);

        SyncSettingsDao settings(db);
        const QList<SyncSetting> list = settings.getCurrentUserSettings();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().settingId(), mine);
        // The directory was given without a trailing slash and comes back with one; updateLocalDir
        // below does the same.
        QCOMPARE(list.first().localDir(), dir.filePath("mine") + "/");
        QCOMPARE(list.first().accountName(), QString("alice"));
        // Only getCurrentUserSettings filters by user. getAllSettings returns both, and get finds
        // bob's setting by id while alice is signed in.
        QCOMPARE(settings.getAllSettings().size(), 2);
        QCOMPARE(settings.get(his).accountName(), QString("bob"));

        // update and remove
        QVERIFY(settings.updateLocalDir(list.first(), dir.filePath("moved")));
        QCOMPARE(settings.get(mine).localDir(), dir.filePath("moved") + "/");
        settings.updateRemoteState(mine, SyncSetting::Deleted);
        QCOMPARE(settings.get(mine).getRemoteState(), SyncSetting::Deleted);
        QVERIFY(settings.setSynced(mine));
        QVERIFY(settings.get(mine).syncTS().isValid());
        QVERIFY(settings.remove(settings.get(mine)));
        QVERIFY(settings.get(mine).isEmpty());
        // After the removal, get returns an empty setting, and remove answers false for it.
        QVERIFY(!settings.remove(settings.get(mine)));
    }

    // A refused statement (a trigger standing in for a full disk or a broken file) makes
    // the write report failure and keeps nothing of it.
    void syncSettingWriteFailureIsReportedAndKeepsNothing_data()
    {
        // Holds the SQL keyword that goes into the trigger and also selects the branch below.
        QTest::addColumn<QString>("operation");
        QTest::newRow("add") << "INSERT";
        QTest::newRow("update") << "UPDATE";
        QTest::newRow("remove") << "DELETE";
    }
    void syncSettingWriteFailureIsReportedAndKeepsNothing()
    {
        QFETCH(QString, operation);
        FileSafeDao dao(db, nullptr);
        QVERIFY(dao.addFileSafe(safe("1")));
        // Must be stored before the trigger exists, or the INSERT case would refuse the setup
        // itself.
        const int id = addSetting("1", dir.filePath("kept"), 2);
        QVERIFY(id > 0);
        bool ok = false;
        DbTestUtil::sqlite3(file,
            QStringLiteral("CREATE TRIGGER refuse BEFORE %1 ON sync_setting BEGIN SELECT "
                           "RAISE(ABORT, 'refused'); END;")
                .arg(operation),
            &ok);
        QVERIFY(ok);
        const QString before = sql("SELECT * FROM sync_setting; SELECT count(*) FROM fs_object;");
        SyncSettingsDao settings(db);
        const SyncSetting stored = settings.get(id);
        if (operation == "INSERT") {
            SyncSetting s;
            s.setSafeId("1");
            s.setRemoteDir("/");
            s.setRootFolderId("0");
            s.setLocalDir(dir.filePath("second"));
            QVERIFY(!settings.add(s));
            // The id stays 0 after a refused add, so a caller can't take the object for a stored
            // setting.
            QCOMPARE(s.settingId(), 0);
        } else if (operation == "UPDATE") {
            QVERIFY(!settings.updateLocalDir(stored, dir.filePath("elsewhere")));
            QVERIFY(!settings.setSynced(id));
        } else {
            // The trigger guards sync_setting only, so deletes on fs_object would go through. The
            // count of 2 in the comparison below shows that none of them is kept when the setting
            // can't be removed.
            QVERIFY(!settings.remove(stored));
        }
        QCOMPARE(sql("SELECT * FROM sync_setting; SELECT count(*) FROM fs_object;"), before);
        // Reads through the DAO once more, so the connection must still work after the refused
        // write.
        QCOMPARE(settings.getCurrentUserSettings().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestFileSafeDao)
#include "tst_filesafedao.moc"
