#include "control/tcpsocketowner.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Address = std::array<quint8, 16>;

// The state column's value of a socket in TIME_WAIT; such rows show uid 0 whoever owned it.
constexpr int TimeWaitState = 0x06;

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
        if (!ok || state == TimeWaitState)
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
    return ownerOf(peer, local);
}
