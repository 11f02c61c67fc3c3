// Holding back the main thread's socket notifications around a nested event loop: a socket
// with data waiting is not read while the hold lives (the loop itself runs: its timers fire),
// a new connection is not taken, and both are handled once the hold has ended.

#include "core/socketeventhold.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <sys/ioctl.h>

namespace {

// Bytes waiting in the kernel for the socket (not yet read by it).
int waitingInKernel(const QTcpSocket& socket)
{
    int count = 0;
    return ::ioctl(int(socket.socketDescriptor()), FIONREAD, &count) == 0 ? count : -1;
}

// A nested event loop that runs until `condition` holds, with a timer that proves it ran.
int runNestedLoop(const std::function<bool()>& condition)
{
    QEventLoop loop;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        ++ticks;
        if (condition())
            loop.quit();
    });
    timer.start();
    loop.exec();
    return ticks;
}

} // namespace

class TestSocketEventHold : public QObject
{
    Q_OBJECT

private slots:
    void socketIsNotReadWhileHeld()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(server.waitForNewConnection(60000));
        std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
        QVERIFY(client.waitForConnected(60000));
        QSignalSpy readable(accepted.get(), &QTcpSocket::readyRead);

        {
            const SocketEventHold hold;
            client.write("hello");
            QVERIFY(client.waitForBytesWritten(60000));
            // The loop runs until the data is in the kernel and some turns after; the socket
            // does not read it meanwhile.
            int turnsWithData = 0;
            const int ticks = runNestedLoop([&] {
                if (waitingInKernel(*accepted) == 5)
                    ++turnsWithData;
                return turnsWithData >= 20;
            });
            QVERIFY(ticks >= 20);
            QCOMPARE(readable.count(), 0);
            QCOMPARE(accepted->bytesAvailable(), 0);
            QVERIFY(hold.heldCount() >= 1);

            // A connection that arrives meanwhile is not taken either.
            QTcpSocket second;
            second.connectToHost(QHostAddress::LocalHost, server.serverPort());
            QVERIFY(second.waitForConnected(60000));
            runNestedLoop([n = 0]() mutable { return ++n >= 20; });
            QVERIFY(!server.hasPendingConnections());
        }
        // After the hold, both come through.
        QTRY_VERIFY_WITH_TIMEOUT(readable.count() >= 1, 60000);
        QCOMPARE(accepted->readAll(), QByteArray("hello"));
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 60000);
    }
};

QTEST_GUILESS_MAIN(TestSocketEventHold)
#include "tst_socketeventhold.moc"
