#pragma once

#include <QString>
#include <QStringList>

// A consistent snapshot of the database file, made under a unique name beside it and then
// moved into place. The snapshot is taken by SQLite itself (VACUUM INTO on a connection of its
// own), so it is whole even while other connections write. The file is owner read/write only
// from its creation on; a snapshot that was not moved away is removed with the object, and one
// that a killed process left (with the rollback journal of its making) by removeLeftovers.
class DatabaseBackupTemporaryFile
{
public:
    explicit DatabaseBackupTemporaryFile(const QString& dbFile);
    ~DatabaseBackupTemporaryFile();
    DatabaseBackupTemporaryFile(const DatabaseBackupTemporaryFile&) = delete;
    DatabaseBackupTemporaryFile& operator=(const DatabaseBackupTemporaryFile&) = delete;

    bool ok() const { return m_ok; }
    QString fileName() const { return m_fileName; }

    // Moves the snapshot to target in one step, replacing a file there; the file at target
    // stays as it was when the move fails. True when the snapshot is now at target.
    bool renameTo(const QString& target);

    // Removes the snapshots of dbFile that no object owns any more ("<db>.bkp-<id>.tmp" and
    // its "-journal", "-wal" or "-shm") and answers how many files went. Only while no backup
    // of dbFile runs: the service calls it at its start, before it opens the database.
    static int removeLeftovers(const QString& dbFile);
    // The same files, without removing them.
    static QStringList leftovers(const QString& dbFile);

private:
    bool makeSnapshot(const QString& dbFile);

    QString m_fileName;
    bool m_ok = false;
};
