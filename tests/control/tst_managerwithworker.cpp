// The sync session manager with the real sync worker against the local test gateway: every
// result travels from the worker's thread to the main thread through queued signals and
// reaches the desktop app's socket as its event; a full sync brings the safe's files to disk.

#include "control/syncsessionmanager.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "gatewayserver.h"
#include "managertestsupport.h"
#include "model/serverlist.h"
#include "testhome.h"
#include "websessionauth.h"

#include "../net/gatewayfixture.h"

#include "sync/multisyncher.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTest>

#include <atomic>

namespace {

// Released each time the manager's clean-up begins to wait for its worker's thread.
QSemaphore cleanupWaits;
// A held worker that the clean-up did not reach in time.
std::atomic<bool> heldInVain { false };
QtMessageHandler previousHandler = nullptr;

void watchCleanupWaits(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text
        == QLatin1String("SyncSessionManager::cleanup: Waiting for thread to finish (max 10 "
                         "seconds)"))
        cleanupWaits.release();
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

class TestManagerWithWorker : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;
    GatewayFixture _gateway;
    std::unique_ptr<ServerList> _servers;

    AuthParameters authOf(const QJsonObject& web) const
    {
        return authFromWebSession(web, QStringLiteral("LT"));
    }

    // A team safe on the gateway that alice administers, holding the files (path: content);
    // its id.
    qint64 aliceTeamSafe(const QString& name, const QJsonObject& files)
    {
        const QJsonObject created = _gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", "TEAM" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        const qint64 safeId = created.value("safeId").toInteger();
        for (auto file = files.begin(); safeId > 0 && file != files.end(); ++file) {
            _gateway.control("POST", "/files",
                QJsonObject { { "safeId", safeId }, { "path", file.key() },
                    { "content", file.value().toString() } });
        }
        return safeId;
    }

    // The safe's entry in a "getNotSyncedSafesMessage" payload (empty when it is not there).
    static QJsonObject listedSafe(const QJsonObject& listing, qint64 safeId)
    {
        for (const QJsonValue& safe : listing.value("safes").toArray()) {
            if (safe.toObject().value("safeId").toString() == QString::number(safeId))
                return safe.toObject();
        }
        return QJsonObject();
    }

