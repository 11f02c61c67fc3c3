// What the real service does at start with the files it finds: an old database that cannot
// be moved to the current place stays whole, and the run that follows (a login included)
// makes no database there, however often it starts; once the move can be made, the next
// start moves it with everything in it. Beside the settings key, only the service's own
// leftovers are removed: a person's copies of the key stay.

#include "servicebed.h"
#include "syncfault.h"
#include "unprivilegedchild.h"

#include "core/migration.h"
#include "core/moverecord.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>
#include <sys/stat.h>

namespace {

const QString kUser = QStringLiteral("mover");

// The rows of a database, "<table> <rowid>" (a table without row ids by its rows' content),
// read from a copy so that the file itself is not touched; empty when it cannot be read.
QSet<QString> rowsOf(const QString& dbFile)
{
    QSet<QString> rows;
    QTemporaryDir copy;
    const QString copied = copy.filePath(QStringLiteral("copy.db3"));
    if (!QFile::copy(dbFile, copied))
        return rows;
    for (const char* suffix : { "-wal", "-shm" }) {
        if (QFileInfo::exists(dbFile + suffix))
            QFile::copy(dbFile + suffix, copied + suffix);
    }
    const QString connection = QStringLiteral("rows-of-%1").arg(quintptr(&rows));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(copied);
        if (db.open()) {
            QSqlQuery tables(db);
            tables.exec("SELECT name FROM sqlite_master WHERE type = 'table'");
            QStringList names;
            while (tables.next())
                names << tables.value(0).toString();
            for (const QString& table : std::as_const(names)) {
                QSqlQuery query(db);
                const bool byRowId
                    = query.exec(QStringLiteral("SELECT rowid FROM \"%1\"").arg(table));
                if (!byRowId)
                    query.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
                while (query.next()) {
                    QStringList values;
                    for (int i = 0; i < query.record().count(); ++i)
                        values << query.value(i).toString();
                    rows.insert(table + QLatin1Char(' ') + values.join(QLatin1Char('|')));
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

// Commits rows of a table of its own to the database dbFile (the service stopped) so that they
// are in its write-ahead log only, as a run that was ended before a checkpoint leaves them: the
// database file as it was, and the log that holds them. False when it could not be done.
bool withRowsInItsLogOnly(const QString& dbFile, int rows)
{
    QTemporaryDir keep;
    const QString before = keep.filePath(QStringLiteral("before.db3"));
    const QString log = keep.filePath(QStringLiteral("log"));
    for (const char* suffix : { "-wal", "-shm" }) {
        if (QFileInfo::exists(dbFile + suffix))
            return false; // a log of its own first
    }
    if (!QFile::copy(dbFile, before))
        return false;
    const QString connection = QStringLiteral("log-only-%1").arg(quintptr(&rows));
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dbFile);
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next()
                && q.value(0).toString() == QLatin1String("wal")
                && q.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"))
                && q.exec(QStringLiteral("CREATE TABLE person_notes (id INTEGER PRIMARY KEY, "
                                         "body TEXT)"));
            for (int i = 0; i < rows && ok; ++i)
                ok = q.exec(
                    QStringLiteral("INSERT INTO person_notes (body) VALUES ('note %1')").arg(i));
            ok = ok && QFile::copy(dbFile + QStringLiteral("-wal"), log);
            q.finish();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    // The close wrote the rows into the file: the file as it was before, beside its log.
    for (const char* suffix : { "", "-wal", "-shm" })
        QFile::remove(dbFile + suffix);
    return ok && QFile::copy(before, dbFile) && QFile::copy(log, dbFile + QStringLiteral("-wal"));
}

// What the sqlite3 tool's integrity check says of the database dbFile with its log, read from
// copies.
// The bytes of a file; empty when it cannot be read.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString integrityOf(const QString& dbFile)
{
    QTemporaryDir copy;
    const QString copied = copy.filePath(QStringLiteral("check.db3"));
    if (!QFile::copy(dbFile, copied))
        return QStringLiteral("not copied");
    if (QFileInfo::exists(dbFile + QStringLiteral("-wal")))
        QFile::copy(dbFile + QStringLiteral("-wal"), copied + QStringLiteral("-wal"));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("sqlite3"), { copied, QStringLiteral("PRAGMA integrity_check;") });
    if (!p.waitForFinished(60000))
        return QStringLiteral("sqlite3 did not end");
    return QString::fromLocal8Bit(p.readAll()).trimmed();
}

} // namespace

class TestStartupFiles : public QObject
{
    Q_OBJECT

    ServiceBed bed;

    QString oldDbFile() const { return bed.home->path() + QStringLiteral("/.corvale-files.db3"); }
    QString configFolder() const { return bed.home->path() + QStringLiteral("/.config"); }
    QString appConfigFolder() const
    {
        return configFolder() + QStringLiteral("/Halvard/corvale-files");
    }
    // The databases at the current place (with their companions).
    QStringList currentDbFiles() const
    {
        return QDir(configFolder()).entryList({ QStringLiteral("*.db3*") }, QDir::Files);
    }
    // The safes the service lists as synced for the user, after a login.
    QList<qint64> syncedSafes()
    {
        QList<qint64> ids;
        std::unique_ptr<ServiceClient> client = bed.authenticated(kUser);
        if (!client)
            return ids;
        const QJsonObject synced = bed.operation(*client, "getSyncedSafes", {},
            "GetSyncedSafesResponse", "GET_SYNCED_SAFES_STARTED", "getSyncedSafesMessage");
        for (const QJsonValue& safe : synced.value("safes").toArray()) {
            const QJsonValue id = safe.toObject().value("safeId");
            ids << (id.isObject() ? id.toObject().value("id") : id).toVariant().toLongLong();
        }
        return ids;
    }

    // The state an earlier generation leaves, syncing a new team safe of the given name and
    // files (its id in safeId): the database (with its companions and backups) in the home
    // folder. Answers the database's current place; empty when it could not be made.
    QString earlierGenerationSyncing(
        const QString& safe, const QHash<QString, QByteArray>& files, qint64& safeId)
    {
        safeId = bed.addSafe(kUser, safe, "TEAM", files);
        QString why;
        if (!bed.startService(&why)) {
            qWarning("%s", qPrintable(why));
            return QString();
        }
        const bool added = bed.addToSynced(kUser, safeId, "TEAM");
        bed.stopService();
        const QStringList names = currentDbFiles();
        QString current;
        for (const QString& name : names) {
            if (name.endsWith(QLatin1String(".db3")))
                current = configFolder() + QLatin1Char('/') + name;
        }
        if (!added || current.isEmpty()) {
            qWarning("not synced, or no database: %s", qPrintable(names.join(' ')));
            return QString();
        }
        for (const QString& name : names) {
            const QString suffix = name.mid(QFileInfo(current).fileName().size());
            if (!QFile::rename(configFolder() + QLatin1Char('/') + name, oldDbFile() + suffix))
                return QString();
        }
        return current;
    }

    // The rows of rows that the database dbFile lacks, one text; empty when it has them all.
    static QString lacking(const QSet<QString>& rows, const QString& dbFile)
    {
        return QStringList((rows - rowsOf(dbFile)).values()).join(QLatin1String(", "));
    }

    void setEnvironment(const QProcessEnvironment& environment)
    {
        for (const QString& name : environment.keys())
            bed.home->setEnv(name, environment.value(name));
    }
    void unsetEnvironment(const QProcessEnvironment& environment)
    {
        for (const QString& name : environment.keys())
            bed.home->unsetEnv(name);
    }

    // Moves the old database with its companions to the name given (relative to the home
    // folder, in a folder of the person's own); the path it is kept at, empty when it could not
    // be done.
    QString moveOldDatabaseTo(const QString& name)
    {
        const QString kept = bed.home->path() + QLatin1Char('/') + name;
        if (!QDir().mkpath(QFileInfo(kept).absolutePath()))
            return QString();
        for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
            if (QFileInfo::exists(oldDbFile() + suffix)
                && !QFile::rename(oldDbFile() + suffix, kept + suffix)) {
                return QString();
            }
        }
        return kept;
    }
    // The same, and the old name linked to it there.
    QString keepOldDatabaseAt(const QString& name)
    {
        const QString kept = moveOldDatabaseTo(name);
        return !kept.isEmpty() && QFile::link(name, oldDbFile()) ? kept : QString();
    }

    // Starts the service, which stops before it serves with exit code 3. Answers whether it
    // did; output is what it printed.
    bool aStartThatStops(QString& output)
    {
        QString why;
        const bool started = bed.restartService(&why);
        bed.service->process().waitForFinished(60000); // false once it has ended already
        output = bed.service->output();
        if (started || bed.service->process().state() != QProcess::NotRunning
            || bed.service->process().exitStatus() != QProcess::NormalExit
            || bed.service->process().exitCode() != 3) {
            output.prepend(QStringLiteral("the start did not stop with exit code 3 (%1): ")
                               .arg(bed.service->process().exitCode()));
            return false;
        }
        return true;
    }

    // The same as the unprivileged user, who owns the home (where the test runs as root, who
    // may read and write every file): the start must stop before it serves.
    bool anUnprivilegedStartThatStops(QString& output)
    {
        const QString program = testsupport::runnableByChild(ServiceProcess::binary());
        if (program.isEmpty() || !testsupport::giveToChild(bed.home->path())) {
            output = QStringLiteral("the service cannot be run as the unprivileged user");
            return false;
        }
        const QStringList args { QStringLiteral("-port"), QString::number(freeLoopbackPort()) };
        QProcess process;
        process.setProcessEnvironment(bed.home->environment());
        process.setWorkingDirectory(bed.home->path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (testsupport::runningAsRoot())
            process.start(QStringLiteral("setpriv"),
                testsupport::asUnprivileged(QStringList { program } + args));
        else
            process.start(program, args);
        const bool ended = process.waitForFinished(60000);
        if (!ended)
            process.kill();
        process.waitForFinished(60000);
        output = QString::fromUtf8(process.readAll());
        if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 3) {
            output.prepend(QStringLiteral("the start did not stop with exit code 3 (%1): ")
                               .arg(process.exitCode()));
            return false;
        }
        return true;
    }

    // The current place gets a database of its own, a login syncing a safe of the given name,
    // while the old database is away from its place (as after a start of an older version, or a
    // person's move); then the old one is back at the old name. Answers that safe's id, 0 when
    // it could not be made.
    qint64 aDatabaseOfTheCurrentPlace(const QString& safe, const QString& current)
    {
        const QString away = moveOldDatabaseTo(QStringLiteral("away/old.db3"));
        if (away.isEmpty())
            return 0;
        const qint64 id
            = bed.addSafe(kUser, safe, "TEAM", { { "/" + safe + ".txt", safe.toUtf8() } });
        QString why;
        if (!bed.restartService(&why))
            return 0;
        const bool added = bed.addToSynced(kUser, id, "TEAM");
        bed.stopService();
        for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
            if (QFileInfo::exists(away + suffix)
                && !QFile::rename(away + suffix, oldDbFile() + suffix))
                return 0;
        }
        return added && QFileInfo(current).isFile() ? id : 0;
    }

