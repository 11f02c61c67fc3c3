#include "childrun.h"
#include "syncfault.h"
#include "synctestsupport.h"

#include "core/fileutil.h"
#include "sync/localfilesystem.h"
#include "unprivilegedchild.h"

#include <QDirIterator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The synced folder on the real disk: what the walk reaches and what it refuses.
class TestLocalFileSystem : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString root;

    bool put(const QString& rel, const QByteArray& content = "x")
    {
        return SyncTest::writeFile(root + "/" + rel, content);
    }

    // syncEntries of the entries in a child with the environment (the syncs' faults
    // preloaded), the file system taken as synced as a whole or entry by entry: the entries
    // that failed, each as "failed '<path>' <errno>", sorted.
    QStringList syncEntriesInChild(
        bool whole, const QStringList& entries, const QProcessEnvironment& environment) const
    {
        const ChildRun::Result child = ChildRun::run(
            QStringList { QStringLiteral("--sync-entries"), root, whole ? "whole" : "each" }
                + entries,
            environment);
        QStringList lines = child.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (child.exitCode != 0 || lines.isEmpty() || lines.takeLast() != QLatin1String("synced"))
            return { "the child failed: " + child.output };
        return lines.filter(QRegularExpression(QStringLiteral("^failed ")));
    }

private slots:
    void init()
    {
        root = tmp.path() + "/safe";
        QDir(root).removeRecursively();
        QVERIFY(QDir().mkpath(root));
    }

    void statReportsWhatIsThere_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("kind");
        QTest::newRow("the folder itself") << "" << 0 << int(DirEntry::Dir);
        QTest::newRow("a file") << "d/a.txt" << 0 << int(DirEntry::File);
        QTest::newRow("doubled slashes") << "/d//a.txt" << 0 << int(DirEntry::File);
        QTest::newRow("a link, not followed") << "link" << 0 << int(DirEntry::Link);
        QTest::newRow("a pipe") << "pipe" << 0 << int(DirEntry::Special);
        QTest::newRow("missing") << "d/b.txt" << ENOENT << 0;
        QTest::newRow("below a link") << "link/a.txt" << ELOOP << 0;
        QTest::newRow("below a file") << "d/a.txt/x" << ENOTDIR << 0;
        QTest::newRow("parent component") << "d/../d/a.txt" << EINVAL << 0;
        QTest::newRow("current component") << "./d/a.txt" << EINVAL << 0;
    }

    void statReportsWhatIsThere()
    {
        QFETCH(QString, path);
        QFETCH(int, error);
        QFETCH(int, kind);
        QVERIFY(put("d/a.txt", "abc"));
        QVERIFY(QFile::link(root + "/d", root + "/link"));
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/pipe").constData(), 0600), 0);
        LocalFileSystem fs(root);
        DirEntry entry;
        QCOMPARE(fs.stat(path, entry), error);
        if (!error)
            QCOMPARE(int(entry.kind), kind);
    }

    // Only a regular file is removed, and never through a link.
    void removeFileRemovesOnlyARegularFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("error");
        QTest::newRow("a file") << "d/a.txt" << 0;
        QTest::newRow("a folder") << "d" << EPERM;
        QTest::newRow("a link") << "link" << EPERM;
        QTest::newRow("a pipe") << "pipe" << EPERM;
        QTest::newRow("below a link") << "link/a.txt" << ELOOP;
        QTest::newRow("missing") << "d/b.txt" << ENOENT;
        QTest::newRow("parent component") << "d/../d/a.txt" << EINVAL;
    }

    void removeFileRemovesOnlyARegularFile()
    {
        QFETCH(QString, path);
        QFETCH(int, error);
        QVERIFY(put("d/a.txt", "abc"));
        QVERIFY(QFile::link(root + "/d", root + "/link"));
        QCOMPARE(::mkfifo(QFile::encodeName(root + "/pipe").constData(), 0600), 0);
        LocalFileSystem fs(root);
        QCOMPARE(fs.removeFile(path), error);
        QCOMPARE(QFileInfo::exists(root + "/d/a.txt"), error != 0);
        QVERIFY(QFileInfo(root + "/d").isDir());
        QVERIFY(QFileInfo(root + "/link").isSymLink());
    }

    // Keys are in composed form; a name on disk in another form is found through its key,
    // but never when two names on disk share the key.
    void namesInAnotherUnicodeForm()
    {
        const QString composed = QStringLiteral("\u1e69.txt"); // s with dot below and above
        const QString canonical = QStringLiteral("s\u0323\u0307.txt");
        const QString reordered = QStringLiteral("s\u0307\u0323.txt");
        QCOMPARE(canonical.normalized(QString::NormalizationForm_C), composed);
        QCOMPARE(reordered.normalized(QString::NormalizationForm_C), composed);
        LocalFileSystem fs(root);
        QVERIFY(put(canonical, "one"));
        DirEntry entry;
        QCOMPARE(fs.stat(composed, entry), 0);
        QCOMPARE(entry.name, canonical);
        QString disk;
        QCOMPARE(fs.diskPath(composed, disk), 0);
        QCOMPARE(disk, root + "/" + canonical);
        QVERIFY(put(reordered, "two"));
        QCOMPARE(fs.stat(composed, entry), ENOTUNIQ);
        QCOMPARE(fs.rename(composed, "x.txt"), ENOTUNIQ);
        QCOMPARE(fs.makeDir(composed), ENOTUNIQ);
        // an exact name wins
        QVERIFY(put(composed, "three"));
        QCOMPARE(fs.stat(composed, entry), 0);
        QCOMPARE(entry.name, composed);
    }

    void listingShowsEveryKind()
    {
        QVERIFY(put("d/a.txt"));
        QVERIFY(QDir().mkpath(root + "/d/sub"));
        QVERIFY(QFile::link(root + "/d/a.txt", root + "/d/link"));
        const QByteArray undecodable = QFile::encodeName(root + "/d/") + QByteArray("bad\xff");
        const int fd = ::open(undecodable.constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        // Qt cannot remove a name it cannot decode: the test does
        struct Unlink
        {
            QByteArray path;
            ~Unlink() { ::unlink(path.constData()); }
        } cleanup { undecodable };
        LocalFileSystem fs(root);
        QList<DirEntry> entries;
        QCOMPARE(fs.list("d", entries), 0);
        QMap<int, int> kinds;
        for (const DirEntry& e : entries)
            kinds[int(e.kind)]++;
        QCOMPARE(entries.size(), 4);
        QCOMPARE(kinds.value(DirEntry::File), 1);
        QCOMPARE(kinds.value(DirEntry::Dir), 1);
        QCOMPARE(kinds.value(DirEntry::Link), 1);
        QCOMPARE(kinds.value(DirEntry::Undecodable), 1);
        QCOMPARE(fs.list("d/link", entries), ELOOP);
        QVERIFY(entries.isEmpty());
    }

    void renameNeverReplaces()
    {
        QVERIFY(put("a.txt", "a"));
        QVERIFY(put("b.txt", "b"));
        QVERIFY(QDir().mkpath(root + "/d1/x"));
        QVERIFY(QDir().mkpath(root + "/d2"));
        LocalFileSystem fs(root);
        QCOMPARE(fs.rename("a.txt", "b.txt"), EEXIST);
        QCOMPARE(fs.rename("d2", "d1"), EEXIST);
        QCOMPARE(fs.rename("a.txt", "d2"), EEXIST);
        QCOMPARE(fs.rename("a.txt", "d1/x/c.txt"), 0);
        QCOMPARE(fs.rename("missing", "z"), ENOENT);
        DirEntry entry;
        QCOMPARE(fs.stat("b.txt", entry), 0);
        QCOMPARE(entry.size, qint64(1));
        QCOMPARE(fs.stat("d1/x/c.txt", entry), 0);
    }

    // A folder's names are synced through the same walk as every other call: a folder below
    // a link, a missing one or a path out of the synced folder is refused.
    void syncFolderWalksAsEveryCall_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("error");
        QTest::newRow("the synced folder itself") << "" << 0;
        QTest::newRow("a folder") << "d/e" << 0;
        QTest::newRow("missing") << "d/x" << ENOENT;
        QTest::newRow("a link to a folder") << "link" << ELOOP;
        QTest::newRow("a file") << "d/a.txt" << ENOTDIR;
        QTest::newRow("parent component") << "d/.." << EINVAL;
    }

    void syncFolderWalksAsEveryCall()
    {
        QFETCH(QString, folder);
        QFETCH(int, error);
        QVERIFY(put("d/a.txt") && QDir().mkpath(root + "/d/e"));
        QVERIFY(QFile::link(root + "/d", root + "/link"));
        LocalFileSystem fs(root);
        QCOMPARE(fs.syncFolder(folder), error);
    }

    // In a folder that may be passed and written but not read, a new folder or a rename can be
    // made, but its name cannot be synced: that is an error, not a success.
    void namesThatCannotBeSyncedAreAnError()
    {
        // The superuser may read every folder: the calls run as an unprivileged user.
        QTemporaryDir open;
        QVERIFY(open.isValid());
        const QString safe = open.path() + "/safe";
        QVERIFY(SyncTest::writeFile(safe + "/p/a.txt", "a"));
        QVERIFY(testsupport::giveToChild(open.path()));
        QVERIFY(QFile::setPermissions(safe + "/p", QFile::WriteOwner | QFile::ExeOwner));
        const testsupport::ChildResult child
            = testsupport::runChild("makeDirAndSync", { safe, "p/new", "p" });
        QFile::setPermissions(safe + "/p", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY2(child.ran, child.output.constData());
        QCOMPARE(child.output.trimmed(), QByteArray("makeDir 13 syncFolder 13"));
        QVERIFY(QFileInfo(safe + "/p/new").isDir()); // made, but not on disk for sure
    }

    // The folder itself is never trashed or removed.
    void theFolderItselfIsNoTarget()
    {
        int calls = 0;
        LocalFileSystem fs(root, [&calls](const QString&) { return ++calls > 0; });
        QCOMPARE(fs.moveToTrash(""), EINVAL);
        QCOMPARE(fs.moveToTrash("/"), EINVAL);
        QCOMPARE(fs.removeEmptyDir(""), EINVAL);
        QCOMPARE(fs.rename("", "x"), EINVAL);
        QCOMPARE(calls, 0);
        QVERIFY(QFileInfo(root).isDir());
    }

    // The user's trash (the freedesktop trash of the test's own home folder).
    void defaultTrashIsTheUsersTrash()
    {
        QVERIFY(QDir().mkpath(QDir::homePath())); // the test's private home
        QTemporaryDir home(QDir::homePath() + "/safe-XXXXXX");
        QVERIFY(home.isValid());
        QVERIFY(SyncTest::writeFile(home.path() + "/d/gone.txt", "bye"));
        LocalFileSystem fs(home.path());
        QCOMPARE(fs.moveToTrash("d/gone.txt"), 0);
        QVERIFY(!QFileInfo::exists(home.path() + "/d/gone.txt"));
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + "/Trash/files";
        bool found = false;
        QDirIterator it(trash, { "gone*.txt" }, QDir::Files);
        while (it.hasNext()) {
            QFile f(it.next());
            found = found || (f.open(QIODevice::ReadOnly) && f.readAll() == "bye");
        }
        QVERIFY2(found, qPrintable(trash));
    }

    // What the entries found by a run are made durable with: one sync of the file system where
    // it writes out everything, else an fsync of each entry and of its folder. Each row runs
    // syncEntries in a child whose syncs below the synced folder fail as asked (the preloaded
    // library syncfault), with the file system taken as synced as a whole or not. A failed sync
    // fails the entries it decides: a file's only that file, a folder's every entry it holds,
    // the file system's every entry on it.
    void syncEntriesAnswersWhatTheSyncsAnswer_data() { SyncFault::addOutcomeRows(); }

    void syncEntriesAnswersWhatTheSyncsAnswer()
    {
        QFETCH(bool, whole);
        QFETCH(QString, folders);
        QFETCH(QString, files);
        QFETCH(int, error);
        QVERIFY(put("d/a.txt") && put("d/e/b.txt") && put("top.txt"));
        // a gone entry, or one in a gone folder, is passed over, unless the sync of the folder or
        // file system it would be in fails; the synced folder itself is the empty path
        const QStringList entries { "d/a.txt", "d/e", "d/e/b.txt", "top.txt", "d/gone.txt",
            "gone/x.txt", "" };
        QStringList expected;
        if (error && !whole && folders.isEmpty())
            expected = QStringList { "d/a.txt", "d/e/b.txt", "top.txt" };
        else if (error)
            expected = QStringList { "", "d/a.txt", "d/e", "d/e/b.txt", "d/gone.txt", "top.txt" };
        const QString failure = QString::number(error);
        for (QString& path : expected)
            path = QStringLiteral("failed '%1' %2").arg(path, failure);
        QCOMPARE(syncEntriesInChild(whole, entries, SyncFault::environment(root, folders, files)),
            expected);
    }

    // One entry whose sync fails, or a folder's, fails only what it decides; an entry below a
    // file is not there (ENOTDIR) and below a link is outside the folder (ELOOP, alone).
    void anEntryThatCannotBeSyncedFailsAlone_data()
    {
        QTest::addColumn<QString>("under"); // where the syncs fail
        QTest::addColumn<QString>("folders");
        QTest::addColumn<QString>("files");
        QTest::addColumn<QStringList>("expected");
        const QString eio = QStringLiteral("EIO");
        QTest::newRow("a file's sync fails")
            << "d/a.txt" << QString() << eio << QStringList { "failed 'd/a.txt' 5" };
        QTest::newRow("a folder's sync fails")
            << "d/e" << eio << QString()
            << QStringList { "failed 'd/e' 5", "failed 'd/e/b.txt' 5" };
        QTest::newRow("nothing fails") << "none" << eio << eio << QStringList();
    }

    void anEntryThatCannotBeSyncedFailsAlone()
    {
        QFETCH(QString, under);
        QFETCH(QString, folders);
        QFETCH(QString, files);
        QFETCH(QStringList, expected);
        QVERIFY(put("d/a.txt") && put("d/e/b.txt") && put("top.txt") && put("f"));
        QVERIFY(QFile::link(root + "/d", root + "/l"));
        const QStringList entries { "d", "d/a.txt", "d/e", "d/e/b.txt", "top.txt", "f", "f/x.txt",
            "f/y/z.txt", "l/a.txt" };
        expected << QStringLiteral("failed 'l/a.txt' %1").arg(ELOOP);
        expected.sort();
        QCOMPARE(syncEntriesInChild(false, entries,
                     SyncFault::environment(root + QLatin1Char('/') + under, folders, files)),
            expected);
    }

    // Entry by entry, each folder is synced once, however many of the entries it holds or is,
    // and each file once.
    void eachFolderIsSyncedOnce()
    {
        QVERIFY(put("d/a.txt") && put("d/e/b.txt") && put("d/e/c.txt") && put("top.txt"));
        const QString log = tmp.filePath(QStringLiteral("syncs.log"));
        QFile::remove(log);
        QProcessEnvironment environment = SyncFault::environment(root, QString());
        environment.insert(QStringLiteral("ORB_SYNC_FAULT_LOG"), log);
        QCOMPARE(
            syncEntriesInChild(false,
                { "", "d", "d/a.txt", "d/e", "d/e/b.txt", "d/e/c.txt", "top.txt" }, environment),
            QStringList());
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList syncs = QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
        syncs.sort();
        const QString r = root;
        QCOMPARE(syncs,
            QStringList({ "fsync " + r, "fsync " + r + "/d", "fsync " + r + "/d/a.txt",
                "fsync " + r + "/d/e", "fsync " + r + "/d/e/b.txt", "fsync " + r + "/d/e/c.txt",
                "fsync " + r + "/top.txt" }));
    }
};

