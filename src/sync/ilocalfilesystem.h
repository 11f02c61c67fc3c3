#pragma once

#include "sync/idirectorylister.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>

// The changes the sync engine makes to one synced folder, and the look-ups they need: the seam
// between the local file operations and the disk, so that tests can make any single step fail
// (CI runs as root, for whom permissions never make a rename or a trash fail).
//
// Paths are relative to the synced folder, "/"-separated, in Unicode form C as the engine keys
// them; the empty path is the folder itself. Every path lies inside the folder: "." and ".."
// components are refused (EINVAL), and no symbolic link below the folder is followed: an
// ancestor that is a link (or a file) fails the call with ELOOP (or ENOTDIR), and a link at
// the path itself is reported or acted on as the link. An existing component is reached by its
// name on disk: the exact name, else the one entry of its folder whose name in form C equals
// it (a name written in decomposed form is found through its composed key). A created name
// (the new folder, the target of a rename) is written as given.
//
// Results are 0 or an errno value (ENOENT: missing; EEXIST: a target exists; ENOTUNIQ: two
// names on disk share the key, so neither is chosen; others: the system's failure). Nothing is
// retried.
class ILocalFileSystem
{
public:
    virtual ~ILocalFileSystem() = default;

    // The synced folder's absolute path, without trailing "/".
    virtual QString rootPath() const = 0;

    // What is at the path (a link is not followed); entry.name is its name on disk.
    virtual int stat(const QString& path, DirEntry& entry) = 0;
    // The entries of the folder ("." and ".." left out), each with its name on disk.
    virtual int list(const QString& folder, QList<DirEntry>& entries) = 0;
    // The absolute path of an existing entry, built from the names on disk.
    virtual int diskPath(const QString& path, QString& absolutePath) = 0;
    // Opens an existing entry for reading (a link at the path is not followed: ELOOP); fd
    // receives the descriptor, which the caller closes, and absolutePath (when given) the path
    // diskPath answers. Whether it is a regular file is the caller's to check (fstat). The
    // default opens the path diskPath answers.
    virtual int openRead(const QString& path, int& fd, QString* absolutePath = nullptr)
    {
        QString absolute;
        if (const int error = diskPath(path, absolute))
            return error;
        fd = ::open(QFile::encodeName(absolute).constData(),
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        if (absolutePath)
            *absolutePath = absolute;
        return 0;
    }

    // Creates one folder (default permissions); EEXIST when any entry has the name, also one
    // that differs from it only in Unicode form.
    virtual int makeDir(const QString& path) = 0;
    // Renames an entry; never replaces one: EEXIST when any entry is at the target, also one
    // that differs from it only in Unicode form. The new name is not yet durable: syncFolder.
    virtual int rename(const QString& from, const QString& to) = 0;
    // Makes the names in a folder durable (fsync of the folder): what was renamed into or out
    // of it survives a power loss. A folder that cannot be opened for it fails the call.
    virtual int syncFolder(const QString& folder) = 0;
    // Makes the bytes and the names of existing entries durable (files and folders; a folder's
    // sync makes the names in it durable, what its sub-folders hold is not included; the empty
    // path is the synced folder): where the file system writes out everything in one sync of
    // its own (syncfs), one such sync per file system; elsewhere an fsync of each entry and of
    // each entry's folder, each folder synced once however many entries it holds or is.
    //
    // Answers the entries that are not durable, each with its errno; every other entry given
    // is. An entry fails alone: its own sync failed, or the sync of its folder (which fails
    // every entry it holds), or the syncfs of its file system (which fails that file system's
    // entries), or its folder could not be walked to. An entry that is gone meanwhile, or whose
    // folder is gone or no longer a folder (ENOENT, ENOTDIR), holds nothing to sync and is
    // passed over.
    virtual QHash<QString, int> syncEntries(const QStringList& paths) = 0;
    // Moves the entry (a link as the link) to the user's trash.
    virtual int moveToTrash(const QString& path) = 0;
    // Removes a folder that holds nothing (rmdir); ENOTEMPTY otherwise.
    virtual int removeEmptyDir(const QString& path) = 0;
};
