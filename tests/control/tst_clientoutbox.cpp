#include "control/clientoutbox.h"
#include "logcollector.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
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
// the bound and its margin by dropping byte progress and the results of actions that succeeded
// (the oldest first, once the socket has stopped moving or the margin is used up, whatever the
// client's timing), the frames in front of a waiting end of the sync go at once, every other
// frame is kept in order, and a client that reads nothing for the stall time is closed while one
// that reads slowly stays.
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

    // The numbered frame that fill() sends.
    static QString filler(int n)
    {
        return QStringLiteral("keep%1 ").arg(n) + QString(2000, QLatin1Char('x'));
    }
    // Sends numbered frames that are kept until `waiting` of them wait in the outbox (the
    // kernel's buffers are full by then); the number sent.
    static int fill(ClientOutbox* outbox, int waiting = 1)
    {
        int n = 0;
        while (outbox->waitingCount() < waiting && n < 40000) {
            outbox->enqueue(filler(n++));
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
    void initTestCase()
    {
        testsupport::installLogCollector();
        // The outbox's line for every frame that waits is not wanted here: the tests read its
        // figures directly.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    }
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

    // The three ways in, while results keep coming at about 2 MB/s: a client that reads nothing,
    // one that reads everything there is in bursts seconds apart, and one that takes a little
    // every 100 ms yet falls behind (its socket keeps reporting bytes written). What waits never
    // passes the bound and its margin, sampled after every frame queued, nor does the most that
    // waited; with the bound set through the environment too. The grace's margin is used up and
    // logged where the grace lets frames wait past the bound. The client stays, the frames that
    // must not go arrive in order, and the newest result arrives.
    void ceilingHeldWhateverTheClientsTiming_data()
    {
        QTest::addColumn<int>("graceMs");
        // Bytes the client takes at a time (-1: all there is, for burstMs), every everyMs.
        QTest::addColumn<int>("readBytes");
        QTest::addColumn<int>("everyMs");
        QTest::addColumn<int>("burstMs");
        QTest::addColumn<bool>("boundFromEnvironment");
        QTest::addColumn<bool>("marginUsed");
        // The bound; from the environment, the least it sets.
        QTest::addColumn<qint64>("bound");
        const qint64 set = 32 * 1024;
        QTest::newRow("reads nothing, no grace") << 0 << 0 << 0 << 0 << false << false << set;
        QTest::newRow("reads nothing") << 1000 << 0 << 0 << 0 << false << true << set;
        QTest::newRow("reads in bursts seconds apart")
            << 1000 << -1 << 2000 << 200 << false << true << set;
        QTest::newRow("takes a little often") << 1000 << 8192 << 100 << 0 << false << true << set;
        QTest::newRow("takes a little often, bound from the environment")
            << 1000 << 8192 << 100 << 0 << true << true << ClientOutbox::BOUND_FLOOR;
    }
    void ceilingHeldWhateverTheClientsTiming()
    {
        QFETCH(int, graceMs);
        QFETCH(int, readBytes);
        QFETCH(int, everyMs);
        QFETCH(int, burstMs);
        QFETCH(bool, boundFromEnvironment);
        QFETCH(bool, marginUsed);
        QFETCH(qint64, bound);
        // The promise: the margin is at most a quarter of the bound.
        const qint64 ceiling = bound + bound / 4;
        if (boundFromEnvironment) {
            qputenv(ClientOutbox::BOUND_ENV, QByteArray::number(bound));
            ClientOutbox::configureFromEnvironment();
            qunsetenv(ClientOutbox::BOUND_ENV);
        } else {
            ClientOutbox::setBound(bound);
        }
        ClientOutbox::setDropGrace(graceMs);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        QVERIFY(outbox->ceiling() <= ceiling);

        // Ten results every 5 ms, every thousandth one failed; what waits after each.
        QStringList kept;
        int n = 0;
        qint64 mostWaiting = 0;
        QTimer producer;
        connect(&producer, &QTimer::timeout, [&]() {
            for (int i = 0; i < 10; ++i) {
                const QString marker = QStringLiteral("r%1").arg(n);
                const bool ok = n++ % 1000 != 0;
                if (!ok)
                    kept << marker;
                send(outbox, executed(marker, ok));
                mostWaiting = qMax(mostWaiting, outbox->waitingBytes());
            }
        });
        // The client: readBytes at a time, or all there is for a burst.
        int reads = 0;
        QTimer reader;
        connect(&reader, &QTimer::timeout, [&]() {
            ++reads;
            if (readBytes > 0) {
                client.received += client.socket.read(readBytes);
                return;
            }
            client.socket.setReadBufferSize(0);
            // A burst that ends once the reader has stopped leaves the client reading all there
            // is, as the test does from then on.
            QTimer::singleShot(burstMs, &client.socket, [&client, &reader]() {
                client.received += client.socket.readAll();
                if (reader.isActive())
                    client.socket.setReadBufferSize(1);
            });
        });
        if (readBytes > 0)
            client.socket.setReadBufferSize(readBytes);
        producer.start(5);
        if (readBytes != 0)
            reader.start(everyMs);
        // Until 20 times the bound was dropped, and the client read for four seconds.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return outbox->droppedCount() * 1000 > 20 * bound
                    && (readBytes == 0 || qint64(reads) * everyMs >= 4000);
            },
            120000));
        producer.stop();
        reader.stop();
        qInfo("%d results, %lld dropped, %lld bytes read; at most %lld bytes waited", n,
            outbox->droppedCount(), qint64(client.received.size()), mostWaiting);
        QVERIFY2(mostWaiting <= ceiling, qPrintable(QString::number(mostWaiting)));
        QVERIFY2(outbox->peakWaitingBytes() <= ceiling,
            qPrintable(QString::number(outbox->peakWaitingBytes())));
        if (graceMs == 0)
            QVERIFY2(outbox->peakWaitingBytes() <= bound,
                qPrintable(QString::number(outbox->peakWaitingBytes())));
        const int marginLines = int(testsupport::takeLog()
                                        .filter(QStringLiteral("used up the margin of %1 bytes "
                                                               "past the bound of %2:")
                                                    .arg(bound / 4)
                                                    .arg(bound))
                                        .size());
        QVERIFY2(marginUsed ? marginLines >= 1 : marginLines == 0,
            qPrintable(QString::number(marginLines)));
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
        if (readBytes != 0)
            QVERIFY(!client.received.isEmpty());

        const QString newest = QStringLiteral("r%1").arg(n - 1);
        QVERIFY(readUntil(client, ("\"marker\":\"" + newest + "\"").toUtf8()));
        const QList<qint64> at = positions(client.received, kept);
        for (int i = 0; i < at.size(); ++i) {
            QVERIFY2(at.at(i) >= 0, qPrintable(kept.at(i)));
            QVERIFY2(i == 0 || at.at(i) > at.at(i - 1), qPrintable(kept.at(i)));
        }
    }

    // Past the bound the grace spares a client only within the margin: the result that would
    // pass it makes the oldest ones go at once, down to the bound, with one log line that gives
    // the bytes dropped; for the rest of the backlog the bound holds at once, without another
    // line. Once the client has caught up, the next backlog has its margin again.
    void marginUsedUpDropsAtOnceOncePerBacklog()
    {
        constexpr qint64 bound = 8192;
        ClientOutbox::setBound(bound);
        ClientOutbox::setDropGrace(600000);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        QCOMPARE(outbox->ceiling(), bound + bound / 4);
        const QString marginLine
            = QStringLiteral("used up the margin of %1 bytes past the bound of %2:")
                  .arg(bound / 4)
                  .arg(bound);
        for (int backlog = 1; backlog <= 2; ++backlog) {
            fill(outbox);
            QVERIFY(outbox->waitingCount() > 0);
            testsupport::takeLog();
            const qint64 droppedBefore = outbox->droppedCount();
            int n = 0;
            qint64 forced = -1;
            qint64 mostSpared = 0;
            QStringList markers;
            while (forced < 0 && n < 1000) {
                markers << QStringLiteral("b%1-%2").arg(backlog).arg(n++);
                const QString text = executed(markers.last(), true, 500);
                const qint64 before = outbox->waitingBytes();
                const qint64 after = before + text.toUtf8().size();
                send(outbox, text);
                if (after <= outbox->ceiling()) {
                    QCOMPARE(outbox->droppedCount(), droppedBefore);
                    QCOMPARE(outbox->waitingBytes(), after);
                    mostSpared = after;
                    continue;
                }
                QVERIFY(outbox->waitingBytes() <= bound);
                forced = after - outbox->waitingBytes();
            }
            QVERIFY2(mostSpared > bound, "the grace spared nothing past the bound");
            QVERIFY(forced > 0);
            const qint64 firstDropped = outbox->droppedCount() - droppedBefore;
            for (int i = 0; i < 10; ++i) {
                markers << QStringLiteral("b%1-%2").arg(backlog).arg(n++);
                send(outbox, executed(markers.last(), true, 500));
                QVERIFY(outbox->waitingBytes() <= bound);
            }
            const QStringList lines = testsupport::takeLog().filter(marginLine);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().contains(QStringLiteral("%1 frames (%2 bytes) dropped at once")
                                                .arg(firstDropped)
                                                .arg(forced)),
                qPrintable(lines.first()));

            // The oldest went.
            const qint64 dropped = outbox->droppedCount() - droppedBefore;
            QVERIFY(readUntil(client, ("\"marker\":\"" + markers.last() + "\"").toUtf8()));
            const QList<qint64> at = positions(client.received, markers);
            for (int i = 0; i < at.size(); ++i)
                QVERIFY2((at.at(i) >= 0) == (i >= dropped), qPrintable(markers.at(i)));
            QVERIFY(QTest::qWaitFor([&]() { return outbox->waitingCount() == 0; }));
            client.socket.setReadBufferSize(1);
            client.received.clear();
        }
    }

    // Thousands of results in one pass to a client that reads: the bound is passed for a
    // moment, but within its margin, so every one arrives.
    void burstWithinTheMarginDropsNothing()
    {
        constexpr qint64 bound = 1024 * 1024;
        ClientOutbox::setBound(bound);
        RawClient client;
        QWebSocket* socket = connectClient(client, 256 * 1024);
        QVERIFY(socket);
        client.socket.setReadBufferSize(0);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        QStringList markers;
        for (int i = 0; i < 2400; ++i) {
            markers << QStringLiteral("b%1").arg(i);
            send(outbox, executed(markers.last(), true, 500));
        }
        QVERIFY2(outbox->waitingBytes() > bound, "the burst stayed within the bound");
        QVERIFY(outbox->waitingBytes() <= outbox->ceiling());
        QVERIFY(readUntil(client, ("\"marker\":\"" + markers.last() + "\"").toUtf8(), 60000));
        QCOMPARE(outbox->droppedCount(), qint64(0));
        const QList<qint64> at = positions(client.received, markers);
        for (int i = 0; i < at.size(); ++i)
            QVERIFY2(at.at(i) > (i == 0 ? -1 : at.at(i - 1)), qPrintable(markers.at(i)));
    }

    // A slow client learns of the end soon: once the terminal frame waits behind a stalled
    // socket, the results of succeeded actions and the byte progress in front of it go at once
    // (it carries every action), below the bound and within the grace too; what follows it, and
    // every frame that is kept, arrives in order.
    void terminalFrameSupersedesWhatMayGoInFrontOfIt_data()
    {
        QTest::addColumn<int>("graceMs");
        QTest::newRow("no grace") << 0;
        QTest::newRow("within the grace") << 600000;
    }
    void terminalFrameSupersedesWhatMayGoInFrontOfIt()
    {
        QFETCH(int, graceMs);
        ClientOutbox::setDropGrace(graceMs);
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

    // The margin past the bound is a quarter of it, however the bound is set.
    void ceilingIsTheBoundAndAQuarter_data()
    {
        QTest::addColumn<qint64>("set");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<qint64>("ceiling");
        QTest::newRow("default") << qint64(-1) << QByteArray() << qint64(5 * 1024 * 1024);
        QTest::newRow("set") << qint64(65536) << QByteArray() << qint64(81920);
        QTest::newRow("environment") << qint64(-1) << QByteArray("65536") << qint64(81920);
        QTest::newRow("environment, a bound below the floor")
            << qint64(-1) << QByteArray("3") << qint64(81920);
    }
    void ceilingIsTheBoundAndAQuarter()
    {
        QFETCH(qint64, set);
        QFETCH(QByteArray, environment);
        QFETCH(qint64, ceiling);
        if (set > 0)
            ClientOutbox::setBound(set);
        if (!environment.isEmpty()) {
            qputenv(ClientOutbox::BOUND_ENV, environment);
            ClientOutbox::configureFromEnvironment();
            qunsetenv(ClientOutbox::BOUND_ENV);
        }
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        QCOMPARE(ClientOutbox::of(socket)->ceiling(), ceiling);
        QVERIFY(ClientOutbox::marginOf(ClientOutbox::bound()) * 4 <= ClientOutbox::bound());
        if (!environment.isEmpty()) {
            const qint64 bound = qMax(environment.toLongLong(), ClientOutbox::BOUND_FLOOR);
            QCOMPARE(testsupport::takeLog()
                         .filter(QStringLiteral("ClientOutbox::configureFromEnvironment: bound %1 "
                                                "bytes, margin %2 bytes past it")
                                     .arg(bound)
                                     .arg(ceiling - bound))
                         .size(),
                1);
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

    // The hard bound counts every byte that waits, whatever its kind and size: a client that
    // reads nothing is closed, with the log line, once what waits passes it, and not before. The
    // oldest waiting frame larger than the bound waits uncounted, what waits beside it counts (a
    // second such frame too, until the first has left and it takes its place), and a client that
    // reads gets it whole, after every frame in front of it, however close to the hard bound or
    // past it its size falls. The frames, one letter each: k a failed result within the bound, K
    // one larger than the bound, t the end of the sync, M one between the bound and the hard
    // bound, T one larger than the hard bound, d a succeeded result, p byte progress, P byte
    // progress larger than the bound; r: the client reads, a little at a time, until the oldest
    // waiting frame larger than the bound (with none, the oldest frame) has left, and stops; what
    // follows '|' repeats. The random rows draw kept frames and reads with a seed of their own,
    // the same on every run, and end as the oracle finds at each step.
    void waitingBytesPastTheHardBoundClose_data()
    {
        QTest::addColumn<QString>("frames");
        // 1: the connection is closed, 0: it stays, -1: as the oracle finds.
        QTest::addColumn<int>("closes");
        QTest::newRow("kept frames within the bound") << "|k" << 1;
        QTest::newRow("kept frames larger than the bound") << "|K" << 1;
        QTest::newRow("terminal frames") << "|t" << 1;
        QTest::newRow("a mix") << "|kdKptd" << 1;
        QTest::newRow("kept frames beside one larger than the hard bound") << "T|k" << 1;
        QTest::newRow("two frames larger than the hard bound") << "|T" << 1;
        QTest::newRow("one frame larger than the hard bound goes out whole") << "Tk" << 0;
        QTest::newRow("frames between the bound and the hard bound") << "|M" << 1;
        QTest::newRow("kept frames beside one between the bound and the hard bound") << "M|k" << 1;
        QTest::newRow("behind, one frame just under the hard bound goes out whole") << "kkM" << 0;
        QTest::newRow("behind, one frame larger than the hard bound goes out whole") << "kkT" << 0;
        QTest::newRow("reads nothing, two frames larger than the bound and a backlog")
            << "KK|k" << 1;
        QTest::newRow("the second of two large frames waits alone once the first has left")
            << "MMrkkkkkkkkkk" << 0;
        QTest::newRow("a third large frame queued once the first has left counts") << "MMrK|k" << 1;
        QTest::newRow("large byte progress replaced, the next large frame waits alone")
            << "PKp|k" << 1;
        const QString drawn = QStringLiteral("kkkKtMMrrrr");
        for (quint32 seed = 1; seed <= 16; ++seed) {
            QRandomGenerator random(seed);
            QString frames;
            while (frames.size() < 30)
                frames += drawn.at(random.bounded(int(drawn.size())));
            QTest::addRow("random %u: %s", seed, qPrintable(frames)) << frames << -1;
        }
    }
    void waitingBytesPastTheHardBoundClose()
    {
        QFETCH(QString, frames);
        QFETCH(int, closes);
        constexpr qint64 bound = 8192;
        constexpr qint64 hardBound = 64 * 1024;
        ClientOutbox::setBound(bound);
        ClientOutbox::setHardBound(hardBound);
        ClientOutbox::setDropGrace(0);
        RawClient client;
        QWebSocket* socket = connectClient(client);
        QVERIFY(socket);
        ClientOutbox* outbox = ClientOutbox::of(socket);
        const int filled = fill(outbox);
        QVERIFY(outbox->waitingCount() > 0);
        testsupport::takeLog();
        const QJsonObject transfer { { "activity", "Activity_ProcessSyncActions_Progress[41]" } };
        const auto frameOf = [&](QChar letter, const QString& marker) {
            switch (letter.toLatin1()) {
            case 'k':
                return executed(marker, false, 6000);
            case 'K':
                return executed(marker, false, 20000);
            case 't':
                return event("syncFinished", {}, marker, 20000);
            case 'M':
                return event("syncFinished", {}, marker, 60000);
            case 'T':
                return event("syncFinished", {}, marker, 100000);
            case 'd':
                return executed(marker, true, 1000);
            case 'P':
                return event("syncProgress", { { "ok", true }, { "progressInfo", transfer } },
                    marker, 20000);
            default:
                return event(
                    "syncProgress", { { "ok", true }, { "progressInfo", transfer } }, marker, 500);
            }
        };
        // The oracle: the frames that may wait, in order; those that may be dropped (d, p) are
        // not sure to. Nothing leaves but for the reads: the client reads nothing else, and the
        // event loop runs only while it reads. The oldest one larger than the bound waits
        // uncounted.
        struct Waiting
        {
            qint64 bytes;
            QChar letter;
            bool sure;
        };
        QList<Waiting> waiting;
        for (int i = filled - outbox->waitingCount(); i < filled; ++i)
            waiting.append({ qint64(filler(i).toUtf8().size()), 'f', true });
        const auto held = [&](bool sureOnly) {
            qint64 bytes = 0;
            for (const Waiting& frame : waiting)
                bytes += !sureOnly || frame.sure ? frame.bytes : 0;
            return bytes;
        };
        const auto uncounted = [&]() {
            for (const Waiting& frame : waiting) {
                if (frame.bytes > bound)
                    return frame.bytes;
            }
            return qint64(0);
        };
        // Where every frame that may wait is sure to, what waits is the newest of them.
        const auto keepNewest = [&]() {
            if (held(true) == held(false))
                waiting.remove(0, waiting.size() - outbox->waitingCount());
        };
        const qsizetype repeatFrom = frames.indexOf('|');
        const QString sequence = QString(frames).remove('|');
        QStringList markers;
        QStringList closeLines;
        if (closes == 1)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression("ClientOutbox::enqueue: Client .* is behind by \\d+ bytes "
                                   "counted by the hard bound, more than 65536"));
        for (qsizetype i = 0; closeLines.isEmpty() && markers.size() < 100; ++i) {
            if (i == sequence.size()) {
                if (repeatFrom < 0)
                    break;
                i = repeatFrom;
            }
            const QChar letter = sequence.at(i);
            if (letter == 'r') {
                QVERIFY2(held(true) == held(false), "a read in a row with frames that may go");
                qsizetype first = 0;
                while (first < waiting.size() && waiting.at(first).bytes <= bound)
                    ++first;
                const qsizetype left = first < waiting.size()
                    ? waiting.size() - first - 1
                    : qMax<qsizetype>(0, waiting.size() - 1);
                client.socket.setReadBufferSize(1024);
                QVERIFY2(QTest::qWaitFor(
                             [&]() {
                                 client.received += client.socket.read(1024);
                                 return outbox->waitingCount() <= left;
                             },
                             20000),
                    qPrintable(QStringLiteral("still %1 frames wait").arg(outbox->waitingCount())));
                client.socket.setReadBufferSize(1);
                keepNewest();
                continue;
            }
            markers << QStringLiteral("%1%2").arg(letter).arg(markers.size());
            const QString text = frameOf(letter, markers.last());
            if (letter == 'p' || letter == 'P') {
                for (qsizetype j = 0; j < waiting.size(); ++j) {
                    if (waiting.at(j).letter == 'p' || waiting.at(j).letter == 'P') {
                        waiting.removeAt(j);
                        break;
                    }
                }
            }
            waiting.append(
                { qint64(text.toUtf8().size()), letter, letter != 'd' && letter != 'p' });
            send(outbox, text);
            closeLines = testsupport::takeLog().filter("counted by the hard bound");
            const qint64 counted = held(true) - uncounted();
            const qint64 most = held(false) - uncounted();
            if (!closeLines.isEmpty()) {
                QVERIFY2(most > hardBound,
                    qPrintable(QStringLiteral("closed after %1 frames with at most %2 bytes "
                                              "counted")
                                   .arg(markers.size())
                                   .arg(most)));
                break;
            }
            QVERIFY2(counted <= hardBound,
                qPrintable(QStringLiteral("still open after %1 frames with %2 bytes waiting that "
                                          "cannot be dropped (the outbox counts %3 in all, %4 "
                                          "within the bound)")
                               .arg(markers.size())
                               .arg(counted)
                               .arg(outbox->heldBytes())
                               .arg(outbox->waitingBytes())));
            keepNewest();
            QVERIFY2(held(true) <= outbox->heldBytes() && outbox->heldBytes() <= held(false),
                qPrintable(QStringLiteral("%1 bytes wait after %2 frames, %3 to %4 expected")
                               .arg(outbox->heldBytes())
                               .arg(markers.size())
                               .arg(held(true))
                               .arg(held(false))));
        }
        const bool closed = !closeLines.isEmpty();
        if (closes >= 0)
            QCOMPARE(closed, closes == 1);
        if (closed) {
            QCOMPARE(closeLines.size(), 1);
            const qint64 logged = QRegularExpression("is behind by (\\d+) bytes")
                                      .match(closeLines.first())
                                      .captured(1)
                                      .toLongLong();
            QVERIFY2(logged >= held(true) - uncounted() && logged <= held(false) - uncounted(),
                qPrintable(closeLines.first()));
            QVERIFY(QTest::qWaitFor(
                [&]() { return socket->state() == QAbstractSocket::UnconnectedState; }, 20000));
            return;
        }
        // Every frame that is kept arrives whole, in order.
        QStringList kept;
        for (const QString& marker : markers) {
            if (!QStringLiteral("dpP").contains(marker.at(0)))
                kept << frameOf(marker.at(0), marker);
        }
        QVERIFY(!kept.isEmpty());
        QVERIFY(readUntil(client, kept.last().toUtf8()));
        qsizetype at = -1;
        for (const QString& text : kept) {
            const qsizetype found = client.received.indexOf(text.toUtf8(), at + 1);
            QVERIFY2(found > at, qPrintable(text.left(60) + " missing, or out of order"));
            at = found;
        }
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }

    // From the environment, a bound below the floor is raised to it, and a hard bound below the
    // bound and its margin to those; a value that is no byte count (not a number, negative, or
    // so large that the bound and its margin would overflow) leaves the default; each with one
    // warning line that names the variable and the value used, never a wrapped figure, and says
    // where a figure above the range it names comes from. A value that is no byte count is
    // quoted with its control characters escaped: the line stays one line.
    void environmentRaisesBoundsToTheirFloor_data()
    {
        QTest::addColumn<QByteArray>("bound");
        QTest::addColumn<QByteArray>("hardBound");
        QTest::addColumn<qint64>("boundUsed");
        QTest::addColumn<qint64>("hardBoundUsed");
        QTest::addColumn<QString>("warning");
        constexpr qint64 defaultHard = ClientOutbox::DEFAULT_HARD_BOUND;
        QTest::newRow("a bound below the floor")
            << QByteArray("3") << QByteArray() << qint64(65536) << defaultHard
            << "ORB_WS_OUTBOX_BOUND=3 is below the floor of 65536 bytes: the bound is 65536 bytes";
        QTest::newRow("a bound at the floor")
            << QByteArray("65536") << QByteArray() << qint64(65536) << defaultHard << QString();
        QTest::newRow("a hard bound below the bound and its margin")
            << QByteArray("1048576") << QByteArray("100000") << qint64(1048576) << qint64(1310720)
            << "ORB_WS_OUTBOX_HARD_BOUND=100000 is below the bound and its margin, 1310720 "
               "bytes: the hard bound is 1310720 bytes";
        QTest::newRow("a hard bound at the bound and its margin")
            << QByteArray("1048576") << QByteArray("1310720") << qint64(1048576) << qint64(1310720)
            << QString();
        QTest::newRow("a hard bound below the default bound")
            << QByteArray() << QByteArray("4096") << ClientOutbox::DEFAULT_BOUND
            << qint64(5 * 1024 * 1024)
            << "ORB_WS_OUTBOX_HARD_BOUND=4096 is below the bound and its margin, 5242880 bytes: "
               "the hard bound is 5242880 bytes";
        QTest::newRow("a bound past the default hard bound")
            << QByteArray("104857600") << QByteArray() << qint64(104857600) << qint64(131072000)
            << "the hard bound of 67108864 bytes (ORB_WS_OUTBOX_HARD_BOUND unset) is below the "
               "bound and its margin, 131072000 bytes: the hard bound is 131072000 bytes";
        constexpr qint64 most = ClientOutbox::MOST_BYTES;
        const QString noCount
            = QStringLiteral("%1 is no byte count from 0 to %2: the %3 is %4 bytes");
        // The value as the line quotes it.
        const auto wrongBound = [&](const char* value) {
            return noCount.arg("ORB_WS_OUTBOX_BOUND=\"" + QString::fromLatin1(value) + '"')
                .arg(most)
                .arg("bound")
                .arg(ClientOutbox::DEFAULT_BOUND);
        };
        const auto wrongHard = [&](const char* value, qint64 used) {
            return noCount.arg("ORB_WS_OUTBOX_HARD_BOUND=\"" + QString::fromLatin1(value) + '"')
                .arg(most)
                .arg("hard bound")
                .arg(used);
        };
        // A hard bound that is no byte count beside a bound whose margin passes the hard bound
        // left: the figure used is the bound and its margin.
        const auto wrongHardBelow = [&](const char* value, qint64 bound) {
            return QStringLiteral("ORB_WS_OUTBOX_HARD_BOUND=\"%1\" is no byte count from 0 to %2, "
                                  "and the hard bound of %3 bytes is below the bound and its "
                                  "margin, %4 + %5 bytes: the hard bound is %6 bytes")
                .arg(QString::fromLatin1(value))
                .arg(most)
                .arg(defaultHard)
                .arg(bound)
                .arg(bound / 4)
                .arg(bound + bound / 4);
        };
        // 9223372036854775807 fits a qint64, but not with its margin.
        for (const char* value : { "4MiB", "-1", "9223372036854775807", "99999999999999999999" }) {
            QTest::addRow("a bound of %s", value)
                << QByteArray(value) << QByteArray() << ClientOutbox::DEFAULT_BOUND << defaultHard
                << wrongBound(value);
        }
        for (const char* value : { "lots", "-5", "99999999999999999999" }) {
            QTest::addRow("a hard bound of %s", value)
                << QByteArray() << QByteArray(value) << ClientOutbox::DEFAULT_BOUND << defaultHard
                << wrongHard(value, defaultHard);
        }
        QTest::newRow("a hard bound that is no number beside a bound past its default")
            << QByteArray("104857600") << QByteArray("lots") << qint64(104857600)
            << qint64(131072000) << wrongHardBelow("lots", 104857600);
        QTest::newRow("a hard bound that is no number beside a bound at the most")
            << QByteArray::number(most) << QByteArray("lots") << most << most + most / 4
            << wrongHardBelow("lots", most);
        // Control characters, quotes and bytes past ASCII are escaped: the line stays one line.
        QTest::newRow("a bound that holds a line break")
            << QByteArray("4\nMiB") << QByteArray() << ClientOutbox::DEFAULT_BOUND << defaultHard
            << wrongBound("4\\nMiB");
        QTest::newRow("a hard bound that holds control characters and quotes")
            << QByteArray() << QByteArray("1\r\n\t\x1b[2J\"\\\xc3\xa9")
            << ClientOutbox::DEFAULT_BOUND << defaultHard
            << wrongHard("1\\r\\n\\t\\x1b[2J\\\"\\\\\\xc3\\xa9", defaultHard);
        QTest::newRow("a bound at the most")
            << QByteArray::number(most) << QByteArray() << most << most + most / 4
            << QStringLiteral("the hard bound of 67108864 bytes (ORB_WS_OUTBOX_HARD_BOUND unset) "
                              "is below the bound and its margin, %1 bytes: the hard bound is %1 "
                              "bytes")
                   .arg(most + most / 4);
        QTest::newRow("a bound of 0")
            << QByteArray("0") << QByteArray() << qint64(65536) << defaultHard
            << "ORB_WS_OUTBOX_BOUND=0 is below the floor of 65536 bytes: the bound is 65536 bytes";
    }
    void environmentRaisesBoundsToTheirFloor()
    {
        QFETCH(QByteArray, bound);
        QFETCH(QByteArray, hardBound);
        QFETCH(qint64, boundUsed);
        QFETCH(qint64, hardBoundUsed);
        QFETCH(QString, warning);
        if (!bound.isEmpty())
            qputenv(ClientOutbox::BOUND_ENV, bound);
        if (!hardBound.isEmpty())
            qputenv(ClientOutbox::HARD_BOUND_ENV, hardBound);
        ClientOutbox::configureFromEnvironment();
        qunsetenv(ClientOutbox::BOUND_ENV);
        qunsetenv(ClientOutbox::HARD_BOUND_ENV);
        QCOMPARE(ClientOutbox::bound(), boundUsed);
        QCOMPARE(ClientOutbox::hardBound(), hardBoundUsed);
        const QStringList warnings = testsupport::takeLog().filter(
            QRegularExpression(QStringLiteral(" is below | is no byte count ")));
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty()) {
            QCOMPARE(warnings.first(), "ClientOutbox::configureFromEnvironment: " + warning);
            QVERIFY(!warnings.first().contains(QRegularExpression("[\\x00-\\x1f\\x7f]")));
        }
    }
};

QTEST_GUILESS_MAIN(TestClientOutbox)
#include "tst_clientoutbox.moc"
