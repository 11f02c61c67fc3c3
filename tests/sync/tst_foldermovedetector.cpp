/*
 * Feeds plans of file and folder actions to the folder move detection and checks which of them it
 * merges into single folder moves. Rows of short strings become actions and a last-synced state,
 * the detector builds its tree from the paths and then rewrites the action list in place, and the
 * result is turned back into sorted text. Further slots check how paths are filtered before
 * detection, the debug output, the dump of the tree and the running time on a large folder.
 * Several slots switch the debug category or message handler of the whole process and have to
 * restore them.
 */
#include "model/syncstate.h"
#include "sync/excludepatterns.h"
#include "sync/foldermovedetector.h"
#include "sync/moverename.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

// Folder move detection on plans written as tables. The last-synced state is a list of paths,
// folders ending in "/". A plan action is "<kind> <full path>" or, for file moves,
// "<kind> <new path> <old path>"; kinds DR/CR (DeleteRemoteDir/CreateRemoteDir), DL/CL
// (DeleteLocalDir/CreateLocalDir), MR/ML (MoveRenameRemoteFile/MoveRenameLocalFile, "MR!" for an
// ambiguous match), FR (DeleteRemoteFile), FD (MoveRenameRemoteDir), FL (MoveRenameLocalDir).
// The result lists the actions left, sorted, folder moves as "<kind> <new path> <- <old path>".
namespace {

// Read in both directions, from kind to type in makeAction and from type to kind in describe, so a
// type must not be listed under two kinds. An unknown kind is not reported: it silently gives the
// enum's zero value.
const QMap<QString, SyncAction::ActionType>& kinds()
{
    static const QMap<QString, SyncAction::ActionType> map {
        { "DR", SyncAction::DeleteRemoteDir },
        { "CR", SyncAction::CreateRemoteDir },
        { "DL", SyncAction::DeleteLocalDir },
        { "CL", SyncAction::CreateLocalDir },
        { "MR", SyncAction::MoveRenameRemoteFile },
        { "ML", SyncAction::MoveRenameLocalFile },
        { "FR", SyncAction::DeleteRemoteFile },
        { "FD", SyncAction::MoveRenameRemoteDir },
        { "FL", SyncAction::MoveRenameLocalDir },
    };
    return map;
}

// "a/s/z.txt" gives "a/s" and "z.txt"; "x.txt" gives an empty parent. Just the last slash is cut,
// so "a//x.txt" keeps "a/" as its parent and stays as unclean as it was written.
void splitPath(const QString& full, QString& parent, QString& name)
{
    const qsizetype slash = full.lastIndexOf(QLatin1Char('/'));
    name = slash < 0 ? full : full.mid(slash + 1);
    parent = slash < 0 ? QString() : full.left(slash);
}

SyncAction makeAction(const QString& spec)
{
    // The parts are separated by single blanks, so paths in the tables must not contain any.
    const QStringList p = spec.split(QLatin1Char(' '));
    QString kind = p.at(0);
    SyncAction a;
    // The mark has to be cut off before the lookup, since the map knows "MR" and not "MR!". It
    // does not come back in the result, where such a move reads as a plain MR.
    if (kind.endsWith(QLatin1Char('!'))) {
        a.setAmbiguousMatch(true);
        kind.chop(1);
    }
    a.setActionType(kinds().value(kind));
    a.setStatus(SyncAction::STATUS_TODO);
    QString parent, name;
    splitPath(p.at(1), parent, name);
    a.setName(name);
    a.setPath(parent);
    // Ids are made from paths in the same way as in lastState, so the delete of "a" carries
    // "id:a", the id of the synced folder a. This lets describe check which object a folder move
    // refers to.
    a.setObjectId(QStringLiteral("id:") + p.at(1));
    if (p.size() > 2) {
        splitPath(p.at(2), parent, name);
        a.setOldName(name);
        a.setOldPath(parent);
        a.setOldObjectId(QStringLiteral("id:") + p.at(2));
    }
    return a;
}

// "a/" becomes a directory stored under "a", anything else a file under its own path. Size and
// times are the same dummy values everywhere, so the tables can express nothing that depends on
// them.
SyncState lastState(const QStringList& paths)
{
    QHash<QString, FsObject> records;
    for (const QString& entry : paths) {
        const bool dir = entry.endsWith(QLatin1Char('/'));
        const QString path = dir ? entry.chopped(1) : entry;
        records.insert(path,
            FsObject(QStringLiteral("id:") + path, path, 1, QDateTime(), QDateTime(), QString(),
                dir ? FsObject::directoryType : FsObject::fileType, QString(), QString()));
    }
    return SyncState(std::move(records));
}

QStringList describe(const QList<SyncAction>& actions)
{
    QStringList out;
    for (const SyncAction& a : actions) {
        const QString kind = kinds().key(a.actionType(), QStringLiteral("?"));
        if (a.actionType() == SyncAction::MoveRenameRemoteDir
            || a.actionType() == SyncAction::MoveRenameLocalDir) {
            out << kind + QLatin1Char(' ') + a.fullPath() + " <- " + a.oldFullPath();
            // An extra line appears when a folder move does not carry the id of its source folder.
            // Since the expected lists normally have no such line, a wrong id fails the row
            // without a check of its own.
            if (a.oldObjectId() != QStringLiteral("id:") + a.oldFullPath())
                out << "wrong old object id " + a.oldObjectId();
        } else {
            out << kind + QLatin1Char(' ') + a.fullPath();
        }
        // Works the same way: an action that is no longer to be done adds a line that no table
        // expects.
        if (a.status() != SyncAction::STATUS_TODO)
            out << "status " + QString::number(int(a.status())) + " of " + a.fullPath();
    }
    // Sorting makes the comparison independent of the order in which the detector leaves the
    // actions.
    out.sort();
    return out;
}

// Every path of the last state and of the plan, sorted, as the engine passes them.
QList<QString> allPaths(const QStringList& last, const QList<SyncAction>& plan)
{
    // The set merges paths that occur in both lists or twice in the plan. The old path of a move
    // is not added, so a row has to name it in its last state to have it in the tree.
    QSet<QString> set;
    for (const QString& entry : last)
        set.insert(entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry);
    for (const SyncAction& a : plan)
        set.insert(a.fullPath());
    QList<QString> out(set.cbegin(), set.cend());
    std::sort(out.begin(), out.end());
    return out;
}

// One list for the whole process, because the message handler is a plain function and cannot carry
// state. A test clears it before it captures.
QStringList& capturedDebug()
{
    static QStringList lines;
    return lines;
}

// Messages of other types are dropped while this handler is installed, warnings included, so it
// should stay installed for as short a time as possible.
void captureDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        capturedDebug() << message;
}

} // namespace

