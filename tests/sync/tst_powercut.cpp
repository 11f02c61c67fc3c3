#include "cuttableimages.h"
#include "driverbed.h"
#include "loopmount.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>

// The power of the synced folder's file system cut at every step of a run, and in the middle of
// transfers. The folder lies on an ext4 image mounted through a loop device with commit=60, so
// that only the engine's own syncs make anything durable there; the state database and the
// settings lie on another file system, which the cut does not touch: the worst case, where
// everything recorded survives. The engine runs in the test tool syncdriver against the local
// test gateway (the production download path). The run mirrors what another device did on the
// server: new files (one over 1 MiB, and enough small ones for several batches), a new folder
// tree, a file renamed, files moved to another folder (one into the new tree), a folder renamed,
// a folder with files moved, and a file changed on both sides (a conflict copy). Each cut starts
// from the same state: the image, the database and the server's trees are put back. After a cut the
// file system is mounted again (its journal replayed), and then every file the state records is on
// disk with its recorded size and content, every recorded folder exists, and the next run converges
// without any request that changes the server. Two more kinds of cuts: in the run after one whose
// every sync failed (what it finds in place is recorded as found), and right after the file over
// 1 MiB is placed on its own (it is then absent or whole).
namespace {

const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
const QString LOCAL_EDIT = QStringLiteral("conflict.txt: the local edit, longer than theirs");
// The one action of a run that ends with a warning of its own.
const QString CONFLICT = QStringLiteral("BackupDownloadFile[14] conflict.txt: Local backup file "
                                        "created");
// The file placed on its own (over 1 MiB), and its size.
const QString BIG = QStringLiteral("big.bin");
constexpr int BIG_SIZE = 1536 * 1024;

QString g_cannotRun;

bool isConflictCopy(const QString& entry)
{
    return entry.section(QLatin1Char('='), 0, 0).contains(QLatin1String("conflicted copy"));
}

// Printable, of a random length between 20 and 2000 bytes, unique by its head.
QByteArray content(QRandomGenerator& rng, const QString& head, int length = 0)
{
    QByteArray bytes = head.toUtf8() + ' ';
    const int n = length > 0 ? length : 20 + int(rng.bounded(1980));
    while (bytes.size() < n)
        bytes += char('a' + rng.bounded(26));
    return bytes;
}

bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

class TestPowerCut : public QObject, public DriverBed
{
    Q_OBJECT

    QTemporaryDir tmp;
    CuttableImages images { 1, 16 << 20 }; // the synced folder's file system
    QString pristineDb;
    QStringList remoteBefore; // the server's trees before the run, with contents
    QByteArray bigContent; // what the server holds as BIG
    QHash<QString, FsObject> rowsBefore; // the stored state before the run
    int commits = 0; // state commits of a whole run
    int downloads = 0; // downloads of a whole run
    int foundCommits = 0; // state commits of a whole run after one that synced nothing

    // Every sync of the run fails below the synced folder's file system: what it changes there
    // stays unrecorded and is made durable by nothing but the file system's own commits.
    QProcessEnvironment nothingSynced() const
    {
        return syncsFail(images.mountPoint(), QStringLiteral("EIO"), QStringLiteral("EIO"));
    }

    // The image, the database and the server's trees as before the run, and the image mounted.
    bool prepare(QString* why)
    {
        if (!images.restorePristine(why))
            return false;
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(dbFile + QLatin1String(suffix));
        if (!copyFile(pristineDb, dbFile)) {
            *why = QStringLiteral("database not put back");
            return false;
        }
        gateway.reset();
        if (!gateway.control("POST", "/restore", QJsonObject {}).value("ok").toBool()) {
            *why = QStringLiteral("the server's trees not put back");
            return false;
        }
        return true;
    }

