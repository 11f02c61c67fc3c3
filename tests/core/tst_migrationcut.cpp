#include "core/migration.h"

#include "childrun.h"
#include "cuttableimages.h"
#include "loopmount.h"
#include "powercut.h"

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

// The start-up migration of an old database, killed in the middle of a copy, of its placing and
// of its removal of the old files, and with the power of its file systems cut, on real file
// systems: two ext4 images on loop devices, mounted with commit=60 so that only the migration's
// own syncs make anything durable. The old database lies on the first; the new place is a
// folder that does not exist yet, on the same file system (renames) or on the second (copies).
// The old database was left by a process that ended without closing it: its write-ahead log
// holds committed rows that the database file does not. The migration runs in a child (this
// program again), which ends itself at the chosen step (a power cut of both file systems first,
// where the row asks for one); the test then runs the migration again, as the next start of the
// service does. The sqlite3 tool checks every database that is found.
namespace {

QString g_cannotRun;

const char* const ChildFlag = "--migration-child";
constexpr int BaseRows = 1200; // in the database file
constexpr int LogRows = 300; // committed in the write-ahead log only
constexpr int AllRows = BaseRows + LogRows;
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

// The child that migrates: it ends itself at the given step of the given file (by its name at
// the old or the new place, a copy by the name it is copied to; "folder" for a folder's step),
// at its occurrence-th time, or after the end ("end"); with a power cut of both file systems
// first when asked. Exit code 3: the step never came.
int migrate(const QStringList& args)
{
    const QString from = args.value(0);
    const QString to = args.value(1);
    const QString wantedStep = args.value(2);
    const QString wantedFile = args.value(3);
    const int occurrence = args.value(4).toInt();
    const bool cut = args.value(5) == QLatin1String("cut");
    const QStringList mounts = args.mid(6);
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
        if (path.endsWith(Migration::TemporarySuffix))
            path.chop(Migration::TemporarySuffix.size());
        for (const QString& suffix : Companions) {
            if (path == from + suffix || path == to + suffix)
                return suffix;
        }
        return path == from || path == to ? QStringLiteral("db") : QStringLiteral("folder");
    };
    int seen = 0;
    Migration::setStepHook([&](const char* step, const QString& path) {
        if (wantedStep == QLatin1String(step) && wantedFile == fileOf(path) && ++seen == occurrence)
            end();
    });
    Migration::migrateFile(from, to);
    if (wantedStep == QLatin1String("end"))
        end();
    return 3;
}

int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(2);
    if (args.value(0) == QLatin1String("make"))
        return makeOldDatabase(args.value(1));
    if (args.value(0) == QLatin1String("migrate"))
        return migrate(args.mid(1));
    return 2;
}

ChildRun::Result runChild(const QStringList& args)
{
    return ChildRun::run(QStringList { ChildFlag } + args);
}

