/*
 * Tests the analysis half of a sync: Syncher compares the local folder, the server's listing and
 * the stored records, and reports a sorted plan of actions. Before each test, init opens a fresh
 * database and local folder; syncedFile and syncedDir then create entries that agree on all three
 * sides, and the test changes one or more of them. The analyze helper runs an engine until it
 * reports and gathers its signals into an Outcome. The checks read that plan, the actions handed
 * to the state update, the server's content and the rows in the database file. The stop tests
 * drive the engine by hand, since they have to act in the middle of a run.
 */
#include "../db/dbtestutil.h"
#include "syncstorebed.h"
#include "synctestsupport.h"

#include "core/stringutil.h"
#include "sync/syncher.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Whole seconds, so that the rules' second comparisons see exactly the changes made.
const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// Sets a file's modification time and returns false if the file can't be opened or the time can't
// be set.
bool setMtime(const QString& path, const QDateTime& time)
{
    // setFileTime works only on an open file. ReadWrite is used because, unlike WriteOnly alone,
    // it does not truncate the content.
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.setFileTime(time, QFileDevice::FileModificationTime);
}

// Exposes the plan's sort for comparison with the action order.
class SortProbe : public Syncher
{
public:
    using Syncher::sortPlan;
};

} // namespace

// The stores, the fake server and the setting come from SyncStoreBed. They are reopened for each
// test and each data row, so no row sees what another one stored.
class TestSyncher : public QObject, public SyncStoreBed
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString dbFile;
    QString localDir;
    // Filled by the engines made in newEngine and emptied in init, so it holds the updates of the
    // current test only.
    QList<SyncAction> stateUpdates; // what the engine handed to the state update
    // Counts the calls of init and makes the database, folder and store names of each one distinct
    // within the shared tmp folder.
    int round = 0;

    // Queries the database file itself and not the stores, so the checks see what was really
    // written.
    QString sql(const QString& statement) { return DbTestUtil::sqlite3(dbFile, statement); }

    // Makes an engine without a parent. Whoever calls this must see to its end: analyze and
    // immediateAnswers delete it, and in the stop tests the engine is expected to delete itself.
    Syncher* newEngine()
    {
        auto* engine = new Syncher(objects, history, safes, server, settings);
        engine->setStateUpdate([this](SyncAction& a) { stateUpdates.append(a); });
        return engine;
    }

    // The listing as the engine receives it, by path.
    QHash<QString, FsObject> listing()
    {
        // The lambda below fills a local variable, so the answer has to arrive inside the call.
        // Immediate delivery ensures that, and the mode the test had chosen is put back before
        // returning.
        const FakeFilesafe::Delivery before = server->delivery();
        server->setDelivery(FakeFilesafe::Delivery::Immediate);
        QHash<QString, FsObject> out;
        server->getFilesafeObjects(setting.safeId(), setting.safeType(), setting.rootFolderId(),
            setting.rootFolderId(),
            Callback<FilesafeObjectsTO>([&](const Result<FilesafeObjectsTO>& r) {
                for (const FilesafeObjectTO& o : r.value.objects)
                    out.insert(o.path, o.toFsObject());
            }));
        server->setDelivery(before);
        return out;
    }

    QString parentIdOf(const QString& path)
    {
        // For "d/g.txt" the slash is at 1, so the id of "d" is returned. For "f.txt" there is no
        // slash (-1) and the parent is the safe's root folder.
        const int slash = int(path.lastIndexOf('/'));
        return slash < 0 ? setting.rootFolderId() : QString::number(server->idOf(path.left(slash)));
    }

    // A file present on both sides and stored as synced.
    void syncedFile(const QString& path, const QByteArray& content)
    {
        const QString local = localDir + path;
        // A QVERIFY that fails here leaves only this helper. The calling test goes on unless it
        // asks QTest::currentTestFailed().
        QVERIFY(SyncTest::writeFile(local, content));
        // Must follow the write, which sets the time to now. Local file, server file and record
        // then all carry BASE.
        QVERIFY(setMtime(local, BASE));
        server->putFile(path, content, BASE);
        // The record takes its object id, checksum, access and remote time from the listing
        // itself, so a later comparison with the same listing finds no remote change.
        const FsObject remote = listing().value(path);
        QVERIFY(remote.isValid());
        const FsObject last(remote.objectId(), path, content.size(), BASE, remote.remoteMtime(),
            remote.remoteAccess(), FsObject::fileType, remote.checksum(), QString());
        // parentIdOf asks the server for the folder's id, so this has to come after putFile has
        // placed the path there.
        QVERIFY(objects->store(last, parentIdOf(path), setting));
    }

    // The folder counterpart of syncedFile: the folder exists on both sides and has a record. Its
    // id comes from the server, so makeFolders must run before the record is built.
    void syncedDir(const QString& path)
    {
        QVERIFY(QDir().mkpath(localDir + path));
        server->makeFolders(path);
        const FsObject last(QString::number(server->idOf(path)), path, 0, BASE, BASE,
            QStringLiteral("crud"), FsObject::directoryType, QString(), QString());
        QVERIFY(objects->store(last, parentIdOf(path), setting));
    }

    // What one analysis reported. A normal end sets analyzed, with ok telling success from
    // refusal; syncFailed adds to failures instead. If neither happened, the time ran out or the
    // engine was gone.
    struct Outcome
    {
        bool analyzed = false;
        bool ok = false;
        QString message;
        QList<SyncAction> plan;
        QList<ErrorCode> failures;
    };

    // A refusal of one side empty: the analysis ends with one failed, executed Resolve action
    // (status 910) whose message is the analysis's.
    static void checkRefusal(const Outcome& out)
    {
        QVERIFY(!out.ok);
        // Checked before first() is called, which must not be used on an empty list.
        QCOMPARE(out.plan.size(), 1);
        const SyncAction& a = out.plan.first();
        QCOMPARE(a.actionType(), SyncAction::Resolve);
        QCOMPARE(a.status(), SyncAction::ERR_GET_FILESFE_OBJECTS);
        QVERIFY(a.executed());
        QCOMPARE(out.message, a.execErrorMsg());
    }

    // Runs one analysis to its end (syncAnalyzed or syncFailed).
    Outcome analyze(Syncher* engine = nullptr)
    {
        // Takes ownership of the engine, whether passed in or made here. The QPointer turns null
        // if the engine deletes itself meanwhile, which ends the loop below and makes the final
        // delete harmless.
        QPointer<Syncher> e(engine ? engine : newEngine());
        // The lambdas write to this local through references, so the engine, and its connections
        // with it, must be gone before the function returns.
        Outcome out;
        connect(e, &ISyncher::syncAnalyzed, this,
            [&](bool ok, const QString& msg, const QList<SyncAction>& plan) {
                out.analyzed = true;
                out.ok = ok;
                out.message = msg;
                out.plan = plan;
            });
        connect(e, &ISyncher::syncFailed, this, [&](ErrorCode code) { out.failures << code; });
        e->syncAnalyze(setting);
        // Ends the wait after 20 seconds, so an engine that reports nothing fails the test's
        // checks instead of hanging the run.
        QDeadlineTimer deadline(20000);
        while (!out.analyzed && out.failures.isEmpty() && !deadline.hasExpired() && e)
            QCoreApplication::processEvents(
                QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // One more round lets signals and calls still queued at the end arrive while the engine
        // and the outcome exist.
        QCoreApplication::processEvents();
        delete e.data();
        return out;
    }

    // Indexes a plan by full path. Of two actions with one path only the later is kept, so a test
    // for duplicates has to walk the list itself.
    static QHash<QString, SyncAction> byPath(const QList<SyncAction>& plan)
    {
        QHash<QString, SyncAction> out;
        for (const SyncAction& a : plan)
            out.insert(a.fullPath(), a);
        return out;
    }

    // A text snapshot of this setting's records, ordered by path so that equal tables give equal
    // strings. Tests compare it before and after an analysis that must keep the stored state.
    QString storedRows()
    {
        return sql(QStringLiteral("SELECT path, object_id FROM fs_object WHERE setting_id = %1 "
                                  "ORDER BY path")
                       .arg(setting.settingId()));
    }
    // The state of the newest run, taken as the one with the highest id. The tests expect "2"
    // after a stop, a refusal or a failed listing.
    QString lastRunState()
    {
        return sql(QStringLiteral("SELECT state FROM sync_history ORDER BY id DESC LIMIT 1"));
    }
    // A setting that has not been synced may hold NULL here; IFNULL turns that into "0", the value
    // the stop tests compare with.
    QString lastSync()
    {
        return sql(QStringLiteral("SELECT IFNULL(last_sync, 0) FROM sync_setting WHERE id = %1")
                       .arg(setting.settingId()));
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        // A failure in initTestCase makes Qt Test skip all the test functions, so a missing
        // temporary folder or sqlite3 is reported once, here.
        QVERIFY(tmp.isValid());
        QVERIFY(DbTestUtil::sqlite3Available());
    }

    // Qt Test calls this before each test function and again for each data row.
    void init()
    {
        ++round;
        dbFile = tmp.filePath(QStringLiteral("orb%1.db3").arg(round));
        localDir = tmp.filePath(QStringLiteral("local%1/").arg(round));
        QVERIFY(QDir().mkpath(localDir));
        openStores(QStringLiteral("syncher%1").arg(round), dbFile, localDir);
        // openStores may fail a check of its own, which only marks the test as failed; without
        // this return the lines below would use stores that are not ready.
        if (QTest::currentTestFailed())
            return;
        // The helpers build paths as localDir + path with no separator, so the trailing slash has
        // to survive in the setting.
        QCOMPARE(setting.localDir(), localDir);
        stateUpdates.clear();
    }

    void cleanup() { closeStores(); }

    // Runs once after the last closeStores, when no test needs the session any more.
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // The decision rows through the whole analysis: one synced file "f.txt", one synced
    // folder "d" with "d/g.txt"; the change; the planned type per path (0: nothing to do).
    void decisions_data()
    {
        // Each change is an operation, a path and, for a write, the content, separated by single
        // spaces: L is the local side, R the server, + writes, - removes and D makes a folder. "L+
        // n.txt abc" writes "abc" to the local n.txt. Names and contents therefore can't contain
        // spaces.
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");

        const auto row = [](const char* name, QStringList changes, const char* path, int type) {
            QTest::newRow(name) << changes << QString::fromUtf8(path) << type;
        };
        row("unchanged file", {}, "f.txt", SyncAction::NoAction);
        row("unchanged folder", {}, "d", SyncAction::NoAction);
        row("new local file", { "L+ n.txt abc" }, "n.txt", SyncAction::UploadFile);
        row("new remote file", { "R+ n.txt abc" }, "n.txt", SyncAction::DownloadFile);
        // Equal content on both sides needs no transfer; only the missing record is to be written.
        row("new on both, same", { "L+ n.txt abc", "R+ n.txt abc" }, "n.txt",
            SyncAction::UpdateSyncState);
        // Here three bytes meet four. Neither side may be lost, so the download is planned as one
        // that keeps a backup.
        row("new on both, different", { "L+ n.txt abc", "R+ n.txt wxyz" }, "n.txt",
            SyncAction::BackupDownloadFile);
        row("changed locally", { "L+ f.txt longer" }, "f.txt", SyncAction::UpdateRemoteFile);
        row("changed remotely", { "R+ f.txt longer" }, "f.txt", SyncAction::DownloadFile);
        row("changed on both", { "L+ f.txt longer", "R+ f.txt longest" }, "f.txt",
            SyncAction::BackupDownloadFile);
        row("deleted locally", { "L- f.txt" }, "f.txt", SyncAction::DeleteRemoteFile);
        row("deleted remotely", { "R- f.txt" }, "f.txt", SyncAction::DeleteLocalFile);
        // The local change wins over the remote deletion: the file goes up again instead of being
        // deleted locally.
        row("deleted remotely, changed locally", { "R- f.txt", "L+ f.txt longer" }, "f.txt",
            SyncAction::UploadFile);
        row("deleted on both", { "L- f.txt", "R- f.txt" }, "f.txt", SyncAction::RemoveSyncState);
        // The order matters: the file has to be removed before a folder of the same name can be
        // made.
        row("type change: file became folder", { "L- f.txt", "LD f.txt" }, "f.txt",
            SyncAction::Resolve);
        row("new local folder", { "LD e" }, "e", SyncAction::CreateRemoteDir);
        row("new remote folder", { "RD e" }, "e", SyncAction::CreateLocalDir);
        row("new folder on both", { "LD e", "RD e" }, "e", SyncAction::UpdateSyncState);
        row("folder deleted locally", { "L- d" }, "d", SyncAction::DeleteRemoteDir);
        row("folder deleted remotely", { "R- d" }, "d", SyncAction::DeleteLocalDir);
    }

    void decisions()
    {
        QFETCH(QStringList, changes);
        QFETCH(QString, path);
        QFETCH(int, expected);
        // The common start of every row: three entries in agreement. A row's changes are then the
        // only differences the engine can find.
        syncedFile(QStringLiteral("f.txt"), "abc");
        syncedDir(QStringLiteral("d"));
        syncedFile(QStringLiteral("d/g.txt"), "g1");
        // Ten seconds after the stored time, so a changed file differs in its time as well as its
        // size, even when only whole seconds are compared.
        const QDateTime later = BASE.addSecs(10);
        for (const QString& change : changes) {
            const QStringList p = change.split(QLatin1Char(' '));
            const QString& op = p.at(0);
            const QString target = p.at(1);
            const QString local = localDir + target;
            if (op == QLatin1String("L+")) {
                QVERIFY(SyncTest::writeFile(local, p.at(2).toUtf8()));
                // Set after the write, which would otherwise leave the current time on the file.
                QVERIFY(setMtime(local, later));
            } else if (op == QLatin1String("L-")) {
                // QFile::remove can't delete a folder, so "L- d" takes the recursive way and
                // removes d/g.txt with it.
                QVERIFY(QFileInfo(local).isDir() ? QDir(local).removeRecursively()
                                                 : QFile::remove(local));
            } else if (op == QLatin1String("LD")) {
                QVERIFY(QDir().mkpath(local));
            } else if (op == QLatin1String("R+")) {
                server->putFile(target, p.at(2).toUtf8(), later);
            } else if (op == QLatin1String("R-")) {
                // Removes the path by moving it to the server's trash, as a folder with its
                // content where the path is one.
                QVERIFY(server->trashPath(target));
            } else if (op == QLatin1String("RD")) {
                QVERIFY(server->makeFolders(target) > 0);
            } else {
                // Stops on a mistyped operation, which would otherwise leave the row testing an
                // unchanged tree.
                QFAIL(qPrintable(change));
            }
        }
        const Outcome out = analyze();
        QVERIFY(out.failures.isEmpty());
        QVERIFY(out.analyzed);
        QVERIFY2(out.ok, qPrintable(out.message));
        const QHash<QString, SyncAction> plan = byPath(out.plan);
        // A path the plan leaves out counts as 0, so the rows for unchanged entries accept both a
        // missing entry and an explicit NoAction.
        const int planned = plan.contains(path) ? int(plan.value(path).actionType()) : 0;
        QVERIFY2(planned == expected,
            qPrintable(QStringLiteral("%1: planned %2").arg(path).arg(planned)));
        // Nothing else changed: every other path is left alone.
        for (const SyncAction& a : out.plan) {
            // Entries below the changed path may have actions of their own: in the row that
            // deletes "d", "d/g.txt" goes with it. The added slash keeps a sibling such as "d2"
            // from being exempted too.
            if (a.fullPath() == path || a.fullPath().startsWith(path + '/'))
                continue;
            QVERIFY2(a.actionType() == SyncAction::NoAction,
                qPrintable(a.fullPath() + " " + a.actionName()));
        }
        // State-only actions go to the state update right away.
        for (const SyncAction& a : out.plan) {
            if (a.actionType() == SyncAction::UpdateSyncState
                || a.actionType() == SyncAction::RemoveSyncState) {
                // Matched by path alone; the order and the number of the updates are left open
                // here.
                QVERIFY(std::any_of(stateUpdates.cbegin(), stateUpdates.cend(),
                    [&](const SyncAction& u) { return u.fullPath() == a.fullPath(); }));
            }
        }
    }

    // The plan comes sorted in the execution order of the actions.
    void planIsSorted()
    {
        // Mixes local and remote deletions with uploads, downloads and new folders, so that
        // several action types have to be ordered. Eight paths are involved: f.txt, d, d/g.txt,
        // up.txt, n, n/up2.txt, m and m/down.txt.
        syncedFile(QStringLiteral("f.txt"), "abc");
        syncedDir(QStringLiteral("d"));
        syncedFile(QStringLiteral("d/g.txt"), "g1");
        QVERIFY(SyncTest::writeFile(localDir + "up.txt", "x"));
        QVERIFY(SyncTest::writeFile(localDir + "n/up2.txt", "x"));
        server->putFile(QStringLiteral("m/down.txt"), "y");
        QVERIFY(QFile::remove(localDir + "f.txt"));
        QVERIFY(server->trashPath(QStringLiteral("d")));
        const Outcome out = analyze();
        QVERIFY(out.ok);
        // A lower bound only; it keeps the loop below from passing on a plan too short to show an
        // order.
        QVERIFY(out.plan.size() >= 6);
        // Compares neighbours, which is enough for a consistent order. The negated form lets two
        // actions that rank equal stand in either order.
        for (qsizetype i = 1; i < out.plan.size(); ++i)
            QVERIFY2(!(out.plan.at(i) < out.plan.at(i - 1)), qPrintable(out.plan.at(i).toString()));
    }

    // The sort with keys computed once gives the order of the actions' own comparison.
    void sortMatchesActionOrder()
    {
        // The fixed seed gives the same plan in each run, so a failure can be repeated.
        QRandomGenerator random(4711);
        const QList<SyncAction::ActionType> types { SyncAction::NoAction,
            SyncAction::UpdateSyncState, SyncAction::RemoveSyncState, SyncAction::Resolve,
            SyncAction::CreateLocalDir, SyncAction::CreateRemoteDir, SyncAction::DownloadFile,
            SyncAction::UploadFile, SyncAction::UpdateRemoteFile, SyncAction::DeleteLocalFile,
            SyncAction::DeleteRemoteFile, SyncAction::DeleteLocalDir, SyncAction::DeleteRemoteDir,
            SyncAction::BackupDownloadFile };
        QList<SyncAction> plan;
        for (int i = 0; i < 2000; ++i) {
            SyncAction a;
            a.setActionType(types.at(int(random.bounded(types.size()))));
            // 20 times 5 gives at most 100 folders for 2000 actions, so many actions share a
            // folder and often the type too, and the comparison has to go on to the later keys.
            a.setPath(QStringLiteral("p%1/q%2").arg(random.bounded(20)).arg(random.bounded(5)));
            // The running number makes each full path unique, so the comparison of paths below
            // tells the actions apart.
            a.setName(QStringLiteral("n%1").arg(i));
            plan.append(a);
        }
        QList<SyncAction> expected = plan;
        // Sorting a copy with the actions' own operator< gives the reference for sortPlan.
        std::sort(expected.begin(), expected.end());
        SortProbe::sortPlan(plan);
        QCOMPARE(plan.size(), expected.size());
        for (qsizetype i = 0; i < plan.size(); ++i) {
            QCOMPARE(plan.at(i).fullPath(), expected.at(i).fullPath());
            QCOMPARE(plan.at(i).actionType(), expected.at(i).actionType());
        }
    }

    // Remote paths in another form ("/x", "a//b") are the same paths as the local and stored
    // ones: one action per file, never an upload and a download of one file.
    void remotePathFormsAreOnePath()
    {
        syncedFile(QStringLiteral("x.txt"), "abc");
        syncedDir(QStringLiteral("a"));
        syncedFile(QStringLiteral("a/b.txt"), "bb");
        QVERIFY(SyncTest::writeFile(localDir + "n.txt", "new"));
        server->putFile(QStringLiteral("n.txt"), "new");
        // Installed only now, since syncedFile builds its records from the plain listing. The hook
        // turns "x.txt", "a" and "n.txt" into "/x.txt", "/a" and "/n.txt", and "a/b.txt" into
        // "a//b.txt".
        server->setListingHook([](FilesafeObjectsTO& list) {
            for (FilesafeObjectTO& o : list.objects) {
                if (o.path == QLatin1String("a/b.txt"))
                    o.path = QStringLiteral("a//b.txt");
                else if (!o.path.contains('/'))
                    o.path = QLatin1Char('/') + o.path;
            }
        });
        const Outcome out = analyze();
        QVERIFY(out.ok);
        QSet<QString> seen;
        for (const SyncAction& a : out.plan) {
            // Walks the list and not byPath, which would silently merge two actions for one path.
            QVERIFY2(!seen.contains(a.fullPath()), qPrintable(a.fullPath()));
            seen.insert(a.fullPath());
            QVERIFY2(a.actionType() != SyncAction::UploadFile
                    && a.actionType() != SyncAction::DownloadFile
                    && a.actionType() != SyncAction::DeleteLocalFile
                    && a.actionType() != SyncAction::DeleteRemoteFile,
                qPrintable(a.fullPath() + " " + a.actionName()));
        }
        // n.txt is new on both sides with the same content, so only its record is due. Treated as
        // two paths, it would be planned as an upload and a download.
        QCOMPARE(byPath(out.plan).value("n.txt").actionType(), SyncAction::UpdateSyncState);
        QCOMPARE(byPath(out.plan).value("x.txt").actionType(), SyncAction::NoAction);
        QCOMPARE(byPath(out.plan).value("a/b.txt").actionType(), SyncAction::NoAction);
    }

    // Each listed object gets the time of its own mtime text, whether the texts before it were
    // the same or not.
    void remoteTimesAreReadPerObject()
    {
        // Repeats come directly after each other and also after a different text, so a result
        // carried over from an earlier object would show. The list also has one second's
        // difference, an empty and an unreadable text, and the same clock time with different
        // offsets.
        const QStringList texts
            = { "2024-03-01 12:00:00", "2024-03-01 12:00:00", "2024-03-01 12:00:01",
                  "2024-03-01 12:00:00", "", "not a time", "2024-03-01 12:00:00+0100",
                  "2024-03-01 12:00:00+0100", "2024-03-01 12:00:00-0100", "2024-03-01 12:00:00" };
        for (int i = 0; i < texts.size(); ++i)
            syncedFile(QStringLiteral("f%1.txt").arg(i), "abc");
        QHash<QString, QString> given;
        // Deals the texts out in the order of the listing, whatever that is, and notes in given
        // which path got which text. Folders are passed over, so the ten files use up the ten
        // texts exactly once.
        server->setListingHook([&](FilesafeObjectsTO& list) {
            int next = 0;
            for (FilesafeObjectTO& o : list.objects) {
                if (o.type != FsObject::fileType)
                    continue;
                o.mtime = texts.at(next++ % texts.size());
                given.insert(o.path, o.mtime);
            }
        });
        const Outcome out = analyze();
        QVERIFY(out.analyzed);
        // Makes sure that every text was handed out; otherwise the loop below could pass having
        // checked too little.
        QCOMPARE(given.size(), texts.size());
        const QHash<QString, SyncAction> plan = byPath(out.plan);
        for (auto it = given.cbegin(); it != given.cend(); ++it) {
            QVERIFY2(plan.contains(it.key()), qPrintable(it.key()));
            const QDateTime got = plan.value(it.key()).remoteMtime();
            // The reference parses each text on its own, with nothing kept from the one before.
            const QDateTime expected = StringUtil::parseDateTime2(it.value());
            // An unreadable text has to give an invalid time, not the time of the object before
            // it. Such rows end here, as there is no instant to compare.
            QVERIFY2(got.isValid() == expected.isValid(), qPrintable(it.value()));
            if (!expected.isValid())
                continue;
            QCOMPARE(got.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            // The instant alone is not enough: 12:00 at +0100 and 11:00 UTC are the same moment,
            // but the spec and offset differ.
            QCOMPARE(got.timeSpec(), expected.timeSpec());
            QCOMPARE(got.offsetFromUtc(), expected.offsetFromUtc());
        }
    }

    // The entries below a folder, hidden ones and links included (not followed), sorted.
    static QStringList entriesBelow(const QString& root)
    {
        QStringList out;
        // A root that does not exist gives an empty list, which is what the rows with a missing
        // local folder compare.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(root).relativeFilePath(it.next());
        out.sort();
        return out;
    }

    // A local folder without a file that syncs, while files were synced before. Missing: the
    // safe is refused with EC_STORAGE_UNUSABLE, whatever the server holds. There, beside a
    // server that lists a file: a failed Resolve action whose message says the folder holds no
    // file that syncs, names what it holds that is not synced, and what to do. Either way
    // nothing planned, the stored state kept, the run stopped, nothing changed on either side
    // (the server's trash included). Beside a server without a file (nothing, or its folders
    // alone): in sync, the plan only drops the records, and what either side holds stays.
    // Entries that are never synced (excluded names, office lock files, conflict copies,
    // links, empty files) and folders do not count. A file that syncs, or a first sync, goes on.
    void emptyLocalFolder_data()
    {
        QTest::addColumn<QString>("local"); // what the local folder holds
        QTest::addColumn<bool>("synced");
        QTest::addColumn<QString>("remote"); // "full", "empty", "folders" (the files trashed)
        QTest::addColumn<QString>("outcome"); // "storage", "refused", "dropped", "planned"
        QTest::addColumn<QString>("named"); // an entry the refusal says is not counted
        QTest::addColumn<int>("notSynced"); // how many it says are not counted
        // The defaults suit rows where the refusal names no entry or where none is expected.
        const auto row = [](const char* name, const char* local, bool synced, const char* remote,
                             const char* outcome, const char* named = "", int notSynced = 0) {
            QTest::newRow(name) << local << synced << remote << outcome << QString::fromUtf8(named)
                                << notSynced;
        };
        // Has to match the name that the test writes for "conflict", since the message is searched
        // for it.
        const char* copy = "f(mymac's conflicted copy 2026-03-05).txt";
        row("missing", "missing", true, "full", "storage");
        row("missing, the server empty too", "missing", true, "empty", "storage");
        row("empty", "empty", true, "full", "refused");
        row("empty on both sides", "empty", true, "empty", "dropped");
        row("empty, the server's folders left", "empty", true, "folders", "dropped");
        row("only a hidden file", "hidden", true, "full", "refused", ".DS_Store", 1);
        row("only a hidden file, the server empty", "hidden", true, "empty", "dropped");
        row("only an office lock file", "lock", true, "full", "refused", "~$report.docx", 1);
        row("only an office lock file, the server empty", "lock", true, "empty", "dropped");
        row("only a conflict copy", "conflict", true, "full", "refused", copy, 1);
        row("only a conflict copy, the server empty", "conflict", true, "empty", "dropped");
        row("only a link", "link", true, "full", "refused", "elsewhere", 1);
        row("only a link, the server empty", "link", true, "empty", "dropped");
        row("only an excluded name", "excluded", true, "full", "refused", "a:b.txt", 1);
        row("only an excluded name, the server empty", "excluded", true, "empty", "dropped");
        row("only an empty file", "zero", true, "full", "refused", "zero.txt", 1);
        row("only folders", "folders", true, "full", "refused");
        row("only folders, the server's folders left", "folders", true, "folders", "dropped");
        // The three are the hidden file, the lock file and the link; the folder "d" beside them is
        // not counted.
        row("folders and entries not synced", "mixed", true, "full", "refused", ".DS_Store", 3);
        row("a file that syncs beside a hidden file", "file", true, "full", "planned");
        row("first sync, empty", "empty", false, "full", "planned");
    }

    void emptyLocalFolder()
    {
        QFETCH(QString, local);
        QFETCH(bool, synced);
        QFETCH(QString, remote);
        QFETCH(QString, outcome);
        QFETCH(QString, named);
        QFETCH(int, notSynced);
        if (synced) {
            // Leaves three records: f.txt, d and d/g.txt. These are also the ones the "dropped"
            // rows expect to be removed.
            syncedFile(QStringLiteral("f.txt"), "abc");
            syncedDir(QStringLiteral("d"));
            syncedFile(QStringLiteral("d/g.txt"), "g1");
        } else {
            server->putFile(QStringLiteral("f.txt"), "abc");
        }
        if (remote != QLatin1String("full")) {
            QVERIFY(server->trashPath(QStringLiteral("f.txt")));
            // For "empty" the whole folder d goes to the trash; for "folders" only the file in it,
            // so that d itself stays listed.
            QVERIFY(
                server->trashPath(remote == QLatin1String("empty") ? QStringLiteral("d")
                                                                   : QStringLiteral("d/g.txt")));
            QVERIFY(server->files().isEmpty());
        }
        // Clears away what syncedFile made locally. Unless the row wants the folder missing, it is
        // made again, empty, before the row's entries are put in.
        QVERIFY(QDir(localDir).removeRecursively());
        if (local != QLatin1String("missing"))
            QVERIFY(QDir().mkpath(localDir));
        const auto put = [&](const char* name, const QByteArray& content) {
            QVERIFY(SyncTest::writeFile(localDir + QString::fromUtf8(name), content));
        };
        if (local == QLatin1String("hidden") || local == QLatin1String("mixed"))
            put(".DS_Store", "x");
        if (local == QLatin1String("lock") || local == QLatin1String("mixed"))
            put("~$report.docx", "x");
        if (local == QLatin1String("conflict"))
            put("f(mymac's conflicted copy 2026-03-05).txt", "abc");
        // The link points to the test's own temporary folder, which holds the database file.
        // Following it would therefore turn up files.
        if (local == QLatin1String("link") || local == QLatin1String("mixed"))
            QVERIFY(QFile::link(tmp.path(), localDir + "elsewhere"));
        if (local == QLatin1String("excluded"))
            put("a:b.txt", "abc");
        if (local == QLatin1String("zero"))
            put("zero.txt", "");
        if (local == QLatin1String("folders") || local == QLatin1String("mixed"))
            QVERIFY(QDir().mkpath(localDir + "d"));
        if (local == QLatin1String("folders"))
            QVERIFY(QDir().mkpath(localDir + "e/h"));
        if (local == QLatin1String("file")) {
            // The same content and time as the synced f.txt, so this file counts as present and
            // unchanged.
            put(".DS_Store", "x");
            put("f.txt", "abc");
            QVERIFY(setMtime(localDir + "f.txt", BASE));
        }
        // The checks inside the put lambda leave only the lambda, so a failed setup is caught here
        // before the analysis runs on it.
        if (QTest::currentTestFailed())
            return;
        const QString rowsBefore = storedRows();
        const QMap<QString, QByteArray> serverBefore = server->files();
        const QStringList foldersBefore = server->folders();
        const QMap<QString, QByteArray> trashBefore = server->trashFiles();
        const QStringList localBefore = entriesBelow(localDir);
        // Forgets the calls of the setup, so that the records below are those of the analysis
        // alone.
        server->clearRecords();
        const Outcome out = analyze();
        if (outcome == QLatin1String("planned")) {
            QVERIFY(out.failures.isEmpty());
            QVERIFY(out.analyzed);
            QVERIFY2(out.ok, qPrintable(out.message));
            // These rows only show that the guard does not stop a normal run; the plan itself is
            // covered by decisions.
            return;
        }
        // Nothing but the listing reached the server, and the local folder is as it was.
        for (const FakeFilesafe::Record& r : server->records())
            QCOMPARE(r.call, FakeFilesafe::List);
        QCOMPARE(server->files(), serverBefore);
        QCOMPARE(server->folders(), foldersBefore);
        QCOMPARE(server->trashFiles(), trashBefore);
        QCOMPARE(QFileInfo::exists(localDir), local != QLatin1String("missing"));
        QCOMPARE(entriesBelow(localDir), localBefore);
        if (outcome == QLatin1String("dropped")) {
            QVERIFY(out.failures.isEmpty());
            QVERIFY2(out.analyzed && out.ok, qPrintable(out.message));
            QStringList plan;
            // Written as text with the type's number, so one comparison covers type, path and
            // count. The plan is sorted by text here, as its own order is not the point.
            for (const SyncAction& a : out.plan)
                plan << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
            plan.sort();
            QCOMPARE(plan,
                QStringList({ "RemoveSyncState[2] d", "RemoveSyncState[2] d/g.txt",
                    "RemoveSyncState[2] f.txt" }));
            // Each handed to the state update at the analysis, nothing else.
            QCOMPARE(stateUpdates.size(), 3);
            for (const SyncAction& a : std::as_const(stateUpdates))
                QCOMPARE(a.actionType(), SyncAction::RemoveSyncState);
            return;
        }
        QCOMPARE(storedRows(), rowsBefore);
        // From here on the rows are "storage" and "refused", and both must leave the run as
        // stopped.
        QCOMPARE(lastRunState(), QStringLiteral("2"));
        if (outcome == QLatin1String("storage")) {
            // A missing folder is reported through syncFailed, with no plan at all, unlike the
            // refusal below, which arrives as an analysis result.
            QCOMPARE(out.failures, QList<ErrorCode> { EC_STORAGE_UNUSABLE });
            QVERIFY(!out.analyzed);
            QVERIFY(stateUpdates.isEmpty());
            return;
        }
        QVERIFY(out.failures.isEmpty());
        QVERIFY(out.analyzed);
        checkRefusal(out);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(out.message.contains(
                     QStringLiteral("holds no file that syncs, but files were synced before"))
                && out.message.contains(QDir::toNativeSeparators(QDir::cleanPath(localDir)))
                && out.message.contains(
                    QStringLiteral("If you deleted them on purpose, delete them on the server too"))
                && out.message.contains(
                    QStringLiteral("remove the safe from sync and add it again")),
            qPrintable(out.message));
        // One entry gives the singular sentence, as for ".DS_Store" alone; the mixed row gives
        // "The 3 entries in it ... such as '.DS_Store'". Both values go into one arg call, so a
        // percent sign in a name would not be taken as a placeholder.
        const QString notCounted = notSynced == 1
            ? QStringLiteral("The entry '%1' in it is not synced and is not counted.").arg(named)
            : QStringLiteral("The %1 entries in it that are not synced, such as '%2', are not "
                             "counted.")
                  .arg(QString::number(notSynced), named);
        // With nothing to report the sentence must be absent altogether, so the text built above
        // is not used then.
        QVERIFY2(notSynced == 0 ? !out.message.contains(QStringLiteral("not counted"))
                                : out.message.contains(notCounted),
            qPrintable(out.message));
        // Only its history line: the failed action itself.
        QCOMPARE(stateUpdates.size(), 1);
        QCOMPARE(stateUpdates.first().actionType(), SyncAction::Resolve);
    }

    // A server without a file that syncs (nothing, a folder, a hidden file), while files were
    // synced before: a failed Resolve action with status 910 that tells the user what to do;
    // nothing planned, the stored state kept, nothing changed on either side.
    void emptyRemoteListing_data()
    {
        QTest::addColumn<bool>("synced");
        QTest::addColumn<QString>("left"); // what the server still holds: "", "folder", "hidden"
        QTest::addColumn<bool>("refused");
        QTest::newRow("synced before") << true << "" << true;
        QTest::newRow("synced before, only a folder left") << true << "folder" << true;
        QTest::newRow("synced before, only a folder and a hidden file left")
            << true << "hidden" << true;
        QTest::newRow("first sync") << false << "" << false;
    }

    void emptyRemoteListing()
    {
        QFETCH(bool, synced);
        QFETCH(QString, left);
        QFETCH(bool, refused);
        if (synced) {
            syncedFile(QStringLiteral("f.txt"), "abc");
            syncedFile(QStringLiteral("d/g.txt"), "g1");
            QVERIFY(server->trashPath(QStringLiteral("f.txt")));
            // Trashing "d" takes its file along and leaves the server empty; trashing only
            // "d/g.txt" leaves the folder for the rows that want one.
            QVERIFY(server->trashPath(
                left.isEmpty() ? QStringLiteral("d") : QStringLiteral("d/g.txt")));
        } else {
            // No record exists, so an empty server is an ordinary first sync and the local file is
            // to be uploaded.
            QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        }
        QVERIFY(server->files().isEmpty());
        // Added after the check for an empty server, which this file would fail.
        if (left == QLatin1String("hidden"))
            server->putFile(QStringLiteral(".DS_Store"), "x");
        const QString rowsBefore = storedRows();
        const QMap<QString, QByteArray> serverBefore = server->files();
        const QStringList localBefore = entriesBelow(localDir);
        server->clearRecords();
        const Outcome out = analyze();
        QVERIFY(out.failures.isEmpty());
        QVERIFY(out.analyzed);
        if (!refused) {
            QVERIFY(out.ok);
            QCOMPARE(byPath(out.plan).value("f.txt").actionType(), SyncAction::UploadFile);
            return;
        }
        checkRefusal(out);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(out.message.contains(QStringLiteral("lists no file that syncs"))
                && out.message.contains(QStringLiteral("delete the local files too"))
                && out.message.contains(
                    QStringLiteral("remove the safe from sync and add it again")),
            qPrintable(out.message));
        // The records must outlive the refusal: if they were dropped, the next analysis would look
        // like a first sync.
        QCOMPARE(storedRows(), rowsBefore);
        QCOMPARE(lastRunState(), QStringLiteral("2"));
        for (const FakeFilesafe::Record& r : server->records())
            QCOMPARE(r.call, FakeFilesafe::List);
        QCOMPARE(server->files(), serverBefore);
        QCOMPARE(entriesBelow(localDir), localBefore);
        // Only its history line: the failed action itself.
        QCOMPARE(stateUpdates.size(), 1);
        QCOMPARE(stateUpdates.first().actionType(), SyncAction::Resolve);
    }

    // A stop while the listing is on its way: no plan, the run stopped, the last-sync time
    // left as it was, the engine gone.
    void stopWhileListing()
    {
        syncedFile(QStringLiteral("f.txt"), "abc");
        server->setDelivery(FakeFilesafe::Delivery::Held);
        QPointer<Syncher> engine(newEngine());
        QSignalSpy analyzed(engine.data(), &ISyncher::syncAnalyzed);
        engine->syncAnalyze(setting);
        // Shows that the listing was asked for and is still unanswered, so the stop below really
        // comes in between.
        QCOMPARE(server->pendingCount(), 1);
        engine->requestToStop();
        // The answer arrives after the stop, and the engine has to take it without going on to a
        // plan.
        server->releaseAll();
        QCoreApplication::processEvents();
        // Deferred deletes are sent explicitly, as processEvents alone may leave them queued when
        // no event loop is running.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(engine.isNull());
        QCOMPARE(analyzed.count(), 0);
        QCOMPARE(lastRunState(), QStringLiteral("2"));
        QCOMPARE(lastSync(), QStringLiteral("0"));
    }

    // A stop that arrives through the event loop while the plan is being built (the engine
    // processes events after its progress steps): the engine ends there, without a plan.
    void stopDuringAnalysis_data()
    {
        // The progress step at which the stop is posted; each row interrupts the analysis at
        // another stage.
        QTest::addColumn<int>("activity");
        QTest::newRow("remote state") << int(ProgressInfo::Activity_CollectStatusInfo_Started);
        QTest::newRow("states loaded") << int(ProgressInfo::Activity_CollectStatusInfo_Finished);
        QTest::newRow("building") << int(ProgressInfo::Activity_BuildSyncActions_Started);
    }

    void stopDuringAnalysis()
    {
        QFETCH(int, activity);
        syncedFile(QStringLiteral("f.txt"), "abc");
        // New and equal on both sides, n.txt would give a state-only action once decisions are
        // made. It serves as a marker for how far the engine got.
        QVERIFY(SyncTest::writeFile(localDir + "n.txt", "new"));
        server->putFile(QStringLiteral("n.txt"), "new");
        const QString rowsBefore = storedRows();
        QPointer<Syncher> engine(newEngine());
        QSignalSpy analyzed(engine.data(), &ISyncher::syncAnalyzed);
        QSignalSpy failed(engine.data(), &ISyncher::syncFailed);
        // Makes sure that the stop is posted once, even if the engine reports the same activity
        // again.
        bool posted = false;
        connect(engine.data(), &ISyncher::syncProgress, this, [&](bool, const ProgressInfo& pi) {
            if (int(pi.activity) != activity || posted)
                return;
            posted = true;
            // Queued, as a stop from the runner's thread arrives.
            QMetaObject::invokeMethod(
                engine.data(), [&] { engine->requestToStop(); }, Qt::QueuedConnection);
        });
        engine->syncAnalyze(setting);
        QDeadlineTimer deadline(10000);
        // Ends as soon as the engine has deleted itself, or after ten seconds. Deferred deletes
        // are sent in each turn, as the engine's end may depend on them.
        while (engine && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // Without this the test could pass although the chosen activity was not reported and no
        // stop was sent.
        QVERIFY(posted);
        QVERIFY(engine.isNull());
        QCOMPARE(analyzed.count(), 0);
        // A stop is not an error, so neither of the two ending signals may come.
        QCOMPARE(failed.count(), 0);
        QCOMPARE(storedRows(), rowsBefore);
        QCOMPARE(lastRunState(), QStringLiteral("2"));
        QCOMPARE(lastSync(), QStringLiteral("0"));
        // The state-only decision of n.txt was never reached.
        QVERIFY(stateUpdates.isEmpty());
    }

    // A server that answers inside the call: the whole analysis runs there, and nothing is
    // reported after its end.
    void immediateAnswers()
    {
        syncedFile(QStringLiteral("f.txt"), "abc");
        server->putFile(QStringLiteral("n.txt"), "new");
        // The listing's answer now runs inside syncAnalyze itself, so the engine has to be ready
        // for it before that call returns.
        server->setDelivery(FakeFilesafe::Delivery::Immediate);
        QPointer<Syncher> engine(newEngine());
        QList<int> activities;
        bool analyzed = false;
        int afterEnd = 0;
        connect(engine.data(), &ISyncher::syncProgress, this, [&](bool, const ProgressInfo& pi) {
            activities << int(pi.activity);
            // Counts progress reports that come after syncAnalyzed; the connection stays in place
            // until the engine is deleted.
            afterEnd += analyzed ? 1 : 0;
        });
        QList<SyncAction> plan;
        connect(engine.data(), &ISyncher::syncAnalyzed, this,
            [&](bool ok, const QString&, const QList<SyncAction>& p) {
                QVERIFY(ok);
                analyzed = true;
                plan = p;
            });
        engine->syncAnalyze(setting);
        // Checked without processing events first, which shows that the analysis finished within
        // the call.
        QVERIFY(analyzed);
        QCOMPARE(afterEnd, 0);
        QCOMPARE(activities.last(), int(ProgressInfo::Activity_BuildSyncActions_Finished));
        QCOMPARE(byPath(plan).value("n.txt").actionType(), SyncAction::DownloadFile);
        // The engine still exists after a finished analysis, so the test has to delete it.
        delete engine.data();
    }

    // A listing failure: reported with the failed action, the run stopped.
    void listingFailure()
    {
        syncedFile(QStringLiteral("f.txt"), "abc");
        server->failCall(FakeFilesafe::List, EC_SERVER_10904, 1);
        const Outcome out = analyze();
        // A failed listing ends through syncAnalyzed with ok false, and its single Resolve action
        // carries the failure.
        QVERIFY(out.analyzed);
        QVERIFY(!out.ok);
        QCOMPARE(out.plan.size(), 1);
        QCOMPARE(out.plan.first().actionType(), SyncAction::Resolve);
        QCOMPARE(out.plan.first().status(), SyncAction::ERR_GET_FILESFE_OBJECTS);
        QCOMPARE(lastRunState(), QStringLiteral("2"));
        // The failure is also kept in the setting's own row, apart from the run's history.
        QCOMPARE(sql(QStringLiteral("SELECT remote_state FROM sync_setting WHERE id = %1")
                         .arg(setting.settingId())),
            QStringLiteral("1"));
    }
};

QTEST_GUILESS_MAIN(TestSyncher)
#include "tst_syncher.moc"
