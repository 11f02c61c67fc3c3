/*
 * Follows a local path from the DeepLinkRI call to the answer its callback gets, with a real
 * database, real files on disk and a local test gateway. init() makes a team safe on the gateway,
 * copies its ids into a new database and lays out files whose state differs from their records.
 * request() then runs one call, and the test compares the answer with the requests that the
 * gateway recorded. A refusal decided locally must leave that record empty, while faults queued on
 * the gateway cover bad replies. The ids, the database pointer and the round number are shared
 * state that init() sets up before a test reads them.
 */
#include "../db/safesettingfixture.h"
#include "gatewayfixture.h"

#include "control/deeplinklookup.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/deeplinkri.h"
#include "net/encryptedrequest.h"
#include "net/orbsession.h"
#include "net/request.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "resultoutcome.h"

namespace {
// Above 2^53 a double can hold even integers only, so a detour through one would turn this value
// into 9007199254740992.
const qint64 BIG_ID = 9007199254740993LL; // 2^53 + 1: no double holds it
// The time has a part below one second. A comparison cut to whole seconds would miss the 1 ms
// difference that init() gives touched.txt.
const QDateTime T0 = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);

using Outcome = testsupport::ResultOutcome<DeepLinkResultTO>;

using SafeSettingFixture::makeFile;
} // namespace

