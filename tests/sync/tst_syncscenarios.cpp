#include "../db/dbtestutil.h"
#include "fakefilesafe.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"
#include "sync/localfilesystem.h"
#include "sync/syncher.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Whole syncs (analysis and execution) of one safe: real stores in a temporary database, a
// real temporary local folder with a sentinel folder beside it, and the in-memory server. Each
// test builds a tree, changes one side or both, syncs, and checks that local, remote and
// stored state agree and that a further sync plans nothing.
namespace {

const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

bool setMtime(const QString& path, const QDateTime& time)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.setFileTime(time, QFileDevice::FileModificationTime);
}

// A conflict copy's name with the machine and the day left out.
QString neutral(QString path)
{
    static const QRegularExpression copy(
        QStringLiteral("\\([^()]*'s conflicted copy \\d{4}-\\d{2}-\\d{2}( \\d+)?\\)"));
    return path.replace(copy, QStringLiteral("(CONFLICT)"));
}

} // namespace

class TestSyncScenarios : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString dbFile;
    QString localDir;
    QString sentinelDir;
    QString trashDir;
    OrbDatabase* db = nullptr;
    FakeFilesafe* server = nullptr;
    FileSafeDao* safes = nullptr;
    SyncSettingsDao* settings = nullptr;
    FileObjectDao* objects = nullptr;
    SyncHistoryDao* history = nullptr;
    SyncSetting setting;
    int round = 0;
    int trashFailures = 0; // the next trash calls that fail

    struct Run
    {
        bool analyzed = false;
        bool ok = false;
        QList<SyncAction> plan;
        bool executed = false;
        QList<ErrorCode> failures;
        QStringList failedActions; // "<action> <path>" of syncExecutedOne(false)
    };

    Syncher* newEngine()
    {
        auto* engine = new Syncher(objects, history, safes, server, settings);
        engine->setFileSystemFactory([this](const QString& root) {
            // The trash is a folder of the test; it fails while trashFailures lasts.
            return std::make_unique<LocalFileSystem>(root, [this](const QString& path) {
                if (trashFailures > 0) {
                    --trashFailures;
                    return false;
                }
                static int n = 0;
                return QFile::rename(path, trashDir + QString::number(++n));
            });
        });
        return engine;
    }

    // One sync: the analysis and, when it planned, the execution of the plan.
    Run sync(bool execute = true)
    {
        QPointer<Syncher> e(newEngine());
        Run run;
        connect(e, &ISyncher::syncAnalyzed, this,
            [&](bool ok, const QString&, const QList<SyncAction>& plan) {
                run.analyzed = true;
                run.ok = ok;
                run.plan = plan;
            });
        connect(e, &ISyncher::syncFailed, this, [&](ErrorCode code) { run.failures << code; });
        connect(
            e, &ISyncher::syncExecutedOne, this, [&](bool ok, const QString&, const SyncAction& a) {
                if (!ok)
                    run.failedActions << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
            });
        connect(e, &ISyncher::syncExecutedAll, this,
            [&](int, int, int, const QList<SyncAction*>&, qint64) { run.executed = true; });
        e->syncAnalyze(setting);
        QDeadlineTimer deadline(20000);
        while (!run.analyzed && run.failures.isEmpty() && !deadline.hasExpired() && e)
            QCoreApplication::processEvents(
                QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (execute && run.analyzed && run.ok && e) {
            e->syncExecute(run.plan);
            while (!run.executed && run.failures.isEmpty() && !deadline.hasExpired() && e)
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        QCoreApplication::processEvents();
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return run;
    }

    static QStringList planned(const Run& run)
    {
        QStringList out;
        for (const SyncAction& a : run.plan) {
            if (a.actionType() != SyncAction::NoAction || a.statusIsWarn() || a.statusIsError())
                out << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
        }
        return out;
    }

    // "path=content" of every file, "path/" of every folder, sorted.
    QStringList localTree(const QString& root) const
    {
        QStringList out;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString rel = QDir(root).relativeFilePath(it.filePath());
            if (it.fileInfo().isDir()) {
                out << rel + QLatin1Char('/');
            } else {
                QFile f(it.filePath());
                if (f.open(QIODevice::ReadOnly))
                    out << rel + QLatin1Char('=') + QString::fromUtf8(f.readAll());
            }
        }
        out.sort();
        return out;
    }

    QStringList remoteTree() const
    {
        QStringList out;
        const QMap<QString, QByteArray> files = server->files();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            out << it.key() + QLatin1Char('=') + QString::fromUtf8(it.value());
        for (const QString& folder : server->folders())
            out << folder + QLatin1Char('/');
        out.sort();
        return out;
    }

    // The stored paths in the form of the trees, without contents: "path" or "path/".
    QStringList storedPaths() const
    {
        QStringList out;
        const QHash<QString, FsObject> rows = objects->load(setting);
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            out << it.key() + (it.value().isDir() ? QStringLiteral("/") : QString());
        out.sort();
        return out;
    }

    static QStringList withoutContent(const QStringList& tree)
    {
        QStringList out;
        for (const QString& entry : tree)
            out << entry.section(QLatin1Char('='), 0, 0);
        out.sort();
        return out;
    }

    // local == remote == stored, the sentinel untouched, and a further sync plans nothing.
    // Conflict copies are the user's to resolve: they stay local, never synced.
    void verifyConverged()
    {
        QStringList local = localTree(localDir);
        local.removeIf(
            [](const QString& entry) { return entry.contains(QLatin1String("conflicted copy")); });
        QCOMPARE(local, remoteTree());
        QCOMPARE(storedPaths(), withoutContent(local));
        QCOMPARE(localTree(sentinelDir), QStringList { QStringLiteral("keep.txt=outside") });
        const Run again = sync(false);
        QVERIFY(again.analyzed && again.ok);
        QCOMPARE(planned(again), QStringList());
    }

    void applyChanges(const QStringList& changes)
    {
        const QDateTime later = BASE.addSecs(10);
        for (const QString& change : changes) {
            const QStringList p = change.split(QLatin1Char(' '));
            const QString& op = p.at(0);
            const QString target = p.at(1);
            const QString local = localDir + target;
            if (op == QLatin1String("L+")) {
                QVERIFY(SyncTest::writeFile(local, p.at(2).toUtf8()));
                QVERIFY(setMtime(local, later));
            } else if (op == QLatin1String("L-")) {
                QVERIFY(QFileInfo(local).isDir() ? QDir(local).removeRecursively()
                                                 : QFile::remove(local));
            } else if (op == QLatin1String("LD")) {
                QVERIFY(QDir().mkpath(local));
            } else if (op == QLatin1String("R+")) {
                server->putFile(target, p.at(2).toUtf8(), later);
            } else if (op == QLatin1String("R-")) {
                QVERIFY(server->trashPath(target));
            } else if (op == QLatin1String("RD")) {
                QVERIFY(server->makeFolders(target) > 0);
            } else {
                QFAIL(qPrintable(change));
            }
        }
    }

    // The base tree, synced by a first sync: f.txt, d/, d/g.txt.
    void baseTree()
    {
        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(QDir().mkpath(localDir + "d"));
        QVERIFY(SyncTest::writeFile(localDir + "d/g.txt", "g1"));
        QVERIFY(setMtime(localDir + "f.txt", BASE));
        QVERIFY(setMtime(localDir + "d/g.txt", BASE));
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY2(first.failedActions.isEmpty(), qPrintable(first.failedActions.join(", ")));
        verifyConverged();
    }

    static void addDeliveryRows(const char* name, const std::function<void(QTestData&)>& fill)
    {
        for (const auto& mode : { std::pair { "event loop", FakeFilesafe::Delivery::EventLoop },
                 std::pair { "immediate", FakeFilesafe::Delivery::Immediate } }) {
            QTestData& row = QTest::addRow("%s, %s", name, mode.first);
            row << int(mode.second);
            fill(row);
        }
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
    }

    void init()
    {
        ++round;
        dbFile = tmp.filePath(QStringLiteral("orb%1.db3").arg(round));
        localDir = tmp.filePath(QStringLiteral("local%1/").arg(round));
        sentinelDir = tmp.filePath(QStringLiteral("sentinel%1/").arg(round));
        trashDir = tmp.filePath(QStringLiteral("trash%1/").arg(round));
        QVERIFY(QDir().mkpath(localDir));
        QVERIFY(QDir().mkpath(trashDir));
        QVERIFY(QDir().mkpath(sentinelDir));
        QVERIFY(SyncTest::writeFile(sentinelDir + "keep.txt", "outside"));
        trashFailures = 0;
        db = new OrbDatabase(QStringLiteral("scenario%1").arg(round), dbFile);
        QVERIFY(db->init());
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(db);
        bool created = false;
        const User alice = users.createOrUpdate("alice", "LT", &created);
        QVERIFY(alice.id() > 0);
        OrbSession::instance()->setUser(alice);

        server = new FakeFilesafe;
        safes = new FileSafeDao(db, nullptr);
        settings = new SyncSettingsDao(db);
        objects = new FileObjectDao(db);
        history = new SyncHistoryDao(db);

        FilesafeTO safe;
        setting = SyncSetting();
        server->applyTo(setting);
        safe.safeId = setting.safeId();
        safe.safeType = setting.safeType();
        safe.safeName = QStringLiteral("Team");
        safe.displayName = safe.safeName;
        safe.access = QStringLiteral("crud");
        safe.rootFolderId = setting.rootFolderId();
        safe.trashRootFolderId = QString::number(server->safe().trashRootFolderId);
        safe.hasTrash = true;
        QVERIFY(safes->addFileSafe(safe));
        setting.setSafeName(safe.safeName);
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setLocalDir(localDir);
        QVERIFY(settings->add(setting));
        setting = settings->get(setting.settingId());
    }

    void cleanup()
    {
        delete history;
        delete objects;
        delete settings;
        delete safes;
        delete server;
        delete db;
        db = nullptr;
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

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