    // The next run to its end: it changes nothing on the server, and afterwards the local tree
    // (conflict copies aside) is the server's, the state records exactly it, no temporary is
    // left, and the local edit of the conflicting file is kept in a conflict copy.
    QStringList nextRunConverges()
    {
        QStringList problems;
        gateway.control("DELETE", "/requests");
        const Run next = drive();
        if (!wentWell(next, { CONFLICT }))
            problems << told("the next run did not succeed", next);
        for (const QString& change : serverChanges())
            problems << "the next run changed the server: " + change;
        const QStringList remote = GatewaySafe::remoteTree(gateway, safe.safeId);
        if (remote != remoteBefore)
            problems << "the server's trees changed: " + differences(remote, remoteBefore);
        const QStringList local = GatewaySafe::localTree(localDir);
        QStringList synced = local;
        synced.removeIf(isConflictCopy);
        if (synced != remote)
            problems << "local is not the server's: " + differences(synced, remote);
        if (storedPaths() != SyncTest::withoutContent(synced))
            problems << "the state is not the local tree: "
                    + differences(storedPaths(), SyncTest::withoutContent(synced));
        if (hasTemporary(localDir))
            problems << "a download temporary was left";
        const bool editKept = std::any_of(local.cbegin(), local.cend(), [](const QString& e) {
            return isConflictCopy(e) && e.section(QLatin1Char('='), 1) == LOCAL_EDIT;
        });
        if (!editKept)
            problems << "the local edit of conflict.txt is lost: "
                    + SyncTest::withoutContent(local).join(", ");
        return problems;
    }

    // After a cut: the file system mounted again (its journal replayed), everything recorded
    // on disk, and the next run converges.
    QStringList afterTheCut()
    {
        QString why;
        if (!images.remountAll(&why))
            return { "not mounted again: " + why };
        QStringList problems = recordedButNotOnDisk(rowsBefore); // before the next run mends it
        problems += nextRunConverges();
        return problems;
    }

    // A run that made fewer state commits than the one it was to be cut after (downloads that
    // finish within a short time are recorded together, so a loaded machine may make fewer):
    // it must itself have ended well, and the power goes right after its end.
    QString cutAfterEnd(const Run& cut, int commit, const QStringList& expectedFailures)
    {
        if (!wentWell(cut, expectedFailures))
            return told(QStringLiteral("the run to be cut after state commit %1 made %2 and did "
                                       "not end well")
                            .arg(commit)
                            .arg(stateCommits(cut)),
                cut);
        qInfo("this run made %d state commits: the power goes after its end", stateCommits(cut));
        const int error = images.cut();
        return error ? QStringLiteral("no cut: %1").arg(std::strerror(error)) : QString();
    }

