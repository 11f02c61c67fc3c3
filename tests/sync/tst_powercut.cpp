#include "driverprocess.h"
#include "gatewaysafe.h"
#include "loopmount.h"
#include "powercut.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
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
// without any request that changes the server.
namespace {

const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
// The calls that change the server.
const QStringList CHANGING_CALLS { "uploadFile", "createFolder", "moveFileToTrash",
    "moveFolderToTrash", "moveFile", "moveFolder", "updateFile", "updateFolder" };
const QString LOCAL_EDIT = QStringLiteral("conflict.txt: the local edit, longer than theirs");

QString g_cannotRun;

struct DriverRun
{
    int exitCode = -1;
    bool crashed = false;
    QString output;
};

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

QString sha256Of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QStringLiteral("sha256:") + QString::fromLatin1(hash.result().toHex());
}

// Whether a download temporary of ours lies anywhere below root.
bool hasTemporary(const QString& root)
{
    QDirIterator it(root, { QStringLiteral("~$$*") }, QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    return it.hasNext();
}

// What one tree holds and the other does not, each entry cut short, for messages.
QString differences(const QStringList& have, const QStringList& want)
{
    QStringList out;
    for (const QString& e : have) {
        if (!want.contains(e))
            out << "+ " + e.left(120);
    }
    for (const QString& e : want) {
        if (!have.contains(e))
            out << "- " + e.left(120);
    }
    return out.join(QLatin1String("; "));
}

bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

class TestPowerCut : public QObject
{
    Q_OBJECT

    GatewayFixture gateway;
    QTemporaryDir tmp;
    QString backing; // a tmpfs with the images
    QString image;
    QString pristine; // the image as every cut starts from it
    QString mnt;
    QString localDir;
    QString dbFile;
    QString pristineDb;
    bool backingMounted = false;
    bool mounted = false;
    QJsonObject web;
    GatewaySafe::Safe safe;
    SyncSetting setting;
    QStringList remoteBefore; // the server's trees before the run, with contents
    QHash<QString, FsObject> rowsBefore; // the stored state before the run
    int commits = 0; // state commits of a whole run
    int downloads = 0; // downloads of a whole run
    int runs = 0;

    // The small file system is below the free space the engine keeps on a real disk.
    QStringList driverArgs() const
    {
        return { dbFile, QString::number(setting.settingId()), gateway.baseUrl(),
            web.value("sessionId").toString(), web.value("xsrfToken").toString(),
            web.value("transportKey").toString(), QStringLiteral("--no-space-reserve") };
    }

    static void finish(QProcess& p, DriverRun& run)
    {
        if (!p.waitForFinished(240000)) {
            p.kill();
            p.waitForFinished(10000);
        }
        run.output += QString::fromUtf8(p.readAllStandardOutput());
        run.crashed = p.exitStatus() == QProcess::CrashExit;
        run.exitCode = run.crashed ? -1 : p.exitCode();
    }

    // One run of the driver with further arguments; it ends on its own (or by its own cut).
    DriverRun drive(const QStringList& extra = {})
    {
        DriverRun run;
        QProcess p;
        p.setStandardErrorFile(tmp.filePath(QStringLiteral("driver%1.log").arg(++runs)));
        p.start(QStringLiteral(ORB_SYNC_DRIVER), driverArgs() + extra);
        if (!p.waitForStarted(10000))
            return run;
        p.closeWriteChannel();
        finish(p, run);
        return run;
    }

    // The state commits a run that went to its end made; -1 when it did not say.
    static int stateCommits(const DriverRun& run)
    {
        static const QRegularExpression counted(QStringLiteral("\nstate commits (\\d+)\n"));
        const QRegularExpressionMatch m = counted.match(run.output);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }

    // Whether a run went to its end with no action failed but the conflict, which ends with
    // its warning.
    static bool wentWell(const DriverRun& run)
    {
        if (run.exitCode != 0 && run.exitCode != 1)
            return false;
        static const QRegularExpression failedLine(QStringLiteral("(^|\n)failed (.*)"));
        for (auto it = failedLine.globalMatch(run.output); it.hasNext();) {
            if (it.next().captured(2)
                != QLatin1String("BackupDownloadFile[14] conflict.txt: Local backup file created"))
                return false;
        }
        return run.output.contains(QLatin1String("\ndone "));
    }

    // The image, the database and the server's trees as before the run, and the image mounted.
    bool prepare(QString* why)
    {
        if (mounted && !LoopMount::unmount(mnt, why))
            return false;
        mounted = false;
        if (!copyFile(pristine, image)) {
            *why = QStringLiteral("image not put back");
            return false;
        }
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
        return remount(why);
    }

    // Mounts the image again (after a cut: replays its journal).
    bool remount(QString* why)
    {
        if (mounted && !LoopMount::unmount(mnt, why))
            return false;
        mounted = LoopMount::mountImage(image, mnt, why, QStringLiteral("commit=60"));
        return mounted;
    }

    QHash<QString, FsObject> storedState(const QString& file = QString())
    {
        OrbDatabase db(QStringLiteral("verify"), file.isEmpty() ? dbFile : file);
        if (!db.init())
            return {};
        FileObjectDao objects(&db);
        return objects.load(setting);
    }

    // What the run recorded and the disk does not hold: a missing folder, a missing file, or a
    // file of another size or content. A row as it was before the run is not the run's: it
    // records the last sync, and the user may have changed the file since (the conflict).
    QStringList recordedButNotOnDisk()
    {
        QStringList problems;
        const QHash<QString, FsObject> rows = storedState();
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            const FsObject before = rowsBefore.value(it.key());
            if (before.isValid() && before.toString() == it->toString())
                continue;
            const QString path = localDir + it.key();
            const QFileInfo info(path);
            if (it->isDir()) {
                if (!info.isDir() || info.isSymLink())
                    problems << it.key() + "/: recorded, not on disk";
                continue;
            }
            if (!info.isFile() || info.isSymLink())
                problems << it.key() + ": recorded, not on disk";
            else if (info.size() != it->size())
                problems << QStringLiteral("%1: %2 bytes on disk, %3 recorded")
                                .arg(it.key())
                                .arg(info.size())
                                .arg(it->size());
            else if (it->checksum().isEmpty())
                problems << it.key() + ": recorded without its checksum";
            else if (sha256Of(path) != it->checksum())
                problems << it.key() + ": content on disk is not the recorded one";
        }
        problems.sort();
        return problems;
    }

    // The next run to its end: it changes nothing on the server, and afterwards the local tree
    // (conflict copies aside) is the server's, the state records exactly it, no temporary is
    // left, and the local edit of the conflicting file is kept in a conflict copy.
    QStringList nextRunConverges()
    {
        QStringList problems;
        gateway.control("DELETE", "/requests");
        const DriverRun next = drive();
        if (!wentWell(next))
            problems << "the next run did not succeed: " + next.output.right(3000);
        const QJsonObject calls
            = gateway.control("GET", "/requests?summary=1").value("calls").toObject();
        for (const QString& call : CHANGING_CALLS) {
            if (calls.value(call).toInt() > 0)
                problems << QStringLiteral("the next run changed the server: %1 x %2")
                                .arg(calls.value(call).toInt())
                                .arg(call);
        }
        const QStringList remote = GatewaySafe::remoteTree(gateway, safe.safeId);
        if (remote != remoteBefore)
            problems << "the server's trees changed: " + differences(remote, remoteBefore);
        const QStringList local = GatewaySafe::localTree(localDir);
        QStringList synced = local;
        synced.removeIf(isConflictCopy);
        if (synced != remote)
            problems << "local is not the server's: " + differences(synced, remote);
        QStringList stored;
        const QHash<QString, FsObject> rows = storedState();
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            stored << it.key() + (it->isDir() ? QStringLiteral("/") : QString());
        stored.sort();
        if (stored != SyncTest::withoutContent(synced))
            problems << "the state is not the local tree: "
                    + differences(stored, SyncTest::withoutContent(synced));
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

    QString addRemote(const QString& path, const QByteArray& bytes, const QDateTime& date)
    {
        const QJsonObject node = gateway.control("POST", "/files",
            QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + path },
                { "contentBase64", QString::fromLatin1(bytes.toBase64()) },
                { "uploadDate", date.toString(Qt::ISODateWithMs) } });
        return node.value("id").toInteger() > 0 ? QString() : path + ": not stored";
    }

    QString moveRemote(const QString& from, const QString& to)
    {
        const QJsonObject node = gateway.control("POST", "/move",
            QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + from },
                { "to", QLatin1Char('/') + to } });
        return node.value("path").toString() == QLatin1Char('/') + to
            ? QString()
            : QStringLiteral("%1 -> %2: not moved").arg(from, to);
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        if (!g_cannotRun.isEmpty())
            LOOPMOUNT_CANNOT_RUN(g_cannotRun);
        const QString missing = LoopMount::missingTool(
            { QStringLiteral("mkfs.ext4"), QStringLiteral("mount"), QStringLiteral("umount") });
        if (!missing.isEmpty())
            LOOPMOUNT_CANNOT_RUN(missing);
        QString why;
        backing = tmp.filePath(QStringLiteral("backing"));
        mnt = tmp.filePath(QStringLiteral("mnt"));
        QVERIFY(QDir().mkpath(backing) && QDir().mkpath(mnt));
        if (!LoopMount::mountTmpfs(backing, QStringLiteral("48m"), &why))
            LOOPMOUNT_CANNOT_RUN(why);
        backingMounted = true;
        image = backing + QStringLiteral("/image");
        pristine = backing + QStringLiteral("/pristine");
        QVERIFY2(LoopMount::makeExt4(image, 16 << 20, &why), qPrintable(why));
        if (!LoopMount::mountImage(image, mnt, &why, QStringLiteral("commit=60")))
            LOOPMOUNT_CANNOT_RUN(QStringLiteral("no loop mount: %1").arg(why));
        mounted = true;
        const int cutError = PowerCut::cut(QFile::encodeName(mnt).constData());
        QVERIFY2(LoopMount::unmount(mnt, &why), qPrintable(why));
        mounted = false;
        if (cutError == ENOTTY || cutError == EOPNOTSUPP)
            LOOPMOUNT_CANNOT_RUN(QStringLiteral("this kernel's ext4 cannot be shut down"));
        QCOMPARE(cutError, 0);
        // a file system that has never been cut
        QVERIFY2(LoopMount::makeExt4(image, 16 << 20, &why), qPrintable(why));
        QVERIFY2(remount(&why), qPrintable(why));

        QVERIFY2(gateway.startTrusted(), qPrintable(gateway.errorText()));
        web = gateway.freshWebSession("alice");
        safe = GatewaySafe::create(gateway, QStringLiteral("Team"));
        QVERIFY(safe.safeId > 0);
        localDir = mnt + QStringLiteral("/Team/");
        QVERIFY(QDir().mkpath(localDir));
        dbFile = tmp.filePath(QStringLiteral("orb.db3"));
        pristineDb = tmp.filePath(QStringLiteral("pristine.db3"));
        {
            OrbDatabase db(QStringLiteral("setup"), dbFile);
            QVERIFY(db.init());
            setting = GatewaySafe::addToDatabase(&db, safe, localDir);
            QVERIFY(setting.settingId() > 0);
        }

        // What both sides hold after a first sync.
        QRandomGenerator rng(20261218);
        const QStringList first { "docs/a.txt", "docs/b.txt", "docs/c.txt", "notes/n1.txt",
            "notes/n2.txt", "move-me/m1.txt", "move-me/m2.txt", "target/t.txt", "rename-me.txt",
            "old-name/o.txt", "conflict.txt" };
        for (const QString& path : first)
            QVERIFY2(addRemote(path, content(rng, path), BASE).isEmpty(), qPrintable(path));
        const DriverRun firstSync = drive();
        QVERIFY2(firstSync.exitCode == 0, qPrintable(firstSync.output.right(3000)));

        // What another device does on the server meanwhile, and the local edit.
        const QDateTime later = BASE.addSecs(3600);
        for (const QString& path : { QStringLiteral("docs/new1.txt"),
                 QStringLiteral("docs/new2.txt"), QStringLiteral("notes/new3.txt"),
                 QStringLiteral("tree/x.txt"), QStringLiteral("tree/sub/y.txt") })
            QVERIFY2(addRemote(path, content(rng, path), later).isEmpty(), qPrintable(path));
        QVERIFY(addRemote("big.bin", content(rng, "big.bin", 1536 * 1024), later).isEmpty());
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
        QVERIFY2(LoopMount::unmount(mnt, &why), qPrintable(why));
        mounted = false;
        QVERIFY(copyFile(image, pristine));
        QVERIFY(!QFileInfo::exists(dbFile + "-wal") || QFileInfo(dbFile + "-wal").size() == 0);
        QVERIFY(copyFile(dbFile, pristineDb));
        rowsBefore = storedState(pristineDb);
        QVERIFY(!rowsBefore.isEmpty());

        // The whole run, uncut: it converges, and says how many state commits and downloads
        // it has.
        QVERIFY2(prepare(&why), qPrintable(why));
        gateway.control("DELETE", "/requests");
        const DriverRun whole = drive();
        QVERIFY2(wentWell(whole), qPrintable(whole.output.right(3000)));
        commits = stateCommits(whole);
        QVERIFY2(commits >= 0, qPrintable(whole.output.right(3000)));
        downloads = gateway.control("GET", "/requests?summary=1")
                        .value("calls")
                        .toObject()
                        .value("getContent")
                        .toInt();
        qInfo("a whole run: %d state commits, %d downloads", commits, downloads);
        QVERIFY(commits >= 12 && downloads >= 77);
        QVERIFY2(LoopMount::unmount(mnt, &why) && LoopMount::mountImage(image, mnt, &why),
            qPrintable(why));
        const QStringList lost = recordedButNotOnDisk();
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join("\n")));
        const QStringList problems = nextRunConverges();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }

    void cleanupTestCase()
    {
        if (mounted)
            LoopMount::detach(mnt);
        if (backingMounted)
            LoopMount::detach(backing);
        OrbSession::destroyInstance();
    }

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
        DriverRun cut;
        if (commit > 0) {
            cut = drive({ QStringLiteral("--cut-after-commit"), QString::number(commit) });
            // Downloads that finish within a short time are recorded together: on a loaded
            // machine a run may make fewer state commits than the whole run did. The power then
            // goes right after its end.
            const int made = stateCommits(cut);
            if (!cut.crashed && made >= 0 && made < commit) {
                qInfo("this run made %d state commits: the power goes after its end", made);
                QCOMPARE(PowerCut::cut(QFile::encodeName(mnt).constData()), 0);
            } else {
                QVERIFY2(cut.crashed
                        && cut.output.contains(
                            QStringLiteral("cut after state commit %1\n").arg(commit)),
                    qPrintable(cut.output.right(3000)));
            }
        } else {
            // the download stalls half-way, with download temporaries on disk; then the power
            // goes
            gateway.addFault(QJsonObject {
                { "call", "getContent" }, { "stall", true }, { "skip", skip }, { "times", 1 } });
            QProcess p;
            p.setStandardErrorFile(tmp.filePath(QStringLiteral("driver%1.log").arg(++runs)));
            p.start(QStringLiteral(ORB_SYNC_DRIVER), driverArgs());
            QVERIFY(p.waitForStarted(10000));
            p.closeWriteChannel();
            const bool reached = DriverProcess::waitUntil(p, cut.output, [this] {
                bool stalled = false;
                for (const QJsonValue& r : gateway.requests("getContent"))
                    stalled = stalled || r.toObject().value("outcome").toString() == "stalled";
                return stalled && hasTemporary(localDir);
            });
            p.kill();
            finish(p, cut);
            QCOMPARE(PowerCut::cut(QFile::encodeName(mnt).constData()), 0);
            gateway.reset();
            QVERIFY2(reached, qPrintable(cut.output.right(3000)));
        }
        QVERIFY2(remount(&why), qPrintable(why));
        QStringList problems = recordedButNotOnDisk(); // before the next run mends it
        problems += nextRunConverges();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
    }
};

int main(int argc, char** argv)
{
    return LoopMount::testMain<TestPowerCut>(argc, argv, g_cannotRun);
}

#include "tst_powercut.moc"
