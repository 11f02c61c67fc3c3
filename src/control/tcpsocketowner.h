#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

class QIODevice;

// Finds which user of the machine owns a TCP socket, by the socket's exact four-tuple. The
// WebSocket server asks it for the client's end of a loopback connection it has just
// accepted: the socket whose local end is the client's address and port and whose remote end
// is ours.
//
// The kernel is asked for that one socket (NETLINK_SOCK_DIAG, no dump), which costs the same
// however many sockets the machine has. Only when that way is closed (no netlink, no socket
// diagnostics in the kernel) are the kernel's tables read instead (/proc/net/tcp and tcp6,
// every row of them). An owner counts only for a socket in a live state (established, or on
// its way there): the kernel keeps a closed socket for a while (TIME_WAIT, or FIN_WAIT2 once
// its owner let go of it) and shows uid 0 for it, whoever owned it.
class TcpSocketOwner
{
public:
    struct Endpoint
    {
        QHostAddress address;
        quint16 port = 0;
    };

    // The kernel's answer to a query of one socket.
    struct DiagReply
    {
        enum Kind {
            Socket, // the socket exists; its state and owner follow
            NotFound, // no such socket
            Failed, // the query could not be asked or answered (no netlink, a bad reply)
        };
        Kind kind = Failed;
        int state = 0; // the TCP state (1 established, 6 TIME_WAIT, ...)
        uint uid = 0;

        // The owner, when the socket exists in a live state.
        std::optional<uint> owner() const;
    };

    // Reads the kernel's reply (one datagram of netlink messages) to the query with the
    // sequence number `sequence`.
    static DiagReply readDiagReply(const QByteArray& reply, quint32 sequence);

    // Asks the kernel for the socket whose local end is `local` and remote end is `remote`.
    static DiagReply askKernel(const Endpoint& local, const Endpoint& remote);

    // The uid of the row whose local end is `local` and remote end is `remote`, in the text of
    // a table in the format of /proc/net/tcp or /proc/net/tcp6 (a heading line, then one row
    // per socket; addresses as the kernel prints them, in this machine's byte order; IPv4
    // ends are also found as IPv4-mapped IPv6 addresses). Rows in a state that is not live
    // carry no trusted owner and are skipped. Empty when no row matches.
    static std::optional<uint> findInTable(
        QIODevice& table, const Endpoint& local, const Endpoint& remote);

    // The same in the kernel's tables: /proc/net/tcp, then /proc/net/tcp6.
    static std::optional<uint> ownerOf(const Endpoint& local, const Endpoint& remote);

    // The owner of the far end of a connected socket descriptor of this process (its peer's
    // socket, whose local end is our remote one): asked of the kernel, or read from its tables
    // when it cannot be asked. `peerText` receives "address:port" of the peer for log lines.
    // Empty when the descriptor has no peer or the peer is not found in a live state.
    static std::optional<uint> peerOwner(qintptr descriptor, QString* peerText = nullptr);
};
