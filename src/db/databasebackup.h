#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class IAppConfig;

// The rotating backup of the database file: the newest copy at <db>.bak and up to five older
// ones at <db>.1.bak ... <db>.5.bak, rotated at most once a day, all owner read/write only.
class DatabaseBackup
{
public:
    DatabaseBackup() = delete;

    static const QString ROTATION_KEY; // "app/last_db_rotation_timestamp", seconds
    static constexpr int GENERATIONS = 5;

    // Backup with daily rotation at the current time.
    static bool tryBackup(IAppConfig& config, QString dbFile);
    // The same at the given time in seconds since the epoch (the clock seam of the tests).
    static bool tryBackup(IAppConfig& config, QString dbFile, qint64 nowSecs);

    static QString getBackupFileName(const QString& dbFile);
    // The backup and its generations, by their whole names.
    static QStringList backupFileNames(const QString& dbFile);
    // Removes what the backups of an old database file left beside it (the backup, its
    // generations and the snapshots of killed backups, by their whole names) once a start of
    // the service moved that database to current, as the migration's record shows
    // (MoveRecord::wentTo, each removal through StartupRemoval); then the record goes. Nothing
    // while the file is there; where it went by other hands (a link or file the person removed
    // or moved away), or the record cannot show that current still holds what went there, its
    // backups stay, with one line naming them and saying why. Answers how many files went.
    static int removeBackupsOf(const QString& dbFile, const QString& current);
    // Owner read/write only for the database file, its -wal and -shm files and every backup.
    static bool updatePermissions(const QString& dbFile);

private:
    static bool updatePermissionsInternal(const QString& fileName);
};
