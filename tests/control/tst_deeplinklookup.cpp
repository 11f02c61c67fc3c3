/*
 * Checks how a local path becomes a deep-link request, by comparing the filled request or the
 * refusal code with expected values. Before a test function or data row, init() builds a new
 * database, session, users, safes, records and local files, and cleanup() closes the database
 * again. addSafe() registers a safe with its sync setting and keeps that setting by folder name;
 * stored() looks it up there, so addSafe() has to run first for a folder. The user set in the
 * session when addSafe() runs decides whose safe it is. lookupTable() then sends one path per row
 * through both entry points of the lookup.
 */
#include "../db/safesettingfixture.h"
#include "control/deeplinklookup.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
using Code = DeepLinkLookup::DLErrorCode;

// One safe row of the session user plus the setting that syncs it into a local folder.
struct SafeSpec
{
    QString safeId;
    QString type; // "TEAMSAFE" or "PRIVATE"
    QString name;
    // The rows treat "crud" as readable and "cud", which lacks the r, as no read access.
    QString access;
    QString safeRootFolderId;
    // Differs from the safe's root just for "Part": there 5555 is the synced folder and 5000 the
    // root of the safe. A request for the folder itself needs both numbers.
    QString settingRootFolderId;
    // Where the local folder sits inside the safe; it is put before the relative path.
    // "/Projects/Q1" with "b.txt" gives "/Projects/Q1/b.txt", and "/" with "Docs/a.txt" gives
    // "/Docs/a.txt".
    QString remoteDir;
    QString folder; // below the test's base folder
    // Last and with a default, so the brace lists can leave it out; "Gone" alone sets it.
    SyncSetting::RemoteState state = SyncSetting::Available;
};

// The 123 milliseconds matter: one millisecond earlier is still the same second, so a comparison
// in whole seconds would miss the change in touched.txt.
const QDateTime T0 = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);
} // namespace

