#include "core/migration.h"
#include "core/moverecord.h"
#include "db/databasebackup.h"

#include "childrun.h"
#include "cuttableimages.h"
#include "loopmount.h"
#include "powercut.h"
#include "syncfault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// The start-up migration of an old database, killed in the middle of a copy, of its placing and
// of its removal of the old files, and with the power of its file systems cut, on real file
// systems: two ext4 images on loop devices, mounted with commit=60 so that only the migration's
// own syncs make anything durable. The old database lies on the first; the new place is a
// folder that does not exist yet, on the same file system (renames) or on the second (copies).
// The old database was left by a process that ended without closing it: its write-ahead log
// holds committed rows that the database file does not. Each start of the service runs in a
// child (this program again): the first ends itself at the chosen step (a power cut of both
// file systems first, where the row asks for one); the next one's move fails or succeeds, and
// that run writes rows to the database it was given and closes it; the one after it moves
// what is left to move. The sqlite3 tool checks every database that is found.
namespace {

QString g_cannotRun;

const char* const ChildFlag = "--migration-child";
constexpr int BaseRows = 1200; // in the database file
constexpr int LogRows = 300; // committed in the write-ahead log only
constexpr int AllRows = BaseRows + LogRows;
constexpr int RunRows = 10; // written by the run that follows a start
constexpr int BodySize = 1000;
const QStringList Companions { QStringLiteral("-wal"), QStringLiteral("-shm"),
    QStringLiteral("-journal") };

// The child that makes the old database: rows in the database file, then rows committed in its
// write-ahead log, and an end without closing it (no checkpoint).
int makeOldDatabase(const QString& file)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(file);
    if (!db.open())
        return 2;
    QSqlQuery q(db);
    bool ok = q.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        && q.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"))
        && q.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    int id = 0;
    const auto insert = [&](int rows) {
        ok = ok && q.exec(QStringLiteral("BEGIN"));
        for (int i = 0; i < rows && ok; ++i) {
            ++id;
            ok = q.prepare(QStringLiteral("INSERT INTO t VALUES (?, ?)"));
            q.addBindValue(id);
            q.addBindValue(QString(BodySize, QLatin1Char(char('a' + id % 26))));
            ok = ok && q.exec();
        }
        ok = ok && q.exec(QStringLiteral("COMMIT"));
    };
    insert(BaseRows);
    ok = ok && q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    for (int batch = 0; batch < 30; ++batch)
        insert(LogRows / 30);
    if (!ok)
        return 3;
    std::fflush(nullptr);
    std::_Exit(0); // the connection stays open: nothing is checkpointed
}

// The child that starts: the migration of the database from the old place to the new one, as
// a start of the service runs it. It ends itself at the given step of the given file (by its
// name at the old or the new place, a copy by the name it is copied to; "folder" for a
// folder's step), at its occurrence-th time, or after the end ("end"); with a power cut of both
// file systems first when asked; "none" runs to the end. A start that ends by itself writes
// rows more to the database it works on and closes it, as a run of the service does, and
// prints "database <file>". Exit code 3: the step never came; 4: the start would not go on.
int start(const QStringList& args)
{
    const QString from = args.value(0);
    const QString to = args.value(1);
    const QString wantedStep = args.value(2);
    const QString wantedFile = args.value(3);
    const int occurrence = args.value(4).toInt();
    const bool cut = args.value(5) == QLatin1String("cut");
    const int rows = args.value(6).toInt();
    const QStringList mounts = args.mid(7);
    const auto end = [&] {
        if (cut) {
            for (const QString& mount : mounts)
                std::fprintf(stderr, "cut %s: %d\n", qPrintable(mount),
                    PowerCut::cut(QFile::encodeName(mount).constData()));
        }
        std::fprintf(stderr, "ended at %s %s\n", qPrintable(wantedStep), qPrintable(wantedFile));
        std::fflush(nullptr);
        ::raise(SIGKILL);
    };
    const auto fileOf = [&](QString path) {
        if (path.endsWith(DatabaseMove::TemporarySuffix))
            path.chop(DatabaseMove::TemporarySuffix.size());
        for (const QString& suffix : Companions) {
            if (path == from + suffix || path == to + suffix)
                return suffix;
        }
        return path == from || path == to ? QStringLiteral("db") : QStringLiteral("folder");
    };
    int seen = 0;
    DatabaseMove::setStepHook([&](const char* step, const QString& path) {
        if (wantedStep == QLatin1String(step) && wantedFile == fileOf(path) && ++seen == occurrence)
            end();
    });
    const QString database = Migration::migrateDatabase({ from }, to);
    if (wantedStep == QLatin1String("end"))
        end(); // between the move and the clean-up of what the old database left
    if (wantedStep != QLatin1String("none"))
        return 3;
    if (database.isEmpty())
        return 4;
    // As the service does once the database is at its new place.
    if (database == to)
        DatabaseBackup::removeBackupsOf(from, to);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(database);
        if (!db.open())
            return 5;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT max(id) FROM t")) || !q.next())
            return 6;
        int id = q.value(0).toInt();
        std::printf("saw %d rows\n", id);
        bool ok = q.exec(QStringLiteral("BEGIN"));
        for (int i = 0; i < rows && ok; ++i) {
            ++id;
            ok = q.prepare(QStringLiteral("INSERT INTO t VALUES (?, ?)"));
            q.addBindValue(id);
            q.addBindValue(QString(BodySize, QLatin1Char(char('a' + id % 26))));
            ok = ok && q.exec();
        }
        ok = ok && q.exec(QStringLiteral("COMMIT"));
        q.finish();
        db.close();
        if (!ok)
            return 7;
    }
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
    std::printf("database %s\n", qPrintable(database));
    return 0;
}

