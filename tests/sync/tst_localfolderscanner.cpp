/*
 * Scans real temporary folder trees and checks both what the local scanner records and what it
 * reports as blocked, meaning paths whose absence from the result must not be read as a deletion.
 * Tests that need a failure or a race at an exact moment pass a hooked lister to the scanner; the
 * permission tests let the kernel refuse access and, under root, run the scan in a second process
 * of this same binary, which prints its result for the parent to parse. Several tests then feed
 * the scan's answer for one path into the sync decision and expect no action with a skip warning.
 * The blocked reason has to be handed to the synchronized file before the decision is asked for,
 * since the missing record alone does not tell a blocked path from a deleted one.
 */
#include "synctestsupport.h"

#include "sync/excludepatterns.h"
#include "sync/localfolderscanner.h"
#include "sync/posixdirectorylister.h"
#include "sync/syncaction.h"
#include "sync/syncactionfactory.h"
#include "sync/synchronizedfile.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The real file system with seams: folders whose listing fails, and changes made to the disk
// right before a folder is opened or a listed entry is looked at. Counts the open handles.
class HookedLister : public PosixDirectoryLister
{
public:
    // Looked up after the folder has been opened, so such a folder still counts as open and has to
    // be closed. Paths are written without a slash at the end, as in "closed/sub".
    QSet<QString> failing; // relative paths of folders whose listing fails
    // Runs before the real open and after the parent was listed, which makes it the place to swap
    // a folder the scan already believes in.
    std::function<void(const QString&)> beforeOpen; // relative path of the folder
    std::function<void(const QString&)> beforeStat; // relative path of the entry
    // Successful opens minus closes: back at 0 after a scan if each opened folder was closed.
    // openMost keeps the highest value reached, which tells a walk that holds one branch open from
    // one that holds all siblings.
    int openNow = 0;
    int openMost = 0;

    int openRoot(const QString& path, OpenFailure* failure, QString* error) override
    {
        // The root is stored under an empty path, so that the paths of its entries come out
        // relative and without a leading slash.
        return noteOpen(PosixDirectoryLister::openRoot(path, failure, error), QString());
    }
    int openChild(int parent, const QString& name, OpenFailure* failure, QString* error) override
    {
        // The parent's stored path already ends in a slash: with "closed/" stored for the parent,
        // the child "sub" gives "closed/sub", and is itself stored as "closed/sub/" for its own
        // children.
        const QString path = m_paths.value(parent) + name;
        if (beforeOpen)
            beforeOpen(path);
        return noteOpen(
            PosixDirectoryLister::openChild(parent, name, failure, error), path + QLatin1Char('/'));
    }
    bool list(int folder, QList<DirEntry>& entries, QString* error) override
    {
        // Stored paths end in a slash and the test's set does not: "closed/" becomes "closed". For
        // the root the path is empty and chopping leaves it empty.
        QString path = m_paths.value(folder);
        path.chop(1);
        if (failing.contains(path)) {
            *error = QStringLiteral("Permission denied");
            return false;
        }
        return PosixDirectoryLister::list(folder, entries, error);
    }
    void close(int folder) override
    {
        // The path goes together with the handle, so the map holds entries for open folders only
        // and its prefixes cannot be taken from a closed one.
        m_paths.remove(folder);
        --openNow;
        PosixDirectoryLister::close(folder);
    }

protected:
    int statAt(int folder, const char* name, struct stat* st) override
    {
        // The hook gets the decoded name, while the real look below uses the raw bytes, so a name
        // that does not decode is still looked up as it is on disk.
        if (beforeStat)
            beforeStat(m_paths.value(folder) + QFile::decodeName(name));
        return PosixDirectoryLister::statAt(folder, name, st);
    }

private:
    int noteOpen(int handle, const QString& path)
    {
        // A failed open returns a negative handle, which is passed on uncounted: there is nothing
        // to close for it, and openNow would otherwise never return to 0.
        if (handle >= 0) {
            m_paths.insert(handle, path);
            // The increment comes first, so the maximum includes the folder just opened.
            openMost = qMax(openMost, ++openNow);
        }
        return handle;
    }
    QHash<int, QString> m_paths; // handle -> relative path, "/" at the end unless the root
};

// What a scan found, in a form that a child process can print and the test can read back.
struct ScanResult
{
    // Keys of the recorded entries only; sizes and times are not carried across the process
    // boundary.
    QSet<QString> records;
    // Path of each blocked entry or folder to its reason. Paths below a blocked folder get no
    // entry of their own.
    QHash<QString, QString> blocked;
    // The reason when the synced folder as a whole is blocked, else empty.
    QString whole;
};

