#pragma once

#include "db/ifileobjectdao.h"

#include <QHash>
#include <QStringList>

class OrbDatabase;
class QSqlDatabase;

// The last-synced state of every file and folder of a synced safe (table fs_object), scoped by
// the setting id. Used on the thread of its database object only. Failures are logged; the
// writing operations also return whether their change was committed. A write that cannot
// begin its transaction (the file locked past the busy time-out) changes nothing.
class FileObjectDao : public IFileObjectDao
{
    Q_OBJECT
public:
    FileObjectDao(OrbDatabase* database, QObject* parent = nullptr);

    // Inserts one row; the parent id stored is the one given here. Files need a remote time.
    bool store(const FsObject& object, const QString& parentId, const SyncSetting& setting);
    // Every stored object of the setting, by path. File rows without remote time are left out.
    QHash<QString, FsObject> load(const SyncSetting& setting);
    FsObject loadObject(const QString& path, const SyncSetting& setting) override;
    // Removes the row of exactly this path (not the rows below it).
    bool remove(QString path, const SyncSetting& setting);
    // Renames an object id (old to new, also in the children's parent ids) and moves the
    // subtree below the object from oldPath to newPath; the object gets newParentId.
    bool move(const QString& newObjectId, const QString& oldObjectId, const QString& oldPath,
        const QString& newPath, const QString& newParentId, const SyncSetting& setting);
    // Re-points the children of a folder whose object id changed.
    bool updateParentId(
        const QString& newObjectId, const QString& oldObjectId, const SyncSetting& setting);
    // The stored records of these paths can be trusted by size and time again: their files
    // were found holding the recorded content by a look that was settled (FsObject::localRacy).
    bool markSettled(const QStringList& paths, const SyncSetting& setting);
    // Opens one transaction on the database connection that the writes until endBatch() join
    // (also those of the other stores on the connection): they are committed at once, or, when
    // the commit fails, none of them is kept. False when it cannot begin; the writes then
    // commit one by one.
    bool beginBatch();
    bool endBatch();

private:
    bool connection(QSqlDatabase& db, const char* method) const;
    FsObject objectFromRow(const class QSqlQuery& query, const QString& path) const;

    OrbDatabase* m_database;
};
