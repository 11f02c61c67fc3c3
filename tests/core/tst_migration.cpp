#include "core/configmanager.h"
#include "core/migration.h"
#include "core/moverecord.h"
#include "core/orbconfig.h"

#include "childrun.h"
#include "configtestsupport.h"
#include "syncfault.h"
#include "unprivilegedchild.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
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

// The child: migrates the database from to to, printing each step ("<step> <path>") and then
// the database file the start works on ("database <path>", "database " when the start must not
// go on).
int migrateChild(int argc, char** argv, const char* from, const char* to)
{
    QCoreApplication app(argc, argv);
    // "<step> <path>": the child is killed there, as a start that a kill cuts off.
    const QByteArray endAt = qgetenv("MIGRATION_END_AT");
    DatabaseMove::setStepHook([endAt](const char* step, const QString& path) {
        std::printf("%s %s\n", step, qPrintable(path));
        std::fflush(stdout);
        if (endAt == QByteArray(step) + ' ' + path.toLocal8Bit())
            ::raise(SIGKILL);
    });
    const QString database
        = Migration::migrateDatabase({ QFile::decodeName(from) }, QFile::decodeName(to));
    std::printf("database %s\n", qPrintable(database));
    return 0;
}

int childMain(int argc, char** argv)
{
    return argc == 4 ? migrateChild(argc, argv, argv[2], argv[3]) : 2;
}

