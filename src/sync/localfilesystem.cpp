/*
 * Turns paths relative to the synced folder into system calls on an open parent folder. A path is
 * first split into components, then openFolder opens the root and steps down through them, with
 * resolve finding the name on disk for each key; openParent stops one level above the last
 * component so the caller can act on that name. No descriptor is kept between calls, so each call
 * walks again from the root path. Results are 0 or an errno value, except for syncEntries, which
 * returns the paths that failed. Trashing goes by absolute path instead, built from the names
 * found on disk.
 */
#include "sync/localfilesystem.h"

#include "core/fileutil.h"
#include "core/movetotrashutil.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ENOTUNIQ
#define ENOTUNIQ EEXIST // two names on disk share one key
#endif

// An owned file descriptor.
class LocalFileSystem::Fd
{
public:
    Fd() = default;
    ~Fd() { reset(); }
    // Two owners of one descriptor would close it twice, and the second close could hit an
    // unrelated file that had been given the same number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    bool isOpen() const { return _fd >= 0; }
    // The new descriptor is opened while the argument is evaluated, before the old one is closed.
    // A caller can therefore pass the result of an openat relative to the descriptor held here.
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

namespace {

// ASCII text has a single Unicode form, so resolve can skip its search through the folder for such
// a key.
bool isAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

void fill(DirEntry& entry, const QByteArray& name, const struct stat& st)
{
    entry.name = QFile::decodeName(name);
    entry.takeStat(st);
    // A name that does not come back byte for byte could not be reached again through its decoded
    // text. With UTF-8 names, a lone byte FF decodes to a replacement character that encodes to
    // three other bytes. The kind is set after takeStat so that this result stands.
    if (QFile::encodeName(entry.name) != name)
        entry.kind = DirEntry::Undecodable;
}

// Opens a stream over a folder without taking its descriptor; null with errno on failure.
DIR* openStream(int dirFd)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
    // duplicate and the caller's descriptor stays usable for fstatat and openat.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        // close may overwrite errno, and callers read it after a null return.
        const int error = errno;
        ::close(copy);
        errno = error;
        return nullptr;
    }
    // the copy shares the position of the descriptor: start at the first entry
    ::rewinddir(dir);
    return dir;
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Renames without ever replacing an entry at the target.
int renameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int refused = errno;
    // These three errors can mean that the kernel or the file system lacks the flag, so the
    // fallbacks below are tried. Any other error is final, EEXIST for a taken target included.
    // EINVAL also stands for a folder moved into itself, which the plain rename at the end refuses
    // again.
    if (refused != EINVAL && refused != ENOSYS && refused != EOPNOTSUPP)
        return refused;
#endif
    // A file system without the flag: a hard link cannot replace anything either.
    struct stat st;
    if (::fstatat(fromDir, from.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Folders cannot be hard-linked, so they go straight to the last fallback.
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0) {
            // Between the two calls the file has both names. If the old one cannot be removed, the
            // new one is taken away again, so a failed rename leaves the file only where it was.
            if (::unlinkat(fromDir, from.constData(), 0) != 0) {
                const int error = errno;
                ::unlinkat(toDir, to.constData(), 0);
                return error;
            }
            return 0;
        }
        // A taken target ends the attempt. Other link errors, such as a file system without hard
        // links, go on to the plain rename.
        if (errno == EEXIST)
            return EEXIST;
    }
    // Neither: look, then rename.
    if (::fstatat(toDir, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    // Only ENOENT shows that the target name is free; after another error nothing is known about
    // it, so no rename is tried.
    if (errno != ENOENT)
        return errno;
    return ::renameat(fromDir, from.constData(), toDir, to.constData()) == 0 ? 0 : errno;
}

} // namespace

// The absolute form keeps the root fixed if the working directory changes later. cleanPath drops a
// trailing slash except for "/" itself, the case the path joins below test for.
LocalFileSystem::LocalFileSystem(const QString& rootPath, Trash trash)
    : _root(QDir::cleanPath(QDir(rootPath).absolutePath()))
    , _trash(std::move(trash))
{ }

int LocalFileSystem::split(const QString& path, QStringList& parts)
{
    // Empty parts are dropped, so "/a//b/" gives "a" and "b" and a leading slash still starts at
    // the synced folder. An empty path gives no parts and stands for the synced folder itself.
    parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // O_NOFOLLOW does not stop "..", which would climb out of the folder, and a NUL would cut the
    // name short when it is passed as a C string.
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..")
            || part.contains(QChar(u'\0')))
            return EINVAL;
    }
    return 0;
}

