#include "control/clientoutbox.h"

#include "control/sslwsserver.h"
#include "sync/progressinfo.h"

#include <QDebug>
#include <QSslSocket>
#include <QWebSocket>

#include <atomic>

namespace {

std::atomic<qint64> g_cap { ClientOutbox::DEFAULT_CAP };
std::atomic<int> g_stallTimeoutMs { ClientOutbox::DEFAULT_STALL_TIMEOUT_MS };
std::atomic<int> g_sendBuffer { 0 };

} // namespace

const char* const ClientOutbox::CAP_ENV = "ORB_WS_OUTBOX_CAP";
const char* const ClientOutbox::STALL_TIMEOUT_ENV = "ORB_WS_STALL_TIMEOUT_MS";
const char* const ClientOutbox::SEND_BUFFER_ENV = "ORB_WS_SEND_BUFFER";

void ClientOutbox::setSendBuffer(int bytes)
{
    g_sendBuffer = qMax(0, bytes);
}

void ClientOutbox::setCap(qint64 bytes)
{
    g_cap = qMax<qint64>(1, bytes);
}

qint64 ClientOutbox::cap()
{
    return g_cap;
}

void ClientOutbox::setStallTimeout(int ms)
{
    g_stallTimeoutMs = qMax(1, ms);
}

int ClientOutbox::stallTimeout()
{
    return g_stallTimeoutMs;
}

void ClientOutbox::configureFromEnvironment()
{
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable(CAP_ENV).toLongLong(&ok);
    if (ok && bytes > 0) {
        setCap(bytes);
        qInfo("ClientOutbox::configureFromEnvironment: cap %lld bytes", bytes);
    }
    const int ms = qEnvironmentVariable(STALL_TIMEOUT_ENV).toInt(&ok);
    if (ok && ms > 0) {
        setStallTimeout(ms);
        qInfo("ClientOutbox::configureFromEnvironment: stall time-out %d ms", ms);
    }
    const int buffer = qEnvironmentVariable(SEND_BUFFER_ENV).toInt(&ok);
    if (ok && buffer > 0) {
        setSendBuffer(buffer);
        qInfo("ClientOutbox::configureFromEnvironment: send buffer %d bytes", buffer);
    }
}

ClientOutbox::Kind ClientOutbox::kindOf(const QString& type, const QJsonObject& payload)
{
    static const QString transferActivity
        = ProgressInfo::activity2Name(ProgressInfo::Activity_ProcessSyncActions_Progress);
    const bool byteProgress = type == QLatin1String("syncProgress")
        && payload.value(QStringLiteral("ok")).toBool(false)
        && payload.value(QStringLiteral("progressInfo"))
                .toObject()
                .value(QStringLiteral("activity"))
                .toString()
            == transferActivity;
    return byteProgress ? Kind::Replaceable : Kind::Keep;
}

ClientOutbox* ClientOutbox::of(QWebSocket* socket)
{
    if (!socket)
        return nullptr;
    if (auto* outbox = socket->findChild<ClientOutbox*>(QString(), Qt::FindDirectChildrenOnly))
        return outbox;
    return new ClientOutbox(socket);
}

void ClientOutbox::send(QWebSocket* socket, const QString& text, Kind kind)
{
    if (ClientOutbox* outbox = of(socket))
        outbox->enqueue(text, kind);
}

ClientOutbox::ClientOutbox(QWebSocket* socket)
    : QObject(socket)
    , _socket(socket)
    , _cap(g_cap)
    , _stallTimeoutMs(g_stallTimeoutMs)
{
    // The server hands the upgraded TLS socket to the WebSocket as its child.
    _transport = socket->findChild<QSslSocket*>();
    if (_transport && g_sendBuffer > 0)
        _transport->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(g_sendBuffer));
    if (_transport) {
        connect(_transport, &QSslSocket::encryptedBytesWritten, this, &ClientOutbox::onDrained);
        connect(_transport, &QSslSocket::bytesWritten, this, &ClientOutbox::onDrained);
    }
    connect(socket, &QWebSocket::bytesWritten, this, &ClientOutbox::onDrained);
    _stallTimer.setSingleShot(true);
    connect(&_stallTimer, &QTimer::timeout, this, &ClientOutbox::onStallCheck);
}

qint64 ClientOutbox::bytesInSocket() const
{
    if (_transport)
        return _transport->bytesToWrite() + _transport->encryptedBytesToWrite();
    return _socket ? _socket->bytesToWrite() : 0;
}

void ClientOutbox::enqueue(const QString& text, Kind kind)
{
    if (!_socket || _closing)
        return;
    if (_waiting.empty() && bytesInSocket() < _cap) {
        hand(text);
        return;
    }
    // The backlog arises now (a replaced record leaves it as it was).
    const bool arising = _waiting.empty();
    if (kind == Kind::Replaceable) {
        for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
            if (it->kind == Kind::Replaceable) {
                _waitingBytes -= it->bytes;
                _waiting.erase(it);
                ++_replaced;
                break;
            }
        }
    }
    if (arising) {
        // The stall time counts from here.
        _sinceDrain.start();
        _stallTimer.start(_stallTimeoutMs);
        if (!_behind) {
            _behind = true;
            qInfo().noquote() << QStringLiteral(
                "ClientOutbox::enqueue: Client %1 reads slowly: frames wait")
                                     .arg(SslWsServer::getClientInfo(_socket));
        }
    }
    Frame frame { text, qint64(text.toUtf8().size()), kind };
    _waitingBytes += frame.bytes;
    _waiting.push_back(std::move(frame));
}

void ClientOutbox::hand(const QString& text)
{
    _socket->sendTextMessage(text);
    _peakInSocket = qMax(_peakInSocket, bytesInSocket());
}

void ClientOutbox::pump()
{
    while (_socket && !_waiting.empty() && bytesInSocket() < _cap) {
        Frame frame = std::move(_waiting.front());
        _waiting.pop_front();
        _waitingBytes -= frame.bytes;
        hand(frame.text);
    }
    if (_waiting.empty()) {
        _stallTimer.stop();
        if (_behind && _socket && bytesInSocket() == 0) {
            _behind = false;
            qInfo().noquote() << QStringLiteral(
                "ClientOutbox::pump: Client %1 caught up; %2 progress records replaced so far")
                                     .arg(SslWsServer::getClientInfo(_socket))
                                     .arg(_replaced);
        }
    }
}

void ClientOutbox::onDrained()
{
    if (_closing)
        return;
    _sinceDrain.start();
    pump();
}

void ClientOutbox::onStallCheck()
{
    if (_waiting.empty() || !_socket || _closing)
        return;
    const qint64 idle = _sinceDrain.elapsed();
    if (idle < _stallTimeoutMs) {
        _stallTimer.start(int(_stallTimeoutMs - idle));
        return;
    }
    _closing = true;
    qWarning().noquote() << QStringLiteral(
        "ClientOutbox::onStallCheck: Client %1 has read nothing for %2 ms with %3 frames (%4 "
        "bytes) waiting: closing the connection")
                                .arg(SslWsServer::getClientInfo(_socket))
                                .arg(idle)
                                .arg(_waiting.size())
                                .arg(_waitingBytes);
    _waiting.clear();
    _waitingBytes = 0;
    _socket->abort();
}