class TestFolderMoveDetector : public QObject
{
    Q_OBJECT

private slots:
    void folderMoves_data()
    {
        QTest::addColumn<QStringList>("last");
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("expected");

        // A folder with two files and a subfolder with one, beside a folder b that can serve as a
        // destination.
        const QStringList base { "a/", "a/x.txt", "a/y.txt", "a/s/", "a/s/z.txt", "b/" };
        // Every entry of a has its counterpart in n, so the seven actions shrink to one. The moves
        // of the files and of the subfolder are covered by it.
        QTest::newRow("folder renamed locally")
            << base
            << QStringList { "DR a", "CR n", "DR a/s", "CR n/s", "MR n/x.txt a/x.txt",
                   "MR n/y.txt a/y.txt", "MR n/s/z.txt a/s/z.txt" }
            << QStringList { "FD n <- a" };
        QTest::newRow("folder moved on the server")
            << base
            << QStringList { "DL a", "CL b/a", "DL a/s", "CL b/a/s", "ML b/a/x.txt a/x.txt",
                   "ML b/a/y.txt a/y.txt", "ML b/a/s/z.txt a/s/z.txt" }
            << QStringList { "FL b/a <- a" };
        // Parent and name of a both change, and the expected result keeps its delete, create and
        // file moves. The subfolder s keeps its name, so it moves as one and takes z.txt along.
        QTest::newRow("moved and renamed: the subfolder moves as one")
            << base
            << QStringList { "DR a", "CR b/n", "DR a/s", "CR b/n/s", "MR b/n/x.txt a/x.txt",
                   "MR b/n/y.txt a/y.txt", "MR b/n/s/z.txt a/s/z.txt" }
            << QStringList { "CR b/n", "DR a", "FD b/n/s <- a/s", "MR b/n/x.txt", "MR b/n/y.txt" };
        // y.txt does not arrive in n, so a cannot be moved as a whole. The subfolder is complete
        // in itself and still becomes one move.
        QTest::newRow("a file deleted instead of moved")
            << base
            << QStringList { "DR a", "CR n", "DR a/s", "CR n/s", "MR n/x.txt a/x.txt", "FR a/y.txt",
                   "MR n/s/z.txt a/s/z.txt" }
            << QStringList { "CR n", "DR a", "FD n/s <- a/s", "FR a/y.txt", "MR n/x.txt" };
        // x.txt and y.txt go to different folders, so there is no single destination that could
        // stand for a.
        QTest::newRow("files to two places")
            << QStringList { "a/", "a/x.txt", "a/y.txt", "b/", "c/" }
            << QStringList { "DR a", "MR b/x.txt a/x.txt", "MR c/y.txt a/y.txt" }
            << QStringList { "DR a", "MR b/x.txt", "MR c/y.txt" };
        // An ambiguous match is not proof enough that the file is the same one, so it must not
        // carry the whole folder with it.
        QTest::newRow("an ambiguous file move keeps the folder")
            << QStringList { "a/", "a/x.txt" }
            << QStringList { "DR a", "CR n", "MR! n/x.txt a/x.txt" }
            << QStringList { "CR n", "DR a", "MR n/x.txt" };
        QTest::newRow("a file renamed in its folder")
            << QStringList { "a/", "a/x.txt" } << QStringList { "MR a/w.txt a/x.txt" }
            << QStringList { "MR a/w.txt" };
        // The files end up in the root, which no action creates, so there is no new folder that a
        // could have become.
        QTest::newRow("files all moved to the top")
            << QStringList { "a/", "a/x.txt" } << QStringList { "DR a", "MR x.txt a/x.txt" }
            << QStringList { "DR a", "MR x.txt" };
        // Two actions create n, one on each side. The destination is no longer unique and the plan
        // has to stay as it is.
        QTest::newRow("new folder of the same name exists twice in the plan")
            << QStringList { "a/", "a/x.txt" }
            << QStringList { "DR a", "CR n", "CL n", "MR n/x.txt a/x.txt" }
            << QStringList { "CL n", "CR n", "DR a", "MR n/x.txt" };
        // The empty folder has no file that shows where it went. Its delete and create fit the
        // move of a, so they are absorbed by it.
        QTest::newRow("an empty subfolder goes along")
            << QStringList { "a/", "a/x.txt", "a/e/" }
            << QStringList { "DR a", "CR n", "DR a/e", "CR n/e", "MR n/x.txt a/x.txt" }
            << QStringList { "FD n <- a" };
        // a/new.txt is missing from the last state and is not moved to n. It alone is enough to
        // keep a from moving as one.
        QTest::newRow("a path new since the last sync")
            << QStringList { "a/", "a/x.txt" }
            << QStringList { "DR a", "CR n", "MR n/x.txt a/x.txt", "FR a/new.txt" }
            << QStringList { "CR n", "DR a", "FR a/new.txt", "MR n/x.txt" };
    }

