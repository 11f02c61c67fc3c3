#pragma once

#include "model/fsobject.h"

#include <QHash>
#include <QList>
#include <QString>

// The file state records of one safe keyed by path: the last-synced, remote or local state
// of one run.
class SyncState
{
public:
    // Takes over the hash; the moved-from hash is left empty.
    explicit SyncState(QHash<QString, FsObject>&& records);

    QList<QString> objectPaths() const;
    int size() const;
    int fileCount() const;
    int dirCount() const;

    // A copy of the path's record, or a default record when there is none.
    FsObject findFsObject(const QString& path) const;
    // The path's record without a copy, or null when there is none; valid while the state is
    // not changed.
    const FsObject* record(const QString& path) const;
    bool contains(const QString& path) const;
    bool isFile(const QString& path) const;
    // The record's object id, or a null text when there is none.
    QString findObjectId(const QString& path) const;

    // Gives the path's record a new object id; its parent id is only set when it had none.
    bool updateObjectId(const QString& path, const QString& parentId, const QString& objectId);

private:
    QHash<QString, FsObject> _records;
};
