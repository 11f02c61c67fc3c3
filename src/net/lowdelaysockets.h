#pragma once

#include <QList>
#include <QtGlobal>

// Turns off the Nagle algorithm (TCP_NODELAY) on this process's TCP connections to given peer
// ports.
//
// The network access manager keeps Nagle on for its connections and offers no way to change
// it, and it writes a request body to its socket in pieces of at most 16 KiB, each fetched
// from the requesting thread. A body of more than one piece then leaves the host in two
// segments: the second waits for the acknowledgement of the first, which the server holds
// back (delayed ACK, commonly 40 ms) because the request is not complete yet. Every upload
// request of more than 16 KiB would take 40 ms longer than its transfer. With TCP_NODELAY the
// second segment leaves at once.
//
// The sockets are found through /proc/self/fd (Linux; elsewhere nothing is changed): every
// connected TCP socket whose peer has one of the ports gets the option. Setting it on another
// connection to the same port does no harm, and a socket that already has it is left alone.
// Safe to call from any thread; only the option is touched.
class LowDelaySockets
{
public:
    // Sets TCP_NODELAY on every connected TCP socket of the process whose peer port is one of
    // peerPorts and that does not have it yet; returns how many sockets were changed.
    static int enable(const QList<quint16>& peerPorts);

    // Whether the socket fd has TCP_NODELAY set (false for anything that is not a TCP socket).
    static bool isEnabled(int fd);
};
