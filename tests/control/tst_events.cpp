// The events the sync session manager pushes to the desktop app: the exact frames (golden
// JSON, members in ascending name order, compact), their arrival from a worker thread through
// queued signals, and the events that tell the app a session failed at its set-up.

#include "control/syncsessionmanager.h"
#include "managertestsupport.h"
#include "testhome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// Fixture behind the "setting" row. The quotes in the safe name force escaping in the frame
// (\"Alpha\"), and the local path must come out with its trailing slash. The setting id 5 has no
// counterpart in the expected startSyncSafe payload. Changing a value here means changing that
// frame too.
SyncSetting goldenSetting()
{
    SyncSetting setting;
    setting.setSettingId(5);
    setting.setSafeId(QStringLiteral("12"));
    setting.setSafeName(QStringLiteral("Team \"Alpha\""));
    setting.setLocalDir(QStringLiteral("/home/alice/Corvale/Team Alpha/"), true);
    setting.setRemoteDir(QStringLiteral("/"));
    return setting;
}

// Fixture for a completed download, used by the golden frames, the large syncFinished test and the
// worker tests. Its values are spelled out in two golden rows, so they must change together.
SyncAction goldenAction()
{
    SyncAction action;
    action.setId(10007);
    action.setAction(SyncAction::DownloadFile, SyncAction::STATUS_OK, QStringLiteral("(D1) new"));
    action.setName(QStringLiteral("r\u00e9sum\u00e9.txt"));
    action.setPath(QStringLiteral("docs/cv"));
    action.setSafeName(QStringLiteral("Team Alpha"));
    // Zero counts as a known size, so "localSize":0 must appear in the frame; a size of -1 is what
    // makes a key go missing, as shown for remoteSize further down.
    action.setLocalSize(0);
    action.setRemoteSize(1234);
    action.setExecuted(SyncAction::STATUS_OK);
    return action;
}

// The numeric fields all hold different values, so two counters swapped in the JSON mapping would
// change the frame. Keep them distinct when a field is added.
ProgressInfo goldenProgress()
{
    ProgressInfo info;
    info.activity = ProgressInfo::Activity_GetRemoteObjects_Started;
    info.description = QStringLiteral("Listing");
    info.filesafeName = QStringLiteral("Team Alpha");
    info.objectName = QStringLiteral("a.txt");
    info.objectPath = QStringLiteral("docs");
    info.operation = QStringLiteral("Download");
    info.currentProgressValue = 3;
    info.maxProgressValue = 9;
    info.filesDownloaded = 1;
    info.filesUploaded = 2;
    info.filesToDownload = 4;
    info.filesToUpload = 5;
    // Both download totals are above 4294967296, so a counter cut to 32 bits would show, and the
    // frame must print them as plain digits without an exponent.
    info.bytesDownloadedSoFar = 5000000000LL;
    info.bytesToDownloadTotal = 6000000000LL;
    info.bytesUploadedSoFar = 7;
    info.bytesToUploadTotal = 8;
    info.currentFileBytesValue = 10;
    info.maxFileBytesValue = 11;
    info.errorCount = 12;
    info.conflictCount = 13;
    return info;
}

} // namespace

// Qt Test runs the private slots as tests and feeds a slot from the one of the same name ending in
// _data. Tests that need a manager build their own SocketPair first and the manager second, so the
// manager is destroyed while its client socket still exists. Only the temporary home is shared
// between tests.
class TestEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;

