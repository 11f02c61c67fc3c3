#include "sync/posixdirectorylister.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

bool PosixDirectoryLister::list(const QString& folder, QList<DirEntry>& entries, QString* error)
{
    entries.clear();
    const QByteArray encoded = QFile::encodeName(folder);
    DIR* dir = ::opendir(encoded.constData());
    if (!dir) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    const int fd = ::dirfd(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) {
                if (error)
                    *error = errnoText(errno);
                ok = false;
            }
            break;
        }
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
        entry.name = QFile::decodeName(raw);
        if (S_ISREG(st.st_mode))
            entry.kind = DirEntry::File;
        else if (S_ISDIR(st.st_mode))
            entry.kind = DirEntry::Dir;
        else if (S_ISLNK(st.st_mode))
            entry.kind = DirEntry::Link;
        else
            entry.kind = DirEntry::Special;
        if (entry.name.contains(QChar::ReplacementCharacter)
            && QFile::encodeName(entry.name) != QByteArray(raw))
            entry.kind = DirEntry::Undecodable;
        entry.size = qint64(st.st_size);
        entry.mtimeMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        entries.append(entry);
    }
    ::closedir(dir);
    if (!ok)
        entries.clear();
    return ok;
}