// A row of nextStartEndsWithOneWholeDatabase: where the migration ends, and how.
void addRow(bool across, bool cut, const char* step, const char* file, int occurrence = 1)
{
    QString name = QStringLiteral("%1, %2 at %3")
                       .arg(across ? "two file systems" : "one file system",
                           cut ? "power cut" : "kill", step);
    if (*file) {
        name += QStringLiteral(" (%1%2)").arg(
            file, occurrence > 1 ? QStringLiteral(" #%1").arg(occurrence) : QString());
    }
    QTest::newRow(qPrintable(name))
        << across << QString::fromLatin1(step) << QString::fromLatin1(file) << occurrence << cut;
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
    CuttableImages images { 2, 16 << 20 }; // the first and the second file system
    QString scratch; // copies of a database for the sqlite3 tool

    QString from() const
    {
        return images.mountPoint(0) + QStringLiteral("/home/.corvale-files.db3");
    }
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
            const QString copy = file + suffix + Migration::TemporarySuffix;
            if (QFileInfo::exists(copy))
                found << copy;
        }
        return found;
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

        for (int i = 0; i < 2; ++i)
            QVERIFY(QDir().mkpath(images.mountPoint(i) + QStringLiteral("/config")));
        QVERIFY(QDir().mkpath(images.mountPoint(0) + QStringLiteral("/home")));
        const ChildRun::Result made = runChild({ QStringLiteral("make"), from() });
        QVERIFY2(!made.killed && made.exitCode == 0, qPrintable(made.output));
        // The write-ahead log holds committed rows that the database file does not.
        QVERIFY(QFileInfo(from() + QStringLiteral("-wal")).size() > 256 * 1024);
        QVERIFY(QFileInfo(from()).size() > 256 * 1024);
        QVERIFY(QFileInfo::exists(from() + QStringLiteral("-shm")));
        QVERIFY2(QFile::copy(from(), tmp.filePath(QStringLiteral("alone.db3"))), "no copy");
        const QString alone = checkDatabase(tmp.filePath(QStringLiteral("alone.db3")), BaseRows);
        QVERIFY2(alone.isEmpty(), qPrintable(alone));
        const QString whole = checkDatabase(from());
        QVERIFY2(whole.isEmpty(), qPrintable(whole));

        QString why;
        QVERIFY2(images.keepPristine(&why), qPrintable(why));
    }

    void nextStartEndsWithOneWholeDatabase_data()
    {
        QTest::addColumn<bool>("across"); // the new place on the second file system
        QTest::addColumn<QString>("step"); // where the migration ends
        QTest::addColumn<QString>("file"); // "db", "-wal", "-shm" or "folder"
        QTest::addColumn<int>("occurrence"); // the step's n-th time for that file
        QTest::addColumn<bool>("cut"); // a power cut of both file systems there

        // A kill loses nothing written: it shows what the order of the steps leaves. One at
        // every step, on one file system (renames) and across two (copies).
        addRow(false, false, "placed", "-wal");
        addRow(false, false, "placed", "-shm");
        addRow(false, false, "destination synced", "folder");
        addRow(false, false, "placed", "db");
        addRow(false, false, "destination synced", "folder", 2);
        addRow(false, false, "source synced", "folder");
        addRow(true, false, "copying", "-wal");
        addRow(true, false, "copied", "-wal");
        addRow(true, false, "copied", "-shm");
        addRow(true, false, "copying", "db");
        addRow(true, false, "copied", "db");
        addRow(true, false, "placed", "-wal");
        addRow(true, false, "placed", "-shm");
        addRow(true, false, "destination synced", "folder");
        addRow(true, false, "placed", "db");
        addRow(true, false, "destination synced", "folder", 2);
        addRow(true, false, "removed", "-wal");
        addRow(true, false, "removed", "-shm");
        addRow(true, false, "removed", "db");
        addRow(true, false, "source synced", "folder");
        // A power cut loses what was not synced: it shows what the syncs make durable.
        addRow(true, true, "destination synced", "folder", 2);
        addRow(false, true, "end", "");
        addRow(true, true, "end", "");
    }

    // Wherever the migration ends, a database at the new place is whole: it passes the
    // integrity check and holds every committed row; otherwise the old one is still in its
    // place. A migration that ended is durable: after a power cut the database is at the new
    // place and nothing is left at the old one. The next start ends with the whole database at
    // the new place, nothing at the old one and no temporary copy.
    void nextStartEndsWithOneWholeDatabase()
    {
        QFETCH(bool, across);
        QFETCH(QString, step);
        QFETCH(QString, file);
        QFETCH(int, occurrence);
        QFETCH(bool, cut);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        QVERIFY(!QFileInfo::exists(QFileInfo(to(across)).absolutePath()));

        const QStringList args { QStringLiteral("migrate"), from(), to(across), step, file,
            QString::number(occurrence), cut ? QStringLiteral("cut") : QStringLiteral("kill") };
        const ChildRun::Result run
            = runChild(args + QStringList { images.mountPoint(0), images.mountPoint(1) });
        QVERIFY2(run.killed,
            qPrintable(QStringLiteral("the child was not ended there (%1): %2")
                           .arg(run.exitCode)
                           .arg(run.output)));
        QVERIFY2(!cut || run.output.count(QStringLiteral(": 0\n")) == 2, qPrintable(run.output));
        if (cut) {
            // Mounted again: the journals are replayed.
            QVERIFY2(images.remountAll(&why), qPrintable(why));
        }

        const QString listing = QStringLiteral("old place: %1; new place: %2; child: %3")
                                    .arg(namesIn(QFileInfo(from()).absolutePath()).join(' '),
                                        namesIn(QFileInfo(to(across)).absolutePath()).join(' '),
                                        run.output.right(2000));
        if (QFileInfo::exists(to(across))) {
            const QString problem = checkDatabase(to(across));
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing));
        } else {
            // Its companions may wait at the new place already: the next start moves it there.
            QVERIFY2(step != QLatin1String("end"),
                qPrintable("a migration that ended is lost: " + listing));
            QVERIFY2(QFileInfo::exists(from()), qPrintable("no database anywhere: " + listing));
        }
        if (step == QLatin1String("end"))
            QVERIFY2(oldFiles().isEmpty() && temporariesAt(to(across)).isEmpty(),
                qPrintable("a migration that ended left files behind: " + listing));

        Migration::migrateFile(from(), to(across)); // the next start
        const QString problem = checkDatabase(to(across));
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + listing));
        QCOMPARE(oldFiles(), QStringList());
        QCOMPARE(temporariesAt(to(across)), QStringList());
    }
};

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ChildFlag) == 0)
        return childMain(argc, argv);
    return LoopMount::testMain<TestMigrationCut>(argc, argv, g_cannotRun);
}

#include "tst_migrationcut.moc"