int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(2);
    if (args.value(0) == QLatin1String("make"))
        return makeOldDatabase(args.value(1));
    if (args.value(0) == QLatin1String("start"))
        return start(args.mid(1));
    return 2;
}

ChildRun::Result runChild(const QStringList& args)
{
    return ChildRun::run(QStringList { ChildFlag } + args);
}

// Where the new place lies: beside the old file on its file system (the move renames), on
// another file system (it copies), or on another mount of the same file system, whose renames
// from the old place answer EXDEV (it copies, and both places have one device number).
enum Layout { OneFileSystem, TwoFileSystems, TwoMounts };

// The rows of everyStartAfterAnInterruptedMoveKeepsEveryRow: where the first start ends, and
// how; where a start in between ends while it settles what the first left at the new place,
// when asked; each row once with the next start's move succeeding and once with it failing
// (the syncs of the new folder fail; where the move copies, also the syncs of the copies, so
// that it fails before anything is placed).
void addRows(Layout layout, bool cut, const char* step, const char* file, int occurrence = 1,
    const char* settleStep = "", const char* settleFile = "", bool settleCut = false)
{
    const char* const layouts[]
        = { "one file system", "two file systems", "two mounts of one file system" };
    QString name
        = QStringLiteral("%1, %2 at %3").arg(layouts[layout], cut ? "power cut" : "kill", step);
    if (*file) {
        name += QStringLiteral(" (%1%2)").arg(
            file, occurrence > 1 ? QStringLiteral(" #%1").arg(occurrence) : QString());
    }
    if (*settleStep) {
        name += QStringLiteral(", then a %1 at %2")
                    .arg(settleCut ? "power cut" : "kill", QString::fromLatin1(settleStep));
        if (*settleFile)
            name += QStringLiteral(" (%1)").arg(settleFile);
    }
    QStringList faults { QString(), QStringLiteral("folders") };
    if (layout != OneFileSystem)
        faults << QStringLiteral("copies");
    for (const QString& fault : faults) {
        QTest::newRow(qPrintable(name
            + (fault.isEmpty()
                    ? QStringLiteral(", then a move")
                    : QStringLiteral(", then a move whose syncs of %1 fail").arg(fault))))
            << (layout == TwoFileSystems) << (layout == TwoMounts) << QString::fromLatin1(step)
            << QString::fromLatin1(file) << occurrence << cut << QString::fromLatin1(settleStep)
            << QString::fromLatin1(settleFile) << settleCut << fault;
    }
}

