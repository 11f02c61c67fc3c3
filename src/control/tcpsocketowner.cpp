#include "control/tcpsocketowner.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Address = std::array<quint8, 16>;

// The TCP states in which a socket still has its owner's uid: established, and the states of
// the handshake. The kernel keeps a closed socket as a small stand-in (TIME_WAIT, or FIN_WAIT2
// once its owner closed it) that shows uid 0 whoever owned it, and the listener's stand-in of
// a half-open connection shows uid 0 as well.
bool isLiveState(int state)
{
    constexpr int Established = 1;
    constexpr int SynSent = 2;
    constexpr int SynReceived = 3;
    return state == Established || state == SynSent || state == SynReceived;
}

// How long the kernel's answer to a socket query may take; it is queued before the query's
// send returns, so this only bounds a kernel that does not answer at all.
constexpr int DiagReplyTimeoutMs = 1000;

Address toAddress(const QHostAddress& address)
{
    // An IPv4 address becomes its IPv4-mapped IPv6 form, as the tcp6 table shows it.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    Address result;
    std::memcpy(result.data(), bytes.c, result.size());
    return result;
}

// "0100007F:8235" (IPv4) or 32 hex digits, a colon and the port (IPv6): each group of eight
// hex digits is a 32-bit word of the address as it lies in memory, printed in host order.
bool parseEndpoint(const QByteArray& text, Address& address, quint16& port)
{
    const int colon = int(text.indexOf(':'));
    if (colon != 8 && colon != 32)
        return false;
    bool ok = false;
    const uint portValue = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || portValue > 0xFFFF)
        return false;
    quint8 bytes[16] = {};
    for (int group = 0; group < colon / 8; ++group) {
        const quint32 word = text.mid(group * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        std::memcpy(bytes + group * 4, &word, sizeof word);
    }
    address.fill(0);
    if (colon == 8) {
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(address.data() + 12, bytes, 4);
    } else {
        std::memcpy(address.data(), bytes, 16);
    }
    port = quint16(portValue);
    return true;
}

std::optional<uint> findInFile(
    const char* path, const TcpSocketOwner::Endpoint& local, const TcpSocketOwner::Endpoint& remote)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return TcpSocketOwner::findInTable(file, local, remote);
}

bool toEndpoint(const sockaddr_storage& storage, TcpSocketOwner::Endpoint& endpoint)
{
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)
        return false;
    endpoint.address = QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
    endpoint.port = storage.ss_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return true;
}

} // namespace

std::optional<uint> TcpSocketOwner::findInTable(
    QIODevice& table, const Endpoint& local, const Endpoint& remote)
{
    const Address localAddress = toAddress(local.address);
    const Address remoteAddress = toAddress(remote.address);
    bool heading = true;
    // Read to the end by lines: the kernel's tables report a size of 0, so atEnd() is no guide.
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        line = line.simplified();
        if (heading) {
            heading = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 8)
            continue;
        Address rowLocal;
        Address rowRemote;
        quint16 rowLocalPort = 0;
        quint16 rowRemotePort = 0;
        if (!parseEndpoint(fields.at(1), rowLocal, rowLocalPort)
            || !parseEndpoint(fields.at(2), rowRemote, rowRemotePort))
            continue;
        if (rowLocalPort != local.port || rowRemotePort != remote.port || rowLocal != localAddress
            || rowRemote != remoteAddress)
            continue;
        bool ok = false;
        const int state = fields.at(3).toInt(&ok, 16);
        if (!ok || !isLiveState(state))
            continue;
        const uint uid = fields.at(7).toUInt(&ok, 10);
        if (!ok)
            continue;
        return uid;
    }
    return std::nullopt;
}

std::optional<uint> TcpSocketOwner::ownerOf(const Endpoint& local, const Endpoint& remote)
{
    if (auto uid = findInFile("/proc/net/tcp", local, remote))
        return uid;
    return findInFile("/proc/net/tcp6", local, remote);
}

std::optional<uint> TcpSocketOwner::DiagReply::owner() const
{
    if (kind == Socket && isLiveState(state))
        return uid;
    return std::nullopt;
}

