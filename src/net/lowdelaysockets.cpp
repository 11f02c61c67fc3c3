/*
 * Walks the process's descriptors under /proc/self/fd and switches TCP_NODELAY on for those that
 * pass three tests in turn: a TCP socket, the option not yet set, a wanted peer port. The helpers
 * answer false or 0 for a descriptor they cannot query, so plain files, pipes and sockets closed
 * during the walk are skipped. Outside Linux nothing is changed and the results are 0 and false.
 */
#include "net/lowdelaysockets.h"

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#endif

namespace {
#ifdef Q_OS_LINUX
// SOCK_STREAM alone would also match Unix-domain stream sockets, hence the second query for the
// protocol.
bool isTcp(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM)
        return false;
    // getsockopt writes the result's size back into length, so it is set again before each query.
    length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) == 0 && value == IPPROTO_TCP;
}

// The peer's port of a connected (or connecting) IPv4 or IPv6 socket; 0 otherwise.
quint16 peerPort(int fd)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return 0;
}
#endif
} // namespace

int LowDelaySockets::enable(const QList<quint16>& peerPorts)
{
    int changed = 0;
#ifdef Q_OS_LINUX
    if (peerPorts.isEmpty())
        return 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    // The open directory stream has a descriptor of its own, which shows up in the listing.
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // Takes whole decimal names only: "12" gives 12, while "." and ".." hold no digits and
        // leave end at the start of the name.
        if (end == entry->d_name || *end != '\0' || number < 0 || number > INT_MAX)
            continue;
        const int fd = int(number);
        if (fd == own || !isTcp(fd) || isEnabled(fd))
            continue;
        const quint16 port = peerPort(fd);
        if (port == 0 || !peerPorts.contains(port))
            continue;
        const int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            ++changed;
    }
    closedir(dir);
#else
    Q_UNUSED(peerPorts);
#endif
    return changed;
}

bool LowDelaySockets::isEnabled(int fd)
{
#ifdef Q_OS_LINUX
    if (!isTcp(fd))
        return false;
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
#else
    Q_UNUSED(fd);
    return false;
#endif
}
