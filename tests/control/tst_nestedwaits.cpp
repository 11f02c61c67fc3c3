// A request whose handler waits in a nested event loop: "logout" during a full sync waits for
// the worker's thread, and that wait dispatches the end of a deep link (whose clean-up lets
// the event loop run once more) while the client that sent "logout" goes away. The router and
// the socket whose call is running stay alive until the handler has returned; they go
// afterwards.

#include "control/deeplinksession.h"
#include "control/deeplinkworker.h"
#include "control/sslwsserver.h"
#include "control/syncsessionmanager.h"
#include "control/wsmessagerouter.h"
#include "logcollector.h"
#include "managertestsupport.h"
#include "testhome.h"
#include "verifyingclient.h"

#include <QSemaphore>
#include <QTest>

#include <atomic>

namespace {

// What a slot connected after the router saw when the router's call for "logout" returned.
struct AfterHandler
{
    bool called = false;
    bool routerAlive = false;
    bool socketAlive = false;
};

} // namespace

class TestNestedWaits : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home = testsupport::isolateHome("tst_nestedwaits");

private slots:
    void initTestCase()
    {
        OrbResources::init();
        testsupport::installLogCollector();
    }
    void cleanupTestCase() { SslWsServer::setRouterFactory({}); }

    void logoutWhileADeepLinkEndsAndTheClientGoesKeepsItsConnection()
    {
        QPointer<QWebSocket> serverSocket;
        QPointer<WSMessageRouter> router;
        AfterHandler after;
        // The server's own router, and after it a guard that runs when the router's call for
        // a message has returned.
        SslWsServer::setRouterFactory([&](QWebSocket* socket, SslWsServer* server) {
            auto* made = new WSMessageRouter(server->syncSessionManager(), socket);
            QObject::connect(socket, &QWebSocket::textMessageReceived, made,
                &WSMessageRouter::processTextMessage);
            serverSocket = socket;
            router = made;
            QObject::connect(
                socket, &QWebSocket::textMessageReceived, socket, [&](const QString& text) {
                    if (!text.contains(QLatin1String("logout")))
                        return;
                    after.called = true;
                    after.routerAlive = !router.isNull();
                    after.socketAlive = !serverSocket.isNull();
                });
            return made;
        });
        SslWsServer server(0, nullptr);
        QVERIFY(server.isListening());
        auto* manager = new SyncSessionManager();
        server.setSyncSessionManager(manager);

        // The deep link's worker ends (finished()) and is held there until the sync worker
        // is being stopped; the session learns of its end only then.
        QSemaphore releaseLink;
        QSemaphore linkSessionEnded;
        manager->deepLinkSession()->setWorkerFactory([&](const AuthParameters& auth) {
            auto* worker = new DeepLinkWorker(auth);
            QObject::connect(
                worker, &DeepLinkWorker::finished, worker,
                [&releaseLink] { releaseLink.tryAcquire(1, 20000); }, Qt::DirectConnection);
            return worker;
        });
        QObject::connect(
            manager->deepLinkSession(), &DeepLinkSession::finished, manager,
            [&linkSessionEnded] { linkSessionEnded.release(); }, Qt::DirectConnection);

        VerifyingClient client;
        std::atomic<bool> stopped { false };
        std::atomic<bool> linkEnded { false };
        // Stopping the sync worker, inside the "logout" handler's wait: the client goes, the
        // deep link ends and its session cleans up (on the main thread, in that wait), and
        // whatever that posted is dispatched before the worker's thread ends.
        const auto onStop = [&](ScriptedWorker*) {
            stopped = true;
            QMetaObject::invokeMethod(
                &client.socket, [&client] { client.socket.abort(); }, Qt::BlockingQueuedConnection);
            releaseLink.release();
            linkEnded = linkSessionEnded.tryAcquire(1, 20000);
            QMetaObject::invokeMethod(
                manager, [] {}, Qt::BlockingQueuedConnection);
        };
        useScriptedWorkers(*manager, { {}, onStop });

        QVERIFY(client.open(QStringLiteral("wss://127.0.0.1:%1").arg(server.serverPort())));
        QTRY_VERIFY_WITH_TIMEOUT(serverSocket && router, 60000);
        manager->cacheCredentials(testAuth(), QStringLiteral("alice"), serverSocket);
        router->loggedIn();
        QVERIFY(manager->deepLinkSession()->start(testAuth(), nullptr));
        QVERIFY(manager->startSyncSession(serverSocket));

        client.socket.sendTextMessage(QStringLiteral(R"({"type":"logout","payload":{}})"));
        QTRY_VERIFY_WITH_TIMEOUT(after.called, 60000);
        QVERIFY(stopped);
        QVERIFY(linkEnded);
        QVERIFY2(after.routerAlive, "the router was deleted under its running handler");
        QVERIFY2(after.socketAlive, "the socket was deleted under its running handler");
        QVERIFY(!manager->isAuthenticated());
        QVERIFY(!manager->isSyncInProgress());
        QVERIFY(!manager->deepLinkSession()->isRunning());

        // The ended connection goes once nothing of it runs any more.
        QTRY_VERIFY_WITH_TIMEOUT(!serverSocket && !router, 60000);
        QCOMPARE(server.connectionCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestNestedWaits)
#include "tst_nestedwaits.moc"