// The same as an unprivileged user: "migrate" from to.
int unprivilegedChildMain(int argc, char** argv)
{
    return argc == 3 && std::strcmp(argv[0], "migrate") == 0
        ? migrateChild(argc, argv, argv[1], argv[2])
        : 2;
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
    // An old database in home/ ("database", with the log "log"), and its new place in config/.
    struct OldAndNew
    {
        QString home;
        QString from;
        QString folder;
        QString to;
    };
    // Empty paths when the old database could not be written.
    OldAndNew oldDatabaseWithItsLog() const
    {
        const OldAndNew places { work(QStringLiteral("home")), work(QStringLiteral("home/old.db3")),
            work(QStringLiteral("config")), work(QStringLiteral("config/orb.db3")) };
        if (!writeFile(places.from, "database") || !writeFile(places.from + "-wal", "log"))
            return {};
        return places;
    }
    // The warning of a start that finds the plain old database old beside another at current.
    static QString twoDatabases(const QString& old, const QString& current)
    {
        return QStringLiteral("DatabaseMove::finishBesideADatabase: two databases: %1 and %2, "
                              "which the service uses; neither is changed or removed, nor the "
                              "log, journal and backups beside %1. To keep only %2, move %1 away "
                              "with the files beside it whose names begin with it; to use %1 "
                              "instead, stop the service and move %2 away with the files beside "
                              "it whose names begin with it: the next start moves %1 there")
            .arg(old, current);
    }
    static QStringList twoDatabasesWarnings(const configtest::MessageCapture& capture)
    {
        QStringList found;
        for (const auto& message : capture.messages()) {
            if (message.type == QtWarningMsg
                && message.text.contains(QLatin1String("two databases")))
                found << message.text;
        }
        return found;
    }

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

    // A second old database beside the one that moved may hold rows of its own: it stays, and
    // the start says so.
    void secondOldDatabaseBesideTheMovedOneIsKept()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString v2 = work(QStringLiteral("v2.db3"));
        const QString current = work(QStringLiteral("current.db3"));
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v2, "second"));
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ v1, v2 }, current), current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QVERIFY(!QFile::exists(v1));
        QCOMPARE(readFile(v2), QByteArray("second"));
        QCOMPARE(twoDatabasesWarnings(capture), QStringList { twoDatabases(v2, current) });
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
        const QStringList copies { current + DatabaseMove::TemporarySuffix,
            current + QStringLiteral("-wal") + DatabaseMove::TemporarySuffix };
        for (const QString& copy : copies)
            QVERIFY(writeFile(copy, "fir"));
        configtest::MessageCapture capture;
        Migration::migrateFile(v1, current);
        QCOMPARE(readFile(current), QByteArray("first"));
        QCOMPARE(readFile(current + QStringLiteral("-wal")), QByteArray("committed pages"));
        for (const QString& copy : copies) {
            QVERIFY(!QFile::exists(copy));
            QVERIFY(capture.contains(QtInfoMsg,
                QStringLiteral("DatabaseMove::removeUnfinishedCopies: removed the unfinished copy ")
                    + copy));
        }
        QCOMPARE(QDir(work(QStringLiteral("new"))).entryList(QDir::Files | QDir::Hidden),
            (QStringList { QStringLiteral("current.db3"), QStringLiteral("current.db3-wal") }));
    }

    // An old database beside one at the current place that no start can show to be its copy
    // is a second database, whatever either holds: over two starts nothing of either changes,
    // and each start says so in one warning. A record beside it from a move that renamed (a
    // backup put back at the old name once a start had moved the database) names no copy.
    void anOldDatabaseBesideAnotherIsKept_data()
    {
        QTest::addColumn<QByteArray>("atCurrent");
        QTest::addColumn<bool>("moved"); // a start moved a database there first
        QTest::newRow("another database") << QByteArray("moved") << false;
        QTest::newRow("the same bytes, copied by hand") << QByteArray("first") << false;
        QTest::newRow("an empty file") << QByteArray() << false;
        QTest::newRow("a backup put back after a move") << QByteArray() << true;
    }
    void anOldDatabaseBesideAnotherIsKept()
    {
        QFETCH(QByteArray, atCurrent);
        QFETCH(bool, moved);
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        if (moved) {
            QVERIFY(writeFile(v1, "moved"));
            QCOMPARE(Migration::migrateFile(v1, current), Migration::Outcome::Done);
            QVERIFY(QFileInfo::exists(v1 + MoveRecord::Suffix));
        } else {
            QVERIFY(writeFile(current, atCurrent));
            QVERIFY(writeFile(current + QStringLiteral("-wal"), atCurrent));
        }
        QVERIFY(writeFile(v1, "first"));
        QVERIFY(writeFile(v1 + QStringLiteral("-wal"), "first"));
        QVERIFY(writeFile(v1 + QStringLiteral("-shm"), "index"));
        const auto files = [&] {
            QStringList found;
            for (const QString& folder : { _work->path(), work(QStringLiteral("new")) }) {
                for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
                    if (!name.endsWith(MoveRecord::Suffix))
                        found << name + '=' + readFile(folder + '/' + name);
                }
            }
            return found;
        };
        for (int start = 1; start <= 2; ++start) {
            const QStringList before = files();
            configtest::MessageCapture capture;
            QCOMPARE(Migration::migrateDatabase({ v1 }, current), current);
            QCOMPARE(files(), before);
            QCOMPARE(twoDatabasesWarnings(capture), QStringList { twoDatabases(v1, current) });
            if (moved && start == 1)
                QVERIFY2(capture.contains(QtInfoMsg,
                             QStringLiteral("DatabaseMove::finishBesideADatabase: %1 cannot be "
                                            "shown to be the old file of a move to %2: its record "
                                            "%1%3 names no copy of it that a start of the service "
                                            "made at %2")
                                 .arg(v1, current, MoveRecord::Suffix)),
                    qPrintable(capture.texts().join('\n')));
        }
    }

    // The old files of a move that copies (the renames to the current place answer EXDEV) that
    // a kill cut off once the database's copy was placed, before they were all removed: the
    // next start removes each that is still the very file that was copied, unchanged since,
    // while the current place holds the copy. Where one of them changed, the current place
    // holds another database, or the record cannot be read, nothing is removed and the start
    // says why, and the start after it finds it so again. The starts run in children.
    void theOldFilesOfAnInterruptedCopyGoOnlyWhileUnchanged_data()
    {
        QTest::addColumn<QString>("endAt"); // where the first start is killed
        QTest::addColumn<QString>("step"); // the person's step between the starts
        QTest::addColumn<QString>("why"); // of the line that keeps them; empty: they go
        QTest::newRow("killed once the copy is placed") << "placed db"
                                                        << ""
                                                        << "";
        QTest::newRow("killed once the log is removed") << "removed -wal"
                                                        << ""
                                                        << "";
        QTest::newRow("then the old database written")
            << "placed db"
            << "written"
            << "%1 is not the file that a start of the service copied to %2, or has changed since";
        QTest::newRow("then the old log replaced")
            << "placed db"
            << "log replaced"
            << "%1-wal is not the file that a start of the service copied to %2, or has changed "
               "since";
        QTest::newRow("then the current database replaced")
            << "placed db"
            << "replaced"
            << "%2 no longer holds the copy that a start of the service made there";
        QTest::newRow("then the record cut short") << "placed db"
                                                   << "cut short"
                                                   << "its record %1.migrated cannot be read";
    }
    void theOldFilesOfAnInterruptedCopyGoOnlyWhileUnchanged()
    {
        QFETCH(QString, endAt);
        QFETCH(QString, step);
        QFETCH(QString, why);
        const auto [home, from, folder, to] = oldDatabaseWithItsLog();
        QVERIFY(!from.isEmpty());
        QVERIFY(QDir().mkpath(folder));
        const QProcessEnvironment copies
            = SyncFault::withRenameFault(home, folder, QStringLiteral("EXDEV"));
        QProcessEnvironment ended = copies;
        ended.insert(QStringLiteral("MIGRATION_END_AT"),
            endAt.section(' ', 0, 0) + ' '
                + (endAt.endsWith(QLatin1String("db")) ? to : from + endAt.section(' ', 1)));
        const ChildRun::Result first = ChildRun::run({ ChildFlag, from, to }, ended);
        QVERIFY2(first.killed, qPrintable(first.output));
        QCOMPARE(readFile(to), QByteArray("database"));
        QVERIFY(QFileInfo::exists(from));
        if (step == QLatin1String("written")) {
            QFile file(from);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.write("D") == 1);
        } else if (step == QLatin1String("log replaced")) {
            QVERIFY(QFile::remove(from + "-wal") && writeFile(from + "-wal", "log"));
        } else if (step == QLatin1String("replaced")) {
            QVERIFY(QFile::remove(to) && writeFile(to, "another"));
        } else if (step == QLatin1String("cut short")) {
            QVERIFY(writeFile(from + MoveRecord::Suffix, "moved 1"));
        }
        const QByteArray oldBytes = readFile(from);
        const QByteArray currentBytes = readFile(to);
        for (int start = 1; start <= (why.isEmpty() ? 1 : 2); ++start) {
            const ChildRun::Result next = ChildRun::run({ ChildFlag, from, to }, copies);
            QVERIFY2(!next.killed && next.output.endsWith("database " + to + "\n"),
                qPrintable(next.output));
            QCOMPARE(readFile(to), currentBytes);
            if (why.isEmpty()) {
                QVERIFY2(next.output.contains(
                             QStringLiteral("DatabaseMove::finishBesideADatabase: %1 and %2 are "
                                            "the same database")
                                 .arg(from, to)),
                    qPrintable(next.output));
                QCOMPARE(QDir(home).entryList(QDir::Files | QDir::Hidden),
                    QStringList { QFileInfo(from).fileName() + MoveRecord::Suffix });
                continue;
            }
            QCOMPARE(readFile(from), oldBytes);
            QVERIFY(QFileInfo::exists(from + "-wal"));
            QVERIFY2(next.output.contains(twoDatabases(from, to)), qPrintable(next.output));
            if (start == 1)
                QVERIFY2(next.output.contains(QString(why).replace("%1", from).replace("%2", to)),
                    qPrintable(next.output));
        }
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

    // A folder where the database is to go is no database: the old one is not deleted as if it
    // had moved, it stays with its log, and the move fails on it.
    void aFolderAtTheNewNameIsNoDatabase()
    {
        const QString v1 = work(QStringLiteral("v1.db3"));
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(v1, "first") && writeFile(v1 + "-wal", "log"));
        QVERIFY(writeFile(current + QStringLiteral("/inside"), "a folder of that name"));
        QCOMPARE(Migration::migrateFile(v1, current), Migration::Outcome::Kept);
        QCOMPARE(readFile(v1), QByteArray("first"));
        QCOMPARE(readFile(v1 + "-wal"), QByteArray("log"));
        QCOMPARE(
            readFile(current + QStringLiteral("/inside")), QByteArray("a folder of that name"));
        // Each start that fails so says why: the reason, and the path in the way.
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ v1 }, current), v1);
        QVERIFY2(capture.contains(QtWarningMsg,
                     QStringLiteral("Migration::Migration: the database stays at %1 for this run: "
                                    "the move to %2 failed (%2: Is a directory); the next start "
                                    "tries it again")
                         .arg(v1, current)),
            qPrintable(capture.texts().join('\n')));
    }

    // An old name that is a link to no database file (a folder, or a loop of links: nothing
    // that could be a database) is no database: it is left as it is, nothing it leads to
    // changes, and the start goes on as it would without an old database.
    void aLinkToNoDatabaseIsLeftAsItIs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a loop of links") << "loop";
        QTest::newRow("a link to a folder") << "folder";
    }
    void aLinkToNoDatabaseIsLeftAsItIs()
    {
        QFETCH(QString, kind);
        const QString v1 = work(QStringLiteral("home/v1.db3"));
        const QString current = work(QStringLiteral("config/current.db3"));
        QVERIFY(QDir().mkpath(work(QStringLiteral("home"))));
        QString leadsTo;
        if (kind == QLatin1String("loop")) {
            leadsTo = QStringLiteral("v1-loop.db3");
            QVERIFY(
                QFile::link(QStringLiteral("v1.db3"), work(QStringLiteral("home/v1-loop.db3"))));
        } else if (kind == QLatin1String("folder")) {
            leadsTo = QStringLiteral("../disk");
            QVERIFY(writeFile(work(QStringLiteral("disk/v1.db3-wal")), "a person's file"));
            QVERIFY(writeFile(work(QStringLiteral("disk-wal")), "a person's file"));
        }
        QVERIFY(QFile::link(leadsTo, v1));
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ v1 }, current), current);
        QCOMPARE(QFile::symLinkTarget(v1),
            QFileInfo(work(QStringLiteral("home/")) + leadsTo).absoluteFilePath());
        QVERIFY(!QFileInfo::exists(current) && !QFileInfo(current).isSymLink());
        if (kind == QLatin1String("folder")) {
            QCOMPARE(
                readFile(work(QStringLiteral("disk/v1.db3-wal"))), QByteArray("a person's file"));
            QCOMPARE(readFile(work(QStringLiteral("disk-wal"))), QByteArray("a person's file"));
        }
        bool warned = false;
        for (const auto& message : capture.messages())
            warned = warned
                || (message.type == QtWarningMsg
                    && message.text.startsWith("LinkedDatabaseMove::move: " + v1)
                    && message.text.contains(QStringLiteral(
                        ": it is left as it is, and the service goes on without it")));
        QVERIFY2(warned, qPrintable(capture.texts().join('\n')));
    }

    // An old link whose file cannot be reached (its disk is not mounted, the file has gone, or
    // the service may not read it or its folder) may lead to the only database there is: while
    // the new place holds none, the start stops, nothing changes and nothing is made at the new
    // place, not even its folder. Once the file can be reached, the next start moves it. The
    // migration runs in a child, as an unprivileged user where the test runs as root (who may
    // read every file). The current name is then a link to it: where that link's file cannot
    // be reached at a later start, the start stops the same way and changes nothing.
    void aLinkWhoseFileCannotBeReachedStopsTheStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        // A missing file or folder is what a disk that is not mounted looks like; a refusal is
        // said as such.
        const QString missing
            = QStringLiteral("No such file or directory; its disk may not be mounted");
        const QString denied = QStringLiteral("Permission denied");
        QTest::newRow("its folder is missing (a disk not mounted)") << "folder" << missing;
        QTest::newRow("its file is missing") << "file" << missing;
        QTest::newRow("its folder may not be read") << "folder denied" << denied;
        QTest::newRow("its file may not be read") << "file denied" << denied;
    }
    void aLinkWhoseFileCannotBeReachedStopsTheStart()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        const QString v1 = work(QStringLiteral("home/v1.db3"));
        const QString disk = work(QStringLiteral("disk"));
        const QString kept = disk + QStringLiteral("/kept.db3");
        const QString away = work(QStringLiteral("away"));
        const QString current = work(QStringLiteral("config/current.db3"));
        QVERIFY(writeFile(kept, "kept") && writeFile(kept + "-wal", "kept log"));
        QVERIFY(QDir().mkpath(work(QStringLiteral("home"))) && QDir().mkpath(away));
        QVERIFY(QFile::link(QStringLiteral("../disk/kept.db3"), v1));
        QVERIFY(testsupport::giveToChild(_work->path()));
        const QFileDevice::Permissions readable = QFile::permissions(disk);
        const QFileDevice::Permissions readableFile = QFile::permissions(kept);
        // Makes the file unreachable (true), or reachable again (false).
        const auto hide = [&](bool hidden) {
            if (kind == QLatin1String("folder"))
                return hidden ? QFile::rename(disk, away + "/disk")
                              : QFile::rename(away + "/disk", disk);
            if (kind == QLatin1String("file"))
                return hidden ? QFile::rename(kept, away + "/kept.db3")
                              : QFile::rename(away + "/kept.db3", kept);
            if (kind == QLatin1String("folder denied"))
                return QFile::setPermissions(disk, hidden ? QFileDevice::Permissions() : readable);
            return QFile::setPermissions(kept, hidden ? QFileDevice::Permissions() : readableFile);
        };
        QVERIFY(hide(true));
        const testsupport::ChildResult stopped
            = testsupport::runChild(QStringLiteral("migrate"), { v1, current });
        QVERIFY(hide(false));
        QVERIFY2(stopped.ran && stopped.exitCode == 0, stopped.output.constData());
        QVERIFY2(stopped.output.endsWith("database \n"), stopped.output.constData());
        const QString said = QStringLiteral("LinkedDatabaseMove::move: %1 is a link to %2, which "
                                            "cannot be reached: %3. The service does not start")
                                 .arg(v1, kept, why);
        QVERIFY2(stopped.output.contains(said.toLocal8Bit()), stopped.output.constData());
        QVERIFY(!QFileInfo::exists(work(QStringLiteral("config"))));
        QCOMPARE(QFile::symLinkTarget(v1), kept);
        QCOMPARE(readFile(kept), QByteArray("kept"));
        QCOMPARE(readFile(kept + "-wal"), QByteArray("kept log"));

        const testsupport::ChildResult next
            = testsupport::runChild(QStringLiteral("migrate"), { v1, current });
        QVERIFY2(next.output.endsWith("database " + current.toLocal8Bit() + "\n"),
            next.output.constData());
        QVERIFY(!QFileInfo(v1).isSymLink());
        QVERIFY(QFileInfo(current).isSymLink());
        QCOMPARE(QFileInfo(current).canonicalFilePath(), QFileInfo(kept).canonicalFilePath());
        QCOMPARE(readFile(current), QByteArray("kept"));
        QCOMPARE(readFile(kept + "-wal"), QByteArray("kept log"));

        QVERIFY(hide(true));
        const testsupport::ChildResult later
            = testsupport::runChild(QStringLiteral("migrate"), { v1, current });
        QVERIFY(hide(false));
        QVERIFY2(later.output.endsWith("database \n"), later.output.constData());
        QVERIFY2(later.output.contains(QStringLiteral("Migration::migrateDatabase: %1 is a link "
                                                      "to %2, which cannot be reached: %3")
                                           .arg(current, kept, why)
                                           .toLocal8Bit()),
            later.output.constData());
        QCOMPARE(QFile::symLinkTarget(current), kept);
        QCOMPARE(
            QDir(work(QStringLiteral("config")))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList { QFileInfo(current).fileName() });
        const testsupport::ChildResult back
            = testsupport::runChild(QStringLiteral("migrate"), { v1, current });
        QVERIFY2(back.output.endsWith("database " + current.toLocal8Bit() + "\n"),
            back.output.constData());
        QCOMPARE(readFile(current), QByteArray("kept"));
    }

    // Where the new place holds a database, an old link that leads to another file, or to one
    // that cannot be reached, leads to a second database: the new place's is the one used,
    // nothing is changed or removed (the link neither, nor what lies beside it), and one warning
    // names both.
    void anOldLinkBesideAnotherDatabaseIsKept_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("what");
        QTest::newRow("a link to another file") << true << "another file";
        QTest::newRow("a link whose file cannot be reached")
            << false << "which cannot be reached: No such file or directory";
    }
    void anOldLinkBesideAnotherDatabaseIsKept()
    {
        QFETCH(bool, reachable);
        QFETCH(QString, what);
        const QString v1 = work(QStringLiteral("home/v1.db3"));
        const QString target = work(QStringLiteral("disk/kept.db3"));
        const QString current = work(QStringLiteral("config/current.db3"));
        QVERIFY(writeFile(current, "current"));
        QVERIFY(writeFile(target, "kept") && writeFile(target + "-wal", "kept log"));
        QVERIFY(writeFile(v1 + ".bak", "a backup beside the link"));
        QVERIFY(QFile::link(QStringLiteral("../disk/kept.db3"), v1));
        if (!reachable)
            QVERIFY(QFile::rename(work(QStringLiteral("disk")), work(QStringLiteral("away"))));
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ v1 }, current), current);
        if (!reachable)
            QVERIFY(QFile::rename(work(QStringLiteral("away")), work(QStringLiteral("disk"))));
        QVERIFY(!QFileInfo::exists(v1 + MoveRecord::Suffix));
        QCOMPARE(QFile::symLinkTarget(v1), target);
        QCOMPARE(readFile(target), QByteArray("kept"));
        QCOMPARE(readFile(target + "-wal"), QByteArray("kept log"));
        QCOMPARE(readFile(v1 + ".bak"), QByteArray("a backup beside the link"));
        QCOMPARE(readFile(current), QByteArray("current"));
        QStringList warnings;
        for (const auto& message : capture.messages()) {
            if (message.type == QtWarningMsg)
                warnings << message.text;
        }
        QCOMPARE(warnings,
            QStringList {
                QStringLiteral("LinkedDatabaseMove::move: two databases: %1, a link to %2 "
                               "(%3), and %4, which the service uses; neither is "
                               "changed or removed, nor the link: keep the one you "
                               "want and move the other away")
                    .arg(v1, target, what, current) });
    }

    // A failed move that cannot be undone (the log it placed at the new place can be neither
    // renamed back nor, where the move copies, removed) leaves the database's files at two
    // places: no database may be opened (the start stops), and the files stay where they are.
    // Once the fault is gone, the next start puts the log back, or drops its copy. The
    // migration runs in children; a folder at the database's name makes each move fail once
    // the log is placed.
    void aMoveThatCannotBeUndoneStopsTheStart_data()
    {
        QTest::addColumn<bool>("copies"); // renames to the new place answer EXDEV
        QTest::addColumn<QString>("said");
        QTest::newRow("a rename back fails")
            << false
            << "DatabaseMove::move: cannot put %1-wal back to %2-wal (Input/output error): "
               "it stays at %1-wal";
        QTest::newRow("a copy cannot be removed")
            << true
            << "DatabaseMove::move: cannot remove %1-wal, a copy of %2-wal (Input/output "
               "error): the service does not start until it is gone";
    }
    void aMoveThatCannotBeUndoneStopsTheStart()
    {
        QFETCH(bool, copies);
        QFETCH(QString, said);
        const auto [home, from, folder, to] = oldDatabaseWithItsLog();
        QVERIFY(!from.isEmpty());
        QVERIFY(writeFile(to + QStringLiteral("/inside"), "a folder at the database's name"));
        const QProcessEnvironment mounts = copies
            ? SyncFault::withRenameFault(home, folder, QStringLiteral("EXDEV"))
            : QProcessEnvironment();
        const ChildRun::Result child = ChildRun::run({ ChildFlag, from, to },
            copies ? SyncFault::withUnlinkFault(folder, mounts)
                   : SyncFault::withRenameFault(folder, home, QStringLiteral("EIO")));
        QVERIFY2(!child.killed && child.exitCode == 0, qPrintable(child.output));
        QVERIFY2(child.output.contains("placed " + to + "-wal\n"), qPrintable(child.output));
        QVERIFY2(child.output.endsWith("database \n"), qPrintable(child.output));
        QVERIFY2(child.output.contains(said.arg(to, from)), qPrintable(child.output));
        QCOMPARE(readFile(from), QByteArray("database"));
        QCOMPARE(readFile(to + "-wal"), QByteArray("log"));

        const ChildRun::Result next = ChildRun::run({ ChildFlag, from, to }, mounts);
        QVERIFY2(next.output.endsWith("database " + from + "\n"), qPrintable(next.output));
        QCOMPARE(readFile(from + "-wal"), QByteArray("log"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QFileInfo(to).fileName() });
    }

    // What a move interrupted after placing companions left at the new place, with no database
    // there, on one file system: the move renamed them, so a log or journal there is the old
    // database's own and goes back beside it (and then moves with it); an index is built again
    // from its log and is removed. Where the old place has a log or journal of the same name,
    // or the old database was written after it left, nothing tells which one is right: nothing
    // is changed, and the start must not go on.
    void companionsLeftAtTheNewPlaceAreSettled_data()
    {
        QTest::addColumn<QStringList>("atOld"); // beside the old database
        QTest::addColumn<QStringList>("left"); // at the new place
        QTest::addColumn<bool>("writtenSince"); // the old database changed after they left
        QTest::addColumn<bool>("sameBytes"); // those at both places hold the same bytes
        QTest::addColumn<bool>("told");
        const QString wal = QStringLiteral("-wal");
        const QString shm = QStringLiteral("-shm");
        const QString journal = QStringLiteral("-journal");
        QTest::newRow("a log and its index")
            << QStringList() << QStringList { wal, shm } << false << false << true;
        QTest::newRow("a journal")
            << QStringList() << QStringList { journal } << false << false << true;
        QTest::newRow("an index, and one at the old place")
            << QStringList { shm } << QStringList { shm } << false << false << true;
        QTest::newRow("a log, and another one at the old place")
            << QStringList { wal } << QStringList { wal, shm } << false << false << false;
        QTest::newRow("a journal, and another one at the old place")
            << QStringList { journal } << QStringList { journal } << false << false << false;
        QTest::newRow("a log, the database written since")
            << QStringList() << QStringList { wal, shm } << true << false << false;
        QTest::newRow("an index, the database written since")
            << QStringList() << QStringList { shm } << true << false << true;
        // A move that copies on one file system (two mounts of it) is cut off after placing a
        // copy, and the old place keeps its own until the move has ended.
        QTest::newRow("a copy of the log, and its index")
            << QStringList { wal, shm } << QStringList { wal, shm } << false << true << true;
        QTest::newRow("a copy of the journal, the database written since")
            << QStringList { journal } << QStringList { journal } << true << true << true;
    }
    void companionsLeftAtTheNewPlaceAreSettled()
    {
        QFETCH(QStringList, atOld);
        QFETCH(QStringList, left);
        QFETCH(bool, writtenSince);
        QFETCH(bool, sameBytes);
        QFETCH(bool, told);
        const QString v1 = work(QStringLiteral("home/v1.db3"));
        const QString current = work(QStringLiteral("config/current.db3"));
        QVERIFY(writeFile(v1, "old database"));
        for (const QString& suffix : atOld)
            QVERIFY(writeFile(v1 + suffix, "old place" + suffix.toUtf8()));
        for (const QString& suffix : left)
            QVERIFY(
                writeFile(current + suffix, (sameBytes ? "old place" : "left") + suffix.toUtf8()));
        if (writtenSince) {
            // later than the companions left it, whatever the file system's time granularity
            const QDateTime later = QDateTime::currentDateTime().addSecs(3600);
            QFile file(v1);
            QVERIFY(file.open(QIODevice::ReadWrite)
                && file.setFileTime(later, QFileDevice::FileModificationTime));
        }
        const auto files = [&] {
            QStringList found;
            for (const QString& folder : { work("home"), work("config") }) {
                for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
                    if (!name.endsWith(MoveRecord::Suffix))
                        found << name + '=' + readFile(folder + '/' + name);
                }
            }
            return found;
        };
        const QStringList before = files();
        configtest::MessageCapture capture;
        const Migration::Outcome outcome = Migration::migrateFile(v1, current);
        if (!told) {
            QCOMPARE(outcome, Migration::Outcome::CannotTell);
            QCOMPARE(files(), before);
            bool said = false;
            for (const auto& message : capture.messages())
                said = said
                    || (message.type == QtCriticalMsg
                        && message.text.contains(QStringLiteral("the service cannot tell")));
            QVERIFY2(said, qPrintable(capture.texts().join('\n')));
            QCOMPARE(Migration::migrateDatabase({ v1 }, current), QString());
            return;
        }
        QCOMPARE(outcome, Migration::Outcome::Done);
        QCOMPARE(readFile(current), QByteArray("old database"));
        QVERIFY(QFileInfo::exists(v1 + MoveRecord::Suffix));
        // What the old place holds moves; a log or journal left at the new place is its own.
        QStringList expected { "current.db3=old database" };
        for (const QString& suffix :
            { QStringLiteral("-journal"), QStringLiteral("-shm"), QStringLiteral("-wal") }) {
            if (atOld.contains(suffix))
                expected << "current.db3" + suffix + "=old place" + suffix;
            else if (left.contains(suffix) && suffix != QLatin1String("-shm"))
                expected << "current.db3" + suffix + "=left" + suffix;
        }
        QCOMPARE(files(), expected);
    }

    // Companions at the new place of a database that is nowhere: a database made there must
    // not start with them. One that holds nothing (an index, an empty file) is removed; any
    // other may be the log of a database that a person moved away, and is set aside under a
    // name of its own, never over an earlier one, with a warning naming it.
    void companionsOfNoDatabaseAreRemovedOrSetAside_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("taken"); // an earlier one was set aside already
        QTest::addColumn<QString>("aside"); // its name then; empty: it is removed
        const QString once = QStringLiteral("current.db3%1.of-no-database");
        QTest::newRow("an index") << "-shm" << QByteArray("index") << false << QString();
        QTest::newRow("an empty log") << "-wal" << QByteArray() << false << QString();
        QTest::newRow("an empty journal") << "-journal" << QByteArray() << false << QString();
        QTest::newRow("a log") << "-wal" << QByteArray("log") << false << once.arg("-wal");
        QTest::newRow("a journal")
            << "-journal" << QByteArray("journal") << false << once.arg("-journal");
        QTest::newRow("a log, one set aside before")
            << "-wal" << QByteArray("log") << true << once.arg("-wal") + QStringLiteral(".2");
    }
    void companionsOfNoDatabaseAreRemovedOrSetAside()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, content);
        QFETCH(bool, taken);
        QFETCH(QString, aside);
        const QString current = work(QStringLiteral("config/current.db3"));
        const QString mine = QStringLiteral("current.db3-wal.mine");
        const QString earlier = QStringLiteral("current.db3%1.of-no-database").arg(suffix);
        QVERIFY(writeFile(current + suffix, content));
        QVERIFY(writeFile(work(QStringLiteral("config/") + mine), "kept"));
        if (taken)
            QVERIFY(writeFile(work(QStringLiteral("config/") + earlier), "set aside before"));
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ work(QStringLiteral("v1.db3")) }, current), current);
        QStringList expected { mine };
        if (taken)
            expected << earlier;
        if (!aside.isEmpty())
            expected << aside;
        expected.sort();
        QCOMPARE(
            QDir(work(QStringLiteral("config"))).entryList(QDir::Files | QDir::Hidden), expected);
        if (taken)
            QCOMPARE(readFile(work(QStringLiteral("config/") + earlier)),
                QByteArray("set aside before"));
        if (aside.isEmpty())
            return;
        QCOMPARE(readFile(work(QStringLiteral("config/") + aside)), content);
        QVERIFY2(capture.contains(QtWarningMsg,
                     QStringLiteral("Migration::migrateDatabase: %1, a log or journal with no "
                                    "database beside it, is set aside as %2: it may hold "
                                    "committed changes of a database %3 that the service does not "
                                    "see without it. To put them back, stop the service, put that "
                                    "database at %3 again and rename %2 to %1; the service does "
                                    "not use it meanwhile, and leaves it for you to keep or remove")
                         .arg(current + suffix, work(QStringLiteral("config/") + aside), current)),
            qPrintable(capture.texts().join('\n')));
    }

    // While a log set aside so lies beside a database of that name, and nothing has written the
    // database since that log was (it is not newer, and has no log of its own), the log can still
    // go back into it: the start stops before anything opens the database, which would end that,
    // and changes nothing. Once the database has been written since, the log cannot go back (it
    // would damage the database): each start names it in one warning, and a journal in another;
    // once the person has put them back or away, none.
    void aLogSetAsideBesideItsDatabaseIsNamedAtEachStart_data()
    {
        QTest::addColumn<int>("databaseAge"); // seconds the database is older than the logs
        QTest::addColumn<bool>("ownLog"); // the database has a log of its own
        QTest::addColumn<bool>("stops");
        QTest::newRow("the database not written since") << 3600 << false << true;
        QTest::newRow("the database written at the same time") << 0 << false << true;
        QTest::newRow("the database written since") << -3600 << false << false;
        QTest::newRow("the database with a log of its own") << 3600 << true << false;
    }
    void aLogSetAsideBesideItsDatabaseIsNamedAtEachStart()
    {
        QFETCH(int, databaseAge);
        QFETCH(bool, ownLog);
        QFETCH(bool, stops);
        const QString current = work(QStringLiteral("config/current.db3"));
        const QString journal = current + QStringLiteral("-journal.of-no-database");
        const QStringList logs { current + QStringLiteral("-wal.of-no-database"),
            current + QStringLiteral("-wal.of-no-database.2") };
        const QDateTime logsWritten = QDateTime::currentDateTime().addSecs(-7200);
        const auto setTime = [](const QString& path, const QDateTime& time) {
            QFile file(path);
            return file.open(QIODevice::ReadWrite)
                && file.setFileTime(time, QFileDevice::FileModificationTime);
        };
        for (const QString& name : logs + QStringList { journal })
            QVERIFY(writeFile(name, "committed") && setTime(name, logsWritten));
        QVERIFY(writeFile(current + QStringLiteral("-wal.of-no-database.keep"), "a person's"));
        QVERIFY(
            writeFile(current, "database") && setTime(current, logsWritten.addSecs(-databaseAge)));
        if (ownLog)
            QVERIFY(writeFile(current + QStringLiteral("-wal"), "its own"));
        const QStringList before = QDir(work(QStringLiteral("config"))).entryList(QDir::Files);
        const QString stopLine
            = QStringLiteral("Migration::migrateDatabase: %1, set aside while %2 was away, lies "
                             "beside it, and %2 has not been written since: it may hold committed "
                             "changes of %2 that it lacks. The service does not start, and changes "
                             "nothing: to keep those changes, rename the one you want to %2-wal; "
                             "to go on without them, move them away; the next start then uses %2")
                  .arg(logs.join(QLatin1String(", ")), current);
        const QString logWarning
            = QStringLiteral("Migration::migrateDatabase: %1, set aside while a database %2 was "
                             "away, lies beside it: it may hold committed changes of that "
                             "database, but %2 has been written since, or has a log of its own, "
                             "and a log put back into a database written since would damage it. "
                             "It is left for you to keep or remove; if you have the database it "
                             "belongs to as it was then, put it at %2 while the service is "
                             "stopped, and the next start says whether the log can go back into "
                             "it")
                  .arg(logs.join(QLatin1String(", ")), current);
        const QString journalWarning
            = QStringLiteral("Migration::migrateDatabase: %1, set aside while a database %2 was "
                             "away, lies beside it: it may hold what is needed to undo an "
                             "unfinished change of the database it belongs to. It can go back "
                             "(renamed to %2-journal while the service is stopped) only into that "
                             "database as it was when it was set aside, never into one the "
                             "service has run on since; it is left for you to keep or remove")
                  .arg(journal, current);
        const QString v1 = work(QStringLiteral("v1.db3"));
        for (int start = 1; start <= 2; ++start) {
            configtest::MessageCapture capture;
            QString reason;
            QCOMPARE(
                Migration::migrateDatabase({ v1 }, current, &reason), stops ? QString() : current);
            const QStringList texts = capture.texts();
            QVERIFY2(texts.count(stopLine) == (stops ? 1 : 0), qPrintable(texts.join('\n')));
            QVERIFY2(texts.count(logWarning) == (stops ? 0 : 1), qPrintable(texts.join('\n')));
            QVERIFY2(texts.count(journalWarning) == (stops ? 0 : 1), qPrintable(texts.join('\n')));
            if (stops) {
                QCOMPARE(reason,
                    QStringLiteral("finds a log, set aside while the database %1 was away, that "
                                   "may hold changes it lacks")
                        .arg(current));
            }
            QCOMPARE(QDir(work(QStringLiteral("config"))).entryList(QDir::Files), before);
            QCOMPARE(readFile(current), QByteArray("database"));
        }
        for (const QString& name : logs + QStringList { journal })
            QVERIFY(QFile::remove(name));
        configtest::MessageCapture capture;
        QCOMPARE(Migration::migrateDatabase({ v1 }, current), current);
        for (const auto& message : capture.messages())
            QVERIFY2(
                message.type == QtDebugMsg || message.type == QtInfoMsg, qPrintable(message.text));
    }

    // A move whose record cannot be made durable (its sync fails) is not made: the start works
    // on the old database where it is, says why, and leaves no record; the next start, whose
    // syncs succeed, moves it. The starts run in children.
    void aMoveWhoseRecordCannotBeMadeDurableIsNotMade_data()
    {
        QTest::addColumn<bool>("copies"); // renames to the new place answer EXDEV
        QTest::newRow("a move that renames") << false;
        QTest::newRow("a move that copies") << true;
    }
    void aMoveWhoseRecordCannotBeMadeDurableIsNotMade()
    {
        QFETCH(bool, copies);
        const auto [home, from, folder, to] = oldDatabaseWithItsLog();
        QVERIFY(!from.isEmpty());
        const QProcessEnvironment moves = copies
            ? SyncFault::withRenameFault(home, folder, QStringLiteral("EXDEV"))
            : QProcessEnvironment();
        // The files' syncs at the old place fail; its folder's succeed.
        QProcessEnvironment faulty = moves;
        faulty.insert(SyncFault::environment(home, QString(), QStringLiteral("EIO")));
        const ChildRun::Result child = ChildRun::run({ ChildFlag, from, to }, faulty);
        QVERIFY2(!child.killed && child.output.endsWith("database " + from + "\n"),
            qPrintable(child.output));
        const QString record = from + MoveRecord::Suffix;
        QVERIFY2(
            child.output.contains(QStringLiteral("DatabaseMove::record: cannot make the record "
                                                 "%1 durable (Input/output error): the move "
                                                 "of %2 is not made at this start")
                                      .arg(record, from)),
            qPrintable(child.output));
        QVERIFY2(child.output.contains(QStringLiteral("Migration::Migration: the database stays "
                                                      "at %1 for this run: the move to %2 failed "
                                                      "(%3: Input/output error)")
                                           .arg(from, to, record)),
            qPrintable(child.output));
        QVERIFY2(!child.output.contains("placed "), qPrintable(child.output));
        QCOMPARE(readFile(from), QByteArray("database"));
        QCOMPARE(readFile(from + "-wal"), QByteArray("log"));
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());

        const ChildRun::Result next = ChildRun::run({ ChildFlag, from, to }, moves);
        QVERIFY2(next.output.endsWith("database " + to + "\n"), qPrintable(next.output));
        QCOMPARE(readFile(to), QByteArray("database"));
        QCOMPARE(readFile(to + "-wal"), QByteArray("log"));
        QVERIFY(!QFileInfo::exists(from));
        QVERIFY(QFileInfo::exists(record));
    }

    // Only the copies of the move itself, by their whole names, are taken for unfinished ones.
    void onlyTheMovesOwnCopiesAreRemoved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        QTest::newRow("the database's copy") << "current.db3.migrating" << true;
        QTest::newRow("its log's copy") << "current.db3-wal.migrating" << true;
        QTest::newRow("a line feed after it") << "current.db3.migrating\n" << false;
        QTest::newRow("a space after it") << "current.db3.migrating " << false;
        QTest::newRow("a longer name") << "current.db3.migrating.keep" << false;
        QTest::newRow("another database's") << "other.db3.migrating" << false;
    }
    void onlyTheMovesOwnCopiesAreRemoved()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        const QString current = work(QStringLiteral("new/current.db3"));
        QVERIFY(writeFile(work(QStringLiteral("v1.db3")), "first"));
        QVERIFY(writeFile(work(QStringLiteral("new/")) + name, "x"));
        QCOMPARE(Migration::migrateFile(work(QStringLiteral("v1.db3")), current),
            Migration::Outcome::Done);
        QCOMPARE(readFile(current), QByteArray("first"));
        QCOMPARE(QFileInfo::exists(work(QStringLiteral("new/")) + name), !removed);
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
    return testsupport::testMain<TestMigration>(argc, argv, unprivilegedChildMain);
}
#include "tst_migration.moc"