    void folderMoves()
    {
        QFETCH(QStringList, last);
        QFETCH(QStringList, plan);
        QFETCH(QStringList, expected);
        // Paths without planned actions are settled without their records while no debug line
        // names the condition: the outcome is the same either way.
        QLoggingCategory* category = QLoggingCategory::defaultCategory();
        // The category belongs to the whole process, so its setting is saved here and put back
        // after each pass.
        const bool wasOn = category->isDebugEnabled();
        for (const bool debugOn : { true, false }) {
            // Built anew for each pass, because the detection removes and changes actions in the
            // list it is given.
            QList<SyncAction> actions;
            for (const QString& spec : plan)
                actions << makeAction(spec);
            category->setEnabled(QtDebugMsg, debugOn);
            FolderMoveDetector detector;
            detector.build(allPaths(last, actions));
            const int moves = detector.processFolderMoves(actions, lastState(last));
            // Restored before the comparisons: a failed QCOMPARE returns from the slot at once and
            // would leave the setting changed for the tests after it.
            category->setEnabled(QtDebugMsg, wasOn);
            QCOMPARE(describe(actions), expected);
            // The returned count has to agree with the FD and FL lines of the expected result, so
            // a row without a folder move also demands a 0.
            QCOMPARE(moves, int(expected.filter(QRegularExpression("^F[DL] ")).size()));
        }
    }