    // A database of an earlier generation moved to the current place, 50 rows of it then in its
    // log only, and the person's move of the database file alone to kept, in the home (the log
    // stays behind): answers the current place (empty when that could not be made), where the
    // database went, the safe it syncs and its rows.
    QString aDatabaseMovedAwayWithoutItsLog(QString& kept, qint64& safeId, QSet<QString>& rows)
    {
        const QString current
            = earlierGenerationSyncing("Logged", { { "/notes/l.txt", "lambda\n" } }, safeId);
        QString why;
        if (current.isEmpty() || !bed.restartService(&why)) // moves it to the current place
            return QString();
        bed.stopService();
        if (!QFileInfo::exists(current) || QFileInfo::exists(oldDbFile())
            || !withRowsInItsLogOnly(current, 50))
            return QString();
        rows = rowsOf(current);
        kept = bed.home->path() + QStringLiteral("/kept.db3");
        return !rows.isEmpty() && QFile::rename(current, kept) ? current : QString();
    }

    // The warning of a start that finds the old database beside another at the current place.
    QString twoDatabases(const QString& current) const
    {
        return QStringLiteral("DatabaseMove::finishBesideADatabase: two databases: %1 and %2, "
                              "which the service uses; neither is changed or removed")
            .arg(oldDbFile(), current);
    }

