#pragma once

#include "core/filestamp.h"

#include <QList>
#include <QString>

#include <sys/stat.h>

// One entry of a folder as the local scan sees it: its name on disk and what the file system
// says about the entry itself (links are not followed).
struct DirEntry
{
    enum Kind {
        File,
        Dir,
        // A symbolic link (also a broken one); never followed.
        Link,
        // A socket, pipe or device file.
        Special,
        // A name whose bytes do not form a text in the file-name encoding, so it cannot be
        // reached again through its decoded form.
        Undecodable,
        // Listed, but gone when it was looked at (removed or renamed during the scan): what it
        // is, and whether it is still somewhere, is unknown.
        Vanished,
    };

    QString name;
    Kind kind = File;
    qint64 size = 0;
    // Modification time in milliseconds since the epoch.
    qint64 mtimeMs = 0;
    // The whole look (times to the nanosecond, identity); all 0 when not taken from one.
    FileStamp stamp;

    // Kind, size, modification time and the whole look from what the file system says about
    // the entry itself (lstat, or fstatat without following a link).
    void takeStat(const struct stat& st)
    {
        if (S_ISREG(st.st_mode))
            kind = File;
        else if (S_ISDIR(st.st_mode))
            kind = Dir;
        else if (S_ISLNK(st.st_mode))
            kind = Link;
        else
            kind = Special;
        stamp = FileStamp::of(st);
        size = stamp.size;
        mtimeMs = stamp.mtimeMs();
    }
};

// Lists the entries of local folders: the seam between the local scan and the file system, so
// that tests can stand in folders that cannot be read, names the file system would not allow,
// entries that change between two looks, and so on.
//
// Folders are reached through handles: the sync root by its path, every folder below it by its
// name inside its open parent, never through a symbolic link. So a folder that is swapped for a
// link after its parent was listed is refused instead of followed. A handle stays valid until
// it is closed; the scan keeps only the handles of the folders on its current path open.
class IDirectoryLister
{
public:
    // Why a folder could not be opened.
    enum class OpenFailure {
        None,
        // The name is gone (removed or renamed since its parent was listed).
        Vanished,
        // The name is no longer a folder (a link, a file or a special file took its place).
        NotAFolder,
        // Anything else (no permission, I/O error, out of descriptors).
        Unreadable,
    };

    virtual ~IDirectoryLister() = default;

    // Opens the sync root by its path (a link given as the root itself is followed). A handle
    // >= 0, or -1 with the reason.
    virtual int openRoot(const QString& path, OpenFailure* failure, QString* error) = 0;
    // Opens the folder of the given on-disk name inside the open folder parent, following no
    // link. A handle >= 0, or -1 with the reason.
    virtual int openChild(int parent, const QString& name, OpenFailure* failure, QString* error)
        = 0;
    // Fills entries with the open folder's entries ("." and ".." left out), in any order; once
    // per handle. False, with an error text, when the folder cannot be listed completely (no
    // permission, not searchable, I/O error); entries is then not to be used.
    virtual bool list(int folder, QList<DirEntry>& entries, QString* error) = 0;
    virtual void close(int folder) = 0;
};