    // Actions at paths that are not in the tree (silently excluded ones, say) are still found
    // at their paths: a folder create there fixes the destination, and a second action at the
    // same path makes it ambiguous. Action paths are taken in their clean form.
    void actionsOutsideTheTree_data()
    {
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("create outside the tree")
            << QStringList { "DR a", "CR n", "MR n/x.txt a/x.txt" } << QStringList { "FD n <- a" };
        QTest::newRow("two actions outside the tree") << QStringList { "DR a", "CR n", "CL n",
            "MR n/x.txt a/x.txt" } << QStringList { "CL n", "CR n", "DR a", "MR n/x.txt" };
        // "./a" and "a//x.txt" are matched as "a" and "a/x.txt". The move takes over the id of the
        // delete action, which was built from "./a", so the extra line from describe is expected
        // here.
        QTest::newRow("unclean action paths")
            << QStringList { "DR ./a", "CR ./n", "MR n/x.txt a//x.txt" }
            // (the delete's object id is made from its path as written)
            << QStringList { "FD n <- a", "wrong old object id id:./a" };
    }

    void actionsOutsideTheTree()
    {
        QFETCH(QStringList, plan);
        QFETCH(QStringList, expected);
        const QStringList last { "a/", "a/x.txt" };
        QList<SyncAction> actions;
        for (const QString& spec : plan)
            actions << makeAction(spec);
        FolderMoveDetector detector;
        // Given by hand instead of through allPaths, so that n and n/x.txt stay out of the tree
        // although the plan names them.
        detector.build({ "a", "a/x.txt" });
        const int moves = detector.processFolderMoves(actions, lastState(last));
        QCOMPARE(describe(actions), expected);
        QCOMPARE(moves, int(expected.filter(QRegularExpression("^F[DL] ")).size()));
    }

    // The paths handed to folder detection: those that pass the silent exclude list, component
    // by component, sorted. Checked against the plain rule, pattern by pattern, on chosen paths
    // and on random ones whose folders share prefixes ("a/b", "a/b-x", "a/b/c" sort apart).
    void folderMovePaths_data()
    {
        QTest::addColumn<QStringList>("known");
        QTest::addColumn<QStringList>("expected");
        // A path falls out when one of its components matches a pattern: ".git/config" because of
        // its folder, "a/c.tmp/d" because of the middle part. "q.tmpx/y" and "deep/x~/y" stay,
        // since the patterns are anchored. Empty components, as in "a//b" or "/", match none of
        // them.
        QTest::newRow("chosen") << QStringList { "a", "a/b", "a/b-x", "a/b/c", "a/b-x/c", ".git",
            ".git/config", "a/.git/x", "a/.git", "a/c.tmp", "a/c.tmp/d", "~lock", "top", "", "/",
            "a//b", "a/", "/x", "q.tmpx/y", "deep/~x/y/z", "deep/x~/y" }
                                << QStringList { "", "/", "/x", "a", "a/", "a//b", "a/b", "a/b-x",
                                       "a/b-x/c", "a/b/c", "deep/x~/y", "q.tmpx/y", "top" };
        // "-" sorts before "/", so b/.git-y comes between b/.git and b/.git/x. Skipping what
        // follows an excluded folder must not swallow it, and the paths under b/.git after it
        // still have to be dropped.
        QTest::newRow("an excluded folder between two valid ones")
            << QStringList { "b", "b/.git", "b/.git/x", "b/.git-y", "b/.git/z/w", "b/.gita" }
            << QStringList { "b", "b/.git-y", "b/.gita" };
        QTest::newRow("nothing known") << QStringList() << QStringList();
    }

