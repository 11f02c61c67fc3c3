#include "db/isyncsettingsdao.h"
#include "sync/isyncher.h"
#include "sync/isyncherfactory.h"
#include "sync/multisyncher.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <memory>

namespace {

// What the fake engine does with one safe.
struct Script
{
    enum Analysis {
        Plan, // syncAnalyzed(true, plan)
        FailAnalysis, // syncAnalyzed(false, one failed Resolve entry)
        FailListing, // syncAnalyzed(false, the failed listing's NoAction entry), as the engine
        FailWithoutEntry, // syncAnalyzed(false, no entry): the safe is not in the safe list
        Fail, // syncFailed(code) from the analysis
        SessionError, // sessionError from the analysis
        HangAnalysis, // never answers
    };
    enum Execution {
        Finish, // syncExecutedOne per action, then syncExecutedAll
        FailExecution, // first action reported, then syncFailed(code)
        SessionErrorExecution, // first action reported, then sessionError
        HangExecution, // first action reported, then nothing
        Refuse, // syncExecute returns false
    };
    Analysis analysis = Plan;
    Execution execution = Finish;
    int actions = 1;
    ErrorCode code = EC_OK;
    // A stop aborts pending requests whose failures come back at once, inside the stop.
    bool reportsOnStop = false;
};

// The records of one plan: the actions the fake engine reports, kept alive for the queued
// pointer lists of syncExecutedAll.
using Store = std::deque<std::unique_ptr<QList<SyncAction*>>>;

// An engine that emits its signals in the orders the real one can: progress, failures,
// session errors and quota refusals directly inside its own call; analysis and execution
// results as signals the runner receives queued. Its server answers either arrive through
// the event loop or at once, inside the call (immediate). A stop makes it silent.
class FakeSyncher : public ISyncher
{
    Q_OBJECT

public:
    FakeSyncher(const QHash<int, Script>* scripts, bool immediate, Store* store, QStringList* calls,
        int* maxNesting, QObject* parent)
        : ISyncher(parent)
        , _scripts(scripts)
        , _immediate(immediate)
        , _store(store)
        , _calls(calls)
        , _maxNesting(maxNesting)
    { }

    bool syncAnalyze(const SyncSetting& setting) override
    {
        _calls->append(QStringLiteral("analyze:%1").arg(setting.settingId()));
        // How deep analyses nest inside one another on the stack.
        static int nesting = 0;
        ++nesting;
        *_maxNesting = std::max(*_maxNesting, nesting);
        _setting = setting;
        _script = _scripts->value(setting.settingId());
        emitProgress();
        answer([this]() { analysisAnswer(); });
        --nesting;
        return true;
    }

    bool syncExecute(const QList<SyncAction>& actions) override
    {
        _calls->append(
            QStringLiteral("execute:%1:%2").arg(_setting.settingId()).arg(actions.size()));
        if (_script.execution == Script::Refuse)
            return false;
        _plan = actions;
        emitProgress();
        answer([this]() { executionAnswer(); });
        return true;
    }

    void requestToStop() override
    {
        _calls->append(QStringLiteral("stop"));
        _stopped = true;
        if (_script.reportsOnStop) {
            emit syncFailed(EC_NETWORK);
            emit sessionError(ISession::SERVER_SESSION_TIMEOUT, EC_CRITICAL_HTTP);
        }
    }

private:
    void emitProgress()
    {
        ProgressInfo pi;
        pi.filesafeName = _setting.safeName();
        emit syncProgress(true, pi);
    }

