#include "syncscenariobed.h"

#include "crypto/downloadfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace {

// The file's modification time in nanoseconds since the epoch; 0 when it cannot be read.
qint64 mtimeNs(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool setMtimeNs(const QString& path, qint64 ns)
{
    const struct timespec times[2] = { { time_t(ns / 1000000000), long(ns % 1000000000) },
        { time_t(ns / 1000000000), long(ns % 1000000000) } };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

// Whole syncs (analysis and execution) of one safe over the scenario bed: the decision rows,
// the fault table and long runs of answers that come inside their calls.
class TestSyncScenarios : public QObject, public SyncScenarioBed
{
    Q_OBJECT

private slots:
    void initTestCase() { initBed(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void cleanupTestCase() { finishBed(); }

    // The decision rows through the whole engine: the changes to the synced base tree, the
    // syncs it takes, and the converged local tree (a conflict copy stays local only).
    void decisions_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<int>("syncs");
        QTest::addColumn<QStringList>("tree");

        const QStringList base { "d/", "d/g.txt=g1", "f.txt=abc" };
        const auto row = [&](const char* name, QStringList changes, int syncs, QStringList tree) {
            tree.sort();
            addDeliveryRows(name, [&](QTestData& r) { r << changes << syncs << tree; });
        };
        row("unchanged", {}, 1, base);
        row("new local file", { "L+ n.txt abc" }, 1, base + QStringList { "n.txt=abc" });
        row("new remote file", { "R+ n.txt abc" }, 1, base + QStringList { "n.txt=abc" });
        row("new on both, same", { "L+ n.txt abc", "R+ n.txt abc" }, 1,
            base + QStringList { "n.txt=abc" });
        row("new on both, different", { "L+ n.txt abc", "R+ n.txt wxyz" }, 1,
            base + QStringList { "n.txt=wxyz", "n(CONFLICT).txt=abc" });
        row("changed locally", { "L+ f.txt longer" }, 1, { "d/", "d/g.txt=g1", "f.txt=longer" });
        row("changed remotely", { "R+ f.txt longer" }, 1, { "d/", "d/g.txt=g1", "f.txt=longer" });
        row("changed on both", { "L+ f.txt longer", "R+ f.txt longest" }, 1,
            { "d/", "d/g.txt=g1", "f.txt=longest", "f(CONFLICT).txt=longer" });
        row("deleted locally", { "L- f.txt" }, 1, { "d/", "d/g.txt=g1" });
        row("deleted remotely", { "R- f.txt" }, 1, { "d/", "d/g.txt=g1" });
        row("deleted remotely, changed locally", { "R- f.txt", "L+ f.txt longer" }, 1,
            { "d/", "d/g.txt=g1", "f.txt=longer" });
        row("deleted on both", { "L- f.txt", "R- f.txt" }, 1, { "d/", "d/g.txt=g1" });
        row("new local folder", { "LD e" }, 1, base + QStringList { "e/" });
        row("new remote folder", { "RD e" }, 1, base + QStringList { "e/" });
        row("new folder on both", { "LD e", "RD e" }, 1, base + QStringList { "e/" });
        row("new local folder with a file", { "LD e/h", "L+ e/h/x.txt hi" }, 1,
            base + QStringList { "e/", "e/h/", "e/h/x.txt=hi" });
        row("new remote folder with a file", { "R+ e/h/x.txt hi" }, 1,
            base + QStringList { "e/", "e/h/", "e/h/x.txt=hi" });
        row("new local file in a synced folder", { "L+ d/n.txt abc" }, 1,
            base + QStringList { "d/n.txt=abc" });
        row("folder deleted locally", { "L- d" }, 1, { "f.txt=abc" });
        row("folder deleted remotely", { "R- d" }, 1, { "f.txt=abc" });
        row("deleted locally, changed remotely", { "L- f.txt", "R+ f.txt xyz" }, 1,
            { "d/", "d/g.txt=g1", "f.txt=xyz" });
        row("folder deleted locally, a file in it changed remotely", { "L- d", "R+ d/g.txt g2" }, 1,
            { "d/", "d/g.txt=g2", "f.txt=abc" });
        // A folder deleted on the server comes back with what is new on the local side; what
        // was not changed locally follows the server's delete.
        row("folder deleted remotely, a new local file in it", { "R- d", "L+ d/n.txt new" }, 1,
            { "d/", "d/n.txt=new", "f.txt=abc" });
        row("folder deleted remotely, a file in it changed locally",
            { "R- d", "L+ d/g.txt longer" }, 1, { "d/", "d/g.txt=longer", "f.txt=abc" });
        row("folder deleted remotely, a new local folder in it", { "R- d", "LD d/e" }, 1,
            { "d/", "d/e/", "f.txt=abc" });
        row("folder deleted remotely, a new local file deep in it",
            { "R- d", "L+ d/s/t/n.txt new" }, 1,
            { "d/", "d/s/", "d/s/t/", "d/s/t/n.txt=new", "f.txt=abc" });
    }

    void decisions()
    {
        QFETCH(int, delivery);
        QFETCH(QStringList, changes);
        QFETCH(int, syncs);
        QFETCH(QStringList, tree);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges(changes);
        for (int i = 0; i < syncs; ++i) {
            const Run run = sync();
            QVERIFY(run.executed);
            // A conflict is reported (auto-resolved with a copy), not an error of the run.
            QStringList failed = run.failedActions;
            failed.removeIf(
                [](const QString& a) { return a.startsWith(QLatin1String("BackupDownloadFile")); });
            QVERIFY2(failed.isEmpty(), qPrintable(failed.join(", ")));
        }
        QStringList local;
        for (const QString& entry : localTree(localDir))
            local << neutral(entry);
        local.sort();
        QCOMPARE(local, tree);
        verifyConverged();
    }

    // A folder deleted on the server that holds local content which is never synced and which
    // its deletion may not take along (a conflict copy, a lock file): the folder comes back on
    // the server, the content stays, and the sides agree from then on.
    void remotelyDeletedFolderKeepsContentItMayNotDelete_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QString>("name");
        addDeliveryRows("conflict copy",
            [](QTestData& r) { r << QStringLiteral("g(host's conflicted copy 2024-01-02).txt"); });
        addDeliveryRows("lock file", [](QTestData& r) { r << QStringLiteral(".~lock.g.txt#"); });
    }

    void remotelyDeletedFolderKeepsContentItMayNotDelete()
    {
        QFETCH(int, delivery);
        QFETCH(QString, name);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(SyncTest::writeFile(localDir + "d/" + name, "mine"));
        QVERIFY(server->trashPath("d"));
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        QStringList local = localTree(localDir);
        QVERIFY(local.removeOne("d/" + name + "=mine"));
        QCOMPARE(local, (QStringList { "d/", "f.txt=abc" }));
        QCOMPARE(remoteTree(), (QStringList { "d/", "f.txt=abc" }));
        QCOMPARE(storedPaths(), withoutContent(local));
        const Run again = sync(false);
        QVERIFY(again.analyzed && again.ok);
        QCOMPARE(planned(again), QStringList());
    }

    // A type change (a synced file became a folder) is reported, never carried out: both
    // sides stay as they are.
    void typeChangeKeepsBothSides_data()
    {
        QTest::addColumn<int>("delivery");
        addDeliveryRows("file became folder", [](QTestData&) {});
    }

    void typeChangeKeepsBothSides()
    {
        QFETCH(int, delivery);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges({ "L- f.txt", "LD f.txt", "L+ f.txt/in.txt mine" });
        const QStringList localBefore = localTree(localDir);
        const QStringList remoteBefore = remoteTree();
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY(!run.failedActions.isEmpty());
        QCOMPARE(localTree(localDir), localBefore);
        QVERIFY(remoteTree().contains(QStringLiteral("f.txt=abc")));
        Q_UNUSED(remoteBefore)
    }

    // Faults during a sync: afterwards a second sync converges and no content is lost.
    void faults_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<int>("call"); // -1: the local trash fails once
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("tree");

        const QStringList base { "d/", "d/g.txt=g1", "f.txt=abc" };
        const auto row = [&](const char* name, QStringList changes, int call, const char* path,
                             QStringList tree) {
            tree.sort();
            addDeliveryRows(name,
                [&](QTestData& r) { r << changes << call << QString::fromUtf8(path) << tree; });
        };
        row("server error on upload", { "L+ n.txt abc" }, FakeFilesafe::Upload, "",
            base + QStringList { "n.txt=abc" });
        row("server error on update", { "L+ f.txt longer" }, FakeFilesafe::Upload, "",
            { "d/", "d/g.txt=g1", "f.txt=longer" });
        row("server error on download", { "R+ n.txt abc" }, FakeFilesafe::Download, "",
            base + QStringList { "n.txt=abc" });
        row("server error on remote trash", { "L- f.txt" }, FakeFilesafe::DeleteFile, "",
            { "d/", "d/g.txt=g1" });
        row("server error on folder creation", { "LD e", "L+ e/x.txt hi" }, FakeFilesafe::CreateDir,
            "", base + QStringList { "e/", "e/x.txt=hi" });
        row("local trash failure", { "R- f.txt" }, -1, "", { "d/", "d/g.txt=g1" });
        row("server error on creating a deleted folder again", { "R- d", "L+ d/n.txt new" },
            FakeFilesafe::CreateDir, "d", { "d/", "d/n.txt=new", "f.txt=abc" });
        row("download fails after a conflict copy", { "L+ f.txt longer", "R+ f.txt longest" },
            FakeFilesafe::Download, "f.txt",
            { "d/", "d/g.txt=g1", "f.txt=longest", "f(CONFLICT).txt=longer" });
    }

    void faults()
    {
        QFETCH(int, delivery);
        QFETCH(QStringList, changes);
        QFETCH(int, call);
        QFETCH(QString, path);
        QFETCH(QStringList, tree);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges(changes);
        if (call < 0)
            trashFailures = 1;
        else if (path.isEmpty())
            server->failCall(FakeFilesafe::Call(call), EC_SERVER, 1);
        else
            server->failPath(FakeFilesafe::Call(call), path, EC_SERVER, 1);
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY(!first.failedActions.isEmpty());
        // The failed action left its path unsynced; nothing the user made is gone.
        server->clearRecords();
        for (int i = 0; i < 3; ++i) {
            const Run again = sync();
            QVERIFY(again.executed);
            if (planned(sync(false)).isEmpty())
                break;
        }
        QStringList local;
        for (const QString& entry : localTree(localDir))
            local << neutral(entry);
        local.sort();
        QCOMPARE(local, tree);
        verifyConverged();
    }

    // A change the safe's access letters do not allow is denied in every run: the action is
    // reported failed with its denial in the history, both sides and the stored state stay as
    // they were, and the next run plans it again.
    void deniedChangesStayPlanned_data()
    {
        QTest::addColumn<QString>("access");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("denied");
        QTest::addColumn<int>("status");
        QTest::newRow("download") << "cud" << QStringList { "R+ d/n.txt new" }
                                  << "DownloadFile[6] d/n.txt"
                                  << int(SyncAction::ERR_FILE_DOWNLOAD_DENIED);
        QTest::newRow("upload") << "urd" << QStringList { "L+ d/n.txt new" }
                                << "UploadFile[8] d/n.txt"
                                << int(SyncAction::ERR_FILE_UPLOAD_DENIED);
        QTest::newRow("update") << "crd" << QStringList { "L+ f.txt longer" }
                                << "UpdateRemoteFile[9] f.txt"
                                << int(SyncAction::ERR_FILE_UPLOAD_DENIED);
        QTest::newRow("remote delete")
            << "cur" << QStringList { "L- f.txt" } << "DeleteRemoteFile[11] f.txt"
            << int(SyncAction::ERR_REMOTE_FILE_DELETE_DENIED);
    }

    void deniedChangesStayPlanned()
    {
        QFETCH(QString, access);
        QFETCH(QStringList, changes);
        QFETCH(QString, denied);
        QFETCH(int, status);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        FilesafeTO safe = safes->getFileSafe(setting.safeId());
        safe.access = access;
        QVERIFY(safes->updateFileSafe(safe));
        applyChanges(changes);
        const QStringList localBefore = localTree(localDir);
        const QStringList remoteBefore = remoteTree();
        const QStringList storedBefore = storedPaths();
        for (int round = 0; round < 2; ++round) {
            server->clearRecords();
            const Run run = sync();
            QVERIFY(run.executed);
            QCOMPARE(planned(run), QStringList { denied });
            QCOMPARE(run.failedActions, QStringList { denied });
            QCOMPARE(server->records().size(), 1); // the listing only
            QCOMPARE(localTree(localDir), localBefore);
            QCOMPARE(remoteTree(), remoteBefore);
            QCOMPARE(storedPaths(), storedBefore);
        }
        // One history line per run for the denied path, besides the lines of the first sync.
        QList<int> states;
        for (const SyncHistoryObject& line : history->load(
                 QDateTime::currentDateTime().addSecs(-600), QDateTime::currentDateTime(), -1)) {
            if (line.state() != SyncAction::STATUS_OK)
                states << int(line.state());
        }
        QCOMPARE(states, QList<int>({ status, status }));
    }

    // Faults that need a hook into the run: a stop while a transfer is on its way (the stop
    // aborts the transfer), a reply that does not match what was sent, an edit while the
    // upload is on its way, and the refusals of a safe whose one side looks empty. After each,
    // further syncs converge and no content version is lost.
    void hookedFaults_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("tree");

        const QStringList base { "d/", "d/g.txt=g1", "f.txt=abc" };
        const auto row = [&](const char* name, QStringList changes, QStringList tree) {
            tree.sort();
            addDeliveryRows(
                name, [&](QTestData& r) { r << QString::fromUtf8(name) << changes << tree; });
        };
        row("abort during download", { "R+ n.txt abc" }, base + QStringList { "n.txt=abc" });
        row("abort during upload", { "L+ n.txt abc" }, base + QStringList { "n.txt=abc" });
        row("abort after the upload reached the server", { "L+ f.txt longer" },
            { "d/", "d/g.txt=g1", "f.txt=longer" });
        row("upload reply size differs", { "L+ n.txt abc" }, base + QStringList { "n.txt=abc" });
        row("stop between conflict rename and download", { "L+ f.txt longer", "R+ f.txt longest" },
            { "d/", "d/g.txt=g1", "f.txt=longest", "f(CONFLICT).txt=longer" });
        row("edit during upload", { "L+ f.txt longer" }, { "d/", "d/g.txt=g1", "f.txt=LONGER" });
        row("empty remote listing", { "L+ n.txt abc" }, base + QStringList { "n.txt=abc" });
        row("missing local folder", { "R+ n.txt abc" }, base + QStringList { "n.txt=abc" });
        // the user's file is kept, and the next run keeps both as a conflict
        row("file created where a download waits for its place", { "R+ n.txt abc" },
            base + QStringList { "n.txt=abc", "n(CONFLICT).txt=mine" });
    }

    void hookedFaults()
    {
        QFETCH(int, delivery);
        QFETCH(QString, fault);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, tree);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges(changes);
        const QStringList localBefore = localTree(localDir);
        const QStringList remoteBefore = remoteTree();
        const QStringList storedBefore = storedPaths();

        // A stop while the transfer of the call is on its way: its answer is the abort.
        const auto stopDuring = [this](FakeFilesafe::Call call, bool afterEffect) {
            FakeFilesafe::Fault f;
            f.call = call;
            f.code = EC_ABORTED;
            f.message = FakeFilesafe::ABORT_MESSAGE;
            f.count = 1;
            f.afterEffect = afterEffect;
            server->addFault(f);
            server->setOnDeliver([this, call](FakeFilesafe::Call c, const QString&) {
                if (c == call && engine)
                    engine->requestToStop();
            });
        };
        const QString movedAway = localDir.chopped(1) + QStringLiteral("-unmounted");
        if (fault == QLatin1String("abort during download")
            || fault == QLatin1String("stop between conflict rename and download")) {
            stopDuring(FakeFilesafe::Download, false);
        } else if (fault == QLatin1String("abort during upload")) {
            stopDuring(FakeFilesafe::Upload, false);
        } else if (fault == QLatin1String("abort after the upload reached the server")) {
            stopDuring(FakeFilesafe::Upload, true);
        } else if (fault == QLatin1String("upload reply size differs")) {
            server->setUploadReplyHook([](FilesafeObjectTO& to) { to.size += 1; });
        } else if (fault == QLatin1String("edit during upload")) {
            // The bytes are on their way when the user saves a same-size edit a second later.
            server->setOnDeliver([this](FakeFilesafe::Call c, const QString&) {
                if (c != FakeFilesafe::Upload)
                    return;
                QVERIFY(SyncTest::writeFile(localDir + "f.txt", "LONGER"));
                QVERIFY(setMtime(localDir + "f.txt", BASE.addSecs(20)));
            });
        } else if (fault == QLatin1String("empty remote listing")) {
            server->setListingHook([](FilesafeObjectsTO& list) { list.objects.clear(); });
        } else if (fault == QLatin1String("missing local folder")) {
            QVERIFY(QDir().rename(localDir.chopped(1), movedAway));
        } else if (fault == QLatin1String("file created where a download waits for its place")) {
            // Written, not yet in place, when the user saves a file of the same name.
            server->setDownloadCountHook([this](long long&) {
                QVERIFY(!QFileInfo::exists(localDir + "n.txt"));
                QVERIFY(SyncTest::writeFile(localDir + "n.txt", "mine"));
            });
        }

        server->clearRecords();
        const Run first = sync();
        const QList<FakeFilesafe::Record> calls = server->records();
        server->setOnDeliver({});
        server->setUploadReplyHook({});
        server->setListingHook({});
        server->setDownloadCountHook({});
        server->clearFaults();

        if (fault == QLatin1String("empty remote listing")
            || fault == QLatin1String("missing local folder")) {
            // Refused: nothing executed, nothing stored, the message says what to do.
            if (fault == QLatin1String("empty remote listing")) {
                QVERIFY(first.analyzed && !first.ok);
                QVERIFY(!first.message.isEmpty());
            } else {
                QCOMPARE(first.failures, QList<ErrorCode> { EC_STORAGE_UNUSABLE });
                QVERIFY(QDir().rename(movedAway, localDir.chopped(1)));
            }
            QVERIFY(!first.executed);
            for (const FakeFilesafe::Record& r : calls)
                QCOMPARE(r.call, FakeFilesafe::List);
            QCOMPARE(localTree(localDir), localBefore);
            QCOMPARE(remoteTree(), remoteBefore);
            QCOMPARE(storedPaths(), storedBefore);
        } else if (fault.startsWith(QLatin1String("abort"))
            || fault.startsWith(QLatin1String("stop"))) {
            // The run ended as canceled: the engine deleted itself without a report.
            QVERIFY(!first.executed && first.ended && !first.timedOut);
        } else {
            QVERIFY(first.executed);
        }
        if (fault == QLatin1String("upload reply size differs")) {
            QCOMPARE(first.failedActions.size(), 1);
            QVERIFY(!storedPaths().contains(QStringLiteral("n.txt")));
        }
        if (fault == QLatin1String("file created where a download waits for its place")) {
            QCOMPARE(first.failedActions, QStringList { "DownloadFile[6] n.txt" });
            QFile kept(localDir + "n.txt");
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("mine"));
            QVERIFY(!storedPaths().contains(QStringLiteral("n.txt")));
        }
        if (fault == QLatin1String("edit during upload")) {
            // The edit survives, and what is stored is what was sent, so the edit goes up next.
            QFile edited(localDir + "f.txt");
            QVERIFY(edited.open(QIODevice::ReadOnly));
            QCOMPARE(edited.readAll(), QByteArray("LONGER"));
            QCOMPARE(server->find(QStringLiteral("f.txt"))->content, QByteArray("longer"));
        }

        for (int i = 0; i < 3; ++i) {
            const Run again = sync();
            QVERIFY(again.executed);
            if (planned(sync(false)).isEmpty())
                break;
        }
        QStringList local;
        for (const QString& entry : localTree(localDir))
            local << neutral(entry);
        local.sort();
        QCOMPARE(local, tree);
        QVERIFY(server->trashFiles().isEmpty() || fault.startsWith(QLatin1String("abort after")));
        verifyConverged();
    }

    // A save of the same size right after a download, within the second of the time the
    // download recorded, is a change the next run uploads: local times count at the precision
    // the file system gives.
    void sameSizeSaveAfterADownloadIsUploaded_data()
    {
        QTest::addColumn<qint64>("step"); // the save's time differs by a step within its unit
        QTest::addColumn<qint64>("unit");
        QTest::newRow("in the same second") << qint64(300000000) << qint64(1000000000);
        QTest::newRow("in the same millisecond") << qint64(1) << qint64(1000000);
    }
    void sameSizeSaveAfterADownloadIsUploaded()
    {
        QFETCH(qint64, step);
        QFETCH(qint64, unit);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        server->putFile(QStringLiteral("n.txt"), "abc", BASE.addSecs(10));
        const Run download = sync();
        QVERIFY(download.executed && download.failedActions.isEmpty());
        const QString path = localDir + "n.txt";
        const qint64 written = mtimeNs(path);
        QVERIFY(written > 0);
        QVERIFY(SyncTest::writeFile(path, "xyz"));
        // later within the unit where it has room, else earlier
        QVERIFY(setMtimeNs(path, written % unit + step < unit ? written + step : written - step));
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        QCOMPARE(planned(run), QStringList { "UpdateRemoteFile[9] n.txt" });
        QCOMPARE(server->find(QStringLiteral("n.txt"))->content, QByteArray("xyz"));
        verifyConverged();
    }

    // A record taken while its file could still change without its size or time changing
    // (here the file's time is ahead of the clock) is checked by its content: found as
    // recorded, nothing is planned; a same-size save that keeps the very time is uploaded.
    void saveKeepingTheTimeOfARecordTakenTooCloseIsUploaded_data()
    {
        QTest::addColumn<bool>("onBothSides");
        QTest::newRow("recorded by its upload") << false;
        QTest::newRow("recorded as found on both sides") << true;
    }
    void saveKeepingTheTimeOfARecordTakenTooCloseIsUploaded()
    {
        QFETCH(bool, onBothSides);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        const QString path = localDir + "n.txt";
        QVERIFY(SyncTest::writeFile(path, "abc"));
        const qint64 ahead = (QDateTime::currentMSecsSinceEpoch() + 3600000) * 1000000 + 123;
        QVERIFY(setMtimeNs(path, ahead));
        if (onBothSides)
            server->putFile(QStringLiteral("n.txt"), "abc", BASE.addSecs(10));
        QVERIFY(sync().executed);
        QCOMPARE(server->find(QStringLiteral("n.txt"))->content, QByteArray("abc"));
        QVERIFY(objects->loadObject(QStringLiteral("n.txt"), setting).localRacy());
        QCOMPARE(planned(sync(false)), QStringList());

        QVERIFY(SyncTest::writeFile(path, "abd"));
        QVERIFY(setMtimeNs(path, ahead));
        const Run run = sync();
        QVERIFY(run.executed);
        QCOMPARE(planned(run), QStringList { "UpdateRemoteFile[9] n.txt" });
        QCOMPARE(server->find(QStringLiteral("n.txt"))->content, QByteArray("abd"));
        verifyConverged();
    }

    // Such a record, found as recorded by a look taken well after the file's time, is trusted
    // by size and time again: the file is read once.
    void recordTakenTooCloseIsTrustedOnceFoundAsRecorded()
    {
        baseTree();
        if (QTest::currentTestFailed())
            return;
        FsObject row = objects->loadObject(QStringLiteral("f.txt"), setting);
        row.setLocalRacy(true);
        QVERIFY(objects->remove(QStringLiteral("f.txt"), setting));
        QVERIFY(objects->store(row, row.parentId(), setting));
        QCOMPARE(planned(sync(false)), QStringList());
        QVERIFY(!objects->loadObject(QStringLiteral("f.txt"), setting).localRacy());
    }

    // A record of the earlier schema holds its local time in milliseconds only (no finer time,
    // no flag: what the schema step leaves): it is compared to the millisecond and trusted, so
    // a file with finer digits on disk than the record kept transfers nothing.
    void recordOfTheEarlierSchemaIsReadToTheMillisecond()
    {
        baseTree();
        if (QTest::currentTestFailed())
            return;
        const QString path = localDir + "f.txt";
        QVERIFY(setMtimeNs(path, BASE.toMSecsSinceEpoch() * 1000000 + 456));
        const FsObject row = objects->loadObject(QStringLiteral("f.txt"), setting);
        const FsObject earlier(row.objectId(), row.path(), row.size(), row.localMtime(),
            row.remoteMtime(), QString(), row.type(), row.checksum(), QString());
        QCOMPARE(earlier.localMtimeNsPart(), -1);
        QVERIFY(objects->remove(QStringLiteral("f.txt"), setting));
        QVERIFY(objects->store(earlier, row.parentId(), setting));
        server->clearRecords();
        const Run run = sync();
        QCOMPARE(planned(run), QStringList());
        QCOMPARE(server->records().size(), 1); // the listing only
    }

    // What an upload records is the state of the bytes it sent: a file that changed while it
    // was read (written again with its size and time kept, or replaced by another file of that
    // size and time) is not recorded as synced, and the next run uploads the newer bytes.
    void uploadOfAFileChangedWhileReadIsNotRecorded_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("written again, size and time kept") << false;
        QTest::newRow("replaced by another file") << true;
    }
    void uploadOfAFileChangedWhileReadIsNotRecorded()
    {
        QFETCH(bool, replaced);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges({ "L+ f.txt longer" });
        const QString path = localDir + "f.txt";
        const qint64 time = mtimeNs(path);
        bool saved = false;
        // The look at the path that follows the read: the save comes right before it.
        localBefore = [&](FaultyFileSystem::Op op, const QString& at) {
            if (op != FaultyFileSystem::Stat || at != QLatin1String("f.txt") || saved)
                return;
            saved = true;
            const QString target = replaced ? localDir + "f.new" : path;
            QVERIFY(SyncTest::writeFile(target, "LONGER"));
            QVERIFY(setMtimeNs(target, time));
            if (replaced)
                QVERIFY(::rename(QFile::encodeName(target).constData(),
                            QFile::encodeName(path).constData())
                    == 0);
        };
        const Run first = sync();
        localBefore = nullptr;
        QVERIFY(saved);
        QVERIFY(first.executed);
        QCOMPARE(first.failedActions, QStringList { "UpdateRemoteFile[9] f.txt" });
        QCOMPARE(server->find(QStringLiteral("f.txt"))->content, QByteArray("abc"));
        QCOMPARE(mtimeNs(path), time);

        const Run again = sync();
        QVERIFY(again.executed);
        QVERIFY2(again.failedActions.isEmpty(), qPrintable(again.failedActions.join(", ")));
        QCOMPARE(server->find(QStringLiteral("f.txt"))->content, QByteArray("LONGER"));
        verifyConverged();
    }

    // Transfers are recorded in groups after the next request is out: a run stopped while a
    // later upload is on its way still stores the state of every transfer finished before.
    void aStopKeepsTheStateOfFinishedTransfers()
    {
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges({ "L+ n1.txt one", "L+ n2.txt two", "L+ n3.txt three" });
        int uploads = 0;
        server->setOnDeliver([this, &uploads](FakeFilesafe::Call c, const QString&) {
            if (c == FakeFilesafe::Upload && ++uploads == 3 && engine)
                engine->requestToStop();
        });
        const Run first = sync();
        server->setOnDeliver({});
        QVERIFY(!first.executed && first.ended);
        const QStringList stored = storedPaths();
        QVERIFY2(
            stored.contains(QStringLiteral("n1.txt")) && stored.contains(QStringLiteral("n2.txt")),
            qPrintable(stored.join(' ')));
        // The next run finds the stored two unchanged and converges.
        const Run again = sync();
        QVERIFY(again.executed);
        QVERIFY(planned(sync(false)).isEmpty());
        verifyConverged();
    }

    // While a download is on its way, the engine names the downloads that come next, so that
    // they may be fetched ahead; each is still downloaded in its own turn, after its hint,
    // and whatever was not taken is let go when the run ends, also when it is stopped.
    void downloadsAreNamedAheadAndLetGo_data()
    {
        QTest::addColumn<int>("stopAfter"); // downloads delivered before a stop; 0: none
        QTest::newRow("run to its end") << 0;
        QTest::newRow("stopped among the downloads") << 5;
    }
    void downloadsAreNamedAheadAndLetGo()
    {
        QFETCH(int, stopAfter);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        QStringList changes;
        for (int i = 0; i < 20; ++i)
            changes << QStringLiteral("R+ ahead/f%1.txt c%1").arg(i, 2, 10, QLatin1Char('0'));
        applyChanges(changes);
        int delivered = 0;
        server->setOnDeliver([this, &delivered, stopAfter](FakeFilesafe::Call c, const QString&) {
            if (c == FakeFilesafe::Download && ++delivered == stopAfter && engine)
                engine->requestToStop();
        });
        const int dropsBefore = server->hintDrops();
        const Run run = sync();
        server->setOnDeliver({});
        QCOMPARE(run.executed, stopAfter == 0);
        QVERIFY(server->hintDrops() > dropsBefore);

        QHash<QString, qint64> firstHint;
        for (const FakeFilesafe::Hint& hint : server->hints()) {
            if (!firstHint.contains(hint.path))
                firstHint.insert(hint.path, hint.after);
        }
        QStringList downloads;
        for (const FakeFilesafe::Record& record : server->records()) {
            if (record.call != FakeFilesafe::Download)
                continue;
            downloads << record.path;
            // named after the first download went out, before its own request
            if (downloads.size() > 1) {
                QVERIFY2(firstHint.contains(record.path), qPrintable(record.path));
                QVERIFY2(firstHint.value(record.path) < record.sequence, qPrintable(record.path));
            }
        }
        QVERIFY(downloads.size() >= (stopAfter ? stopAfter : 20));
        // only downloads are named
        for (auto it = firstHint.cbegin(); it != firstHint.cend(); ++it)
            QVERIFY2(it.key().startsWith(QLatin1String("ahead/")), qPrintable(it.key()));
        if (stopAfter == 0) {
            QCOMPARE(downloads.size(), 20);
            QVERIFY(!firstHint.contains(downloads.first()));
            QCOMPARE(firstHint.size(), 19);
            verifyConverged();
        }
    }

    // Downloads are recorded in batches, and the files of a batch go to disk while the next
    // downloads run: whenever a download is reported, its file is at its place with the
    // server's content and its state is stored, and the downloads are reported in the plan's
    // order.
    void downloadsAreInPlaceAndStoredWhenReported()
    {
        baseTree();
        if (QTest::currentTestFailed())
            return;
        QStringList changes;
        for (int i = 0; i < 100; ++i)
            changes << QStringLiteral("R+ many/f%1.txt c%1").arg(i, 2, 10, QLatin1Char('0'));
        applyChanges(changes);
        QStringList reported;
        QStringList wrong;
        QMetaObject::Connection watch;
        server->setOnDeliver([&](FakeFilesafe::Call, const QString&) {
            if (watch || !engine)
                return;
            watch = connect(engine, &ISyncher::syncExecutedOne, this,
                [&](bool ok, const QString&, const SyncAction& a) {
                    if (a.actionType() != SyncAction::DownloadFile)
                        return;
                    reported << a.fullPath();
                    const QString name = QFileInfo(a.fullPath()).completeBaseName();
                    if (!ok
                        || DbTestUtil::readFile(localDir + a.fullPath())
                            != "c" + name.mid(1).toUtf8()
                        || !storedPaths().contains(a.fullPath()))
                        wrong << a.fullPath();
                });
        });
        const Run run = sync();
        server->setOnDeliver({});
        disconnect(watch);
        QVERIFY(run.executed);
        QCOMPARE(wrong, QStringList());
        QStringList planned;
        for (const SyncAction& a : run.plan) {
            if (a.actionType() == SyncAction::DownloadFile)
                planned << a.fullPath();
        }
        QCOMPARE(planned.size(), 100);
        QCOMPARE(reported, planned);
        verifyConverged();
    }

    // A batch's new names are on disk before its state says so: its files are renamed into
    // their folders, then each folder that received one is synced, then the batch is recorded.
    // A folder whose sync fails makes its downloads fail where they are (no state row); the
    // next run finds the server's content there and records it without a download.
    void downloadsAreRecordedOnlyOnceTheirFolderIsSynced_data()
    {
        QTest::addColumn<QString>("failingFolder"); // "": every folder sync succeeds
        QTest::newRow("every folder synced") << QString();
        QTest::newRow("one folder's sync fails") << QStringLiteral("q");
    }
    void downloadsAreRecordedOnlyOnceTheirFolderIsSynced()
    {
        QFETCH(QString, failingFolder);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        QStringList changes;
        QStringList downloads;
        for (int i = 0; i < 80; ++i) {
            const QString path = QStringLiteral("%1/f%2.txt")
                                     .arg(i % 2 ? "q" : "p")
                                     .arg(i, 2, 10, QLatin1Char('0'));
            changes << QStringLiteral("R+ %1 c%2").arg(path).arg(i);
            downloads << path;
        }
        applyChanges(changes);
        downloads.sort();
        // Each download must be seen at its place and not yet stored by a sync of its folder.
        QStringList seenBeforeRecorded;
        int syncs = 0;
        DownloadFile::setFolderSync([&](const QString& folder) {
            ++syncs;
            const QString name = QDir(localDir).relativeFilePath(folder);
            const QStringList stored = storedPaths();
            for (const QString& path : std::as_const(downloads)) {
                if (path.startsWith(name + QLatin1Char('/')) && QFile::exists(localDir + path)
                    && !stored.contains(path) && !seenBeforeRecorded.contains(path))
                    seenBeforeRecorded << path;
            }
            if (!failingFolder.isEmpty() && name == failingFolder)
                return EIO;
            QDir dir(folder);
            return dir.exists() ? 0 : ENOENT;
        });
        const Run run = sync();
        DownloadFile::setFolderSync({});
        QVERIFY(run.executed);
        seenBeforeRecorded.sort();
        QCOMPARE(seenBeforeRecorded, downloads);
        QVERIFY2(syncs < downloads.size(), "a batch syncs each folder once, not once a file");
        QStringList failed;
        for (const QString& path : std::as_const(downloads)) {
            QCOMPARE(DbTestUtil::readFile(localDir + path),
                "c" + QByteArray::number(QFileInfo(path).completeBaseName().mid(1).toInt()));
            const bool inFailing = path.startsWith(failingFolder + QLatin1Char('/'));
            QCOMPARE(storedPaths().contains(path), failingFolder.isEmpty() || !inFailing);
            if (!failingFolder.isEmpty() && inFailing)
                failed << path;
        }
        QStringList reported;
        for (const QString& entry : run.failedActions)
            reported << entry.section(QLatin1Char(' '), -1);
        reported.sort();
        QCOMPARE(reported, failed);
        server->clearRecords();
        const Run next = sync();
        QVERIFY(next.executed || planned(next).isEmpty());
        QCOMPARE(server->callCount(FakeFilesafe::Download), 0);
        verifyConverged();
    }

    // New local files go up side by side: while one upload is on its way the next few are
    // sent, each answer is checked and recorded in its own turn. A refusal belongs to its own
    // file; a run that ends (a network failure, a stop) with uploads ahead leaves files the
    // server stored but the state does not hold, and the next run takes them as synced
    // without a conflict copy or a second upload.
    void uploadsGoSideBySide_data()
    {
        QTest::addColumn<int>("quotaAt"); // the file refused for quota; -1: none
        QTest::addColumn<int>("networkAt"); // the file whose upload fails the run; -1: none
        QTest::addColumn<int>("stopAfter"); // uploads carried out before a stop; 0: none
        QTest::newRow("run to its end") << -1 << -1 << 0;
        QTest::newRow("one refused for quota") << 3 << -1 << 0;
        QTest::newRow("run ends at a network failure") << -1 << 5 << 0;
        QTest::newRow("stopped among the uploads") << -1 << -1 << 5;
    }
    void uploadsGoSideBySide()
    {
        QFETCH(int, quotaAt);
        QFETCH(int, networkAt);
        QFETCH(int, stopAfter);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        const auto name
            = [](int i) { return QStringLiteral("d/up%1.txt").arg(i, 2, 10, QLatin1Char('0')); };
        QStringList changes;
        for (int i = 0; i < 20; ++i)
            changes << QStringLiteral("L+ %1 c%2").arg(name(i)).arg(i);
        applyChanges(changes);
        if (quotaAt >= 0)
            server->failPath(FakeFilesafe::Upload, name(quotaAt), EC_SERVER_10907);
        if (networkAt >= 0)
            server->failPath(FakeFilesafe::Upload, name(networkAt), EC_NETWORK, 1);
        server->clearRecords();
        int carriedOut = 0;
        int mostOnTheirWay = 0;
        server->setOnDeliver([&](FakeFilesafe::Call c, const QString&) {
            if (c != FakeFilesafe::Upload)
                return;
            int onTheirWay = 0;
            for (const FakeFilesafe::Record& record : server->records())
                onTheirWay += record.call == FakeFilesafe::Upload && record.code == -1;
            mostOnTheirWay = qMax(mostOnTheirWay, onTheirWay);
            if (++carriedOut == stopAfter && engine)
                engine->requestToStop();
        });
        const Run run = sync();
        server->setOnDeliver({});
        server->clearFaults();
        QCOMPARE(run.executed, stopAfter == 0 && networkAt < 0);
        QVERIFY2(mostOnTheirWay > 1, qPrintable(QString::number(mostOnTheirWay)));
        QVERIFY2(mostOnTheirWay <= 1 + SyncRequester::AHEAD_DEPTH,
            qPrintable(QString::number(mostOnTheirWay)));
        // each file sent once, in the plan's order
        QStringList sent;
        for (const FakeFilesafe::Record& record : server->records()) {
            if (record.call == FakeFilesafe::Upload)
                sent << record.path;
        }
        QStringList expected;
        for (int i = 0; i < sent.size(); ++i)
            expected << name(i);
        QCOMPARE(sent, expected);

        if (quotaAt >= 0) {
            QCOMPARE(run.failedActions, QStringList { "UploadFile[8] d/up03.txt" });
            QVERIFY(!server->find(name(quotaAt)));
            QCOMPARE(sent.size(), 20);
        }
        if (networkAt >= 0) {
            // a later upload, sent ahead of its turn, was carried out and not recorded
            QVERIFY(server->find(name(networkAt + 1)));
            QVERIFY(!storedPaths().contains(name(networkAt + 1)));
        }
        const Run next = sync();
        QVERIFY(next.executed);
        QVERIFY2(next.failedActions.isEmpty(), qPrintable(next.failedActions.join(", ")));
        verifyConverged();
        QCOMPARE(localTree(localDir).filter(QStringLiteral("conflicted copy")), QStringList());
        for (int i = 0; i < 20; ++i) {
            const FakeFilesafe::Node* node = server->find(name(i));
            QVERIFY2(node, qPrintable(name(i)));
            QCOMPARE(node->content, QStringLiteral("c%1").arg(i).toUtf8());
        }
        // each file stored by exactly one upload: none was sent again
        QMap<QString, int> stores;
        for (const FakeFilesafe::Record& record : server->records()) {
            if (record.call == FakeFilesafe::Upload && record.code == EC_OK)
                ++stores[record.path];
        }
        for (int i = 0; i < 20; ++i)
            QCOMPARE(stores.value(name(i)), 1);
    }

    // Hundreds of answers that come inside their calls: the loop carries them out one after
    // the other without nesting, and the run converges.
    void manyImmediateResults()
    {
        server->setDelivery(FakeFilesafe::Delivery::Immediate);
        baseTree();
        if (QTest::currentTestFailed())
            return;
        for (int i = 0; i < 400; ++i)
            QVERIFY(SyncTest::writeFile(
                localDir + QStringLiteral("many/n%1.txt").arg(i), QByteArray::number(i)));
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        QCOMPARE(server->files().size(), 402);
        verifyConverged();
    }

    // One engine syncs the safes of a run one after the other. At the end of each it holds
    // nothing of it but the actions that syncExecutedAll carries (the three states, the scan
    // and the executor are released), and its next analysis starts from there.
    void engineKeepsNoStatesAfterASafe()
    {
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges({ "L+ n.txt new", "R+ d/r.txt remote", "L- f.txt" });
        QPointer<Syncher> e(newEngine());
        bool analyzed = false;
        QList<SyncAction> plan;
        QList<int> statesAtEnd;
        QList<qsizetype> actionsAtEnd;
        connect(e, &ISyncher::syncAnalyzed, e,
            [&](bool ok, const QString&, const QList<SyncAction>& p) {
                analyzed = ok;
                plan = p;
            });
        connect(e, &ISyncher::syncExecutedAll, e,
            [&](int, int, int, const QList<SyncAction*>& actions, qint64) {
                statesAtEnd << e->localState().size() + e->lastState().size()
                        + e->remoteState().size();
                actionsAtEnd << actions.size();
            });
        for (int safe = 1; safe <= 2; ++safe) {
            analyzed = false;
            e->syncAnalyze(setting);
            QDeadlineTimer deadline(20000);
            while (!analyzed && !deadline.hasExpired() && e)
                pump();
            QVERIFY(e && analyzed);
            e->syncExecute(std::exchange(plan, QList<SyncAction>()));
            while (statesAtEnd.size() < safe && !deadline.hasExpired() && e)
                pump();
            QCOMPARE(statesAtEnd.size(), safe);
        }
        QCOMPARE(statesAtEnd, QList<int>({ 0, 0 }));
        QCOMPARE(actionsAtEnd.at(0), 3); // the upload, the download, the remote delete
        QCOMPARE(actionsAtEnd.at(1), 0); // the same safe again: nothing left to do
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        verifyConverged();
    }

    // A conflict copy followed by a failed download: the next sync downloads the remote file
    // again and never trashes it (its stored state was forgotten before the copy was made).
    void conflictCopyThenFailedDownloadKeepsRemoteFile_data()
    {
        QTest::addColumn<int>("delivery");
        addDeliveryRows("conflict", [](QTestData&) {});
    }

    void conflictCopyThenFailedDownloadKeepsRemoteFile()
    {
        QFETCH(int, delivery);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        baseTree();
        if (QTest::currentTestFailed())
            return;
        applyChanges({ "L+ f.txt longer", "R+ f.txt longest" });
        server->failPath(FakeFilesafe::Download, QStringLiteral("f.txt"), EC_SERVER, 1);
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY(!QFileInfo::exists(localDir + "f.txt"));
        const Run second = sync();
        QVERIFY(second.executed);
        QCOMPARE(server->callCount(FakeFilesafe::DeleteFile), 0);
        QVERIFY(server->trashFiles().isEmpty());
        QVERIFY(server->find(QStringLiteral("f.txt")));
        QCOMPARE(server->find(QStringLiteral("f.txt"))->content, QByteArray("longest"));
        QFile restored(localDir + "f.txt");
        QVERIFY(restored.open(QIODevice::ReadOnly));
        QCOMPARE(restored.readAll(), QByteArray("longest"));
    }
};

QTEST_GUILESS_MAIN(TestSyncScenarios)
#include "tst_syncscenarios.moc"
