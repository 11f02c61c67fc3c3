#include "net/lowdelaysockets.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
int noDelay(qintptr fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
        return -1;
    return value != 0 ? 1 : 0;
}

// A connected pair: the client socket and the one the server accepted for it.
struct Connection
{
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
};

bool connectTo(QTcpServer& server, Connection& c)
{
    c.client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!c.client.waitForConnected(60000) || !server.waitForNewConnection(60000))
        return false;
    c.accepted = server.nextPendingConnection();
    return c.accepted != nullptr;
}
} // namespace

class TestLowDelaySockets : public QObject
{
    Q_OBJECT
private slots:
    void onlyConnectionsToTheGivenPortsAreChanged()
    {
        QTcpServer first;
        QTcpServer second;
        QVERIFY(first.listen(QHostAddress::LocalHost));
        QVERIFY(second.listen(QHostAddress::LocalHost));
        Connection a;
        Connection b;
        QVERIFY(connectTo(first, a));
        QVERIFY(connectTo(second, b));
        // The sockets start with Nagle on, as the network layer leaves them.
        QCOMPARE(noDelay(a.client.socketDescriptor()), 0);
        QCOMPARE(noDelay(b.client.socketDescriptor()), 0);
        QCOMPARE(noDelay(a.accepted->socketDescriptor()), 0);
        QVERIFY(!LowDelaySockets::isEnabled(int(a.client.socketDescriptor())));

        QCOMPARE(LowDelaySockets::enable({ first.serverPort() }), 1);
        QCOMPARE(noDelay(a.client.socketDescriptor()), 1);
        QVERIFY(LowDelaySockets::isEnabled(int(a.client.socketDescriptor())));
        // Another peer port, and the server's side of the same connection (its peer is the
        // client's port), keep their setting.
        QCOMPARE(noDelay(b.client.socketDescriptor()), 0);
        QCOMPARE(noDelay(a.accepted->socketDescriptor()), 0);
        // A socket that has it already is not counted again.
        QCOMPARE(LowDelaySockets::enable({ first.serverPort() }), 0);
        QCOMPARE(LowDelaySockets::enable({ first.serverPort(), second.serverPort() }), 1);
        QCOMPARE(noDelay(b.client.socketDescriptor()), 1);
    }

    void listeningSocketsFilesAndNoPortsAreLeftAlone()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QFile file(QDir::tempPath() + "/lowdelay-probe");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The listening socket has no peer; a file is no socket; no port changes nothing.
        QCOMPARE(LowDelaySockets::enable({ server.serverPort() }), 0);
        QVERIFY(!LowDelaySockets::isEnabled(file.handle()));
        Connection c;
        QVERIFY(connectTo(server, c));
        QCOMPARE(LowDelaySockets::enable({}), 0);
        QCOMPARE(noDelay(c.client.socketDescriptor()), 0);
        file.close();
        file.remove();
    }
};

QTEST_GUILESS_MAIN(TestLowDelaySockets)
#include "tst_lowdelaysockets.moc"