// Used by both the direct scan and the child's, so the two give comparable results.
ScanResult scanFolder(const QString& base)
{
    LocalFolderScanner scanner;
    const QHash<QString, FsObject> map = scanner.scan(base);
    // When the whole folder is blocked, the reason is the answer for any path, so the "x" asked
    // for here is arbitrary and need not exist.
    ScanResult result { QSet<QString>(map.keyBegin(), map.keyEnd()), scanner.blockedSubtrees(),
        scanner.wholeFolderBlocked() ? scanner.blockedReason(QStringLiteral("x")) : QString() };
    return result;
}

// Serves twice: being set makes main() act as the child, and its value is the folder to scan.
const char* const CHILD_VARIABLE = "ORB_TEST_SCAN_AS_CHILD";

// The child's side: scans the folder named in the environment and prints what it found.
int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The folder comes through the environment and not as an argument, so the command line stays
    // free of anything the test framework would parse.
    const ScanResult result = scanFolder(qEnvironmentVariable(CHILD_VARIABLE));
    // One record per line with tabs between the fields. A name holding a tab or a newline would
    // break the parent's parsing, so trees scanned this way must not contain one.
    for (const QString& key : result.records)
        std::printf("record\t%s\n", qUtf8Printable(key));
    for (auto it = result.blocked.constBegin(); it != result.blocked.constEnd(); ++it)
        std::printf("blocked\t%s\t%s\n", qUtf8Printable(it.key()), qUtf8Printable(it.value()));
    if (!result.whole.isEmpty())
        std::printf("whole\t%s\n", qUtf8Printable(result.whole));
    // Printed last, as proof that the output is complete; the parent treats output without it as a
    // failed scan.
    std::printf("done\n");
    return 0;
}

// Scans the folder as a user without privileges: root reads and searches every folder, so as
// root the scan runs in a child process started through setpriv as nobody; otherwise the
// permission bits already apply to this process.
bool scanAsUnprivileged(const QString& base, ScanResult* result)
{
    // Without root, the process is already bound by the permission bits, provided that it owns the
    // folders it has changed; no child is needed.
    if (::geteuid() != 0) {
        *result = scanFolder(base);
        return true;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set only in the child's environment. In this process the variable stays unset, so the tests
    // here carry on as tests.
    env.insert(QString::fromLatin1(CHILD_VARIABLE), base);
    child.setProcessEnvironment(env);
    // The child is this same executable. Clearing the supplementary groups matters as much as the
    // two ids: a group kept from root could still grant access that the test expects to be
    // refused.
    child.start(QStringLiteral("setpriv"),
        { "--reuid=65534", "--regid=65534", "--clear-groups",
            QCoreApplication::applicationFilePath() });
    // Also false when setpriv could not be started at all, so a machine without it fails the test
    // instead of passing with an empty result.
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0) {
        qWarning("child failed: %s", child.readAllStandardError().constData());
        return false;
    }
    bool done = false;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        // Fields are read with value(), which gives an empty array for a missing one. The empty
        // piece after the last newline therefore matches no keyword and is passed over.
        const QList<QByteArray> parts = line.split('\t');
        if (parts.value(0) == "record")
            result->records.insert(QString::fromUtf8(parts.value(1)));
        else if (parts.value(0) == "blocked")
            result->blocked.insert(
                QString::fromUtf8(parts.value(1)), QString::fromUtf8(parts.value(2)));
        else if (parts.value(0) == "whole")
            result->whole = QString::fromUtf8(parts.value(1));
        else if (parts.value(0) == "done")
            done = true;
    }
    return done;
}

// Takes the plain octal bits. Unlike the mode given when a file is created, chmod's is not reduced
// by the umask, so the tests get exactly the bits they name.
bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// The decision for a file that the stored state and the server hold alike, with the local
// side as the scan saw it.
SyncAction decideStoredFile(const LocalFolderScanner& scanner, const QHash<QString, FsObject>& map,
    const QString& base, const QString& path)
{
    const FsObject stored(QStringLiteral("1"), path, 1, SyncTest::at(SyncTest::T),
        SyncTest::at(SyncTest::T), QString(), QStringLiteral("f"), QString(), QString());
    // For a path the scan did not record, map.value() yields a default-constructed object, so the
    // local side looks absent. Stored and remote are the same object, so nothing but the local
    // side can cause an action.
    SynchronizedFile file(map.value(path), stored, stored, path);
    // An empty reason means not blocked, so this can be called for every path without checking
    // first.
    file.setLocalBlocked(scanner.blockedReason(path));
    SyncAction action;
    const SyncSetting setting = SyncTest::setting(base);
    // "sub/inner.txt" has its last slash at 3 and splits into "inner.txt" and "sub". A path
    // without a slash gives -1: mid(0) is then the whole name and the folder is empty.
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    SyncActionFactory::initializeSyncAction(
        action, path.mid(slash + 1), slash < 0 ? QString() : path.left(slash), setting, file);
    // An action is worked out only if the type check answers 1; otherwise the action is returned
    // as it stands by then.
    if (file.checkTypes(action) == 1)
        file.defineAction(action, ExcludePatterns::silentList(), setting);
    return action;
}

