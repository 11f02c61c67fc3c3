#include "control/clientoutbox.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

// The outbox of a client connection: frames wait once the socket holds the cap unsent, a newer
// byte-progress record replaces the waiting one and goes to the tail, every other frame is
// kept in order, and a client that reads nothing for the stall time is closed.
class TestClientOutbox : public QObject
{
    Q_OBJECT

    std::unique_ptr<QWebSocketServer> server;

    // A client that speaks the upgrade by hand and then reads only when told: while it does
    // not read, the kernel's buffers fill and the server's socket keeps what it was given.
    struct RawClient
    {
        QTcpSocket socket;
        QByteArray received;
    };

    QWebSocket* connectClient(RawClient& client)
    {
        client.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        client.socket.connectToHost(QHostAddress::LocalHost, server->serverPort());
        if (!client.socket.waitForConnected(5000))
            return nullptr;
        const QByteArray key = QByteArray("0123456789abcdef").toBase64();
        client.socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: "
            + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QWebSocket* serverSide = nullptr;
        const bool upgraded = QTest::qWaitFor(
            [&]() {
                if (!serverSide && server->hasPendingConnections())
                    serverSide = server->nextPendingConnection();
                client.received += client.socket.readAll();
                return serverSide && client.received.contains("\r\n\r\n");
            },
            5000);
        if (!upgraded || !client.received.startsWith("HTTP/1.1 101"))
            return nullptr;
        client.received.clear();
        // From here on nothing is read until the test says so.
        client.socket.setReadBufferSize(1);
        return serverSide;
    }

    // Sends numbered frames that are kept until `waiting` of them wait in the outbox (the
    // kernel's buffers are full by then); the number sent.
    static int fill(ClientOutbox* outbox, int waiting = 1)
    {
        const QString padding(2000, QLatin1Char('x'));
        int n = 0;
        while (outbox->waitingCount() < waiting && n < 40000) {
            outbox->enqueue(QStringLiteral("keep%1 ").arg(n++) + padding);
            QCoreApplication::processEvents();
        }
        return n;
    }

private slots:
    void init()
    {
        ClientOutbox::setCap(16 * 1024);
        ClientOutbox::setStallTimeout(600000);
        server = std::make_unique<QWebSocketServer>(
            QStringLiteral("outbox test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    }
    void cleanup()
    {
        server.reset();
        ClientOutbox::setCap(ClientOutbox::DEFAULT_CAP);
        ClientOutbox::setStallTimeout(ClientOutbox::DEFAULT_STALL_TIMEOUT_MS);
    }

    void kindOfByteProgress_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("activity");
        QTest::addColumn<bool>("replaceable");
        const QString transfer = QStringLiteral("Activity_ProcessSyncActions_Progress[41]");
        QTest::newRow("byte progress") << "syncProgress" << true << transfer << true;
        QTest::newRow("failed progress") << "syncProgress" << false << transfer << false;
        QTest::newRow("execution started")
            << "syncProgress" << true << "Activity_ProcessSyncActions_Started[40]" << false;
        QTest::newRow("execution finished")
            << "syncProgress" << true << "Activity_ProcessSyncActions_Finished[42]" << false;
        QTest::newRow("another event") << "syncExecutedOne" << true << transfer << false;
    }
    void kindOfByteProgress()
    {
        QFETCH(QString, type);
        QFETCH(bool, ok);
        QFETCH(QString, activity);
        QFETCH(bool, replaceable);
        const QJsonObject payload { { "ok", ok },
            { "progressInfo", QJsonObject { { "activity", activity } } } };
        QCOMPARE(
            ClientOutbox::kindOf(type, payload) == ClientOutbox::Kind::Replaceable, replaceable);
    }

    void newerProgressReplacesTheWaitingOneAtTheTail()
    {
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        const int kept = fill(outbox);
        QVERIFY2(outbox->waitingCount() > 0, "the socket took every frame");
        QVERIFY(outbox->bytesInSocket() >= ClientOutbox::cap());
        outbox->enqueue("@p1@", ClientOutbox::Kind::Replaceable);
        outbox->enqueue("@e1@");
        outbox->enqueue("@p2@", ClientOutbox::Kind::Replaceable);
        outbox->enqueue("@p3@", ClientOutbox::Kind::Replaceable);
        outbox->enqueue("@e2@");
        QCOMPARE(outbox->replacedCount(), qint64(2));

        // The client reads again: everything kept arrives, in order.
        client.socket.setReadBufferSize(0);
        QVERIFY(QTest::qWaitFor(
            [&]() {
                client.received += client.socket.readAll();
                return client.received.contains("@e2@");
            },
            20000));
        qint64 at = 0;
        for (int i = 0; i < kept; ++i) {
            const qint64 next
                = client.received.indexOf(QStringLiteral("keep%1 ").arg(i).toUtf8(), at);
            QVERIFY2(next >= at, qPrintable(QString::number(i)));
            at = next;
        }
        const qint64 e1 = client.received.indexOf("@e1@");
        const qint64 p3 = client.received.indexOf("@p3@");
        const qint64 e2 = client.received.indexOf("@e2@");
        QVERIFY(at < e1 && e1 < p3 && p3 < e2);
        QVERIFY(!client.received.contains("@p1@"));
        QVERIFY(!client.received.contains("@p2@"));
        QCOMPARE(outbox->waitingCount(), 0);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }

    void clientThatReadsNothingIsClosed()
    {
        ClientOutbox::setStallTimeout(300);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox, 200);
        QVERIFY(outbox->waitingCount() >= 200);
        // Newer progress keeps coming: it is no sign of a reading client.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("ClientOutbox::onStallCheck: Client .* has read nothing for"));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                outbox->enqueue("@progress@", ClientOutbox::Kind::Replaceable);
                return socket->state() == QAbstractSocket::UnconnectedState;
            },
            20000));
        QCOMPARE(outbox->waitingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestClientOutbox)
#include "tst_clientoutbox.moc"
