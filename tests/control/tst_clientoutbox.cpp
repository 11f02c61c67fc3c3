#include "control/clientoutbox.h"
#include "logcollector.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The outbox of a client connection: frames wait once the socket holds the cap unsent, a newer
// byte-progress record replaces the waiting one and goes to the tail, what waits is held within
// the bound by dropping byte progress and the results of actions that succeeded (the oldest
// first, only once the socket has stopped moving), every other frame is kept in order, and a
// client that reads nothing for the stall time is closed while one that reads slowly stays.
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

    QWebSocket* connectClient(RawClient& client, int receiveBuffer = 4096)
    {
        // The receive buffer is set before the connection, or the kernel ignores it.
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || !client.socket.setSocketDescriptor(descriptor)) {
            ::close(descriptor);
            return nullptr;
        }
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
        // The service's server gives the WebSocket its transport as a child; so does this one.
        for (QTcpSocket* transport : server->findChildren<QTcpSocket*>()) {
            if (transport->peerPort() == client.socket.localPort())
                transport->setParent(serverSide);
        }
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

    // An event frame as the service sends it, with a marker in its payload and padded to
    // about `size` bytes.
    static QString event(
        const QString& type, QJsonObject payload, const QString& marker, int size = 0)
    {
        payload.insert("marker", marker);
        const QJsonObject frame { { "type", type }, { "payload", payload } };
        const int bare = int(QJsonDocument(frame).toJson(QJsonDocument::Compact).size());
        if (size > bare)
            payload.insert("padding", QString(size - bare - 14, QLatin1Char('p')));
        return QString::fromUtf8(
            QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } })
                .toJson(QJsonDocument::Compact));
    }
    static QString executed(const QString& marker, bool ok = true, int size = 1000)
    {
        return event("syncExecutedOne", { { "ok", ok } }, marker, size);
    }
    static void send(ClientOutbox* outbox, const QString& text)
    {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        outbox->enqueue(text,
            ClientOutbox::kindOf(
                frame.value("type").toString(), frame.value("payload").toObject()));
    }
    // Reads everything until the marker came.
    static bool readUntil(RawClient& client, const QByteArray& marker, int timeoutMs = 20000)
    {
        client.socket.setReadBufferSize(0);
        return QTest::qWaitFor(
            [&]() {
                client.received += client.socket.readAll();
                return client.received.contains(marker);
            },
            timeoutMs);
    }
    // The positions of the markers in what was received; -1 for those missing.
    static QList<qint64> positions(const QByteArray& received, const QStringList& markers)
    {
        QList<qint64> out;
        for (const QString& marker : markers)
            out << received.indexOf(("\"marker\":\"" + marker + "\"").toUtf8());
        return out;
    }