// Builds a chain of folder names, so nested(3) is "l1/l2/l3". The number in the last name is its
// level below the synced folder, and a file placed inside lies one level deeper.
QString nested(int folders)
{
    QStringList parts;
    for (int i = 1; i <= folders; ++i)
        parts << QStringLiteral("l%1").arg(i);
    return parts.join(QLatin1Char('/'));
}

} // namespace

// The local scan: what it records, what it reports instead of leaving it out silently.
class TestLocalFolderScanner : public QObject
{
    Q_OBJECT
private:
    // Shared by all tests in the class, so each picks its own folder name; a reused name would
    // bring in another test's files.
    QTemporaryDir m_tmp;

    QString newFolder(const char* name)
    {
        // The slash at the end is part of the contract: callers append relative paths directly, as
        // in base + "a.bin".
        const QString path = m_tmp.filePath(QString::fromLatin1(name)) + QLatin1Char('/');
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase() { syncTestInitResources(); }

    void emptyAndMissingFolders()
    {
        // One scanner does both scans, so the second also shows that the state left by a good scan
        // does not hide a failed one.
        LocalFolderScanner scanner;
        QVERIFY(scanner.scan(newFolder("empty")).isEmpty());
        QCOMPARE(scanner.totalSize(), qint64(0));
        QVERIFY(!scanner.wholeFolderBlocked());

        // Has to be registered before the scan. It also works as a check, since the test fails if
        // the message never comes.
        QTest::ignoreMessage(QtCriticalMsg, "SyncState::scan: Local base dir does not exist");
        // The map is as empty as for the empty folder above. Only the blocked state tells the two
        // apart, and without it a missing folder would look like one whose files were all deleted.
        QVERIFY(scanner.scan(m_tmp.filePath("missing/")).isEmpty());
        QVERIFY(scanner.wholeFolderBlocked());
        QVERIFY(!scanner.blockedReason(QStringLiteral("any/path")).isEmpty());
    }

    void hiddenFilesAndFoldersAreRecorded()
    {
        const QString base = newFolder("hidden");
        QVERIFY(SyncTest::writeFile(base + ".DS_Store", "x"));
        QVERIFY(SyncTest::writeFile(base + ".notes", "hello"));
        QVERIFY(SyncTest::writeFile(base + "App.app/Contents/Info.plist", "<plist/>"));
        LocalFolderScanner scanner;
        const QHash<QString, FsObject> map = scanner.scan(base);
        // Each folder on the way has a record of its own, and the application bundle is walked
        // like any other folder.
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({ ".DS_Store", ".notes", "App.app", "App.app/Contents",
                "App.app/Contents/Info.plist" }));
        // The five bytes of "hello".
        QCOMPARE(map.value(".notes").size(), qint64(5));
        QVERIFY(map.value(".notes").isFile());
        QVERIFY(map.value("App.app").isDir());
        QVERIFY(map.value(".notes").localMtime().isValid());
        // The id and the checksum stay empty: the scan does not fill them in.
        QVERIFY(map.value(".notes").objectId().isEmpty());
        QVERIFY(map.value(".notes").checksum().isEmpty());
    }

