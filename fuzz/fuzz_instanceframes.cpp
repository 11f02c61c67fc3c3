// Fuzz target: the primary's reader of the instance message protocol (handshake, length
// headers, checksum, messages). The input arrives over a real local socket pair in pieces:
// the first byte gives the piece size (low seven bits n: 4n + 1 bytes) and, in its top bit, whether
// the sender shuts its side down at the end; the rest is the byte stream of the sender.

#include "fuzzsupport.h"

#include "app/singleapplication.h"
#include "app/singleapplicationprivate.h"

#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The block server name the reader expects in a handshake (24 characters, as generated ones).
const char* const ServerName = "fuzzfuzzfuzzfuzzfuzzfuz=";

SingleApplicationPrivate* reader = nullptr;

void pump()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void drain(int fd)
{
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) { }
}

// Writes all of a piece, letting the reader take bytes whenever the socket buffer is full.
void send(int fd, const QByteArray& piece)
{
    qsizetype done = 0;
    int stalls = 0;
    while (done < piece.size()) {
        const ssize_t n = ::write(fd, piece.constData() + done, size_t(piece.size() - done));
        if (n > 0) {
            done += n;
            stalls = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return; // the reader closed the connection
        if (++stalls > 100)
            return; // the reader takes nothing more: the rest would never arrive
        pump();
        drain(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::privateHome();
    static int argc = 1;
    static char name[] = "orbfuzz";
    static char* argv[] = { name, nullptr };
    FuzzSupport::quiet();
    auto* app = new SingleApplication(argc, argv, true,
        SingleApplication::PerUser | SingleApplication::IgnoreVersion
            | SingleApplication::IgnoreFilePath,
        1000);
    reader = new SingleApplicationPrivate(app);
    reader->blockServerName = QString::fromLatin1(ServerName);
    reader->options = SingleApplication::PerUser | SingleApplication::NotifySecondaryStart;
    QObject::connect(
        app, &SingleApplication::receivedMessage, app, [](quint32, const QByteArray& message) {
            if (message.size() > SingleApplicationPrivate::MaxFrameLength)
                abort();
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::Input input(data, size);
    const uint8_t control = input.byte();
    const size_t pieceSize = size_t(control & 0x7f) * 4 + 1;
    const bool shutDown = (control & 0x80) != 0;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto* socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(fds[0]))
        abort();
    QPointer<QLocalSocket> alive(socket);
    reader->acceptConnection(socket);

    while (input.left() > 0 && alive) {
        send(fds[1], input.take(pieceSize));
        pump();
        drain(fds[1]);
    }
    if (shutDown && alive) {
        ::shutdown(fds[1], SHUT_WR);
        pump();
    }
    ::close(fds[1]);
    pump();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (alive)
        delete socket;
    // Every connection's record goes with its socket.
    if (!reader->connections.isEmpty())
        abort();
    return 0;
}