// The deep-link REST interface against the local gateway: the local lookup over a real
// database decides what is sent, the gateway records the decrypted request.
class TestDeepLinkRI : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    // Set once by initTestCase() and checked by init() before it asks the gateway for anything.
    bool gatewayUp = false;
    QTemporaryDir dir;
    // Owned by the test class: init() creates it and cleanup() deletes it, for each data row as
    // well.
    OrbDatabase* db = nullptr;
    // Counts the runs of init(). It goes into the sync directory, the database name and its file
    // name, so rows that share the temporary directory stay apart: the first run uses sync1/ and
    // deeplink1.db3.
    int round = 0;
    QJsonObject team; // the gateway's team safe of each test
    qint64 fileId = 0;
    qint64 folderId = 0;
    // Kept from init() because a test needs its settingId() to change the state of the safe later.
    SyncSetting teamSetting;

    // Turns a path relative to the sync directory into a full one: in round 2, "Shared/Docs"
    // becomes sync2/Shared/Docs under the temporary directory.
    QString local(const QString& relative) const
    {
        return dir.filePath(QStringLiteral("sync%1/").arg(round) + relative);
    }
    qint64 teamId() const { return team.value("safeId").toInteger(); }
    qint64 teamRoot() const { return team.value("rootFolderId").toInteger(); }

    // Adds a safe's sync setting to the database, with its local folder inside this round's sync
    // directory. stored() needs the returned setting to attach objects to the safe.
    SyncSetting addSafe(
        const QString& safeId, const QString& type, const QString& root, const QString& folder)
    {
        return SafeSettingFixture::add(
            db, safeId, type, QStringLiteral("crud"), root, folder, local(folder));
    }
    // Writes the record that an earlier synchronization would have left. By default the recorded
    // local time equals the T0 that init() passes for the files on disk; another value makes a
    // file look changed since its sync.
    void stored(const SyncSetting& setting, const QString& relative, qint64 objectId, bool isFile,
        const QDateTime& localMtime = T0)
    {
        FileObjectDao objects(db);
        objects.store(
            FsObject(QString::number(objectId), relative, isFile ? 7 : 0, localMtime, T0, QString(),
                isFile ? QStringLiteral("f") : QStringLiteral("d"), QString(), QStringLiteral("1")),
            QStringLiteral("1"), setting);
    }

    // Runs one deep-link request of a local path through DeepLinkRI over the test database.
    void request(const QString& path, Outcome& out, bool* answeredAtOnce = nullptr,
        int* requestObjects = nullptr)
    {
        // The DAOs and the interface live on the stack of this helper, so the wait for the answer
        // has to happen here too, before they go out of scope.
        SyncSettingsDao settings(db);
        FileObjectDao objects(db);
        FileSafeDao safes(db, nullptr);
        DeepLinkRI ri(
            &settings, &objects, &safes, OrbSession::instance(), nullptr, &DeepLinkLookup::lookup);
        IDeepLinkRI& api = ri;
        api.postDeepLinkRequestForDeepLink(path, out.callback());
        // Read before the wait below: a count of 1 at this point means that the callback ran
        // inside the call itself.
        if (answeredAtOnce)
            *answeredAtOnce = out.calls == 1;
        // An EncryptedRequest below ri shows that a network request was prepared; a local refusal
        // must leave none.
        if (requestObjects)
            *requestObjects = ri.findChildren<EncryptedRequest*>().size();
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        gatewayUp = gateway.startTrusted();
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        const QJsonObject web = gateway.freshWebSession("alice");
        // The safe is made on the gateway first, so that its real ids can go into the local
        // database and be compared with the recorded request.
        team = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Shared" }, { "type", "TEAM" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        QVERIFY(teamRoot() > 0);
        fileId = gateway
                     .control("POST", "/files",
                         QJsonObject { { "safeId", teamId() }, { "path", "/Docs/a.txt" },
                             { "content", "A" } })
                     .value("id")
                     .toInteger();
        // The folder came into being with the file above; this call is made to learn its id.
        folderId = gateway
                       .control("POST", "/folders",
                           QJsonObject { { "safeId", teamId() }, { "path", "/Docs" } })
                       .value("id")
                       .toInteger();
        // The ids must differ, or the request test could not tell a file's id from its folder's.
        QVERIFY(fileId > 0 && folderId > 0 && fileId != folderId);

        OrbSession* session = gateway.threadSession(web);

        ++round;
        db = new OrbDatabase(QStringLiteral("deeplink%1").arg(round),
            dir.filePath(QStringLiteral("deeplink%1.db3").arg(round)));
        QVERIFY(db->init());
        UserDao users(db);
        const User alice = users.createOrUpdate("alice", "LT", nullptr);
        QVERIFY(alice.id() > 0);
        // The user's id comes from this round's database, so the session needs the new user each
        // time.
        session->setUser(alice);

        teamSetting
            = addSafe(QString::number(teamId()), "TEAMSAFE", QString::number(teamRoot()), "Shared");
        QVERIFY(!teamSetting.isEmpty());
        // No safe is made for this one on the gateway. The local setting is enough, since its file
        // must be refused before a request goes out.
        const SyncSetting personal = addSafe("77", "PRIVATE", "7700", "Personal");
        QVERIFY(!personal.isEmpty());

        // Files and records together form the cases: a.txt matches its record, new.txt has no
        // record, touched.txt is recorded 1 ms older than T0, and deleted.txt has a record but no
        // file.
        QVERIFY(makeFile(local("Shared/Docs/a.txt"), T0));
        QVERIFY(makeFile(local("Shared/Docs/new.txt"), T0));
        QVERIFY(makeFile(local("Shared/Docs/touched.txt"), T0));
        QVERIFY(makeFile(local("Personal/p.txt"), T0));
        stored(teamSetting, "Docs", folderId, false);
        stored(teamSetting, "Docs/a.txt", fileId, true);
        stored(teamSetting, "Docs/touched.txt", fileId + 1000, true, T0.addMSecs(-1));
        stored(teamSetting, "Docs/deleted.txt", fileId + 2000, true);
        stored(personal, "p.txt", 7701, true);
        // Drops what the setup left in the gateway's record, so that a test can expect exactly one
        // request or none.
        gateway.control("DELETE", "/requests");
    }

    void cleanup()
    {
        delete db;
        db = nullptr;
    }
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void fileAndFolderReachTheirOwnCall_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("call");
        // Qt Test runs this function before init() has made the ids, so a row carries a selector
        // instead of an id.
        QTest::addColumn<int>("which"); // 0 the file, 1 the folder, 2 the safe's root
        QTest::newRow("file") << "Shared/Docs/a.txt"
                              << "getFileDeepLink" << 0;
        QTest::newRow("folder") << "Shared/Docs"
                                << "getFolderDeepLink" << 1;
        // init() stores no object record for this folder itself; its id has to come from the root
        // folder id in the safe's setting.
        QTest::newRow("the synced folder itself") << "Shared"
                                                  << "getFolderDeepLink" << 2;
    }
    void fileAndFolderReachTheirOwnCall()
    {
        QFETCH(QString, path);
        QFETCH(QString, call);
        QFETCH(int, which);
        const qint64 objectId = which == 0 ? fileId : which == 1 ? folderId : teamRoot();
        Outcome out;
        request(local(path), out);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QVERIFY(!out.result.value.deepLinkId().isEmpty());
        // Links are compared by their ends, which leaves the test independent of the gateway's
        // address.
        QVERIFY(out.result.value.url().endsWith("/dl/" + out.result.value.deepLinkId()));
        QVERIFY(out.result.value.open().endsWith("action=open"));
        QVERIFY(out.result.value.preview().endsWith("action=preview"));
        QVERIFY(out.result.value.download().endsWith("action=download"));

        const QJsonArray record = gateway.requests();
        QCOMPARE(record.size(), 1);
        QCOMPARE(record.first().toObject().value("call").toString(), call);
        // The whole object is compared, so a surplus field fails the test just as a missing one
        // does.
        const QJsonObject expected {
            { "safeObject",
                QJsonObject {
                    { "safeId", QJsonObject { { "type", "TEAM" }, { "id", teamId() } } },
                    { "rootFolderId", teamRoot() },
                    { "id", objectId },
                } },
            { "actions", QJsonArray { "open", "preview", "download" } }
        };
        QCOMPARE(record.first().toObject().value("decrypted").toObject(), expected);
    }

    void localRefusalAnswersAtOnceWithCode37_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("personal safe") << "Personal/p.txt"
                                       << "OBJECT_NOT_IN_A_TEAM_SAFE";
        // This file is not created on disk either, yet the answer is about the safe: the row pins
        // which check speaks first.
        QTest::newRow("outside every safe") << "elsewhere.txt"
                                            << "OBJECT_NOT_IN_A_TEAM_SAFE";
        QTest::newRow("never synced") << "Shared/Docs/new.txt"
                                      << "OBJECT_NEVER_SYNCHRONIZED";
        QTest::newRow("changed after its sync") << "Shared/Docs/touched.txt"
                                                << "FILE_WITH_LOCAL_CHANGES";
        QTest::newRow("synced, then deleted locally")
            << "Shared/Docs/deleted.txt"
            << "Invalid file path: not a file or directory";
    }
    void localRefusalAnswersAtOnceWithCode37()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        Outcome out;
        bool atOnce = false;
        // No count can be -1, so the comparison with 0 also proves that request() filled this in.
        int requestObjects = -1;
        request(local(path), out, &atOnce, &requestObjects);
        QVERIFY(atOnce);
        QCOMPARE(requestObjects, 0);
        // The literal pins the number and the next line the name; a renumbered enum would still
        // pass the next line alone.
        QCOMPARE(int(out.result.code), 37);
        QCOMPARE(int(out.result.code), int(EC_TRANSFER));
        QCOMPARE(out.result.message, message);
        QVERIFY(out.result.value.deepLinkId().isEmpty());
        QVERIFY(out.result.value.url().isEmpty());
        QCOMPARE(gateway.requests().size(), 0);
    }

    void unavailableTeamSafeIsRefusedLocally()
    {
        // File, record and times still match, which leaves the state of the safe as the one reason
        // to refuse.
        SyncSettingsDao(db).updateRemoteState(teamSetting.settingId(), SyncSetting::Deleted);
        Outcome out;
        bool atOnce = false;
        request(local("Shared/Docs/a.txt"), out, &atOnce);
        QVERIFY(atOnce);
        QCOMPARE(int(out.result.code), int(EC_TRANSFER));
        QCOMPARE(out.result.message, QString("TEAM_SAFE_NOT_AVAILABLE_FOR_USER"));
        QCOMPARE(gateway.requests().size(), 0);
    }

    void replyFaults_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code"); // -1: any failure of the request layer
        QTest::addColumn<QString>("message");
        const QJsonObject noActions { { "deepLinkId", "d1" }, { "url", "https://x/dl/d1" } };
        QTest::newRow("no action URLs: success") << QJsonObject {
            { "replyBody", QJsonObject { { "status", 200 }, { "data", noActions } } }
        } << 0 << "";
        QTest::newRow("data is an array") << QJsonObject {
            { "replyBody", QJsonObject { { "status", 200 }, { "data", QJsonArray { noActions } } } }
        } << int(EC_BAD_RESPONSE) << "DeepLinkRI: Missing 'data' object in response";
        QTest::newRow("no data") << QJsonObject {
            { "replyBody", QJsonObject { { "status", 200 } } }
        } << int(EC_BAD_RESPONSE) << "DeepLinkRI: Missing 'data' object in response";
        // The expected message is a beginning: the detail after the colon is not compared.
        QTest::newRow("data without url")
            << QJsonObject { { "replyBody",
                   QJsonObject {
                       { "status", 200 }, { "data", QJsonObject { { "deepLinkId", "d1" } } } } } }
            << int(EC_BAD_RESPONSE) << "DeepLinkRI: Failed to parse DeepLinkResultTO: ";
        QTest::newRow("not JSON") << QJsonObject { { "replyText", "no json" } }
                                  << int(EC_BAD_RESPONSE) << "DeepLinkRI: Invalid decrypted JSON: ";
        QTest::newRow("JSON array")
            << QJsonObject { { "replyBody", QJsonArray { 1 } } } << int(EC_BAD_RESPONSE)
            << "DeepLinkRI: Invalid decrypted JSON: ";
        QTest::newRow("HTTP 500") << QJsonObject { { "httpStatus", 500 } } << -1 << "";
    }
    void replyFaults()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        // Ties the fault to the call that the path below leads to, a.txt being a file.
        fault.insert("call", "getFileDeepLink");
        gateway.addFault(fault);
        Outcome out;
        request(local("Shared/Docs/a.txt"), out);
        if (code == 0) {
            QVERIFY2(out.result, qPrintable(out.result.message));
            QCOMPARE(out.result.value.deepLinkId(), QString("d1"));
            QCOMPARE(out.result.value.url(), QString("https://x/dl/d1"));
            QVERIFY(out.result.value.open().isEmpty());
            QVERIFY(out.result.value.preview().isEmpty());
            QVERIFY(out.result.value.download().isEmpty());
            return;
        }
        QVERIFY(!out.result);
        // With -1 just the failure and the empty value count, since every message starts with the
        // empty string.
        if (code > 0)
            QCOMPARE(int(out.result.code), code);
        QVERIFY2(out.result.message.startsWith(message), qPrintable(out.result.message));
        QVERIFY(out.result.value.deepLinkId().isEmpty());
    }

    void requestBodyKeepsBigIdsExact()
    {
        // Three different odd numbers above 2^53: each would change if it passed through a double,
        // and each shows which field it went into.
        const DeepLinkRequestTO request(BIG_ID, BIG_ID + 2, BIG_ID + 4, "/x", { "open" });
        const QByteArray json
            = QJsonDocument(DeepLinkRI::requestBody(request)).toJson(QJsonDocument::Compact);
        QVERIFY2(json.contains("\"id\":9007199254740993"), json.constData());
        QVERIFY(json.contains("\"rootFolderId\":9007199254740995"));
        QVERIFY(json.contains("\"id\":9007199254740997"));
        QVERIFY(json.contains("\"type\":\"TEAM\""));
        // the remote path is not sent, the actions are always the three
        QVERIFY(!json.contains("/x"));
        QVERIFY(json.contains("\"actions\":[\"open\",\"preview\",\"download\"]"));
    }
};

// The tests need an event loop for their waits but no GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestDeepLinkRI)
#include "tst_deeplinkri.moc"
