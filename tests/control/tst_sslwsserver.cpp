// The loopback TLS WebSocket server in this process: unfinished connections (idle TCP, a
// TLS handshake left half-way, a WebSocket upgrade never sent) are limited and timed out
// while finished ones stay, and incoming frames and messages are capped; every connection
// gets its own message router over the shared session manager, the "update" notice lists
// its members in name order, and shut-down deletes every socket and router and stops the
// manager's worker.

#include "control/sslwsserver.h"
#include "control/wsmessagerouter.h"
#include "stubsyncsessionmanager.h"
#include "testhome.h"
#include "verifyingclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>

namespace {

// Counts what the server's connections receive, in place of the message router.
struct Received
{
    int texts = 0;
    int binaries = 0;
    qint64 lastSize = -1;
};
Received g_received;

// A client that stops at a stage of the connection set-up: nothing at all, half a TLS
// ClientHello, or TLS finished without the WebSocket upgrade.
enum class Stall { Idle, HalfClientHello, NoUpgrade };

std::unique_ptr<QTcpSocket> stalledClient(quint16 port, Stall stall)
{
    std::unique_ptr<QTcpSocket> socket;
    if (stall == Stall::NoUpgrade) {
        auto tls = std::make_unique<QSslSocket>();
        tls->setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // The server runs in this thread: wait with its events processed.
        if (!QTest::qWaitFor([&]() { return tls->isEncrypted(); }, 60000))
            return nullptr;
        socket = std::move(tls);
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(60000))
            return nullptr;
        if (stall == Stall::HalfClientHello) {
            // A TLS record announcing 512 bytes of handshake, cut short.
            socket->write(QByteArray::fromHex("16030102000100") + QByteArray(64, 'x'));
            socket->flush();
        }
    }
    return socket;
}

// A router factory that counts what the server's connections receive.
SslWsServer::RouterFactory countingFactory()
{
    return [](QWebSocket* socket, SslWsServer*) {
        auto* router = new QObject();
        QObject::connect(socket, &QWebSocket::textMessageReceived, router, [](const QString& text) {
            ++g_received.texts;
            g_received.lastSize = text.toUtf8().size();
        });
        QObject::connect(
            socket, &QWebSocket::binaryMessageReceived, router, [](const QByteArray& data) {
                ++g_received.binaries;
                g_received.lastSize = data.size();
            });
        return router;
    };
}

// Puts the counting factory back at the end of a test that changed it.
struct FactoryRestorer
{
    ~FactoryRestorer() { SslWsServer::setRouterFactory(countingFactory()); }
};

// A manager that tells whether the server stopped its worker before deleting it.
struct StopRecordingManager : StubSyncSessionManager
{
    static inline int stops = 0;
    void stopSyncSession() override
    {
        ++stops;
        StubSyncSessionManager::stopSyncSession();
    }
};

