#include "core/migration.h"

#include "core/fileutil.h"
#include "core/orbconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

Migration::Migration(OrbConfig& config)
{
    removeOldLogFiles(config.getV1LogFile(), config.getLogFile());
    removeOldLogFiles(config.getV2LogFile(), config.getLogFile());
    migrateFile(config.getV1DbFile(), config.getDbFile());
    migrateFile(config.getV2DbFile(), config.getDbFile());
}

void Migration::removeOldLogFiles(const QString& oldFile, const QString& currentFile)
{
    // The same file under another path (a linked folder, a hard link) is the current log.
    if (oldFile == currentFile || !QFile::exists(oldFile)
        || FileUtil::isSameFile(oldFile, currentFile)) {
        return;
    }
    const QByteArray old = oldFile.toLocal8Bit();
    qInfo("Migration::removeOldLogFiles: Old file found: %s", old.constData());

    if (FileUtil::deleteFile(oldFile)) {
        qInfo("Migration::removeOldLogFiles: Log file '%s' deleted", old.constData());
    } else {
        qWarning("Migration::removeOldLogFiles: Failed to delete log file '%s'", old.constData());
    }
    if (FileUtil::deleteNumberedFiles(oldFile, QStringLiteral(".log"))) {
        qInfo("Migration::removeOldLogFiles: Log files '%s'.n.log deleted", old.constData());
    } else {
        qWarning(
            "Migration::removeOldLogFiles: Failed to delete log files '%s'.n.log", old.constData());
    }
    if (FileUtil::deleteNumberedFiles(oldFile, QStringLiteral(".fuse.log"))) {
        qInfo("Migration::removeOldLogFiles: Log files '%s'.n.fuse.log deleted", old.constData());
    } else {
        qWarning("Migration::removeOldLogFiles: Failed to delete log files '%s'.n.fuse.log",
            old.constData());
    }
}

void Migration::migrateFile(const QString& from, const QString& to)
{
    // Paths are compared by the file they name: through a linked folder or a hard link the
    // "old" file can be the current one, and deleting it as a leftover would lose it.
    if (from == to || FileUtil::isSameFile(from, to)) {
        qInfo("Migration::migrateFile: nothing to do, source = destination");
        return;
    }
    if (!QFile::exists(from)) {
        qInfo("Migration::migrateFile: nothing to do, %s already migrated",
            from.toLocal8Bit().constData());
        return;
    }
    if (QFile::exists(to)) {
        qInfo("Migration::migrateFile: new file already exists, deleting %s",
            from.toLocal8Bit().constData());
        FileUtil::deleteFile(from);
        return;
    }
    qInfo("Migration::migrateFile: Old file found: %s", from.toLocal8Bit().constData());

    // A missing destination folder would make the move fail; the database would then start
    // empty at the new place and the next start would delete the old file as "already
    // migrated". Create the folder first, readable by its owner only.
    const QString folder = QFileInfo(to).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (QDir().mkpath(folder)) {
            QFile::setPermissions(
                folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        } else {
            qWarning("Migration::migrateFile: cannot create the folder %s",
                folder.toLocal8Bit().constData());
        }
    }

    if (FileUtil::moveRenameFile(from, to)) {
        qInfo("Migration::migrateFile: File moved to %s", to.toLocal8Bit().constData());
        // A database left by a process that ended without closing it keeps committed changes
        // in its write-ahead log (or an unfinished change in its rollback journal): these go
        // with the database, or those changes are lost.
        for (const QString& suffix :
            { QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal") }) {
            const QString companion = from + suffix;
            if (!QFileInfo::exists(companion)) {
                continue;
            }
            if (FileUtil::moveRenameFile(companion, to + suffix)) {
                qInfo("Migration::migrateFile: File moved to %s",
                    (to + suffix).toLocal8Bit().constData());
            } else {
                qWarning("Migration::migrateFile: Failed to move file to %s",
                    (to + suffix).toLocal8Bit().constData());
            }
        }
    } else {
        qWarning("Migration::migrateFile: Failed to move file to %s", to.toLocal8Bit().constData());
    }
}