    void linksAndSpecialFilesAreNotFollowedAndNotDeleted()
    {
        const QString base = newFolder("links");
        QVERIFY(SyncTest::writeFile(base + "real/inner.txt", "abc"));
        QVERIFY(QFile::link(base + "real/inner.txt", base + "filelink"));
        QVERIFY(QFile::link(base + "real", base + "dirlink"));
        QVERIFY(QFile::link(base + "nowhere", base + "broken"));
        QCOMPARE(::mkfifo(QFile::encodeName(base + "pipe").constData(), 0600), 0);
        LocalFolderScanner scanner;
        const QHash<QString, FsObject> map = scanner.scan(base);
        // None of the four odd entries is recorded, and "inner.txt" appears once, under its real
        // folder, which shows that neither link led to a second copy.
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({ "real", "real/inner.txt" }));
        // "dirlink/inner.txt" was not visited by the scan; its reason is derived from the blocked
        // link above it.
        for (const char* p : { "filelink", "dirlink", "dirlink/inner.txt", "broken", "pipe" })
            QVERIFY2(!scanner.blockedReason(QString::fromLatin1(p)).isEmpty(), p);
        QVERIFY(scanner.blockedReason(QStringLiteral("real/inner.txt")).isEmpty());
        // "dirlinkX" begins with a blocked name but is a different entry: the match has to end at
        // a whole path component.
        QVERIFY(scanner.blockedReason(QStringLiteral("dirlinkX")).isEmpty());

