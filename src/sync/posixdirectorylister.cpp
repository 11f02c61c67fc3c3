#include "sync/posixdirectorylister.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool isAscii(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    }
    return true;
}

// The folder's entries straight from the kernel (getdents64) into a buffer of our own: opendir
// would add an fstat and a heap buffer per folder.
constexpr size_t BUFFER_SIZE = 32 * 1024;

// The reason of a failed open, from its errno.
IDirectoryLister::OpenFailure openFailure(int code)
{
    switch (code) {
    case ENOENT:
        return IDirectoryLister::OpenFailure::Vanished;
    case ENOTDIR:
    case ELOOP:
        return IDirectoryLister::OpenFailure::NotAFolder;
    default:
        return IDirectoryLister::OpenFailure::Unreadable;
    }
}

int failOpen(int code, IDirectoryLister::OpenFailure* failure, QString* error)
{
    if (failure)
        *failure = openFailure(code);
    if (error)
        *error = errnoText(code);
    return -1;
}

} // namespace

int PosixDirectoryLister::openRoot(const QString& path, OpenFailure* failure, QString* error)
{
    const QByteArray encoded = QFile::encodeName(path);
    int fd;
    do {
        // Follows a link given as the root itself, as opening a folder by its path does.
        fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failOpen(errno, failure, error);
    if (failure)
        *failure = OpenFailure::None;
    return fd;
}

int PosixDirectoryLister::openChild(
    int parent, const QString& name, OpenFailure* failure, QString* error)
{
    // One component of the open parent, nothing else: never "..", never a path.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')))
        return failOpen(EINVAL, failure, error);
    const QByteArray encoded = QFile::encodeName(name);
    int fd;
    do {
        fd = ::openat(parent, encoded.constData(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failOpen(errno, failure, error);
    if (failure)
        *failure = OpenFailure::None;
    return fd;
}

void PosixDirectoryLister::close(int folder)
{
    if (folder >= 0)
        ::close(folder);
}

int PosixDirectoryLister::statAt(int folder, const char* name, struct stat* st)
{
    return ::fstatat(folder, name, st, AT_SYMLINK_NOFOLLOW);
}

bool PosixDirectoryLister::list(int fd, QList<DirEntry>& entries, QString* error)
{
    entries.clear();
    // On the stack: the lister keeps no state, so one lister may serve several threads.
    alignas(dirent64) char buffer[BUFFER_SIZE];
    bool ok = true;
    for (;;) {
        const ssize_t filled = ::getdents64(fd, buffer, BUFFER_SIZE);
        if (filled < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = errnoText(errno);
            ok = false;
            break;
        }
        if (filled == 0)
            break;
        for (ssize_t at = 0; ok && at < filled;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* raw = d->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0')))
                continue;
            struct stat st;
            bool vanished = false;
            if (statAt(fd, raw, &st) != 0) {
                // Removed or renamed since it was listed: reported, so that the scan does not
                // take it for deleted.
                vanished = errno == ENOENT;
                if (!vanished) {
                    if (error)
                        *error = errnoText(errno);
                    ok = false;
                    break;
                }
            }
            DirEntry entry;
            const size_t length = std::strlen(raw);
            // A plain ASCII name decodes to itself in any file-name encoding, and can never
            // hold the replacement character of an undecodable name.
            const bool ascii = isAscii(raw, length);
            entry.name
                = ascii ? QString::fromLatin1(raw, qsizetype(length)) : QFile::decodeName(raw);
            if (vanished) {
                entry.kind = DirEntry::Vanished;
                entries.append(std::move(entry));
                continue;
            }
            entry.takeStat(st);
            if (!ascii && entry.name.contains(QChar::ReplacementCharacter)
                && QFile::encodeName(entry.name) != QByteArray(raw))
                entry.kind = DirEntry::Undecodable;
            entries.append(std::move(entry));
        }
        if (!ok)
            break;
    }
    if (!ok)
        entries.clear();
    return ok;
}
