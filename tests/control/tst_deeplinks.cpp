// The process-wide deep-link path queue (offer, duplicate, park, replace, clear, promote, also
// from several threads at once), the held-back result that only its own user on its own
// server gets, and the context-menu workflow operations, on folders of a private home.

#include "control/deeplinks.h"
#include "control/pendingdeeplinkresult.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "logcollector.h"
#include "testhome.h"
#include "unprivilegedchild.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// Empties the current and the parked path.
void resetQueue()
{
    // An empty offer clears the current path but leaves the parked one, so one call is not enough.
    // With /a current and /b parked, the first call drops /a, promotePending() moves /b up and the
    // second call drops it. Promoting first would be refused while /a is current.
    DeepLinks::setFullPathName(QString());
    if (DeepLinks::promotePending())
        DeepLinks::setFullPathName(QString());
}

} // namespace

// The path queue belongs to the process and not to a test object, so init() has to empty it before
// each test and data row. The private home and the configuration are set up once and shared by the
// tests.
class TestDeepLinks : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    ConfigManager tree;

private slots:
    void initTestCase()
    {
        // Has to happen before any test runs: the default-folder rows write to and delete a
        // workflow below QDir::homePath(), which would otherwise be the real home of whoever runs
        // the tests.
        home = testsupport::isolateHome(QStringLiteral("corvale-files-deeplinks-test"));
        testsupport::installLogCollector();
        OrbResources::init();
        // The ":/" prefix reads from Qt resources, so OrbResources::init() comes first; OrbConfig
        // then gets the filled tree.
        tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(tree);
    }
    void init()
    {
        resetQueue();
        // Taken after the reset because promoting a leftover path writes a log line itself, and
        // queueLogLines() compares the whole log.
        testsupport::takeLog();
    }

    // Each row runs its steps in order: "set P" (offer P; "set" alone offers the empty
    // path), "clear P" (clearIfCurrent) and "promote"; each step's result is "true",
    // "false" or "-" (none). Then the current and the parked path are compared.
    void queueTable_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("pending");

        QTest::newRow("offer to an empty queue becomes current")
            << QStringList { "set /a" } << QStringList { "true" } << "/a"
            << "";
        // The result false also stands for a parked path; the empty pending column is what shows
        // that a duplicate is dropped and not parked.
        QTest::newRow("the current path again is a duplicate")
            << QStringList { "set /a", "set /a" } << QStringList { "true", "false" } << "/a"
            << "";
        QTest::newRow("another path is parked")
            << QStringList { "set /a", "set /b" } << QStringList { "true", "false" } << "/a"
            << "/b";
        // There is a single parking place, so /b is gone for good once /c arrives.
        QTest::newRow("a newer path replaces the parked one")
            << QStringList { "set /a", "set /b", "set /c" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/c";
        QTest::newRow("the parked path again stays parked")
            << QStringList { "set /a", "set /b", "set /b" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/b";
        QTest::newRow("promote keeps the parked path while one is current")
            << QStringList { "set /a", "set /b", "promote" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/b";
        // Clearing does not move the parked path up by itself; that takes the separate promote
        // step, which reports true here.
        QTest::newRow("promote after the current one was cleared")
            << QStringList { "set /a", "set /b", "clear /a", "promote" }
            << QStringList { "true", "false", "-", "true" } << "/b"
            << "";
        QTest::newRow("promote with nothing parked")
            << QStringList { "promote" } << QStringList { "false" } << ""
            << "";
        QTest::newRow("promote twice moves one path only")
            << QStringList { "set /a", "set /b", "clear /a", "promote", "promote" }
            << QStringList { "true", "false", "-", "true", "false" } << "/b"
            << "";
        QTest::newRow("clearing another path leaves the current one")
            << QStringList { "set /a", "clear /b" } << QStringList { "true", "-" } << "/a"
            << "";
        // The step has no path, so clearIfCurrent() gets an empty string. That must not act like
        // the empty offer, which does clear.
        QTest::newRow("clearing the empty path leaves the current one")
            << QStringList { "set /a", "clear" } << QStringList { "true", "-" } << "/a"
            << "";
        // The result is false although the current path changes: true means that a path was
        // accepted for processing. /b stays parked until a promote.
        QTest::newRow("the empty offer clears the current path, keeps the parked one")
            << QStringList { "set /a", "set /b", "set" } << QStringList { "true", "false", "false" }
            << ""
            << "/b";
        QTest::newRow("after clearing, a new offer becomes current")
            << QStringList { "set /a", "clear /a", "set /b" } << QStringList { "true", "-", "true" }
            << "/b"
            << "";
        // The comparison respects case, so /A is a different path and is parked instead of being
        // ignored as a duplicate.
        QTest::newRow("paths differ by case")
            << QStringList { "set /a", "set /A" } << QStringList { "true", "false" } << "/a"
            << "/A";
    }

    void queueTable()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, results);
        QFETCH(QString, current);
        QFETCH(QString, pending);
        // The loop reads both lists with one index, so a row with too few results must stop here.
        QCOMPARE(steps.size(), results.size());
        for (int i = 0; i < steps.size(); ++i) {
            // The first word is the operation and the rest after the first space is the path,
            // spaces included. "set /a" gives "set" and "/a"; "set" alone gives an empty path.
            const QString op = steps.at(i).section(' ', 0, 0);
            const QString path = steps.at(i).section(' ', 1);
            // Stays in place for "clear", whose call has no result to report.
            QString result = QStringLiteral("-");
            if (op == QLatin1String("set"))
                result = DeepLinks::setFullPathName(path) ? "true" : "false";
            else if (op == QLatin1String("clear"))
                DeepLinks::clearIfCurrent(path);
            else if (op == QLatin1String("promote"))
                result = DeepLinks::promotePending() ? "true" : "false";
            else
                QFAIL(qPrintable("unknown step " + steps.at(i)));
            // Compared after each step, so a wrong result stops the row where it happens and not
            // at the final state.
            QCOMPARE(result, results.at(i));
        }
        QCOMPARE(DeepLinks::getFullPathName(), current);
        QCOMPARE(DeepLinks::getPendingPathName(), pending);
    }

    // What each outcome logs.
    void queueLogLines()
    {
        // The accepted first offer and the clearing further down write nothing, so the six calls
        // leave four lines. The full list is compared, so an additional line would fail as well.
        QVERIFY(DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/b"));
        QVERIFY(!DeepLinks::promotePending());
        DeepLinks::clearIfCurrent("/a");
        QVERIFY(DeepLinks::promotePending());
        QCOMPARE(testsupport::takeLog(),
            (QStringList {
                "DeepLinks::setFullPathName: path already current, ignoring duplicate set: /a",
                "DeepLinks::setFullPathName: deeplink processing busy, parked as pending: /b",
                "DeepLinks::promotePending: current deeplink still set, keeping pending parked: /b",
                "DeepLinks::promotePending: promoting pending deeplink: /b" }));
    }

    // Offers from several threads at once: exactly one of them becomes current, and each of
    // the others is either the parked one or was replaced.
    void concurrentOffersMakeOneCurrent()
    {
        constexpr int kThreads = 8;
        // Counted from several threads at once, hence atomic.
        std::atomic<int> accepted { 0 };
        QList<QThread*> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it; the
            // counter is captured by reference and outlives the threads, which are waited for
            // below.
            threads << QThread::create([t, &accepted] {
                // The 8 threads make 50 offers each, 400 different paths, so none is a duplicate.
                // Nothing clears the current path, so after the first accepted offer the rest are
                // parked and promotePending() has to refuse. A second acceptance would mean that
                // two threads both saw an empty queue.
                for (int i = 0; i < 50; ++i) {
                    if (DeepLinks::setFullPathName(QStringLiteral("/t%1/%2").arg(t).arg(i)))
                        ++accepted;
                    (void)DeepLinks::getFullPathName();
                    (void)DeepLinks::promotePending();
                }
            });
        }
        // Started after they have all been created, so that their loops overlap as much as
        // possible.
        for (QThread* thread : threads)
            thread->start();
        for (QThread* thread : threads) {
            QVERIFY(thread->wait(60000));
            // The caller owns what QThread::create() returns, and a thread object may be deleted
            // only after its thread has ended, hence the wait before it.
            delete thread;
        }
        QCOMPARE(accepted.load(), 1);
        QVERIFY(DeepLinks::getFullPathName().startsWith("/t"));
        // How many lines the refused offers wrote, and in which order, depends on the scheduling,
        // so they are dropped unread.
        testsupport::takeLog();
    }

    // A held-back result goes only to the same non-empty user on the same server.
    void pendingResultBelongsToItsUserAndServer_data()
    {
        // The test holds its result for "alice" on "LT"; each row after the first changes one of
        // the two values, so a refusal can be traced to that value.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("same user, same server") << "alice"
                                                << "LT" << true;
        QTest::newRow("another user") << "bob"
                                      << "LT" << false;
        QTest::newRow("same user, another server") << "alice"
                                                   << "PROD" << false;
        QTest::newRow("user name differs by case") << "Alice"
                                                   << "LT" << false;
        QTest::newRow("empty user") << ""
                                    << "LT" << false;
        QTest::newRow("empty server") << "alice"
                                      << "" << false;
    }

    void pendingResultBelongsToItsUserAndServer()
    {
        QFETCH(QString, user);
        QFETCH(QString, server);
        QFETCH(bool, belongs);
        PendingDeepLinkResult pending;
        QVERIFY(!pending.isHeld());
        // Nothing is held yet, so even the row with the right user and server must be refused.
        QVERIFY(!pending.belongsTo(user, server));
        const QJsonObject first { { "path", "/x" } };
        const QJsonObject second { { "path", "/y" } };
        pending.hold(first, "alice", "LT");
        pending.hold(second, "alice", "LT"); // a newer result replaces the older one
        QVERIFY(pending.isHeld());
        QCOMPARE(pending.belongsTo(user, server), belongs);
        // take() hands out the result in the rows of other users too: it does not check the owner.
        // The caller has to ask belongsTo() first.
        QCOMPARE(pending.take(), second);
        QVERIFY(!pending.isHeld());
        // Taking the result also ends the claim of its owner, so the same result cannot be
        // delivered twice. A further take() gives an empty object.
        QVERIFY(!pending.belongsTo("alice", "LT"));
        QCOMPARE(pending.take(), QJsonObject());
    }

    // A result held back for an empty user (no one was authenticated) is never handed out.
    void pendingResultOfNoUserBelongsToNoOne()
    {
        PendingDeepLinkResult pending;
        pending.hold(QJsonObject { { "path", "/x" } }, QString(), QString());
        QVERIFY(pending.isHeld());
        // User and server equal the held ones, both empty, so a plain comparison would say yes.
        // The empty user has to be refused separately.
        QVERIFY(!pending.belongsTo(QString(), QString()));
        // Unlike take(), this drops the result without handing it out, and the user kept with it
        // is emptied too.
        pending.clear();
        QVERIFY(!pending.isHeld());
        QCOMPARE(pending.user(), QString());
    }

    // Install copies the workflow's contents into the destination (made when missing),
    // replacing files of the same name and keeping the others; a missing source installs
    // nothing.
    void installCopiesTheWorkflow_data()
    {
        QTest::addColumn<bool>("sourceThere");
        QTest::addColumn<bool>("destinationThere");
        QTest::newRow("over an older copy") << true << true;
        QTest::newRow("into a new folder") << true << false;
        // An older copy is in place here, so the row also shows that a failed install leaves it
        // alone.
        QTest::newRow("source missing") << false << true;
    }
    void installCopiesTheWorkflow()
    {
        QFETCH(bool, sourceThere);
        QFETCH(bool, destinationThere);
        QTemporaryDir dir;
        const QString source = dir.filePath("Share CorvaleFiles Link.workflow");
        // The "Services" folder does not exist yet in the row without a destination, so the
        // install has to make the parent folder too.
        const QString destination = dir.filePath("Services/Share CorvaleFiles Link.workflow");
        if (sourceThere)
            QVERIFY(makeWorkflow(source, "new"));
        if (destinationThere) {
            QVERIFY(makeWorkflow(destination, "old"));
            // A file the source does not have; it tells copying over a folder from replacing the
            // folder.
            QVERIFY(writeFile(destination + "/Contents/kept.txt", "kept"));
        }
        // Taken before the call, to prove after a refused install that no file was added, removed
        // or changed. A destination that is not there gives an empty map.
        const auto before = snapshot(destination);

        // The source alone decides the result; whether a destination was there plays no part.
        QCOMPARE(DeepLinks::installMacOSContextMenu(source, destination), sourceThere);

        const QStringList log = testsupport::takeLog();
        QVERIFY(log.contains("DeepLinks::installMacOSContextMenu: srcScriptPath: " + source));
        QVERIFY(log.contains("DeepLinks::installMacOSContextMenu: destScriptPath: " + destination));
        if (!sourceThere) {
            QVERIFY(log.contains("DeepLinks::installMacOSContextMenu: result: ERROR: macOS "
                                 "context menu NOT installed"));
            QCOMPARE(snapshot(destination), before);
            return;
        }
        QVERIFY(log.contains(
            "DeepLinks::installMacOSContextMenu: result: macOS context menu installed"));
        QCOMPARE(readFile(destination + "/Contents/document.wflow"), QByteArray("new"));
        QCOMPARE(readFile(destination + "/Contents/Info.plist"), QByteArray("plist new"));
        // Kept exactly in the row that had it before: the install merges into the folder.
        // Reinstall differs, since it removes the folder first.
        QCOMPARE(QFileInfo::exists(destination + "/Contents/kept.txt"), destinationThere);
        // The source is copied and not moved, so it must still be readable.
        QCOMPARE(readFile(source + "/Contents/document.wflow"), QByteArray("new"));
    }

    // Uninstall removes the workflow folder with everything in it (the default one when no
    // folder is given); a folder that is not there counts as removed; a link goes as a link,
    // what it points to stays.
    void uninstallRemovesTheWorkflow_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("default folder") << "default";
        QTest::newRow("not there") << "missing";
        QTest::newRow("link to a folder") << "link";
    }
    void uninstallRemovesTheWorkflow()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString target = dir.filePath("elsewhere");
        // Made in each row although just the link row points to it; its contents are the proof
        // that a removal did not follow the link.
        QVERIFY(makeWorkflow(target, "keep"));
        QString folder = dir.filePath("Share CorvaleFiles Link.workflow");
        if (kind == "folder")
            QVERIFY(makeWorkflow(folder, "old"));
        if (kind == "default") {
            folder = defaultDestinationPath();
            QVERIFY(makeWorkflow(folder, "old"));
        }
        if (kind == "link")
            QVERIFY(QFile::link(target, folder));

        // An empty argument selects the default folder, which this row has filled with a workflow
        // beforehand.
        QVERIFY(DeepLinks::uninstallMacOSContextMenu(kind == "default" ? QString() : folder));

        // exists() follows links and is false for a link whose target is gone, so isSymLink() is
        // asked as well to see that the link itself has been removed.
        QVERIFY(!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink());
        QCOMPARE(readFile(target + "/Contents/document.wflow"), QByteArray("keep"));
        // Just the workflow folder may go; the Services folder around it can hold workflows of
        // other programs.
        if (kind == "default")
            QVERIFY(QDir(QDir::homePath() + "/Library/Services").exists());
    }

    // A folder that cannot be removed: false with the warning. The superuser may remove
    // the entries of a read-only folder, so the uninstall runs as an unprivileged user.
    void uninstallFailureIsReported()
    {
        QTemporaryDir open;
        const QString folder = open.filePath("Share CorvaleFiles Link.workflow");
        QVERIFY(makeWorkflow(folder, "old"));
        // The child runs as a different user, so the tree is handed to it first. The read-only
        // folder set next is then what stops the removal.
        QVERIFY(testsupport::giveToChild(open.path()));
        // On Unix, deleting a file needs write permission on its folder, not on the file. Without
        // it on Contents, the files inside stay and the recursive removal fails.
        QVERIFY(QFile::setPermissions(folder + "/Contents", QFile::ReadOwner | QFile::ExeOwner));
        // The arguments arrive in childMain(), with "uninstall" as the operation and the folder
        // after it.
        const testsupport::ChildResult child
            = testsupport::runChild(QStringLiteral("uninstall"), { folder });
        // Restored before the checks, because a failed check leaves the function at once and the
        // temporary folder could then not be deleted.
        QFile::setPermissions(
            folder + "/Contents", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Checked first, since the exit code means something only if the child ran; its output is
        // shown as the reason.
        QVERIFY2(child.ran, child.output.constData());
        QCOMPARE(child.exitCode, 1); // false
        // The child's output is raw bytes, so the path is encoded as a file name to match.
        QVERIFY2(child.output.contains(
                     "DeepLinks::uninstallMacOSContextMenu: Failed to remove dir recursively: "
                     + QFile::encodeName(folder)),
            child.output.constData());
        QCOMPARE(readFile(folder + "/Contents/document.wflow"), QByteArray("old"));
    }

    // Reinstall uninstalls the destination and then installs; empty arguments stand for the
    // workflow in the application bundle and in the user's Library, and every value is logged.
    void reinstallReplacesTheWorkflow_data()
    {
        QTest::addColumn<bool>("defaultSource");
        QTest::addColumn<bool>("defaultDestination");
        QTest::newRow("both given") << false << false;
        QTest::newRow("default destination") << false << true;
        QTest::newRow("default source (not on this system)") << true << false;
    }
    void reinstallReplacesTheWorkflow()
    {
        QFETCH(bool, defaultSource);
        QFETCH(bool, defaultDestination);
        QTemporaryDir dir;
        // The default source is a fixed path outside the private home, so a test cannot put a
        // workflow there. That row covers the case of a missing source instead.
        const QString source = defaultSource
            ? QStringLiteral("/Applications/CorvaleFiles.app/Contents/Resources/Share "
                             "CorvaleFiles Link.workflow")
            : dir.filePath("bundle/Share CorvaleFiles Link.workflow");
        const QString destination = defaultDestination
            ? defaultDestinationPath()
            : dir.filePath("Services/Share CorvaleFiles Link.workflow");
        // With the application installed on the machine, the default-source row would find a
        // workflow and succeed. This stops the test with a clear cause instead.
        QVERIFY(!QFileInfo::exists("/Applications/CorvaleFiles.app"));
        if (!defaultSource)
            QVERIFY(makeWorkflow(source, "new"));
        QVERIFY(makeWorkflow(destination, "old"));
        // Exists in the old copy alone, so its absence later proves that the old folder was
        // removed and not just copied over.
        QVERIFY(writeFile(destination + "/Contents/stale.txt", "stale"));

        // An empty string asks for the default path; the log lines below show which path it
        // became.
        const bool installed = DeepLinks::reinstallMacOSContextMenu(
            defaultSource ? QString() : source, defaultDestination ? QString() : destination);

        const QStringList log = testsupport::takeLog();
        const QString prefix = "DeepLinks::reinstallMacOSContextMenu: ";
        QVERIFY(log.contains(prefix + "homePath: " + QDir::homePath()));
        QVERIFY(log.contains(prefix + "executable: CorvaleFiles"));
        QVERIFY(log.contains(prefix + "workflowName: Share CorvaleFiles Link.workflow"));
        QVERIFY(log.contains(prefix + "translatedWorkflowName: Share CorvaleFiles Link.workflow"));
        QVERIFY(log.contains(prefix + "srcPath: " + source));
        QVERIFY(log.contains(prefix + "destPath: " + destination));
        // The language depends on the machine, so the test counts the line and leaves its value
        // open.
        QCOMPARE(log.filter(prefix + "systemLanguage: ").size(), 1);
        // The old copy is gone either way; only an existing source is installed.
        QVERIFY(!QFileInfo::exists(destination + "/Contents/stale.txt"));
        QCOMPARE(installed, !defaultSource);
        if (defaultSource) {
            // The uninstall has already run when the missing source is noticed, so this row ends
            // with no workflow at the destination.
            QVERIFY(!QFileInfo::exists(destination));
            return;
        }
        QCOMPARE(readFile(destination + "/Contents/document.wflow"), QByteArray("new"));
        QVERIFY(QFileInfo::exists(source + "/Contents/document.wflow"));
    }

private:
    // Written out here and not asked of DeepLinks, so a changed default path makes the tests fail.
    static QString defaultDestinationPath()
    {
        return QDir::homePath() + "/Library/Services/Share CorvaleFiles Link.workflow";
    }

    // Makes the parent folders as needed and cuts off older contents. It returns false also when
    // fewer bytes were written than given, so callers can check one value.
    static bool writeFile(const QString& path, const QByteArray& data)
    {
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }
    // A file that cannot be opened gives the marker "<missing>", which keeps it apart from an
    // empty file and shows up clearly in a failed comparison.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // A workflow bundle: Contents/document.wflow holding tag, Contents/Info.plist.
    static bool makeWorkflow(const QString& folder, const QByteArray& tag)
    {
        // The tag goes into both files: "new" writes "new" and "plist new", so a test can tell for
        // each file which copy it came from.
        return writeFile(folder + "/Contents/document.wflow", tag)
            && writeFile(folder + "/Contents/Info.plist", "plist " + tag);
    }
    // Every entry below folder with its contents.
    static QMap<QString, QByteArray> snapshot(const QString& folder)
    {
        // Keyed by path, so two snapshots compare equal whatever order the iterator used. Folders
        // get the marker "<dir>", which makes an added or lost empty folder count as well.
        QMap<QString, QByteArray> out;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // next() moves the iterator on, and fileInfo() then describes the entry just returned,
            // so the order of the two matters.
            const QString path = it.next();
            out.insert(path, it.fileInfo().isDir() ? QByteArray("<dir>") : readFile(path));
        }
        return out;
    }
};

// The part that runs as the unprivileged child. Its exit code carries the result: 0 for true, 1
// for false, and 2 for arguments it does not know, so a wrong call is not mistaken for a failed
// uninstall.
static int childMain(int argc, char** argv)
{
    // The first argument is the operation and not a program name, so the operation with one folder
    // makes two arguments.
    if (QByteArray(argv[0]) == "uninstall" && argc == 2)
        return DeepLinks::uninstallMacOSContextMenu(QFile::decodeName(argv[1])) ? 0 : 1;
    return 2;
}

int main(int argc, char** argv)
{
    // Passes the test class and childMain() together, so one program can serve as the test run and
    // as its child.
    return testsupport::testMain<TestDeepLinks>(argc, argv, childMain);
}
#include "tst_deeplinks.moc"
