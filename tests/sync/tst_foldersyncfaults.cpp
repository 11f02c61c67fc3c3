#include "driverbed.h"

#include <QRandomGenerator>
#include <QtTest>

// Syncs on a file system whose folders cannot be synced (EBADF, as shared folders of virtual
// machines answer; EINVAL, as some others do) and on a disk whose folder syncs fail (EIO). The
// engine runs in the test tool syncdriver against the local test gateway, with every folder sync
// below the synced folder answering that error (the preloaded library syncfault). Where the file
// system cannot sync folders, every run ends well and converges; where the syncs fail, the
// actions that depend on them fail with the reason, nothing is recorded that is not on disk,
// nothing changes on the server, and once the fault is gone the next run converges.
class TestFolderSyncFaults : public QObject, public DriverBed
{
    Q_OBJECT

    QTemporaryDir tmp;
    int safes = 0;

    QProcessEnvironment folderSyncsAnswer(const QString& error) const
    {
        return syncsFail(localDir, error);
    }

    // The local tree with contents is the server's, and the state records exactly it.
    QStringList converged()
    {
        QStringList problems;
        const QStringList remote = GatewaySafe::remoteTree(gateway, safe.safeId);
        const QStringList local = GatewaySafe::localTree(localDir);
        if (local != remote)
            problems << "local is not the server's: " + differences(local, remote);
        if (storedPaths() != SyncTest::withoutContent(local))
            problems << "the state is not the local tree: "
                    + differences(storedPaths(), SyncTest::withoutContent(local));
        if (hasTemporary(localDir))
            problems << "a download temporary was left";
        return problems;
    }

    // A run that should end well with nothing failed, and leave both sides converged without
    // changing the server.
    QStringList endsWellAndConverges(const Run& run)
    {
        QStringList problems;
        if (run.exitCode != 0 || !wentWell(run))
            problems << told(
                QStringLiteral("the run did not end well (exit %1)").arg(run.exitCode), run);
        for (const QString& change : serverChanges())
            problems << "the server was changed: " + change;
        return problems + converged();
    }

    // A run whose folder syncs failed: its actions failed, each with the reason, nothing it
    // recorded (the rows it changed since before) is not on disk, and nothing changed on the
    // server.
    QStringList failsWithTheReason(
        const Run& run, const QStringList& mustFail, const QHash<QString, FsObject>& before)
    {
        QStringList problems;
        const QStringList failed = failures(run);
        if (run.exitCode != 1 || !run.output.contains(QLatin1String("\ndone ")))
            problems << told(QStringLiteral("the run did not end with failed actions (exit %1)")
                                 .arg(run.exitCode),
                run);
        for (const QString& failure : failed) {
            if (!failure.contains(QLatin1String("Input/output error")))
                problems << "a failure without its reason: " + failure;
        }
        for (const QString& action : mustFail) {
            const bool found = std::any_of(failed.cbegin(), failed.cend(),
                [&action](const QString& f) { return f.startsWith(action); });
            if (!found)
                problems << told(action + " did not fail", run);
        }
        problems += recordedButNotOnDisk(before);
        for (const QString& change : serverChanges())
            problems << "the server was changed: " + change;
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

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void runsOnAFileSystemWhoseFolderSyncsFail_data()
    {
        QTest::addColumn<QString>("error");
        QTest::newRow("EBADF: folders cannot be synced") << "EBADF";
        QTest::newRow("EINVAL: folders cannot be synced") << "EINVAL";
        QTest::newRow("EIO: the folder syncs fail") << "EIO";
    }

    void runsOnAFileSystemWhoseFolderSyncsFail()
    {
        QFETCH(QString, error);
        const bool fails = error == QLatin1String("EIO");
        ++safes;
        const QString bed = addSafe(tmp.filePath(QStringLiteral("local%1").arg(safes)),
            tmp.filePath(QStringLiteral("orb%1.db3").arg(safes)), tmp.path());
        QVERIFY2(bed.isEmpty(), qPrintable(bed));
        // new folders, small files downloaded in batches and one over 1 MiB placed on its own
        QRandomGenerator rng(20261218);
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        QStringList files { "top.txt", "d/a.txt", "d/sub/b.txt", "e/c.txt" };
        for (int i = 0; i < 12; ++i)
            files << QStringLiteral("many/f%1.txt").arg(i);
        for (const QString& path : files)
            QVERIFY(addRemote(path, path.toUtf8() + QByteArray(int(rng.bounded(900)), 'x'), base)
                        .isEmpty());
        QVERIFY(addRemote("big.bin", QByteArray(1536 * 1024, 'b'), base).isEmpty());

        // The first sync.
        gateway.control("DELETE", "/requests");
        const Run first = drive({}, folderSyncsAnswer(error));
        QStringList problems = fails
            ? failsWithTheReason(first,
                { "CreateLocalDir[4] d: Unable to create folder (Input/output error)",
                    "DownloadFile[6] big.bin: Failed to download file",
                    "DownloadFile[6] top.txt: Failed to download file" },
                {})
            : endsWellAndConverges(first);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
        if (fails) {
            QCOMPARE(storedPaths(), QStringList());
            // the fault gone, the next run records what it finds, and downloads nothing again
            gateway.control("DELETE", "/requests");
            const Run next = drive();
            problems = endsWellAndConverges(next);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
            QCOMPARE(gateway.requests("getContent").size(), 0);
        }

        // Moves on the server: a file to another folder, a folder to another folder, a file
        // renamed in place.
        for (const auto& [from, to] : { std::pair { "d/a.txt", "e/a.txt" },
                 std::pair { "d/sub", "e/sub" }, std::pair { "top.txt", "top2.txt" } }) {
            const QString moved = moveRemote(QLatin1String(from), QLatin1String(to));
            QVERIFY2(moved.isEmpty(), qPrintable(moved));
        }
        const QStringList storedBefore = storedPaths();
        const QHash<QString, FsObject> rowsBefore = storedState();
        gateway.control("DELETE", "/requests");
        const Run moves = drive({}, folderSyncsAnswer(error));
        problems = fails ? failsWithTheReason(moves,
                       { "MoveRenameLocalFile[18] e/a.txt: Moved local file not synced to disk "
                         "(Input/output error)",
                           "MoveRenameLocalDir[16] e/sub: Moved local folder not synced to disk "
                           "(Input/output error)",
                           "MoveRenameLocalFile[18] top2.txt: Moved local file not synced to disk "
                           "(Input/output error)" },
                       rowsBefore)
                         : endsWellAndConverges(moves);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
        if (fails) {
            QCOMPARE(storedPaths(), storedBefore);
            gateway.control("DELETE", "/requests");
            const Run next = drive();
            problems = endsWellAndConverges(next);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join("\n")));
            QCOMPARE(gateway.requests("getContent").size(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestFolderSyncFaults)

#include "tst_foldersyncfaults.moc"