bool isClosedByServer(QAbstractSocket& socket, int timeoutMs)
{
    return QTest::qWaitFor(
        [&]() { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

} // namespace

class TestSslWsServer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_home = testsupport::isolateHome("tst_sslwsserver");
    std::unique_ptr<SslWsServer> m_server;

    QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(m_server->serverPort()); }
    int unfinished() const { return m_server->unfinishedCount(); }

private slots:
    void initTestCase()
    {
        OrbResources::init();
        SslWsServer::setRouterFactory(countingFactory());
    }
    void cleanupTestCase() { SslWsServer::setRouterFactory({}); }

    void init()
    {
        g_received = Received();
        m_server = std::make_unique<SslWsServer>(0, nullptr);
        QVERIFY(m_server->isListening());
    }
    void cleanup() { m_server.reset(); }

    void stalledConnectionsBeyondTheLimitDropTheOldest_data()
    {
        QTest::addColumn<int>("stall");
        QTest::newRow("idle TCP") << int(Stall::Idle);
        QTest::newRow("half a TLS ClientHello") << int(Stall::HalfClientHello);
        QTest::newRow("TLS without the WebSocket upgrade") << int(Stall::NoUpgrade);
    }
    void stalledConnectionsBeyondTheLimitDropTheOldest()
    {
        QFETCH(int, stall);
        m_server->setMaxUnfinished(3);
        m_server->setHandshakeDeadline(60000);
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        for (int i = 0; i < 5; ++i) {
            stalled.push_back(stalledClient(m_server->serverPort(), Stall(stall)));
            QVERIFY(stalled.back());
            QTRY_COMPARE_WITH_TIMEOUT(unfinished(), qMin(i + 1, 3), 60000);
        }
        // The two oldest made room for the newer ones; the newer ones are still waiting.
        QVERIFY(isClosedByServer(*stalled[0], 60000));
        QVERIFY(isClosedByServer(*stalled[1], 60000));
        for (int i = 2; i < 5; ++i)
            QCOMPARE(stalled[i]->state(), QAbstractSocket::ConnectedState);

        // A normal client still gets in at once and is answered.
        VerifyingClient client;
        QVERIFY(client.connectAndPing(url(), 60000));
        QVERIFY(client.errors.isEmpty());
        QCOMPARE(m_server->connectionCount(), 1);
        QCOMPARE(unfinished(), 2);
        QVERIFY(isClosedByServer(*stalled[2], 60000));
    }

    void unfinishedConnectionsEndAtTheDeadline_data()
    {
        stalledConnectionsBeyondTheLimitDropTheOldest_data();
    }
    void unfinishedConnectionsEndAtTheDeadline()
    {
        QFETCH(int, stall);
        // Long enough for the second stalled client to be counted before the first one's
        // deadline, also on a loaded machine.
        const int deadlineMs = 2000;
        m_server->setHandshakeDeadline(deadlineMs);
        VerifyingClient finished;
        QVERIFY(finished.open(url()));
        QElapsedTimer timer;
        timer.start();
        auto first = stalledClient(m_server->serverPort(), Stall(stall));
        QVERIFY(first);
        // The second comes once the first is counted, so its deadline is the later one.
        QTRY_COMPARE_WITH_TIMEOUT(unfinished(), 1, 60000);
        auto second = stalledClient(m_server->serverPort(), Stall(stall));
        QVERIFY(second);
        QTRY_COMPARE_WITH_TIMEOUT(unfinished(), 2, 60000);
        QVERIFY(isClosedByServer(*first, 60000));
        QVERIFY(timer.elapsed() >= deadlineMs);
        QVERIFY(isClosedByServer(*second, 60000));
        QCOMPARE(unfinished(), 0);
        // A finished connection has no deadline: it was opened before both, whose deadlines
        // have passed, and it still answers.
        QCOMPARE(finished.socket.state(), QAbstractSocket::ConnectedState);
        QVERIFY(finished.ping());
        QCOMPARE(m_server->connectionCount(), 1);
    }

    void refusedUpgradeEndsTheConnection()
    {
        auto socket = stalledClient(m_server->serverPort(), Stall::NoUpgrade);
        QVERIFY(socket);
        QTRY_COMPARE_WITH_TIMEOUT(unfinished(), 1, 60000);
        socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(isClosedByServer(*socket, 60000));
        QTRY_COMPARE_WITH_TIMEOUT(unfinished(), 0, 60000);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void incomingSizeIsCapped_data()
    {
        QTest::addColumn<bool>("binary");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("frameSize");
        QTest::addColumn<bool>("accepted");
        const qint64 cap = qint64(SslWsServer::MAX_INCOMING_SIZE);
        QTest::newRow("binary at the cap, in small frames")
            << true << cap << qint64(512 * 1024) << true;
        QTest::newRow("binary at the cap, in one frame") << true << cap << cap << true;
        QTest::newRow("binary above the cap, in small frames")
            << true << cap + 1 << qint64(512 * 1024) << false;
        QTest::newRow("binary above the cap, in one frame") << true << cap + 1 << 2 * cap << false;
        QTest::newRow("text at the cap") << false << cap << cap << true;
        QTest::newRow("text above the cap") << false << cap + 1 << 2 * cap << false;
    }
    void incomingSizeIsCapped()
    {
        QFETCH(bool, binary);
        QFETCH(qint64, size);
        QFETCH(qint64, frameSize);
        QFETCH(bool, accepted);
        VerifyingClient client;
        client.socket.setOutgoingFrameSize(quint64(frameSize));
        QVERIFY(client.open(url()));
        if (binary)
            client.socket.sendBinaryMessage(QByteArray(size, 'b'));
        else
            client.socket.sendTextMessage(QString(size, QLatin1Char('t')));
        if (accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(g_received.texts + g_received.binaries, 1, 60000);
            QCOMPARE(g_received.lastSize, size);
            QVERIFY(client.ping());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(
                client.socket.state(), QAbstractSocket::UnconnectedState, 60000);
            QCOMPARE(client.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
            QCOMPARE(g_received.texts + g_received.binaries, 0);
        }
    }

    void everyConnectionGetsARouterOverTheSharedManager()
    {
        FactoryRestorer restorer;
        SslWsServer::setRouterFactory({});
        auto* manager = new StubSyncSessionManager();
        m_server->setSyncSessionManager(manager);
        QCOMPARE(manager->parent(), m_server.get());
        QCOMPARE(m_server->syncSessionManager(), manager);

        VerifyingClient first;
        VerifyingClient second;
        QVERIFY(first.open(url()));
        QVERIFY(second.open(url()));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 60000);

        first.socket.sendTextMessage(
            R"({"type":"auth","payload":{"env":"LOCALDEV","username":"alice"}})");
        QVERIFY(first.waitForMessage());
        const QJsonObject auth = QJsonDocument::fromJson(first.messages.first().toUtf8()).object();
        QCOMPARE(auth.value("type"), "authResponse");
        QCOMPARE(auth.value("payload")["status"], "AUTHENTICATED");
        QCOMPARE(manager->username, "alice");
        QCOMPARE(manager->clients.size(), 2);
        QVERIFY(manager->clients.first() != nullptr);

        // The second connection hears of the shared session but is still logged out itself.
        second.socket.sendTextMessage(R"({"type":"status","payload":{}})");
        second.socket.sendTextMessage(R"({"type":"syncAll","payload":{"id":1}})");
        second.socket.sendTextMessage(R"([])");
        QVERIFY(second.waitForMessage(3));
        QCOMPARE(QJsonDocument::fromJson(second.messages.at(0).toUtf8())["payload"]["username"],
            "alice");
        QCOMPARE(QJsonDocument::fromJson(second.messages.at(1).toUtf8())["type"], "response");
        QCOMPARE(second.messages.at(2),
            R"({"payload":{"errorType":"formatError","message":"Message must be a JSON object"},"type":"error"})");
        QVERIFY(manager->starts().isEmpty());

        first.socket.sendTextMessage(R"({"type":"syncAll","payload":{}})");
        QVERIFY(first.waitForMessage(2));
        QCOMPARE(QJsonDocument::fromJson(first.messages.at(1).toUtf8())["payload"]["status"],
            "SYNC_STARTED");
        QCOMPARE(manager->clients.last(), manager->clients.first());
    }

    void updateNoticeListsItsMembersInNameOrder()
    {
        QCOMPARE(UpdateNotifier::updateMessage(false, false),
            R"({"payload":{"available":false,"force":false},"type":"update"})");
        VerifyingClient client;
        QVERIFY(client.open(url()));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 1, 60000);
        m_server->on_newVersionAvailable(true);
        m_server->on_serverConnectionConfirmed();
        QVERIFY(client.waitForMessage());
        QCOMPARE(client.messages,
            QStringList { R"({"payload":{"available":true,"force":true},"type":"update"})" });
    }

    void shutDownDeletesEverySocketAndRouterWhileOthersDisconnect()
    {
        // Each router, when deleted, makes every other connection's socket disconnect at
        // once, as the end of one connection can end others.
        FactoryRestorer restorer;
        static QList<QPointer<QWebSocket>> sockets;
        static int routersDeleted = 0;
        sockets.clear();
        routersDeleted = 0;
        SslWsServer::setRouterFactory([](QWebSocket* socket, SslWsServer*) {
            sockets << socket;
            auto* router = new QObject();
            QObject::connect(router, &QObject::destroyed, [socket]() {
                ++routersDeleted;
                for (const QPointer<QWebSocket>& other : std::as_const(sockets)) {
                    if (other && other.data() != socket)
                        other->abort();
                }
            });
            return router;
        });
        StopRecordingManager::stops = 0;
        QPointer<StubSyncSessionManager> manager = new StopRecordingManager();
        m_server->setSyncSessionManager(manager);

        std::vector<std::unique_ptr<VerifyingClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<VerifyingClient>());
            QVERIFY(clients.back()->open(url()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 3, 60000);

        m_server.reset();
        // At once, not deferred: every router and socket is gone, the worker was stopped and
        // the manager deleted with the server.
        QCOMPARE(routersDeleted, 3);
        for (const QPointer<QWebSocket>& socket : std::as_const(sockets))
            QVERIFY(!socket);
        QCOMPARE(StopRecordingManager::stops, 1);
        QVERIFY(!manager);
        for (auto& client : clients)
            QTRY_COMPARE_WITH_TIMEOUT(
                client->socket.state(), QAbstractSocket::UnconnectedState, 60000);
    }
};

QTEST_GUILESS_MAIN(TestSslWsServer)
#include "tst_sslwsserver.moc"
