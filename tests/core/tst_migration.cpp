#include "core/configmanager.h"
#include "core/migration.h"
#include "core/orbconfig.h"

#include "childrun.h"
#include "configtestsupport.h"
#include "syncfault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char* const ChildFlag = "--migrate-child";
const char* const StartChildFlag = "--start-child";

// The settings that name the files of each generation, as the service has them.
void setNames(ConfigManager& tree)
{
    tree.setString(QStringLiteral("brand/appNameInternal"), QStringLiteral("corvale-files"));
    tree.setString(QStringLiteral("brand/domainReverse"), QStringLiteral("example.halvard"));
}

// The child: migrates argv[2] to argv[3], printing each step ("<step> <path>").
int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    Migration::setStepHook([](const char* step, const QString& path) {
        std::printf("%s %s\n", step, qPrintable(path));
        std::fflush(stdout);
    });
    Migration::migrateFile(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]));
    return 0;
}

// The other child: the start-up migration of this home, printing the database file the run
// works on ("database <path>").
int startChildMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ConfigManager tree;
    setNames(tree);
    OrbConfig config(tree);
    {
        Migration migration(config);
    }
    std::printf("database %s\n", qPrintable(config.getDbFile()));
    return 0;
}

} // namespace

class TestMigration : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<QTemporaryDir> _work;

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QString work(const QString& name) const { return _work->filePath(name); }

