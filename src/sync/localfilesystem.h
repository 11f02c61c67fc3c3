#pragma once

#include "sync/ilocalfilesystem.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// The synced folder on the real disk. Every call opens the folder and walks down to the
// parent of its path one component at a time (openat with O_NOFOLLOW), then acts relative to
// that parent (fstatat, mkdirat, renameat2 with RENAME_NOREPLACE, unlinkat), so a link swapped
// in anywhere below the folder is never followed, and a rename never replaces an entry.
//
// The trash is reached by path (the desktop trash records where an entry came from): the walk
// checks the path right before it is handed over.
class LocalFileSystem : public ILocalFileSystem
{
public:
    // Moves an entry, given by its absolute path, to the user's trash; true on success.
    using Trash = std::function<bool(const QString& absolutePath)>;

    // rootPath: the synced folder (a link in the path up to it is followed). trash: the
    // user's trash (MoveToTrashUtil) when empty.
    explicit LocalFileSystem(const QString& rootPath, Trash trash = Trash());

    QString rootPath() const override { return _root; }
    int stat(const QString& path, DirEntry& entry) override;
    int list(const QString& folder, QList<DirEntry>& entries) override;
    int diskPath(const QString& path, QString& absolutePath) override;
    int openRead(const QString& path, int& fd, QString* absolutePath = nullptr) override;
    int makeDir(const QString& path) override;
    int rename(const QString& from, const QString& to) override;
    int syncFolder(const QString& folder) override;
    QHash<QString, int> syncEntries(const QStringList& paths) override;
    int moveToTrash(const QString& path) override;
    int removeEmptyDir(const QString& path) override;
    // Removes a regular file at once, not to the trash (EPERM for anything else); for the
    // engine's own leftovers only.
    int removeFile(const QString& path);

private:
    class Fd;
    // The components of a path; EINVAL for ".", ".." or a NUL character.
    static int split(const QString& path, QStringList& parts);
    // Opens the folder the components name (the synced folder for none); disk receives the
    // names on disk of the components.
    int openFolder(const QStringList& parts, Fd& fd, QStringList* disk = nullptr) const;
    // Opens the folder a path names.
    int openFolder(const QString& folder, Fd& fd) const;
    // The name on disk of the entry a key names in an open folder.
    static int resolve(int dirFd, const QString& key, QByteArray& name);
    // Opens the parent of a path and resolves its last component.
    int openParent(const QString& path, Fd& parent, QByteArray& name, QStringList* disk = nullptr,
        bool mustExist = true) const;

    QString _root;
    Trash _trash;
};
