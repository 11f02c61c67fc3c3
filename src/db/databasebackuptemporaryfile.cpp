/*
 * Makes a consistent copy of a database under a unique temporary name beside it, then either moves
 * it to its final name or deletes it. The constructor does the whole copy; m_ok then means that
 * the object still owns a file on disk, which renameTo gives up on success and the destructor
 * otherwise removes. Copies that a killed process left behind are found by name alone, so the name
 * built in the constructor and the pattern in isLeftoverOf must stay in step.
 */
#include "db/databasebackuptemporaryfile.h"

#include "core/startupremoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString snapshotPrefix(const QString& dbFile)
{
    return dbFile + QStringLiteral(".bkp-");
}

} // namespace

DatabaseBackupTemporaryFile::DatabaseBackupTemporaryFile(const QString& dbFile)
{
    // Id128 gives 32 lowercase hex digits without braces or dashes, the form isLeftoverOf looks
    // for.
    const QString unique = QUuid::createUuid().toString(QUuid::Id128);
    m_fileName = snapshotPrefix(dbFile) + unique + QStringLiteral(".tmp");
    qDebug("DatabaseBackupTemporaryFile: tmp file: %s", qUtf8Printable(m_fileName));
    if (makeSnapshot(dbFile)) {
        qDebug("DatabaseBackupTemporaryFile: Copied %s to %s", qUtf8Printable(dbFile),
               qUtf8Printable(m_fileName));
        m_ok = true;
    } else {
        qWarning("DatabaseBackupTemporaryFile: Failed to back up the DB file %s to %s",
                 qUtf8Printable(dbFile), qUtf8Printable(m_fileName));
        QFile::remove(m_fileName);
    }
}

DatabaseBackupTemporaryFile::~DatabaseBackupTemporaryFile()
{
    if (m_ok)
        QFile::remove(m_fileName);
}

bool DatabaseBackupTemporaryFile::makeSnapshot(const QString& dbFile)
{
    // SQLite creates a missing database when it opens one, so without this test a wrong path would
    // yield an empty backup.
    if (!QFileInfo(dbFile).isFile())
        return false;
    {
        // An empty owner-only file: VACUUM INTO writes into an empty file and keeps its mode.
        QFile target(m_fileName);
        // NewOnly fails when the name already exists, so no other file is overwritten, and the
        // mode is set at creation rather than after data is there.
        if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return false;
    }
    // Qt keeps connections in a process-wide table by name; the unique file name keeps two
    // snapshots from sharing one.
    const QString connection = QStringLiteral("orbdbconn_backup_") + QFileInfo(m_fileName).fileName();
    bool ok = false;
    {
        // The query and the handle live in this block because removeDatabase needs both gone
        // first; Qt otherwise warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dbFile);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        if (db.open()) {
            QSqlQuery query(db);
            ok = query.prepare(QStringLiteral("VACUUM INTO :target"));
            // Bound as a value, so a quote in the path needs no escaping.
            query.bindValue(QStringLiteral(":target"), m_fileName);
            ok = ok && query.exec();
            if (!ok)
                qWarning("DatabaseBackupTemporaryFile: snapshot failed: %s",
                         qUtf8Printable(query.lastError().text()));
            query.finish();
            db.close();
        } else {
            qWarning("DatabaseBackupTemporaryFile: cannot open %s: %s", qUtf8Printable(dbFile),
                     qUtf8Printable(db.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!ok)
        return false;
    // SQLite does not flush the file that VACUUM INTO writes; a backup must reach the disk.
    const int fd = ::open(QFile::encodeName(m_fileName).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool DatabaseBackupTemporaryFile::renameTo(const QString& target)
{
    if (m_ok) {
        // rename() replaces the target atomically: the old backup stays until the new one
        // is in place.
        const bool moved = std::rename(QFile::encodeName(m_fileName).constData(),
                                       QFile::encodeName(target).constData())
            == 0;
        // After a successful move the destructor must not touch the old name; after a failed one
        // it still deletes the snapshot.
        m_ok = !moved;
    }
    return !QFileInfo::exists(m_fileName) && QFileInfo::exists(target);
}

namespace {

// Whether a name in the folder of dbFile is that of a snapshot of it or of a file SQLite makes
// beside one: the whole rest of the name ("$" would also pass one that ends in a line feed).
std::function<bool(const QString&)> isLeftoverOf(const QString& dbFile)
{
    static const QRegularExpression rest(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{32}\\.tmp(-journal|-wal|-shm)?")));
    // For /data/orb.db the prefix is orb.db.bkp-, so that prefix with 32 hex digits and .tmp-wal
    // matches, while orb.db.bak does not.
    const QString prefix = QFileInfo(snapshotPrefix(dbFile)).fileName();
    return [prefix](const QString& name) {
        return name.startsWith(prefix) && rest.match(name.mid(prefix.size())).hasMatch();
    };
}

} // namespace

int DatabaseBackupTemporaryFile::removeLeftovers(const QString& dbFile)
{
    int removed = 0;
    for (const QString& leftover : leftovers(dbFile)) {
        QString why;
        if (!StartupRemoval::remove(leftover, StartupRemoval::Proof::ownTemporary(), &why)) {
            qWarning("DatabaseBackupTemporaryFile::removeLeftovers: cannot remove %s: %s",
                qUtf8Printable(leftover), qUtf8Printable(why));
            continue;
        }
        qInfo("DatabaseBackupTemporaryFile::removeLeftovers: removed %s", qUtf8Printable(leftover));
        ++removed;
    }
    return removed;
}

QStringList DatabaseBackupTemporaryFile::leftovers(const QString& dbFile)
{
    const QDir folder = QFileInfo(dbFile).dir();
    QStringList found;
    const auto matches = isLeftoverOf(dbFile);
    // Hidden is needed for a database whose name starts with a dot, since the names of its
    // snapshots then do too.
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (matches(name))
            found << folder.filePath(name);
    }
    return found;
}
