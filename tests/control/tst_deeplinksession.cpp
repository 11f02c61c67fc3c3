// Deep links through the sync session manager, its deep-link session and the real deep-link
// worker against the local test gateway: every outcome reaches the app as "deeplinkCreated"
// (links for files and folders, each refusal code, failures of the server), a path waits for
// the first authentication and for the end of a full sync, a parked path follows the current
// one, a result is held back for its own user on its own server only, the session's lock is
// free while it waits for its worker, and a stuck worker's thread is abandoned.

#include "control/deeplinks.h"
#include "control/deeplinksession.h"
#include "control/deeplinkworker.h"
#include "control/syncsessionmanager.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "logcollector.h"
#include "managertestsupport.h"
#include "model/filesafeto.h"
#include "model/serverlist.h"
#include "net/orbsession.h"
#include "testhome.h"
#include "websessionauth.h"

#include "../db/safesettingfixture.h"
#include "../net/gatewayfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const QDateTime T0 = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);
const int kAnyOtherCode = -999; // a row expecting a failure of the request layer

// Aborts the test program when it is not disarmed in time: a deadlock fails fast.
class Watchdog
{
public:
    explicit Watchdog(int ms)
        : _thread([this, ms] {
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _disarmed; }))
                qFatal("Watchdog: the main thread is blocked (deadlock)");
        })
    { }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _disarmed = true;
        }
        _done.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _disarmed = false;
    std::thread _thread;
};

using SafeSettingFixture::makeFile;