private slots:
    void initTestCase() { testsupport::installLogCollector(); }
    void init()
    {
        ClientOutbox::setCap(16 * 1024);
        ClientOutbox::setSendBuffer(16 * 1024);
        ClientOutbox::setStallTimeout(600000);
        testsupport::takeLog();
        server = std::make_unique<QWebSocketServer>(
            QStringLiteral("outbox test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    }
    void cleanup()
    {
        server.reset();
        ClientOutbox::setCap(ClientOutbox::DEFAULT_CAP);
        ClientOutbox::setBound(ClientOutbox::DEFAULT_BOUND);
        ClientOutbox::setHardBound(ClientOutbox::DEFAULT_HARD_BOUND);
        ClientOutbox::setDropGrace(ClientOutbox::DEFAULT_DROP_GRACE_MS);
        ClientOutbox::setSendBuffer(ClientOutbox::DEFAULT_SEND_BUFFER);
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
    // One frame of a kind waits in front of droppable results when the bound is passed on a
    // socket that has stopped: it goes first when it may go, else it arrives; the rest keep
    // their order, the newest result arrives, and the count is logged when the client catches
    // up.
    void boundDropsOnlyWhatMayGo_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("dropped");
        const QJsonObject transfer { { "activity", "Activity_ProcessSyncActions_Progress[41]" } };
        const QJsonObject started { { "activity", "Activity_ProcessSyncActions_Started[40]" } };
        QTest::newRow("succeeded action")
            << "syncExecutedOne" << QJsonObject { { "ok", true } } << 0 << true;
        QTest::newRow("byte progress")
            << "syncProgress" << QJsonObject { { "ok", true }, { "progressInfo", transfer } } << 0
            << true;
        QTest::newRow("failed action")
            << "syncExecutedOne" << QJsonObject { { "ok", false } } << 0 << false;
        QTest::newRow("failed progress")
            << "syncProgress" << QJsonObject { { "ok", false }, { "progressInfo", transfer } } << 0
            << false;
        QTest::newRow("other progress")
            << "syncProgress" << QJsonObject { { "ok", true }, { "progressInfo", started } } << 0
            << false;
        QTest::newRow("reply") << "syncAllResponse" << QJsonObject { { "status", "SYNC_STARTED" } }
                               << 0 << false;
        for (const char* type : { "syncStarted", "startSyncSafe", "endSyncSafe", "syncFailed",
                 "syncCanceled", "syncFinished", "getHistoryMessage" })
            QTest::newRow(type) << type << QJsonObject() << 0 << false;
        QTest::newRow("succeeded action larger than the bound")
            << "syncExecutedOne" << QJsonObject { { "ok", true } } << 9000 << false;
    }
    void boundDropsOnlyWhatMayGo()
    {
        QFETCH(QString, type);
        QFETCH(QJsonObject, payload);
        QFETCH(int, size);
        QFETCH(bool, dropped);
        ClientOutbox::setBound(8192);
        ClientOutbox::setDropGrace(0);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox);
        QVERIFY(outbox->waitingCount() > 0);
        send(outbox, event(type, payload, "subject", size));
        QStringList fillers;
        for (int i = 0; i < 16; ++i) {
            fillers << QStringLiteral("f%1").arg(i);
            send(outbox, executed(fillers.last()));
        }
        QVERIFY(outbox->waitingBytes() <= 8192);
        QVERIFY(outbox->droppedCount() > 0);

        QVERIFY(readUntil(client, "\"marker\":\"f15\""));
        const QList<qint64> at = positions(client.received, fillers);
        QCOMPARE(positions(client.received, { "subject" }).first() >= 0, !dropped);
        qint64 previous = positions(client.received, { "subject" }).first();
        int missing = 0;
        for (int i = 0; i < fillers.size(); ++i) {
            if (at.at(i) < 0) {
                ++missing;
                continue;
            }
            QVERIFY2(at.at(i) > previous, qPrintable(fillers.at(i)));
            previous = at.at(i);
        }
        // The oldest went: what arrived is the newest.
        for (int i = missing; i < fillers.size(); ++i)
            QVERIFY2(at.at(i) >= 0, qPrintable(fillers.at(i)));
        QCOMPARE(outbox->droppedCount(), qint64(missing + (dropped ? 1 : 0)));
        QVERIFY(QTest::qWaitFor([&]() {
            return testsupport::takeLog()
                       .filter("caught up;")
                       .filter(QStringLiteral("%1 frames dropped").arg(outbox->droppedCount()))
                       .size()
                == 1;
        }));
    }

    // A client that reads nothing while results keep coming: what waits stays within the
    // bound once the socket has not moved for the grace, the frames that must not go arrive
    // in order, and the newest result arrives.
    void boundHeldWithAStalledSocket_data()
    {
        QTest::addColumn<int>("graceMs");
        QTest::newRow("no grace") << 0;
        QTest::newRow("grace") << 200;
    }
    void boundHeldWithAStalledSocket()
    {
        QFETCH(int, graceMs);
        constexpr qint64 bound = 32 * 1024;
        ClientOutbox::setBound(bound);
        ClientOutbox::setDropGrace(graceMs);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox);
        QStringList kept;
        int n = 0;
        qint64 mostAfterDrops = 0;
        // Results keep coming, every hundredth one failed, until 20 times the bound was dropped.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                for (int i = 0; i < 20; ++i) {
                    const QString marker = QStringLiteral("r%1").arg(n);
                    const bool ok = n++ % 100 != 0;
                    if (!ok)
                        kept << marker;
                    send(outbox, executed(marker, ok));
                    if (outbox->droppedCount() > 0)
                        mostAfterDrops = qMax(mostAfterDrops, outbox->waitingBytes());
                }
                return outbox->droppedCount() * 1000 > 20 * bound;
            },
            60000));
        QVERIFY2(mostAfterDrops <= bound, qPrintable(QString::number(mostAfterDrops)));
        if (graceMs == 0)
            QVERIFY2(outbox->peakWaitingBytes() <= bound,
                qPrintable(QString::number(outbox->peakWaitingBytes())));
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);

        const QString newest = QStringLiteral("r%1").arg(n - 1);
        QVERIFY(readUntil(client, ("\"marker\":\"" + newest + "\"").toUtf8()));
        const QList<qint64> at = positions(client.received, kept);
        for (int i = 0; i < at.size(); ++i) {
            QVERIFY2(at.at(i) >= 0, qPrintable(kept.at(i)));
            QVERIFY2(i == 0 || at.at(i) > at.at(i - 1), qPrintable(kept.at(i)));
        }
    }

    // Thousands of results in one pass to a client that reads: the bound is passed for a
    // moment, but the socket keeps moving, so every one arrives.
    void burstToAClientThatReadsDropsNothing()
    {
        constexpr qint64 bound = 64 * 1024;
        ClientOutbox::setBound(bound);
        RawClient client;
        QWebSocket* socket = connectClient(client, 256 * 1024);
        QVERIFY(socket);
        client.socket.setReadBufferSize(0);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        QStringList markers;
        for (int i = 0; i < 4000; ++i) {
            markers << QStringLiteral("b%1").arg(i);
            send(outbox, executed(markers.last(), true, 500));
        }
        // The end of the sync right behind the burst supersedes nothing for a client that reads.
        send(outbox, event("syncFinished", {}, "end"));
        QVERIFY2(outbox->waitingBytes() > bound, "the burst stayed within the bound");
        QVERIFY(readUntil(client, "\"marker\":\"end\"", 60000));
        QCOMPARE(outbox->droppedCount(), qint64(0));
        const QList<qint64> at = positions(client.received, markers);
        for (int i = 0; i < at.size(); ++i)
            QVERIFY2(at.at(i) > (i == 0 ? -1 : at.at(i - 1)), qPrintable(markers.at(i)));
    }

    // A slow client learns of the end soon: once the terminal frame waits behind a stalled
    // socket, the results of succeeded actions and the byte progress in front of it go (it
    // carries every action), below the bound too; what follows it, and every frame that is
    // kept, arrives in order.
    void terminalFrameSupersedesWhatMayGoInFrontOfIt()
    {
        ClientOutbox::setDropGrace(0);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox);
        const QJsonObject transfer { { "activity", "Activity_ProcessSyncActions_Progress[41]" } };
        send(outbox, executed("ok1"));
        send(outbox, executed("failed", false));
        send(outbox,
            event("syncProgress", { { "ok", true }, { "progressInfo", transfer } }, "bytes"));
        send(outbox, executed("ok2"));
        send(outbox, event("endSyncSafe", {}, "safe"));
        QCOMPARE(outbox->droppedCount(), qint64(0));
        send(outbox, event("syncFinished", {}, "end"));
        send(outbox, executed("next"));
        QCOMPARE(outbox->droppedCount(), qint64(3));

        QVERIFY(readUntil(client, "\"marker\":\"next\""));
        QCOMPARE(
            positions(client.received, { "ok1", "bytes", "ok2" }), QList<qint64>({ -1, -1, -1 }));
        const QList<qint64> at = positions(client.received, { "failed", "safe", "end", "next" });
        for (int i = 0; i < at.size(); ++i)
            QVERIFY2(at.at(i) > (i == 0 ? -1 : at.at(i - 1)), qPrintable(QString::number(i)));
    }

    // The stall rule looks at the kernel's queue: a client that reads a little now and then is
    // kept although its socket can go longer than the stall time without reporting bytes
    // written (the kernel's send buffer is large, the client's receive buffer small); one that
    // reads nothing is closed.
    void stallRuleSeesTheKernelQueue_data()
    {
        QTest::addColumn<int>("readBytes");
        QTest::addColumn<bool>("closed");
        QTest::newRow("reads slowly") << 256 << false;
        QTest::newRow("reads nothing") << 0 << true;
    }
    void stallRuleSeesTheKernelQueue()
    {
        QFETCH(int, readBytes);
        QFETCH(bool, closed);
        constexpr int stallMs = 1500;
        ClientOutbox::setStallTimeout(stallMs);
        ClientOutbox::setSendBuffer(ClientOutbox::DEFAULT_SEND_BUFFER);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox, 200);
        QVERIFY(outbox->kernelQueue() > 0);
        QElapsedTimer clock;
        clock.start();
        // The longest the socket went without reporting bytes written.
        qint64 lastWritten = 0;
        qint64 longestSilence = 0;
        connect(socket->findChild<QTcpSocket*>(), &QTcpSocket::bytesWritten, [&](qint64) {
            longestSilence = qMax(longestSilence, clock.elapsed() - lastWritten);
            lastWritten = clock.elapsed();
        });
        // The client takes readBytes every 50 ms.
        QTimer reader;
        client.socket.setReadBufferSize(qMax(1, readBytes));
        connect(&reader, &QTimer::timeout, [&]() {
            if (readBytes > 0)
                client.received += client.socket.read(readBytes);
        });
        reader.start(50);
        if (closed)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression("ClientOutbox::onStallCheck: Client .* has read nothing for"));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return socket->state() != QAbstractSocket::ConnectedState
                    || clock.elapsed() > 3 * stallMs;
            },
            60000));
        QCOMPARE(socket->state() != QAbstractSocket::ConnectedState, closed);
        if (!closed) {
            // Still behind: it read slowly the whole time.
            QVERIFY(outbox->waitingCount() > 0);
            QVERIFY(client.received.size() > 0);
            longestSilence = qMax(longestSilence, clock.elapsed() - lastWritten);
            qInfo("read %lld bytes; the socket reported nothing written for up to %lld ms",
                qint64(client.received.size()), longestSilence);
            // Else the rule of bytes written alone would have kept it too.
            QVERIFY2(longestSilence > stallMs, qPrintable(QString::number(longestSilence)));
        }
    }

    // What waits is counted in UTF-8 bytes, as it goes out.
    void waitingBytesAreUtf8()
    {
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox);
        const qint64 before = outbox->waitingBytes();
        const QString text
            = QStringLiteral("a\u00e9\u4e2d") + QChar(0xd83d) + QChar(0xde00) + QStringLiteral("z");
        outbox->enqueue(text);
        QCOMPARE(outbox->waitingBytes() - before, qint64(text.toUtf8().size()));
        QCOMPARE(outbox->waitingBytes() - before, qint64(1 + 2 + 3 + 4 + 1));
    }

    // Each connection's kernel send buffer is set, so that it does not grow with the load: the
    // kernel reports twice what was set.
    void sendBufferIsSetByDefault()
    {
        ClientOutbox::setSendBuffer(ClientOutbox::DEFAULT_SEND_BUFFER);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox::of(socket);
        auto* transport = socket->findChild<QTcpSocket*>();
        QVERIFY(transport);
        int reported = 0;
        socklen_t length = sizeof reported;
        QCOMPARE(::getsockopt(
                     int(transport->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &reported, &length),
            0);
        QCOMPARE(reported, 2 * ClientOutbox::DEFAULT_SEND_BUFFER);
        QCOMPARE(reported, 256 * 1024);
    }

    // Frames that cannot be dropped past the hard bound close the connection.
    void keptFramesPastTheHardBoundClose()
    {
        ClientOutbox::setBound(8192);
        ClientOutbox::setHardBound(64 * 1024);
        ClientOutbox::setDropGrace(0);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        fill(outbox);
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("ClientOutbox::enqueue: Client .* is behind by \\d+ bytes of "
                               "frames that cannot be dropped, more than 65536"));
        for (int i = 0; i < 200 && socket->state() == QAbstractSocket::ConnectedState; ++i)
            send(outbox, executed(QStringLiteral("k%1").arg(i), false));
        QVERIFY(QTest::qWaitFor(
            [&]() { return socket->state() == QAbstractSocket::UnconnectedState; }, 20000));
        QCOMPARE(outbox->waitingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestClientOutbox)
#include "tst_clientoutbox.moc"