    void folderMovePaths()
    {
        QFETCH(QStringList, known);
        QFETCH(QStringList, expected);
        const QList<QRegularExpression> patterns { QRegularExpression("^\\.git$"),
            QRegularExpression("^~.*$"), QRegularExpression("^.*\\.tmp$") };
        const ExcludePatterns silent(patterns);
        // Going through a set removes duplicates and leaves the paths in no particular order, so
        // the sorted result has to come from the function under test.
        const QSet<QString> once(known.cbegin(), known.cend());
        const QList<QString> paths(once.cbegin(), once.cend());
        QCOMPARE(QStringList(MoveRename::folderMovePaths(paths, silent)), expected);
    }

    void folderMovePathsOfRandomTrees()
    {
        const QList<QRegularExpression> patterns { QRegularExpression("^b$"),
            QRegularExpression("^.*-$"), QRegularExpression("^\\..*$") };
        const ExcludePatterns silent(patterns);
        // The fixed seed gives the same trees in every run, so a failure can be repeated.
        QRandomGenerator random(7);
        // "-", "." and "/" follow one another in the sort order. With so few characters the paths
        // often share prefixes and mix an excluded folder with neighbours of almost the same name.
        const QString alphabet = QStringLiteral("ab.-/");
        for (int round = 0; round < 20; ++round) {
            QSet<QString> known;
            for (int i = 0; i < 300; ++i) {
                QString path;
                // The upper bound is exclusive, so paths have 1 to 8 characters. Leading, trailing
                // and doubled slashes occur and are wanted.
                const int length = random.bounded(1, 9);
                for (int c = 0; c < length; ++c)
                    path += alphabet.at(random.bounded(alphabet.size()));
                known.insert(path);
                // Its folders too, most of the time, as the states hold them.
                for (qsizetype slash = path.indexOf('/'); slash > 0 && random.bounded(4) > 0;
                     slash = path.indexOf('/', slash + 1))
                    known.insert(path.left(slash));
            }
            // The slow reference: each path is tested on its own against the patterns, with
            // nothing carried over from its folders or neighbours.
            QStringList expected;
            for (const QString& path : std::as_const(known)) {
                if (ExcludePatterns::isPathValid(path, patterns))
                    expected << path;
            }
            std::sort(expected.begin(), expected.end());
            QCOMPARE(QStringList(MoveRename::folderMovePaths(known.values(), silent)), expected);
        }
    }

    // The per-node debug lines are written while debug output is on and not even built while it
    // is off; the result is the same either way.
    void debugLines_data()
    {
        QTest::addColumn<bool>("debugOn");
        QTest::newRow("debug on") << true;
        QTest::newRow("debug off") << false;
    }

    void debugLines()
    {
        QFETCH(bool, debugOn);
        const QStringList last { "a/", "a/x.txt" };
        QList<SyncAction> actions { makeAction("DR a"), makeAction("CR n"),
            makeAction("MR n/x.txt a/x.txt") };
        QLoggingCategory* category = QLoggingCategory::defaultCategory();
        const bool wasOn = category->isDebugEnabled();
        category->setEnabled(QtDebugMsg, debugOn);
        // Lines from an earlier slot would otherwise count as output of this one.
        capturedDebug().clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        FolderMoveDetector detector;
        detector.build(allPaths(last, actions));
        const int moves = detector.processFolderMoves(actions, lastState(last));
        // Handler and category are restored before the first comparison, since a failing one
        // leaves the slot.
        qInstallMessageHandler(previous);
        category->setEnabled(QtDebugMsg, wasOn);
        QCOMPARE(moves, 1);
        QCOMPARE(describe(actions), QStringList { "FD n <- a" });
        const QStringList lines = capturedDebug();
        // One comparison covers both rows: the line has to be there with debug on and has to be
        // missing with debug off.
        QCOMPARE(lines.contains("MoveRenameImplementation::markFolderMoves START"), debugOn);
        QCOMPARE(lines.contains("SET_MOVE:  true SUCCESS (dir) \"a\""), debugOn);
        if (!debugOn)
            QCOMPARE(lines, QStringList());
    }