// The lookup against a real database file and real local files: every refusal and both
// successes, each row naming the path and what it must yield.
class TestDeepLinkLookup : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    // Owned by the test: made in init(), deleted in cleanup(), and lent to the DAO objects, which
    // are locals and end before it.
    OrbDatabase* db = nullptr;
    // Numbers the database file and the connection name, so no two runs of init() share one:
    // lookup1.db3, then lookup2.db3 and so on.
    int round = 0;
    // The key is the folder name alone, so a later safe with the same folder replaces the earlier
    // entry. Both users have a "Team", which makes the order of calls in init() matter.
    QHash<QString, SyncSetting> settingsByFolder;

    QString base() const { return dir.filePath(QStringLiteral("sync")); }
    QString local(const QString& relative) const { return base() + QLatin1Char('/') + relative; }

    // Adds the safe, the local folder and the setting in that order, and stops with false at the
    // first failure. The map entry is made last, so it exists just for a complete set.
    bool addSafe(const SafeSpec& spec)
    {
        FileSafeDao safes(db, nullptr);
        FilesafeTO safe;
        safe.safeId = spec.safeId;
        safe.safeType = spec.type;
        safe.safeName = spec.name;
        safe.displayName = spec.name;
        safe.access = spec.access;
        safe.rootFolderId = spec.safeRootFolderId;
        safe.trashRootFolderId = QStringLiteral("0");
        if (!safes.addFileSafe(safe))
            return false;
        SyncSettingsDao settings(db);
        SyncSetting s;
        s.setSafeId(spec.safeId);
        s.setRemoteDir(spec.remoteDir);
        s.setRootFolderId(spec.settingRootFolderId);
        s.setLocalDir(local(spec.folder));
        s.setRemoteSate(spec.state);
        if (!QDir().mkpath(local(spec.folder)) || !settings.add(s))
            return false;
        // Read back by its id, so the map holds the setting as the database returns it and not the
        // object filled above.
        settingsByFolder.insert(spec.folder, settings.get(s.settingId()));
        return true;
    }

    // A local file with the given modification time.
    static bool makeFile(const QString& path, const QDateTime& mtime)
    {
        return SafeSettingFixture::makeFile(path, mtime);
    }

    // The last-synced record of a path below the setting's folder.
    void stored(const QString& folder, const QString& relative, const QString& objectId,
        bool isFile, const QDateTime& localMtime)
    {
        FileObjectDao objects(db);
        const FsObject object(objectId, relative, isFile ? 7 : 0, localMtime, T0, QString(),
            isFile ? QStringLiteral("f") : QStringLiteral("d"), QString(), QStringLiteral("1"));
        // A folder that addSafe() has not registered yields a default-constructed setting here,
        // not an error.
        objects.store(object, QStringLiteral("1"), settingsByFolder.value(folder));
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void init()
    {
        settingsByFolder.clear();
        // Local files are rebuilt for each run, so nothing made for an earlier row can influence
        // the next one. The database files lie beside this folder and are not touched.
        QDir(base()).removeRecursively();
        const QString file = dir.filePath(QStringLiteral("lookup%1.db3").arg(++round));
        db = new OrbDatabase(QStringLiteral("lookup%1").arg(round), file);
        QVERIFY(db->init());
        // The session is shared by the whole process. Dropping it first keeps the user of the
        // previous test, such as the empty one of noSessionUserFindsNoSafe(), out of this run.
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(db);
        const User alice = users.createOrUpdate("alice", "LT", nullptr);
        const User bob = users.createOrUpdate("bob", "LT", nullptr);
        QVERIFY(alice.id() > 0 && bob.id() > 0);

        // another user's team safe comes first by name and must never be chosen
        OrbSession::instance()->setUser(bob);
        // Bob's safe uses the same local folder as the "Team" safe added for alice below, so the
        // path fits both and just the session user can tell them apart. Choosing his would give
        // safe id 90 instead of 10.
        QVERIFY(addSafe({ "90", "TEAMSAFE", "A Bob", "crud", "9000", "9000", "/", "Team" }));
        // Has to come before alice's "Team" is added: until then the map entry for that name is
        // bob's setting.
        stored("Team", "a.txt", "9001", true, T0);

        OrbSession::instance()->setUser(alice);
        QVERIFY(addSafe({ "10", "TEAMSAFE", "Team", "crud", "1000", "1000", "/", "Team" }));
        QVERIFY(addSafe({ "20", "PRIVATE", "Personal", "crud", "2000", "2000", "/", "Personal" }));
        QVERIFY(addSafe({ "30", "TEAMSAFE", "Read-less", "cud", "3000", "3000", "/", "NoRead" }));
        QVERIFY(addSafe({ "40", "TEAMSAFE", "Gone", "crud", "4000", "4000", "/", "Gone",
            SyncSetting::Deleted }));
        // a sub-folder of a team safe: the request takes the safe's root folder id
        QVERIFY(
            addSafe({ "50", "TEAMSAFE", "Part", "crud", "5000", "5555", "/Projects/Q1", "Part" }));
        // a personal safe synced inside the team folder's parent with the same name prefix
        QVERIFY(addSafe({ "60", "PRIVATE", "Team2", "crud", "6000", "6000", "/", "Team2" }));

        // the local name in decomposed form (as some file systems keep it), the stored path
        // composed
        const QString composed = QStringLiteral("D\u00e9j\u00e0.txt");
        // The files on disk carry T0, so a record with T0 counts as unchanged. Two names are in
        // one list only: Docs/new.txt has a file but no record, and Docs/deleted.txt further down
        // has a record but no file.
        for (const QString& rel : { QStringLiteral("Team/Docs/a.txt"),
                 QStringLiteral("Team/Docs/touched.txt"), QStringLiteral("Team/Docs/new.txt"),
                 QStringLiteral("Team/De\u0301ja\u0300.txt"), QStringLiteral("Personal/p.txt"),
                 QStringLiteral("NoRead/r.txt"), QStringLiteral("NoRead/new.txt"),
                 QStringLiteral("Gone/g.txt"), QStringLiteral("Part/b.txt"),
                 QStringLiteral("Team2/x.txt"), QStringLiteral("Outside/o.txt") })
            QVERIFY(makeFile(local(rel), T0));
        // mkpath() sets no chosen time, so this folder is as new as the test run and far later
        // than the time in its record.
        QVERIFY(QDir().mkpath(local("Team/Docs/Later")));
        QVERIFY(QDir().mkpath(local("Team/Docs/NotSynced")));

        // The first digit of an object id matches that of its safe id, 1101 in safe 10 and 5001 in
        // safe 50, so a result from the wrong safe shows at once.
        stored("Team", "Docs", "1100", false, T0);
        stored("Team", "Docs/a.txt", "1101", true, T0);
        // the file changed one millisecond after its last sync
        stored("Team", "Docs/touched.txt", "1102", true, T0.addMSecs(-1));
        // a folder whose contents changed after the sync: folders have no change test
        stored("Team", "Docs/Later", "1103", false, T0.addSecs(-3600));
        stored("Team", composed, "1104", true, T0);
        stored("Team", "Docs/deleted.txt", "1105", true, T0);
        stored("Personal", "p.txt", "2001", true, T0);
        stored("NoRead", "r.txt", "3001", true, T0);
        stored("Gone", "g.txt", "4001", true, T0);
        stored("Part", "b.txt", "5001", true, T0);
        stored("Team2", "x.txt", "6001", true, T0);
    }

    // Qt Test calls this after each test function and data row, also after a failed one, so the
    // next init() finds no open database.
    void cleanup()
    {
        delete db;
        db = nullptr;
    }
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void lookupTable_data()
    {
        QTest::addColumn<QString>("path"); // below the base folder
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("safeId");
        QTest::addColumn<qint64>("rootFolderId");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("remotePath");

        // Fills the code column of the successful rows; it is not compared, since a success must
        // leave the code variable as it was.
        const int none = -1;
        QTest::newRow("synced file untouched") << "Team/Docs/a.txt" << true << none << qint64(10)
                                               << qint64(1000) << qint64(1101) << "/Docs/a.txt";
        QTest::newRow("synced folder")
            << "Team/Docs" << true << none << qint64(10) << qint64(1000) << qint64(1100) << "/Docs";
        QTest::newRow("synced folder with trailing slash")
            << "Team/Docs/" << true << none << qint64(10) << qint64(1000) << qint64(1100)
            << "/Docs";
        // No record exists for the synced folder itself. Its id is the root folder id of the
        // setting, which for this safe equals the safe's root, 1000.
        QTest::newRow("the team-safe folder itself")
            << "Team" << true << none << qint64(10) << qint64(1000) << qint64(1000) << "/";
        QTest::newRow("folder changed after the sync")
            << "Team/Docs/Later" << true << none << qint64(10) << qint64(1000) << qint64(1103)
            << "/Docs/Later";
        QTest::newRow("decomposed local path, composed stored path")
            << QStringLiteral("Team/De\u0301ja\u0300.txt") << true << none << qint64(10)
            << qint64(1000) << qint64(1104) << QStringLiteral("/D\u00e9j\u00e0.txt");
        // Without a file there is no local time to compare, so the record alone is enough for a
        // request.
        QTest::newRow("synced file deleted locally: the lookup passes")
            << "Team/Docs/deleted.txt" << true << none << qint64(10) << qint64(1000) << qint64(1105)
            << "/Docs/deleted.txt";
        QTest::newRow("sub-folder setting: safe's root, remote folder in the path")
            << "Part/b.txt" << true << none << qint64(50) << qint64(5000) << qint64(5001)
            << "/Projects/Q1/b.txt";
        // Shows the two roots apart: the id 5555 comes from the setting, the root folder id 5000
        // from the safe, and the path is the remote folder without a slash at its end.
        QTest::newRow("sub-folder setting: its folder itself")
            << "Part" << true << none << qint64(50) << qint64(5000) << qint64(5555)
            << "/Projects/Q1";

        // The zeros and the empty path in the refusal rows are fillers, because the test returns
        // before it compares them.
        QTest::newRow("file in a personal safe")
            << "Personal/p.txt" << false << int(Code::OBJECT_NOT_IN_A_TEAM_SAFE) << qint64(0)
            << qint64(0) << qint64(0) << "";
        // "Team2" begins with the letters of "Team", so a plain text prefix test would put this
        // file into safe 10. The match has to end at a path separator.
        QTest::newRow("name prefix of a team folder is not inside it")
            << "Team2/x.txt" << false << int(Code::OBJECT_NOT_IN_A_TEAM_SAFE) << qint64(0)
            << qint64(0) << qint64(0) << "";
        QTest::newRow("outside every synced folder")
            << "Outside/o.txt" << false << int(Code::OBJECT_NOT_IN_A_TEAM_SAFE) << qint64(0)
            << qint64(0) << qint64(0) << "";
        QTest::newRow("the base folder above the synced folders")
            << "" << false << int(Code::OBJECT_NOT_IN_A_TEAM_SAFE) << qint64(0) << qint64(0)
            << qint64(0) << "";
        QTest::newRow("file created locally, never synced")
            << "Team/Docs/new.txt" << false << int(Code::OBJECT_NEVER_SYNCHRONIZED) << qint64(0)
            << qint64(0) << qint64(0) << "";
        QTest::newRow("folder created locally, never synced")
            << "Team/Docs/NotSynced" << false << int(Code::OBJECT_NEVER_SYNCHRONIZED) << qint64(0)
            << qint64(0) << qint64(0) << "";
        // The disk has T0 and the record T0 minus one millisecond; that difference is enough to
        // refuse.
        QTest::newRow("file touched one millisecond after its sync")
            << "Team/Docs/touched.txt" << false << int(Code::FILE_WITH_LOCAL_CHANGES) << qint64(0)
            << qint64(0) << qint64(0) << "";
        QTest::newRow("team safe without read access")
            << "NoRead/r.txt" << false << int(Code::TEAM_SAFE_NOT_AVAILABLE_FOR_USER) << qint64(0)
            << qint64(0) << qint64(0) << "";
        // Access is still "crud" here, so the refusal rests on the state of the setting alone.
        QTest::newRow("team safe gone on the server")
            << "Gone/g.txt" << false << int(Code::TEAM_SAFE_NOT_AVAILABLE_FOR_USER) << qint64(0)
            << qint64(0) << qint64(0) << "";
        // Pins the order of the checks: this file has neither a record nor read access, and the
        // missing record decides. NoRead/r.txt has a record and gets the access code.
        QTest::newRow("never synced wins over no read access")
            << "NoRead/new.txt" << false << int(Code::OBJECT_NEVER_SYNCHRONIZED) << qint64(0)
            << qint64(0) << qint64(0) << "";
    }
    void lookupTable()
    {
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(qint64, safeId);
        QFETCH(qint64, rootFolderId);
        QFETCH(qint64, id);
        QFETCH(QString, remotePath);

        SyncSettingsDao settings(db);
        FileObjectDao objects(db);
        FileSafeDao safes(db, nullptr);
        // The empty path stands for the base folder; local() would add a slash at its end.
        const QString full = path.isEmpty() ? base() : local(path);
        // The request starts with values no row expects, so even a partly written request is
        // noticed after a refusal.
        const DeepLinkRequestTO untouched(7, 8, 9, QStringLiteral("/before"), { "x" });
        DeepLinkRequestTO request = untouched;
        // A marker for "not written", outside the codes the rows expect.
        Code result = Code(99);
        const bool built = DeepLinkLookup::buildSafeObjectRequest(
            full, request, &settings, &objects, &safes, &result);
        QCOMPARE(built, ok);
        if (!ok) {
            QCOMPARE(int(result), code);
            QCOMPARE(request.toJsonObject(), untouched.toJsonObject());
            // the form the REST interface takes: the key name of the code
            QString refusal;
            DeepLinkRequestTO other;
            QVERIFY(!DeepLinkLookup::lookup(full, other, &settings, &objects, &safes, &refusal));
            QCOMPARE(refusal, DeepLinkLookup::codeName(Code(code)));
            // no code pointer: still refused, nothing written
            QVERIFY(!DeepLinkLookup::buildSafeObjectRequest(
                full, request, &settings, &objects, &safes, nullptr));
            return;
        }
        QCOMPARE(int(result), 99); // the code is written on a refusal only
        QCOMPARE(request.safeId(), safeId);
        QCOMPARE(request.rootFolderId(), rootFolderId);
        QCOMPARE(request.id(), id);
        QCOMPARE(request.path(), remotePath);
        QCOMPARE(request.actions(), QList<QString>({ "open", "preview", "download" }));
    }

    void codeNamesAreTheKeyNames()
    {
        // The names are spelled out as text because lookupTable() takes its expected name from
        // codeName() itself and would not notice a changed one.
        QCOMPARE(DeepLinkLookup::codeName(Code::OBJECT_NOT_IN_A_TEAM_SAFE),
            QString("OBJECT_NOT_IN_A_TEAM_SAFE"));
        QCOMPARE(DeepLinkLookup::codeName(Code::FILE_WITH_LOCAL_CHANGES),
            QString("FILE_WITH_LOCAL_CHANGES"));
        QCOMPARE(DeepLinkLookup::codeName(Code::OBJECT_NEVER_SYNCHRONIZED),
            QString("OBJECT_NEVER_SYNCHRONIZED"));
        QCOMPARE(DeepLinkLookup::codeName(Code::TEAM_SAFE_NOT_AVAILABLE_FOR_USER),
            QString("TEAM_SAFE_NOT_AVAILABLE_FOR_USER"));
    }

    void noSessionUserFindsNoSafe()
    {
        // init() left alice as the user, for whom this same path succeeds in the table. With a
        // default user no setting matches, so the answer is the one for a path outside the team
        // safes.
        OrbSession::instance()->setUser(User());
        SyncSettingsDao settings(db);
        FileObjectDao objects(db);
        FileSafeDao safes(db, nullptr);
        DeepLinkRequestTO request;
        Code result = Code(99);
        QVERIFY(!DeepLinkLookup::buildSafeObjectRequest(
            local("Team/Docs/a.txt"), request, &settings, &objects, &safes, &result));
        QCOMPARE(result, Code::OBJECT_NOT_IN_A_TEAM_SAFE);
    }
};

QTEST_GUILESS_MAIN(TestDeepLinkLookup)
#include "tst_deeplinklookup.moc"
