/*
 * Drives a SyncWorker through queued slots and checks the outcome in three places: the events and
 * results that a Run recorded, the rows in the database, and the folders below the brand folder.
 * The helpers put a safe on the gateway, into the stored safe list or into the sync settings
 * separately, so a test chooses which of them know the safe. Home folder, gateway and database are
 * shared by the whole run, and rows left by one test stay for the next; tests therefore find their
 * settings by safe id, or use a user of their own. A fault or database trigger set by a test is
 * taken away again before its results are checked.
 */
#include "../sync/gatewaysafe.h"
#include "gatewayserver.h"
#include "logcollector.h"
#include "testhome.h"

#include "control/syncworker.h"
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/safesto.h"
#include "net/orbsession.h"
#include "websessionauth.h"
#include "workerrun.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

// The sync worker on a thread of its own, as the session manager runs it: the real database in
// a private home, the thread's own server session against the local test gateway, the signals
// received queued on the main thread.
namespace {

// The folder below the home folder in which the worker is expected to create the safes' local
// folders; brandPath builds the expected paths from it.
const QString BRAND = QStringLiteral("Corvale Files");

} // namespace

// Qt Test runs the test slots in the order of their declaration. The failing database set-up has
// to stay the first test, since init opens the real database for the test after it.
class TestSyncWorker : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    ConfigManager tree;
    GatewayFixture gateway;
    bool gatewayUp = false;
    // Null until init opens the database. That null is also how init knows that the shared set-up
    // is still to be done, so it happens once and not before each test.
    OrbDatabase* db = nullptr;
    // Alice's gateway session, made once in init. Tests that need a user without earlier settings
    // create another session and leave this one alone.
    QJsonObject web;
    // Shared by teamSafe and failedRunIsForwarded, so numbers are not reused within a run: after
    // the safes gw1 and gw2, the next user would be user3.
    int counter = 0;

    AuthParameters auth(const QJsonObject& session) const
    {
        return authFromWebSession(session, QStringLiteral("LT"));
    }

    QString brandPath(const QString& name = QString()) const
    {
        // QDir::home() follows the private home, so no path is fixed here. Without a name the
        // result has no trailing slash; a slash at the end of the name is kept, as in "Taken/".
        const QString root = QDir::home().filePath(BRAND);
        return name.isEmpty() ? root : root + QLatin1Char('/') + name;
    }

    // A team safe of alice on the gateway, also in the stored safe list when asked.
    SafeTO teamSafe(const QString& name, bool stored = true,
        const QString& storedType = QStringLiteral("TEAMSAFE"))
    {
        // The gateway knows the safe as gw1, gw2 and so on; the given name goes only into the
        // SafeTO and the stored row. Odd names such as "", "..." or "a.b:c" therefore never have
        // to pass the gateway.
        const GatewaySafe::Safe created
            = GatewaySafe::create(gateway, QStringLiteral("gw%1").arg(++counter));
        SafeTO safe;
        // The returned type is Team whatever storedType says. A caller that needs another type
        // replaces safeId afterwards, as addNamesTheFolder does.
        safe.safeId = SafeId(created.safeId, SafeType::Team);
        safe.name = name;
        safe.rootFolderId = created.rootFolderId;
        safe.trashRootFolderId = created.trashRootFolderId;
        // With stored false the safe exists on the gateway alone, which lets a test show that a
        // listing stores it, or that an add without a stored row is refused.
        if (stored) {
            FileSafeDao safes(db, nullptr);
            FilesafeTO to;
            to.safeId = QString::number(created.safeId);
            to.safeType = storedType;
            to.safeName = name;
            to.displayName = name;
            to.access = QStringLiteral("crud");
            to.rootFolderId = QString::number(created.rootFolderId);
            to.trashRootFolderId = QString::number(created.trashRootFolderId);
            to.hasTrash = true;
            // QVERIFY returns without a value and so cannot be used in a function that returns a
            // SafeTO. The warning explains the check that fails later in the calling test.
            if (!safes.addFileSafe(to))
                qWarning("teamSafe: the stored safe list refused the safe");
        }
        return safe;
    }

    // A stored setting of alice for a stored safe.
    SyncSetting storeSetting(const SafeTO& safe, const QString& localDir,
        const QString& remoteDir = QStringLiteral("/"),
        const QString& type = QStringLiteral("TEAM"))
    {
        // Written straight to the database from the main thread, without a worker. The local
        // folder is not created, so a setting can claim a folder that is not on disk.
        SyncSetting setting;
        setting.setSafeId(QString::number(safe.safeId.id()));
        setting.setSafeType(type);
        setting.setSafeName(safe.name);
        setting.setRootFolderId(QString::number(safe.rootFolderId));
        setting.setRemoteDir(remoteDir);
        setting.setLocalDir(localDir);
        SyncSettingsDao settings(db);
        // Failure is returned as an empty setting, which the callers test with isEmpty().
        if (!settings.add(setting))
            return SyncSetting();
        return setting;
    }

    // Reads the table anew on each call, so it sees what a worker has stored in the meantime. Only
    // the safe id is compared, not the type.
    QList<SyncSetting> settingsOf(const QString& safeId)
    {
        QList<SyncSetting> out;
        for (const SyncSetting& s : SyncSettingsDao(db).getAllSettings()) {
            if (s.safeId() == safeId)
                out << s;
        }
        return out;
    }

    // Runs one add of the safe on a worker; the worker's verdict.
    bool add(const SafeTO& safe, Run* run = nullptr)
    {
        // Keeps a Run made here alive until the verdict is read. A Run passed in belongs to the
        // caller, who can still look at its events afterwards.
        std::unique_ptr<Run> own;
        if (!run) {
            own = std::make_unique<Run>(auth(web));
            run = own.get();
        }
        SyncWorker* w = run->worker;
        // Connected before the thread starts, or initialized could be emitted before anybody
        // listens. With the worker as context object the lambda runs in the worker's thread, and
        // only after its set-up has succeeded.
        QObject::connect(
            w, &SyncWorker::initialized, w, [w, safe]() { w->on_addSafeToSync(safe); });
        run->start();
        if (!run->waitFor("addSafeToSyncFinished"))
            qWarning("add: no result");
        run->end();
        return run->addResult;
    }

    // The service's road for a new user's safe on the gateway: a listing stores the user's
    // safe list, then the safe is added. The safe as listed.
    SafeTO listAndAdd(const QJsonObject& session, qint64 safeId)
    {
        // Two workers run one after the other on the same session, the first ended before the
        // second is made. Every failure gives a default SafeTO, so callers compare the returned
        // safe id with the one they asked for.
        Run listing(auth(session));
        listing.start("on_getNotSyncedSafes");
        if (!listing.waitFor("getNotSyncedSafesFinished"))
            return SafeTO();
        listing.end();
        SafeTO listed;
        for (const SafeTO& s : listing.safes.safes) {
            if (s.safeId.id() == safeId)
                listed = s;
        }
        if (listed.safeId.id() != safeId)
            return SafeTO();
        Run adding(auth(session));
        if (!add(listed, &adding))
            return SafeTO();
        return listed;
    }

    // A safe with content for the sync tests: one file at the top and one in a sub-folder, so a
    // sync must also create a folder. The user is a member as ADMIN. A reply without a safeId
    // gives 0, since toInteger() falls back to it.
    qint64 seededSafe(const QString& user, const QString& name)
    {
        const QJsonObject created = gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", "TEAM" },
                { "members", QJsonObject { { user, "ADMIN" } } } });
        const qint64 safeId = created.value("safeId").toInteger();
        gateway.control("POST", "/files",
            QJsonObject { { "safeId", safeId }, { "path", "/a.txt" }, { "content", "alpha" } });
        gateway.control("POST", "/files",
            QJsonObject { { "safeId", safeId }, { "path", "/docs/b.txt" }, { "content", "beta" } });
        return safeId;
    }