    // Backups beside the old name, as a run on the old database makes them: copies of it.
    QStringList backupsBesideTheOldName(const QString& database)
    {
        QStringList made;
        for (const char* suffix : { ".bak", ".1.bak" }) {
            const QString backup = oldDbFile() + QLatin1String(suffix);
            QFile::remove(backup); // one that the earlier generation's run made
            if (!QFile::copy(database, backup))
                return {};
            made << backup;
        }
        return made;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
    }
    void cleanup()
    {
        bed.keepLogOfFailure("tst_startupfiles");
        bed.stopService();
    }

    // The issue this guards against: a start whose move failed went on to make an empty
    // database at the current place at the login, and the next start deleted the old one as
    // already moved. Here the syncs of the configuration folder fail (the preloaded library
    // syncfault), so the move is undone each time.
    void anOldDatabaseThatCannotBeMovedKeepsEveryRowUntilItMoves()
    {
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Moving", { { "/notes/a.txt", "alpha\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());

        const QProcessEnvironment faulty = SyncFault::environment(configFolder(), "EIO");
        setEnvironment(faulty);
        bed.home->setEnv("ORB_SYNC_FAULT_ONLY", "1"); // not the application's folder in it
        for (int start = 1; start <= 2; ++start) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            // Each start says why: the reason, and the path in the way.
            QVERIFY2(bed.service->output().contains(
                         QStringLiteral("Migration::Migration: the database stays at %1 for this "
                                        "run: the move to %2 failed (%3: Input/output error); "
                                        "the next start tries it again")
                             .arg(oldDbFile(), current, configFolder())),
                qPrintable(bed.service->output()));
            QCOMPARE(syncedSafes(), QList<qint64> { safeId });
            bed.stopService();
            QCOMPARE(currentDbFiles(), QStringList());
            QCOMPARE(lacking(rows, oldDbFile()), QString());
        }

        // A run on the old database backs it up beside it; a killed backup left a snapshot
        // there. Beside them, a person's own files of like names.
        const qint64 laterSafeId
            = bed.addSafe(kUser, "Later", "TEAM", { { "/later.txt", "beta\n" } });
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY(bed.addToSynced(kUser, laterSafeId, "TEAM"));
        bed.stopService();
        const QString backup = oldDbFile() + QStringLiteral(".bak");
        QVERIFY2(QFileInfo::exists(backup), qPrintable(bed.service->output()));
        const QString home = bed.home->path() + QLatin1Char('/');
        const QStringList ours { backup,
            oldDbFile() + QStringLiteral(".bkp-0123456789abcdef0123456789abcdef.tmp"),
            oldDbFile() + QStringLiteral(".bkp-0123456789abcdef0123456789abcdef.tmp-journal"),
            oldDbFile() + QStringLiteral(".2.bak") };
        const QStringList persons { oldDbFile() + QStringLiteral(".bak.mine"),
            oldDbFile() + QStringLiteral(".7.bak"), oldDbFile() + QStringLiteral(".bak "),
            oldDbFile() + QStringLiteral(".bkp-0123456789abcdef0123456789abcdef.tmp.keep"),
            home + QStringLiteral("corvale-files.db3.bak") };
        for (const QString& name : ours.mid(1) + persons) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name.toUtf8()) > 0);
        }

        unsetEnvironment(faulty);
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY2(bed.service->output().contains(
                     QStringLiteral("Migration::migrateFile: File moved to %1").arg(current)),
            qPrintable(bed.service->output()));
        QList<qint64> synced = syncedSafes();
        std::sort(synced.begin(), synced.end());
        QCOMPARE(synced, (QList<qint64> { safeId, laterSafeId }));
        bed.stopService();
        QVERIFY(!QFileInfo::exists(oldDbFile()));
        QCOMPARE(lacking(rows, current), QString());
        // What the service made beside the old database has gone with it; a person's own
        // files stay.
        for (const QString& name : ours)
            QVERIFY2(!QFileInfo::exists(name), qPrintable(name));
        for (const QString& name : persons) {
            QFile file(name);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(file.readAll(), name.toUtf8());
        }
    }

    // A log at the current place with no database there, left by a move that was cut off, while
    // the old database was written after it left (a run worked on it without its log): which
    // of the two holds the rows cannot be told. The service does not start, says so, names the
    // file to move away to keep the database, and changes nothing. Once the person has moved
    // the log away, it starts and moves the database; had the person moved the database away
    // instead, the next start keeps the log, set aside under a name of its own, and the
    // database where the person put it.
    void aLogThatMayNotBelongToTheOldDatabaseStopsTheStart_data()
    {
        QTest::addColumn<bool>("logMoved"); // the person's step: the log, or else the database
        QTest::newRow("the log moved away, as the line says") << true;
        QTest::newRow("the database moved away instead") << false;
    }
    void aLogThatMayNotBelongToTheOldDatabaseStopsTheStart()
    {
        QFETCH(bool, logMoved);
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Unsure", { { "/notes/b.txt", "gamma\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        QVERIFY(!QFileInfo::exists(oldDbFile() + QStringLiteral("-wal")));
        const QString stray = current + QStringLiteral("-wal");
        const QByteArray strayBytes = "a log of its own";
        {
            QFile log(stray);
            QVERIFY(log.open(QIODevice::WriteOnly) && log.write(strayBytes) > 0);
        }
        {
            QFile database(oldDbFile());
            QVERIFY(database.open(QIODevice::ReadWrite)
                && database.setFileTime(
                    QDateTime::currentDateTime().addSecs(3600), QFileDevice::FileModificationTime));
        }
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());

        QString output;
        QVERIFY2(aStartThatStops(output), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("%1, left at the new place by an interrupted "
                                                "move, may or may not belong to %2")
                                     .arg(stray, oldDbFile()))
                && output.contains(
                    QStringLiteral("Keep a copy of both; then move %1 away and leave "
                                   "the database %2 where it is: the next start "
                                   "moves the database")
                        .arg(stray, oldDbFile()))
                && output.contains(QStringLiteral("the start-up migration cannot tell which "
                                                  "files belong to the database: the service "
                                                  "does not start")),
            qPrintable(output));
        QCOMPARE(currentDbFiles(), QStringList { QFileInfo(stray).fileName() });
        QCOMPARE(rowsOf(oldDbFile()), rows);

        if (logMoved) {
            QVERIFY(QFile::rename(stray, bed.home->path() + QStringLiteral("/kept-log")));
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QCOMPARE(syncedSafes(), QList<qint64> { safeId });
            bed.stopService();
            QVERIFY(!QFileInfo::exists(oldDbFile()));
            QVERIFY(rowsOf(current).contains(rows));
            return;
        }
        const QString kept = moveOldDatabaseTo(QStringLiteral("kept/orb.db3"));
        QVERIFY(!kept.isEmpty());
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        const QString aside = stray + QStringLiteral(".of-no-database");
        QVERIFY2(bed.service->output().contains(
                     QStringLiteral("Migration::migrateDatabase: %1, a log or journal with no "
                                    "database beside it, is set aside as %2")
                         .arg(stray, aside)),
            qPrintable(bed.service->output()));
        bed.stopService();
        QFile log(aside);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll(), strayBytes);
        QCOMPARE(rowsOf(kept), rows);
    }

    // An old database that the person keeps in a folder of their own, linked from the old
    // place: it stays where it is, with every row, and the current place links to it; every
    // later start works on it there.
    void aLinkedOldDatabaseStaysWhereThePersonKeepsIt()
    {
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Linked", { { "/notes/c.txt", "delta\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const QString kept = keepOldDatabaseAt(QStringLiteral("disk/kept.db3"));
        QVERIFY(!kept.isEmpty());
        const QSet<QString> rows = rowsOf(kept);
        QVERIFY(!rows.isEmpty());
        const auto inodeOf = [](const QString& file) {
            struct stat info = {};
            return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_ino : 0;
        };
        const ino_t inode = inodeOf(kept);
        QVERIFY(inode != 0);

        for (int start = 1; start <= 2; ++start) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QVERIFY2(start > 1
                    || bed.service->output().contains(
                        QStringLiteral("Migration::migrateFile: File moved to %1").arg(current)),
                qPrintable(bed.service->output()));
            QCOMPARE(syncedSafes(), QList<qint64> { safeId });
            bed.stopService();
            QVERIFY(!QFileInfo(oldDbFile()).isSymLink());
            QVERIFY(QFileInfo(current).isSymLink());
            QCOMPARE(QFileInfo(current).canonicalFilePath(), QFileInfo(kept).canonicalFilePath());
            QCOMPARE(inodeOf(kept), inode);
            QCOMPARE(lacking(rows, kept), QString());
        }
    }

    // A linked old database whose disk is not there at a start (the folder it is kept in is
    // missing): the link may lead to the only database there is, so the start stops, says so and
    // makes nothing at the current place. Once the folder is back, the next start moves it with
    // every row, and the current name links to it: a later start without the folder stops the
    // same way, and the one after it, with the folder, works on it again.
    void aLinkedOldDatabaseWhoseDiskIsMissingIsNeverLeftBehind()
    {
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Unmounted", { { "/notes/e.txt", "zeta\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const QString kept = keepOldDatabaseAt(QStringLiteral("disk/kept.db3"));
        QVERIFY(!kept.isEmpty());
        const QSet<QString> rows = rowsOf(kept);
        QVERIFY(!rows.isEmpty());
        const QString disk = QFileInfo(kept).absolutePath();
        const QString unmounted = bed.home->path() + QStringLiteral("/unmounted");
        QVERIFY(QFile::rename(disk, unmounted));

        QString output;
        const bool stopped = aStartThatStops(output);
        QVERIFY(QFile::rename(unmounted, disk));
        QVERIFY2(stopped, qPrintable(output));
        QVERIFY2(
            output.contains(QStringLiteral("LinkedDatabaseMove::move: %1 is a link to %2, which "
                                           "cannot be reached: No such file or directory; "
                                           "its disk may not be mounted")
                                .arg(oldDbFile(), kept))
                && output.contains(QStringLiteral("the start-up migration cannot reach the old "
                                                  "database (%1 is a link to %2, which cannot be "
                                                  "reached): the service does not start")
                                       .arg(oldDbFile(), kept)),
            qPrintable(output));
        QCOMPARE(currentDbFiles(), QStringList());
        QVERIFY(!QFileInfo(current).isSymLink());
        QCOMPARE(QFile::symLinkTarget(oldDbFile()), kept);
        QCOMPARE(rowsOf(kept), rows);

        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY2(bed.service->output().contains(
                     QStringLiteral("Migration::migrateFile: File moved to %1").arg(current)),
            qPrintable(bed.service->output()));
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
        bed.stopService();
        QVERIFY(!QFileInfo(oldDbFile()).isSymLink());
        QCOMPARE(QFileInfo(current).canonicalFilePath(), QFileInfo(kept).canonicalFilePath());
        QCOMPARE(lacking(rows, kept), QString());

        const QSet<QString> moved = rowsOf(kept);
        QVERIFY(QFile::rename(disk, unmounted));
        const bool stoppedLater = aStartThatStops(output);
        QVERIFY(QFile::rename(unmounted, disk));
        QVERIFY2(stoppedLater, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("Migration::migrateDatabase: %1 is a link to %2, "
                                                "which cannot be reached")
                                     .arg(current, kept))
                && output.contains(QStringLiteral("the start-up migration cannot reach the "
                                                  "current database (%1 is a link to %2")
                                       .arg(current, kept)),
            qPrintable(output));
        QCOMPARE(QFile::symLinkTarget(current), kept);
        QCOMPARE(rowsOf(kept), moved);
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
    }

    // The current place holds a database of its own, and the old name links to another one:
    // two databases. The service works on the current place's and removes nothing: the link,
    // the file it leads to and the backups beside the link stay, start after start, each start
    // saying so once.
    void anOldLinkBesideADatabaseOfTheCurrentPlaceIsKept()
    {
        QString why;
        qint64 oldSafeId = 0;
        const QString current
            = earlierGenerationSyncing("Elsewhere", { { "/notes/f.txt", "eta\n" } }, oldSafeId);
        QVERIFY(!current.isEmpty());
        const QString kept = moveOldDatabaseTo(QStringLiteral("disk/other.db3"));
        QVERIFY(!kept.isEmpty());
        // A database of the current place's own, with another synced safe.
        const qint64 safeId = bed.addSafe(kUser, "Here", "TEAM", { { "/here.txt", "theta\n" } });
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY(bed.addToSynced(kUser, safeId, "TEAM"));
        bed.stopService();
        QVERIFY(QFileInfo(current).isFile() && !QFileInfo(current).isSymLink());
        const QSet<QString> keptRows = rowsOf(kept);
        QVERIFY(!keptRows.isEmpty());
        QVERIFY(QFile::link(QStringLiteral("disk/other.db3"), oldDbFile()));
        const QStringList backups { oldDbFile() + QStringLiteral(".bak"),
            oldDbFile() + QStringLiteral(".1.bak") };
        for (const QString& name : backups) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name.toUtf8()) > 0);
        }
        const QString warning
            = QStringLiteral("LinkedDatabaseMove::move: two databases: %1, a link "
                             "to %2 (another file), and %3, which the service "
                             "uses; neither is changed or removed")
                  .arg(oldDbFile(), kept, current);
        for (int start = 1; start <= 2; ++start) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QCOMPARE(syncedSafes(), QList<qint64> { safeId });
            bed.stopService();
            QCOMPARE(QFile::symLinkTarget(oldDbFile()), kept);
            QCOMPARE(rowsOf(kept), keptRows);
            for (const QString& name : backups) {
                QFile file(name);
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
                QCOMPARE(file.readAll(), name.toUtf8());
            }
            QCOMPARE(bed.service->output().count(warning), 1);
        }
    }

    // A move that fails and cannot be undone (the companion it placed at the current place
    // cannot be renamed back) stops the start before any database is opened: the old one
    // keeps every row. Once renames work again, the next start puts the companion back and
    // moves the database with it.
    void aMoveThatCannotBeUndoneStopsTheStart()
    {
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Stuck", { { "/notes/d.txt", "epsilon\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());
        // The journal that a generation which kept its journal left, empty; and a folder in
        // the way at the database's name, so that the move fails once the journal is placed.
        const QString journal = oldDbFile() + QStringLiteral("-journal");
        QVERIFY(QFile(journal).open(QIODevice::WriteOnly));
        QVERIFY(QDir().mkpath(current));
        const QProcessEnvironment faulty
            = SyncFault::withRenameFault(configFolder(), bed.home->path(), QStringLiteral("EIO"));
        setEnvironment(faulty);

        QString output;
        QVERIFY2(aStartThatStops(output), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("DatabaseMove::move: cannot put %1-journal "
                                                "back to %2 (Input/output error): it stays at "
                                                "%1-journal")
                                     .arg(current, journal))
                && output.contains(QStringLiteral("the service does not start")),
            qPrintable(output));
        QVERIFY(QFileInfo::exists(current + QStringLiteral("-journal")));
        QCOMPARE(rowsOf(oldDbFile()), rows);

        unsetEnvironment(faulty);
        QVERIFY(QDir(current).removeRecursively());
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY2(bed.service->output().contains(QStringLiteral(
                     "DatabaseMove::settleLeftCompanions: put %1-journal back beside %2")
                                                    .arg(current, oldDbFile())),
            qPrintable(bed.service->output()));
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
        bed.stopService();
        QVERIFY(!QFileInfo::exists(oldDbFile()) && !QFileInfo::exists(journal));
        QCOMPARE(lacking(rows, current), QString());
    }

    // The backups beside an old name go only with a database that a start moved to the current
    // place (a plain file, or a link whose file stays where it is), or that a start killed
    // between the move and the clean-up moved there. Where the old name went by the person's
    // hand, as the service's own lines offer (a link whose disk is gone, or one beside a
    // database of the current place, removed or moved aside), the backups may be all that is
    // left of that database: over two starts with that step between them they stay, with
    // every row, and the second start says why in one line.
    void backupsBesideAnOldNameGoOnlyWithADatabaseThatMoved_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a moved plain file") << "file" << true;
        QTest::newRow("a moved link") << "link" << true;
        QTest::newRow("a start killed between the move and the clean-up") << "killed" << true;
        QTest::newRow("a link whose disk is gone, removed by the person")
            << "unreachable link" << false;
        QTest::newRow("a link beside a database of the current place, moved aside by the person")
            << "second database" << false;
    }
    void backupsBesideAnOldNameGoOnlyWithADatabaseThatMoved()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Backed", { { "/notes/g.txt", "iota\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        QString database = oldDbFile();
        if (kind == QLatin1String("second database")) {
            // The current place gets a database of its own, with another synced safe; then the
            // old name links to the earlier one.
            database = moveOldDatabaseTo(QStringLiteral("disk/kept.db3"));
            QVERIFY(!database.isEmpty());
            const qint64 hereId
                = bed.addSafe(kUser, "HereToo", "TEAM", { { "/here.txt", "kappa\n" } });
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QVERIFY(bed.addToSynced(kUser, hereId, "TEAM"));
            bed.stopService();
            QVERIFY(QFileInfo(current).isFile() && !QFileInfo(current).isSymLink());
            QVERIFY(QFile::link(QStringLiteral("disk/kept.db3"), oldDbFile()));
        } else if (kind != QLatin1String("file") && kind != QLatin1String("killed")) {
            database = keepOldDatabaseAt(QStringLiteral("disk/kept.db3"));
            QVERIFY(!database.isEmpty());
        }
        const QSet<QString> rows = rowsOf(database);
        QVERIFY(!rows.isEmpty());
        const QStringList backups = backupsBesideTheOldName(database);
        QVERIFY(!backups.isEmpty());
        const auto backupsKept = [&] {
            for (const QString& backup : backups) {
                if (rowsOf(backup) != rows)
                    return false;
            }
            return true;
        };

        if (kind == QLatin1String("killed")) {
            // What such a start leaves: the database at the current place, the record of its
            // move beside the old name, and the backups.
            QCOMPARE(Migration::migrateFile(oldDbFile(), current), Migration::Outcome::Done);
            QVERIFY(QFileInfo::exists(oldDbFile() + MoveRecord::Suffix));
        } else if (kind == QLatin1String("unreachable link")) {
            const QString disk = QFileInfo(database).absolutePath();
            QVERIFY(QFile::rename(disk, bed.home->path() + QStringLiteral("/unmounted")));
            QString output;
            QVERIFY2(aStartThatStops(output), qPrintable(output));
            QVERIFY2(output.contains(QStringLiteral("removing the link starts the service without "
                                                    "it, and the backups beside the link stay")),
                qPrintable(output));
            QVERIFY(backupsKept());
            QVERIFY(QFile::remove(oldDbFile())); // the person's step
        } else if (kind == QLatin1String("second database")) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QVERIFY2(
                bed.service->output().contains(
                    QStringLiteral("LinkedDatabaseMove::move: two databases: %1").arg(oldDbFile())),
                qPrintable(bed.service->output()));
            bed.stopService();
            QVERIFY(backupsKept());
            QVERIFY(QFile::rename(oldDbFile(), bed.home->path() + QStringLiteral("/aside.db3")));
        }

        QVERIFY2(bed.restartService(&why), qPrintable(why));
        const QString output = bed.service->output();
        bed.stopService();
        QVERIFY(!QFileInfo(oldDbFile()).isSymLink() && !QFileInfo::exists(oldDbFile()));
        QVERIFY(!QFileInfo::exists(oldDbFile() + MoveRecord::Suffix));
        if (removed) {
            for (const QString& backup : backups)
                QVERIFY2(!QFileInfo::exists(backup), qPrintable(backup + "\n" + output));
            QVERIFY2(output.contains(QStringLiteral("DatabaseBackup::removeBackupsOf: removed %1, "
                                                    "a backup of a database that has moved")
                                         .arg(backups.first())),
                qPrintable(output));
            QCOMPARE(lacking(rows, current), QString());
            return;
        }
        QVERIFY(backupsKept());
        const QString line = QStringLiteral("DatabaseBackup::removeBackupsOf: %1 is gone, but no "
                                            "start of the service moved it to %2: its backups "
                                            "stay, as they may be all that is left of it: %3")
                                 .arg(oldDbFile(), current, backups.join(QLatin1String(", ")));
        QCOMPARE(output.count(line), 1);
    }

    // A current place that the service may not use (a link to a file of mode 000, such a file
    // itself, or a file in a folder where the service may not make its log) is not one it can
    // work on: the start stops with exit code 3, one line names it and what to change and says
    // that the old database stays, and nothing changes. Once the person has made the change, the
    // next start uses the current place's database and keeps the old one, which is another
    // database, with its backups. The stopping start runs as an unprivileged user, for whom the
    // modes hold.
    void aCurrentDatabaseTheServiceMayNotOpenStopsTheStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a link to a file of mode 000") << "link";
        QTest::newRow("a file of mode 000") << "file";
        QTest::newRow("a file in a folder of mode 500") << "folder";
    }
    void aCurrentDatabaseTheServiceMayNotOpenStopsTheStart()
    {
        QFETCH(QString, kind);
        const bool link = kind == QLatin1String("link");
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Locked", { { "/notes/h.txt", "lambda\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const qint64 currentSafeId = aDatabaseOfTheCurrentPlace(QStringLiteral("Here"), current);
        QVERIFY(currentSafeId != 0);
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());
        const QStringList backups = backupsBesideTheOldName(oldDbFile());
        QVERIFY(!backups.isEmpty());
        const QString target
            = link ? bed.home->path() + QStringLiteral("/disk/locked.db3") : current;
        if (link) {
            QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
            for (const char* suffix : { "", "-wal", "-shm" }) {
                if (QFileInfo::exists(current + suffix))
                    QVERIFY(QFile::rename(current + suffix, target + suffix));
            }
            QVERIFY(QFile::link(target, current));
        }
        const QSet<QString> currentRows = rowsOf(target);
        QVERIFY(!currentRows.isEmpty() && currentRows != rows);
        const QString locked = kind == QLatin1String("folder") ? configFolder() : target;
        const QFileDevice::Permissions open = QFile::permissions(locked);
        QVERIFY(QFile::setPermissions(locked,
            kind == QLatin1String("folder") ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                            : QFileDevice::Permissions()));

        QString output;
        const bool stopped = anUnprivilegedStartThatStops(output);
        QVERIFY(QFile::setPermissions(locked, open)); // the person's step, as the line says
        QVERIFY2(stopped, qPrintable(output));
        const QString stays
            = QStringLiteral("the old database %1 stays where it is, with its backups")
                  .arg(oldDbFile());
        QString said;
        QString summary;
        if (link) {
            said = QStringLiteral("Migration::migrateDatabase: %1 is a link to %2, which cannot be "
                                  "reached: Permission denied. The service does not start")
                       .arg(current, target);
            summary = QStringLiteral("the start-up migration cannot reach the current database (%1 "
                                     "is a link to %2, which cannot be reached): the service does "
                                     "not start")
                          .arg(current, target);
        } else if (kind == QLatin1String("file")) {
            said = QStringLiteral("Migration::migrateDatabase: %1 cannot be read or written by the "
                                  "service: Permission denied. The service does not start, and "
                                  "changes nothing: once it may read and write it, the next start "
                                  "uses it; %2")
                       .arg(current, stays);
            summary = QStringLiteral("the start-up migration may not read or write the current "
                                     "database %1: the service does not start")
                          .arg(current);
        } else {
            said = QStringLiteral("Migration::migrateDatabase: the service may not make or remove "
                                  "files in %1, the folder of the database %2: Permission denied. "
                                  "The service does not start, and changes nothing: once it may "
                                  "write in that folder and search it, the next start uses %2; %3")
                       .arg(configFolder(), current, stays);
            summary = QStringLiteral("the start-up migration may not make or remove files in %1, "
                                     "the folder of the current database: the service does not "
                                     "start")
                          .arg(configFolder());
        }
        QVERIFY2(output.count(said) == 1 && output.contains(summary), qPrintable(output));
        QCOMPARE(rowsOf(oldDbFile()), rows);
        for (const QString& backup : backups)
            QCOMPARE(rowsOf(backup), rows);
        QVERIFY(!QFileInfo::exists(oldDbFile() + MoveRecord::Suffix));
        QCOMPARE(QFileInfo(current).isSymLink(), link);
        QCOMPARE(rowsOf(target), currentRows);

        // The start after the person's step.
        QString why;
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QCOMPARE(syncedSafes(), QList<qint64> { currentSafeId });
        bed.stopService();
        QCOMPARE(bed.service->output().count(twoDatabases(current)), 1);
        QCOMPARE(rowsOf(oldDbFile()), rows);
        for (const QString& backup : backups)
            QCOMPARE(rowsOf(backup), rows);
    }

    // An old database beside a database at the current place that no start of the service
    // copied there is another database, whatever either holds: the old one stays with every row
    // and its backups, start after start, and each start names both in one warning and uses the
    // current place's. The line's step to use the old one instead (the current one moved away
    // while the service is stopped) leads there: the next start moves it.
    void anOldDatabaseBesideAnotherAtTheCurrentPlaceIsKept_data()
    {
        QTest::addColumn<QString>("kind"); // what the current place holds
        QTest::newRow("a database a login made while the old one was away") << "login";
        QTest::newRow("a backup put back at the old name after the move") << "restored";
        QTest::newRow("an empty file") << "empty";
        QTest::newRow("a file that is no database") << "no database";
    }
    void anOldDatabaseBesideAnotherAtTheCurrentPlaceIsKept()
    {
        QFETCH(QString, kind);
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Personal", { { "/notes/p.txt", "pi\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        QList<qint64> listed; // the safes the current place's database lists
        if (kind == QLatin1String("login")) {
            const qint64 id = aDatabaseOfTheCurrentPlace(QStringLiteral("Personal_2"), current);
            QVERIFY(id != 0);
            listed = { id };
        } else if (kind == QLatin1String("restored")) {
            // A start moves it; the person copies it back to the old name (a backup of it), and
            // a later run adds a safe at the current place.
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            bed.stopService();
            QVERIFY(!QFileInfo::exists(oldDbFile()));
            QVERIFY(QFile::copy(current, oldDbFile()));
            const qint64 id = bed.addSafe(kUser, "Later", "TEAM", { { "/l.txt", "mu\n" } });
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QVERIFY(bed.addToSynced(kUser, id, "TEAM"));
            bed.stopService();
            listed = { safeId, id };
        } else {
            QFile file(current);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (kind == QLatin1String("no database"))
                QVERIFY(file.write(QByteArray(8192, 'x')) == 8192);
        }
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());
        const QStringList backups = backupsBesideTheOldName(oldDbFile());
        QVERIFY(!backups.isEmpty());
        for (int start = 1; start <= 2; ++start) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QList<qint64> synced = syncedSafes();
            std::sort(synced.begin(), synced.end());
            QCOMPARE(synced, listed);
            bed.stopService();
            QCOMPARE(bed.service->output().count(twoDatabases(current)), 1);
            QCOMPARE(rowsOf(oldDbFile()), rows);
            for (const QString& backup : backups)
                QCOMPARE(rowsOf(backup), rows);
        }

        // The step the warning offers to use the old one instead.
        QVERIFY(QDir().mkpath(bed.home->path() + QStringLiteral("/aside")));
        for (const QString& name : QDir(configFolder()).entryList(QDir::Files | QDir::Hidden)) {
            if (name.startsWith(QFileInfo(current).fileName()))
                QVERIFY(QFile::rename(configFolder() + '/' + name,
                    bed.home->path() + QStringLiteral("/aside/") + name));
        }
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY2(bed.service->output().contains(
                     QStringLiteral("Migration::migrateFile: File moved to %1").arg(current)),
            qPrintable(bed.service->output()));
        bed.stopService();
        QVERIFY(!QFileInfo::exists(oldDbFile()));
        QCOMPARE(lacking(rows, current), QString());
    }

    // A move whose record cannot be made durable (the syncs of the files at the old place fail)
    // is not made at that start: the run works on the old database where it is, the start says
    // why, no line says that no start moved it, and its backups stay. The next start, whose
    // syncs succeed, moves it and removes the backups.
    void aMoveWhoseRecordCannotBeMadeDurableWaitsForTheNextStart()
    {
        QString why;
        qint64 safeId = 0;
        const QString current
            = earlierGenerationSyncing("Recorded", { { "/notes/r.txt", "rho\n" } }, safeId);
        QVERIFY(!current.isEmpty());
        const QSet<QString> rows = rowsOf(oldDbFile());
        QVERIFY(!rows.isEmpty());
        const QStringList backups = backupsBesideTheOldName(oldDbFile());
        QVERIFY(!backups.isEmpty());
        const QString record = oldDbFile() + MoveRecord::Suffix;
        const QString notMoved = QStringLiteral("no start of the service moved it");

        const QProcessEnvironment faulty
            = SyncFault::environment(bed.home->path(), QString(), QStringLiteral("EIO"));
        setEnvironment(faulty);
        bed.home->setEnv("ORB_SYNC_FAULT_ONLY", "1"); // the entries of the home, not below
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        const QString first = bed.service->output();
        QVERIFY2(first.contains(QStringLiteral("DatabaseMove::record: cannot make the record %1 "
                                               "durable (Input/output error): the move of %2 is "
                                               "not made at this start")
                                    .arg(record, oldDbFile()))
                && first.contains(QStringLiteral("Migration::Migration: the database stays at %1 "
                                                 "for this run: the move to %2 failed (%3: "
                                                 "Input/output error); the next start tries it "
                                                 "again")
                                      .arg(oldDbFile(), current, record)),
            qPrintable(first));
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
        bed.stopService();
        unsetEnvironment(faulty);
        bed.home->unsetEnv("ORB_SYNC_FAULT_ONLY");
        QCOMPARE(currentDbFiles(), QStringList());
        QVERIFY(!QFileInfo::exists(record));
        QCOMPARE(lacking(rows, oldDbFile()), QString());
        for (const QString& backup : backups)
            QCOMPARE(rowsOf(backup), rows);

        QVERIFY2(bed.restartService(&why), qPrintable(why));
        const QString next = bed.service->output();
        QVERIFY2(
            next.contains(QStringLiteral("Migration::migrateFile: File moved to %1").arg(current))
                && next.contains(QStringLiteral("DatabaseBackup::removeBackupsOf: removed %1, a "
                                                "backup of a database that has moved")
                                     .arg(backups.first())),
            qPrintable(next));
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
        bed.stopService();
        QVERIFY(!first.contains(notMoved) && !next.contains(notMoved));
        QVERIFY(!QFileInfo::exists(oldDbFile()) && !QFileInfo::exists(record));
        for (const QString& backup : backups)
            QVERIFY2(!QFileInfo::exists(backup), qPrintable(backup));
        QCOMPARE(lacking(rows, current), QString());
    }

    // A log set aside while its database was away (the person moved the database file alone)
    // may hold committed rows of it: its warning says so and how to put it back. Once the
    // database is back, unwritten since, each start stops before it opens it (a run would write
    // it, and the log could then no longer go back) and says what to do; the step it offers (the
    // log renamed back while the service is stopped) brings the rows back.
    void aLogSetAsideWhileItsDatabaseWasAwayCanBePutBack()
    {
        QString why;
        qint64 safeId = 0;
        QSet<QString> rows;
        QString kept;
        const QString current = aDatabaseMovedAwayWithoutItsLog(kept, safeId, rows);
        QVERIFY(!current.isEmpty());
        const QString log = current + QStringLiteral("-wal");
        const QString aside = log + QStringLiteral(".of-no-database");

        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY2(bed.service->output().contains(
                     QStringLiteral("Migration::migrateDatabase: %1, a log or journal with no "
                                    "database beside it, is set aside as %2: it may hold "
                                    "committed changes of a database %3 that the service does not "
                                    "see without it. To put them back, stop the service, put that "
                                    "database at %3 again and rename %2 to %1")
                         .arg(log, aside, current)),
            qPrintable(bed.service->output()));
        bed.stopService();
        // The person puts the database back, in place of the one that start made.
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(current + suffix);
        QVERIFY(QFile::rename(kept, current));
        const QByteArray database = readAll(current);

        const QString lies
            = QStringLiteral("Migration::migrateDatabase: %1, set aside while %2 was away, lies "
                             "beside it, and %2 has not been written since: it may hold committed "
                             "changes of %2 that it lacks. The service does not start, and changes "
                             "nothing: to keep those changes, rename %1 to %2-wal; to go on "
                             "without them, move it away; the next start then uses %2")
                  .arg(aside, current);
        for (int start = 1; start <= 2; ++start) {
            QString output;
            QVERIFY2(aStartThatStops(output), qPrintable(output));
            QCOMPARE(output.count(lies), 1);
            QCOMPARE(readAll(current), database);
            QVERIFY(QFileInfo::exists(aside) && !QFileInfo::exists(log));
        }
        // The step the line offers.
        QVERIFY(QFile::rename(aside, log));
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QCOMPARE(bed.service->output().count(lies), 0);
        QCOMPARE(syncedSafes(), QList<qint64> { safeId });
        bed.stopService();
        QCOMPARE(lacking(rows, current), QString());
        QCOMPARE(integrityOf(current), QStringLiteral("ok"));
    }

    // A log set aside beside a database that the service has run on since (one it made at the
    // start that set the log aside) cannot go back into it: each start names it in one warning
    // and goes on, and the database stays whole.
    void aLogSetAsideBesideADatabaseWrittenSinceIsNamedAndKept()
    {
        QString why;
        qint64 safeId = 0;
        QSet<QString> rows;
        QString kept;
        const QString current = aDatabaseMovedAwayWithoutItsLog(kept, safeId, rows);
        QVERIFY(!current.isEmpty());
        const QString aside = current + QStringLiteral("-wal.of-no-database");
        // That start sets the log aside; the app's login then makes a database of its own.
        const qint64 other = bed.addSafe(kUser, "Other", "TEAM", { { "/o.txt", "omega\n" } });
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY(bed.addToSynced(kUser, other, "TEAM"));
        bed.stopService();
        QVERIFY2(QFileInfo::exists(aside), qPrintable(aside));
        QVERIFY2(QFileInfo::exists(current), qPrintable(current));

        const QString named
            = QStringLiteral("Migration::migrateDatabase: %1, set aside while a database %2 was "
                             "away, lies beside it: it may hold committed changes of that "
                             "database, but %2 has been written since, or has a log of its own")
                  .arg(aside, current);
        for (int start = 1; start <= 2; ++start) {
            QVERIFY2(bed.restartService(&why), qPrintable(why));
            QCOMPARE(bed.service->output().count(named), 1);
            bed.stopService();
            QCOMPARE(integrityOf(current), QStringLiteral("ok"));
            QVERIFY(QFileInfo::exists(aside));
        }
    }

    // A person's copies of the settings key beside it stay through a start; a temporary key
    // file that a killed writer of the service left is removed.
    void onlyTheServicesOwnLeftoversBesideTheKeyAreRemoved()
    {
        QString why;
        QVERIFY2(bed.startService(&why), qPrintable(why));
        bed.stopService();
        QVERIFY(QDir().mkpath(appConfigFolder()));
        const QStringList kept { "settings-value.key.backup", "settings-value.key.2024v1",
            "settings-value.key.Ab3xZ9", ".settings-value.key.writing" };
        const QString leftover = QStringLiteral(".settings-value.key.writing-Ab3xZ9");
        for (const QString& name : kept + QStringList { leftover }) {
            QFile file(appConfigFolder() + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(name.toUtf8()) > 0);
        }
        QVERIFY2(bed.restartService(&why), qPrintable(why));
        QVERIFY(!QFileInfo::exists(appConfigFolder() + QLatin1Char('/') + leftover));
        QVERIFY(bed.service->output().contains(
            QStringLiteral("SettingsKeyStore::removeLeftovers: removed %1/%2")
                .arg(appConfigFolder(), leftover)));
        for (const QString& name : kept) {
            QFile file(appConfigFolder() + QLatin1Char('/') + name);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(file.readAll(), name.toUtf8());
        }
    }
};

QTEST_GUILESS_MAIN(TestStartupFiles)
#include "tst_startupfiles.moc"
