// The sync session manager: which starts it refuses, how sessions end (the stop request
// before the thread's quit, workers that will not stop, late signals of ended sessions, a
// worker waiting on the main thread while it is stopped), and the usage statistics it sends
// through the main thread's session to the server the last "auth" named.

#include "control/deeplinks.h"
#include "control/statisticscontroller.h"
#include "control/syncsessionmanager.h"
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "logcollector.h"
#include "managertestsupport.h"
#include "model/serverlist.h"
#include "net/orbsession.h"
#include "testhome.h"
#include "websessionauth.h"

#include "../net/gatewayfixture.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

namespace {

enum Operation { FullSync, History, SyncedSafes, NotSyncedSafes, AddSafe, RemoveSafe };

bool start(SyncSessionManager& manager, Operation operation, QWebSocket* client, qint64 safeId = 7,
    const QString& safeType = QStringLiteral("TEAM"))
{
    switch (operation) {
    case FullSync:
        return manager.startSyncSession(client);
    case History:
        return manager.getHistoryStartedSession(client, {}, QDateTime::currentDateTime(), 10);
    case SyncedSafes:
        return manager.getSyncedSafesStartedSession(client);
    case NotSyncedSafes:
        return manager.getNotSyncedSafesStartedSession(client);
    case AddSafe:
        return manager.addSafeToSyncStartedSession(client, safeId, safeType);
    case RemoveSafe:
        return manager.removeSafeFromSyncStartedSession(client, safeId, safeType);
    }
    return false;
}

const char* prefixOf(Operation operation)
{
    switch (operation) {
    case FullSync:
        return "SyncSessionManager::startSyncSession";
    case History:
        return "SyncSessionManager::getHistoryStartedSession";
    case SyncedSafes:
        return "SyncSessionManager::getSyncedSafesStartedSession";
    case NotSyncedSafes:
        return "SyncSessionManager::getNotSyncedSafesStartedSession";
    case AddSafe:
        return "SyncSessionManager::addSafeToSyncStartedSession";
    case RemoveSafe:
        return "SyncSessionManager::removeSafeFromSyncStartedSession";
    }
    return "";
}

// A worker that reports its set-up and then waits (its session stays active).
ScriptedWorker::Script idleScript()
{
    return { [](ScriptedWorker* w) { emit w->initialized(); }, {} };
}

// A not-synced listing that holds the safe 7 of type TEAM, so that an add of it starts.
void cacheSafeSeven(SyncSessionManager& manager)
{
    SafesTO safes;
    SafeTO safe;
    safe.safeId = SafeId(7, safeTypeFromString(QStringLiteral("TEAM")));
    safe.name = QStringLiteral("Seven");
    safes.safes << safe;
    manager.on_getNotSyncedSafesFinished(safes);
}

} // namespace

class TestSyncSessionManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;

