#pragma once

#include "model/fsobject.h"
#include "sync/idirectorylister.h"

#include <QHash>
#include <QString>

#include <memory>

// The local state of a synced folder: one FsObject per file and folder below it, keyed by the
// path relative to the folder in Unicode form C, and the total size of what was found. Reads
// names and metadata only; never opens a file.
//
// What the scan cannot see is reported instead of looking absent: a folder that cannot be
// opened or listed (also one that can be read but not searched), a symbolic link or special
// file, a name that cannot be decoded, an entry that vanished or a folder that was replaced
// between the listing of its parent and the look at it, and two names of one folder that share
// one key are "blocked subtrees" (the entry and everything below it), so that the decision
// takes no action on either side there.
//
// Every folder below the synced folder is opened by its name inside its open parent, following
// no link; the scan walks depth first and keeps only the folders of its current path open. The
// on-disk name of every entry whose form differs from its key is kept (diskPath), so later file
// operations reach the real file.
class LocalFolderScanner
{
public:
    static constexpr int MAX_FOLDER_LEVEL = 50;
    // At most this many folders are open at once (the synced folder and the folders on the
    // walk's current path); folders nested deeper are not walked. Far beyond MAX_FOLDER_LEVEL,
    // so nothing recordable is missed.
    static constexpr int MAX_OPEN_FOLDERS = 64;
    // The event loop runs at most this often while scanning (milliseconds).
    static constexpr int EVENT_INTERVAL_MS = 5;

    // Lists through the given lister (not owned); the real file system when null.
    explicit LocalFolderScanner(IDirectoryLister* lister = nullptr);
    ~LocalFolderScanner();
    LocalFolderScanner(const LocalFolderScanner&) = delete;
    LocalFolderScanner& operator=(const LocalFolderScanner&) = delete;

    // Scans the folder (the setting's local folder, ending with "/") and returns the state.
    // A missing or unreadable folder gives an empty state and blocks everything.
    QHash<QString, FsObject> scan(const QString& folderPath);
    // The walk itself: fills the map and adds to the total size.
    void findLocalObjects(const QString& basePath, QHash<QString, FsObject>& map);

    qint64 totalSize() const { return _totalSize; }

    // The reason why the local side of the path is unknown (the path or one of its ancestors
    // is blocked, or the whole folder could not be read); empty when it is known.
    QString blockedReason(const QString& path) const;
    // Blocked subtrees of the last scan: key -> reason.
    const QHash<QString, QString>& blockedSubtrees() const { return _blocked; }
    bool wholeFolderBlocked() const { return !_rootBlocked.isEmpty(); }

    // The on-disk path (relative to the folder) of a recorded key; the key itself when the
    // names agree.
    QString diskPath(const QString& key) const { return _diskPaths.value(key, key); }
    const QHash<QString, QString>& diskPaths() const { return _diskPaths; }

private:
    void block(const QString& key, const QString& reason);

    std::unique_ptr<IDirectoryLister> _ownLister;
    IDirectoryLister* _lister;
    qint64 _totalSize = 0;
    QHash<QString, QString> _blocked;
    QHash<QString, QString> _diskPaths;
    QString _rootBlocked;
};