int LocalFileSystem::resolve(int dirFd, const QString& key, QByteArray& name)
{
    const QByteArray exact = QFile::encodeName(key);
    struct stat st;
    // The exact spelling wins, even when the folder also holds another form of the same name.
    if (::fstatat(dirFd, exact.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        name = exact;
        return 0;
    }
    const int missing = errno;
    // An error other than ENOENT says nothing about the name being absent, so it is returned
    // without a search.
    if (missing != ENOENT || isAscii(key))
        return missing;
    // Another form of the same name: a name written in decomposed form on disk.
    const QString wanted = key.normalized(QString::NormalizationForm_C);
    DIR* dir = openStream(dirFd);
    if (!dir)
        return errno;
    int found = 0;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the loop.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        if (isDotOrDotDot(d->d_name))
            continue;
        const QByteArray raw(d->d_name);
        const QString decoded = QFile::decodeName(raw);
        if (QFile::encodeName(decoded) != raw)
            continue; // undecodable: no key names it
        // Both sides are compared in form C. The key "é" as one character is C3 A9 in UTF-8, while
        // the disk may hold "e" plus a combining accent, 65 CC 81; both normalize to the same
        // text, and the raw bytes from disk are kept for the system calls.
        if (decoded.normalized(QString::NormalizationForm_C) == wanted) {
            ++found;
            name = raw;
        }
    }
    const int error = errno;
    ::closedir(dir);
    if (error)
        return error;
    if (found == 0)
        return ENOENT;
    // With two or more matches there is no telling which entry the key means, so none is chosen
    // and the caller gets ENOTUNIQ.
    return found == 1 ? 0 : ENOTUNIQ;
}

