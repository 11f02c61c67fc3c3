/*
 * Opens a non-blocking IPv4 listening socket and turns its read notices into bounded rounds of
 * accept4, emitting each new descriptor. The descriptor, the notifier and the port are set
 * together, once bind and listen have succeeded, and close() clears them together. A failure that
 * concerns no single connection disables the notifier and starts the timer, whose timeout takes up
 * accepting again.
 */
#include "control/tcplistener.h"

#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Errors that belong to one connection, which is gone; the next one may be fine.
bool isConnectionError(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

} // namespace

TcpListener::TcpListener(QObject* parent)
    : QObject(parent)
{
    _retry.setSingleShot(true);
    _retry.setInterval(DEFAULT_RETRY_MS);
    // The notifier is enabled before the call because acceptBatch() takes nothing while it is
    // disabled.
    connect(&_retry, &QTimer::timeout, this, [this]() {
        if (_notifier) {
            _notifier->setEnabled(true);
            acceptBatch();
        }
    });
}

TcpListener::~TcpListener()
{
    close();
}

bool TcpListener::listen(const QHostAddress& address, quint16 port)
{
    // A repeated call replaces the old socket; if a later step fails, the object is left not
    // listening, with port 0.
    close();
    bool ok = false;
    const quint32 ipv4 = address.toIPv4Address(&ok);
    if (!ok) {
        _errorString = QStringLiteral("Only IPv4 addresses are supported");
        return false;
    }
    // Without SOCK_NONBLOCK, accept4 on an emptied queue would block the thread instead of
    // returning EAGAIN.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        fail(QStringLiteral("socket"), errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(ipv4);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress)
        != 0) {
        // errno is read before the descriptor is closed, since that call may overwrite it.
        fail(QStringLiteral("bind"), errno);
        ::close(descriptor);
        return false;
    }
    if (::listen(descriptor, SOMAXCONN) != 0) {
        fail(QStringLiteral("listen"), errno);
        ::close(descriptor);
        return false;
    }
    // For port 0 the kernel picks a free port, so the bound address is read back to learn the real
    // one.
    socklen_t length = sizeof socketAddress;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&socketAddress), &length);
    _port = ntohs(socketAddress.sin_port);
    _descriptor = descriptor;
    _errorString.clear();
    _notifier = std::make_unique<QSocketNotifier>(qintptr(descriptor), QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &TcpListener::acceptBatch);
    return true;
}

void TcpListener::close()
{
    _retry.stop();
    // The notifier goes before the descriptor is closed, so it never watches a closed or reused
    // number.
    _notifier.reset();
    if (_descriptor >= 0)
        ::close(_descriptor);
    _descriptor = -1;
    _port = 0;
}

void TcpListener::acceptBatch()
{
    // One readable notice can stand for many waiting connections; those beyond the batch wait
    // for the next notice, which comes as long as the queue is not empty.
    const QPointer<TcpListener> self(this);
    // The state is checked again on each turn because a receiver may have called close(). Failed
    // tries count too. With 40 connections waiting and no failures, 32 are taken now and 8 on the
    // next notice.
    for (int tries = 0;
         tries < ACCEPT_BATCH && _descriptor >= 0 && _notifier && _notifier->isEnabled(); ++tries) {
        const int accepted = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            emit descriptorAccepted(qintptr(accepted));
            if (!self)
                return;
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (error == EINTR || isConnectionError(error))
            continue;
        // Out of descriptors or memory: the queue stays readable, so retrying now would only
        // spin. Wait, then try again.
        _notifier->setEnabled(false);
        _retry.start();
        // Emitted last, with the pause already set up: no member is touched afterwards, whatever
        // the receiver does to this object.
        emit acceptError(error, QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
}

void TcpListener::fail(const QString& what, int error)
{
    _errorString = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}
