#include "syncscenariobed.h"

#include "core/storageutil.h"
#include "crypto/pathencryptor.h"

// Moves and plan checks through whole syncs (analysis and execution) of one safe, on the
// scenario bed.
class TestSyncMoves : public QObject, public SyncScenarioBed
{
    Q_OBJECT

private slots:
    void initTestCase() { initBed(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void cleanupTestCase() { finishBed(); }

private:
    // Synced base: a/one.txt, a/two.txt (other sizes), empty folders b and c.
    void moveBaseTree()
    {
        QVERIFY(SyncTest::writeFile(localDir + "a/one.txt", "one"));
        QVERIFY(SyncTest::writeFile(localDir + "a/two.txt", "two22"));
        QVERIFY(QDir().mkpath(localDir + "b"));
        QVERIFY(QDir().mkpath(localDir + "c"));
        QVERIFY(setMtime(localDir + "a/one.txt", BASE));
        QVERIFY(setMtime(localDir + "a/two.txt", BASE));
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY2(first.failedActions.isEmpty(), qPrintable(first.failedActions.join(", ")));
        verifyConverged();
    }

    static int folderMoveCount(const Run& run)
    {
        int n = 0;
        for (const SyncAction& a : run.plan)
            n += a.actionType() == SyncAction::MoveRenameLocalDir
                || a.actionType() == SyncAction::MoveRenameRemoteDir;
        return n;
    }

    // After a converged sync the stored state must be the truth of both sides: the server
    // writes every file anew (same size, later time) and the next sync downloads each over the
    // local file, with no conflict copy and nothing sent.
    void verifyServerEditsDownloaded()
    {
        QStringList edited;
        const QMap<QString, QByteArray> files = server->files();
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QByteArray content(it.value().size(), '#');
            server->putFile(it.key(), content, BASE.addSecs(20));
            edited << it.key() + QLatin1Char('=') + QString::fromUtf8(content);
        }
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        QCOMPARE(server->callCount(FakeFilesafe::Download), int(files.size()));
        QCOMPARE(server->callCount(FakeFilesafe::Upload), 0);
        QStringList local = localTree(localDir);
        QCOMPARE(local.filter(QStringLiteral("conflicted copy")), QStringList());
        local.removeIf([](const QString& entry) { return entry.endsWith(QLatin1Char('/')); });
        edited.sort();
        QCOMPARE(local, edited);
        verifyConverged();
    }

    int moveCalls() const
    {
        return server->callCount(FakeFilesafe::MoveFile)
            + server->callCount(FakeFilesafe::RenameFile) + server->callCount(FakeFilesafe::MoveDir)
            + server->callCount(FakeFilesafe::RenameDir);
    }

private slots:
    void moves_data()
    {
        QTest::addColumn<int>("delivery");
        // Files synced with the base beside it ("path=content", the time of the base).
        QTest::addColumn<QStringList>("base");
        QTest::addColumn<QStringList>("changes");
        // The server's calls of the sync: moves, uploads, downloads, deletes.
        QTest::addColumn<QList<int>>("calls");
        QTest::addColumn<QStringList>("tree");

        const auto withBase = [](const char* name, const QStringList& base,
                                  const QStringList& changes, const QList<int>& calls,
                                  const QStringList& tree) {
            addDeliveryRows(name, [&](QTestData& r) { r << base << changes << calls << tree; });
        };
        const auto row
            = [&](const char* name, const QStringList& changes, const QList<int>& calls,
                  const QStringList& tree) { withBase(name, QStringList(), changes, calls, tree); };
        row("local rename in place", { "LM a/one.txt a/uno.txt" }, { 1, 0, 0, 0 },
            { "a/", "a/two.txt=two22", "a/uno.txt=one", "b/", "c/" });
        row("local move under the same name", { "LM a/one.txt b/one.txt" }, { 1, 0, 0, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/" });
        row("local move plus rename", { "LM a/one.txt b/eins.txt" }, { 0, 1, 0, 1 },
            { "a/", "a/two.txt=two22", "b/", "b/eins.txt=one", "c/" });
        row("local partial moves", { "LM a/one.txt b/one.txt", "LM a/two.txt c/two.txt" },
            { 2, 0, 0, 0 }, { "a/", "b/", "b/one.txt=one", "c/", "c/two.txt=two22" });
        // A move plus an identical copy under the same name elsewhere: the pairing is
        // ambiguous; whichever copy takes the move, the other is sent, and the moved row takes
        // the time of the file now at its place (the copy is newer than the moved original).
        row("local ambiguous same-name", { "LM a/one.txt b/one.txt", "L+ c/one.txt one" },
            { 1, 1, 0, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/", "c/one.txt=one" });
        row("local ambiguous same-name, the copy wins",
            { "LM a/one.txt b/one.txt", "L+ ca/one.txt one" }, { 1, 1, 0, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/", "ca/", "ca/one.txt=one" });
        row("server rename in place", { "RN a/one.txt uno.txt" }, { 0, 0, 0, 0 },
            { "a/", "a/two.txt=two22", "a/uno.txt=one", "b/", "c/" });
        row("server move under the same name", { "RM a/one.txt b" }, { 0, 0, 0, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/" });
        row("server partial moves", { "RM a/one.txt b", "RM a/two.txt c" }, { 0, 0, 0, 0 },
            { "a/", "b/", "b/one.txt=one", "c/", "c/two.txt=two22" });
        row("server ambiguous same-name", { "RM a/one.txt b", "R+ c/one.txt one" }, { 0, 0, 1, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/", "c/one.txt=one" });
        row("server ambiguous same-name, the copy wins", { "RM a/one.txt b", "R+ ca/one.txt one" },
            { 0, 0, 1, 0 },
            { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/", "ca/", "ca/one.txt=one" });
        row("server move plus rename", { "RM a/one.txt b", "RN b/one.txt eins.txt" },
            { 0, 0, 1, 0 }, { "a/", "a/two.txt=two22", "b/", "b/eins.txt=one", "c/" });
        // Renamed and edited on the server (same size): the local file is not the new content,
        // so it is not moved but replaced by a download.
        row("server rename of an edited file", { "R+ a/one.txt ONE", "RN a/one.txt uno.txt" },
            { 0, 0, 1, 0 }, { "a/", "a/two.txt=two22", "a/uno.txt=ONE", "b/", "c/" });
        // Renamed on the server onto the name of a file it deleted: a local move never
        // replaces a file, so the local one is downloaded over and the old name deleted.
        row("server rename onto a deleted file's name", { "R- a/two.txt", "RN a/one.txt two.txt" },
            { 0, 0, 1, 0 }, { "a/", "a/two.txt=one", "b/", "c/" });

        // Look-alikes: files of one size and one modification time (to the millisecond) but
        // other content, in sibling folders. Only the file itself tells what a new file holds;
        // the record of a look-alike that vanished beside it does not.
        const QStringList lookAlikes { "A/f.txt=XXXX", "C/f.txt=YYYY" };
        const QStringList base { "a/", "a/one.txt=one", "a/two.txt=two22", "b/", "c/" };
        const auto plus = [&](const QStringList& more) {
            QStringList tree = base + more;
            tree.sort();
            return tree;
        };
        withBase("look-alike folder renamed, its sibling deleted", lookAlikes, { "LM C B", "L- A" },
            { 1, 0, 0, 1 }, plus({ "B/", "B/f.txt=YYYY" }));
        withBase("look-alike folder renamed, its sibling deleted, mirrored", lookAlikes,
            { "LM A B", "L- C" }, { 1, 0, 0, 1 }, plus({ "B/", "B/f.txt=XXXX" }));
        // A copy that keeps the file times beside its original, a look-alike deleted.
        withBase("copy of a look-alike folder, its sibling deleted", lookAlikes,
            { "LC A B", "L- C" }, { 0, 1, 0, 1 },
            plus({ "A/", "A/f.txt=XXXX", "B/", "B/f.txt=XXXX" }));
        // The server renamed P onto Q (its Q trashed) while Q was deleted locally and P written
        // to (same size): the object that was P still holds the old content, so it is no move
        // of the local P.
        withBase("local edit of a file the server renamed onto a deleted name",
            { "P.txt=pppp", "Q.txt=qqqq" },
            { "R- Q.txt", "RN P.txt Q.txt", "L- Q.txt", "L+ P.txt PPPP" }, { 0, 1, 0, 1 },
            plus({ "P.txt=PPPP" }));
    }

    void moves()
    {
        QFETCH(int, delivery);
        QFETCH(QStringList, base);
        QFETCH(QStringList, changes);
        QFETCH(QList<int>, calls);
        QFETCH(QStringList, tree);
        for (const QString& file : std::as_const(base)) {
            const QString path = localDir + file.section(QLatin1Char('='), 0, 0);
            QVERIFY(SyncTest::writeFile(path, file.section(QLatin1Char('='), 1).toUtf8()));
            QVERIFY(setMtime(path, BASE));
        }
        moveBaseTree();
        applyChanges(changes);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        const QList<int> seen { moveCalls(), server->callCount(FakeFilesafe::Upload),
            server->callCount(FakeFilesafe::Download),
            server->callCount(FakeFilesafe::DeleteFile) };
        QCOMPARE(seen, calls);
        QCOMPARE(localTree(localDir), tree);
        verifyConverged();
        if (QTest::currentTestFailed())
            return;
        verifyServerEditsDownloaded();
    }

    // A local file moved onto a synced file of the same size and modification time (both
    // downloaded or written in the same second): the target's row still looks unchanged by
    // size and whole-second time, yet it holds the moved file's content, which is sent.
    void localMoveOntoUnchangedFile_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QList<int>>("calls"); // uploads, server deletes
        QTest::addColumn<QStringList>("tree");

        const auto row = [](const char* name, const QStringList& changes, const QList<int>& calls,
                             const QStringList& tree) {
            addDeliveryRows(name, [&](QTestData& r) { r << changes << calls << tree; });
        };
        row("onto a file of its folder", { "LR b/x.txt b/y.txt" }, { 1, 1 },
            { "a/", "a/one.txt=one", "a/two.txt=two22", "b/", "b/y.txt=xxx", "c/", "c/z.txt=zzz" });
        row("onto a file of another folder", { "LR b/x.txt c/z.txt" }, { 1, 1 },
            { "a/", "a/one.txt=one", "a/two.txt=two22", "b/", "b/y.txt=yyy", "c/", "c/z.txt=xxx" });
        // A delete beside files of the same size and time changes nothing else.
        row("a plain delete beside look-alikes", { "L- b/x.txt" }, { 0, 1 },
            { "a/", "a/one.txt=one", "a/two.txt=two22", "b/", "b/y.txt=yyy", "c/", "c/z.txt=zzz" });
    }

    void localMoveOntoUnchangedFile()
    {
        QFETCH(int, delivery);
        QFETCH(QStringList, changes);
        QFETCH(QList<int>, calls);
        QFETCH(QStringList, tree);
        for (const char* path : { "b/x.txt", "b/y.txt", "c/z.txt" }) {
            const QString name = QFileInfo(QString::fromLatin1(path)).baseName();
            QVERIFY(SyncTest::writeFile(localDir + path, name.repeated(3).toUtf8()));
            QVERIFY(setMtime(localDir + path, BASE));
        }
        moveBaseTree();
        applyChanges(changes);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        const QList<int> seen { server->callCount(FakeFilesafe::Upload),
            server->callCount(FakeFilesafe::DeleteFile) };
        QCOMPARE(seen, calls);
        QCOMPARE(localTree(localDir), tree);
        verifyConverged();
    }

    // Folders moved as a whole, over a deeper base: a/one.txt, a/two.txt, a/deep/three.txt,
    // a/deep/inner/four.txt, a/deep/empty/, empty folders b and c. Columns as in moves().
    void folderMoves_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QList<int>>("calls");
        QTest::addColumn<QStringList>("tree");

        const auto row = [](const char* name, const QStringList& changes, const QList<int>& calls,
                             const QStringList& tree) {
            addDeliveryRows(name, [&](QTestData& r) { r << changes << calls << tree; });
        };
        const auto under = [](const QString& top) {
            return QStringList { top + "/", top + "/deep/", top + "/deep/empty/",
                top + "/deep/inner/", top + "/deep/inner/four.txt=four4444",
                top + "/deep/three.txt=three33", top + "/one.txt=one", top + "/two.txt=two22" };
        };
        const auto sorted = [](QStringList list) {
            list.sort();
            return list;
        };
        row("local folder rename with files inside", { "LM a z" }, { 1, 0, 0, 0, 1 },
            sorted(QStringList { "b/", "c/" } + under("z")));
        row("local folder move under the same name", { "LM a b/a" }, { 1, 0, 0, 0, 1 },
            sorted(QStringList { "b/", "c/" } + under("b/a")));
        row("local subfolder moved out of its folder", { "LM a/deep c/deep" }, { 1, 0, 0, 0, 1 },
            { "a/", "a/one.txt=one", "a/two.txt=two22", "b/", "c/", "c/deep/", "c/deep/empty/",
                "c/deep/inner/", "c/deep/inner/four.txt=four4444", "c/deep/three.txt=three33" });
        // The inner folder leaves its folder for another place: it moves as one, the files of
        // the folders around it move one by one.
        row("local nested folder moves", { "LM a/deep/inner b/inner", "LM a c/a" },
            { 4, 0, 0, 0, 1 },
            { "b/", "b/inner/", "b/inner/four.txt=four4444", "c/", "c/a/", "c/a/deep/",
                "c/a/deep/empty/", "c/a/deep/three.txt=three33", "c/a/one.txt=one",
                "c/a/two.txt=two22" });
        // A folder moved and renamed at once is not one move: its files move one by one, its
        // subfolder (moved under its own name) as one.
        row("local folder moved and renamed", { "LM a b/z" }, { 3, 0, 0, 0, 1 },
            sorted(QStringList { "b/", "c/" } + under("b/z")));
        // One file of the folder was deleted instead of moved: no move of that folder; its
        // other file moves alone, its subfolder as one.
        row("local folder rename less one file", { "LM a z", "L- z/two.txt" }, { 2, 0, 0, 1, 1 },
            { "b/", "c/", "z/", "z/deep/", "z/deep/empty/", "z/deep/inner/",
                "z/deep/inner/four.txt=four4444", "z/deep/three.txt=three33", "z/one.txt=one" });
        // A file written to (same size, later time) while its folder was renamed is not the
        // file of the last sync: it is sent, the old one deleted; the folder does not move as
        // one, its subfolder does.
        row("local folder rename with a file written to", { "LM a z", "L+ z/one.txt ONE" },
            { 2, 1, 0, 1, 1 },
            { "b/", "c/", "z/", "z/deep/", "z/deep/empty/", "z/deep/inner/",
                "z/deep/inner/four.txt=four4444", "z/deep/three.txt=three33", "z/one.txt=ONE",
                "z/two.txt=two22" });
        // A file moved out of the renamed folder: the folder's files go to two places, so each
        // file moves alone, the subfolder as one.
        row("local folder rename with a file moved out", { "LM a z", "LM z/one.txt b/one.txt" },
            { 3, 0, 0, 0, 1 },
            { "b/", "b/one.txt=one", "c/", "z/", "z/deep/", "z/deep/empty/", "z/deep/inner/",
                "z/deep/inner/four.txt=four4444", "z/deep/three.txt=three33", "z/two.txt=two22" });
        row("server folder rename with files inside", { "RN a z" }, { 0, 0, 0, 0, 1 },
            sorted(QStringList { "b/", "c/" } + under("z")));
        row("server folder move under the same name", { "RM a b" }, { 0, 0, 0, 0, 1 },
            sorted(QStringList { "b/", "c/" } + under("b/a")));
        row("server nested folder moves", { "RM a/deep/inner b", "RM a c" }, { 0, 0, 0, 0, 1 },
            { "b/", "b/inner/", "b/inner/four.txt=four4444", "c/", "c/a/", "c/a/deep/",
                "c/a/deep/empty/", "c/a/deep/three.txt=three33", "c/a/one.txt=one",
                "c/a/two.txt=two22" });
    }

    void folderMoves()
    {
        QFETCH(int, delivery);
        QFETCH(QStringList, changes);
        QFETCH(QList<int>, calls);
        QFETCH(QStringList, tree);
        QVERIFY(SyncTest::writeFile(localDir + "a/deep/three.txt", "three33"));
        QVERIFY(SyncTest::writeFile(localDir + "a/deep/inner/four.txt", "four4444"));
        QVERIFY(QDir().mkpath(localDir + "a/deep/empty"));
        QVERIFY(setMtime(localDir + "a/deep/three.txt", BASE));
        QVERIFY(setMtime(localDir + "a/deep/inner/four.txt", BASE));
        moveBaseTree();
        applyChanges(changes);
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.executed);
        QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
        QList<int> seen { moveCalls(), server->callCount(FakeFilesafe::Upload),
            server->callCount(FakeFilesafe::Download),
            server->callCount(FakeFilesafe::DeleteFile) };
        QCOMPARE(seen << folderMoveCount(run), calls);
        QCOMPARE(localTree(localDir), tree);
        verifyConverged();
    }

    // A move made to mirror the server whose folder cannot be synced is not recorded: the
    // action fails, the entry stays where the rename put it, and the next run records it as it
    // finds it, changing nothing on the server.
    void serverMoveNotSyncedToDiskIsNotRecorded_data()
    {
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("failing"); // the folder whose sync fails
        QTest::addColumn<QString>("failed"); // the action that fails
        QTest::addColumn<QStringList>("tree");
        QTest::newRow("file renamed in its folder")
            << QStringList { "RN a/one.txt uno.txt" } << "a"
            << "MoveRenameLocalFile[18] a/uno.txt"
            << QStringList { "a/", "a/two.txt=two22", "a/uno.txt=one", "b/", "c/" };
        QTest::newRow("file moved, its former folder not synced")
            << QStringList { "RM a/one.txt b" } << "a"
            << "MoveRenameLocalFile[18] b/one.txt"
            << QStringList { "a/", "a/two.txt=two22", "b/", "b/one.txt=one", "c/" };
        QTest::newRow("folder moved")
            << QStringList { "RM a c" } << "c"
            << "MoveRenameLocalDir[16] c/a"
            << QStringList { "b/", "c/", "c/a/", "c/a/one.txt=one", "c/a/two.txt=two22" };
    }

    void serverMoveNotSyncedToDiskIsNotRecorded()
    {
        QFETCH(QStringList, changes);
        QFETCH(QString, failing);
        QFETCH(QString, failed);
        QFETCH(QStringList, tree);
        moveBaseTree();
        const QStringList before = storedPaths();
        applyChanges(changes);
        localFaults << FaultyFileSystem::Fault { FaultyFileSystem::SyncFolder, failing, EIO };
        const Run run = sync();
        localFaults.clear();
        QVERIFY(run.executed);
        QCOMPARE(run.failedActions, QStringList { failed });
        QCOMPARE(localTree(localDir), tree);
        QCOMPARE(storedPaths(), before);
        server->clearRecords();
        // the next run records the moved entries as it finds them, once they are on disk
        QStringList synced;
        localBefore = [&synced](FaultyFileSystem::Op op, const QString& paths) {
            if (op == FaultyFileSystem::SyncEntries)
                synced += paths.split(QLatin1Char(','));
        };
        const Run next = sync();
        QVERIFY(next.executed);
        QVERIFY2(next.failedActions.isEmpty(), qPrintable(next.failedActions.join(", ")));
        int recorded = 0;
        int gone = 0;
        for (const SyncAction& a : next.plan) {
            const QString path = a.fullPath();
            if (a.actionType() == SyncAction::UpdateSyncState) {
                ++recorded;
                QVERIFY2(synced.contains(path), qPrintable(path + ": not synced"));
            } else if (a.actionType() == SyncAction::RemoveSyncState) {
                // its row goes once the folder that no longer holds it is synced ("": the root)
                ++gone;
                const QString folder = path.left(qMax(0, int(path.lastIndexOf(QLatin1Char('/')))));
                QVERIFY2(synced.contains(folder),
                    qPrintable(path + ": its former folder '" + folder + "' not synced"));
            }
        }
        QVERIFY(recorded > 0);
        QVERIFY(gone > 0);
        QCOMPARE(moveCalls() + server->callCount(FakeFilesafe::Upload)
                + server->callCount(FakeFilesafe::Download)
                + server->callCount(FakeFilesafe::DeleteFile),
            0);
        QCOMPARE(localTree(localDir), tree);
        verifyConverged();
    }

    // What a run finds where and as the server has it (here: a first sync of a folder that
    // already holds the server's files) is recorded only once it is synced to disk; where the
    // sync of one entry fails, that entry and what lies below it are not recorded and fail with
    // the reason, every other entry is recorded, nothing goes to the server, and the next run
    // records the rest.
    void entriesFoundInPlaceAreRecordedOnceOnDisk_data()
    {
        QTest::addColumn<QString>("failing"); // an entry whose sync fails; empty: none
        QTest::addColumn<QStringList>("leftOut"); // the entries not recorded
        QTest::newRow("synced") << "" << QStringList();
        QTest::newRow("a file cannot be synced") << "a/two.txt" << QStringList { "a/two.txt" };
        QTest::newRow("a folder cannot be synced") << "b" << QStringList { "b", "b/three.txt" };
    }

    void entriesFoundInPlaceAreRecordedOnceOnDisk()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, leftOut);
        const QStringList files { "a/one.txt", "a/two.txt", "b/three.txt", "top.txt" };
        for (const QString& path : files) {
            server->putFile(path, path.toUtf8(), BASE);
            QVERIFY(SyncTest::writeFile(localDir + path, path.toUtf8()));
            QVERIFY(setMtime(localDir + path, BASE));
        }
        QVERIFY(QDir().mkpath(localDir + "c"));
        server->makeFolders("c");
        const QStringList found { "a", "a/one.txt", "a/two.txt", "b", "b/three.txt", "c",
            "top.txt" };
        QStringList synced; // the entries of the syncs, and what was stored at each
        localBefore = [&](FaultyFileSystem::Op op, const QString& paths) {
            if (op != FaultyFileSystem::SyncEntries)
                return;
            synced += paths.split(QLatin1Char(','));
            const QStringList stored = storedPaths();
            for (const QString& path : paths.split(QLatin1Char(',')))
                QVERIFY2(!stored.contains(path) && !stored.contains(path + "/"),
                    qPrintable(path + ": stored before it was synced"));
        };
        if (!failing.isEmpty())
            localFaults << FaultyFileSystem::Fault { FaultyFileSystem::SyncEntries, failing, EIO };
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.executed);
        QCOMPARE(server->callCount(FakeFilesafe::Upload) + server->callCount(FakeFilesafe::Download)
                + server->callCount(FakeFilesafe::CreateDir),
            0);
        synced.sort();
        QCOMPARE(synced, found);
        if (failing.isEmpty()) {
            QVERIFY2(run.failedActions.isEmpty(), qPrintable(run.failedActions.join(", ")));
            verifyConverged();
            return;
        }
        QStringList failed;
        for (const QString& path : leftOut)
            failed << "UpdateSyncState[1] " + path;
        QStringList reported = run.failedActions;
        reported.sort();
        QCOMPARE(reported, failed);
        for (const SyncAction& a : run.plan) {
            if (leftOut.contains(a.fullPath()))
                QVERIFY2(a.execErrorMsg().endsWith(" not synced to disk (Input/output error)")
                        && a.details().endsWith(QLatin1Char('/') + failing),
                    qPrintable(a.fullPath() + ": " + a.execErrorMsg() + " " + a.details()));
        }
        QStringList recorded;
        for (const QString& path : found) {
            if (!leftOut.contains(path))
                recorded << (QFileInfo(localDir + path).isDir() ? path + "/" : path);
        }
        recorded.sort();
        QCOMPARE(storedPaths(), recorded);
        localFaults.clear();
        server->clearRecords();
        synced.clear();
        const Run next = sync();
        QVERIFY(next.executed);
        QVERIFY2(next.failedActions.isEmpty(), qPrintable(next.failedActions.join(", ")));
        QCOMPARE(
            server->callCount(FakeFilesafe::Upload) + server->callCount(FakeFilesafe::Download), 0);
        synced.sort();
        QCOMPARE(synced, leftOut); // only what was left out is synced and recorded again
        verifyConverged();
    }

    // The disk check sees the bytes the plan downloads (new files and replaced ones alike),
    // never the uploads; a plan whose downloads do not fit fails before anything is done.
    void diskCheckCountsDownloads()
    {
        moveBaseTree();
        qint64 asked = -1;
        spaceCheck = [&](qint64 needed, const QString& path) {
            asked = needed;
            return path == localDir ? EC_DISK_FULL : EC_STORAGE_UNUSABLE;
        };
        server->putFile("b/new.bin", QByteArray(70, 'n'), BASE.addSecs(10));
        server->putFile("a/two.txt", QByteArray(30, 'r'), BASE.addSecs(10));
        QVERIFY(SyncTest::writeFile(localDir + "c/up.bin", QByteArray(5000, 'u')));
        server->clearRecords();
        const Run run = sync();
        QCOMPARE(asked, qint64(100));
        QCOMPARE(run.failures, QList<ErrorCode> { EC_DISK_FULL });
        QVERIFY(!run.analyzed);
        QCOMPARE(server->callCount(FakeFilesafe::Upload), 0);
        QCOMPARE(server->callCount(FakeFilesafe::Download), 0);
        QVERIFY(!QFile::exists(localDir + "b/new.bin"));

        // With room, the same plan runs.
        spaceCheck = [&](qint64 needed, const QString&) {
            asked = needed;
            return EC_OK;
        };
        const Run ok = sync();
        QVERIFY(ok.executed);
        QCOMPARE(asked, qint64(100));
        verifyConverged();
    }

    // Through the system's check: the reserve is kept free on top of the downloads.
    void diskCheckKeepsReserve()
    {
        moveBaseTree();
        server->putFile("b/new.bin", QByteArray(70, 'n'), BASE.addSecs(10));
        StorageUtil::setAvailableBytesProvider(
            [](const QString&) { return StorageUtil::RESERVE_BYTES + 69; });
        const Run full = sync(false);
        StorageUtil::setAvailableBytesProvider(
            [](const QString&) { return StorageUtil::RESERVE_BYTES + 70; });
        const Run fits = sync(false);
        StorageUtil::setAvailableBytesProvider({});
        QCOMPARE(full.failures, QList<ErrorCode> { EC_DISK_FULL });
        QVERIFY(fits.analyzed && fits.ok);
    }

    // A name-table file anywhere refuses the safe: nothing is transferred, the warning flag
    // is stored once and cleared when the file is gone.
    void nameTableFileRefused()
    {
        moveBaseTree();
        server->putFile("b/deep/" + PathEncryptor::namesIVsFile, "names", BASE.addSecs(10));
        QVERIFY(SyncTest::writeFile(localDir + "c/new.txt", "new"));
        server->clearRecords();
        const Run run = sync();
        QVERIFY(run.analyzed);
        QVERIFY(!run.ok);
        QVERIFY(!run.executed);
        QCOMPARE(server->callCount(FakeFilesafe::Upload), 0);
        QCOMPARE(server->callCount(FakeFilesafe::Download), 0);
        bool marked = false;
        for (const SyncAction& a : run.plan) {
            if (a.name() == PathEncryptor::namesIVsFile) {
                QCOMPARE(a.status(), SyncAction::ERR_FILE_BAD_NAME);
                marked = true;
            }
        }
        QVERIFY(marked);
        QVERIFY(settings->get(setting.settingId()).ivListWarningShown());

        QVERIFY(server->trashPath("b/deep/" + PathEncryptor::namesIVsFile));
        setting = settings->get(setting.settingId());
        const Run after = sync();
        QVERIFY(after.executed);
        QVERIFY(!settings->get(setting.settingId()).ivListWarningShown());
    }
};

QTEST_GUILESS_MAIN(TestSyncMoves)
#include "tst_syncmoves.moc"
