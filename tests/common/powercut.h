#pragma once

// Cuts the power of one file system, as a power loss would: an ext4 file system is shut down
// without writing its journal out (EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_NOLOGFLUSH). What
// the journal had not committed is gone once the file system is mounted again (the journal
// replayed); every later call on it fails. Needs CAP_SYS_ADMIN.

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace PowerCut {

// The kernel's own numbers (linux/fs/ext4/ext4.h), which no exported header carries.
constexpr unsigned long EXT4_SHUTDOWN = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t GOING_NOLOGFLUSH = 0x2;

// Shuts down the file system that holds path (a file or folder on it); 0 or the errno.
inline int cut(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::uint32_t flags = GOING_NOLOGFLUSH;
    const int error = ::ioctl(fd, EXT4_SHUTDOWN, &flags) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace PowerCut