int LocalFileSystem::openFolder(const QStringList& parts, Fd& fd, QStringList* disk) const
{
    fd.reset(::open(QFile::encodeName(_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen())
        return errno;
    for (const QString& part : parts) {
        QByteArray name;
        int error = resolve(fd.get(), part, name);
        int next = -1;
        if (!error) {
            next = ::openat(
                fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            error = next < 0 ? errno : 0;
#ifdef O_PATH
            if (error == EACCES) {
                // a folder that may be passed but not listed
                next = ::openat(
                    fd.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                error = next < 0 ? errno : 0;
            }
#endif
            // The open may report a link as either error. A look at the entry itself settles it:
            // ELOOP for a link, ENOTDIR for anything else. If that look fails, the open's own
            // error stands.
            if (error == ELOOP || error == ENOTDIR) {
                struct stat st;
                if (::fstatat(fd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            }
        }
        if (error) {
            // A closed descriptor after a failure is part of the contract: makeDir and rename use
            // it to tell a missing folder on the way from a missing last name.
            fd.reset();
            return error;
        }
        // The child is already open, so its parent can be closed here; a deep path holds at most
        // two descriptors at a time.
        fd.reset(next);
        if (disk)
            disk->append(QFile::decodeName(name));
    }
    return 0;
}

int LocalFileSystem::openParent(
    const QString& path, Fd& parent, QByteArray& name, QStringList* disk, bool mustExist) const
{
    QStringList parts;
    if (const int error = split(path, parts))
        return error;
    if (parts.isEmpty())
        return EINVAL; // the synced folder itself
    const QString last = parts.takeLast();
    if (const int error = openFolder(parts, parent, disk))
        return error;
    const int error = resolve(parent.get(), last, name);
    // For a name about to be created, the key's own spelling is used. ENOENT is still returned,
    // now with the parent open and the name filled in.
    if (error == ENOENT && !mustExist)
        name = QFile::encodeName(last);
    if (!error && disk)
        disk->append(QFile::decodeName(name));
    return error;
}

int LocalFileSystem::stat(const QString& path, DirEntry& entry)
{
    QStringList parts;
    if (const int error = split(path, parts))
        return error;
    struct stat st;
    // The synced folder has no parent inside the walk, so it is examined through its own
    // descriptor and named after the last component of the root path.
    if (parts.isEmpty()) {
        Fd fd;
        if (const int error = openFolder(parts, fd))
            return error;
        if (::fstat(fd.get(), &st) != 0)
            return errno;
        fill(entry, QFile::encodeName(QDir(_root).dirName()), st);
        return 0;
    }
    Fd parent;
    QByteArray name;
    if (const int error = openParent(path, parent, name))
        return error;
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    fill(entry, name, st);
    return 0;
}

int LocalFileSystem::openFolder(const QString& folder, Fd& fd) const
{
    QStringList parts;
    if (const int error = split(folder, parts))
        return error;
    return openFolder(parts, fd);
}

int LocalFileSystem::list(const QString& folder, QList<DirEntry>& entries)
{
    entries.clear();
    Fd fd;
    if (const int error = openFolder(folder, fd))
        return error;
    DIR* dir = openStream(fd.get());
    if (!dir)
        return errno;
    int error = 0;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        if (isDotOrDotDot(d->d_name))
            continue;
        struct stat st;
        if (::fstatat(fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry removed between readdir and this look is left out. errno is cleared, or the
            // end of the listing would be taken for a failure.
            if (errno == ENOENT) {
                errno = 0;
                continue; // vanished meanwhile
            }
            error = errno;
            break;
        }
        DirEntry entry;
        fill(entry, QByteArray(d->d_name), st);
        entries.append(entry);
        errno = 0;
    }
    if (!error)
        error = errno;
    ::closedir(dir);
    // The caller gets a full listing or none, since a partial one would make the unread entries
    // look absent.
    if (error)
        entries.clear();
    return error;
}

int LocalFileSystem::diskPath(const QString& path, QString& absolutePath)
{
    QStringList parts;
    if (const int error = split(path, parts))
        return error;
    QStringList disk;
    Fd fd;
    if (parts.isEmpty()) {
        if (const int error = openFolder(parts, fd))
            return error;
    } else {
        QByteArray name;
        if (const int error = openParent(path, fd, name, &disk))
            return error;
    }
    // The path is built from the names on disk, not from the keys, so it also works where the two
    // differ in Unicode form. For the root "/", "a/b" becomes "/a/b" without a doubled slash.
    absolutePath = disk.isEmpty()          ? _root
        : _root.endsWith(QLatin1Char('/')) ? _root + disk.join(QLatin1Char('/'))
                                           : _root + QLatin1Char('/') + disk.join(QLatin1Char('/'));
    return 0;
}

int LocalFileSystem::openRead(const QString& path, int& fd, QString* absolutePath)
{
    // One walk down to the parent, then the entry itself without following a link (and
    // without waiting on a pipe).
    Fd parent;
    QByteArray name;
    QStringList disk;
    if (const int error = openParent(path, parent, name, absolutePath ? &disk : nullptr))
        return error;
    // The descriptor passes to the caller, who must close it.
    fd = ::openat(parent.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (absolutePath)
        *absolutePath = _root.endsWith(QLatin1Char('/'))
            ? _root + disk.join(QLatin1Char('/'))
            : _root + QLatin1Char('/') + disk.join(QLatin1Char('/'));
    return 0;
}

int LocalFileSystem::makeDir(const QString& path)
{
    Fd parent;
    QByteArray name;
    const int error = openParent(path, parent, name, nullptr, false);
    if (error == 0)
        return EEXIST;
    // ENOENT with an open parent means that only the last name is missing, which is the one case
    // where creating it makes sense. With a closed parent, a folder on the way is missing.
    if (error != ENOENT || !parent.isOpen())
        return error;
    // The umask narrows the mode. An entry that appeared since the check still gives EEXIST here.
    // An error from the sync that follows is returned with the folder already in place.
    if (::mkdirat(parent.get(), name.constData(), 0777) != 0)
        return errno;
    // The new folder's name is on disk before the engine records it or puts files into it:
    // after a crash a recorded folder must not be missing (it would count as deleted here).
    return FileUtil::syncFolder(parent.get());
}

int LocalFileSystem::rename(const QString& from, const QString& to)
{
    Fd fromParent;
    QByteArray fromName;
    if (const int error = openParent(from, fromParent, fromName))
        return error;
    Fd toParent;
    QByteArray toName;
    const int error = openParent(to, toParent, toName, nullptr, false);
    // A target that exists in another Unicode form counts as taken too. On a case-insensitive
    // disk, renaming a.txt to A.txt finds the source itself here and also gets EEXIST.
    if (error == 0)
        return EEXIST;
    if (error != ENOENT || !toParent.isOpen())
        return error;
    return renameNoReplace(fromParent.get(), fromName, toParent.get(), toName);
}

int LocalFileSystem::syncFolder(const QString& folder)
{
    Fd fd;
    if (const int error = openFolder(folder, fd))
        return error;
    return FileUtil::syncFolder(fd.get());
}

QHash<QString, int> LocalFileSystem::syncEntries(const QStringList& paths)
{
    QHash<QString, int> failed;
    const auto fail = [&failed](const QString& path, int error) {
        // An entry that is gone has nothing left to sync, so ENOENT is not reported.
        if (error && error != ENOENT)
            failed.insert(path, error);
    };
    // The entries by folder: each folder is walked to once.
    std::map<QString, QStringList> folders;
    bool rootAsked = false; // the synced folder itself is one of the entries
    for (const QString& path : paths) {
        if (path.isEmpty()) {
            // The lookup alone creates the group for the synced folder, so it is visited even when
            // no entry lies directly in it.
            folders[QString()];
            rootAsked = true;
            continue;
        }
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // "a/b.txt" is filed as "b.txt" under "a". Without a slash the index is -1, so "c" goes
        // whole under the empty key, the synced folder.
        folders[slash < 0 ? QString() : path.left(slash)].append(path.mid(slash + 1));
    }
    const auto entryPath = [](const QString& folder, const QString& name) {
        return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    };
    // Each folder's own sync, once: a folder found as an entry is also the folder of the
    // entries in it (by its path as given).
    QHash<QString, int> folderSyncs;
    const auto syncFolderOnce = [&folderSyncs](const QString& folder, int fd) {
        const auto done = folderSyncs.constFind(folder);
        if (done != folderSyncs.cend())
            return *done;
        const int error = FileUtil::syncFolder(fd); // one that cannot be synced counts as done
        folderSyncs.insert(folder, error);
        return error;
    };
    // The file systems synced as a whole: one open folder of each, and the entries whose
    // durability its sync decides.
    struct WholeSync
    {
        std::unique_ptr<Fd> fd;
        QStringList entries;
    };
    std::map<dev_t, WholeSync> wholeSyncs;
    for (const auto& [folder, names] : folders) {
        const bool isRoot = folder.isEmpty();
        auto fd = std::make_unique<Fd>();
        int error = openFolder(folder, *fd);
        // A link now standing in the folder's place gives ELOOP, which is not skipped: its entries
        // are reported as failed.
        if (error == ENOENT || error == ENOTDIR)
            continue; // gone meanwhile, or no longer a folder: none of its entries is there
        if (!error && (::fcntl(fd->get(), F_GETFL) & O_PATH) == O_PATH) {
            // passable but not readable: its names cannot be synced
            fd->reset(::openat(fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            error = fd->isOpen() ? 0 : errno;
        }
        struct stat st;
        if (!error && ::fstat(fd->get(), &st) != 0)
            error = errno;
        if (error) {
            for (const QString& name : names)
                fail(entryPath(folder, name), error);
            if (isRoot && rootAsked)
                fail(QString(), error);
            continue;
        }
        if (FileUtil::syncsWholeFileSystem(fd->get())) {
            // Folders are grouped by device, so one syncfs per file system covers them all. The
            // first folder seen keeps its descriptor open for that call; the others are closed at
            // the end of their turn.
            WholeSync& whole = wholeSyncs[st.st_dev];
            if (!whole.fd)
                whole.fd = std::move(fd);
            for (const QString& name : names)
                whole.entries.append(entryPath(folder, name));
            if (isRoot && rootAsked)
                whole.entries.append(QString());
            continue;
        }
        for (const QString& key : names) {
            const QString path = entryPath(folder, key);
            QByteArray name;
            error = resolve(fd->get(), key, name);
            Fd entry;
            if (!error) {
                // O_NONBLOCK keeps the open from waiting for the other end of a pipe.
                entry.reset(::openat(
                    fd->get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                error = entry.isOpen() ? 0 : errno;
            }
            if (!error && ::fstat(entry.get(), &st) != 0)
                error = errno;
            // Syncing a file makes its content durable but not its name, which needs the sync of
            // the folder after this loop.
            if (!error)
                error = S_ISDIR(st.st_mode)     ? syncFolderOnce(path, entry.get())
                    : ::fsync(entry.get()) == 0 ? 0
                                                : errno;
            if (error == EINVAL)
                error = 0; // this entry cannot be synced on its own (a device, a socket)
            fail(path, error);
        }
        // The names in the folder: a failure fails every entry it holds.
        if (const int unsynced = syncFolderOnce(folder, fd->get())) {
            for (const QString& name : names) {
                // An entry that already failed keeps its own error instead of the folder's.
                if (!failed.contains(entryPath(folder, name)))
                    fail(entryPath(folder, name), unsynced);
            }
            if (isRoot && rootAsked)
                fail(QString(), unsynced);
        }
    }
    for (const auto& [device, whole] : wholeSyncs) {
        // One result decides for the whole file system: if it fails, every entry gathered for it
        // is reported.
        if (::syncfs(whole.fd->get()) != 0) {
            const int error = errno;
            for (const QString& path : whole.entries)
                failed.insert(path, error);
        }
    }
    return failed;
}

int LocalFileSystem::moveToTrash(const QString& path)
{
    QString absolute;
    if (const int error = diskPath(path, absolute))
        return error;
    // An empty path, or one made of slashes only, leads here; the synced folder itself is never
    // trashed.
    if (absolute == _root)
        return EINVAL;
    // checked just now: the path leads through no link
    const bool trashed = _trash ? _trash(absolute) : MoveToTrashUtil::moveToTrash(absolute);
    return trashed ? 0 : EIO;
}

int LocalFileSystem::removeEmptyDir(const QString& path)
{
    Fd parent;
    QByteArray name;
    if (const int error = openParent(path, parent, name))
        return error;
    // The kernel checks for emptiness as it removes, so a file added just before makes the call
    // fail instead of being lost.
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int LocalFileSystem::removeFile(const QString& path)
{
    Fd parent;
    QByteArray name;
    if (const int error = openParent(path, parent, name))
        return error;
    struct stat st;
    // The look does not follow a link, so a link to a regular file is refused as well.
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EPERM;
    return ::unlinkat(parent.get(), name.constData(), 0) == 0 ? 0 : errno;
}