private slots:
    void initTestCase()
    {
        _home = testsupport::isolateHome(QStringLiteral("corvale-manager-test"));
        testsupport::installLogCollector();
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
    }

    void init() { testsupport::takeLog(); }

    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(ScriptedWorker::alive().loadRelaxed(), 0, 60000); }

    // Every refusal returns false with its warning and changes nothing: no session, the
    // current client stays.
    void refusals_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<qint64>("safeId");
        QTest::addColumn<QString>("safeType");
        QTest::addColumn<QString>("warning");
        const QList<Operation> all { FullSync, History, SyncedSafes, NotSyncedSafes, AddSafe,
            RemoveSafe };
        for (Operation op : all) {
            const QString name = QString::fromLatin1(prefixOf(op)).section("::", 1);
            QTest::addRow("%s not authenticated", qPrintable(name))
                << int(op) << "loggedOut" << qint64(7) << "TEAM"
                << "Not authenticated";
            QTest::addRow("%s session active", qPrintable(name))
                << int(op) << "historyActive" << qint64(7) << "TEAM"
                << "Session already in progress";
            QTest::addRow("%s sync in progress", qPrintable(name))
                << int(op) << "syncActive" << qint64(7) << "TEAM"
                << (op == FullSync ? "Sync already in progress" : "Session already in progress");
            QTest::addRow("%s abandoned worker running", qPrintable(name))
                << int(op) << "abandoned" << qint64(7) << "TEAM"
                << "Session already in progress";
        }
        for (Operation op : { AddSafe, RemoveSafe }) {
            const QString name = QString::fromLatin1(prefixOf(op)).section("::", 1);
            QTest::addRow("%s safe id 0", qPrintable(name))
                << int(op) << "idle" << qint64(0) << "TEAM"
                << "invalid safeId: 0";
            QTest::addRow("%s safe id -3", qPrintable(name))
                << int(op) << "idle" << qint64(-3) << "TEAM"
                << "invalid safeId: -3";
            QTest::addRow("%s blank type", qPrintable(name))
                << int(op) << "idle" << qint64(7) << " \t "
                << "safeType is empty";
            QTest::addRow("%s empty type", qPrintable(name)) << int(op) << "idle" << qint64(7) << ""
                                                             << "safeType is empty";
        }
    }
    void refusals()
    {
        QFETCH(int, operation);
        QFETCH(QString, situation);
        QFETCH(qint64, safeId);
        QFETCH(QString, safeType);
        QFETCH(QString, warning);
        SocketPair first;
        SocketPair second;
        QVERIFY(first.open());
        QVERIFY(second.open());
        SyncSessionManager manager;
        manager.setStopTimeout(100);
        QSemaphore release;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) { emit w->initialized(); },
                [&release](ScriptedWorker*) { release.tryAcquire(1, 300000); } });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), first.serverEnd());
        cacheSafeSeven(manager);
        if (situation == "loggedOut")
            manager.clearCredentials();
        else if (situation == "historyActive")
            QVERIFY(start(manager, History, first.serverEnd()));
        else if (situation == "syncActive")
            QVERIFY(start(manager, FullSync, first.serverEnd()));
        else if (situation == "abandoned") {
            QVERIFY(start(manager, FullSync, first.serverEnd()));
            manager.stopSyncSession(); // the worker's stop blocks: abandoned
            QVERIFY(!manager.hasActiveSession());
            QVERIFY(manager.hasAbandonedThread());
        }
        const bool hadSession = manager.hasActiveSession();
        const bool syncing = manager.isSyncInProgress();
        testsupport::takeLog();

        QVERIFY(!start(manager, Operation(operation), second.serverEnd(), safeId, safeType));

        const QString expected
            = QStringLiteral("%1: %2").arg(prefixOf(Operation(operation)), warning);
        QVERIFY2(testsupport::takeLog().contains(expected), qPrintable(expected));
        QCOMPARE(manager.hasActiveSession(), hadSession);
        QCOMPARE(manager.isSyncInProgress(), syncing);
        QCOMPARE(manager.currentClient(), first.serverEnd());
        QVERIFY(second.quietUntilMarker());

        release.release(1);
        manager.stopSyncSession();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasAbandonedThread(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !manager.hasActiveSession() || situation == "historyActive", 60000);
    }

    // The stop request reaches the worker before its thread is told to quit, even when
    // the worker is busy at the moment the session ends.
    void stopIsDeliveredBeforeTheThreadQuits()
    {
        SyncSessionManager manager;
        ScriptedWorker::stopCount().storeRelaxed(0);
        std::atomic<bool> busy { false };
        std::atomic<bool> stopping { false };
        useScriptedWorkers(manager,
            { [&](ScriptedWorker* w) {
                 emit w->initialized();
                 // Busy on its thread when the session is ended: it goes on a while after
                 // the main thread has begun to end the session.
                 w->post([&](ScriptedWorker*) {
                     busy = true;
                     while (!stopping)
                         QThread::msleep(1);
                     QThread::msleep(300);
                 });
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), nullptr);
        QVERIFY(manager.startSyncSession(nullptr));
        QVERIFY(QTest::qWaitFor([&] { return busy.load(); }, 60000));
        stopping = true;
        manager.stopSyncSession();
        QVERIFY(!manager.isSyncInProgress());
        QVERIFY(!manager.hasActiveSession());
        QCOMPARE(ScriptedWorker::stopCount().loadRelaxed(), 1);
    }

    // A worker that does not stop in time is abandoned; no new session starts beside it;
    // its thread is cleaned up when it ends, and then sessions start again.
    void stuckWorkerIsAbandonedAndRefusesNewSessionsUntilItEnds()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setStopTimeout(150);
        QSemaphore release;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) { emit w->initialized(); },
                [&release](ScriptedWorker*) { release.tryAcquire(1, 300000); } });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QElapsedTimer timer;
        timer.start();
        manager.stopSyncSession();
        // The set time-out, not the default one, ended the wait.
        QVERIFY2(timer.elapsed() < SyncSessionManager::STOP_TIMEOUT_MS,
            qPrintable(QString::number(timer.elapsed())));
        const QStringList log = testsupport::takeLog();
        QVERIFY(log.contains("SyncSessionManager::cleanup: CRITICAL - Thread did not finish in 10 "
                             "seconds! Session marked as stuck. Worker may be blocked or in "
                             "infinite loop."));
        QVERIFY(log.contains(
            "SyncSessionManager::cleanup: Session abandoned due to unresponsive worker"));
        QVERIFY(!manager.isSyncInProgress());
        QVERIFY(!manager.hasActiveSession());
        QVERIFY(manager.hasAbandonedThread());
        QVERIFY(!manager.startSyncSession(pair.serverEnd()));
        QVERIFY(!manager.getSyncedSafesStartedSession(pair.serverEnd()));

        release.release(2); // this worker's stop, and the next one's
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasAbandonedThread(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(ScriptedWorker::alive().loadRelaxed(), 0, 60000);
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        manager.stopSyncSession();
        QVERIFY(!manager.hasActiveSession());
    }

    // A worker abandoned before it took its stop up is cut off all the same: what it emits
    // once it goes on reaches neither the manager nor the app.
    void workerAbandonedBeforeItsStopIsNotHeard()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setStopTimeout(150);
        QSemaphore release;
        std::atomic<bool> busy { false };
        useScriptedWorkers(manager,
            { [&](ScriptedWorker* w) {
                 emit w->initialized();
                 w->post([&](ScriptedWorker* worker) {
                     busy = true;
                     release.tryAcquire(1, 300000);
                     emit worker->syncCanceled();
                     emit worker->syncFailed(EC_DISK_FULL, false, 3);
                 });
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QVERIFY(QTest::qWaitFor([&] { return busy.load(); }, 60000));
        manager.stopSyncSession();
        QVERIFY(manager.hasAbandonedThread());
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasAbandonedThread(), 60000);
        QVERIFY(pair.quietUntilMarker());
        QCOMPARE(pair.types(), QStringList());
    }

    // A worker that, while being stopped, waits for a job on the main thread (as keychain
    // jobs run there) is not deadlocked: the session ends normally, nothing is abandoned.
    void workerWaitingOnTheMainThreadIsNotDeadlocked()
    {
        SyncSessionManager manager;
        // A deadlock would last until the time-out and then abandon the worker, which the
        // log tells.
        manager.setStopTimeout(60000);
        QObject mainThreadJob;
        std::atomic<bool> jobRan { false };
        std::atomic<bool> initialized { false };
        useScriptedWorkers(manager,
            { [&](ScriptedWorker* w) {
                 emit w->initialized();
                 initialized = true;
             },
                [&](ScriptedWorker*) {
                    QMetaObject::invokeMethod(
                        &mainThreadJob, [&] { jobRan = true; }, Qt::BlockingQueuedConnection);
                } });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), nullptr);
        QVERIFY(manager.startSyncSession(nullptr));
        QVERIFY(QTest::qWaitFor([&] { return initialized.load(); }, 60000));
        manager.stopSyncSession();
        QVERIFY(jobRan);
        QVERIFY(!manager.hasAbandonedThread());
        QVERIFY(!testsupport::takeLog().join('\n').contains("abandoned"));
    }

    // A finished() of a session that already ended (delivered late) ends nothing: the
    // session finishes once, and the next session is untouched by it.
    void lateSignalsOfAnEndedSessionEndNothing()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        int sessions = 0;
        useScriptedWorkers(manager,
            { [&sessions](ScriptedWorker* w) {
                 emit w->initialized();
                 if (++sessions > 1)
                     return; // the second session keeps running
                 // A run that a failure ends: canceled, failed, and
                 // then the late end of the run.
                 emit w->syncCanceled();
                 emit w->syncFailed(EC_DISK_FULL, false, 3);
                 emit w->finished();
                 emit w->getSyncedSafesFinished(QJsonArray());
             },
                {} });
        QSignalSpy finished(&manager, &SyncSessionManager::syncSessionFinished);
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        // Every event of the first session has come, and what the main thread had queued
        // meanwhile is handled.
        QVERIFY(pair.waitForFrames(3));
        QVERIFY(pair.quietUntilMarker());
        QCOMPARE(finished.count(), 1);
        QVERIFY(manager.isSyncInProgress());
        QVERIFY(manager.hasActiveSession());
        QCOMPARE(
            pair.types(), (QStringList { "syncCanceled", "syncFailed", "getSyncedSafesMessage" }));
        manager.stopSyncSession();
        QVERIFY(!manager.isSyncInProgress());
    }

    // Logout during a sync: the sync stops and its thread ends before the credentials go.
    void stopDuringSyncEndsItAndAllowsTheNext()
    {
        SyncSessionManager manager;
        QPointer<ScriptedWorker> worker;
        useScriptedWorkers(manager, idleScript(), &worker);
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), nullptr);
        QVERIFY(manager.startSyncSession(nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(worker, 60000);
        manager.stopSyncSession();
        QVERIFY(!manager.isSyncInProgress());
        QTRY_VERIFY_WITH_TIMEOUT(!worker, 60000);
        manager.cacheCredentials(AuthParameters(), QString(), nullptr);
        manager.clearCredentials();
        QVERIFY(!manager.isAuthenticated());
        QVERIFY(manager.getUsername().isEmpty());
        QVERIFY(!manager.startSyncSession(nullptr));
    }

    void addStartsWithTheCachedSafeOnly()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        useScriptedWorkers(manager, idleScript());
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        // Before any listing: the error event, no session.
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), 7, "TEAM"));
        QVERIFY(!manager.hasActiveSession());
        cacheSafeSeven(manager);
        // Same id, other type: not the cached safe.
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), 7, "PERSONAL"));
        QVERIFY(!manager.hasActiveSession());
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), 7, "TEAM"));
        QVERIFY(manager.hasActiveSession());
        QVERIFY(pair.waitForFrames(3));
        QCOMPARE(pair.types(),
            (QStringList {
                "addSafeToSyncMessage", "getNotSyncedSafesMessage", "addSafeToSyncMessage" }));
    }

    // The worker's deeplinkCreated reaches the app as the "deeplinkCreated" event of the
    // session's user, and then (queued) a deep-link path that waited is taken up: the parked
    // path becomes current, and while the full sync runs it keeps waiting for its end.
    void workerDeepLinkReachesTheAppAndTakesUpTheWaitingPath()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        QPointer<ScriptedWorker> worker;
        useScriptedWorkers(manager, idleScript(), &worker);
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QTRY_VERIFY_WITH_TIMEOUT(worker, 60000);
        // One path was taken by the worker's controller, one waits parked behind it.
        DeepLinks::setFullPathName(QString());
        QVERIFY(DeepLinks::setFullPathName(QStringLiteral("/home/alice/Team/a.txt")));
        QVERIFY(!DeepLinks::setFullPathName(QStringLiteral("/home/alice/Team/b.txt")));
        DeepLinks::clearIfCurrent(QStringLiteral("/home/alice/Team/a.txt"));
        testsupport::takeLog();

        const QJsonObject link { { "path", "/home/alice/Team/a.txt" }, { "status", "success" },
            { "deepLinkId", "dl-1" }, { "url", "https://example.test/dl/dl-1" } };
        worker->post([link](ScriptedWorker* w) { emit w->deeplinkCreated(link); });
        QVERIFY(pair.waitForFrames(1));
        QCOMPARE(pair.types(), QStringList { "deeplinkCreated" });
        QCOMPARE(pair.payload(0), link);
        QTRY_COMPARE_WITH_TIMEOUT(
            DeepLinks::getFullPathName(), QStringLiteral("/home/alice/Team/b.txt"), 60000);
        QStringList log;
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += testsupport::takeLog())
                .contains("SyncSessionManager::on_processDeepLink: sync in progress, "
                          "SyncWorker will handle deeplink"),
            60000);
        QVERIFY(!manager.hasPendingDeepLinkResult());

        DeepLinks::setFullPathName(QString());
        manager.stopSyncSession();
    }

    // authenticationSucceeded and addSafeToSyncStarted exist and are never emitted: neither an
    // "auth" nor an add that runs its session to the end emits them.
    void declaredNoticesAreNeverEmitted()
    {
        const QMetaObject& meta = SyncSessionManager::staticMetaObject;
        QVERIFY(meta.indexOfSignal("authenticationSucceeded(QString)") >= 0);
        QVERIFY(meta.indexOfSignal("addSafeToSyncStarted(SafeTO)") >= 0);
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) {
                 emit w->initialized();
                 emit w->addSafeToSyncFinished(true);
             },
                {} });
        QSignalSpy succeeded(&manager, &SyncSessionManager::authenticationSucceeded);
        QSignalSpy addStarted(&manager, &SyncSessionManager::addSafeToSyncStarted);
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        cacheSafeSeven(manager);
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), 7, "TEAM"));
        QVERIFY(pair.waitForFrames(2));
        QCOMPARE(
            pair.types(), (QStringList { "getNotSyncedSafesMessage", "addSafeToSyncMessage" }));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        QCOMPARE(succeeded.size(), 0);
        QCOMPARE(addStarted.size(), 0);
    }

    // ------------------------------------------------------------------- statistics

    void consentStates()
    {
        SyncSessionManager manager;
        AppConfig* config = OrbConfig::instance()->appConfig();
        config->clear({ StatisticsController::CONSENT_KEY });
        QCOMPARE(manager.getStatisticsConsentStatus(), QStringLiteral("unknown"));
        config->setProperty(StatisticsController::CONSENT_KEY, false);
        QCOMPARE(manager.getStatisticsConsentStatus(), QStringLiteral("false"));
        config->setProperty(StatisticsController::CONSENT_KEY, true);
        QCOMPARE(manager.getStatisticsConsentStatus(), QStringLiteral("true"));
        config->clear({ StatisticsController::CONSENT_KEY });
        // Reading the state never makes the controller.
        QVERIFY(!manager.statisticsController());
    }

    // The record goes once per "auth" with consent, and once when consent is given, to
    // the server the "auth" named; the gateway counts what arrived.
    void statisticsAreSentOnceWithConsentToTheNamedServer()
    {
        GatewayFixture gateway;
        QVERIFY2(gateway.startTrusted(), qPrintable(gateway.errorText()));
        const QJsonObject web = gateway.freshWebSession(QStringLiteral("alice"));
        ServerList servers;
        servers.selectCustomServer(gateway.baseUrl());
        // The main thread's session as the start-up leaves it: the selected server.
        OrbSession::destroyInstance();
        OrbSession::instance()->setServer(servers.selected());
        AppConfig* config = OrbConfig::instance()->appConfig();
        config->clear({ StatisticsController::CONSENT_KEY });

        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.setServerList(&servers);
        AuthParameters auth = authFromWebSession(web, QStringLiteral("CUSTOM"));
        auth.username = QStringLiteral("alice");
        auto statistics
            = [&] { return gateway.control("GET", "/statistics").value("statistics").toArray(); };

        // Consent unknown: nothing is sent after "auth".
        manager.cacheCredentials(auth, auth.username, pair.serverEnd());
        manager.sendStatisticsIfConsentGiven(pair.serverEnd());
        QVERIFY(manager.statisticsController());
        // Consent given: sent at once, with the event.
        manager.setStatisticsConsent(true, pair.serverEnd());
        QVERIFY(pair.waitForFrames(1));
        QCOMPARE(pair.frames().first(),
            QStringLiteral("{\"payload\":{\"status\":\"OK\"},\"type\":\"statisticsSent\"}"));
        QTRY_COMPARE_WITH_TIMEOUT(statistics().size(), 1, 60000);
        // Given again: nothing more.
        manager.setStatisticsConsent(true, pair.serverEnd());
        // A later "auth" with consent: once more.
        manager.cacheCredentials(auth, auth.username, pair.serverEnd());
        manager.sendStatisticsIfConsentGiven(pair.serverEnd());
        QTRY_COMPARE_WITH_TIMEOUT(statistics().size(), 2, 60000);
        const QJsonObject record = statistics().at(1).toObject();
        QCOMPARE(record.value("username").toString(), QStringLiteral("alice"));
        QVERIFY(record.value("statisticsData").toString().contains("consentAgreed='true'"));
        QVERIFY(
            record.value("statisticsData")
                .toString()
                .contains(
                    QStringLiteral("appVersion='%1'").arg(OrbConfig::instance()->appVersion())));

        // An "auth" naming another server: the record goes there, never to the gateway.
        AuthParameters other = auth;
        other.env = QStringLiteral("LOCALDEV");
        manager.cacheCredentials(other, other.username, pair.serverEnd());
        manager.sendStatisticsIfConsentGiven(pair.serverEnd());
        QCOMPARE(OrbSession::instance()->getServer()->prefix, QStringLiteral("LOCALDEV"));
        // An "auth" naming no known server: nothing is sent anywhere.
        other.env = QStringLiteral("NOPE");
        manager.cacheCredentials(other, other.username, pair.serverEnd());
        QVERIFY(OrbSession::instance()->getXsrfToken().isEmpty());
        testsupport::takeLog();
        manager.sendStatisticsIfConsentGiven(pair.serverEnd());
        QVERIFY(!testsupport::takeLog().join('\n').contains("Collecting and sending"));

        // Consent withdrawn: stored, nothing sent.
        manager.cacheCredentials(auth, auth.username, pair.serverEnd());
        manager.setStatisticsConsent(false, pair.serverEnd());
        manager.sendStatisticsIfConsentGiven(pair.serverEnd());
        QCOMPARE(manager.getStatisticsConsentStatus(), QStringLiteral("false"));
        // Consent given once more sends a record: the third to arrive, so none of the
        // cases above sent one.
        manager.setStatisticsConsent(true, pair.serverEnd());
        QTRY_VERIFY_WITH_TIMEOUT(statistics().size() >= 3, 60000);
        QCOMPARE(statistics().size(), 3);
        QVERIFY(statistics()
                    .at(2)
                    .toObject()
                    .value("statisticsData")
                    .toString()
                    .contains("consentAgreed='true'"));
        config->clear({ StatisticsController::CONSENT_KEY });
        OrbSession::destroyInstance();
    }
};

QTEST_GUILESS_MAIN(TestSyncSessionManager)
#include "tst_syncsessionmanager.moc"