private slots:
    void initTestCase() { _home = configtest::isolateHome(QStringLiteral("corvale-files")); }
    void init() { _work = std::make_unique<QTemporaryDir>(); }

    void onlyFirstGenerationDatabaseIsMoved()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString v2 = work(QStringLiteral("v2.db3"));
        const QString current = work(QStringLiteral("current.db3"));
        QVERIFY(writeFile(v1, "first"));
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        Migration::migrateFile(v2, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QVERIFY(!QFile::exists(v1));
        QCOMPARE(capture.texts(),
            (QStringList { QStringLiteral("Migration::migrateFile: Old file found: ") + v1,
                QStringLiteral("Migration::migrateFile: File moved to ") + current,
                QStringLiteral("Migration::migrateFile: nothing to do, ") + v2
                    + QStringLiteral(" already migrated") }));
    }

    void secondOldDatabaseIsDeletedOnceTheFirstHasMoved()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString v2 = work(QStringLiteral("v2.db3"));
        const QString current = work(QStringLiteral("current.db3"));
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v2, "second"));
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        Migration::migrateFile(v2, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QVERIFY(!QFile::exists(v1));
        QVERIFY(!QFile::exists(v2));
        QVERIFY(capture.contains(QtInfoMsg,
            QStringLiteral("Migration::migrateFile: new file already exists, deleting ") + v2));
    }

    void sameSourceAndDestinationDoesNothing()
    {
        const QString path = work(QStringLiteral("same.db3"));
        QVERIFY(writeFile(path, "data"));
        configtest::MessageCapture capture;
        Migration::migrateFile(path, path);
        QCOMPARE(readFile(path), QByteArray("data"));
        QCOMPARE(capture.texts(),
            QStringList {
                QStringLiteral("Migration::migrateFile: nothing to do, source = destination") });
    }

    void sameFileUnderAnotherPathIsNeitherMovedNorDeleted_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("through a linked folder") << "folder link";
        QTest::newRow("a hard link") << "hard link";
        QTest::newRow("a link to the file") << "file link";
    }
    void sameFileUnderAnotherPathIsNeitherMovedNorDeleted()
    {
        QFETCH(QString, kind);
        const QString current = work(QStringLiteral("real/current.db3"));
        QVERIFY(writeFile(current, "the only database"));
        QString old;
        if (kind == QLatin1String("folder link")) {
            QVERIFY(QFile::link(work(QStringLiteral("real")), work(QStringLiteral("alias"))));
            old = work(QStringLiteral("alias/current.db3"));
        } else if (kind == QLatin1String("hard link")) {
            old = work(QStringLiteral("old.db3"));
            QCOMPARE(
                ::link(QFile::encodeName(current).constData(), QFile::encodeName(old).constData()),
                0);
        } else {
            old = work(QStringLiteral("old.db3"));
            QVERIFY(QFile::link(current, old));
        }
        configtest::MessageCapture capture;
        Migration::migrateFile(old, current);
        QCOMPARE(readFile(current), QByteArray("the only database"));
        QCOMPARE(readFile(old), QByteArray("the only database"));
        QCOMPARE(capture.texts(),
            QStringList {
                QStringLiteral("Migration::migrateFile: nothing to do, source = destination") });
    }

    void missingDestinationFolderIsCreatedSoTheDatabaseIsNotLost()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/folder/current.db3"));
        QVERIFY(writeFile(v1, "first"));
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QVERIFY(!QFile::exists(v1));
        QCOMPARE(QFileInfo(work(QStringLiteral("new/folder"))).permissions()
                & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
    }

    void databaseLogAndJournalMoveWithTheDatabase()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(v1, "first"));
        // Committed changes of a database that was not closed live in its write-ahead log.
        QVERIFY(writeFile(v1 + QStringLiteral("-wal"), "committed pages"));
        QVERIFY(writeFile(v1 + QStringLiteral("-shm"), "index"));
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QCOMPARE(readFile(current + QStringLiteral("-wal")), QByteArray("committed pages"));
        QCOMPARE(readFile(current + QStringLiteral("-shm")), QByteArray("index"));
        QVERIFY(!QFile::exists(v1 + QStringLiteral("-wal")));
        QVERIFY(!QFile::exists(current + QStringLiteral("-journal")));
    }

    void unfinishedCopyIsRemovedAndTheMoveStartsOver()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v1 + QStringLiteral("-wal"), "committed pages"));
        // What a move across file systems killed in the middle of its copies leaves.
        const QStringList copies { current + Migration::TemporarySuffix,
            current + QStringLiteral("-wal") + Migration::TemporarySuffix };
        for (const QString& copy : copies)
            QVERIFY(writeFile(copy, "fir"));
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QCOMPARE(readFile(current + QStringLiteral("-wal")), QByteArray("committed pages"));
        for (const QString& copy : copies) {
            QVERIFY(!QFile::exists(copy));
            QVERIFY(capture.contains(QtInfoMsg,
                QStringLiteral("Migration::migrateFile: removed the unfinished copy ") + copy));
        }
        QCOMPARE(QDir(work(QStringLiteral("new"))).entryList(QDir::Files | QDir::Hidden),
            (QStringList { QStringLiteral("current.db3"), QStringLiteral("current.db3-wal") }));
    }

    void oldCompanionsGoWithAnOldFileThatIsDeleted()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(current, "moved"));
        QVERIFY(writeFile(current + QStringLiteral("-wal"), "moved log"));
        // A move whose removal of the old files was cut short.
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v1 + QStringLiteral("-wal"), "log"));
        QVERIFY(writeFile(v1 + QStringLiteral("-shm"), "index"));
        Migration::migrateFile(v1, current);
        QCOMPARE(QDir(_work->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(readFile(current), QByteArray("moved"));
        QCOMPARE(readFile(current + QStringLiteral("-wal")), QByteArray("moved log"));
    }

    void failedMoveOfACompanionLeavesTheOldFilesInPlace()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v1 + QStringLiteral("-wal"), "committed pages"));
        QVERIFY(writeFile(v1 + QStringLiteral("-shm"), "index"));
        // A folder where the index belongs: the log is placed first, then the index fails.
        QVERIFY(writeFile(current + QStringLiteral("-shm/inside"), "in the way"));
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(v1), QByteArray("first"));
        QCOMPARE(readFile(v1 + QStringLiteral("-wal")), QByteArray("committed pages"));
        QCOMPARE(readFile(v1 + QStringLiteral("-shm")), QByteArray("index"));
        QVERIFY(!QFile::exists(current));
        QVERIFY(!QFile::exists(current + QStringLiteral("-wal")));
        QVERIFY(capture.contains(QtWarningMsg,
            QStringLiteral("Migration::migrateFile: Failed to move file to ") + current
                + QStringLiteral("-shm")));
    }

    void failedMoveKeepsTheOldFileAndWarns()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString blocker = work(QStringLiteral("blocker"));
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(blocker, "a file where the folder should be"));
        const QString current = blocker + QStringLiteral("/current.db3");
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(v1), QByteArray("first"));
        QVERIFY(capture.contains(QtWarningMsg,
            QStringLiteral("Migration::migrateFile: Failed to move file to ") + current));
    }

    void oldLogFilesAndTheirCompanionsAreRemoved_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("remaining");
        const QString log = QStringLiteral("old.log");
        QTest::newRow("companions 1 and 2")
            << QStringList { log, log + ".1.log", log + ".2.log" } << QStringList();
        QTest::newRow("gap stops the numbered deletion")
            << QStringList { log, log + ".2.log" } << QStringList { log + ".2.log" };
        QTest::newRow("fuse companions") << QStringList { log, log + ".1.log", log + ".1.fuse.log",
            log + ".2.fuse.log" } << QStringList();
        QTest::newRow("companions without the main file stay")
            << QStringList { log + ".1.log" } << QStringList { log + ".1.log" };
    }
    void oldLogFilesAndTheirCompanionsAreRemoved()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, remaining);
        const QString current = work(QStringLiteral("current.log"));
        QVERIFY(writeFile(current, "current"));
        for (const QString& name : present) {
            QVERIFY(writeFile(work(name), "old"));
        }
        Migration::removeOldLogFiles(work(QStringLiteral("old.log")), current);
        QStringList left = QDir(_work->path()).entryList(QDir::Files, QDir::Name);
        left.removeOne(QStringLiteral("current.log"));
        QCOMPARE(left, remaining);
        QCOMPARE(readFile(current), QByteArray("current"));
    }

    void currentLogFileIsNeverTouched()
    {
        const QString current = work(QStringLiteral("current.log"));
        QVERIFY(writeFile(current, "current"));
        QVERIFY(writeFile(current + QStringLiteral(".1.log"), "rotated"));
        configtest::MessageCapture capture;
        Migration::removeOldLogFiles(current, current);
        QCOMPARE(readFile(current), QByteArray("current"));
        QCOMPARE(readFile(current + QStringLiteral(".1.log")), QByteArray("rotated"));
        QCOMPARE(capture.messages().size(), 0);
    }

    void currentLogFileUnderAnotherPathIsNeverTouched()
    {
        const QString current = work(QStringLiteral("real/current.log"));
        QVERIFY(writeFile(current, "current"));
        QVERIFY(writeFile(current + QStringLiteral(".1.log"), "rotated"));
        QVERIFY(QFile::link(work(QStringLiteral("real")), work(QStringLiteral("alias"))));
        configtest::MessageCapture capture;
        Migration::removeOldLogFiles(work(QStringLiteral("alias/current.log")), current);
        QCOMPARE(readFile(current), QByteArray("current"));
        QCOMPARE(readFile(current + QStringLiteral(".1.log")), QByteArray("rotated"));
        QCOMPARE(capture.messages().size(), 0);
    }

    void startupMigrationMovesTheHomeDatabaseToTheConfigurationFolder()
    {
        ConfigManager tree;
        setNames(tree);
        OrbConfig config(tree);
        QVERIFY(config.getV1DbFile().startsWith(_home->path()));
        QVERIFY(writeFile(config.getV1LogFile(), "v1 log"));
        QVERIFY(writeFile(config.getV1LogFile() + QStringLiteral(".1.log"), "v1 log 1"));
        QVERIFY(writeFile(config.getV2LogFile(), "v2 log"));
        QVERIFY(writeFile(config.getLogFile(), "current log"));
        QVERIFY(writeFile(config.getV1DbFile(), "v1 db"));
        QVERIFY(!QFile::exists(config.getDbFile()));

        configtest::MessageCapture capture;
        Migration migration(config);

        QVERIFY(!QFile::exists(config.getV1LogFile()));
        QVERIFY(!QFile::exists(config.getV1LogFile() + QStringLiteral(".1.log")));
        QVERIFY(!QFile::exists(config.getV2LogFile()));
        QCOMPARE(readFile(config.getLogFile()), QByteArray("current log"));
        QVERIFY(!QFile::exists(config.getV1DbFile()));
        QCOMPARE(readFile(config.getDbFile()), QByteArray("v1 db"));
        QCOMPARE(capture.texts().last(),
            QStringLiteral("Migration::migrateFile: nothing to do, source = destination"));
    }

    // The database file goes to its new place only once the names of its companions there are
    // durable: where the new folder cannot be synced, the database never reaches it, and the
    // companions go back. The migration runs in a child whose folder syncs at the new place
    // fail (the preloaded library syncfault).
    void aDestinationThatCannotBeSyncedNeverReceivesTheDatabase()
    {
        const QString from = work(QStringLiteral("home/old.db3"));
        const QString folder = work(QStringLiteral("config/new"));
        const QString to = folder + QStringLiteral("/orb.db3");
        QVERIFY(writeFile(from, "database") && writeFile(from + "-wal", "log"));
        const ChildRun::Result child = ChildRun::run(
            { ChildFlag, from, to }, SyncFault::environment(folder, QStringLiteral("EIO")));
        const QString output = child.output;
        QVERIFY2(!child.killed && child.exitCode == 0, qPrintable(output));
        QVERIFY2(output.contains("placed " + to + "-wal\n"), qPrintable(output));
        QVERIFY2(!output.contains("placed " + to + "\n"), qPrintable(output));
        QCOMPARE(readFile(from), QByteArray("database"));
        QCOMPARE(readFile(from + "-wal"), QByteArray("log"));
        QVERIFY(!QFileInfo::exists(to));
        QVERIFY(!QFileInfo::exists(to + "-wal"));
    }

    // A start whose move fails works on the old database where it is, and makes none at the
    // current place: a later start would take one there for the moved database and delete the
    // old. Once the fault is gone, a start moves it whole. The starts run in children whose
    // syncs of the configuration folder fail.
    void aStartWhoseMoveFailsWorksOnTheOldDatabaseUntilItMoves()
    {
        ConfigManager tree;
        setNames(tree);
        OrbConfig config(tree);
        const QString old = config.getV1DbFile();
        const QString current = config.getDbFile();
        for (const QString& earlier : { current, current + "-wal" }) // an earlier test's move
            QFile::remove(earlier);
        QVERIFY(writeFile(old, "database") && writeFile(old + "-wal", "log"));
        const QProcessEnvironment faulty
            = SyncFault::environment(QFileInfo(current).absolutePath(), QStringLiteral("EIO"));
        for (int start = 1; start <= 2; ++start) {
            const ChildRun::Result child = ChildRun::run({ StartChildFlag }, faulty);
            QVERIFY2(!child.killed && child.exitCode == 0, qPrintable(child.output));
            QVERIFY2(child.output.contains("database " + old + "\n"), qPrintable(child.output));
            QVERIFY2(child.output.contains(QStringLiteral("Migration::Migration: the database "
                                                          "stays at %1 for this run")
                                               .arg(old)),
                qPrintable(child.output));
            QCOMPARE(readFile(old), QByteArray("database"));
            QCOMPARE(readFile(old + "-wal"), QByteArray("log"));
            QVERIFY(!QFileInfo::exists(current));
            QVERIFY(!QFileInfo::exists(current + "-wal"));
        }
        const ChildRun::Result child = ChildRun::run({ StartChildFlag });
        QVERIFY2(child.output.contains("database " + current + "\n"), qPrintable(child.output));
        QCOMPARE(readFile(current), QByteArray("database"));
        QCOMPARE(readFile(current + "-wal"), QByteArray("log"));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(old + "-wal"));
    }
};

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ChildFlag) == 0)
        return childMain(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], StartChildFlag) == 0)
        return startChildMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestMigration test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_migration.moc"
