#include "../db/dbtestutil.h"
#include "syncstorebed.h"
#include "synctestsupport.h"

#include "sync/multisyncher.h"
#include "sync/syncherfactory.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

// The runner with the real engine, the real stores and the in-memory server: how a run that
// does not complete leaves the stored state of its safe.
class TestMultiSyncherEngine : public QObject, public SyncStoreBed
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString dbFile;
    QString localDir;
    SyncherFactory factory;
    MultiSyncher* runner = nullptr;
    QStringList events;
    int nDone = -1;
    int nFailed = -1;
    QList<SyncAction> finishedActions;
    int round = 0;

    QString sql(const QString& statement) { return DbTestUtil::sqlite3(dbFile, statement); }

    QString lastSync()
    {
        return sql(QStringLiteral("SELECT IFNULL(last_sync, 0) FROM sync_setting WHERE id = %1")
                       .arg(setting.settingId()));
    }
    QString runStates()
    {
        return sql(QStringLiteral("SELECT state FROM sync_history ORDER BY id"));
    }

    bool waitFor(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(20000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        QVERIFY(DbTestUtil::sqlite3Available());
    }

    void init()
    {
        ++round;
        dbFile = tmp.filePath(QStringLiteral("orb%1.db3").arg(round));
        localDir = tmp.filePath(QStringLiteral("local%1/").arg(round));
        QVERIFY(QDir().mkpath(localDir));
        openStores(QStringLiteral("runner%1").arg(round), dbFile, localDir, QStringLiteral("crud"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setting.enabled());

        // A new file on the server, so that the run has something to do.
        server->putFile(QStringLiteral("new.txt"), "abc", QDateTime::currentDateTimeUtc());

        runner = new MultiSyncher(&factory, objects, history, safes, server, settings);
        events.clear();
        nDone = nFailed = -1;
        finishedActions.clear();
        connect(runner, &MultiSyncher::syncFinished, this,
            [this](int done, int failed, const QList<SyncAction>& actions) {
                events << "syncFinished";
                nDone = done;
                nFailed = failed;
                finishedActions = actions;
            });
        connect(runner, &MultiSyncher::syncCanceled, this, [this]() { events << "syncCanceled"; });
        connect(runner, &MultiSyncher::sessionTimeout, this,
            [this](ISession::SessionState state, ErrorCode code) {
                events << QStringLiteral("sessionTimeout:%1:%2").arg(int(state)).arg(int(code));
            });
        connect(runner, &MultiSyncher::syncFailed, this, [this]() { events << "syncFailed"; });
        server->setDelivery(FakeFilesafe::Delivery::Held);
    }

    void cleanup()
    {
        delete runner;
        runner = nullptr;
        settle();
        closeStores();
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // A run that a stop or a session error ends is no sync: the last-sync time stays unset,
    // the history run is marked stopped, and the run ends with syncCanceled.
    void unfinishedRunLeavesTheLastSyncTime_data()
    {
        QTest::addColumn<bool>("sessionError");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("stop") << false << QStringList({ "syncCanceled" });
        QTest::newRow("session error")
            << true << QStringList({ "sessionTimeout:2:35", "syncCanceled" });
    }

    void unfinishedRunLeavesTheLastSyncTime()
    {
        QFETCH(bool, sessionError);
        QFETCH(QStringList, expected);
        QCOMPARE(lastSync(), QStringLiteral("0"));
        runner->startSyncOf({ setting });
        // The listing request is out: the analysis waits for the server.
        QVERIFY(waitFor([this]() { return server->pendingCount() > 0; }));
        if (sessionError)
            emit OrbSession::instance()->sessionError(
                ISession::SERVER_SESSION_TIMEOUT, EC_CRITICAL_HTTP);
        else
            runner->stopSync();
        server->releaseAll();
        settle();
        QCOMPARE(events, expected);
        QVERIFY(!runner->isSyncing());
        QCOMPARE(lastSync(), QStringLiteral("0"));
        QCOMPARE(runStates(), QStringLiteral("2"));
        QVERIFY(!QFileInfo::exists(localDir + "new.txt"));
    }

    // A listing that fails leaves the safe unsynced, and the run's end says so: one failed
    // action with status 910 and the server's message (NoAction; Resolve for a safe that the
    // server no longer has).
    void failedListingEndsTheRunAsFailed_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("type");
        QTest::newRow("server error") << int(EC_SERVER) << int(SyncAction::NoAction);
        QTest::newRow("safe gone from the server")
            << int(EC_SERVER_10904) << int(SyncAction::Resolve);
    }

    void failedListingEndsTheRunAsFailed()
    {
        QFETCH(int, code);
        QFETCH(int, type);
        server->addFault({ FakeFilesafe::List, QString(), ErrorCode(code),
            QStringLiteral("Unexpected status in decrypted response: 500"), 1 });
        runner->startSyncOf({ setting });
        QVERIFY(waitFor([this]() { return server->pendingCount() > 0; }));
        server->releaseAll();
        QVERIFY(waitFor([this]() { return !events.isEmpty(); }));
        settle();
        QCOMPARE(events, QStringList({ "syncFinished" }));
        QCOMPARE(nDone, 0);
        QCOMPARE(nFailed, 1);
        QCOMPARE(finishedActions.size(), 1);
        const SyncAction& failed = finishedActions.first();
        QCOMPARE(int(failed.actionType()), type);
        QCOMPARE(failed.status(), SyncAction::ERR_GET_FILESFE_OBJECTS);
        QCOMPARE(
            failed.execErrorMsg(), QStringLiteral("Unexpected status in decrypted response: 500"));
        QVERIFY(!QFileInfo::exists(localDir + "new.txt"));
    }
};

QTEST_GUILESS_MAIN(TestMultiSyncherEngine)
#include "tst_multisyncherengine.moc"