    // A run cut right after its commit-th state commit; empty, or what went wrong.
    QString cutAfterCommit(int commit, const QStringList& expectedFailures)
    {
        const Run cut = drive({ QStringLiteral("--cut-after-commit"), QString::number(commit) });
        const int made = stateCommits(cut);
        if (!cut.crashed && made >= 0 && made < commit)
            return cutAfterEnd(cut, commit, expectedFailures);
        if (cut.crashed
            && cut.output.contains(QStringLiteral("cut after state commit %1\n").arg(commit)))
            return {};
        return told(QStringLiteral("the run was not cut after state commit %1").arg(commit), cut);
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        CUTTABLE_IMAGES_SET_UP(images, g_cannotRun);

        // The state database and the settings lie on another file system, which the cut does
        // not touch. The small file system is below the free space the engine keeps on a real
        // disk; every state commit of a run is counted, the analysis's included.
        driverOptions
            = { QStringLiteral("--no-space-reserve"), QStringLiteral("--count-analysis") };
        const QString bedError = setUpBed(images.mountPoint() + QStringLiteral("/Team/"),
            tmp.filePath(QStringLiteral("orb.db3")), tmp.path());
        QVERIFY2(bedError.isEmpty(), qPrintable(bedError));
        pristineDb = tmp.filePath(QStringLiteral("pristine.db3"));

        // What both sides hold after a first sync.
        QRandomGenerator rng(20261218);
        const QStringList first { "docs/a.txt", "docs/b.txt", "docs/c.txt", "notes/n1.txt",
            "notes/n2.txt", "move-me/m1.txt", "move-me/m2.txt", "target/t.txt", "rename-me.txt",
            "old-name/o.txt", "conflict.txt" };
        for (const QString& path : first)
            QVERIFY2(addRemote(path, content(rng, path), BASE).isEmpty(), qPrintable(path));
        const Run firstSync = drive();
        QVERIFY2(firstSync.exitCode == 0, qPrintable(told("the first sync failed", firstSync)));

        // What another device does on the server meanwhile, and the local edit.
        const QDateTime later = BASE.addSecs(3600);
        for (const QString& path : { QStringLiteral("docs/new1.txt"),
                 QStringLiteral("docs/new2.txt"), QStringLiteral("notes/new3.txt"),
                 QStringLiteral("tree/x.txt"), QStringLiteral("tree/sub/y.txt") })
            QVERIFY2(addRemote(path, content(rng, path), later).isEmpty(), qPrintable(path));
        bigContent = content(rng, BIG, BIG_SIZE);
        QVERIFY(addRemote(BIG, bigContent, later).isEmpty());
        // enough small ones for several batches of downloads, recorded one after another
        for (int i = 0; i < 70; ++i) {
            const QString path = QStringLiteral("%1/s%2.txt")
                                     .arg(i % 2 ? QStringLiteral("docs") : QStringLiteral("many"))
                                     .arg(i, 2, 10, QLatin1Char('0'));
            QVERIFY2(addRemote(path, content(rng, path), later).isEmpty(), qPrintable(path));
        }
        for (const auto& [from, to] :
            { std::pair { "rename-me.txt", "renamed.txt" },
                std::pair { "notes/n1.txt", "docs/n1.txt" },
                std::pair { "notes/n2.txt", "target/n2.txt" }, std::pair { "docs/c.txt", "c.txt" },
                std::pair { "docs/b.txt", "tree/b.txt" }, std::pair { "move-me", "target/move-me" },
                std::pair { "old-name", "new-name" } }) {
            const QString error = moveRemote(QLatin1String(from), QLatin1String(to));
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        QVERIFY(addRemote("conflict.txt", "conflict.txt: theirs", later).isEmpty());
        QVERIFY(SyncTest::writeFile(localDir + "conflict.txt", LOCAL_EDIT.toUtf8()));
        {
            QFile f(localDir + "conflict.txt");
            QVERIFY(f.open(QIODevice::ReadWrite)
                && f.setFileTime(later.addSecs(60), QFileDevice::FileModificationTime));
        }
        remoteBefore = GatewaySafe::remoteTree(gateway, safe.safeId);
        QVERIFY(gateway.control("POST", "/snapshot", QJsonObject {}).value("ok").toBool());
        QString why;
        QVERIFY2(images.keepPristine(&why), qPrintable(why));
        QVERIFY(!QFileInfo::exists(dbFile + "-wal") || QFileInfo(dbFile + "-wal").size() == 0);
        QVERIFY(copyFile(dbFile, pristineDb));
        rowsBefore = storedState(pristineDb);
        QVERIFY(!rowsBefore.isEmpty());

        // The whole run, uncut: it converges, and says how many state commits and downloads
        // it has.
        QVERIFY2(prepare(&why), qPrintable(why));
        gateway.control("DELETE", "/requests");
        const Run whole = drive();
        QVERIFY2(wentWell(whole, { CONFLICT }), qPrintable(told("the whole run failed", whole)));
        commits = stateCommits(whole);
        QVERIFY2(commits >= 0, qPrintable(told("no count of state commits", whole)));
        downloads = gateway.control("GET", "/requests?summary=1")
                        .value("calls")
                        .toObject()
                        .value("getContent")
                        .toInt();
        qInfo("a whole run: %d state commits, %d downloads", commits, downloads);
        QVERIFY(commits >= 12 && downloads >= 77);
        QVERIFY2(images.remountAll(&why), qPrintable(why));
        const QStringList lost = recordedButNotOnDisk(rowsBefore);
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join("\n")));
        const QStringList problems = nextRunConverges();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));

        // A run after one that could sync nothing: it finds the folders that one made and the
        // entries it moved, and records them as it finds them.
        QVERIFY2(prepare(&why), qPrintable(why));
        const Run unsynced = drive({}, nothingSynced());
        QVERIFY2(unsynced.exitCode == 1 && failures(unsynced).size() > 10,
            qPrintable(told("the run that syncs nothing did not fail as it should", unsynced)));
        const Run found = drive();
        QVERIFY2(wentWell(found, { CONFLICT }), qPrintable(told("the run after failed", found)));
        QVERIFY2(found.output.contains(QLatin1String("planned UpdateSyncState[1] new-name\n"))
                && found.output.contains(QLatin1String("planned UpdateSyncState[1] renamed.txt\n")),
            qPrintable(told("nothing was found in place", found)));
        foundCommits = stateCommits(found);
        qInfo("a whole run after one that synced nothing: %d state commits", foundCommits);
        QVERIFY(foundCommits >= 2);
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void cutLosesNothingRecorded_data()
    {
        QTest::addColumn<int>("commit"); // cut right after this state commit; 0: in a download
        QTest::addColumn<int>("skip"); // the downloads before the one that stalls
        for (int k = 1; k <= commits; ++k)
            QTest::addRow("after state commit %d", k) << k << 0;
        // the first download (the largest file), the one after it, one while an earlier batch
        // goes to disk in the background, the last one (the conflict's)
        for (const int skip : { 0, 1, downloads / 2, downloads - 1 })
            QTest::addRow("in download %d", skip + 1) << 0 << skip;
    }

    void cutLosesNothingRecorded()
    {
        QFETCH(int, commit);
        QFETCH(int, skip);
        QString why;
        QVERIFY2(prepare(&why), qPrintable(why));
        if (commit > 0) {
            const QString failed = cutAfterCommit(commit, { CONFLICT });
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        } else {
            // the download stalls half-way, with download temporaries on disk; then the power
            // goes
            gateway.addFault(QJsonObject {
                { "call", "getContent" }, { "stall", true }, { "skip", skip }, { "times", 1 } });
            Run cut;
            QProcess p;
            QVERIFY(start(p));
            const bool reached = DriverProcess::waitUntil(p, cut.output, [this] {
                bool stalled = false;
                for (const QJsonValue& r : gateway.requests("getContent"))
                    stalled = stalled || r.toObject().value("outcome").toString() == "stalled";
                return stalled && hasTemporary(localDir);
            });
            p.kill();
            finish(p, cut);
            QCOMPARE(images.cut(), 0);
            gateway.reset();
            QVERIFY2(reached, qPrintable(told("the download did not stall", cut)));
        }
        const QStringList problems = afterTheCut();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }

    // What a run finds in place and records: after a run that could sync nothing (its folders
    // made, its entries moved, nothing of it recorded nor made durable by it), the next run
    // records them as it finds them; the power goes after each of its state commits.
    void cutLosesNothingRecordedAsFound_data()
    {
        QTest::addColumn<int>("commit");
        for (int k = 1; k <= foundCommits; ++k)
            QTest::addRow("after state commit %d", k) << k;
    }

    void cutLosesNothingRecordedAsFound()
    {
        QFETCH(int, commit);
        QString why;
        QVERIFY2(prepare(&why), qPrintable(why));
        const Run unsynced = drive({}, nothingSynced());
        QVERIFY2(unsynced.exitCode == 1,
            qPrintable(told("the run that syncs nothing did not fail", unsynced)));
        const QString failed = cutAfterCommit(commit, { CONFLICT });
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const QStringList problems = afterTheCut();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }

    // The file placed on its own, right after it takes its name and its folder is synced, before
    // anything later syncs the file system: it is then absent or whole, never there with other
    // bytes.
    void cutRightAfterTheLargeFileIsPlaced()
    {
        QString why;
        QVERIFY2(prepare(&why), qPrintable(why));
        const Run cut = drive({ QStringLiteral("--cut-after-placed"), BIG });
        QVERIFY2(cut.crashed && cut.output.contains("cut after placed " + BIG + "\n"),
            qPrintable(told("the run was not cut after " + BIG + " was placed", cut)));
        QVERIFY2(images.remountAll(&why), qPrintable(why));
        const QFileInfo big(localDir + BIG);
        if (big.exists()) {
            QVERIFY2(big.size() == bigContent.size(),
                qPrintable(QStringLiteral("%1: %2 bytes on disk, %3 placed")
                               .arg(BIG)
                               .arg(big.size())
                               .arg(bigContent.size())));
            QFile f(big.filePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(f.readAll() == bigContent, qPrintable(BIG + ": other bytes on disk"));
        }
        const QStringList problems = recordedButNotOnDisk(rowsBefore) + nextRunConverges();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }
};

int main(int argc, char** argv)
{
    return LoopMount::testMain<TestPowerCut>(argc, argv, g_cannotRun);
}

#include "tst_powercut.moc"