// The names of the files in a folder, or "<no folder>".
QStringList namesIn(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return { QStringLiteral("<no folder>") };
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class TestMigrationCut : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    // The first and the second file system, and a third that keeps no birth times (128-byte
    // inodes have no room for them).
    CuttableImages images { 3, 16 << 20,
        { {}, {}, { QStringLiteral("-I"), QStringLiteral("128") } } };
    QString scratch; // copies of a database for the sqlite3 tool

    QString from() const
    {
        return images.mountPoint(0) + QStringLiteral("/home/.corvale-files.db3");
    }
    // The old database on the file system without birth times, and its new place there.
    QString fromWithoutBirthTimes() const
    {
        return images.mountPoint(2) + QStringLiteral("/home/.corvale-files.db3");
    }
    QString toWithoutBirthTimes() const
    {
        return images.mountPoint(2) + QStringLiteral("/config/corvale-files/orb.db3");
    }
    // The database that an old name links to: on the first file system, in a folder of its
    // own.
    QString linked() const { return images.mountPoint(0) + QStringLiteral("/disk/kept.db3"); }
    QString to(bool across) const
    {
        return images.mountPoint(across ? 1 : 0) + QStringLiteral("/config/corvale-files/orb.db3");
    }

    // The sqlite3 tool's verdict on a database with its companions, read from copies: empty
    // when it passes the integrity check and holds every committed row.
    QString checkDatabase(const QString& file, int rows = AllRows)
    {
        QDir(scratch).removeRecursively();
        QDir().mkpath(scratch);
        const QString copy = scratch + QStringLiteral("/check.db3");
        if (!QFileInfo(file).isFile() || !QFile::copy(file, copy))
            return file + QStringLiteral(": not copied");
        for (const QString& suffix : Companions) {
            if (QFileInfo::exists(file + suffix) && !QFile::copy(file + suffix, copy + suffix))
                return file + suffix + QStringLiteral(": not copied");
        }
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("sqlite3"),
            { QStringLiteral("-batch"), copy,
                QStringLiteral("PRAGMA integrity_check; SELECT count(*), sum(id), "
                               "sum(length(body)), sum(unicode(body) - 97 = id % 26) FROM t;") });
        if (!p.waitForFinished(60000))
            return QStringLiteral("sqlite3 did not end");
        const QString output = QString::fromLocal8Bit(p.readAll()).trimmed();
        const QString expected = QStringLiteral("ok\n%1|%2|%3|%4")
                                     .arg(rows)
                                     .arg(qint64(rows) * (rows + 1) / 2)
                                     .arg(qint64(rows) * BodySize)
                                     .arg(rows);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || output != expected)
            return QStringLiteral("%1 (%2 bytes): sqlite3 says \"%3\", expected \"%4\"")
                .arg(file)
                .arg(QFileInfo(file).size())
                .arg(output, expected);
        return {};
    }

    // Copies of a move that a row left at the new place.
    QStringList temporariesAt(const QString& file) const
    {
        QStringList found;
        for (const QString& suffix : QStringList { QString() } + Companions) {
            const QString copy = file + suffix + DatabaseMove::TemporarySuffix;
            if (QFileInfo::exists(copy))
                found << copy;
        }
        return found;
    }

    // Backups beside the old name (from() when none is given), as a run on the old database
    // leaves them, made durable.
    QStringList placeBackups(QString old = QString()) const
    {
        if (old.isEmpty())
            old = from();
        QStringList made;
        for (const char* suffix : { ".bak", ".1.bak" }) {
            QFile backup(old + QLatin1String(suffix));
            if (!backup.open(QIODevice::WriteOnly) || backup.write("a backup") != 8)
                return {};
            made << backup.fileName();
        }
        ::sync();
        return made;
    }
    // What a row left beside the old name of the clean-up's work: the backups and the record of
    // the move, which the start after the move removes.
    QStringList cleanUpLeft(const QStringList& backups) const
    {
        QStringList left;
        for (const QString& name : backups + QStringList { from() + MoveRecord::Suffix }) {
            if (QFileInfo::exists(name))
                left << name;
        }
        return left;
    }

    // What is left at the old place: the database and its companions.
    QStringList oldFiles() const
    {
        QStringList found;
        for (const QString& suffix : QStringList { QString() } + Companions) {
            if (QFileInfo::exists(from() + suffix))
                found << from() + suffix;
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        CUTTABLE_IMAGES_SET_UP(images, g_cannotRun);
        const QString missing = LoopMount::missingTool({ QStringLiteral("sqlite3") });
        if (!missing.isEmpty())
            LOOPMOUNT_CANNOT_RUN(missing);
        scratch = tmp.filePath(QStringLiteral("scratch"));

        for (int i = 0; i < 3; ++i)
            QVERIFY(QDir().mkpath(images.mountPoint(i) + QStringLiteral("/config")));
        QVERIFY(QDir().mkpath(images.mountPoint(0) + QStringLiteral("/home")));
        QVERIFY(QDir().mkpath(images.mountPoint(2) + QStringLiteral("/home")));
        QVERIFY(QDir().mkpath(QFileInfo(linked()).absolutePath()));
        for (const QString& file : { from(), linked(), fromWithoutBirthTimes() }) {
            const ChildRun::Result made = runChild({ QStringLiteral("make"), file });
            QVERIFY2(!made.killed && made.exitCode == 0, qPrintable(made.output));
        }
        // The write-ahead log holds committed rows that the database file does not.
        QVERIFY(QFileInfo(from() + QStringLiteral("-wal")).size() > 256 * 1024);
        QVERIFY(QFileInfo(from()).size() > 256 * 1024);
        QVERIFY(QFileInfo::exists(from() + QStringLiteral("-shm")));
        QVERIFY2(QFile::copy(from(), tmp.filePath(QStringLiteral("alone.db3"))), "no copy");
        const QString alone = checkDatabase(tmp.filePath(QStringLiteral("alone.db3")), BaseRows);
        QVERIFY2(alone.isEmpty(), qPrintable(alone));
        const QString whole = checkDatabase(from());
        QVERIFY2(whole.isEmpty(), qPrintable(whole));

        // The third file system keeps no birth times, the others do.
        for (const QString& file : { from(), fromWithoutBirthTimes() }) {
            struct statx info = {};
            QCOMPARE(
                ::statx(AT_FDCWD, QFile::encodeName(file).constData(), 0, STATX_BTIME, &info), 0);
            QCOMPARE(bool(info.stx_mask & STATX_BTIME), file == from());
        }

        QString why;
        QVERIFY2(images.keepPristine(&why), qPrintable(why));
    }

    // A log whose database was moved back to the old place alone (the database file, by a
    // person's hand, from the current place it had moved to): the log at the current place
    // holds committed rows that the database file lacks. It is no copy that a start made (the
    // old place has none of that name): on one file system it goes back beside the database,
    // and across two the database is moved in beside it. Every row stays, start after start.
    void aLogWhoseDatabaseWasMovedBackKeepsItsRows_data()
    {
        QTest::addColumn<bool>("across");
        QTest::newRow("one file system") << false;
        QTest::newRow("two file systems") << true;
    }
    void aLogWhoseDatabaseWasMovedBackKeepsItsRows()
    {
        QFETCH(bool, across);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        const QString to = this->to(across);
        const QString toFolder = QFileInfo(to).absolutePath();
        QVERIFY(QDir().mkpath(toFolder));
        for (const QString& suffix : { QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            // copied and removed, as a move across file systems does
            QVERIFY(QFile::copy(from() + suffix, to + suffix) && QFile::remove(from() + suffix));
        }
        ::sync();
        QStringList history;
        const auto listing = [&] {
            return QStringLiteral("old place: %1; new place: %2; starts: %3")
                .arg(namesIn(QFileInfo(from()).absolutePath()).join(' '),
                    namesIn(toFolder).join(' '), history.join(QLatin1String(" | ")).right(3000));
        };
        for (int start = 0; start < 2; ++start) {
            const ChildRun::Result run = runChild({ QStringLiteral("start"), from(), to,
                QStringLiteral("none"), QString(), QStringLiteral("0"), QStringLiteral("kill"),
                QString::number(RunRows), images.mountPoint(0), images.mountPoint(1) });
            history << run.output;
            QVERIFY2(!run.killed && run.exitCode == 0, qPrintable(listing()));
            QVERIFY2(
                run.output.contains(QStringLiteral("saw %1 rows\n").arg(AllRows + start * RunRows)),
                qPrintable(listing()));
            QVERIFY2(run.output.contains(QStringLiteral("database %1\n").arg(to)),
                qPrintable(listing()));
        }
        const QString problem = checkDatabase(to, AllRows + 2 * RunRows);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        QVERIFY2(oldFiles().isEmpty(), qPrintable(listing()));
        QCOMPARE(namesIn(toFolder), QStringList { QFileInfo(to).fileName() });
    }

    // Where the file system keeps no birth times (ext4 with 128-byte inodes), the identity of a
    // file that a record names cannot be shown at a later start: a removed file's inode comes
    // back for the next file made there. A start killed between the move and the clean-up,
    // then the current database replaced by another (removed, and another copied there: the
    // same inode): the backups beside the old name stay, and the next start says why. A whole
    // start, which made the record itself, removes them. A move to another file system cut off
    // before the old files went leaves them, and the next start says why.
    void withoutBirthTimesNothingIsShownAcrossStarts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a whole start") << "whole";
        QTest::newRow("killed before the clean-up, then the current database replaced")
            << "replaced";
        QTest::newRow("a copy to another file system cut off before the old files went") << "copy";
    }
    void withoutBirthTimesNothingIsShownAcrossStarts()
    {
        QFETCH(QString, kind);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        const QString old = fromWithoutBirthTimes();
        const QString to = kind == QLatin1String("copy") ? this->to(true) : toWithoutBirthTimes();
        const QStringList backups = placeBackups(old);
        QVERIFY(!backups.isEmpty());
        const QStringList mounts { images.mountPoint(1), images.mountPoint(2) };
        const auto start = [&](const QString& endStep, const QString& endFile) {
            return runChild(QStringList { QStringLiteral("start"), old, to, endStep, endFile,
                                QStringLiteral("1"), QStringLiteral("kill"), QStringLiteral("0") }
                + mounts);
        };
        QStringList history;
        const auto listing = [&] {
            return QStringLiteral("old place: %1; new place: %2; starts: %3")
                .arg(namesIn(QFileInfo(old).absolutePath()).join(' '),
                    namesIn(QFileInfo(to).absolutePath()).join(' '),
                    history.join(QLatin1String(" | ")).right(3000));
        };
        const auto inodeOf = [](const QString& file) {
            struct stat info = {};
            return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_ino : 0;
        };
        int rows = AllRows;
        if (kind == QLatin1String("whole")) {
            const ChildRun::Result run = start(QStringLiteral("none"), QString());
            history << run.output;
            QVERIFY2(!run.killed && run.exitCode == 0, qPrintable(listing()));
            for (const QString& backup : backups)
                QVERIFY2(!QFileInfo::exists(backup), qPrintable(listing()));
            QVERIFY2(run.output.contains(QStringLiteral("DatabaseBackup::removeBackupsOf: "
                                                        "removed %1, a backup of a database that "
                                                        "has moved")
                                             .arg(backups.first())),
                qPrintable(listing()));
            return;
        }
        const ChildRun::Result first = kind == QLatin1String("replaced")
            ? start(QStringLiteral("end"), QString())
            : start(QStringLiteral("placed"), QStringLiteral("db"));
        history << first.output;
        QVERIFY2(first.killed, qPrintable(listing()));
        QString line;
        if (kind == QLatin1String("replaced")) {
            const ino_t moved = inodeOf(to);
            for (const QString& suffix : QStringList { QString() } + Companions)
                QFile::remove(to + suffix);
            QVERIFY(QFile::copy(linked(), to)); // another database, without its log
            QCOMPARE(inodeOf(to), moved); // the freed inode came back
            rows = BaseRows;
            line = QStringLiteral("DatabaseBackup::removeBackupsOf: %1 is gone, but the file "
                                  "system of %2 keeps no birth times, so it cannot be shown that "
                                  "%2 is still the file that the record names: its backups stay")
                       .arg(old, to);
        } else {
            line = QStringLiteral("the file system of %1 keeps no birth times, so it cannot be "
                                  "shown that %1 is still the file that the record names")
                       .arg(old);
        }
        for (int next = 0; next < 2; ++next) {
            const ChildRun::Result run = start(QStringLiteral("none"), QString());
            history << run.output;
            QVERIFY2(!run.killed && run.exitCode == 0, qPrintable(listing()));
            QVERIFY2(run.output.contains(QStringLiteral("saw %1 rows\n").arg(rows)),
                qPrintable(listing()));
            QVERIFY2(next > 0 || run.output.contains(line), qPrintable(listing()));
            for (const QString& backup : backups)
                QVERIFY2(QFileInfo::exists(backup), qPrintable(listing()));
        }
        if (kind == QLatin1String("copy")) {
            // The old database is whole where it was, every row in it.
            const QString problem = checkDatabase(old);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        }
    }

    // A move that fails once the companions are at the new place (a folder holds the
    // database's name there) puts them back, and a power cut after it keeps them back: the
    // old database is whole where it was, and nothing of it is at the new place.
    void aMoveUndoneOutlastsAPowerCut_data()
    {
        QTest::addColumn<bool>("across");
        QTest::newRow("one file system") << false;
        QTest::newRow("two file systems") << true;
    }
    void aMoveUndoneOutlastsAPowerCut()
    {
        QFETCH(bool, across);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        const QString to = this->to(across);
        QVERIFY(QDir().mkpath(to));
        ::sync();
        const ChildRun::Result run = runChild({ QStringLiteral("start"), from(), to,
            QStringLiteral("end"), QString(), QStringLiteral("1"), QStringLiteral("cut"),
            QStringLiteral("0"), images.mountPoint(0), images.mountPoint(1) });
        QVERIFY2(
            run.killed && run.output.count(QStringLiteral(": 0\n")) == 2, qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("Failed to move file to %1").arg(to)),
            qPrintable(run.output));
        QVERIFY2(images.remountAll(&why), qPrintable(why));
        const QString listing = QStringLiteral("old place: %1; new place: %2")
                                    .arg(namesIn(QFileInfo(from()).absolutePath()).join(' '),
                                        namesIn(QFileInfo(to).absolutePath()).join(' '));
        QCOMPARE(namesIn(QFileInfo(to).absolutePath()), QStringList { QFileInfo(to).fileName() });
        const QString problem = checkDatabase(from());
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing));
    }

    // An old name that links to the database (a person keeps it on another disk): the file it
    // leads to keeps its place, with the log beside it that holds committed rows, and a link
    // to it takes the new name. Wherever the first start ends (a kill at each step of the
    // move, or a power cut once it has ended), the next one finishes the move; the runs of
    // both work on every row, and the file keeps its place and its identity.
    void aLinkedOldDatabaseKeepsEveryRowWhereItIs_data()
    {
        QTest::addColumn<bool>("across"); // the new place on the second file system
        QTest::addColumn<QString>("link"); // "absolute", "relative" or "chain"
        QTest::addColumn<QString>("step"); // where the first start ends: "none" runs through
        QTest::addColumn<QString>("file"); // "db" or "folder"
        QTest::addColumn<bool>("cut");
        const QList<std::tuple<const char*, const char*, bool>> ends {
            { "none", "", false },
            { "placed", "db", false },
            { "destination synced", "folder", false },
            { "removed", "db", false },
            { "source synced", "folder", false },
            { "end", "", true },
        };
        for (const bool across : { false, true }) {
            for (const char* link : { "absolute", "relative", "chain" }) {
                for (const auto& [step, file, cut] : ends) {
                    const QString end = *file || cut
                        ? QStringLiteral("%1 at %2").arg(cut ? "power cut" : "kill", step)
                        : QStringLiteral("a whole start");
                    QTest::newRow(qPrintable(
                        QStringLiteral("%1 link, %2, %3")
                            .arg(link, across ? "two file systems" : "one file system", end)))
                        << across << QString::fromLatin1(link) << QString::fromLatin1(step)
                        << QString::fromLatin1(file) << cut;
                }
            }
        }
    }
    void aLinkedOldDatabaseKeepsEveryRowWhereItIs()
    {
        QFETCH(bool, across);
        QFETCH(QString, link);
        QFETCH(QString, step);
        QFETCH(QString, file);
        QFETCH(bool, cut);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        const QString to = this->to(across);
        const QString home = QFileInfo(from()).absolutePath();
        for (const QString& suffix : QStringList { QString() } + Companions)
            QFile::remove(from() + suffix); // the old name is the link only
        if (link == QLatin1String("absolute")) {
            QVERIFY(QFile::link(linked(), from()));
        } else {
            const QString leadsTo = QStringLiteral("../disk/kept.db3");
            if (link == QLatin1String("chain")) {
                QVERIFY(QFile::link(leadsTo, home + QStringLiteral("/kept-link.db3")));
                QCOMPARE(::symlink("kept-link.db3", QFile::encodeName(from()).constData()), 0);
            } else {
                QCOMPARE(::symlink(QFile::encodeName(leadsTo).constData(),
                             QFile::encodeName(from()).constData()),
                    0);
            }
        }
        const QStringList backups = placeBackups();
        QVERIFY(!backups.isEmpty());
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(linked()).constData(), &before), 0);
        const QStringList mounts { images.mountPoint(0), images.mountPoint(1) };
        const auto startArgs = [&](const QString& endStep, const QString& endFile, bool endCut) {
            return QStringList { QStringLiteral("start"), from(), to, endStep, endFile,
                QStringLiteral("1"), endCut ? QStringLiteral("cut") : QStringLiteral("kill"),
                QString::number(RunRows) }
            + mounts;
        };
        QStringList history;
        const auto listing = [&] {
            return QStringLiteral("old place: %1; new place: %2; the disk: %3; starts: %4")
                .arg(namesIn(home).join(' '), namesIn(QFileInfo(to).absolutePath()).join(' '),
                    namesIn(QFileInfo(linked()).absolutePath()).join(' '),
                    history.join(QLatin1String(" | ")).right(3000));
        };

        int rows = AllRows;
        const ChildRun::Result first = runChild(startArgs(step, file, cut));
        history << first.output;
        if (step == QLatin1String("none")) {
            QVERIFY2(!first.killed && first.exitCode == 0, qPrintable(listing()));
            QVERIFY2(first.output.contains(QStringLiteral("saw %1 rows\n").arg(rows)),
                qPrintable(listing()));
            rows += RunRows;
        } else {
            QVERIFY2(first.killed, qPrintable("the start was not ended there: " + listing()));
        }
        if (cut) {
            QVERIFY2(first.output.count(QStringLiteral(": 0\n")) == 2, qPrintable(first.output));
            QVERIFY2(images.remountAll(&why), qPrintable(why));
            // A migration that ended is durable.
            QVERIFY2(
                QFileInfo(to).isSymLink() && !QFileInfo(from()).isSymLink(), qPrintable(listing()));
        }

        const ChildRun::Result next = runChild(startArgs(QStringLiteral("none"), QString(), false));
        history << next.output;
        QVERIFY2(!next.killed && next.exitCode == 0, qPrintable(listing()));
        QVERIFY2(
            next.output.contains(QStringLiteral("saw %1 rows\n").arg(rows)), qPrintable(listing()));
        QVERIFY2(
            next.output.contains(QStringLiteral("database %1\n").arg(to)), qPrintable(listing()));
        rows += RunRows;

        QVERIFY2(
            !QFileInfo(from()).isSymLink() && !QFileInfo::exists(from()), qPrintable(listing()));
        QVERIFY2(QFileInfo(to).isSymLink(), qPrintable(listing()));
        QCOMPARE(QFileInfo(to).canonicalFilePath(), QFileInfo(linked()).canonicalFilePath());
        QCOMPARE(namesIn(QFileInfo(to).absolutePath()), QStringList { QFileInfo(to).fileName() });
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(linked()).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(namesIn(QFileInfo(linked()).absolutePath()),
            QStringList { QFileInfo(linked()).fileName() });
        const QString problem = checkDatabase(linked(), rows);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        QVERIFY2(cleanUpLeft(backups).isEmpty(),
            qPrintable(cleanUpLeft(backups).join(' ') + "\n" + listing()));
    }

    void everyStartAfterAnInterruptedMoveKeepsEveryRow_data()
    {
        QTest::addColumn<bool>("across"); // the new place on the second file system
        QTest::addColumn<bool>("twoMounts"); // renames from the old place answer EXDEV
        QTest::addColumn<QString>("step"); // where the first start ends
        QTest::addColumn<QString>("file"); // "db", "-wal", "-shm" or "folder"
        QTest::addColumn<int>("occurrence"); // the step's n-th time for that file
        QTest::addColumn<bool>("cut"); // a power cut of both file systems there
        QTest::addColumn<QString>("settleStep"); // where a start in between ends, if one does
        QTest::addColumn<QString>("settleFile");
        QTest::addColumn<bool>("settleCut"); // with a power cut of both file systems there
        // The syncs that fail in the next start: none, "folders" (of the new place) or
        // "copies" (of the files copied there too).
        QTest::addColumn<QString>("nextFault");

        // A kill loses nothing written: it shows what the order of the steps leaves. One at
        // every step, on one file system (renames) and across two (copies).
        addRows(OneFileSystem, false, "placed", "-wal");
        addRows(OneFileSystem, false, "placed", "-shm");
        addRows(OneFileSystem, false, "destination synced", "folder");
        addRows(OneFileSystem, false, "placed", "db");
        addRows(OneFileSystem, false, "destination synced", "folder", 2);
        addRows(OneFileSystem, false, "source synced", "folder");
        addRows(TwoFileSystems, false, "copying", "-wal");
        addRows(TwoFileSystems, false, "copied", "-wal");
        addRows(TwoFileSystems, false, "copied", "-shm");
        addRows(TwoFileSystems, false, "copying", "db");
        addRows(TwoFileSystems, false, "copied", "db");
        addRows(TwoFileSystems, false, "placed", "-wal");
        addRows(TwoFileSystems, false, "placed", "-shm");
        addRows(TwoFileSystems, false, "destination synced", "folder");
        addRows(TwoFileSystems, false, "placed", "db");
        addRows(TwoFileSystems, false, "destination synced", "folder", 2);
        addRows(TwoFileSystems, false, "removed", "-wal");
        addRows(TwoFileSystems, false, "removed", "-shm");
        addRows(TwoFileSystems, false, "removed", "db");
        addRows(TwoFileSystems, false, "source synced", "folder");
        // A move that copies between two mounts of one file system, killed after each copy
        // it placed: the old place holds the same log as the new one.
        addRows(TwoMounts, false, "placed", "-wal");
        addRows(TwoMounts, false, "placed", "-shm");
        addRows(TwoMounts, false, "destination synced", "folder");
        addRows(TwoMounts, false, "placed", "db");
        // What a move left at the new place, settled by a start that is killed in its turn.
        addRows(OneFileSystem, false, "destination synced", "folder", 1, "put back", "-wal");
        addRows(OneFileSystem, false, "destination synced", "folder", 1, "dropped", "-shm");
        addRows(TwoFileSystems, false, "destination synced", "folder", 1, "dropped", "-wal");
        // A copy placed by a start that was killed before it removed the old files, finished by
        // the next start, whose file systems then lose their power: the old files went only once
        // the copy was durable, and their removal is durable too.
        addRows(TwoFileSystems, false, "placed", "db", 1, "end", "", true);
        // A power cut loses what was not synced: it shows what the syncs make durable.
        addRows(OneFileSystem, true, "destination synced", "folder");
        addRows(TwoFileSystems, true, "destination synced", "folder");
        addRows(TwoFileSystems, true, "destination synced", "folder", 2);
        addRows(OneFileSystem, true, "end", "");
        addRows(TwoFileSystems, true, "end", "");
    }

    // Wherever the first start ends, a database at the new place is whole: it passes the
    // integrity check and holds every committed row; otherwise the old one is still in its
    // place. A migration that ended is durable: after a power cut the database is at the new
    // place and nothing is left at the old one. Every later start works on a whole database,
    // at the new place or, where its move fails, at the old one; and what that run writes
    // stays: the start after it ends with every row at the new place, nothing at the old one,
    // and nothing else at the new place once the database is closed.
    void everyStartAfterAnInterruptedMoveKeepsEveryRow()
    {
        QFETCH(bool, across);
        QFETCH(bool, twoMounts);
        QFETCH(QString, step);
        QFETCH(QString, file);
        QFETCH(int, occurrence);
        QFETCH(bool, cut);
        QFETCH(QString, settleStep);
        QFETCH(QString, settleFile);
        QFETCH(bool, settleCut);
        QFETCH(QString, nextFault);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        const QStringList backups = placeBackups();
        QVERIFY(!backups.isEmpty());
        const QString to = this->to(across);
        const QString toFolder = QFileInfo(to).absolutePath();
        QVERIFY(!QFileInfo::exists(toFolder));
        const QStringList mounts { images.mountPoint(0), images.mountPoint(1) };
        const auto startArgs = [&](const QString& endStep, const QString& endFile,
                                   int endOccurrence, bool endCut, int rows) {
            return QStringList { QStringLiteral("start"), from(), to, endStep, endFile,
                QString::number(endOccurrence),
                endCut ? QStringLiteral("cut") : QStringLiteral("kill"), QString::number(rows) }
            + mounts;
        };
        // Every start of a row with two mounts finds them: its renames to the new place fail.
        const auto started = [&](const QStringList& args,
                                 const QProcessEnvironment& environment = QProcessEnvironment()) {
            return ChildRun::run(QStringList { ChildFlag } + args,
                twoMounts ? SyncFault::withRenameFault(QFileInfo(from()).absolutePath(), toFolder,
                    QStringLiteral("EXDEV"), environment)
                          : environment);
        };
        QStringList history;
        const auto listing = [&] {
            return QStringLiteral("old place: %1; new place: %2; starts: %3")
                .arg(namesIn(QFileInfo(from()).absolutePath()).join(' '),
                    namesIn(toFolder).join(' '), history.join(QLatin1String(" | ")).right(3000));
        };

        const ChildRun::Result first = started(startArgs(step, file, occurrence, cut, 0));
        history << first.output;
        QVERIFY2(first.killed,
            qPrintable(QStringLiteral("the child was not ended there (%1): %2")
                           .arg(first.exitCode)
                           .arg(first.output)));
        QVERIFY2(
            !cut || first.output.count(QStringLiteral(": 0\n")) == 2, qPrintable(first.output));
        if (cut) {
            // Mounted again: the journals are replayed.
            QVERIFY2(images.remountAll(&why), qPrintable(why));
        }
        if (QFileInfo::exists(to)) {
            const QString problem = checkDatabase(to);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        } else {
            // Its companions may wait at the new place already: the next start settles them.
            QVERIFY2(step != QLatin1String("end"),
                qPrintable("a migration that ended is lost: " + listing()));
            QVERIFY2(QFileInfo::exists(from()), qPrintable("no database anywhere: " + listing()));
        }
        if (step == QLatin1String("end"))
            QVERIFY2(oldFiles().isEmpty() && temporariesAt(to).isEmpty(),
                qPrintable("a migration that ended left files behind: " + listing()));

        if (!settleStep.isEmpty()) {
            const ChildRun::Result settling
                = started(startArgs(settleStep, settleFile, 1, settleCut, 0));
            history << settling.output;
            QVERIFY2(settling.killed,
                qPrintable("the start in between was not ended there: " + settling.output + "\n"
                    + listing()));
            if (settleCut) {
                QVERIFY2(settling.output.count(QStringLiteral(": 0\n")) == 2,
                    qPrintable(settling.output));
                QVERIFY2(images.remountAll(&why), qPrintable(why));
                // A start that ended finished the move durably.
                const QString problem = checkDatabase(to);
                QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
                QVERIFY2(oldFiles().isEmpty() && temporariesAt(to).isEmpty(),
                    qPrintable("a start that finished a move left files behind: " + listing()));
            }
        }

        // The next start: its move fails (the syncs of the new folder fail) or succeeds, and
        // its run writes rows to the database it works on.
        const bool staysOld = !nextFault.isEmpty() && !QFileInfo::exists(to);
        const QString eio = QStringLiteral("EIO");
        // A database already at the new place is written there: its own syncs must not fail.
        const bool copiesFail = nextFault == QLatin1String("copies") && staysOld;
        const ChildRun::Result next
            = started(startArgs(QStringLiteral("none"), QString(), 0, false, RunRows),
                nextFault.isEmpty()
                    ? QProcessEnvironment()
                    : SyncFault::environment(toFolder, eio, copiesFail ? eio : QString()));
        history << next.output;
        QVERIFY2(!next.killed && next.exitCode == 0, qPrintable(next.output + "\n" + listing()));
        QVERIFY2(next.output.contains(QStringLiteral("saw %1 rows\n").arg(AllRows)),
            qPrintable("the next start's run did not work on the whole database: " + listing()));
        QVERIFY2(next.output.contains(QStringLiteral("database %1\n").arg(staysOld ? from() : to)),
            qPrintable(listing()));
        if (staysOld) {
            QVERIFY2(!QFileInfo::exists(to), qPrintable(listing()));
            const QString problem = checkDatabase(from(), AllRows + RunRows);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        }

        // The start after it.
        const ChildRun::Result last
            = started(startArgs(QStringLiteral("none"), QString(), 0, false, 0));
        history << last.output;
        QVERIFY2(!last.killed && last.exitCode == 0, qPrintable(listing()));
        QVERIFY2(last.output.contains(QStringLiteral("saw %1 rows\n").arg(AllRows + RunRows)),
            qPrintable(listing()));
        const QString problem = checkDatabase(to, AllRows + RunRows);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing()));
        QVERIFY2(oldFiles().isEmpty(), qPrintable(listing()));
        QCOMPARE(namesIn(toFolder), QStringList { QFileInfo(to).fileName() });
        // The backups of the moved database went with it, wherever a start was cut off; after a
        // power cut the record of the move was there to tell.
        QVERIFY2(cleanUpLeft(backups).isEmpty(),
            qPrintable(cleanUpLeft(backups).join(' ') + "\n" + listing()));
    }
};

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ChildFlag) == 0)
        return childMain(argc, argv);
    return LoopMount::testMain<TestMigrationCut>(argc, argv, g_cannotRun);
}

#include "tst_migrationcut.moc"