    void answer(const std::function<void()>& step)
    {
        if (_immediate) {
            step();
            return;
        }
        QPointer<FakeSyncher> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, step]() {
                if (self)
                    step();
            },
            Qt::QueuedConnection);
    }

    SyncAction action(int i, SyncAction::ActionType type, SyncAction::ActionStatus status) const
    {
        SyncAction a;
        a.setActionType(type);
        a.setStatus(status);
        a.setSafeName(_setting.safeName());
        a.setName(QStringLiteral("s%1-%2").arg(_setting.settingId()).arg(i));
        return a;
    }

    void analysisAnswer()
    {
        if (_stopped)
            return;
        switch (_script.analysis) {
        case Script::Plan: {
            QList<SyncAction> plan;
            for (int i = 0; i < _script.actions; ++i)
                plan.append(action(i, SyncAction::UploadFile, SyncAction::STATUS_OK));
            emit syncAnalyzed(true, QString(), plan);
            return;
        }
        case Script::FailAnalysis:
            emit syncAnalyzed(false, QStringLiteral("listing failed"),
                { action(0, SyncAction::Resolve, SyncAction::ERR_GET_FILESFE_OBJECTS),
                    action(1, SyncAction::NoAction, SyncAction::ERR_GET_FILESFE_OBJECTS) });
            return;
        case Script::FailListing:
            emit syncAnalyzed(false, QStringLiteral("Unexpected status in decrypted response: 500"),
                { action(0, SyncAction::NoAction, SyncAction::ERR_GET_FILESFE_OBJECTS) });
            return;
        case Script::FailWithoutEntry:
            emit syncAnalyzed(false, QStringLiteral("FileSafe does not exists."), {});
            return;
        case Script::Fail:
            emit syncFailed(_script.code);
            return;
        case Script::SessionError:
            emit sessionError(ISession::SERVER_SESSION_TIMEOUT, EC_CRITICAL_HTTP);
            return;
        case Script::HangAnalysis:
            return;
        }
    }

    void executionAnswer()
    {
        if (_stopped)
            return;
        auto* executed = new QList<SyncAction*>;
        _store->emplace_back(executed);
        for (qsizetype i = 0; i < _plan.size(); ++i) {
            auto* done = new SyncAction(_plan.at(i));
            executed->append(done);
            emit syncExecutedOne(true, QString(), *done);
            if (_script.execution != Script::Finish)
                break;
        }
        switch (_script.execution) {
        case Script::FailExecution:
            emit syncFailed(_script.code);
            return;
        case Script::SessionErrorExecution:
            emit sessionError(ISession::SERVER_SESSION_TIMEOUT, EC_CRITICAL_HTTP);
            return;
        case Script::HangExecution:
        case Script::Refuse:
            return;
        case Script::Finish:
            break;
        }
        emit syncExecutedAll(int(_plan.size()), int(executed->size()), 0, *executed, 100);
    }

    const QHash<int, Script>* _scripts;
    bool _immediate;
    Store* _store;
    QStringList* _calls;
    int* _maxNesting;
    SyncSetting _setting;
    Script _script;
    QList<SyncAction> _plan;
    bool _stopped = false;
};

class FakeFactory : public ISyncherFactory
{
public:
    ISyncher* createSyncher(FileObjectDao*, SyncHistoryDao*, FileSafeDao*, IFilesafeRI*,
        ISyncSettingsDao*, QObject* parent) override
    {
        ++made;
        auto* engine = new FakeSyncher(&scripts, immediate, &store, &calls, &maxNesting, parent);
        engines.append(engine);
        return engine;
    }

    QHash<int, Script> scripts;
    bool immediate = false;
    Store store;
    QStringList calls;
    int made = 0;
    int maxNesting = 0;
    QList<QPointer<FakeSyncher>> engines;
};

// The settings store as the runner reads it: by id, and the user's list ordered by name.
class FakeSettings : public ISyncSettingsDao
{
public:
    bool updateLocalDir(const SyncSetting&, const QString&) override { return true; }
    void* reservedHandle() const override { return nullptr; }
    bool updateLocalEncryption(const SyncSetting&) override { return true; }
    QList<SyncSetting> getCurrentUserSettings() const override
    {
        QList<SyncSetting> out = settings.values();
        std::sort(out.begin(), out.end(),
            [](const SyncSetting& a, const SyncSetting& b) { return a.safeName() < b.safeName(); });
        return out;
    }
    QList<SyncSetting> getCurrentUserAutoSyncSettings() const override { return {}; }
    QList<SyncSetting> getCurrentUserEncryptedSettings() const override { return {}; }
    QList<SyncSetting> getAllSettings() const override { return settings.values(); }
    void updateRemoteState(int, SyncSetting::RemoteState) override { }
    void updateRootFolderId(int, const QString&) override { }
    bool setSynced(int settingId) override
    {
        synced.append(settingId);
        return true;
    }
    void setIvListWarningShown(int, bool) override { }
    SyncSetting get(int settingId) const override { return settings.value(settingId); }
    bool add(SyncSetting&) override { return false; }