TcpSocketOwner::DiagReply TcpSocketOwner::readDiagReply(const QByteArray& reply, quint32 sequence)
{
    DiagReply result;
    const char* data = reply.constData();
    qsizetype left = reply.size();
    while (left >= qsizetype(sizeof(nlmsghdr))) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        if (header.nlmsg_len < sizeof header || qsizetype(header.nlmsg_len) > left)
            return result;
        const char* body = data + NLMSG_HDRLEN;
        const qsizetype bodySize = qsizetype(header.nlmsg_len) - NLMSG_HDRLEN;
        const qsizetype step = qMin<qsizetype>(left, NLMSG_ALIGN(header.nlmsg_len));
        data += step;
        left -= step;
        if (header.nlmsg_seq != sequence)
            continue; // not the answer to this query
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error;
            if (bodySize < qsizetype(sizeof error.error))
                return result;
            std::memcpy(&error.error, body, sizeof error.error);
            if (error.error == 0)
                continue; // an acknowledgement; the answer is another message
            result.kind = error.error == -ENOENT ? DiagReply::NotFound : DiagReply::Failed;
            return result;
        }
        if (header.nlmsg_type == NLMSG_DONE)
            return result;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || bodySize < qsizetype(sizeof(inet_diag_msg)))
            return result;
        inet_diag_msg message;
        std::memcpy(&message, body, sizeof message);
        result.kind = DiagReply::Socket;
        result.state = message.idiag_state;
        result.uid = message.idiag_uid;
        return result;
    }
    return result;
}

TcpSocketOwner::DiagReply TcpSocketOwner::askKernel(const Endpoint& local, const Endpoint& remote)
{
    struct Request
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    };
    static quint32 lastSequence = 0;
    const quint32 sequence = ++lastSequence;

    Request request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // One socket, looked up by its four-tuple: no NLM_F_DUMP, so no table is walked.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(local.port);
    request.body.id.idiag_dport = htons(remote.port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool localIsV4 = false;
    bool remoteIsV4 = false;
    const quint32 localV4 = local.address.toIPv4Address(&localIsV4);
    const quint32 remoteV4 = remote.address.toIPv4Address(&remoteIsV4);
    if (localIsV4 && remoteIsV4) {
        // Also the connection of a client on a dual-stack IPv6 socket: on the wire, and in the
        // kernel's tables, it is an IPv4 connection.
        request.body.sdiag_family = AF_INET;
        request.body.id.idiag_src[0] = htonl(localV4);
        request.body.id.idiag_dst[0] = htonl(remoteV4);
    } else {
        request.body.sdiag_family = AF_INET6;
        const Q_IPV6ADDR localV6 = local.address.toIPv6Address();
        const Q_IPV6ADDR remoteV6 = remote.address.toIPv6Address();
        std::memcpy(request.body.id.idiag_src, localV6.c, sizeof request.body.id.idiag_src);
        std::memcpy(request.body.id.idiag_dst, remoteV6.c, sizeof request.body.id.idiag_dst);
    }

    DiagReply failed;
    const int descriptor = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (descriptor < 0)
        return failed;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    QByteArray reply;
    if (::sendto(descriptor, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
            sizeof kernel)
        == ssize_t(sizeof request)) {
        pollfd waiting { descriptor, POLLIN, 0 };
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, DiagReplyTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            reply.resize(8192);
            const ssize_t received = ::recv(descriptor, reply.data(), size_t(reply.size()), 0);
            reply.resize(received > 0 ? qsizetype(received) : 0);
        }
    }
    ::close(descriptor);
    return reply.isEmpty() ? failed : readDiagReply(reply, sequence);
}

std::optional<uint> TcpSocketOwner::peerOwner(qintptr descriptor, QString* peerText)
{
    sockaddr_storage ours {};
    sockaddr_storage theirs {};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    Endpoint local;
    Endpoint peer;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0
        || ::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0
        || !toEndpoint(ours, local) || !toEndpoint(theirs, peer)) {
        if (peerText)
            *peerText = QStringLiteral("(no peer)");
        return std::nullopt;
    }
    if (peerText)
        *peerText = QStringLiteral("%1:%2").arg(peer.address.toString()).arg(peer.port);
    // The peer's socket: its local end is our remote end, and the other way round.
    const DiagReply answer = askKernel(peer, local);
    if (answer.kind == DiagReply::Socket)
        return answer.owner();
    if (answer.kind == DiagReply::NotFound) {
        // A kernel without socket diagnostics for TCP also answers "not found". Once our own
        // end of a connection has been found that way, the answer is trusted for good: a
        // client that is gone is refused at once, never looked for in the slow tables.
        static bool kernelAnswers = false;
        if (kernelAnswers)
            return std::nullopt;
        if (askKernel(local, peer).kind == DiagReply::Socket) {
            kernelAnswers = true;
            return std::nullopt;
        }
    }
    return ownerOf(peer, local);
}
