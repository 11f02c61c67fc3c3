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

} // namespace

bool PosixDirectoryLister::list(const QString& folder, QList<DirEntry>& entries, QString* error)
{
    entries.clear();
    const QByteArray encoded = QFile::encodeName(folder);
    // Follows a link given as the folder itself, as opendir does; entries are never followed.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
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
            if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // removed while listing: it is gone
                if (error)
                    *error = errnoText(errno);
                ok = false;
                break;
            }
            DirEntry entry;
            const size_t length = std::strlen(raw);
            // A plain ASCII name decodes to itself in any file-name encoding, and can never
            // hold the replacement character of an undecodable name.
            const bool ascii = isAscii(raw, length);
            entry.name = ascii ? QString::fromLatin1(raw, qsizetype(length))
                               : QFile::decodeName(raw);
            if (S_ISREG(st.st_mode))
                entry.kind = DirEntry::File;
            else if (S_ISDIR(st.st_mode))
                entry.kind = DirEntry::Dir;
            else if (S_ISLNK(st.st_mode))
                entry.kind = DirEntry::Link;
            else
                entry.kind = DirEntry::Special;
            if (!ascii && entry.name.contains(QChar::ReplacementCharacter)
                && QFile::encodeName(entry.name) != QByteArray(raw))
                entry.kind = DirEntry::Undecodable;
            entry.size = qint64(st.st_size);
            entry.mtimeMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            entries.append(std::move(entry));
        }
        if (!ok)
            break;
    }
    ::close(fd);
    if (!ok)
        entries.clear();
    return ok;
}