    QHash<int, SyncSetting> settings;
    QList<int> synced;
};

} // namespace

class TestMultiSyncher : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    std::unique_ptr<FakeFactory> factory;
    std::unique_ptr<FakeSettings> store;
    std::unique_ptr<MultiSyncher> runner;
    QStringList events;
    int progress = 0;

    // A usable setting with its own local folder.
    SyncSetting addSetting(int id, const QString& name)
    {
        SyncSetting s;
        s.setSettingId(id);
        s.setSafeId(QString::number(4700 + id));
        s.setSafeName(name);
        s.setSafeDisplayName(name);
        s.setSafeType(QStringLiteral("TEAM"));
        s.setAccess(QStringLiteral("rwd"));
        const QString folder = tmp.filePath(QStringLiteral("safe%1/").arg(id));
        QDir().mkpath(folder);
        s.setLocalDir(folder);
        store->settings.insert(id, s);
        return s;
    }

    QList<SyncSetting> settings(std::initializer_list<int> ids)
    {
        QList<SyncSetting> out;
        for (int id : ids)
            out.append(
                store->settings.contains(id) ? store->settings.value(id) : SyncSetting::create(id));
        return out;
    }

    bool ended() const
    {
        return std::any_of(events.cbegin(), events.cend(), [](const QString& e) {
            return e.startsWith(QLatin1String("syncFinished"))
                || e.startsWith(QLatin1String("syncCanceled"));
        });
    }

    // Runs the event loop until the run ended, then a little longer so that anything emitted
    // after the end shows, and lets deferred deletions happen.
    void waitForEnd()
    {
        QDeadlineTimer deadline(10000);
        while (!ended() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
    }

    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Runs the event loop until the engine was asked for the given call.
    bool waitForCall(const QString& call)
    {
        QDeadlineTimer deadline(10000);
        while (!factory->calls.contains(call) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
        return factory->calls.contains(call);
    }

private slots:
    void initTestCase() { QVERIFY(tmp.isValid()); }

    void init()
    {
        factory = std::make_unique<FakeFactory>();
        store = std::make_unique<FakeSettings>();
        runner = std::make_unique<MultiSyncher>(
            factory.get(), nullptr, nullptr, nullptr, nullptr, store.get());
        events.clear();
        progress = 0;
        MultiSyncher* r = runner.get();
        connect(r, &MultiSyncher::syncStarted, this, [this]() { events << "syncStarted"; });
        connect(r, &MultiSyncher::startSyncSafe, this, [this](const SyncSetting& s) {
            events << QStringLiteral("start:%1").arg(s.settingId());
        });
        connect(r, &MultiSyncher::endSyncSafe, this, [this](const SyncSetting& s) {
            events << QStringLiteral("end:%1").arg(s.settingId());
        });
        connect(r, &MultiSyncher::syncFinished, this,
            [this](int nDone, int nFailed, const QList<SyncAction>& actions) {
                events << QStringLiteral("syncFinished:%1/%2/%3")
                              .arg(nDone)
                              .arg(nFailed)
                              .arg(actions.size());
            });
        connect(r, &MultiSyncher::syncProgress, this, [this]() { ++progress; });
        connect(r, &MultiSyncher::syncExecutedOne, this,
            [this](bool ok, const QString&, const SyncAction& sa) {
                events << QStringLiteral("one:%1:%2").arg(ok ? "ok" : "failed", sa.name());
            });
        connect(r, &MultiSyncher::syncCanceled, this, [this]() { events << "syncCanceled"; });
        connect(
            r, &MultiSyncher::syncCouldNotStart, this, [this]() { events << "syncCouldNotStart"; });
        connect(r, &MultiSyncher::quotaExceeded, this,
            [this](const QString& name) { events << "quotaExceeded:" + name; });
        connect(r, &MultiSyncher::sessionTimeout, this,
            [this](ISession::SessionState state, ErrorCode code) {
                events << QStringLiteral("sessionTimeout:%1:%2").arg(int(state)).arg(int(code));
            });
        connect(r, &MultiSyncher::syncFailed, this, [this](ErrorCode code, bool autoSync, int id) {
            events << QStringLiteral("syncFailed:%1:%2:%3")
                          .arg(int(code))
                          .arg(autoSync ? "auto" : "manual")
                          .arg(id);
        });
        connect(r, &MultiSyncher::invalidStorage, this,
            [this](int id) { events << QStringLiteral("invalidStorage:%1").arg(id); });
    }

    void cleanup()
    {
        runner.reset();
        settle();
        factory.reset();
        store.reset();
    }

    // Two safes that both succeed, whether the engine's answers come through the event loop
    // or at once inside its calls.
    void twoSafesSignalOrder_data()
    {
        QTest::addColumn<bool>("immediate");
        QTest::newRow("answers through the event loop") << false;
        QTest::newRow("answers inside the call") << true;
    }

    void twoSafesSignalOrder()
    {
        QFETCH(bool, immediate);
        factory->immediate = immediate;
        addSetting(1, "Alpha");
        addSetting(2, "Beta");
        factory->scripts[1].actions = 2;
        factory->scripts[2].actions = 1;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "one:ok:s1-1", "end:1",
                "start:2", "one:ok:s2-0", "end:2", "syncFinished:3/0/3" }));
        QVERIFY(progress >= 4); // every progress of the engine is relayed
        QCOMPARE(factory->made, 1); // one engine for the whole run
        QVERIFY(!runner->isSyncing());
        QVERIFY(factory->engines.first().isNull()); // discarded at the end
        QVERIFY(!factory->calls.contains("stop"));
    }

    // A finished run leaves no copy of its actions in the runner: they went to the receivers
    // of syncFinished, and a service idle between runs holds none of them.
    void finishedRunKeepsNoActions()
    {
        const int before = SyncAction::instanceCount(); // earlier cases' fake records
        addSetting(1, "Alpha");
        addSetting(2, "Beta");
        factory->scripts[1].actions = 40;
        factory->scripts[2].actions = 60;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events.last(), QStringLiteral("syncFinished:100/0/100"));
        QVERIFY(factory->engines.first().isNull());
        for (const auto& reported : factory->store) // the fake engine's own records
            qDeleteAll(*reported);
        factory->store.clear();
        settle();
        QCOMPARE(SyncAction::instanceCount(), before);
    }

    // A full sync takes the user's settings in the store's order (by name).
    void fullSyncTakesTheUsersSettingsByName()
    {
        addSetting(1, "Zeta");
        addSetting(2, "Alpha");
        runner->startFullSync();
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:2", "one:ok:s2-0", "end:2", "start:1",
                "one:ok:s1-0", "end:1", "syncFinished:2/0/2" }));
    }

    // The middle one of three settings cannot be synced; the first and the third are.
    void unusableSettingsAreSkipped_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QStringList>("middle"); // the events the middle setting gives

        QTest::newRow("row gone") << "gone" << QStringList();
        QTest::newRow("locally encrypted") << "encrypted" << QStringList();
        QTest::newRow("no read access") << "no access" << QStringList();
        // An unmounted disk is reported, not passed over in silence.
        QTest::newRow("local folder missing") << "missing" << QStringList({ "invalidStorage:2" });
        QTest::newRow("local folder is a file") << "file" << QStringList({ "invalidStorage:2" });
    }

    void unusableSettingsAreSkipped()
    {
        QFETCH(QString, condition);
        QFETCH(QStringList, middle);
        addSetting(1, "A");
        SyncSetting s = addSetting(2, "B");
        addSetting(3, "C");
        const QList<SyncSetting> queue = settings({ 1, 2, 3 });
        // Changed after the queue was filled: the runner reads each setting again at its turn.
        if (condition == "gone") {
            store->settings.remove(2);
        } else if (condition == "encrypted") {
            s.setEncryption(Crypto::Encryption(1));
        } else if (condition == "no access") {
            s.setAccess(QStringLiteral("w"));
        } else if (condition == "missing") {
            s.setLocalDir(tmp.filePath("unmounted/Safe/"));
        } else {
            const QString path = tmp.filePath("plainfile");
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            s.setLocalDir(path + '/');
        }
        if (condition != "gone")
            store->settings.insert(2, s);
        runner->startSyncOf(queue);
        waitForEnd();
        QStringList expected { "syncStarted", "start:1", "one:ok:s1-0", "end:1" };
        expected << middle << "start:3"
                 << "one:ok:s3-0"
                 << "end:3"
                 << "syncFinished:2/0/2";
        QCOMPARE(events, expected);
        QVERIFY(!factory->calls.contains("analyze:2"));
        QVERIFY(!QDir(tmp.filePath("unmounted")).exists()); // nothing made at a missing place
    }

    // Settings given while a run goes on join it unless they are queued or current.
    void startWhileRunningAddsOnlyNewSettings()
    {
        addSetting(1, "A");
        addSetting(2, "B");
        addSetting(3, "C");
        runner->startSyncOf(settings({ 1, 2 }));
        QVERIFY(runner->isSyncing());
        runner->startSyncOf(settings({ 1, 2, 3, 3 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "end:1", "start:2",
                "one:ok:s2-0", "end:2", "start:3", "one:ok:s3-0", "end:3", "syncFinished:3/0/3" }));
        QCOMPARE(factory->made, 1);
    }

    // A start with nothing to sync is answered with a cancel and starts nothing behind it.
    void emptyStartOnlyCancels()
    {
        runner->startSyncOf({});
        settle();
        QCOMPARE(events, QStringList({ "syncCanceled" }));
        QCOMPARE(factory->made, 0);
        QVERIFY(!runner->isSyncing());
    }

    // A queue that never yields a usable setting ends after the skip budget.
    void endlessSkipsBailOut()
    {
        // Settings without read access: skipped with an info line each, kept out of the output.
        SyncSetting s = addSetting(1, "A");
        s.setAccess(QStringLiteral("w"));
        QList<SyncSetting> queue;
        for (int id = 1; id <= MultiSyncher::SKIP_BUDGET + 1; ++id) {
            s.setSettingId(id);
            store->settings.insert(id, s);
            queue.append(s);
        }
        QTest::ignoreMessage(QtCriticalMsg,
            "MultiSyncher::nextSyncSettingAnalyze: Bail out from endless loop (settings#:1)");
        QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
        runner->startSyncOf(queue);
        QLoggingCategory::setFilterRules(QString());
        waitForEnd();
        QCOMPARE(events, QStringList({ "syncStarted", "syncFinished:0/0/0" }));
        QVERIFY(factory->calls.isEmpty());
    }

    // A stop ends the run with syncCanceled only, whenever it comes.
    void stop_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("before the run") << "before"
                                        << QStringList({ "syncStarted", "start:1", "one:ok:s1-0",
                                               "one:ok:s1-1", "end:1", "syncFinished:2/0/2" });
        QTest::newRow("during the analysis")
            << "analysis" << QStringList({ "syncStarted", "start:1", "syncCanceled" });
        QTest::newRow("during the execution")
            << "execution"
            << QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "syncCanceled" });
        QTest::newRow("between two safes")
            << "between"
            << QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "one:ok:s1-1", "end:1",
                   "start:2", "syncCanceled" });
    }

    void stop()
    {
        QFETCH(QString, when);
        QFETCH(QStringList, expected);
        addSetting(1, "A");
        addSetting(2, "B");
        factory->scripts[1].actions = 2;
        if (when == "analysis")
            factory->scripts[1].analysis = Script::HangAnalysis;
        if (when == "execution")
            factory->scripts[1].execution = Script::HangExecution;
        if (when == "between")
            factory->scripts[2].analysis = Script::HangAnalysis;
        if (when == "before") {
            runner->stopSync(); // idle: nothing to stop, nothing reported
            runner->startSyncOf(settings({ 1 }));
            waitForEnd();
            QCOMPARE(events, expected);
            return;
        }
        runner->startSyncOf(settings({ 1, 2 }));
        if (when == "analysis")
            QVERIFY(waitForCall("analyze:1"));
        if (when == "execution")
            QVERIFY(waitForCall("execute:1:2"));
        if (when == "between")
            QVERIFY(waitForCall("analyze:2"));
        QCoreApplication::processEvents();
        QPointer<FakeSyncher> engine = factory->engines.first();
        runner->stopSync();
        QVERIFY(!runner->isSyncing());
        waitForEnd();
        QCOMPARE(events, expected);
        QCOMPARE(factory->calls.count("stop"), 1); // the engine was told to stop
        QVERIFY(engine.isNull()); // and discarded
        QVERIFY(store->synced.isEmpty()); // a stopped run marks nothing synced
        // A new start afterwards runs normally.
        events.clear();
        factory->scripts.clear();
        runner->startSyncOf(settings({ 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList(
                { "syncStarted", "start:2", "one:ok:s2-0", "end:2", "syncFinished:1/0/1" }));
    }

    // What a stopped engine reports from inside its stop reaches nobody: one cancel, nothing
    // after it.
    void stoppedEngineIsNotHeard()
    {
        addSetting(1, "A");
        factory->scripts[1].analysis = Script::HangAnalysis;
        factory->scripts[1].reportsOnStop = true;
        runner->startSyncOf(settings({ 1 }));
        QVERIFY(waitForCall("analyze:1"));
        runner->stopSync();
        waitForEnd();
        QCOMPARE(events, QStringList({ "syncStarted", "start:1", "syncCanceled" }));
    }

    // The engine's failure codes: unusable storage goes on with the next safe, every other code
    // ends the whole run.
    void errorCodeRouting_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("inExecution");
        QTest::addColumn<bool>("immediate");
        QTest::addColumn<QStringList>("expected");

        const QStringList second { "start:2", "one:ok:s2-0", "end:2", "syncFinished:1/0/1" };
        const auto ending = [](int code) {
            return QStringList({ "syncStarted", "start:1", "syncCanceled",
                QStringLiteral("syncFailed:%1:manual:1").arg(code) });
        };
        QTest::newRow("36 unusable storage")
            << 36 << false << false
            << (QStringList({ "syncStarted", "start:1", "invalidStorage:1" }) + second);
        QTest::newRow("36 unusable storage, inside the call")
            << 36 << false << true
            << (QStringList({ "syncStarted", "start:1", "invalidStorage:1" }) + second);
        for (int code : { 4, 6, 10, 34, 37 }) {
            QTest::newRow(qPrintable(QStringLiteral("%1 in the analysis").arg(code)))
                << code << false << false << ending(code);
        }
        QTest::newRow("34 in the analysis, inside the call") << 34 << false << true << ending(34);
        // The action reported just before the failure arrives queued, after the run ended: it
        // counts for nothing.
        QTest::newRow("4 in the execution") << 4 << true << false << ending(4);
        QTest::newRow("6 in the execution") << 6 << true << false << ending(6);
    }

    void errorCodeRouting()
    {
        QFETCH(int, code);
        QFETCH(bool, inExecution);
        QFETCH(bool, immediate);
        QFETCH(QStringList, expected);
        factory->immediate = immediate;
        addSetting(1, "A");
        addSetting(2, "B");
        factory->scripts[1].code = ErrorCode(code);
        if (inExecution)
            factory->scripts[1].execution = Script::FailExecution;
        else
            factory->scripts[1].analysis = Script::Fail;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events, expected);
        QCOMPARE(factory->calls.contains("analyze:2"), code == 36);
        QCOMPARE(factory->calls.contains("stop"), code != 36);
        QVERIFY(!runner->isSyncing());
    }

    // Unusable storage on the last safe ends the run normally.
    void storageFailureOnTheLastSafeFinishes()
    {
        addSetting(1, "A");
        addSetting(2, "B");
        factory->scripts[2].analysis = Script::Fail;
        factory->scripts[2].code = EC_STORAGE_UNUSABLE;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "end:1", "start:2",
                "invalidStorage:2", "syncFinished:1/0/1" }));
    }

    // Unusable storage on every safe of a long queue, answered inside the engine's call: the
    // run walks the queue without nesting one analysis inside the other.
    void storageFailuresInsideTheCallDoNotNest()
    {
        factory->immediate = true;
        const int n = 200;
        QList<SyncSetting> queue;
        for (int id = 1; id <= n; ++id) {
            queue.append(addSetting(id, QStringLiteral("S%1").arg(id, 3, 10, QLatin1Char('0'))));
            factory->scripts[id].analysis = Script::Fail;
            factory->scripts[id].code = EC_STORAGE_UNUSABLE;
        }
        runner->startSyncOf(queue);
        waitForEnd();
        QCOMPARE(events.filter(QRegularExpression("^invalidStorage:")).size(), n);
        QCOMPARE(events.filter(QRegularExpression("^start:")).size(), n);
        QCOMPARE(events.last(), QStringLiteral("syncFinished:0/0/0"));
        QCOMPARE(factory->maxNesting, 1);
    }

    // A failed analysis relays its failed entries and goes on; the run's totals keep what was
    // done before and count the failed entries.
    void failedAnalysisGoesOnWithTheNextSafe_data()
    {
        QTest::addColumn<bool>("failFirst");
        QTest::newRow("first safe fails") << true;
        QTest::newRow("last safe fails") << false;
    }

    void failedAnalysisGoesOnWithTheNextSafe()
    {
        QFETCH(bool, failFirst);
        addSetting(1, "A");
        addSetting(2, "B");
        factory->scripts[failFirst ? 1 : 2].analysis = Script::FailAnalysis;
        factory->scripts[failFirst ? 2 : 1].actions = 2;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        const int bad = failFirst ? 1 : 2;
        const int good = failFirst ? 2 : 1;
        const QStringList failed { QStringLiteral("start:%1").arg(bad),
            QStringLiteral("one:failed:s%1-0").arg(bad) }; // the NoAction entry is not relayed
        const QStringList synced { QStringLiteral("start:%1").arg(good),
            QStringLiteral("one:ok:s%1-0").arg(good), QStringLiteral("one:ok:s%1-1").arg(good),
            QStringLiteral("end:%1").arg(good) };
        QStringList expected { "syncStarted" };
        // Both failed entries count and are listed, the NoAction one as well.
        expected << (failFirst ? failed + synced : synced + failed) << "syncFinished:2/2/4";
        QCOMPARE(events, expected);
    }

    // A safe whose analysis fails is not a success at the run's end: the failed listing's
    // safe-wide entry, and an analysis that names no entry at all, count as one failed action
    // and are listed; neither is relayed on its own.
    void failedAnalysisCountsAsFailed_data()
    {
        QTest::addColumn<int>("analysis");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("listing fails") << int(Script::FailListing) << "s1-0"
                                       << "Unexpected status in decrypted response: 500";
        QTest::newRow("safe not in the safe list") << int(Script::FailWithoutEntry) << ""
                                                   << "FileSafe does not exists.";
    }

    void failedAnalysisCountsAsFailed()
    {
        QFETCH(int, analysis);
        QFETCH(QString, name);
        QFETCH(QString, message);
        addSetting(1, "A");
        factory->scripts[1].analysis = Script::Analysis(analysis);
        QList<SyncAction> finishedActions;
        QObject context;
        connect(runner.get(), &MultiSyncher::syncFinished, &context,
            [&](int, int, const QList<SyncAction>& actions) { finishedActions = actions; });
        runner->startSyncOf(settings({ 1 }));
        waitForEnd();
        QCOMPARE(events, QStringList({ "syncStarted", "start:1", "syncFinished:0/1/1" }));
        QCOMPARE(finishedActions.size(), 1);
        const SyncAction& failed = finishedActions.first();
        QCOMPARE(failed.actionType(), SyncAction::NoAction);
        QCOMPARE(failed.status(), SyncAction::ERR_GET_FILESFE_OBJECTS);
        QCOMPARE(failed.name(), name);
        QCOMPARE(failed.safeName(), QStringLiteral("A"));
        if (analysis == Script::FailWithoutEntry) {
            QVERIFY(failed.executed());
            QCOMPARE(failed.execErrorMsg(), message);
        }
    }

    // An engine that refuses to execute ends the run with its totals.
    void refusedExecutionEndsTheRun()
    {
        addSetting(1, "A");
        addSetting(2, "B");
        factory->scripts[2].execution = Script::Refuse;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:1", "one:ok:s1-0", "end:1", "start:2",
                "syncFinished:1/0/1" }));
    }

    // A session error ends the run visibly: sessionTimeout, then syncCanceled; a later start
    // is accepted and runs.
    void sessionErrorEndsTheRun_data()
    {
        QTest::addColumn<bool>("inExecution");
        QTest::addColumn<bool>("immediate");
        QTest::newRow("in the analysis") << false << false;
        QTest::newRow("in the analysis, inside the call") << false << true;
        QTest::newRow("in the execution") << true << false;
    }

    void sessionErrorEndsTheRun()
    {
        QFETCH(bool, inExecution);
        QFETCH(bool, immediate);
        factory->immediate = immediate;
        addSetting(1, "A");
        addSetting(2, "B");
        if (inExecution)
            factory->scripts[1].execution = Script::SessionErrorExecution;
        else
            factory->scripts[1].analysis = Script::SessionError;
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList({ "syncStarted", "start:1", "sessionTimeout:2:35", "syncCanceled" }));
        QVERIFY(!runner->isSyncing());
        QVERIFY(factory->calls.contains("stop"));
        QVERIFY(!factory->calls.contains("analyze:2"));
        events.clear();
        factory->scripts.clear();
        runner->startSyncOf(settings({ 2 }));
        waitForEnd();
        QCOMPARE(events,
            QStringList(
                { "syncStarted", "start:2", "one:ok:s2-0", "end:2", "syncFinished:1/0/1" }));
        QCOMPARE(factory->made, 2);
    }

    // Many remote file deletions are logged; the plan executes in every case.
    void manyDeletionsAreLoggedAndExecuted_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("folders");
        QTest::addColumn<bool>("warns");
        QTest::newRow("50 files") << 50 << 0 << true;
        QTest::newRow("49 files, 50 folders") << 49 << 50 << false;
    }

    void manyDeletionsAreLoggedAndExecuted()
    {
        QFETCH(int, files);
        QFETCH(int, folders);
        QFETCH(bool, warns);
        addSetting(1, "A");
        QList<SyncAction> plan;
        for (int i = 0; i < files + folders; ++i) {
            SyncAction a;
            a.setActionType(i < files ? SyncAction::DeleteRemoteFile : SyncAction::DeleteRemoteDir);
            plan.append(a);
        }
        factory->scripts[1].analysis = Script::HangAnalysis;
        runner->startSyncOf(settings({ 1 }));
        QVERIFY(waitForCall("analyze:1"));
        if (warns)
            QTest::ignoreMessage(QtWarningMsg,
                "MultiSyncher::shouldProceedWithSync: Too many files to delete (50) warning "
                "invoked for filesafe 'A'");
        else
            QTest::failOnWarning(QRegularExpression("Too many files"));
        emit factory->engines.first()->syncAnalyzed(true, QString(), plan);
        QVERIFY(waitForCall(QStringLiteral("execute:1:%1").arg(files + folders)));
        runner->stopSync();
        settle();
    }

    // Large plans go through the runner in one pass each: the totals are right and the time
    // grows with the plan, not with its square.
    void largePlanIsHandledInLinearTime()
    {
        addSetting(1, "A");
        addSetting(2, "B");
        const int n = 20000;
        factory->scripts[1].actions = n;
        factory->scripts[2].actions = n;
        QElapsedTimer timer;
        timer.start();
        runner->startSyncOf(settings({ 1, 2 }));
        waitForEnd();
        QCOMPARE(events.last(), QStringLiteral("syncFinished:%1/0/%1").arg(2 * n));
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestMultiSyncher)
#include "tst_multisyncher.moc"
