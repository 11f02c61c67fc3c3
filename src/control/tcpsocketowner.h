#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

class QIODevice;

// Finds which user of the machine owns a TCP socket, by the socket's exact four-tuple in the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6). The WebSocket server asks it for
// the client's end of a loopback connection it has just accepted: the row whose local end is
// the client's address and port and whose remote end is ours.
class TcpSocketOwner
{
public:
    struct Endpoint
    {
        QHostAddress address;
        quint16 port = 0;
    };

    // The uid of the row whose local end is `local` and remote end is `remote`, in the text of
    // a table in the format of /proc/net/tcp or /proc/net/tcp6 (a heading line, then one row
    // per socket; addresses as the kernel prints them, in this machine's byte order; IPv4
    // ends are also found as IPv4-mapped IPv6 addresses). Rows in TIME_WAIT carry no owner
    // and are skipped. Empty when no row matches.
    static std::optional<uint> findInTable(
        QIODevice& table, const Endpoint& local, const Endpoint& remote);

    // The same in the kernel's tables: /proc/net/tcp, then /proc/net/tcp6.
    static std::optional<uint> ownerOf(const Endpoint& local, const Endpoint& remote);

    // The owner of the far end of a connected socket descriptor of this process (its peer's
    // socket, whose local end is our remote one). `peerText` receives "address:port" of the
    // peer for log lines. Empty when the descriptor has no peer or the peer is not found.
    static std::optional<uint> peerOwner(qintptr descriptor, QString* peerText = nullptr);
};
