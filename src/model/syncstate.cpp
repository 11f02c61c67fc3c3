/*
 * Wraps a hash of file records by path and answers lookups, counts and id changes on it. The
 * records come in once, through the constructor, and updateObjectId() is the only method that
 * changes them. Lookups for an unknown path return an empty result instead of adding a record.
 */
#include "model/syncstate.h"

#include <utility>

SyncState::SyncState(QHash<QString, FsObject>&& records)
    : _records(std::move(records))
{
    // A moved-from container has no promised content; clearing it makes it surely empty.
    records.clear();
}

// The paths come in the hash's order, which is arbitrary.
QList<QString> SyncState::objectPaths() const
{
    return _records.keys();
}

int SyncState::size() const
{
    return int(_records.size());
}

int SyncState::fileCount() const
{
    // Counted anew on each call by walking all records.
    int count = 0;
    for (const FsObject& record : _records) {
        if (record.isFile())
            ++count;
    }
    return count;
}

int SyncState::dirCount() const
{
    int count = 0;
    for (const FsObject& record : _records) {
        if (record.isDir())
            ++count;
    }
    return count;
}

FsObject SyncState::findFsObject(const QString& path) const
{
    const auto it = _records.constFind(path);
    return it == _records.constEnd() ? FsObject() : it.value();
}

const FsObject* SyncState::record(const QString& path) const
{
    const auto it = _records.constFind(path);
    return it == _records.constEnd() ? nullptr : &it.value();
}

bool SyncState::contains(const QString& path) const
{
    return _records.contains(path);
}

bool SyncState::isFile(const QString& path) const
{
    const auto it = _records.constFind(path);
    return it != _records.constEnd() && it.value().isFile();
}

QString SyncState::findObjectId(const QString& path) const
{
    const auto it = _records.constFind(path);
    return it == _records.constEnd() ? QString() : it.value().objectId();
}

bool SyncState::updateObjectId(const QString& path, const QString& parentId,
    const QString& objectId)
{
    const auto it = _records.find(path);
    if (it == _records.end())
        return false;
    const FsObject& old = it.value();
    // The record is rebuilt from the old one before it is replaced, since old refers to the very
    // entry being overwritten. A record without a parent takes parentId; one with parent "P1"
    // keeps "P1".
    FsObject updated(objectId, old.path(), old.size(), old.localMtime(), old.remoteMtime(),
        old.remoteAccess(), old.type(), old.checksum(),
        old.parentId().isEmpty() ? parentId : old.parentId());
    it.value() = std::move(updated);
    return true;
}
