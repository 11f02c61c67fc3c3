#pragma once

// Helpers of the sync session manager's tests: a scripted worker that runs on the manager's
// worker thread like the real one, and an in-process WebSocket pair whose client end collects
// the event frames the manager sends to its current client.

#include "control/syncsessionmanager.h"
#include "control/syncworker.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <functional>
#include <memory>

// Waits until the main thread has handled every event queued for it so far, also those that
// other threads posted: a marker queued now is handled after them.
inline bool drainMainThread(int ms = 60000)
{
    auto handled = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handled] { *handled = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return handled->load(); }, ms);
}

// A worker whose set-up and stop are scripted by the test; everything else is SyncWorker's.
// The manager reaches both by name ("initialize()" from the thread's start, "stop" at the
// end of the session), so these slots take the place of the base class's.
class ScriptedWorker : public SyncWorker
{
    Q_OBJECT
public:
    struct Script
    {
        // Runs on the worker's thread in place of the set-up; none: emits initialized().
        std::function<void(ScriptedWorker*)> onInitialize;
        // Runs on the worker's thread when the manager asks the worker to stop.
        std::function<void(ScriptedWorker*)> onStop;
    };

    static QAtomicInt& stopCount()
    {
        static QAtomicInt count;
        return count;
    }
    static QAtomicInt& alive()
    {
        static QAtomicInt count;
        return count;
    }

    ScriptedWorker(const AuthParameters& auth, Script script)
        : SyncWorker(auth, nullptr)
        , _script(std::move(script))
    {
        alive().ref();
    }
    ~ScriptedWorker() override { alive().deref(); }

    // Runs `step` on this worker's thread (queued), as the worker's own code would.
    void post(std::function<void(ScriptedWorker*)> step)
    {
        QMetaObject::invokeMethod(
            this, [this, step] { step(this); }, Qt::QueuedConnection);
    }

public slots:
    void initialize()
    {
        if (_script.onInitialize)
            _script.onInitialize(this);
        else
            emit initialized();
    }
    void stop()
    {
        stopCount().ref();
        if (_script.onStop)
            _script.onStop(this);
    }
    // The operations do nothing of their own: the script emits what the test needs.
    void on_syncSessionStarted() { }
    void getSyncedSafes() { }
    void getHistory(const QDateTime&, const QDateTime&, int) { }
    void on_getNotSyncedSafes() { }
    void on_addSafeToSync(const SafeTO&) { }
    void on_removeSafeFromSyncStarted(qint64, const QString&) { }

private:
    Script _script;
};

// The manager's current client: the server end of a WebSocket pair in this process. The
// client end collects every text frame.
class SocketPair
{
public:
    bool open()
    {
        _server = std::make_unique<QWebSocketServer>(
            QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        if (!_server->listen(QHostAddress::LocalHost, 0))
            return false;
        _client = std::make_unique<QWebSocket>();
        QObject::connect(
            _client.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
                _frames << text;
                if (onFrame)
                    onFrame(text);
            });
        _client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(_server->serverPort())));
        if (!QTest::qWaitFor([this] { return _server->hasPendingConnections(); }, 60000))
            return false;
        _serverEnd.reset(_server->nextPendingConnection());
        return QTest::qWaitFor(
            [this] { return _client->state() == QAbstractSocket::ConnectedState; }, 60000);
    }

    QWebSocket* serverEnd() const { return _serverEnd.get(); }
    // Sends a text frame from the client end, as the desktop app would.
    void sendFromClient(const QString& text) { _client->sendTextMessage(text); }
    // Called with every frame the client end receives, once it is recorded.
    std::function<void(const QString& frame)> onFrame;
    QStringList& frames() { return _frames; }

    // Waits until `count` frames have arrived.
    bool waitForFrames(int count, int ms = 60000)
    {
        return QTest::qWaitFor([&] { return _frames.size() >= count; }, ms);
    }
    // True when no frame arrives before a marker frame that the server end sends once the
    // main thread has handled what was queued for it before: what the manager sent, or had
    // queued to send, is ahead of the marker. The marker is not kept among the frames.
    bool quietUntilMarker(int ms = 60000)
    {
        const int before = int(_frames.size());
        return roundTrip(ms) && _frames.size() == before;
    }
    // Waits for such a marker frame only: the frames sent before it have arrived.
    bool roundTrip(int ms = 60000)
    {
        static const QString marker = QStringLiteral("{\"type\":\"testMarker\"}");
        const int before = int(_frames.size());
        QMetaObject::invokeMethod(
            _serverEnd.get(), [this] { _serverEnd->sendTextMessage(marker); },
            Qt::QueuedConnection);
        if (!QTest::qWaitFor([&] { return _frames.indexOf(marker, before) >= 0; }, ms))
            return false;
        _frames.removeAt(_frames.indexOf(marker, before));
        return true;
    }
    // The types of the frames received so far.
    QStringList types() const
    {
        QStringList list;
        for (const QString& frame : _frames)
            list << QJsonDocument::fromJson(frame.toUtf8()).object().value("type").toString();
        return list;
    }
    QJsonObject payload(int index) const
    {
        return QJsonDocument::fromJson(_frames.value(index).toUtf8())
            .object()
            .value("payload")
            .toObject();
    }

private:
    std::unique_ptr<QWebSocketServer> _server;
    std::unique_ptr<QWebSocket> _client;
    std::unique_ptr<QWebSocket> _serverEnd;
    QStringList _frames;
};

inline AuthParameters testAuth(const QString& user = QStringLiteral("alice"))
{
    AuthParameters auth;
    auth.env = QString(); // no server: the main session keeps nothing
    auth.username = user;
    auth.jsessionid = QStringLiteral("sid");
    auth.sessionKey = QStringLiteral("00");
    auth.xsrf = QStringLiteral("xsrf");
    return auth;
}

// Installs a factory that makes scripted workers and remembers the last one made.
inline void useScriptedWorkers(SyncSessionManager& manager, ScriptedWorker::Script script,
    QPointer<ScriptedWorker>* last = nullptr)
{
    manager.setWorkerFactory([script, last](const AuthParameters& auth) {
        auto* worker = new ScriptedWorker(auth, script);
        if (last)
            *last = worker;
        return worker;
    });
}
