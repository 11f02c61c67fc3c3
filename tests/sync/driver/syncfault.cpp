// Syncs that fail below one folder, for the test tool syncdriver and the tests that start the
// service or a child of their own: preloaded (LD_PRELOAD), this makes fsync(2) and fdatasync(2) of
// a folder fail with one error, as some file systems answer (EBADF from a shared folder of a
// virtual machine, EINVAL from one that has no such sync) or as a failing disk does (EIO); and,
// when asked, every other sync there too (fsync of a file, syncfs), so that nothing the process
// does there becomes durable but by the file system's own commits; and, when asked, renames from
// one folder to another and removals in one folder. Everything else goes to the C library.
//
//   ORB_SYNC_FAULT_UNDER     the folder below which (itself included) syncs fail
//   ORB_SYNC_FAULT_FOLDERS   EBADF, EINVAL or EIO: the error of a folder's sync
//   ORB_SYNC_FAULT_FILES     EIO: the error of a file's sync and of syncfs (unset: no fault)
//   ORB_SYNC_FAULT_LOG       a file to which every sync below that folder, failed or not, adds
//                            a line "<call> <path>" (unset: none)
//   ORB_SYNC_FAULT_ONLY      set: that folder itself and the entries in it, not what its
//                            sub-folders hold (a home's configuration folder, not the
//                            application's folder in it)
//
// and renames that fail from one folder to another, as between two mounts of one file system
// (EXDEV) or on a failing disk (EIO):
//
//   ORB_RENAME_FAULT         EXDEV or EIO: the error of such a rename (unset: no fault)
//   ORB_RENAME_FAULT_FROM    the folder that holds the entry renamed (unset: any)
//   ORB_RENAME_FAULT_TO      the folder that is to hold it (unset: any)
//
// and removals of the entries of one folder:
//
//   ORB_UNLINK_FAULT         EIO: the error of such a removal (unset: no fault)
//   ORB_UNLINK_FAULT_IN      the folder that holds the entry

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
using RenameCall = int (*)(const char*, const char*);
using UnlinkCall = int (*)(const char*);
using UnlinkAtCall = int (*)(int, const char*, int);
using RenameAtCall = int (*)(int, const char*, int, const char*);
using RenameAt2Call = int (*)(int, const char*, int, const char*, unsigned);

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
    if (std::strcmp(name, "EXDEV") == 0)
        return EXDEV;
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

// Whether path (absolute, as the code under test names its entries) lies directly in the folder
// that variable names, or that variable is unset.
bool inFolder(const char* path, const char* variable)
{
    const char* folder = std::getenv(variable);
    if (!folder || !*folder)
        return true;
    if (!path || path[0] != '/')
        return false;
    size_t length = std::strlen(folder);
    while (length > 1 && folder[length - 1] == '/')
        --length;
    if (std::strncmp(path, folder, length) != 0 || path[length] != '/')
        return false;
    const char* name = path + length + 1;
    return *name && !std::strchr(name, '/');
}

// Whether a call fails with the error that variable names (errno set to it): the check of its
// paths has passed and the variable names an error.
bool fails(const char* variable, bool faulted)
{
    const int error = errorNamed(variable);
    if (error == 0 || !faulted)
        return false;
    errno = error;
    return true;
}

// Whether a rename from one path to another fails (errno set), rather than going to the C
// library.
bool renameFails(const char* from, const char* to)
{
    return fails("ORB_RENAME_FAULT",
        inFolder(from, "ORB_RENAME_FAULT_FROM") && inFolder(to, "ORB_RENAME_FAULT_TO"));
}

// Whether the removal of path fails (errno set): only in the folder named, never without one.
bool unlinkFails(const char* path)
{
    return fails("ORB_UNLINK_FAULT",
        std::getenv("ORB_UNLINK_FAULT_IN") && inFolder(path, "ORB_UNLINK_FAULT_IN"));
}

template <typename Call> Call next(Call& slot, const char* name)
{
    if (!slot)
        slot = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
    return slot;
}

} // namespace

extern "C" int unlink(const char* path)
{
    if (unlinkFails(path))
        return -1;
    static UnlinkCall call = nullptr;
    return next(call, "unlink") ? call(path) : (errno = ENOSYS, -1);
}

// Only paths from the current folder's point of view are faulted: the code under test names
// its entries absolutely.
extern "C" int unlinkat(int folder, const char* path, int flags)
{
    if (folder == AT_FDCWD && unlinkFails(path))
        return -1;
    static UnlinkAtCall call = nullptr;
    return next(call, "unlinkat") ? call(folder, path, flags) : (errno = ENOSYS, -1);
}

extern "C" int rename(const char* from, const char* to)
{
    if (renameFails(from, to))
        return -1;
    static RenameCall call = nullptr;
    return next(call, "rename") ? call(from, to) : (errno = ENOSYS, -1);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (fromFolder == AT_FDCWD && toFolder == AT_FDCWD && renameFails(from, to))
        return -1;
    static RenameAtCall call = nullptr;
    return next(call, "renameat") ? call(fromFolder, from, toFolder, to) : (errno = ENOSYS, -1);
}

extern "C" int renameat2(
    int fromFolder, const char* from, int toFolder, const char* to, unsigned flags)
{
    if (fromFolder == AT_FDCWD && toFolder == AT_FDCWD && renameFails(from, to))
        return -1;
    static RenameAt2Call call = nullptr;
    return next(call, "renameat2") ? call(fromFolder, from, toFolder, to, flags)
                                   : (errno = ENOSYS, -1);
}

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