private slots:
    // Runs before the first test, so no manager is created before the home is isolated. The
    // directory is kept in a member because a QTemporaryDir removes its folder when destroyed, by
    // default.
    void initTestCase() { _home = testsupport::isolateHome(QStringLiteral("corvale-events-test")); }

    // "which" picks the handler call in the switch of the test below, not the position of the row:
    // "finished" is 5 and "timeout" is 4. A new row needs a number with a matching case there.
    void eventFramesAreGoldenJson_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("frame");
        QTest::newRow("setting")
            << 0
            << "{\"payload\":{\"localPath\":\"/home/alice/Corvale/Team Alpha/\","
               "\"remotePath\":\"/\",\"safeId\":\"12\",\"safeName\":\"Team \\\"Alpha\\\"\"},"
               "\"type\":\"startSyncSafe\"}";
        QTest::newRow("action")
            << 1
            << QString::fromUtf8("{\"payload\":{\"message\":\"done\",\"ok\":true,\"syncAction\":{"
                                 "\"action\":\"Download\",\"actionType\":\"DownloadFile[6]\","
                                 "\"executed\":true,\"id\":10007,\"localSize\":0,"
                                 "\"name\":\"résumé.txt\",\"path\":\"docs/cv\",\"remoteSize\":1234,"
                                 "\"safeName\":\"Team Alpha\",\"status\":\"Ok\","
                                 "\"statusType\":\"STATUS_OK[1]\"}},\"type\":\"syncExecutedOne\"}");
        // Names are ordered by character code, so capitals come before small letters:
        // "filesUploaded" precedes "filesafeName" because U (0x55) is below a (0x61). An
        // alphabetical order that ignores case would give a different frame.
        QTest::newRow("progress")
            << 2
            << "{\"payload\":{\"ok\":true,\"progressInfo\":{\"activity\":\"Activity_"
               "GetRemoteObjects_Started[10]\","
               "\"bytesDownloadedSoFar\":5000000000,\"bytesToDownloadTotal\":6000000000,"
               "\"bytesToUploadTotal\":8,\"bytesUploadedSoFar\":7,\"conflictCount\":13,"
               "\"currentFileBytesValue\":10,\"currentProgressValue\":3,\"description\":"
               "\"Listing\","
               "\"errorCount\":12,\"filesDownloaded\":1,\"filesToDownload\":4,\"filesToUpload\":5,"
               "\"filesUploaded\":2,\"filesafeName\":\"Team Alpha\",\"maxFileBytesValue\":11,"
               "\"maxProgressValue\":9,\"objectName\":\"a.txt\",\"objectPath\":\"docs\","
               "\"operation\":\"Download\"}},"
               "\"type\":\"syncProgress\"}";
        // The arguments (EC_TRANSFER, false, 5) become "ERR_37", autoSyncFlag false and
        // syncSettingId 5; the error text is added by the manager's side, since the call passes
        // none.
        QTest::newRow("failed")
            << 3
            << "{\"payload\":{\"autoSyncFlag\":false,\"error\":\"ERR_37\",\"errorMessage\":\"Sync "
               "operation failed\",\"syncSettingId\":5},\"type\":\"syncFailed\"}";
        QTest::newRow("finished")
            << 5
            << QString::fromUtf8("{\"payload\":{\"executedSyncActions\":[{"
                                 "\"action\":\"Download\",\"actionType\":\"DownloadFile[6]\","
                                 "\"executed\":true,\"id\":10007,\"localSize\":0,"
                                 "\"name\":\"résumé.txt\",\"path\":\"docs/cv\",\"remoteSize\":1234,"
                                 "\"safeName\":\"Team Alpha\",\"status\":\"Ok\","
                                 "\"statusType\":\"STATUS_OK[1]\"}],\"nDone\":1,\"nFailed\":0},"
                                 "\"type\":\"syncFinished\"}");
        // An empty list must still be written as [], not left out, and a negative nFailed passes
        // through unchanged.
        QTest::newRow("finished without actions")
            << 6
            << "{\"payload\":{\"executedSyncActions\":[],\"nDone\":0,\"nFailed\":-2},"
               "\"type\":\"syncFinished\"}";
        QTest::newRow("timeout") << 4
                                 << "{\"payload\":{\"errorCode\":\"ERR_0\",\"sessionState\":"
                                    "\"UNKNOWN\"},\"type\":\"sessionTimeout\"}";
    }
    // Calls the manager's slots directly on the test's thread, with no session running, so only
    // the step from arguments to frame is tested. The frame is compared as text, which makes
    // member order, spacing and escaping part of the check.
    void eventFramesAreGoldenJson()
    {
        QFETCH(int, which);
        QFETCH(QString, frame);
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        // This makes the server end of the pair the current client. Without it the event would be
        // dropped with a warning instead of being sent.
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        switch (which) {
        case 0:
            manager.on_startSyncSafe(goldenSetting());
            break;
        case 1:
            manager.on_syncExecutedOne(true, QStringLiteral("done"), goldenAction());
            break;
        case 2:
            manager.on_syncProgress(true, goldenProgress());
            break;
        case 3:
            manager.on_syncFailed(EC_TRANSFER, false, 5);
            break;
        case 4:
            // The cast makes a state value that the manager has no name for; the expected frame
            // shows it as "UNKNOWN", while EC_OK becomes "ERR_0".
            manager.on_sessionTimeout(static_cast<ISession::SessionState>(7), EC_OK);
            break;
        case 5:
            manager.on_syncFinished(1, 0, { goldenAction() });
            break;
        case 6:
            manager.on_syncFinished(0, -2, {});
            break;
        }
        QVERIFY(pair.waitForFrames(1));
        QCOMPARE(pair.frames().first(), frame);
    }

    // The "syncFinished" frame, written action by action, is the compact text Qt's writer
    // gives for the same object, whatever the actions hold.
    void finishedFrameIsTheWritersTextOfTheObject()
    {
        QList<SyncAction> actions;
        // Five texts that strain a JSON writer: quotes and a backslash, tab and newline,
        // characters of several UTF-8 lengths including one outside the 16-bit range, control
        // characters, and a null string.
        const QStringList names { QStringLiteral("a \"quoted\" \\ name"),
            QStringLiteral("tab\there\nline"), QStringLiteral("\u20ac \U0001F600 \u2028"),
            QString(QChar(0x01)) + QStringLiteral("\x7f"), QString() };
        // The name changes with each action and the path with every fifth, so the first 25 actions
        // already pair each name with each path. Action 7, for example, takes name 2 and path 1.
        for (int i = 0; i < 40; ++i) {
            SyncAction action = goldenAction();
            action.setId(i * 1000003LL);
            action.setName(names.at(i % names.size()));
            action.setPath(names.at((i / 5) % names.size()));
            // The cast to qint64 comes before the shift because shifting a 32-bit int by 33 is
            // undefined. Action 1 gives 8589934592, already past 32 bits. Every third action gets
            // -1 here and every fourth gets -1 as remote size, so action 12 has both.
            action.setLocalSize(i % 3 == 0 ? -1 : qint64(i) << 33);
            action.setRemoteSize(i % 4 == 0 ? -1 : i);
            // Odd actions carry an error text and even ones keep the fixture's success. Actions 1,
            // 3, 5, 7 and 9 use texts 0 to 4 in turn, so each awkward text also appears as an
            // error message, the null one included.
            if (i % 2)
                action.setExecuted(SyncAction::ERR_INTERNAL, names.at((i / 2) % names.size()));
            actions.append(action);
        }
        // The expected array goes through the same syncActionToJson that other tests use, so this
        // test is about how the text is written; which keys an action gets is pinned by the golden
        // rows.
        QJsonArray array;
        for (const SyncAction& action : std::as_const(actions))
            array.append(SyncSessionManager::syncActionToJson(action));
        // QJsonObject sorts its members, so the order of insertion here does not matter. nDone is
        // the largest 32-bit int and unrelated to the 40 actions: the counts are passed on as
        // given, not derived from the list.
        const QJsonObject object { { "payload",
                                       QJsonObject { { "executedSyncActions", array },
                                           { "nDone", 2147483647 }, { "nFailed", 40 } } },
            { "type", "syncFinished" } };

        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        manager.on_syncFinished(2147483647, 40, actions);
        QVERIFY(pair.waitForFrames(1));
        QCOMPARE(pair.frames().first(),
            QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }

    void actionWithoutSizesOrErrorLeavesThoseKeysOut()
    {
        // The fixture starts with local size 0 and remote size 1234. Only the remote one is set to
        // -1, so the checks tell an unknown size, whose key disappears, from a zero size, whose
        // key stays.
        SyncAction action = goldenAction();
        action.setRemoteSize(-1);
        QJsonObject json = SyncSessionManager::syncActionToJson(action);
        QVERIFY(json.contains("localSize"));
        QVERIFY(!json.contains("remoteSize"));
        QVERIFY(!json.contains("execErrorMsg"));
        // The same action with a failure text gains the execErrorMsg key, which was absent while
        // its execution status was STATUS_OK without a text.
        action.setExecuted(SyncAction::ERR_INTERNAL, QStringLiteral("disk full"));
        json = SyncSessionManager::syncActionToJson(action);
        QCOMPARE(json.value("execErrorMsg").toString(), QStringLiteral("disk full"));
    }

    void eventWithoutClientIsDroppedAndNotSentLater()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        // The expected warning must be announced before the call that causes it. Qt Test also
        // fails the test if the message never comes, so this line checks that the drop is
        // reported.
        QTest::ignoreMessage(
            QtWarningMsg, "SyncSessionManager::sendJsonMessage: No current client connected");
        manager.on_syncStarted();
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        manager.on_quotaExceeded(QStringLiteral("S"));
        QVERIFY(pair.waitForFrames(1));
        // One frame having arrived does not prove that no second one follows, so the list of types
        // is compared only after a further round trip. A stored syncStarted would then show up
        // next to quotaExceeded.
        QVERIFY(pair.roundTrip());
        QCOMPARE(pair.types(), QStringList { "quotaExceeded" });
    }

    // Every signal of a worker, emitted on the worker's thread, arrives through a queued
    // connection as its event, in order: the argument types travel across threads.
    void workerSignalsArriveAsEventsAcrossThreads()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        QPointer<ScriptedWorker> worker;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) {
                 // The script must run off the main thread, otherwise the queued delivery would
                 // not be tested. QVERIFY returns from the lambda when it fails, so no signal
                 // would be emitted and the wait for frames below would fail as well.
                 QVERIFY(QThread::currentThread() != qApp->thread());
                 emit w->initialized();
                 emit w->syncStarted();
                 emit w->startSyncSafe(goldenSetting());
                 emit w->syncProgress(true, goldenProgress());
                 emit w->syncExecutedOne(false, QStringLiteral("m"), goldenAction());
                 emit w->quotaExceeded(QStringLiteral("Team Alpha"));
                 // This is the turning point of the script: the manager answers it with
                 // syncCanceled and syncFailed of its own, placed right after the sessionTimeout
                 // event and before the events of the signals emitted below.
                 emit w->sessionTimeout(ISession::SESSION_RESET, EC_OK);
                 emit w->invalidStorage(5);
                 emit w->syncCouldNotStart();
                 emit w->endSyncSafe(goldenSetting());
                 emit w->syncFinished(1, 0, QList<SyncAction> { goldenAction() });
                 emit w->syncFailed(EC_TRANSFER, true, 5);
                 emit w->finished();
             },
                {} },
            &worker);
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        // The session error ends the run at once (canceled, failed); what the worker had
        // emitted before that is still relayed, its finished() ends nothing more.
        QSignalSpy ended(&manager, &SyncSessionManager::syncSessionFinished);
        // Thirteen frames are the eleven relayed signals from syncStarted to the worker's own
        // syncFailed, plus the two the manager adds after the session error. initialized() and
        // finished() produce no event.
        QVERIFY(pair.waitForFrames(13));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isSyncInProgress(), 60000);
        QCOMPARE(pair.types(),
            (QStringList { "syncStarted", "startSyncSafe", "syncProgress", "syncExecutedOne",
                "quotaExceeded", "sessionTimeout", "syncCanceled", "syncFailed", "invalidStorage",
                "syncCouldNotStart", "endSyncSafe", "syncFinished", "syncFailed" }));
        QCOMPARE(ended.count(), 1);
        QCOMPARE(pair.payload(1), SyncSessionManager::syncSettingToJson(goldenSetting()));
        QCOMPARE(pair.payload(2).value("progressInfo").toObject(),
            SyncSessionManager::progressInfoToJson(goldenProgress()));
        QCOMPARE(pair.payload(5).value("sessionState").toString(), QStringLiteral("SESSION_RESET"));
        // Two syncFailed events must not be confused: number 7 is the manager's, with the EC_OK of
        // the session error and so "ERR_0", while number 12 is the worker's own, with EC_TRANSFER
        // and so "ERR_37".
        QCOMPARE(pair.payload(7).value("error").toString(), QStringLiteral("ERR_0"));
        const QJsonObject finished = pair.payload(11);
        QCOMPARE(finished.value("nDone").toInt(), 1);
        QCOMPARE(finished.value("executedSyncActions").toArray().first().toObject(),
            SyncSessionManager::syncActionToJson(goldenAction()));
        QCOMPARE(pair.payload(12).value("error").toString(), QStringLiteral("ERR_37"));
        QVERIFY(!manager.hasActiveSession());
    }

    // The payload column is pasted into the expected frame as text, so it must be written
    // compactly and with its members in ascending order.
    void resultsOfOperationsArriveAcrossThreads_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("payload");
        QTest::newRow("synced") << 0 << "getSyncedSafesMessage"
                                << "{\"safes\":[{\"safeId\":\"3\"}]}";
        QTest::newRow("history") << 1 << "getHistoryMessage"
                                 << "{\"history\":[{\"id\":1}]}";
        // The safe is built from the number 12 and the type TEAM; the message gives the id as a
        // string and the type as a separate member.
        QTest::newRow("notSynced")
            << 2 << "getNotSyncedSafesMessage"
            << "{\"safes\":[{\"name\":\"Team Alpha\",\"safeId\":\"12\",\"type\":\"TEAM\"}]}";
        QTest::newRow("remove") << 3 << "removeSafeFromSyncMessage"
                                << "{\"finished\":true}";
    }
    void resultsOfOperationsArriveAcrossThreads()
    {
        QFETCH(int, kind);
        QFETCH(QString, type);
        QFETCH(QString, payload);
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        // The worker emits the result chosen by kind, whatever request started it, so this switch
        // and the one below that makes the request must keep the same numbering.
        useScriptedWorkers(manager,
            { [kind](ScriptedWorker* w) {
                 emit w->initialized();
                 SafesTO safes;
                 SafeTO safe;
                 safe.safeId = SafeId(12, safeTypeFromString("TEAM"));
                 safe.name = QStringLiteral("Team Alpha");
                 safes.safes << safe;
                 switch (kind) {
                 case 0:
                     emit w->getSyncedSafesFinished(
                         QJsonArray { QJsonObject { { "safeId", "3" } } });
                     break;
                 case 1:
                     emit w->getHistoryFinished(QJsonArray { QJsonObject { { "id", 1 } } });
                     break;
                 case 2:
                     emit w->getNotSyncedSafesFinished(safes);
                     break;
                 case 3:
                     emit w->removeSafeFromSyncFinished(true);
                     break;
                 }
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        switch (kind) {
        case 0:
            QVERIFY(manager.getSyncedSafesStartedSession(pair.serverEnd()));
            break;
        case 1:
            // The dates and the 10 have no effect on the expected payload, because the scripted
            // worker answers with a fixed list.
            QVERIFY(manager.getHistoryStartedSession(
                pair.serverEnd(), QDateTime(), QDateTime::currentDateTime(), 10));
            break;
        case 2:
            QVERIFY(manager.getNotSyncedSafesStartedSession(pair.serverEnd()));
            break;
        case 3:
            QVERIFY(manager.removeSafeFromSyncStartedSession(
                pair.serverEnd(), 7, QStringLiteral("TEAM")));
            break;
        }
        QVERIFY(pair.waitForFrames(1));
        // Passing both texts in one arg() call replaces the markers in a single pass, so a percent
        // sign inside the payload would not be taken for another marker.
        QCOMPARE(pair.frames().first(),
            QStringLiteral("{\"payload\":%1,\"type\":\"%2\"}").arg(payload, type));
        // The session ended with its result: its thread is gone and a new one may start.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        // The manager letting go of the session and the worker object being destroyed are separate
        // conditions. Waiting for the count to reach zero shows that no worker outlives its
        // session.
        QTRY_COMPARE_WITH_TIMEOUT(ScriptedWorker::alive().loadRelaxed(), 0, 60000);
    }

    // A worker that fails at its set-up ends its session with an event the app knows for
    // that kind of request, so the app never waits for a result that will not come.
    void failedSetUpSendsTheKindsFailureEvent_data()
    {
        // "authentication" chooses between the worker's authenticationFailed and error signals;
        // "workerSentLoginFailed" makes it emit loginFailed first. The frames are listed in the
        // order they must arrive.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("authentication");
        QTest::addColumn<bool>("workerSentLoginFailed");
        QTest::addColumn<QStringList>("frames");
        const QString sync = "{\"payload\":{},\"type\":\"syncCanceled\"}";
        const QString failed36
            = "{\"payload\":{\"autoSyncFlag\":false,\"error\":\"ERR_36\",\"errorMessage\":\"Sync "
              "operation failed\",\"syncSettingId\":0},\"type\":\"syncFailed\"}";
        const QString login
            = "{\"payload\":{\"error\":\"Invalid session credentials\"},\"type\":\"loginFailed\"}";
        QTest::newRow("sync database") << 0 << false << false << QStringList { sync, failed36 };
        QTest::newRow("sync empty token") << 0 << true << false << QStringList { login, sync };
        // Same frames as the row above although the worker has already reported the failed login
        // itself: the app must see loginFailed once, not twice.
        QTest::newRow("sync login failed") << 0 << true << true << QStringList { login, sync };
        // For requests other than a sync, the failure comes back under the usual message type,
        // with the worker's text "E" and an empty result, so the app handles it where it awaits
        // the answer.
        QTest::newRow("synced database")
            << 1 << false << false
            << QStringList {
                   "{\"payload\":{\"error\":\"E\",\"safes\":[]},\"type\":\"getSyncedSafesMessage\"}"
               };
        QTest::newRow("history empty token")
            << 2 << true << false
            << QStringList {
                   login,
                   "{\"payload\":{\"error\":\"E\",\"history\":[]},\"type\":\"getHistoryMessage\"}"
               };
        QTest::newRow("notSynced database")
            << 3 << false << false
            << QStringList { "{\"payload\":{\"error\":\"E\",\"safes\":[]},\"type\":"
                             "\"getNotSyncedSafesMessage\"}" };
        QTest::newRow("remove database")
            << 4 << false << false
            << QStringList { "{\"payload\":{\"error\":\"E\",\"finished\":false},\"type\":"
                             "\"removeSafeFromSyncMessage\"}" };
    }
    void failedSetUpSendsTheKindsFailureEvent()
    {
        QFETCH(int, kind);
        QFETCH(bool, authentication);
        QFETCH(bool, workerSentLoginFailed);
        QFETCH(QStringList, frames);
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        // The lambda runs on the worker's thread, so it captures copies of the row's flags rather
        // than references to this function's variables.
        useScriptedWorkers(manager,
            { [=](ScriptedWorker* w) {
                 if (workerSentLoginFailed)
                     emit w->loginFailed();
                 if (authentication)
                     emit w->authenticationFailed(QStringLiteral("E"));
                 else
                     emit w->error(QStringLiteral("E"));
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        bool started = false;
        switch (kind) {
        case 0:
            started = manager.startSyncSession(pair.serverEnd());
            break;
        case 1:
            started = manager.getSyncedSafesStartedSession(pair.serverEnd());
            break;
        case 2:
            started = manager.getHistoryStartedSession(pair.serverEnd(), {}, {}, 5);
            break;
        case 3:
            started = manager.getNotSyncedSafesStartedSession(pair.serverEnd());
            break;
        case 4:
            started = manager.removeSafeFromSyncStartedSession(pair.serverEnd(), 3, "PERSONAL");
            break;
        }
        // Starting succeeds even though the worker is about to fail: the set-up happens later on
        // its own thread, and its failure is reported only through events.
        QVERIFY(started);
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        QVERIFY(!manager.isSyncInProgress());
        QVERIFY(pair.waitForFrames(frames.size()));
        QVERIFY(pair.roundTrip());
        // The whole list is compared after a round trip, so a surplus frame fails the test just as
        // a missing one does.
        QCOMPARE(pair.frames(), frames);
        // The next request of the same kind is accepted again.
        if (kind == 0)
            QVERIFY(manager.startSyncSession(pair.serverEnd()));
        // For a sync this waits for the second session to end before the manager and the sockets
        // go out of scope; for the other kinds it already holds.
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
    }

    // A session error during a full sync ends the run; the app sees it end.
    void sessionErrorDuringSyncEndsTheRun()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) {
                 // The script stops after the session error and emits neither syncFailed nor
                 // finished(), so the end of the run seen below is entirely the manager's doing.
                 emit w->initialized();
                 emit w->syncStarted();
                 emit w->sessionTimeout(ISession::SERVER_SESSION_TIMEOUT, EC_HTTP_STATUS);
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        QVERIFY(pair.waitForFrames(4));
        QCOMPARE(pair.types(),
            (QStringList { "syncStarted", "sessionTimeout", "syncCanceled", "syncFailed" }));
        // The code given with the session error is carried into the manager's own syncFailed:
        // EC_HTTP_STATUS appears as "ERR_9".
        QCOMPARE(pair.payload(3).value("error").toString(), QStringLiteral("ERR_9"));
        QVERIFY(!manager.isSyncInProgress());
        // A new sync must be accepted as soon as the four events are out, without first waiting
        // for the old session to go. It is stopped at once so that no run is left when the test
        // ends.
        QVERIFY(manager.startSyncSession(pair.serverEnd()));
        manager.stopSyncSession();
    }

    void failedNotSyncedListingSaysWhyAndEmptiesTheCache()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        SyncSessionManager manager;
        useScriptedWorkers(manager,
            { [](ScriptedWorker* w) {
                 emit w->initialized();
                 SafesTO safes;
                 // An entry that does not read: the error text stays.
                 safes.loadFromJsonArray(QJsonArray { 5 });
                 // Clearing removes whatever entries were read but leaves the error text from
                 // loading, so the signal carries an empty list together with a reason.
                 safes.safes.clear();
                 emit w->getNotSyncedSafesFinished(safes);
             },
                {} });
        manager.cacheCredentials(testAuth(), QStringLiteral("alice"), pair.serverEnd());
        QVERIFY(manager.getNotSyncedSafesStartedSession(pair.serverEnd()));
        QVERIFY(pair.waitForFrames(1));
        const QJsonObject payload = pair.payload(0);
        QCOMPARE(payload.value("safes").toArray(), QJsonArray());
        QVERIFY(!payload.value("error").toString().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!manager.hasActiveSession(), 60000);
        // Nothing cached: an add is answered by the error event.
        QVERIFY(manager.addSafeToSyncStartedSession(pair.serverEnd(), 12, "TEAM"));
        QVERIFY(pair.waitForFrames(2));
        QCOMPARE(pair.frames().at(1),
            QStringLiteral("{\"payload\":{\"error\":\"Failed adding safe to sync! Might already be "
                           "part of syncing.\"},\"type\":\"addSafeToSyncMessage\"}"));
        // Checked without waiting, unlike the earlier ends of sessions: an add refused for lack of
        // a cached safe must leave no session behind.
        QVERIFY(!manager.hasActiveSession());
    }
};

// The guiless main creates a QCoreApplication, which gives the queued signals and sockets an event
// loop without needing a display.
QTEST_GUILESS_MAIN(TestEvents)
#include "tst_events.moc"
