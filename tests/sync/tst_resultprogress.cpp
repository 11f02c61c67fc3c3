#include "syncscenariobed.h"

// The progress the engine reports for the results of its server requests: each result slot's
// text, ok as the result code says (a download also by its size check), and whether it goes
// through the throttled path with event processing or straight out; and the transfer
// progress it forwards.
class TestResultProgress : public QObject, public SyncScenarioBed
{
    Q_OBJECT

    // An emission of activity 41 that concerns the watched object.
    struct Seen
    {
        QString text;
        bool ok = false;
        qint64 currentBytes = -1;
        qint64 maxBytes = -1;
    };
    struct Outcome
    {
        bool executed = false;
        bool executedOk = false; // syncExecutedOne's flag of the watched object
        QList<Seen> seen; // after its dispatch, up to its syncExecutedOne
    };

    // One sync of the current trees, the engine's throttle interval set to intervalMs; watches
    // the object of that name.
    Outcome run(const QString& name, int intervalMs)
    {
        QPointer<Syncher> e(newEngine());
        e->setProgressInterval(intervalMs);
        Outcome out;
        bool analyzed = false;
        bool planned = false;
        bool reported = false;
        QList<SyncAction> plan;
        QObject::connect(e, &ISyncher::syncAnalyzed, e,
            [&](bool ok, const QString&, const QList<SyncAction>& p) {
                analyzed = true;
                planned = ok;
                plan = p;
            });
        QObject::connect(e, &ISyncher::syncProgress, e, [&](bool ok, const ProgressInfo& pi) {
            if (reported || pi.activity != ProgressInfo::Activity_ProcessSyncActions_Progress
                || pi.currentAction.name() != name)
                return;
            if (pi.description.startsWith(QLatin1String("1 ")))
                return; // the dispatch, before the request
            out.seen.append({ pi.description, ok, pi.currentFileBytesValue, pi.maxFileBytesValue });
        });
        QObject::connect(
            e, &ISyncher::syncExecutedOne, e, [&](bool ok, const QString&, const SyncAction& a) {
                if (a.name() == name && !reported) {
                    reported = true;
                    out.executedOk = ok;
                }
            });
        QObject::connect(e, &ISyncher::syncExecutedAll, e,
            [&](int, int, int, const QList<SyncAction*>&, qint64) { out.executed = true; });
        e->syncAnalyze(setting);
        QDeadlineTimer deadline(20000);
        while (!analyzed && !deadline.hasExpired() && e)
            pump();
        if (planned && e) {
            e->syncExecute(plan);
            while (!out.executed && !deadline.hasExpired() && e)
                pump();
        }
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return out;
    }

private slots:
    void initTestCase() { initBed(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void cleanupTestCase() { finishBed(); }

    // The seven result slots, each with a success and a failure.
    void resultSlots_data()
    {
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("failCall"); // -1: none
        QTest::addColumn<bool>("miscount"); // the download reports one byte less
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("throttled");
        QTest::addColumn<qint64>("bytes"); // currentFileBytesValue of the result; -1: any

        const auto rows
            = [](const char* slot, const QStringList& changes, const QString& name,
                  FakeFilesafe::Call call, const QString& text, bool throttled, qint64 bytes) {
                  QTest::addRow("%s ok", slot)
                      << changes << name << -1 << false << text << true << throttled << bytes;
                  QTest::addRow("%s failed", slot) << changes << name << int(call) << false << text
                                                   << false << throttled << qint64(-1);
              };
        rows("delete remote file", { "L- f.txt" }, "f.txt", FakeFilesafe::DeleteFile,
            "Delete remote files ...", true, -1);
        rows("delete remote folder", { "L- d" }, "d", FakeFilesafe::DeleteDir,
            "Delete remote folders ...", true, -1);
        rows("create remote folder", { "LD e" }, "e", FakeFilesafe::CreateDir,
            "Create remote folders ...", true, -1);
        rows("move remote file", { "LM f.txt f2.txt" }, "f2.txt", FakeFilesafe::RenameFile,
            "Move remote files ...", true, -1);
        rows("move remote folder", { "LM d d2" }, "d2", FakeFilesafe::RenameDir,
            "Move remote folders ...", true, -1);
        rows("download", { "R+ n.txt abcdef" }, "n.txt", FakeFilesafe::Download, "Downloading ...",
            false, 6);
        rows("upload", { "L+ n.txt abcd" }, "n.txt", FakeFilesafe::Upload, "Uploading ...", false,
            -1);
        QTest::addRow("download size mismatch")
            << QStringList { "R+ n.txt abcdef" } << "n.txt" << -1 << true << "Downloading ..."
            << false << false << qint64(-1);
    }

    void resultSlots()
    {
        QFETCH(QStringList, changes);
        QFETCH(QString, name);
        QFETCH(int, failCall);
        QFETCH(bool, miscount);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(bool, throttled);
        QFETCH(qint64, bytes);
        // The row's tree and server faults, on a fresh fixture.
        auto prepare = [&]() {
            baseTree();
            applyChanges(changes);
            if (failCall >= 0)
                server->failCall(FakeFilesafe::Call(failCall), EC_SERVER);
            if (miscount)
                server->setDownloadCountHook([](long long& n) { --n; });
        };
        prepare();

        // Every throttled emission passes: the slot's own text and flag are seen.
        const Outcome open = run(name, 0);
        QVERIFY(open.executed);
        QCOMPARE(open.executedOk, ok);
        QVERIFY(!open.seen.isEmpty());
        QCOMPARE(open.seen.last().text, text);
        QCOMPARE(open.seen.last().ok, ok);
        if (bytes >= 0)
            QCOMPARE(open.seen.last().currentBytes, bytes);

        // Again with a throttle that lets no per-item emission pass: the throttled slots
        // are silent, the others report all the same.
        cleanup();
        init();
        prepare();
        const Outcome closed = run(name, 3600 * 1000);
        QVERIFY(closed.executed);
        QCOMPARE(closed.executedOk, ok);
        if (throttled) {
            QVERIFY2(closed.seen.isEmpty(), qPrintable(closed.seen.value(0).text));
        } else {
            QVERIFY(!closed.seen.isEmpty());
            QCOMPARE(closed.seen.last().text, text);
            QCOMPARE(closed.seen.last().ok, ok);
        }
    }

    // A download's byte progress reaches the progress record as the transfer reports it,
    // before its result; the result then shows the file's size.
    void downloadProgressForwarded()
    {
        baseTree();
        const QByteArray content(3000, 'x');
        server->putFile(QStringLiteral("big.bin"), content, BASE.addSecs(10));
        const Outcome out = run(QStringLiteral("big.bin"), 3600 * 1000);
        QVERIFY(out.executed);
        QVERIFY(out.executedOk);
        QVERIFY(out.seen.size() >= 2);
        // The fake reports the whole file at once, then the result follows.
        QCOMPARE(out.seen.first().text, QStringLiteral("Downloading ..."));
        QVERIFY(out.seen.first().ok);
        QCOMPARE(out.seen.first().currentBytes, qint64(content.size()));
        QCOMPARE(out.seen.first().maxBytes, qint64(content.size()));
        QCOMPARE(out.seen.last().currentBytes, qint64(content.size()));
    }

    // Upload progress: built for a facade that reports it; nothing for (0, 0), nothing
    // without an action in work, otherwise "Uploading ..." with the values given.
    void uploadProgressSlot()
    {
        baseTree();
        applyChanges({ QStringLiteral("L+ n.txt abcd") });
        server->setDelivery(FakeFilesafe::Delivery::Held);
        QPointer<Syncher> e(newEngine());
        QList<Seen> seen;
        QObject::connect(e, &ISyncher::syncProgress, e, [&](bool ok, const ProgressInfo& pi) {
            seen.append({ pi.description, ok, pi.currentFileBytesValue, pi.maxFileBytesValue });
        });
        e->on_uploadFileProgress(5, 10); // no run: no action in work
        QVERIFY(seen.isEmpty());
        bool analyzed = false;
        QList<SyncAction> plan;
        QObject::connect(
            e, &ISyncher::syncAnalyzed, e, [&](bool, const QString&, const QList<SyncAction>& p) {
                analyzed = true;
                plan = p;
            });
        e->syncAnalyze(setting);
        QVERIFY(QTest::qWaitFor(
            [&] {
                server->releaseAll();
                return analyzed;
            },
            20000));
        e->syncExecute(plan);
        QVERIFY(QTest::qWaitFor([&] { return server->pendingCount() == 1; }, 20000));
        seen.clear();
        e->on_uploadFileProgress(0, 0);
        QVERIFY(seen.isEmpty());
        e->on_uploadFileProgress(2, 4);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().text, QStringLiteral("Uploading ..."));
        QVERIFY(seen.first().ok);
        QCOMPARE(seen.first().currentBytes, qint64(2));
        QCOMPARE(seen.first().maxBytes, qint64(4));
        server->releaseAll();
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_GUILESS_MAIN(TestResultProgress)
#include "tst_resultprogress.moc"
