/*
 * Keeps rotating copies of a database file, removes them after the database has moved, and narrows
 * file permissions. A backup first becomes a complete snapshot under a temporary name, then the
 * older generations shift, and only then does the snapshot take the .bak name, so a failed
 * snapshot leaves the existing backups untouched. The time of the last rotation lives in the
 * configuration and is written last. Removal and the permission update both take their backup
 * names from backupFileNames.
 */
#include "db/databasebackup.h"

#include "core/fileutil.h"
#include "core/iappconfig.h"
#include "core/moverecord.h"
#include "core/startupremoval.h"
#include "db/databasebackuptemporaryfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

const QString DatabaseBackup::ROTATION_KEY = QStringLiteral("app/last_db_rotation_timestamp");

namespace {
// Qt reports the current user's rights as ReadUser and WriteUser beside the owner bits, so a file
// of mode 0600 owned by this process equals the set only with both pairs in it.
const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser;

// One backup at a time in the process: two workers finishing together must not rotate the
// generations twice or move each other's files.
QMutex& backupLock()
{
    static QMutex lock;
    return lock;
}

// The backups of dbFile that are there: plain files only, never what a link leads to.
QStringList backupsThere(const QString& dbFile)
{
    QStringList there;
    for (const QString& backup : DatabaseBackup::backupFileNames(dbFile)) {
        const QFileInfo file(backup);
        if (file.isFile() && !file.isSymLink())
            there << backup;
    }
    return there;
}
} // namespace

bool DatabaseBackup::tryBackup(IAppConfig& config, QString dbFile)
{
    return tryBackup(config, dbFile, QDateTime::currentSecsSinceEpoch());
}

bool DatabaseBackup::tryBackup(IAppConfig& config, QString dbFile, qint64 nowSecs)
{
    QMutexLocker locker(&backupLock());
    // Declared after the lock and so destroyed before it: on an early return the snapshot is
    // deleted while other backups still wait.
    DatabaseBackupTemporaryFile temporary(dbFile);
    if (!temporary.ok()) {
        qWarning("DatabaseBackup::tryBackup: Failed to create a temp copy of %s",
            qUtf8Printable(dbFile));
        return false;
    }
    const QString backupName = getBackupFileName(dbFile);
    const qint64 last = config.getProperty(ROTATION_KEY, true).toLongLong();
    // At least 86400 seconds must have passed: with last = 1000000, a backup at 1086399 only
    // replaces .bak, and one at 1086400 rotates. A property that holds no number reads as 0, which
    // rotates at any present-day time.
    const bool rotate = last < 0 || nowSecs - last > 86399;
    if (rotate) {
        // Has to come before renameTo, which replaces the file at backupName; the previous backup
        // must have left that name by then.
        FileUtil::rotateFile(backupName, GENERATIONS);
    } else {
        qDebug() << "DatabaseBackup::tryBackup: last rotation:"
                 << QDateTime::fromSecsSinceEpoch(last).toString(Qt::TextDate) << ", rotated"
                 << (nowSecs - last) / 3600 << "hour(s) ago";
    }
    const bool moved = temporary.renameTo(backupName);
    if (!moved) {
        // The rotation is not recorded, so the next backup rotates again.
        qWarning("DatabaseBackup::tryBackup: Failed to rename temp file into %s",
            qUtf8Printable(backupName));
        return false;
    }
    if (rotate) {
        qDebug() << "DatabaseBackup::tryBackup: backups rotated, storing the last rotation time:"
                 << QDateTime::fromSecsSinceEpoch(nowSecs).toString(Qt::TextDate);
        config.setProperty(ROTATION_KEY, QVariant(nowSecs), true);
    }
    qInfo("DatabaseBackup::tryBackup: backup to %s successful", qUtf8Printable(backupName));
    return true;
}

QString DatabaseBackup::getBackupFileName(const QString& dbFile)
{
    return dbFile + QStringLiteral(".bak");
}

QStringList DatabaseBackup::backupFileNames(const QString& dbFile)
{
    QStringList files { getBackupFileName(dbFile) };
    // For orb.db the list is orb.db.bak, orb.db.1.bak and so on up to orb.db.5.bak.
    for (int n = 1; n <= GENERATIONS; ++n)
        files << dbFile + QLatin1Char('.') + QString::number(n) + QStringLiteral(".bak");
    return files;
}

int DatabaseBackup::removeBackupsOf(const QString& dbFile, const QString& current)
{
    // exists() follows links and is false for a dangling one, so the link itself is tested as
    // well; in either case the name is still taken and nothing is removed.
    if (QFileInfo::exists(dbFile) || QFileInfo(dbFile).isSymLink())
        return 0;
    QString why;
    const MoveRecord::Went went = MoveRecord::wentTo(dbFile, current, &why);
    if (went == MoveRecord::Went::Nowhere) {
        // Gone by other hands (a link the person removed, a file moved away): the backups may be
        // all that is left of that database.
        const QStringList found
            = DatabaseBackupTemporaryFile::leftovers(dbFile) + backupsThere(dbFile);
        if (!found.isEmpty())
            qInfo("DatabaseBackup::removeBackupsOf: %s is gone, but %s: its backups stay, as they "
                  "may be all that is left of it: %s",
                qUtf8Printable(dbFile), qUtf8Printable(why),
                qUtf8Printable(found.join(QLatin1String(", "))));
        return 0;
    }
    int removed = DatabaseBackupTemporaryFile::removeLeftovers(dbFile);
    bool allRemoved = true;
    for (const QString& backup : backupsThere(dbFile)) {
        QString why;
        if (!StartupRemoval::remove(
                backup, StartupRemoval::Proof::backupOfMoved(dbFile, current), &why)) {
            qWarning("DatabaseBackup::removeBackupsOf: cannot remove %s: %s",
                qUtf8Printable(backup), qUtf8Printable(why));
            allRemoved = false;
            continue;
        }
        qInfo("DatabaseBackup::removeBackupsOf: removed %s, a backup of a database that has moved",
            qUtf8Printable(backup));
        ++removed;
    }
    // A backup that could not be removed keeps the record, and the next start tries again.
    if (allRemoved)
        MoveRecord::forget(dbFile);
    return removed;
}

bool DatabaseBackup::updatePermissions(const QString& dbFile)
{
    qInfo("DatabaseBackup::updatePermissions");
    const QStringList files
        = QStringList { dbFile, dbFile + QStringLiteral("-wal"), dbFile + QStringLiteral("-shm") }
        + backupFileNames(dbFile);
    bool ok = true;
    for (const QString& file : files) {
        // A failure does not end the loop, so the remaining files still get their turn.
        if (!updatePermissionsInternal(file))
            ok = false;
    }
    if (!ok)
        qWarning("DatabaseBackup::updatePermissions failed");
    return ok;
}

bool DatabaseBackup::updatePermissionsInternal(const QString& fileName)
{
    // A missing file counts as done: -wal, -shm and the older generations often do not exist.
    if (!QFileInfo::exists(fileName))
        return true;
    const QFileDevice::Permissions found = QFile::permissions(fileName);
    if (found == ownerOnly)
        return true;
    qInfo() << "DatabaseBackup::updatePermissions for:" << fileName << "expected:" << ownerOnly
            << "found:" << found;
    return QFile::setPermissions(fileName, ownerOnly);
}