        // The server and the stored state still hold the linked file: nothing is deleted.
        const QString path = QStringLiteral("dirlink/inner.txt");
        const FsObject stored(QStringLiteral("1"), path, 3, SyncTest::at(SyncTest::T),
            SyncTest::at(SyncTest::T), QString(), QStringLiteral("f"), QString(), QString());
        const FsObject remote(QStringLiteral("1"), path, 3, QDateTime(), SyncTest::at(SyncTest::T),
            QString(), QStringLiteral("f"), QString(), QString());
        // The local side is an absent object, because the scan has no record for the path. Only
        // the reason set next keeps this from looking like a local deletion.
        SynchronizedFile file(map.value(path), stored, remote, path);
        file.setLocalBlocked(scanner.blockedReason(path));
        SyncAction action;
        const SyncSetting setting = SyncTest::setting(base);
        SyncActionFactory::initializeSyncAction(action, "inner.txt", "dirlink", setting, file);
        QCOMPARE(file.checkTypes(action), 1);
        QVERIFY(file.defineAction(action, ExcludePatterns::silentList(), setting));
        QCOMPARE(action.actionType(), SyncAction::NoAction);
        QCOMPARE(action.status(), SyncAction::WARN_SKIPPED);
    }

    void depthLimit()
    {
        const QString base = newFolder("deep");
        // Inside 49 folders the file itself is at level 50, the last one recorded. Inside 50
        // folders, as in the next two lines, a file is at level 51 and is left out, while the
        // folder "l50" still gets its record.
        QVERIFY(SyncTest::writeFile(base + nested(49) + "/at50.txt", "a"));
        QVERIFY(SyncTest::writeFile(base + nested(50) + "/at51.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + nested(50) + "/also51.txt", "c"));
        LocalFolderScanner scanner;
        // One pair of lines for each entry beyond the limit: the two files above.
        for (int i = 0; i < 2; ++i) {
            QTest::ignoreMessage(QtWarningMsg, "Maximum folder depth of 50 was achieved");
            // The pattern ends in "51.txt" and so fits both names, whichever order the directory
            // lists them in.
            QTest::ignoreMessage(QtDebugMsg,
                QRegularExpression("^Maximum folder depth of 50 "
                                   "was achieved for .*51\\.txt$"));
        }
        const QHash<QString, FsObject> map = scanner.scan(base);
        QVERIFY(map.contains(nested(49) + "/at50.txt"));
        QVERIFY(map.contains(nested(50)));
        QVERIFY(!map.contains(nested(50) + "/at51.txt"));
        QVERIFY(!map.contains(nested(50) + "/also51.txt"));
    }

    void decomposedNameIsKeyedInFormCWithItsDiskName()
    {
        const QString base = newFolder("nfd");
        const QString nfd = QStringLiteral("Cafe\u0301");
        const QString nfc = nfd.normalized(QString::NormalizationForm_C);
        QVERIFY(SyncTest::writeFile(base + nfd + "/Re\u0301sume\u0301.txt", "abc"));
        LocalFolderScanner scanner;
        const QHash<QString, FsObject> map = scanner.scan(base);
        // Both components change form: the key joins the composed folder name and the composed
        // file name, so normalization must reach each level of the path.
        const QString key = nfc + QStringLiteral("/R\u00e9sum\u00e9.txt");
        QVERIFY(map.contains(nfc));
        QVERIFY(map.contains(key));
        QCOMPARE(map.size(), 2);
        // The key alone would not open the file on a file system that compares names byte by byte;
        // diskPath() gives back the spelling found on disk, for the folder as well as the file.
        QCOMPARE(scanner.diskPath(key), nfd + QStringLiteral("/Re\u0301sume\u0301.txt"));
        QVERIFY(QFileInfo::exists(base + scanner.diskPath(key)));
        // A path without a differing disk name comes back unchanged, even one the scan has not
        // seen.
        QCOMPARE(scanner.diskPath(QStringLiteral("plain")), QStringLiteral("plain"));
    }

    void twoNamesWithOneKeyAreBothLeftOut()
    {
        const QString base = newFolder("clash");
        const QString nfd = QStringLiteral("Cafe\u0301.txt");
        const QString nfc = nfd.normalized(QString::NormalizationForm_C);
        // The two names differ in bytes, so a file system that keeps them apart holds two files
        // here, which a scan keyed by form C cannot represent separately.
        QVERIFY(SyncTest::writeFile(base + nfd, "decomposed"));
        QVERIFY(SyncTest::writeFile(base + nfc, "composed"));
        QVERIFY(SyncTest::writeFile(base + "other.txt", "x"));
        // Both patterns accept either spelling, since the order of the two names depends on the
        // listing. The quoted empty folder is the synced folder itself.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("LocalFolderScanner::findLocalObjects: the names 'Caf.*\\.txt' "
                               "and 'Caf.*\\.txt' in '' are the same name"));
        LocalFolderScanner scanner;
        const QHash<QString, FsObject> map = scanner.scan(base);
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()), QSet<QString>({ "other.txt" }));
        // Leaving both out without a reason would make the key look deleted; choosing one of them
        // could sync the wrong content.
        QVERIFY(!scanner.blockedReason(nfc).isEmpty());
    }

    void unreadableFolderIsReportedNotEmpty()
    {
        const QString base = newFolder("unreadable");
        QVERIFY(SyncTest::writeFile(base + "open/a.txt", "a"));
        QVERIFY(SyncTest::writeFile(base + "closed/b.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + "closed/sub/c.txt", "c"));
        HookedLister lister;
        // The failure comes from the hook and not from permission bits, so this test behaves the
        // same as root and as a normal user.
        lister.failing.insert(QStringLiteral("closed"));
        LocalFolderScanner scanner(&lister);
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("cannot list folder 'closed': Permission denied"));
        const QHash<QString, FsObject> map = scanner.scan(base);
        QVERIFY(map.contains("open/a.txt"));
        // The folder has its record because its parent could be listed; its contents are what is
        // unknown.
        QVERIFY(map.contains("closed"));
        QVERIFY(!map.contains("closed/b.txt"));
        // Only "closed" was marked as failing. The file two levels down is covered because a block
        // reaches everything below it.
        for (const char* p : { "closed", "closed/b.txt", "closed/sub/c.txt" })
            QVERIFY2(!scanner.blockedReason(QString::fromLatin1(p)).isEmpty(), p);
        QVERIFY(scanner.blockedReason("open/a.txt").isEmpty());

        // A stored and remote file inside it is neither deleted remotely nor downloaded.
        const QString path = QStringLiteral("closed/b.txt");
        const FsObject stored(QStringLiteral("1"), path, 1, SyncTest::at(SyncTest::T),
            SyncTest::at(SyncTest::T), QString(), QStringLiteral("f"), QString(), QString());
        SynchronizedFile file(FsObject(), stored, stored, path);
        file.setLocalBlocked(scanner.blockedReason(path));
        SyncAction action;
        const SyncSetting setting = SyncTest::setting(base);
        SyncActionFactory::initializeSyncAction(action, "b.txt", "closed", setting, file);
        QVERIFY(file.defineAction(action, ExcludePatterns::silentList(), setting));
        QCOMPARE(action.actionType(), SyncAction::NoAction);
        QCOMPARE(action.reasons(), QStringLiteral("(S) skipped: local folder cannot be read"));
    }

    // Folders the scanning user may not read or search, on the real file system, as an
    // unprivileged user (as root through setpriv, so that this runs in CI too): blocked with
    // everything below them, never taken for empty.
    void permissionsOnDisk_data()
    {
        QTest::addColumn<QString>("target"); // relative folder, empty for the synced folder
        QTest::addColumn<int>("mode");
        QTest::newRow("no access") << "closed" << 0000;
        // Search permission lets a known name be reached, read permission lets the names be
        // listed. With 0333 the listing fails; with 0444 the names can be read but the entries
        // cannot be looked at. A scan needs both.
        QTest::newRow("searchable, not readable") << "closed" << 0333;
        QTest::newRow("readable, not searchable") << "closed" << 0444;
        QTest::newRow("nested readable, not searchable") << "closed/sub" << 0444;
        QTest::newRow("synced folder readable, not searchable") << "" << 0444;
        QTest::newRow("synced folder searchable, not readable") << "" << 0333;
    }

    void permissionsOnDisk()
    {
        QFETCH(QString, target);
        QFETCH(int, mode);
        // A separate folder is needed because the class's own temporary folder is created for its
        // owner alone, and the unprivileged child could not pass through it.
        QTemporaryDir top(QStringLiteral("/tmp/orbscanXXXXXX"));
        QVERIFY(top.isValid());
        const QString base = top.path() + QStringLiteral("/safe/");
        QVERIFY(SyncTest::writeFile(base + "closed/b.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + "closed/sub/c.txt", "c"));
        QVERIFY(SyncTest::writeFile(base + "open.txt", "o"));
        // Everything starts out open to all, the temporary folder above included, so the one mode
        // set below is the only obstacle the child meets.
        for (const QString& p : { top.path(), base, base + "closed", base + "closed/sub" })
            QVERIFY(setMode(p, 0755));
        for (const QString& p :
            { base + "open.txt", base + "closed/b.txt", base + "closed/sub/c.txt" })
            QVERIFY(setMode(p, 0644));
        const QString folder = base + target;
        QVERIFY(setMode(folder, mode_t(mode)));
        ScanResult result;
        const bool scanned = scanAsUnprivileged(base, &result);
        // Restored before any result is checked: a failing check leaves the function at once, and
        // the temporary folder might then not be removable.
        QVERIFY(setMode(folder, 0755));
        QVERIFY(scanned);

        if (target.isEmpty()) {
            QVERIFY(!result.whole.isEmpty());
            QVERIFY(result.records.isEmpty());
            return;
        }
        QVERIFY(result.whole.isEmpty());
        QCOMPARE(result.blocked.value(target), QStringLiteral("local folder cannot be read"));
        // One block for the folder, not one per entry, even with mode 0444, where the names inside
        // can be listed and each look at them fails.
        QCOMPARE(result.blocked.size(), 1);
        // The folder itself is seen from its parent; nothing inside it is.
        QSet<QString> expected { "open.txt", "closed" };
        // Here "closed" itself is readable, so its file and the blocked subfolder are recorded
        // too; "closed/sub/c.txt" stays out.
        if (target == QLatin1String("closed/sub"))
            expected += QSet<QString> { "closed/b.txt", "closed/sub" };
        QCOMPARE(result.records, expected);
    }

    // A folder that changes between the listing of its parent and its opening: never followed
    // into a link, never taken for empty or deleted.
    void folderChangedBeforeItIsOpenedIsBlocked_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        // One reason covers the three cases in which the name still exists but no longer is the
        // folder that was listed; a name that is gone gets its own.
        const QString replaced = QStringLiteral("local folder was replaced during the scan");
        QTest::newRow("link to a folder outside") << "outside" << replaced;
        QTest::newRow("link to a folder inside") << "inside" << replaced;
        QTest::newRow("file") << "file" << replaced;
        QTest::newRow("moved away")
            << "moved" << QStringLiteral("local folder vanished during the scan");
    }

    void folderChangedBeforeItIsOpenedIsBlocked()
    {
        QFETCH(QString, change);
        QFETCH(QString, reason);
        QTemporaryDir top(m_tmp.filePath(QStringLiteral("swapXXXXXX")));
        QVERIFY(top.isValid());
        const QString base = top.filePath(QStringLiteral("safe/"));
        const QString outside = top.filePath(QStringLiteral("outside"));
        QVERIFY(SyncTest::writeFile(base + "sub/inner.txt", "i"));
        QVERIFY(SyncTest::writeFile(base + "keep/k.txt", "k"));
        QVERIFY(SyncTest::writeFile(outside + "/secret.txt", "s"));

        HookedLister lister;
        bool changed = false;
        // Called for "keep" as well, so the hook acts on "sub" alone.
        lister.beforeOpen = [&](const QString& path) {
            if (path != QLatin1String("sub"))
                return;
            // The real folder moves out of the synced tree first, which frees its name for the
            // replacement. For "moved" none of the branches below applies and the name stays
            // absent.
            changed = QDir().rename(base + "sub", top.filePath(QStringLiteral("moved")));
            if (change == QLatin1String("outside"))
                changed = changed && QFile::link(outside, base + "sub");
            else if (change == QLatin1String("inside"))
                changed = changed && QFile::link(base + "keep", base + "sub");
            else if (change == QLatin1String("file"))
                changed = changed && SyncTest::writeFile(base + "sub", "now a file");
        };
        LocalFolderScanner scanner(&lister);
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("cannot open folder 'sub': ") + reason));
        const QHash<QString, FsObject> map = scanner.scan(base);
        // Guards against a hook that did not run or a step that failed, in which case the checks
        // below would not be about a swapped folder.
        QVERIFY(changed);
        // "sub" is recorded because it was still a folder when looked at. Had a link been
        // followed, "sub/k.txt" or "sub/secret.txt" would appear here.
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({ "sub", "keep", "keep/k.txt" }));
        QCOMPARE(scanner.blockedReason(QStringLiteral("sub")), reason);
        QCOMPARE(scanner.blockedReason(QStringLiteral("sub/inner.txt")), reason);
        // This name exists only in the outside folder, yet it gets the same reason: the block does
        // not depend on what lies below.
        QCOMPARE(scanner.blockedReason(QStringLiteral("sub/secret.txt")), reason);

        // The stored and remote file inside is neither deleted remotely nor downloaded.
        const SyncAction action
            = decideStoredFile(scanner, map, base, QStringLiteral("sub/inner.txt"));
        QCOMPARE(action.actionType(), SyncAction::NoAction);
        QCOMPARE(action.status(), SyncAction::WARN_SKIPPED);
        QCOMPARE(action.reasons(), QStringLiteral("(S) skipped: ") + reason);
        // The refused open was not counted, so 0 means the root and "keep" were closed despite the
        // failure between them.
        QCOMPARE(lister.openNow, 0);
    }

    // An entry that is listed but gone when it is looked at (renamed or removed during the
    // scan): blocked, so that its remote copy is not trashed.
    void entryVanishingBeforeItsLookIsBlocked_data()
    {
        QTest::addColumn<QString>("victim");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("stored"); // a stored and remote file that must stay
        QTest::newRow("file renamed") << "docs/a.txt" << false << "docs/a.txt";
        QTest::newRow("file removed") << "docs/a.txt" << true << "docs/a.txt";
        // The folder is what vanishes, while the decision is asked for a file inside it, so the
        // reason has to be inherited.
        QTest::newRow("folder renamed") << "docs/sub" << false << "docs/sub/x.txt";
    }

    void entryVanishingBeforeItsLookIsBlocked()
    {
        QFETCH(QString, victim);
        QFETCH(bool, remove);
        QFETCH(QString, stored);
        QTemporaryDir top(m_tmp.filePath(QStringLiteral("goneXXXXXX")));
        QVERIFY(top.isValid());
        const QString base = top.filePath(QStringLiteral("safe/"));
        QVERIFY(SyncTest::writeFile(base + "docs/a.txt", "a"));
        QVERIFY(SyncTest::writeFile(base + "docs/b.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + "docs/sub/x.txt", "x"));

        HookedLister lister;
        bool changed = false;
        // Runs once the name has been listed but before its type and size are read. Renaming moves
        // the entry out of the synced folder, so the scan cannot meet it again under its new name.
        lister.beforeStat = [&](const QString& path) {
            if (path != victim)
                return;
            changed = remove ? QFile::remove(base + victim)
                             : QDir().rename(base + victim, top.filePath(QStringLiteral("away")));
        };
        LocalFolderScanner scanner(&lister);
        const QHash<QString, FsObject> map = scanner.scan(base);
        QVERIFY(changed);
        QVERIFY(map.contains(QStringLiteral("docs/b.txt")));
        // No record at all, unlike a folder swapped before its opening: here the look itself
        // failed, so not even the kind of the entry is known.
        QVERIFY(!map.contains(victim));
        const QString reason = QStringLiteral("local entry vanished during the scan");
        QCOMPARE(scanner.blockedReason(victim), reason);
        QCOMPARE(scanner.blockedReason(stored), reason);
        QVERIFY(scanner.blockedReason(QStringLiteral("docs/b.txt")).isEmpty());

        const SyncAction action = decideStoredFile(scanner, map, base, stored);
        QCOMPARE(action.actionType(), SyncAction::NoAction);
        QCOMPARE(action.status(), SyncAction::WARN_SKIPPED);
        QCOMPARE(action.reasons(), QStringLiteral("(S) skipped: ") + reason);
    }

    // Only the folders on the walk's current path are open, however wide the tree, and a very
    // deep tree stops at a fixed number of open folders; every folder is closed afterwards.
    void openFoldersStayBounded()
    {
        const QString wide = newFolder("wide");
        for (int i = 0; i < 150; ++i)
            QVERIFY(SyncTest::writeFile(wide + QStringLiteral("w%1/sub/f.txt").arg(i), "f"));
        HookedLister lister;
        LocalFolderScanner scanner(&lister);
        const int before = openDescriptors();
        // Each of the 150 branches gives three records: "w0", "w0/sub" and "w0/sub/f.txt", so 450
        // in all.
        QCOMPARE(scanner.scan(wide).size(), 450);
        // The synced folder, one "w" folder and its "sub". Opening all siblings before going down
        // would give at least 150.
        QCOMPARE(lister.openMost, 3);
        QCOMPARE(lister.openNow, 0);

        // A few levels more than the walk may open, so the stop is caused by the limit and not by
        // the end of the tree.
        const int levels = LocalFolderScanner::MAX_OPEN_FOLDERS + 6;
        const QString deep = newFolder("verydeep");
        QVERIFY(SyncTest::writeFile(deep + nested(levels) + "/bottom.txt", "b"));
        // The entries from level 50 to the last walked level are logged, not recorded.
        for (int level = LocalFolderScanner::MAX_FOLDER_LEVEL;
             level < LocalFolderScanner::MAX_OPEN_FOLDERS; ++level) {
            // The level counts the folder being listed and the message names its entry, so level
            // 50 expects "/l51". The synced folder takes one of the open places, so the deepest
            // folder opened is one level short of MAX_OPEN_FOLDERS, and the last entry logged has
            // exactly that number.
            QTest::ignoreMessage(QtWarningMsg, "Maximum folder depth of 50 was achieved");
            QTest::ignoreMessage(QtDebugMsg,
                QRegularExpression(QStringLiteral("^Maximum folder depth of 50 was achieved "
                                                  "for .*/l%1'?$")
                                       .arg(level + 1)));
        }
        // The folder at that level is seen in its parent's listing but not opened, so "bottom.txt"
        // is never reached and no message is expected for it.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("folders nested deeper than %1 levels are not "
                                              "walked: '.*/l%1'")
                                   .arg(LocalFolderScanner::MAX_OPEN_FOLDERS)));
        HookedLister deepLister;
        LocalFolderScanner deepScanner(&deepLister);
        const QHash<QString, FsObject> map = deepScanner.scan(deep);
        // The recorded folders are "l1" to "l50", one per level; the walk goes on below them
        // without adding records.
        QCOMPARE(map.size(), LocalFolderScanner::MAX_FOLDER_LEVEL);
        QVERIFY(map.contains(nested(LocalFolderScanner::MAX_FOLDER_LEVEL)));
        // Equality shows both sides: the walk does reach the limit and does not go past it.
        QCOMPARE(deepLister.openMost, LocalFolderScanner::MAX_OPEN_FOLDERS);
        QCOMPARE(deepLister.openNow, 0);

        // The real lister leaves no descriptor behind either.
        LocalFolderScanner plain;
        plain.scan(wide);
        QCOMPARE(openDescriptors(), before);
    }

    void totalSizeCountsFilesAndFolders()
    {
        const QString base = newFolder("sizes");
        QVERIFY(SyncTest::writeFile(base + "a.bin", QByteArray(1000, 'a')));
        QVERIFY(SyncTest::writeFile(base + "d/b.bin", QByteArray(234, 'b')));
        QVERIFY(SyncTest::writeFile(base + "d/e/c.bin", QByteArray(5, 'c')));
        LocalFolderScanner scanner;
        scanner.scan(base);
        // Python's own walk, sizes of the entries themselves as the file system reports them.
        QProcess py;
        // Adds up folders and files but not the starting folder, and lstat does not follow links,
        // which is the sum the scanner is expected to report.
        py.start(QStringLiteral("/usr/bin/python3"),
            { "-c",
                "import os,sys\nt=0\nfor r,ds,fs in os.walk(sys.argv[1]):\n for n in ds+fs:\n"
                "  t+=os.lstat(os.path.join(r,n)).st_size\nprint(t)",
                base });
        QVERIFY(py.waitForFinished(60000));
        QCOMPARE(scanner.totalSize(), py.readAllStandardOutput().trimmed().toLongLong());
        // The files alone make 1000 + 234 + 5 = 1239 bytes; anything above that comes from the
        // sizes of "d" and "d/e" themselves.
        QVERIFY(scanner.totalSize() > 1239);
    }
};

// A child started by permissionsOnDisk only scans and prints; otherwise the tests run.
int main(int argc, char** argv)
{
    // Checked before the application object is made, because childMain() creates its own and a
    // process may have only one.
    if (!qEnvironmentVariableIsEmpty(CHILD_VARIABLE))
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestLocalFolderScanner test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_localfolderscanner.moc"