// The payload of the first "deeplinkCreated" frame at or after `from`; empty when none came.
QJsonObject waitForLink(SocketPair& pair, int from, int ms = 60000)
{
    QJsonObject found;
    (void)QTest::qWaitFor(
        [&] {
            const QStringList types = pair.types();
            for (int i = from; i < types.size(); ++i) {
                if (types.at(i) == QLatin1String("deeplinkCreated")) {
                    found = pair.payload(i);
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

int countLinks(const SocketPair& pair)
{
    return int(pair.types().count(QStringLiteral("deeplinkCreated")));
}

} // namespace

class TestDeepLinkSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;
    GatewayFixture _gateway;
    std::unique_ptr<ServerList> _servers;
    OrbDatabase* _db = nullptr;
    qint64 _safeId = 0;
    qint64 _rootId = 0;
    qint64 _docsId = 0;
    qint64 _fileId = 0;

    QString base() const { return QDir::homePath() + QStringLiteral("/Sync"); }
    QString local(const QString& relative) const
    {
        return relative.isEmpty() ? base() : base() + QLatin1Char('/') + relative;
    }

    AuthParameters auth(const QString& user, const QString& env = QStringLiteral("LT"))
    {
        return authFromWebSession(_gateway.createSession({ { "username", user } }), env);
    }

    // A synced safe of the session user: its row and the setting syncing it into `folder`.
    SyncSetting addSetting(
        const QString& safeId, const QString& access, const QString& rootId, const QString& folder)
    {
        return SafeSettingFixture::add(_db, safeId, QStringLiteral("TEAMSAFE"), access, rootId,
            folder, local(folder) + QLatin1Char('/'));
    }

    void store(const SyncSetting& setting, const QString& relative, qint64 objectId, bool isFile,
        const QDateTime& localMtime)
    {
        FileObjectDao objects(_db);
        const FsObject object(QString::number(objectId), relative, isFile ? 7 : 0, localMtime, T0,
            QString(), isFile ? QStringLiteral("f") : QStringLiteral("d"), QString(),
            QStringLiteral("1"));
        QVERIFY(objects.store(object, QString::number(_rootId), setting));
    }

    // Offers a path as a later start of the program does: the manager is told only when the
    // path became current.
    static void offer(SyncSessionManager& manager, const QString& path)
    {
        if (DeepLinks::setFullPathName(path))
            manager.on_processDeepLink();
    }

    // The manager's deep-link session is idle, and nothing of it is left queued.
    static bool settle(SyncSessionManager& manager)
    {
        return QTest::qWaitFor(
            [&] {
                return !manager.deepLinkSession()->isRunning()
                    && DeepLinks::getFullPathName().isEmpty()
                    && DeepLinks::getPendingPathName().isEmpty();
            },
            60000);
    }

private slots:
    void initTestCase()
    {
        _home = testsupport::isolateHome(QStringLiteral("corvale-deeplink-session-test"));
        testsupport::installLogCollector();
        QVERIFY(QDir::setCurrent(QDir::homePath()));
        OrbResources::init();
        QVERIFY2(_gateway.startTrusted(), qPrintable(_gateway.errorText()));
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        QVariantList entries;
        for (const char* prefix : { "LT", "LT2" })
            entries << QVariantMap { { "prefix", prefix }, { "group", prefix },
                { "name", "gateway" }, { "url", _gateway.baseUrl() }, { "ssl", true } };
        _tree.writeValue(QStringLiteral("servers/serverlist"), entries);
        OrbConfig::init(_tree);
        _servers = std::make_unique<ServerList>();

        // The team safe on the gateway: /docs/a.txt.
        const QJsonObject safe = _gateway.control("POST", "/safes",
            QJsonObject { { "name", "Team" }, { "type", "TEAM" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        _safeId = safe.value("safeId").toInteger();
        _rootId = safe.value("rootFolderId").toInteger();
        const QJsonObject file = _gateway.control("POST", "/files",
            QJsonObject { { "safeId", _safeId }, { "path", "/docs/a.txt" }, { "content", "a" } });
        _fileId = file.value("id").toInteger();
        const QJsonObject tree = _gateway.control("GET", "/tree");
        for (const QJsonValue& s : tree.value("safes").toArray()) {
            for (const QJsonValue& child :
                s.toObject().value("root").toObject().value("children").toArray()) {
                if (child.toObject().value("path").toString() == QLatin1String("/docs"))
                    _docsId = child.toObject().value("id").toInteger();
            }
        }
        QVERIFY(_safeId > 0 && _rootId > 0 && _fileId > 0 && _docsId > 0);

        // The last-synced state as a sync of that safe leaves it, on the service's database.
        _db = new OrbDatabase(QStringLiteral("seed"), nullptr);
        QVERIFY(_db->init());
        UserDao users(_db);
        const User alice = users.createOrUpdate("alice", "LT", nullptr);
        QVERIFY(alice.id() > 0);
        QVERIFY(users.createOrUpdate("alice", "LT2", nullptr).id() > 0);
        QVERIFY(users.createOrUpdate("bob", "LT", nullptr).id() > 0);
        ServerInfo info("LT", "LT", "gateway", _gateway.baseUrl(), "", true);
        OrbSession::instance()->setServer(&info);
        OrbSession::instance()->setUser(alice);
        const SyncSetting team
            = addSetting(QString::number(_safeId), "crud", QString::number(_rootId), "Team");
        QVERIFY(team.settingId() > 0);
        const SyncSetting locked = addSetting("999999", "cud", "888888", "Locked");
        QVERIFY(locked.settingId() > 0);
        for (const char* rel : { "Team/docs/a.txt", "Team/docs/touched.txt", "Team/new.txt",
                 "Outside/o.txt", "Locked/l.txt" })
            QVERIFY(makeFile(local(rel), T0));
        store(team, "docs", _docsId, false, T0);
        store(team, "docs/a.txt", _fileId, true, T0);
        store(team, "docs/touched.txt", _fileId, true, T0.addMSecs(-1));
        store(team, "docs/gone.txt", _fileId, true, T0);
        store(locked, "l.txt", 777777, true, T0);
    }

    void init()
    {
        _gateway.reset();
        DeepLinks::setFullPathName(QString());
        if (DeepLinks::promotePending())
            DeepLinks::setFullPathName(QString());
        testsupport::takeLog();
    }

    void cleanup()
    {
        _gateway.reset();
        QTRY_COMPARE_WITH_TIMEOUT(ScriptedWorker::alive().loadRelaxed(), 0, 60000);
    }

    void cleanupTestCase()
    {
        if (_db)
            _db->close();
        delete _db;
        OrbSession::destroyInstance();
    }

    // Each outcome arrives as one "deeplinkCreated" event; only a path the lookup allows
    // reaches the server, with the request for a file or for a folder.
    void outcomesReachTheAppAsDeeplinkCreated_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("errorCode"); // 0: a link
        QTest::addColumn<QString>("errorMessage");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("object"); // "file", "docs" or "root"

        const QJsonObject none;
        QTest::newRow("synced file") << "Team/docs/a.txt"
                                     << "alice" << none << 0 << ""
                                     << "getFileDeepLink"
                                     << "file";
        QTest::newRow("synced folder") << "Team/docs"
                                       << "alice" << none << 0 << ""
                                       << "getFolderDeepLink"
                                       << "docs";
        QTest::newRow("the safe's folder itself") << "Team"
                                                  << "alice" << none << 0 << ""
                                                  << "getFolderDeepLink"
                                                  << "root";
        QTest::newRow("outside every team safe")
            << "Outside/o.txt"
            << "alice" << none << 37 << "OBJECT_NOT_IN_A_TEAM_SAFE"
            << ""
            << "";
        QTest::newRow("changed after its sync")
            << "Team/docs/touched.txt"
            << "alice" << none << 37 << "FILE_WITH_LOCAL_CHANGES"
            << ""
            << "";
        QTest::newRow("never synced") << "Team/new.txt"
                                      << "alice" << none << 37 << "OBJECT_NEVER_SYNCHRONIZED"
                                      << ""
                                      << "";
        QTest::newRow("team safe the user cannot read")
            << "Locked/l.txt"
            << "alice" << none << 37 << "TEAM_SAFE_NOT_AVAILABLE_FOR_USER"
            << ""
            << "";
        QTest::newRow("synced once, gone from the disk")
            << "Team/docs/gone.txt"
            << "alice" << none << 37 << "Invalid file path: not a file or directory"
            << ""
            << "";
        QTest::newRow("user not in the database")
            << "Team/docs/a.txt"
            << "carol" << none << -1 << "User not found in the local database"
            << ""
            << "";
        QTest::newRow("reply without data")
            << "Team/docs/a.txt"
            << "alice"
            << QJsonObject { { "call", "getFileDeepLink" },
                   { "replyBody", QJsonObject { { "status", 200 } } } }
            << 28 << "DeepLinkRI: Missing 'data' object in response"
            << "getFileDeepLink"
            << "file";
        QTest::newRow("server error")
            << "Team/docs"
            << "alice" << QJsonObject { { "call", "getFolderDeepLink" }, { "httpStatus", 500 } }
            << kAnyOtherCode << ""
            << "getFolderDeepLink"
            << "docs";
    }

    void outcomesReachTheAppAsDeeplinkCreated()
    {
        QFETCH(QString, relative);
        QFETCH(QString, user);
        QFETCH(QJsonObject, fault);
        QFETCH(int, errorCode);
        QFETCH(QString, errorMessage);
        QFETCH(QString, call);
        QFETCH(QString, object);
        if (!fault.isEmpty())
            _gateway.addFault(fault);

        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        manager.cacheCredentials(auth(user), user, pair.serverEnd());
        const QString path = local(relative);
        offer(manager, path);
        const QJsonObject result = waitForLink(pair, 0);
        QVERIFY2(!result.isEmpty(), qPrintable(testsupport::takeLog().join('\n')));
        QVERIFY(settle(manager));

        if (errorCode == 0) {
            QCOMPARE(result.keys(),
                (QStringList { "actionUrls", "deepLinkId", "path", "status", "url" }));
            QCOMPARE(result.value("status").toString(), QStringLiteral("success"));
            QCOMPARE(result.value("path").toString(), path);
            const QString id = result.value("deepLinkId").toString();
            QVERIFY(!id.isEmpty());
            QVERIFY(result.value("url").toString().endsWith("/dl/" + id));
            const QJsonObject actions = result.value("actionUrls").toObject();
            QCOMPARE(actions.keys(), (QStringList { "download", "open", "preview" }));
            QCOMPARE(
                actions.value("open").toString(), result.value("url").toString() + "?action=open");
        } else if (errorCode == kAnyOtherCode) {
            QCOMPARE(
                result.keys(), (QStringList { "errorCode", "errorMessage", "path", "status" }));
            QCOMPARE(result.value("status").toString(), QStringLiteral("error"));
            const int code = result.value("errorCode").toInt();
            QVERIFY2(code != 0 && code != 37 && code != -1, qPrintable(QString::number(code)));
            QVERIFY(!result.value("errorMessage").toString().isEmpty());
        } else {
            QCOMPARE(result,
                (QJsonObject { { "path", path }, { "status", "error" }, { "errorCode", errorCode },
                    { "errorMessage", errorMessage } }));
        }

        // What the gateway received: one request of the expected kind for the object, or none.
        const QJsonArray links = _gateway.requests("getFileDeepLink");
        const QJsonArray folderLinks = _gateway.requests("getFolderDeepLink");
        if (call.isEmpty()) {
            QCOMPARE(links.size() + folderLinks.size(), 0);
            return;
        }
        const QJsonArray made = call == "getFileDeepLink" ? links : folderLinks;
        QCOMPARE(links.size() + folderLinks.size(), 1);
        QCOMPARE(made.size(), 1);
        if (fault.contains("httpStatus"))
            return; // answered before the body was read
        const QJsonObject body = made.at(0).toObject().value("decrypted").toObject();
        const qint64 id = object == "file" ? _fileId : object == "docs" ? _docsId : _rootId;
        QCOMPARE(body.value("safeObject").toObject(),
            (QJsonObject { { "safeId", QJsonObject { { "type", "TEAM" }, { "id", _safeId } } },
                { "rootFolderId", _rootId }, { "id", id } }));
        QCOMPARE(body.value("actions").toArray(), (QJsonArray { "open", "preview", "download" }));
    }

    // A path offered before any authentication stays queued; the first "auth" starts it.
    void pathQueuedBeforeAuthStartsOnTheFirstAuth()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        const QString path = local("Outside/o.txt");
        offer(manager, path);
        QVERIFY(testsupport::takeLog().contains(
            "SyncSessionManager::on_processDeepLink: not authenticated, deeplink stays queued"));
        QVERIFY(!manager.deepLinkSession()->isRunning());
        QCOMPARE(DeepLinks::getFullPathName(), path);

        manager.cacheCredentials(auth("alice"), "alice", pair.serverEnd());
        QCOMPARE(waitForLink(pair, 0).value("path").toString(), path);
        QVERIFY(settle(manager));
        QCOMPARE(countLinks(pair), 1);
    }

    // A path offered while a full sync runs waits for the sync's end, however it ends.
    void pathWaitsForTheEndOfAFullSync_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("the sync finishes") << "finished";
        QTest::newRow("the sync fails") << "error";
        QTest::newRow("the sync is cancelled") << "syncCanceled";
    }

    void pathWaitsForTheEndOfAFullSync()
    {
        QFETCH(QString, end);
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        QPointer<ScriptedWorker> syncWorker;
        useScriptedWorkers(
            manager, { [](ScriptedWorker* w) { emit w->initialized(); }, {} }, &syncWorker);
        manager.cacheCredentials(auth("alice"), "alice", pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QVERIFY(syncWorker);

        const QString path = local("Team/docs/a.txt");
        offer(manager, path);
        QVERIFY(testsupport::takeLog().contains("SyncSessionManager::on_processDeepLink: sync in "
                                                "progress, SyncWorker will handle deeplink"));
        QVERIFY(pair.roundTrip());
        QVERIFY(!manager.deepLinkSession()->isRunning());
        QCOMPARE(countLinks(pair), 0);
        QCOMPARE(_gateway.requests("getFileDeepLink").size(), 0);

        syncWorker->post([end](ScriptedWorker* w) {
            if (end == "finished")
                emit w->finished();
            else if (end == "error")
                emit w->error(QStringLiteral("broken"));
            else
                emit w->syncCanceled();
        });
        const QJsonObject result = waitForLink(pair, 0);
        QCOMPARE(result.value("status").toString(), QStringLiteral("success"));
        QCOMPARE(result.value("path").toString(), path);
        QVERIFY(!manager.isSyncInProgress());
        QVERIFY(settle(manager));
        QCOMPARE(_gateway.requests("getFileDeepLink").size(), 1);
    }

    // A second path offered while the first is processed is parked and follows it; a third
    // replaces the second, which is never processed.
    void parkedPathFollowsAndANewerOneReplacesIt()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        manager.cacheCredentials(auth("alice"), "alice", pair.serverEnd());
        // The first request waits at the server until released.
        _gateway.addFault(
            QJsonObject { { "call", "getFileDeepLink" }, { "hang", true }, { "times", 1 } });
        const QString first = local("Team/docs/a.txt");
        offer(manager, first);
        QTRY_COMPARE_WITH_TIMEOUT(_gateway.requests("getFileDeepLink").size(), 1, 60000);
        offer(manager, local("Team/new.txt"));
        offer(manager, local("Outside/o.txt"));
        QCOMPARE(DeepLinks::getFullPathName(), first);
        QCOMPARE(DeepLinks::getPendingPathName(), local("Outside/o.txt"));
        _gateway.control("POST", "/release", QJsonObject {});

        QVERIFY(QTest::qWaitFor([&] { return countLinks(pair) >= 2; }, 60000));
        QVERIFY(settle(manager));
        QVERIFY(pair.roundTrip());
        QCOMPARE(countLinks(pair), 2);
        QCOMPARE(pair.payload(0).value("path").toString(), first);
        QCOMPARE(pair.payload(0).value("status").toString(), QStringLiteral("success"));
        QCOMPARE(pair.payload(1).value("path").toString(), local("Outside/o.txt"));
    }

    // A result no client of its user could take is held back: it goes to the next "auth" of
    // that user on that server and is dropped by any other.
    void heldBackForItsOwnUserAndServer_data()
    {
        QTest::addColumn<bool>("otherClientConnected"); // else: no client at all
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("env");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("no client, then the same user") << false << "alice"
                                                       << "LT" << true;
        QTest::newRow("no client, then another user") << false << "bob"
                                                      << "LT" << false;
        QTest::newRow("no client, then the same user on another server") << false << "alice"
                                                                         << "LT2" << false;
        QTest::newRow("no client, then a logout") << false << ""
                                                  << "" << false;
        QTest::newRow("another user's client, then the same user") << true << "alice"
                                                                   << "LT" << true;
        QTest::newRow("another user's client, then the same user on another server")
            << true << "alice"
            << "LT2" << false;
    }

    void heldBackForItsOwnUserAndServer()
    {
        QFETCH(bool, otherClientConnected);
        QFETCH(QString, user);
        QFETCH(QString, env);
        QFETCH(bool, delivered);
        SocketPair aliceClient;
        SocketPair otherClient;
        QVERIFY(aliceClient.open());
        QVERIFY(otherClient.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        const QString path = local("Team/docs/a.txt");

        if (otherClientConnected) {
            // Alice asks; before the link is there, bob authenticates on another connection.
            manager.cacheCredentials(auth("alice"), "alice", aliceClient.serverEnd());
            offer(manager, path);
            QVERIFY(manager.deepLinkSession()->isRunning());
            manager.cacheCredentials(auth("bob"), "bob", otherClient.serverEnd());
        } else {
            manager.cacheCredentials(auth("alice"), "alice", nullptr);
            offer(manager, path);
        }
        QTRY_VERIFY_WITH_TIMEOUT(manager.hasPendingDeepLinkResult(), 60000);
        QVERIFY(settle(manager));
        QCOMPARE(countLinks(otherClient), 0);
        QCOMPARE(countLinks(aliceClient), 0);

        SocketPair next;
        QVERIFY(next.open());
        AuthParameters credentials = user.isEmpty() ? AuthParameters() : auth(user, env);
        manager.cacheCredentials(credentials, user, next.serverEnd());
        QVERIFY(!manager.hasPendingDeepLinkResult());
        if (delivered) {
            const QJsonObject result = waitForLink(next, 0);
            QCOMPARE(result.value("path").toString(), path);
            QCOMPARE(result.value("status").toString(), QStringLiteral("success"));
        } else {
            QVERIFY(next.roundTrip());
            QCOMPARE(countLinks(next), 0);
            // Dropped: a later "auth" of its user does not bring it back.
            manager.cacheCredentials(auth("alice"), "alice", next.serverEnd());
            QVERIFY(next.roundTrip());
            QCOMPARE(countLinks(next), 0);
        }
        QCOMPARE(countLinks(otherClient), 0);
        QCOMPARE(countLinks(aliceClient), 0);
        QCOMPARE(_gateway.requests("getFileDeepLink").size(), 1);
    }

    // "logout" forgets a held-back result.
    void logoutForgetsAHeldBackResult()
    {
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        manager.cacheCredentials(auth("alice"), "alice", nullptr);
        offer(manager, local("Outside/o.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(manager.hasPendingDeepLinkResult(), 60000);
        manager.clearCredentials();
        QVERIFY(!manager.hasPendingDeepLinkResult());
        QVERIFY(settle(manager));
    }

    // While the session waits for its worker's thread and lets the event loop run, its lock
    // is free: a call that comes in meanwhile is answered instead of deadlocking.
    void sessionLockIsFreeWhileWaitingForTheWorker()
    {
        DeepLinkSession session;
        QObject probe;
        bool reentered = false;
        bool startedAgain = true;
        bool runningMeanwhile = false;
        const AuthParameters credentials = auth("alice");
        session.setWorkerFactory([&](const AuthParameters& a) {
            auto* worker = new DeepLinkWorker(a);
            // Runs on the worker's thread as it is deleted, which only the session's clean-up
            // brings about.
            QObject::connect(worker, &QObject::destroyed, [&] {
                QMetaObject::invokeMethod(
                    &probe,
                    [&] {
                        reentered = true;
                        startedAgain = session.start(credentials, nullptr);
                        runningMeanwhile = session.isRunning();
                    },
                    Qt::QueuedConnection);
            });
            return worker;
        });
        QSignalSpy results(&session, &DeepLinkSession::deepLinkResult);
        QSignalSpy finished(&session, &DeepLinkSession::finished);
        QVERIFY(DeepLinks::setFullPathName(local("Outside/o.txt")));
        {
            Watchdog watchdog(120000);
            QVERIFY(session.start(credentials, nullptr));
            QVERIFY(finished.wait(60000));
        }
        QVERIFY(reentered);
        QVERIFY(!startedAgain);
        QVERIFY(runningMeanwhile);
        QCOMPARE(results.size(), 1);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!session.isRunning());
        QVERIFY(
            testsupport::takeLog().contains("DeepLinkSession::start: already running, ignoring"));
    }

    // A worker whose thread does not end in time is abandoned: the session is idle again at
    // once, the next path starts, and the thread object goes when the thread has ended.
    void stuckWorkerThreadIsAbandoned()
    {
        _gateway.addFault(
            QJsonObject { { "call", "getFileDeepLink" }, { "hang", true }, { "times", 1 } });
        DeepLinkSession session;
        session.setStopTimeout(150);
        QPointer<DeepLinkWorker> first;
        session.setWorkerFactory([&](const AuthParameters& a) {
            auto* worker = new DeepLinkWorker(a);
            if (!first)
                first = worker;
            return worker;
        });
        QSignalSpy results(&session, &DeepLinkSession::deepLinkResult);
        QSignalSpy finished(&session, &DeepLinkSession::finished);
        QVERIFY(DeepLinks::setFullPathName(local("Team/docs/a.txt")));
        QVERIFY(session.start(auth("alice"), nullptr));
        // The request waits at the server; then the worker's thread gets stuck in a job.
        QTRY_COMPARE_WITH_TIMEOUT(_gateway.requests("getFileDeepLink").size(), 1, 60000);
        QSemaphore release;
        std::atomic<bool> stuck { false };
        QVERIFY(first);
        QMetaObject::invokeMethod(
            first.data(),
            [&] {
                stuck = true;
                release.tryAcquire(1, 300000);
            },
            Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(stuck, 60000);

        QElapsedTimer timer;
        timer.start();
        session.cleanup();
        // The set time-out, not the default one, ended the wait.
        QVERIFY2(timer.elapsed() < DeepLinkSession::STOP_TIMEOUT_MS,
            qPrintable(QString::number(timer.elapsed())));
        QVERIFY(testsupport::takeLog().contains(
            "DeepLinkSession::cleanup: thread did not finish in 10 seconds"));
        QVERIFY(!session.isRunning());
        QVERIFY(session.hasAbandonedThread());

        DeepLinks::setFullPathName(QString());
        QVERIFY(DeepLinks::setFullPathName(local("Team/new.txt")));
        QVERIFY(session.start(auth("alice"), nullptr));
        QVERIFY(finished.wait(60000));
        QCOMPARE(results.size(), 1);
        QCOMPARE(
            results.at(0).at(0).toJsonObject().value("path").toString(), local("Team/new.txt"));

        release.release();
        _gateway.control("POST", "/release", QJsonObject {});
        QTRY_VERIFY_WITH_TIMEOUT(!session.hasAbandonedThread(), 60000);
        // Whatever the abandoned worker sent before its thread ended is handled by now.
        QVERIFY(drainMainThread());
        QCOMPARE(results.size(), 1); // nothing of the abandoned worker arrives
        QCOMPARE(finished.size(), 1);
    }

    // A manager destroyed while its deep-link request waits at the server ends the worker's
    // thread without delay and without sending anything.
    void managerDestroyedWhileALinkIsUnderWay()
    {
        _gateway.addFault(QJsonObject { { "call", "getFolderDeepLink" }, { "hang", true } });
        SocketPair pair;
        QVERIFY(pair.open());
        QElapsedTimer timer;
        testsupport::takeLog();
        {
            SyncSessionManager manager;
            manager.setServerList(_servers.get());
            manager.cacheCredentials(auth("alice"), "alice", pair.serverEnd());
            offer(manager, local("Team/docs"));
            QTRY_COMPARE_WITH_TIMEOUT(_gateway.requests("getFolderDeepLink").size(), 1, 60000);
            timer.start();
        }
        // Not by waiting out the stop time-out: the thread ended, nothing was abandoned.
        QVERIFY2(timer.elapsed() < DeepLinkSession::STOP_TIMEOUT_MS,
            qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!testsupport::takeLog().join('\n').contains("did not finish"));
        QVERIFY(pair.roundTrip());
        QCOMPARE(countLinks(pair), 0);
        DeepLinks::setFullPathName(QString());
    }
};

QTEST_GUILESS_MAIN(TestDeepLinkSession)
#include "tst_deeplinksession.moc"
