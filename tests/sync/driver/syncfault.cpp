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

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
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

// Whether fd names an entry at or below ORB_SYNC_FAULT_UNDER.
bool below(int fd)
{
    const char* under = std::getenv("ORB_SYNC_FAULT_UNDER");
    if (!under || !*under)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    size_t length = std::strlen(under);
    while (length > 1 && under[length - 1] == '/')
        --length;
    return std::strncmp(path, under, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// The error a sync of fd answers, 0 when it goes to the C library.
int faultOf(int fd, bool wholeFileSystem)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    const int error = !wholeFileSystem && S_ISDIR(st.st_mode) ? errorNamed("ORB_SYNC_FAULT_FOLDERS")
                                                              : errorNamed("ORB_SYNC_FAULT_FILES");
    return error && below(fd) ? error : 0;
}

int sync(const char* name, int slot, int fd, bool wholeFileSystem)
{
    if (const int error = faultOf(fd, wholeFileSystem)) {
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