// The operations a test runs as an unprivileged user (see unprivilegedchild.h).
static int childMain(int argc, char** argv)
{
    if (QByteArray(argv[0]) == "makeDirAndSync" && argc == 4) {
        LocalFileSystem fs(QFile::decodeName(argv[1]));
        const int made = fs.makeDir(QFile::decodeName(argv[2]));
        const int synced = fs.syncFolder(QFile::decodeName(argv[3]));
        std::printf("makeDir %d syncFolder %d\n", made, synced);
        return 0;
    }
    return 2;
}

// A child with the syncs' faults preloaded: syncEntries of the given entries, with the file
// system taken as synced as a whole or entry by entry; prints a line "failed '<path>' <errno>"
// per entry that failed, sorted, then "synced".
static int syncEntriesMain(int argc, char** argv)
{
    const bool whole = std::strcmp(argv[1], "whole") == 0;
    FileUtil::setSyncsWholeFileSystem([whole](int) { return whole; });
    QStringList paths;
    for (int i = 2; i < argc; ++i)
        paths << QFile::decodeName(argv[i]);
    LocalFileSystem fs(QFile::decodeName(argv[0]));
    const QHash<QString, int> failed = fs.syncEntries(paths);
    QStringList lines;
    for (auto it = failed.cbegin(); it != failed.cend(); ++it)
        lines << QStringLiteral("failed '%1' %2").arg(it.key()).arg(it.value());
    lines.sort();
    for (const QString& line : std::as_const(lines))
        std::printf("%s\n", qPrintable(line));
    std::printf("synced\n");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--sync-entries") == 0)
        return syncEntriesMain(argc - 2, argv + 2);
    return testsupport::testMain<TestLocalFileSystem>(argc, argv, childMain);
}
#include "tst_localfilesystem.moc"
