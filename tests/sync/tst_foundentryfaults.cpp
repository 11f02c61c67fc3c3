#include "driverbed.h"
#include "loopmount.h"

#include <QtTest>

namespace {
QString cannotMount; // why this process cannot mount a file system of its own
}

// What a run finds in place (here: a folder the user made, holding three files that the server
// also has, and the absence of a folder that the server deleted and that is a file here now) is
// recorded once it is on disk, entry by entry: an entry that cannot be made durable is left out
// alone, with its reason, and every other one is recorded. So a later delete, here or on the
// server, of an entry that was recorded is carried through and never undone. The engine runs in
// the test tool syncdriver against the local test gateway; the syncs fail where a row asks (the
// preloaded library syncfault), on a file system taken as synced as a whole (one syncfs) or
// entry by entry.
class TestFoundEntryFaults : public QObject, public DriverBed
{
    Q_OBJECT

    QTemporaryDir tmp;
    int safes = 0;
    QString mounted; // a file system mounted inside a synced folder, detached at the end

    // The failures of a run that the row does not expect: every failure must be the type
    // mismatch of the folder that became a file, or one of the entries left out, with the
    // reason.
    static QStringList unexpectedFailures(const Run& run, const QStringList& leftOut)
    {
        QStringList problems;
        for (const QString& failure : failures(run)) {
            if (failure.startsWith(QLatin1String("Resolve[3] a: ")))
                continue;
            const QString path = failure.section(QLatin1Char(' '), 1, 1).chopped(1);
            if (!leftOut.contains(path))
                problems << "failed: " + failure;
            else if (!failure.contains(QLatin1String(" not synced to disk (Input/output error)")))
                problems << "failed without its reason: " + failure;
        }
        for (const QString& path : leftOut) {
            if (failures(run)
                    .filter(QRegularExpression(
                        "^UpdateSyncState\\[1\\] " + QRegularExpression::escape(path) + ": "))
                    .isEmpty())
                problems << path + ": did not fail";
        }
        return problems;
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        const QString error = setUpBedIn(tmp.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void cleanup()
    {
        if (!mounted.isEmpty())
            LoopMount::detach(mounted);
        mounted.clear();
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void oneEntryThatCannotBeSyncedFailsAlone_data()
    {
        QTest::addColumn<bool>("whole"); // the file system synced as a whole, or entry by entry
        QTest::addColumn<QString>("under"); // where the syncs fail; empty: nowhere
        QTest::addColumn<QString>("folders"); // the error of a folder's sync there
        QTest::addColumn<QString>("files"); // the error of a file's sync and of syncfs there
        QTest::addColumn<bool>("ownFileSystem"); // "t" is a file system of its own
        QTest::addColumn<QStringList>("leftOut"); // the entries found and not recorded
        const QString eio = QStringLiteral("EIO");
        QTest::newRow("a former folder is a file (ENOTDIR), whole")
            << true << QString() << QString() << QString() << false << QStringList();
        QTest::newRow("a former folder is a file (ENOTDIR), entry by entry")
            << false << QString() << QString() << QString() << false << QStringList();
        QTest::newRow("one file's sync fails (EIO)") << false << "z/adopt2.txt" << QString() << eio
                                                     << false << QStringList { "z/adopt2.txt" };
        QTest::newRow("one folder's sync fails (EIO)")
            << false << "y" << eio << QString() << false << QStringList { "y", "y/adopt3.txt" };
        QTest::newRow("the syncfs of one file system fails (EIO)")
            << true << "t" << QString() << eio << true << QStringList { "t/adopt4.txt" };
    }

    void oneEntryThatCannotBeSyncedFailsAlone()
    {
        QFETCH(bool, whole);
        QFETCH(QString, under);
        QFETCH(QString, folders);
        QFETCH(QString, files);
        QFETCH(bool, ownFileSystem);
        QFETCH(QStringList, leftOut);
        ++safes;
        const QString bed = addSafe(tmp.filePath(QStringLiteral("local%1").arg(safes)),
            tmp.filePath(QStringLiteral("orb%1.db3").arg(safes)), tmp.path());
        QVERIFY2(bed.isEmpty(), qPrintable(bed));
        driverOptions = { whole ? QStringLiteral("--sync-whole") : QStringLiteral("--sync-each") };
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

        // The state holds a/b/x.txt.
        QVERIFY(addRemote("a/b/x.txt", "x", base).isEmpty());
        QVERIFY(addRemote("keep.txt", "keep", base).isEmpty());
        Run run = drive();
        QVERIFY2(wentWell(run), qPrintable(told("the first sync did not end well", run)));
        QVERIFY(storedPaths().contains("a/b/x.txt"));

        // Another device deletes folder a; here a is a file now. The user makes folders with
        // files that the server has as well.
        QCOMPARE(gateway
                     .control("POST", "/trash",
                         QJsonObject { { "safeId", safe.safeId }, { "path", "/a" } })
                     .value("name")
                     .toString(),
            QStringLiteral("a"));
        QVERIFY(QDir(localDir + "a").removeRecursively());
        QVERIFY(SyncTest::writeFile(localDir + "a", "a file now"));
        if (ownFileSystem) {
            if (!cannotMount.isEmpty())
                LOOPMOUNT_CANNOT_RUN(cannotMount);
            QVERIFY(QDir().mkpath(localDir + "t"));
            QString why;
            QVERIFY2(
                LoopMount::mountTmpfs(localDir + "t", QStringLiteral("4m"), &why), qPrintable(why));
            mounted = localDir + "t";
        }
        const QStringList adopted { "z/adopt0.txt", "z/adopt1.txt", "z/adopt2.txt", "y/adopt3.txt",
            "t/adopt4.txt" };
        for (const QString& path : adopted) {
            QVERIFY(addRemote(path, path.toUtf8(), base).isEmpty());
            QVERIFY(SyncTest::writeFile(localDir + path, path.toUtf8()));
        }

        // Every entry found is recorded but those left out, which fail with the reason. (The
        // row of a, a folder still, stays as the last sync left it.)
        const QHash<QString, FsObject> before = storedState();
        gateway.control("DELETE", "/requests");
        const QProcessEnvironment faults
            = under.isEmpty() ? QProcessEnvironment() : syncsFail(localDir + under, folders, files);
        run = drive({}, faults);
        QVERIFY2(run.output.contains(QLatin1String("\ndone ")), qPrintable(told("no end", run)));
        QStringList problems = unexpectedFailures(run, leftOut);
        QStringList recorded { "a/", "keep.txt" };
        for (const QString& path : QStringList { "t/", "y/", "z/" } + adopted) {
            if (!leftOut.contains(path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path))
                recorded << path;
        }
        recorded.sort();
        if (storedPaths() != recorded)
            problems << "recorded: " + differences(storedPaths(), recorded);
        problems += recordedButNotOnDisk(before);
        for (const QString& change : serverChanges())
            problems << "the server was changed: " + change;
        QVERIFY2(problems.isEmpty(), qPrintable(told(problems.join("\n"), run)));

        // A delete here and one on the server; the fault is gone.
        QVERIFY(QFile::remove(localDir + "z/adopt0.txt"));
        QCOMPARE(gateway
                     .control("POST", "/trash",
                         QJsonObject { { "safeId", safe.safeId }, { "path", "/z/adopt1.txt" } })
                     .value("name")
                     .toString(),
            QStringLiteral("adopt1.txt"));
        gateway.control("DELETE", "/requests");
        run = drive();
        problems = unexpectedFailures(run, {});
        const QStringList remote = GatewaySafe::remoteTree(gateway, safe.safeId, false);
        if (remote.contains("z/adopt0.txt"))
            problems << "the delete here was undone: z/adopt0.txt is on the server";
        if (QFileInfo::exists(localDir + "z/adopt1.txt"))
            problems << "the delete on the server was undone: z/adopt1.txt is here";
        const QJsonObject calls
            = gateway.control("GET", "/requests?summary=1").value("calls").toObject();
        if (calls.value("uploadFile").toInt() + calls.value("getContent").toInt() != 0)
            problems << "files were sent or fetched again";
        if (calls.value("moveFileToTrash").toInt() != 1)
            problems << "the delete here did not reach the server once";
        recorded = QStringList { "a/", "keep.txt", "t/", "t/adopt4.txt", "y/", "y/adopt3.txt", "z/",
            "z/adopt2.txt" };
        if (storedPaths() != recorded)
            problems << "recorded: " + differences(storedPaths(), recorded);
        problems += recordedButNotOnDisk(before);
        QVERIFY2(problems.isEmpty(), qPrintable(told(problems.join("\n"), run)));
    }
};

int main(int argc, char** argv)
{
    return LoopMount::testMain<TestFoundEntryFaults>(argc, argv, cannotMount);
}

#include "tst_foundentryfaults.moc"
