// Syncs that fail below one folder, for the test tool syncdriver: preloaded into it
// (LD_PRELOAD), this makes fsync(2) and fdatasync(2) of a folder fail with one error, as some
// file systems answer (EBADF from a shared folder of a virtual machine, EINVAL from one that
// has no such sync) or as a failing disk does (EIO); and, when asked, every other sync there
// too (fsync of a file, syncfs), so that nothing the process does there becomes durable but by
// the file system's own commits. Everything else goes to the C library.
//
//   ORB_SYNC_FAULT_UNDER     the folder below which (itself included) syncs fail
//   ORB_SYNC_FAULT_FOLDERS   EBADF, EINVAL or EIO: the error of a folder's sync
//   ORB_SYNC_FAULT_FILES     EIO: the error of a file's sync and of syncfs (unset: no fault)
//   ORB_SYNC_FAULT_LOG       a file to which every sync below that folder, failed or not, adds
//                            a line "<call> <path>" (unset: none)
//   ORB_SYNC_FAULT_ONLY      set: that folder itself and the entries in it, not what its
//                            sub-folders hold (a home's configuration folder, not the
//                            application's folder in it)

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using SyncCall = int (*)(int);

int errorNamed(const char* variable)
{
    const char* name = std::getenv(variable);
    if (!name)
        return 0;
    if (std::strcmp(name, "EBADF") == 0)
        return EBADF;
    if (std::strcmp(name, "EINVAL") == 0)
        return EINVAL;
    if (std::strcmp(name, "EIO") == 0)
        return EIO;
    return 0;
}

// Whether fd names an entry at or below ORB_SYNC_FAULT_UNDER; path receives what it names.
bool below(int fd, char (&path)[PATH_MAX])
{
    const char* under = std::getenv("ORB_SYNC_FAULT_UNDER");
    if (!under || !*under)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    size_t length = std::strlen(under);
    while (length > 1 && under[length - 1] == '/')
        --length;
    if (std::strncmp(path, under, length) != 0)
        return false;
    if (path[length] == '\0')
        return true;
    if (path[length] != '/')
        return false;
    const char* only = std::getenv("ORB_SYNC_FAULT_ONLY");
    return !only || !*only || !std::strchr(path + length + 1, '/');
}

// Adds "<call> <path>" to ORB_SYNC_FAULT_LOG, when set.
void logSync(const char* name, const char* path)
{
    const char* log = std::getenv("ORB_SYNC_FAULT_LOG");
    if (!log || !*log)
        return;
    char line[PATH_MAX + 32];
    const int n = std::snprintf(line, sizeof line, "%s %s\n", name, path);
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (n > 0)
        (void)!::write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    ::close(fd);
}

// The error a sync of fd answers, 0 when it goes to the C library.
int faultOf(const char* name, int fd, bool wholeFileSystem)
{
    char path[PATH_MAX];
    if (!below(fd, path))
        return 0;
    logSync(name, path);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    return !wholeFileSystem && S_ISDIR(st.st_mode) ? errorNamed("ORB_SYNC_FAULT_FOLDERS")
                                                   : errorNamed("ORB_SYNC_FAULT_FILES");
}

int sync(const char* name, int slot, int fd, bool wholeFileSystem)
{
    if (const int error = faultOf(name, fd, wholeFileSystem)) {
        errno = error;
        return -1;
    }
    static SyncCall calls[3] = { nullptr, nullptr, nullptr };
    if (!calls[slot])
        calls[slot] = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
    if (!calls[slot]) {
        errno = ENOSYS;
        return -1;
    }
    return calls[slot](fd);
}

} // namespace

extern "C" int fsync(int fd)
{
    return sync("fsync", 0, fd, false);
}

extern "C" int fdatasync(int fd)
{
    return sync("fdatasync", 1, fd, false);
}

extern "C" int syncfs(int fd)
{
    return sync("syncfs", 2, fd, true);
}