    // The facade keeps the tree of its last folder detection and dumps it, root first, each
    // node before its children in the order they were added.
    void printAllDumpsTheTreePreOrder()
    {
        const QStringList last { "a/", "a/x.txt", "a/y.txt", "b.txt" };
        QList<SyncAction> actions { makeAction("DR a"), makeAction("CR n"),
            makeAction("MR n/x.txt a/x.txt"), makeAction("MR n/y.txt a/y.txt") };
        QLoggingCategory* category = QLoggingCategory::defaultCategory();
        const bool wasOn = category->isDebugEnabled();
        category->setEnabled(QtDebugMsg, true);
        MoveRename moveRename;
        // The detection runs before the handler is installed, so its own debug lines do not get
        // into the captured dump.
        QCOMPARE(
            moveRename.processFolderMoves(actions, lastState(last), allPaths(last, actions)), 1);
        capturedDebug().clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        moveRename.printAll();
        qInstallMessageHandler(previous);
        category->setEnabled(QtDebugMsg, false);
        // Builds one line of the dump. Handing over the texts in a single arg call keeps a "%"
        // inside a name from being taken for a placeholder.
        const auto line = [](bool move, bool file, const char* name, const char* fullPath,
                              const char* newName, const char* newPath) {
            return QStringLiteral("Move: %1 isFile: %2 name: \"%3\" fullPath: \"%4\" newName: "
                                  "\"%5\" newPath: \"%6\"")
                .arg(move ? "true" : "false", file ? "true" : "false", name, fullPath, newName,
                    newPath);
        };
        // The folder a has the new name n and an empty new path, the root; its files keep their
        // names and get n as the new path. Entries under n are destinations and not moves. isFile
        // comes from the last state, so n/x.txt, which is not in it, prints false.
        QCOMPARE(capturedDebug(),
            QStringList({ line(false, false, "", "", "", ""), line(true, false, "a", "a", "n", ""),
                line(true, true, "x.txt", "a/x.txt", "", "n"),
                line(true, true, "y.txt", "a/y.txt", "", "n"),
                line(false, true, "b.txt", "b.txt", "", ""), line(false, false, "n", "n", "", ""),
                line(false, false, "x.txt", "n/x.txt", "", ""),
                line(false, false, "y.txt", "n/y.txt", "", "") }));

        // Without debug output nothing is written; a new detection replaces the tree.
        capturedDebug().clear();
        qInstallMessageHandler(captureDebug);
        moveRename.printAll();
        category->setEnabled(QtDebugMsg, true);
        QList<SyncAction> none;
        QCOMPARE(moveRename.processFolderMoves(none, lastState({}), { "c.txt" }), 0);
        // With debug on, the detection just run has written lines of its own. They are removed so
        // that the comparison sees the dump alone.
        capturedDebug().clear();
        moveRename.printAll();
        qInstallMessageHandler(previous);
        category->setEnabled(QtDebugMsg, wasOn);
        // The nodes of the first tree are gone. c.txt prints isFile false because the last state
        // given to this run is empty.
        QCOMPARE(capturedDebug(),
            QStringList({ line(false, false, "", "", "", ""),
                line(false, false, "c.txt", "c.txt", "", "") }));
    }

    // A folder of many files renamed: one folder move, found in time linear in the files.
    void largeFolderRename()
    {
        const int files = 50000;
        QStringList last { "big/" };
        QList<SyncAction> actions { makeAction("DR big"), makeAction("CR huge") };
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            last << "big/" + name;
            actions << makeAction("MR huge/" + name + " big/" + name);
        }
        // State and paths are prepared before the timer starts, so the limit covers the building
        // of the tree, the detection and the description of its result.
        const SyncState state = lastState(last);
        const QList<QString> paths = allPaths(last, actions);
        QElapsedTimer timer;
        timer.start();
        FolderMoveDetector detector;
        detector.build(paths);
        // The 50002 actions, one delete, one create and 50000 file moves, have to end as a single
        // folder move.
        QCOMPARE(detector.processFolderMoves(actions, state), 1);
        QCOMPARE(describe(actions), QStringList { "FD huge <- big" });
        // Generous for a loaded machine; a quadratic search takes minutes here.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }
};

// Detection works on lists in memory, so the tests need no GUI application.
QTEST_GUILESS_MAIN(TestFolderMoveDetector)
#include "tst_foldermovedetector.moc"