private slots:
    void initTestCase()
    {
        // Has to come before anything asks for a path, because the configuration, the database and
        // the brand folder are all looked up below the home folder. The member keeps the temporary
        // folder on disk until the test object is destroyed.
        home = testsupport::isolateHome(QStringLiteral("corvale-files-control-test"));
        testsupport::installLogCollector();
        QVERIFY(QDir::setCurrent(QDir::homePath()));
        OrbResources::init();
        // Kept in a member because init checks it again before each test.
        gatewayUp = gateway.startTrusted();
        QVERIFY2(gatewayUp, qPrintable(gateway.errorText()));
        configureGatewayServer(tree, gateway);
    }

    // First, before anything has made the database: the database file's path is taken by a
    // folder, so the worker's set-up fails at the database. Every operation then gives its
    // empty result without touching the missing objects.
    void failedDatabaseSetUpGivesEmptyResults_data()
    {
        // Either the real name of a slot without arguments, handed to run.start, or one of the
        // short words add, remove and history, for which the test builds the call with its
        // arguments itself.
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("result");
        QTest::newRow("synced") << "getSyncedSafes"
                                << "getSyncedSafesFinished";
        QTest::newRow("not synced") << "on_getNotSyncedSafes"
                                    << "getNotSyncedSafesFinished";
        QTest::newRow("remove") << "remove"
                                << "removeSafeFromSyncFinished";
        QTest::newRow("add") << "add"
                             << "addSafeToSyncFinished";
        QTest::newRow("history") << "history"
                                 << "getHistoryFinished";
        QTest::newRow("full sync") << "on_syncSessionStarted"
                                   << "syncCanceled";
    }
    void failedDatabaseSetUpGivesEmptyResults()
    {
        QFETCH(QString, slot);
        QFETCH(QString, result);
        // SQLite cannot open a folder as its database file, so the set-up must fail here. The
        // check accepts a missing path or a folder left by an earlier row, but not a real
        // database, which would mean that this test no longer runs first.
        const QString dbFile = OrbConfig::instance()->getDbFile();
        QVERIFY(!QFileInfo::exists(dbFile) || QFileInfo(dbFile).isDir());
        QVERIFY(QDir().mkpath(dbFile));
        // Throws away the messages logged so far, so that the log examined at the end holds only
        // those of this run.
        testsupport::takeLog();
        Run run(auth(gateway.createSession({ { "username", "alice" } })));
        SyncWorker* w = run.worker;
        if (slot == QLatin1String("add")) {
            SafeTO safe;
            safe.safeId = SafeId(1, SafeType::Team);
            safe.name = QStringLiteral("Nowhere");
            // The manager would not start an add without initialized(); the slot is robust
            // to a direct call all the same.
            QMetaObject::invokeMethod(
                w, [w, safe]() { w->on_addSafeToSync(safe); }, Qt::QueuedConnection);
            run.start();
        } else if (slot == QLatin1String("remove")) {
            // Queued before the thread runs, the call waits in the worker's event queue and is
            // delivered once the thread's event loop is going.
            QMetaObject::invokeMethod(w, "on_removeSafeFromSyncStarted", Qt::QueuedConnection,
                Q_ARG(qint64, 1), Q_ARG(QString, QStringLiteral("TEAM")));
            run.start();
        } else if (slot == QLatin1String("history")) {
            QMetaObject::invokeMethod(w, "getHistory", Qt::QueuedConnection,
                Q_ARG(QDateTime, QDateTime::currentDateTime().addDays(-1)),
                Q_ARG(QDateTime, QDateTime::currentDateTime()), Q_ARG(int, 10));
            run.start();
        } else {
            run.start(qPrintable(slot));
        }
        QVERIFY(run.waitFor(result, 60000));
        run.end();
        // rmdir removes only an empty folder, so this also shows that the failed set-up left
        // nothing inside. It frees the path for the next row and, after the last one, for the real
        // database.
        QVERIFY(QDir().rmdir(dbFile));
        // The clean-up skips what was never made; there is no connection to close.
        const QStringList log = testsupport::takeLog();
        QVERIFY(log.contains(QStringLiteral("SyncWorker::cleanup: Cleanup complete")));
        QVERIFY(log.filter(QStringLiteral("SyncWorker::cleanup: Closing database")).isEmpty());
        // The error comes first and the operation's own result last; initialized must not appear
        // between them. A caller waiting for the result thus gets its answer even when the set-up
        // failed.
        QCOMPARE(run.events.first(), QStringLiteral("error"));
        QCOMPARE(run.messages.first(), QStringLiteral("Failed to initialize database"));
        QVERIFY(!run.events.contains("initialized"));
        QCOMPARE(run.events.last(), result);
        QVERIFY(run.array.isEmpty());
        QVERIFY(run.safes.safes.isEmpty());
        QVERIFY(!run.addResult);
        QVERIFY(!run.removeResult);
        // An empty list alone would look as if every safe were synced already, so the listing must
        // carry an error text with it.
        if (slot == QLatin1String("on_getNotSyncedSafes"))
            QVERIFY(!run.safes.errorMsg().isEmpty());
        // The pointer clears itself when the worker is deleted, so null proves that ending the
        // thread destroyed the worker.
        QVERIFY(run.worker.isNull());
        QVERIFY(!QDir(brandPath()).exists());
    }

    void init()
    {
        QVERIFY(gatewayUp);
        // Runs before each test and each data row. The first test is left out by its name, because
        // opening the database here would create the file whose path it needs for a folder; a
        // rename of that test has to be repeated in this string.
        if (!db
            && QByteArray(QTest::currentTestFunction()) != "failedDatabaseSetUpGivesEmptyResults") {
            // A Qt database connection may be used only in the thread that made it, so the main
            // thread has a connection under its own name beside the worker's.
            db = new OrbDatabase(QStringLiteral("tst_syncworker_main"));
            QVERIFY(db->init());
            web = gateway.createSession({ { "username", "alice" } });
            gateway.threadSession(web);
            UserDao users(db);
            bool created = false;
            // Alice is stored and set as the main thread's user before any test writes a safe or a
            // setting for her.
            const User alice = users.createOrUpdate("alice", "LT", &created);
            QVERIFY(alice.id() > 0);
            OrbSession::instance()->setUser(alice);
        }
    }

    void cleanupTestCase()
    {
        // Closes the database while the private home still exists; the home folder is removed
        // later, with the test object itself.
        delete db;
        db = nullptr;
    }

    // Every type that a signal of the worker or a slot invoked across threads carries is known
    // to the meta-object system by its name, so queued connections can copy it.
    void crossThreadTypesAreRegistered()
    {
        SyncWorker* worker = new SyncWorker(AuthParameters(), nullptr);
        const QMetaObject* meta = worker->metaObject();
        // Starting at methodOffset() covers the worker's own signals and slots and leaves out
        // those inherited from QObject.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            for (int p = 0; p < method.parameterCount(); ++p) {
                const QByteArray name = method.parameterTypeName(p);
                // For a type name that is unknown to the meta-object system Qt drops the queued
                // call with just a warning, and the receiver would wait for a signal that never
                // comes.
                QVERIFY2(QMetaType::fromName(name).isValid(),
                    qPrintable(method.methodSignature() + ": " + name));
            }
        }
        // Deleted on the main thread without ever running: the main thread's session stays.
        OrbSession* mainSession = OrbSession::instance();
        delete worker;
        QCOMPARE(OrbSession::current(), mainSession);
    }

    void emptyCredentialsFailTheSetUp_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::newRow("empty XSRF token") << true;
        QTest::newRow("empty session id") << false;
    }
    void emptyCredentialsFailTheSetUp()
    {
        QFETCH(bool, emptyToken);
        // One of the two credentials is emptied and the other stays valid, so each row shows that
        // a single missing value is enough to fail the set-up.
        AuthParameters a = auth(web);
        (emptyToken ? a.xsrf : a.jsessionid).clear();
        Run run(a);
        run.start("getSyncedSafes");
        QVERIFY(run.waitFor("getSyncedSafesFinished"));
        run.end();
        // The exact list matters: initialized is absent, yet the requested slot still answers, so
        // the caller is not left waiting.
        QCOMPARE(run.events, QStringList({ "authenticationFailed", "getSyncedSafesFinished" }));
        QCOMPARE(run.messages, QStringList { "Failed to initialize session" });
        QVERIFY(run.array.isEmpty());
    }

    // A setting of a sub-folder does not count as synced; types are listed normalised; the
    // listing stores all of the server's safes but returns only the ones not synced.
    void syncedAndNotSyncedLists()
    {
        // Three cases side by side: whole gets a setting for the root "/", part gets one for
        // "/sub" only, and fresh has neither a setting nor a stored row.
        const SafeTO whole = teamSafe(QStringLiteral("Listed whole"));
        const SafeTO part = teamSafe(QStringLiteral("Listed part"));
        const SafeTO fresh = teamSafe(QStringLiteral("Listed fresh"), false);
        // Stored as TEAMSAFE although the entry expected below says TEAM, which is how the
        // normalising shows.
        QVERIFY(!storeSetting(whole, brandPath("lw"), "/", "TEAMSAFE").isEmpty());
        QVERIFY(!storeSetting(part, brandPath("lp"), "/sub").isEmpty());

        Run synced(auth(web));
        synced.start("getSyncedSafes");
        QVERIFY(synced.waitFor("getSyncedSafesFinished"));
        synced.end();
        const QJsonObject entry { { "name", "Listed whole" },
            { "safeId", QString::number(whole.safeId.id()) }, { "type", "TEAM" } };
        // Looks for the entry instead of comparing the whole array, so that other synced safes of
        // alice do not disturb the test.
        QVERIFY2(synced.array.contains(entry),
            QJsonDocument(synced.array).toJson(QJsonDocument::Compact).constData());
        for (const QJsonValue& v : synced.array)
            QVERIFY(v.toObject().value("safeId").toString() != QString::number(part.safeId.id()));

        Run listing(auth(web));
        listing.start("on_getNotSyncedSafes");
        QVERIFY(listing.waitFor("getNotSyncedSafesFinished"));
        listing.end();
        QVERIFY(listing.safes.errorMsg().isEmpty());
        QStringList ids;
        for (const SafeTO& s : listing.safes.safes)
            ids << QString::number(s.safeId.id());
        QVERIFY(!ids.contains(QString::number(whole.safeId.id())));
        QVERIFY(ids.contains(QString::number(part.safeId.id())));
        QVERIFY(ids.contains(QString::number(fresh.safeId.id())));
        // The gateway's own view of alice's safes is the oracle for "all of them stored".
        QStringList stored;
        for (const FilesafeTO& s : FileSafeDao(db, nullptr).getFileSafes())
            stored << s.safeId;
        for (const QJsonValue& v : gateway.control("GET", "/tree").value("safes").toArray()) {
            const QJsonObject safe = v.toObject();
            if (safe.value("members").toObject().contains("alice"))
                QVERIFY(stored.contains(QString::number(safe.value("safeId").toInteger())));
        }
        // The helper did not store this safe, so its row can only come from the listing.
        QVERIFY(stored.contains(QString::number(fresh.safeId.id())));
    }

    void failedListingCarriesTheError()
    {
        AuthParameters a = auth(web);
        // Not empty, but an id that the gateway never gave out, while the XSRF token stays as it
        // was.
        a.jsessionid = QStringLiteral("no-such-session");
        Run run(a);
        run.start("on_getNotSyncedSafes");
        QVERIFY(run.waitFor("getNotSyncedSafesFinished"));
        run.end();
        QVERIFY(run.safes.safes.isEmpty());
        QVERIFY(!run.safes.errorMsg().isEmpty());
    }

    // An HTTP authentication challenge of the server is reported and left unanswered.
    void authenticationChallengeIsReported()
    {
        // The WWW-Authenticate header is what makes the 401 a challenge and not merely a failed
        // request.
        gateway.addFault({ { "call", "getSafes" }, { "httpStatus", 401 },
            { "headers", QJsonObject { { "WWW-Authenticate", "Basic realm=\"gateway\"" } } } });
        Run run(auth(web));
        run.start("on_getNotSyncedSafes");
        const bool arrived = run.waitFor("getNotSyncedSafesFinished");
        // Reset before the first check, because a failing QVERIFY leaves the function at once and
        // the fault would then hit the tests that follow.
        gateway.reset();
        run.end();
        QVERIFY(arrived);
        QVERIFY2(run.events.contains("authenticationFailed"), qPrintable(run.events.join(',')));
        QCOMPARE(run.messages, QStringList { "Server authentication required" });
        QVERIFY(run.safes.safes.isEmpty());
        QVERIFY(!run.safes.errorMsg().isEmpty());
    }

    // The folder of a new safe: "before" are the folders (relative to the brand folder) that
    // exist or belong to another setting ("@" prefix: a setting's folder, not on disk; "~": a
    // symbolic link to nothing; a trailing "/": a folder, else a file).
    void addNamesTheFolder_data()
    {
        QTest::addColumn<QString>("name");
        // As the rows show, type 1 takes the folder's name from the safe, while type 0 gives
        // Personal whatever the safe is called.
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("expected"); // empty: the add fails

        // Each unwanted character becomes one underscore, so "a.b:c" turns into a_b_c.
        QTest::newRow("cleaned") << "a.b:c" << 1 << QStringList() << "a_b_c";
        QTest::newRow("separators") << "x/y\\z" << 1 << QStringList() << "x_y_z";
        QTest::newRow("control character")
            << QStringLiteral("tab\there") << 1 << QStringList() << "tab_here";
        // Only the hidden folder exists, yet Personal counts as taken and the next name is used.
        // The row stands before the plain personal one, whose setting stays in the database and
        // would by itself make Personal taken.
        QTest::newRow("personal beside shadow")
            << "Mine" << 0 << QStringList { ".Personal-encrypted/" } << "Personal_2";
        QTest::newRow("personal") << "My own" << 0 << QStringList() << "Personal";
        QTest::newRow("existing folder") << "Taken" << 1 << QStringList { "Taken/" } << "Taken_2";
        QTest::newRow("existing file") << "Filed" << 1 << QStringList { "Filed" } << "Filed_2";
        // QFileInfo::exists() follows a link and says false when the target is missing. A check
        // for free names that relied on it alone would choose Linked and then fail to create the
        // folder.
        QTest::newRow("dangling link") << "Linked" << 1 << QStringList { "~Linked" } << "Linked_2";
        QTest::newRow("folder of another safe")
            << "Claimed" << 1 << QStringList { "@Claimed" } << "Claimed_2";
        // Inner itself is free, but another setting has its folder at Inner/deeper; taking Inner
        // would put one synced folder inside another.
        QTest::newRow("inside another safe's folder")
            << "Inner" << 1 << QStringList { "@Inner/deeper" } << "Inner_2";
        QTest::newRow("empty name") << "" << 1 << QStringList() << "Team";
        // Nothing usable remains of the dots, so the fallback name Team applies as it does for an
        // empty name. Team is taken on disk, which leads on to Team_2.
        QTest::newRow("only separators") << "..." << 1 << QStringList { "Team/" } << "Team_2";
        // Full and Full_2 to Full_99 make 1 + 98 = 99 taken names. The add has to give up there
        // and must not go on to Full_100.
        QStringList all { "Full/" };
        for (int n = 2; n <= 99; ++n)
            all << QStringLiteral("Full_%1/").arg(n);
        QTest::newRow("all candidates taken") << "Full" << 1 << all << "";
    }
    void addNamesTheFolder()
    {
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QStringList, before);
        QFETCH(QString, expected);
        // Each row in a brand folder of its own.
        QVERIFY(QDir(brandPath()).removeRecursively());
        QVERIFY(QDir().mkpath(brandPath()));
        SafeTO safe = teamSafe(name);
        // Only the SafeTO handed to the worker changes its type; the stored row keeps the one that
        // teamSafe wrote.
        safe.safeId = SafeId(safe.safeId.id(), SafeType(type));
        for (const QString& entry : before) {
            if (entry.startsWith('~')) {
                QVERIFY(QFile::link(brandPath("nowhere"), brandPath(entry.mid(1))));
            } else if (entry.startsWith('@')) {
                // The claiming setting belongs to another safe, made just for this entry.
                QVERIFY(!storeSetting(teamSafe("other"), brandPath(entry.mid(1))).isEmpty());
            } else if (entry.endsWith('/')) {
                QVERIFY(QDir().mkpath(brandPath(entry)));
            } else {
                QFile f(brandPath(entry));
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
        }
        // A snapshot for the row whose add must fail: the same entries afterwards show that no
        // folder was left behind. Hidden entries are included, so a new dot folder would be
        // noticed too.
        const QStringList onDisk
            = QDir(brandPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const bool ok = add(safe);
        const QList<SyncSetting> settings = settingsOf(QString::number(safe.safeId.id()));
        if (expected.isEmpty()) {
            QVERIFY(!ok);
            QVERIFY(settings.isEmpty());
            QCOMPARE(
                QDir(brandPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                onDisk);
            return;
        }
        QVERIFY(ok);
        QCOMPARE(settings.size(), 1);
        // The stored path ends with a slash, which brandPath does not add by itself.
        QCOMPARE(settings.first().localDir(), brandPath(expected) + QLatin1Char('/'));
        QVERIFY(QFileInfo(brandPath(expected)).isDir());
        QCOMPARE(settings.first().remoteDir(), QStringLiteral("/"));
        QCOMPARE(settings.first().mode(), SyncSetting::Added);
    }

    void addOfSyncedSafeChangesNothing()
    {
        const SafeTO safe = teamSafe(QStringLiteral("Twice"));
        QVERIFY(add(safe));
        const QList<SyncSetting> first = settingsOf(QString::number(safe.safeId.id()));
        QCOMPARE(first.size(), 1);
        // The folder Twice is on disk by now, so an add that overlooked the existing setting would
        // move on to Twice_2. The repeated add reports success but keeps the one setting.
        QVERIFY(add(safe));
        const QList<SyncSetting> second = settingsOf(QString::number(safe.safeId.id()));
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.first().settingId(), first.first().settingId());
        QVERIFY(!QFileInfo::exists(brandPath("Twice_2")));
    }

    // A setting that cannot be stored is reported, and its new folder does not stay behind.
    void refusedSettingIsReported_data()
    {
        QTest::addColumn<bool>("inStoredList");
        QTest::newRow("safe never listed") << false;
        QTest::newRow("insert refused") << true;
    }
    void refusedSettingIsReported()
    {
        QFETCH(bool, inStoredList);
        // Both names, Refused0 and Refused1, match the pattern in the trigger below, while folders
        // of other tests do not.
        const QString name = QStringLiteral("Refused%1").arg(inStoredList ? 1 : 0);
        const SafeTO safe = teamSafe(name, inStoredList);
        QSqlQuery query(QSqlDatabase::database(db->connectionName()));
        // A trigger that is not temporary is part of the database's schema, so it also acts on the
        // insert that the worker makes through its own connection.
        QVERIFY(query.exec(QStringLiteral(
            "CREATE TRIGGER refuse BEFORE INSERT ON sync_setting WHEN NEW.local_dir LIKE "
            "'%Refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        const bool ok = add(safe);
        // Dropped before the checks, so that a failing one cannot leave the trigger to later
        // tests.
        QVERIFY(query.exec(QStringLiteral("DROP TRIGGER refuse")));
        QVERIFY(!ok);
        QVERIFY(settingsOf(QString::number(safe.safeId.id())).isEmpty());
        QVERIFY(!QFileInfo::exists(brandPath(name)));
    }

    // The main thread blocks without an event loop while a worker adds a safe: the worker
    // never needs the main thread (no keychain round trip, nothing posted there).
    void workerNeverWaitsOnTheMainThread()
    {
        const SafeTO safe = teamSafe(QStringLiteral("Unblocked"));
        Run run(auth(web));
        SyncWorker* w = run.worker;
        QThread* thread = &run.thread;
        QObject::connect(
            w, &SyncWorker::initialized, w, [w, safe]() { w->on_addSafeToSync(safe); });
        // The lambda runs in the worker's thread at the moment of the signal. Were it queued to
        // the main thread, it would never run, since that thread is blocked in wait() until this
        // quit() takes effect.
        QObject::connect(
            w, &SyncWorker::addSafeToSyncFinished, w, [thread]() { thread->quit(); },
            Qt::DirectConnection);
        run.thread.start();
        // wait() handles no events, and it gives false after 60 seconds, so a worker that needed
        // the main thread would show up here as a time-out.
        QVERIFY(run.thread.wait(60000));
        // The worker's signals have been queued for the main thread all this time; only now are
        // they delivered, and addResult is not filled in before that.
        QCoreApplication::processEvents();
        QVERIFY(run.addResult);
        QCOMPARE(settingsOf(QString::number(safe.safeId.id())).size(), 1);
    }

    // Remove takes the setting out and keeps the local files; the type matches normalised.
    void removeKeepsLocalFiles()
    {
        // The safe list says PRIVATE and the first call below says personal, so the removal can
        // succeed only when both spellings are brought to one form.
        const SafeTO safe = teamSafe(QStringLiteral("Removed"), true, QStringLiteral("PRIVATE"));
        const QString folder = brandPath("Removed");
        QVERIFY(QDir().mkpath(folder + "/inner"));
        QFile file(folder + "/inner/keep.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
        file.close();
        QVERIFY(!storeSetting(safe, folder).isEmpty());

        Run run(auth(web));
        QMetaObject::invokeMethod(run.worker, "on_removeSafeFromSyncStarted", Qt::QueuedConnection,
            Q_ARG(qint64, safe.safeId.id()), Q_ARG(QString, QStringLiteral("personal")));
        run.start();
        QVERIFY(run.waitFor("removeSafeFromSyncFinished"));
        run.end();
        QVERIFY(run.removeResult);
        QVERIFY(settingsOf(QString::number(safe.safeId.id())).isEmpty());
        // The folder still has its sub-folder and the file with its text, although the setting is
        // gone.
        QCOMPARE(GatewaySafe::localTree(folder), QStringList({ "inner/", "inner/keep.txt=kept" }));

        // The setting no longer exists, so the same request now has to report false: removing
        // nothing is not a success.
        Run again(auth(web));
        QMetaObject::invokeMethod(again.worker, "on_removeSafeFromSyncStarted",
            Qt::QueuedConnection, Q_ARG(qint64, safe.safeId.id()),
            Q_ARG(QString, QStringLiteral("PERSONAL")));
        again.start();
        QVERIFY(again.waitFor("removeSafeFromSyncFinished"));
        again.end();
        QVERIFY(!again.removeResult);
    }

    // The brand folder is found in the home folder also when the working folder is elsewhere.
    void addPlacesTheFolderInHome()
    {
        const SafeTO safe = teamSafe(QStringLiteral("Homed"));
        QTemporaryDir elsewhere;
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        const bool ok = add(safe);
        // Set back before the checks, as the temporary folder vanishes when the function returns
        // and later tests expect to work in the home folder.
        QVERIFY(QDir::setCurrent(QDir::homePath()));
        QVERIFY(ok);
        QVERIFY(QFileInfo(brandPath("Homed")).isDir());
        QVERIFY(!QFileInfo::exists(elsewhere.filePath(BRAND)));
    }

    void refusedRemoveIsReported()
    {
        const SafeTO safe = teamSafe(QStringLiteral("Sticky"));
        QVERIFY(!storeSetting(safe, brandPath("Sticky")).isEmpty());
        QSqlQuery query(QSqlDatabase::database(db->connectionName()));
        // This trigger has no condition and blocks every delete from the table, on the worker's
        // connection as well, until it is dropped below.
        QVERIFY(query.exec(QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON sync_setting "
                                          "BEGIN SELECT RAISE(ABORT, 'kept'); END")));
        Run run(auth(web));
        QMetaObject::invokeMethod(run.worker, "on_removeSafeFromSyncStarted", Qt::QueuedConnection,
            Q_ARG(qint64, safe.safeId.id()), Q_ARG(QString, QStringLiteral("TEAM")));
        run.start();
        const bool arrived = run.waitFor("removeSafeFromSyncFinished");
        run.end();
        QVERIFY(query.exec(QStringLiteral("DROP TRIGGER keep")));
        QVERIFY(arrived);
        QVERIFY(!run.removeResult);
        // The refused removal leaves the setting in place, in line with the false that was
        // reported.
        QCOMPARE(settingsOf(QString::number(safe.safeId.id())).size(), 1);
    }

    // Without any safe synced the full sync is cancelled at once.
    void noSafesToSyncCancels()
    {
        // Alice's settings from the earlier tests are in the same database, so the cancel also
        // shows that another user's safes are not counted.
        Run run(auth(gateway.createSession({ { "username", "nobody" } })));
        run.start("on_syncSessionStarted");
        QVERIFY(run.waitFor("syncCanceled"));
        run.end();
        QCOMPARE(run.events, QStringList({ "initialized", "syncCanceled" }));
    }

    // A full sync of a small seeded safe: every runner signal reaches the main thread, the run
    // ends with syncFinished then finished, the files arrive, and the history lists them.
    void fullSyncDownloadsAndRecordsHistory()
    {
        // A user of her own, so that the run syncs just this one safe and the order of events can
        // be foretold.
        const QJsonObject session = gateway.createSession({ { "username", "carol" } });
        const qint64 safeId = seededSafe("carol", "Seeded");
        QVERIFY(safeId > 0);
        QCOMPARE(listAndAdd(session, safeId).safeId.id(), safeId);

        // Two seconds of slack here and at the end of the range keep entries from falling outside
        // when times are cut to whole seconds.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
        Run run(auth(session));
        run.start("on_syncSessionStarted");
        QVERIFY(run.waitFor("finished"));
        run.end();
        QCOMPARE(run.events.first(), QStringLiteral("initialized"));
        QCOMPARE(run.events.at(1), QStringLiteral("syncStarted"));
        QCOMPARE(run.events.at(2), QStringLiteral("startSyncSafe:Seeded"));
        QVERIFY(run.events.contains("syncExecutedOne"));
        QVERIFY(run.progressCount > 0);
        // Read from the end, because the number of events in between depends on how the run
        // reports its progress.
        QCOMPARE(run.events.mid(run.events.size() - 3),
            QStringList({ "endSyncSafe:Seeded", "syncFinished", "finished" }));
        QCOMPARE(run.nFailed, 0);
        // At least the two files must be done; whether the docs folder counts as well is left
        // open.
        QVERIFY(run.nDone >= 2);
        QVERIFY(!run.executed.isEmpty());
        const QString folder = brandPath("Seeded");
        QCOMPARE(GatewaySafe::localTree(folder), GatewaySafe::remoteTree(gateway, safeId));
        // Comparing with the remote tree alone would also pass if both were empty, so the expected
        // content is spelled out too.
        QCOMPARE(GatewaySafe::localTree(folder),
            QStringList({ "a.txt=alpha", "docs/", "docs/b.txt=beta" }));

        Run history(auth(session));
        QMetaObject::invokeMethod(history.worker, "getHistory", Qt::QueuedConnection,
            Q_ARG(QDateTime, before), Q_ARG(QDateTime, QDateTime::currentDateTime().addSecs(2)),
            Q_ARG(int, 100));
        history.start();
        QVERIFY(history.waitFor("getHistoryFinished"));
        history.end();
        QStringList downloaded;
        for (const QJsonValue& v : history.array) {
            const QJsonObject line = v.toObject();
            // QJsonObject::keys() returns the names sorted, so the expected list has to be in
            // alphabetical order.
            QCOMPARE(line.keys(),
                QStringList({ "action", "actionName", "histId", "id", "localDir", "remoteDir",
                    "state", "stateName", "timestamp", "type" }));
            QVERIFY(
                QDateTime::fromString(line.value("timestamp").toString(), Qt::ISODate).isValid());
            QVERIFY(!line.value("actionName").toString().isEmpty());
            QVERIFY(line.value("state").toInt() < 20);
            // Only lines of type f are collected, so a line for the docs folder would not upset
            // the count.
            if (line.value("type").toString() == QLatin1String("f"))
                downloaded << QFileInfo(line.value("localDir").toString()).fileName();
        }
        // The order in which the history lists the files is not part of the test.
        downloaded.sort();
        QCOMPARE(downloaded, QStringList({ "a.txt", "b.txt" }));

        // The same user and limit, but a range that ended a day before the sync: an empty answer
        // shows that the bounds are applied.
        Run past(auth(session));
        QMetaObject::invokeMethod(past.worker, "getHistory", Qt::QueuedConnection,
            Q_ARG(QDateTime, before.addDays(-2)), Q_ARG(QDateTime, before.addDays(-1)),
            Q_ARG(int, 100));
        past.start();
        QVERIFY(past.waitFor("getHistoryFinished"));
        past.end();
        QVERIFY(past.array.isEmpty());
    }

    // The runner's endings of a failed run reach the main thread in the runner's order: a
    // session error as sessionTimeout then syncCanceled, a server that no longer knows the
    // session as syncCanceled then syncFailed; never finished.
    void failedRunIsForwarded_data()
    {
        QTest::addColumn<bool>("sessionError");
        QTest::addColumn<QStringList>("ending");
        QTest::newRow("session error") << true << QStringList({ "sessionTimeout", "syncCanceled" });
        QTest::newRow("session ended on the server")
            << false << QStringList({ "syncCanceled", "syncFailed" });
    }
    void failedRunIsForwarded()
    {
        QFETCH(bool, sessionError);
        QFETCH(QStringList, ending);
        // A new user for each row, so neither run finds the safe that the other row has synced.
        const QString user = QStringLiteral("user%1").arg(++counter);
        const QJsonObject session = gateway.createSession({ { "username", user } });
        const qint64 safeId = seededSafe(user, "Expiring");
        QCOMPARE(listAndAdd(session, safeId).safeId.id(), safeId);
        // The hanging listing keeps the run in progress, so the error can strike in the middle of
        // it. In the other row the session is deleted only now, because listing and adding the
        // safe still needed it.
        if (sessionError)
            gateway.addFault({ { "call", "getFoldersAndFiles" }, { "hang", true } });
        else
            gateway.control("DELETE", "/sessions/" + session.value("sessionId").toString());
        Run run(auth(session));
        run.start("on_syncSessionStarted");
        if (sessionError) {
            QVERIFY(run.waitFor("startSyncSafe"));
            // Waits until the request has reached the gateway; an error sent sooner would meet the
            // run before its listing had begun. The wait keeps handling events, so the worker's
            // signals go on arriving.
            QVERIFY(QTest::qWaitFor(
                [&] { return !gateway.requests("getFoldersAndFiles").isEmpty(); }, 60000));
            // The thread's session meets a session-level failure while the listing hangs.
            QMetaObject::invokeMethod(
                run.worker,
                []() {
                    // Called in the worker's thread, instance() gives that thread's own session;
                    // on the main thread it would give alice's.
                    emit OrbSession::instance()->sessionError(
                        ISession::SERVER_SESSION_TIMEOUT, EC_CRITICAL_HTTP);
                },
                Qt::QueuedConnection);
        }
        QVERIFY(run.waitFor(ending.last()));
        gateway.reset();
        run.end();
        // The last two events are compared in order, so nothing may follow the ending. That also
        // rules out a later finished.
        QCOMPARE(run.events.mid(run.events.size() - 2), ending);
        QVERIFY(!run.events.contains("finished"));
        QVERIFY(!run.events.contains("syncFinished"));
        // Exactly one failure is expected, and the lost session arrives as a network error.
        if (!sessionError)
            QCOMPARE(run.syncFailures, QList<ErrorCode>({ EC_NETWORK }));
    }
};

// A core application is enough: it supplies the event loop that delivers the queued signals and
// needs no display.
QTEST_GUILESS_MAIN(TestSyncWorker)
#include "tst_syncworker.moc"
