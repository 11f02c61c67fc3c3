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

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The real file system, except that the folders named here cannot be listed.
class FailingLister : public IDirectoryLister
{
public:
    QSet<QString> failing;
    PosixDirectoryLister real;
    bool list(const QString& folder, QList<DirEntry>& entries, QString* error) override
    {
        if (failing.contains(QDir::cleanPath(folder))) {
            *error = QStringLiteral("Permission denied");
            return false;
        }
        return real.list(folder, entries, error);
    }
};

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
    QTemporaryDir m_tmp;

    QString newFolder(const char* name)
    {
        const QString path = m_tmp.filePath(QString::fromLatin1(name)) + QLatin1Char('/');
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase() { syncTestInitResources(); }

    void emptyAndMissingFolders()
    {
        LocalFolderScanner scanner;
        QVERIFY(scanner.scan(newFolder("empty")).isEmpty());
        QCOMPARE(scanner.totalSize(), qint64(0));
        QVERIFY(!scanner.wholeFolderBlocked());

        QTest::ignoreMessage(QtCriticalMsg, "SyncState::scan: Local base dir does not exist");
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
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({ ".DS_Store", ".notes", "App.app", "App.app/Contents",
                "App.app/Contents/Info.plist" }));
        QCOMPARE(map.value(".notes").size(), qint64(5));
        QVERIFY(map.value(".notes").isFile());
        QVERIFY(map.value("App.app").isDir());
        QVERIFY(map.value(".notes").localMtime().isValid());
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
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({ "real", "real/inner.txt" }));
        for (const char* p : { "filelink", "dirlink", "dirlink/inner.txt", "broken", "pipe" })
            QVERIFY2(!scanner.blockedReason(QString::fromLatin1(p)).isEmpty(), p);
        QVERIFY(scanner.blockedReason(QStringLiteral("real/inner.txt")).isEmpty());
        QVERIFY(scanner.blockedReason(QStringLiteral("dirlinkX")).isEmpty());

        // The server and the stored state still hold the linked file: nothing is deleted.
        const QString path = QStringLiteral("dirlink/inner.txt");
        const FsObject stored(QStringLiteral("1"), path, 3, SyncTest::at(SyncTest::T),
            SyncTest::at(SyncTest::T), QString(), QStringLiteral("f"), QString(), QString());
        const FsObject remote(QStringLiteral("1"), path, 3, QDateTime(), SyncTest::at(SyncTest::T),
            QString(), QStringLiteral("f"), QString(), QString());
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
        QVERIFY(SyncTest::writeFile(base + nested(49) + "/at50.txt", "a"));
        QVERIFY(SyncTest::writeFile(base + nested(50) + "/at51.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + nested(50) + "/also51.txt", "c"));
        LocalFolderScanner scanner;
        // One pair of lines for each entry beyond the limit: the two files above.
        for (int i = 0; i < 2; ++i) {
            QTest::ignoreMessage(QtWarningMsg, "Maximum folder depth of 50 was achieved");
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
        const QString key = nfc + QStringLiteral("/R\u00e9sum\u00e9.txt");
        QVERIFY(map.contains(nfc));
        QVERIFY(map.contains(key));
        QCOMPARE(map.size(), 2);
        QCOMPARE(scanner.diskPath(key), nfd + QStringLiteral("/Re\u0301sume\u0301.txt"));
        QVERIFY(QFileInfo::exists(base + scanner.diskPath(key)));
        QCOMPARE(scanner.diskPath(QStringLiteral("plain")), QStringLiteral("plain"));
    }

    void twoNamesWithOneKeyAreBothLeftOut()
    {
        const QString base = newFolder("clash");
        const QString nfd = QStringLiteral("Cafe\u0301.txt");
        const QString nfc = nfd.normalized(QString::NormalizationForm_C);
        QVERIFY(SyncTest::writeFile(base + nfd, "decomposed"));
        QVERIFY(SyncTest::writeFile(base + nfc, "composed"));
        QVERIFY(SyncTest::writeFile(base + "other.txt", "x"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("LocalFolderScanner::findLocalObjects: the names 'Caf.*\\.txt' "
                               "and 'Caf.*\\.txt' in '' are the same name"));
        LocalFolderScanner scanner;
        const QHash<QString, FsObject> map = scanner.scan(base);
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()), QSet<QString>({ "other.txt" }));
        QVERIFY(!scanner.blockedReason(nfc).isEmpty());
    }

    void unreadableFolderIsReportedNotEmpty()
    {
        const QString base = newFolder("unreadable");
        QVERIFY(SyncTest::writeFile(base + "open/a.txt", "a"));
        QVERIFY(SyncTest::writeFile(base + "closed/b.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + "closed/sub/c.txt", "c"));
        FailingLister lister;
        lister.failing.insert(QDir::cleanPath(base + "closed"));
        LocalFolderScanner scanner(&lister);
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("cannot list folder 'closed': Permission denied"));
        const QHash<QString, FsObject> map = scanner.scan(base);
        QVERIFY(map.contains("open/a.txt"));
        QVERIFY(map.contains("closed"));
        QVERIFY(!map.contains("closed/b.txt"));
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

    // The real file system, scanned by a child process that runs as an unprivileged user
    // (root reads every folder, so the parent cannot see the refusal itself).
    void unreadableFolderOnDiskAsUnprivilegedUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to drop to an unprivileged user in a child process");
        QTemporaryDir top(QStringLiteral("/tmp/orbscanXXXXXX"));
        QVERIFY(top.isValid());
        const QString base = top.path() + QStringLiteral("/safe/");
        QVERIFY(SyncTest::writeFile(base + "closed/b.txt", "b"));
        QVERIFY(SyncTest::writeFile(base + "open.txt", "o"));
        for (const QString& p : { top.path(), base, base + "open.txt" })
            QCOMPARE(::chmod(QFile::encodeName(p).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(base + "closed").constData(), 0700), 0);

        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            LocalFolderScanner scanner;
            const QHash<QString, FsObject> map = scanner.scan(base);
            const bool ok = map.contains(QStringLiteral("open.txt"))
                && map.contains(QStringLiteral("closed"))
                && !map.contains(QStringLiteral("closed/b.txt"))
                && !scanner.blockedReason(QStringLiteral("closed/b.txt")).isEmpty()
                && scanner.blockedReason(QStringLiteral("open.txt")).isEmpty();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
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
        py.start(QStringLiteral("/usr/bin/python3"),
            { "-c",
                "import os,sys\nt=0\nfor r,ds,fs in os.walk(sys.argv[1]):\n for n in ds+fs:\n"
                "  t+=os.lstat(os.path.join(r,n)).st_size\nprint(t)",
                base });
        QVERIFY(py.waitForFinished(20000));
        QCOMPARE(scanner.totalSize(), py.readAllStandardOutput().trimmed().toLongLong());
        QVERIFY(scanner.totalSize() > 1239);
    }
};

QTEST_GUILESS_MAIN(TestLocalFolderScanner)
#include "tst_localfolderscanner.moc"