    // Waits for the next frame of this type; its payload (empty when none came).
    static QJsonObject waitForEvent(SocketPair& pair, const QString& type, int from, int ms = 60000)
    {
        QJsonObject found;
        (void)QTest::qWaitFor(
            [&] {
                const QStringList types = pair.types();
                for (int i = from; i < types.size(); ++i) {
                    if (types.at(i) == type) {
                        found = pair.payload(i);
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

private slots:
    void initTestCase()
    {
        _home = testsupport::isolateHome(QStringLiteral("corvale-manager-worker-test"));
        QVERIFY(QDir::setCurrent(QDir::homePath()));
        OrbResources::init();
        QVERIFY2(_gateway.startTrusted(), qPrintable(_gateway.errorText()));
        configureGatewayServer(_tree, _gateway);
        _servers = std::make_unique<ServerList>();
        previousHandler = qInstallMessageHandler(&watchCleanupWaits);
    }

    // Listing, add and full sync in turn, each on a worker thread of its own.
    void listAddAndSyncArriveAsEvents()
    {
        const QJsonObject web = _gateway.freshWebSession(QStringLiteral("alice"));
        const qint64 safeId
            = aliceTeamSafe("Field Notes", { { "/a.txt", "alpha" }, { "/docs/b.txt", "beta" } });
        QVERIFY(safeId > 0);

        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        manager.cacheCredentials(authOf(web), QStringLiteral("alice"), pair.serverEnd());

        QVERIFY(manager.getNotSyncedSafesStartedSession(pair.serverEnd()));
        const QJsonObject listed
            = listedSafe(waitForEvent(pair, "getNotSyncedSafesMessage", 0), safeId);
        QCOMPARE(listed.value("name").toString(), QStringLiteral("Field Notes"));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);

        int seen = pair.frames().size();
        QVERIFY(manager.addSafeToSyncStartedSession(
            pair.serverEnd(), safeId, listed.value("type").toString()));
        QCOMPARE(waitForEvent(pair, "addSafeToSyncMessage", seen),
            QJsonObject({ { "finished", true } }));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);

        seen = pair.frames().size();
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        const QJsonObject finished = waitForEvent(pair, "syncFinished", seen, 60000);
        QVERIFY2(!finished.isEmpty(), qPrintable(pair.types().join(',')));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isSyncInProgress(), 60000);
        const QStringList types = pair.types().mid(seen);
        QCOMPARE(types.first(), QStringLiteral("syncStarted"));
        QVERIFY(types.contains("startSyncSafe"));
        QVERIFY(types.contains("syncProgress"));
        QVERIFY(types.contains("syncExecutedOne"));
        QVERIFY(types.indexOf("endSyncSafe") < types.indexOf("syncFinished"));
        QCOMPARE(finished.value("nFailed").toInt(), 0);
        const QJsonObject setting = pair.payload(seen + types.indexOf("startSyncSafe"));
        const QString local = setting.value("localPath").toString();
        QVERIFY(!local.isEmpty());
        QFile a(QDir(local).filePath("a.txt"));
        QVERIFY(a.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), QByteArray("alpha"));
        QFile b(QDir(local).filePath("docs/b.txt"));
        QVERIFY(b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), QByteArray("beta"));

        // The synced list now names the safe.
        seen = pair.frames().size();
        QVERIFY(manager.getSyncedSafesStartedSession(pair.serverEnd()));
        const QJsonArray synced
            = waitForEvent(pair, "getSyncedSafesMessage", seen).value("safes").toArray();
        QCOMPARE(synced.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);

        // The history of the run, then the removal, which keeps the local files.
        seen = pair.frames().size();
        QVERIFY(manager.getHistoryStartedSession(pair.serverEnd(),
            QDateTime::currentDateTime().addDays(-1), QDateTime::currentDateTime().addDays(1), 10));
        const QJsonObject history = waitForEvent(pair, "getHistoryMessage", seen);
        QVERIFY2(history.contains("history"), qPrintable(pair.frames().last()));
        QVERIFY(!history.value("history").toArray().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        seen = pair.frames().size();
        QVERIFY(manager.removeSafeFromSyncStartedSession(
            pair.serverEnd(), safeId, listed.value("type").toString()));
        QCOMPARE(waitForEvent(pair, "removeSafeFromSyncMessage", seen),
            QJsonObject({ { "finished", true } }));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        QVERIFY(QFile::exists(QDir(local).filePath("a.txt")));
    }

    // A server error ends the run: the app hears "syncCanceled" and then "syncFailed" with
    // the error's code, on every run, whenever the session's clean-up runs. Held, the worker
    // stops between the runner's two signals until the manager's clean-up waits for its
    // thread: the timing in which the app used to hear a plain cancel, forced on every run.
    void serverErrorEndsTheRunAsFailed_data()
    {
        QTest::addColumn<bool>("hold");
        QTest::newRow("worker held until the clean-up waits") << true;
        QTest::newRow("as it comes") << false;
    }

    void serverErrorEndsTheRunAsFailed()
    {
        QFETCH(bool, hold);
        const QJsonObject web = _gateway.freshWebSession(QStringLiteral("alice"));
        const qint64 safeId = aliceTeamSafe("Failing Notes", { { "/c.txt", "gamma" } });
        QVERIFY(safeId > 0);

        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        manager.setWorkerFactory([hold](const AuthParameters& auth) {
            auto* worker = new SyncWorker(auth, nullptr);
            if (!hold)
                return worker;
            QObject::connect(
                worker, &SyncWorker::initialized, worker,
                [worker] {
                    // After the worker's own relay of the runner's "syncCanceled".
                    QObject::connect(
                        worker->findChild<MultiSyncher*>(), &MultiSyncher::syncCanceled, worker,
                        [] {
                            if (!cleanupWaits.tryAcquire(1, 60000))
                                heldInVain = true;
                        },
                        Qt::DirectConnection);
                },
                Qt::DirectConnection);
            return worker;
        });
        manager.cacheCredentials(authOf(web), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.getNotSyncedSafesStartedSession(pair.serverEnd()));
        const QString type = listedSafe(waitForEvent(pair, "getNotSyncedSafesMessage", 0), safeId)
                                 .value("type")
                                 .toString();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), safeId, type));
        QCOMPARE(
            waitForEvent(pair, "addSafeToSyncMessage", 0), QJsonObject({ { "finished", true } }));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);

        heldInVain = false;
        QString local;
        for (int round = 1; round <= 5; ++round) {
            // The download fails on the server: the run ends, and the next one tries again.
            _gateway.addFault(
                QJsonObject { { "call", "getContent" }, { "httpStatus", 500 }, { "times", 1 } });
            cleanupWaits.tryAcquire(cleanupWaits.available());
            const int seen = int(pair.frames().size());
            QVERIFY(manager.startSyncSession(pair.serverEnd()));
            QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
            QVERIFY(pair.roundTrip());
            const QStringList types = pair.types().mid(seen);
            const QString context = QStringLiteral("round %1: %2").arg(round).arg(types.join(','));
            QVERIFY2(types.size() >= 2, qPrintable(context));
            QCOMPARE(types.first(), QStringLiteral("syncStarted"));
            QVERIFY(types.contains("startSyncSafe"));
            local = pair.payload(seen + int(types.indexOf("startSyncSafe")))
                        .value("localPath")
                        .toString();
            QVERIFY2(types.mid(types.size() - 2) == QStringList({ "syncCanceled", "syncFailed" }),
                qPrintable(context));
            QCOMPARE(types.count("syncCanceled"), 1);
            QVERIFY2(!types.contains("syncFinished"), qPrintable(context));
            QCOMPARE(pair.payload(int(pair.frames().size()) - 1).value("error").toString(),
                QStringLiteral("ERR_4"));
        }
        QVERIFY(!heldInVain);
        QVERIFY(!local.isEmpty());
        QVERIFY(QDir(local).exists());
        QVERIFY(!QFile::exists(QDir(local).filePath("c.txt")));
    }

    // A worker without a token cannot set up its session: the app hears "loginFailed" and
    // the end of its sync, and the next sync is accepted.
    void emptyTokenGivesLoginFailedAndEndsTheSync()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(_servers.get());
        AuthParameters auth = authOf(_gateway.freshWebSession(QStringLiteral("alice")));
        auth.xsrf.clear();
        manager.cacheCredentials(auth, QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QVERIFY(pair.waitForFrames(2, 60000));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isSyncInProgress(), 60000);
        QCOMPARE(pair.types(), (QStringList { "loginFailed", "syncCanceled" }));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
    }
};

QTEST_GUILESS_MAIN(TestManagerWithWorker)
#include "tst_managerwithworker.moc"
