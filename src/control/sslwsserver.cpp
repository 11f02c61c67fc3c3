/*
 * Runs the encrypted WebSocket endpoint for local clients and tracks each connection from accept
 * to disconnection. An accepted descriptor passes the owner check, waits in _unfinished during the
 * TLS handshake and the upgrade, and moves to _connections with its router once the WebSocket
 * server reports it. Leaving either list goes with cutting signals or scheduling deletion, so the
 * handlers must keep lists and sockets in step. One timer watches the oldest unfinished entry and
 * is armed again whenever that list changes.
 */
#include "control/sslwsserver.h"

#include "control/clientoutbox.h"

#include "control/isyncsessionmanager.h"
#include "control/tcplistener.h"
#include "control/tcpsocketowner.h"
#include "control/wsmessagerouter.h"
#include "core/appconfig.h"
#include "core/orbconfig.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>
#include <utility>

const QString SslWsServer::CERTIFICATE_FILE_KEY = QStringLiteral("net/ws_certificate_file");
const QString SslWsServer::KEY_FILE_KEY = QStringLiteral("net/ws_key_file");
const QString SslWsServer::BUILT_IN_CERTIFICATE = QStringLiteral(":/res/cert/localhost.cer");
const QString SslWsServer::BUILT_IN_KEY = QStringLiteral(":/res/cert/localhost.ky");

namespace {

// Being local to the function, the factory exists from its first use, whatever the order in which
// static objects are initialised. It is shared by all servers of the process, and an empty one
// makes onNewConnection() fall back to makeRouter().
SslWsServer::RouterFactory& routerFactory()
{
    static SslWsServer::RouterFactory factory;
    return factory;
}

QString settingOr(const QString& key, const QString& builtIn)
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig())
        return builtIn;
    const QString value = config->appConfig()->getProperty(key, true).toString();
    return value.isEmpty() ? builtIn : value;
}

} // namespace

void SslWsServer::setRouterFactory(RouterFactory factory)
{
    routerFactory() = std::move(factory);
}

QString SslWsServer::certificateFile()
{
    return settingOr(CERTIFICATE_FILE_KEY, BUILT_IN_CERTIFICATE);
}

QString SslWsServer::keyFile()
{
    return settingOr(KEY_FILE_KEY, BUILT_IN_KEY);
}

// Every early return leaves _server and _listener null. The object still exists then, but
// isListening() is false and serverPort() is 0, so other methods must test these pointers before
// use.
SslWsServer::SslWsServer(quint16 port, QObject* parent)
    : QObject(parent)
{
    ClientOutbox::configureFromEnvironment();
    QFile certFile(certificateFile());
    QFile keyFileObject(keyFile());
    if (!certFile.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "SslWsServer::SslWsServer: Cert file not opened with error:"
                           << certFile.errorString();
        return;
    }
    if (!keyFileObject.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "SslWsServer::SslWsServer: Key file not opened with error:"
                           << keyFileObject.errorString();
        return;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    const QSslKey key(&keyFileObject, QSsl::Rsa, QSsl::Pem);
    certFile.close();
    keyFileObject.close();
    if (certificate.isNull()) {
        qDebug("SslWsServer::SslWsServer: Error: SSL Certificate is null");
        return;
    }
    if (key.isNull()) {
        qDebug("SslWsServer::SslWsServer: Error: SSL Key is null");
        return;
    }

    _sslConfiguration = QSslConfiguration::defaultConfiguration();
    // Clients are not asked for a certificate; who may connect is decided by the owner check in
    // onDescriptorAccepted().
    _sslConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    _sslConfiguration.setLocalCertificate(certificate);
    _sslConfiguration.setPrivateKey(key);

    // TLS is ours; the WebSocket server only upgrades the encrypted sockets we hand it.
    _server = std::make_unique<QWebSocketServer>(
        QStringLiteral("SSL Ws Server"), QWebSocketServer::NonSecureMode);
    _listener = std::make_unique<TcpListener>();
    _handshakeTimer.setSingleShot(true);
    connect(&_handshakeTimer, &QTimer::timeout, this, &SslWsServer::onHandshakeDeadline);
    if (_listener->listen(QHostAddress::LocalHost, port)) {
        qDebug() << "SslWsServer::SslWsServer: SSL Ws Server listening on port"
                 << _listener->serverPort();
        // A direct connection runs the slot inside the listener's emit, so the descriptor has been
        // taken over or closed by the time the emit returns.
        connect(_listener.get(), &TcpListener::descriptorAccepted, this,
            &SslWsServer::onDescriptorAccepted, Qt::DirectConnection);
        connect(_listener.get(), &TcpListener::acceptError, this, &SslWsServer::onAcceptError);
        connect(
            _server.get(), &QWebSocketServer::newConnection, this, &SslWsServer::onNewConnection);
    } else {
        qDebug() << "SslWsServer::SslWsServer: Error: Failed to start SSL echo server on port"
                 << port;
        qDebug().noquote() << "SslWsServer::SslWsServer: Error details:"
                           << _listener->errorString();
    }
}

// New arrivals are stopped first, then the sockets go, then the worker, and the server and
// listener objects last. The slots use all of these members, so none may be called once the
// teardown has begun.
SslWsServer::~SslWsServer()
{
    _handshakeTimer.stop();
    if (_listener)
        _listener->close();
    if (_server)
        _server->close();
    const QList<Unfinished> unfinished = _unfinished;
    _unfinished.clear();
    for (const Unfinished& entry : unfinished) {
        if (entry.socket) {
            // Without this, deleting the socket could emit a signal that calls back into a server
            // already being torn down.
            entry.socket->disconnect(this);
            delete entry.socket.data();
        }
    }
    // Deleting a socket or a router can make other sockets disconnect, which edits the list:
    // walk a list of our own.
    const UpdateNotifier::ConnectionList connections = std::exchange(_connections, {});
    for (const auto& pair : connections) {
        if (pair.first) {
            pair.first->disconnect(this);
            delete pair.first.data();
        }
        // The pair holds QPointers, so a router that was destroyed together with its socket reads
        // as null here and is not deleted twice.
        if (pair.second)
            delete pair.second.data();
    }
    _connections.clear();
    if (_syncSessionManager)
        _syncSessionManager->stopSyncSession();
    // This clears only the pointer. The manager is a child of the server, and the QObject
    // destructor deletes it after this body has ended.
    _syncSessionManager.clear();
    _server.reset();
    _listener.reset();
}

// Null is allowed and leaves the server without a manager. A manager that is replaced remains a
// child of the server and is not deleted here.
void SslWsServer::setSyncSessionManager(ISyncSessionManager* manager)
{
    if (manager)
        manager->setParent(this);
    _syncSessionManager = manager;
}

ISyncSessionManager* SslWsServer::syncSessionManager() const
{
    return _syncSessionManager.data();
}

bool SslWsServer::isListening() const
{
    return _server && _listener && _listener->isListening();
}

quint16 SslWsServer::serverPort() const
{
    return isListening() ? _listener->serverPort() : 0;
}

void SslWsServer::setAcceptRetryInterval(int ms)
{
    if (_listener)
        _listener->setRetryInterval(ms);
}

QString SslWsServer::getClientInfo(QWebSocket* socket)
{
    if (!socket)
        return QString();
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

void SslWsServer::onDescriptorAccepted(qintptr descriptor)
{
    // Before TLS: only the user who runs the service may talk to it (the user who started it
    // too, should it run with another effective user).
    QString peer;
    const std::optional<uint> owner = TcpSocketOwner::peerOwner(descriptor, &peer);
    // An owner that cannot be determined is refused just like a foreign one. Nothing owns the
    // descriptor yet, so each refusal has to close it itself.
    if (!owner || (*owner != uint(::geteuid()) && *owner != uint(::getuid()))) {
        ::close(int(descriptor));
        _refusals.refused(peer,
            owner ? QStringLiteral("belongs to user %1").arg(*owner)
                  : QStringLiteral("has no known owner"));
        return;
    }
    if (!_server) {
        ::close(int(descriptor));
        return;
    }
    // Room is made before the new entry is added: with a limit of 16 and 16 entries, the oldest
    // goes and the newcomer becomes the 16th. An entry whose socket is already gone is removed
    // directly, otherwise the loop would not end.
    while (_unfinished.size() >= _maxUnfinished) {
        const QPointer<QSslSocket> oldest = _unfinished.first().socket;
        qDebug().noquote() << "SslWsServer::onDescriptorAccepted: Too many unfinished"
                           << "connections, dropping the oldest:"
                           << (oldest ? QStringLiteral("%1:%2")
                                            .arg(oldest->peerAddress().toString())
                                            .arg(oldest->peerPort())
                                      : QString());
        if (oldest)
            dropUnfinished(oldest, true);
        else
            _unfinished.removeFirst();
    }

    auto* socket = new QSslSocket(this);
    // On success the socket owns the descriptor and closes it. On failure it is still ours, hence
    // the explicit close after the socket is deleted.
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug().noquote() << "SslWsServer::onDescriptorAccepted: Socket not usable:"
                           << socket->errorString();
        delete socket;
        ::close(int(descriptor));
        return;
    }
    socket->setSslConfiguration(_sslConfiguration);
    connect(socket, &QSslSocket::encrypted, this, &SslWsServer::onEncrypted);
    connect(socket, &QSslSocket::sslErrors, this, &SslWsServer::onSslErrors);
    connect(socket, &QAbstractSocket::disconnected, this, &SslWsServer::onUnfinishedEnded);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SslWsServer::onUnfinishedEnded);
    // The entry and the signal connections must exist before encryption starts, so that an early
    // failure finds its entry and is cleaned up by onUnfinishedEnded().
    _unfinished.append({ socket, QDeadlineTimer(_handshakeDeadlineMs) });
    armHandshakeDeadline();
    socket->startServerEncryption();
}

void SslWsServer::onAcceptError(int error, const QString& errorString)
{
    qDebug().noquote() << QStringLiteral(
        "SslWsServer::onAcceptError: Accept failed: %1 (errno %2) - accepting again in %3 ms")
                              .arg(errorString)
                              .arg(error)
                              .arg(_listener ? _listener->retryInterval() : 0);
}

void SslWsServer::onEncrypted()
{
    // The entry stays in _unfinished during the upgrade, so the deadline set at accept keeps
    // running until onNewConnection() removes it.
    auto* socket = qobject_cast<QSslSocket*>(sender());
    if (!socket || !_server)
        return;
    // The HTTP upgrade; its end is the WebSocket server's newConnection, or the socket's
    // disconnection when it refuses.
    _server->handleConnection(socket);
}

void SslWsServer::onUnfinishedEnded()
{
    if (auto* socket = qobject_cast<QSslSocket*>(sender()))
        dropUnfinished(socket, true);
}

void SslWsServer::onHandshakeDeadline()
{
    while (!_unfinished.isEmpty()) {
        // This reference points into the list and is dead once the entry is removed, so each round
        // fetches the first entry anew.
        const Unfinished& oldest = _unfinished.first();
        if (!oldest.socket) {
            _unfinished.removeFirst();
            continue;
        }
        // Entries stand in order of arrival, so the first one with time left ends the search.
        if (!oldest.deadline.hasExpired())
            break;
        qDebug().noquote() << "SslWsServer::onHandshakeDeadline: Handshake not finished in time:"
                           << QStringLiteral("%1:%2")
                                  .arg(oldest.socket->peerAddress().toString())
                                  .arg(oldest.socket->peerPort());
        dropUnfinished(oldest.socket, true);
    }
    armHandshakeDeadline();
}

void SslWsServer::armHandshakeDeadline()
{
    while (!_unfinished.isEmpty() && !_unfinished.first().socket)
        _unfinished.removeFirst();
    if (_unfinished.isEmpty()) {
        _handshakeTimer.stop();
        return;
    }
    // The timer follows the first entry only. With a limit of 5000 ms and arrivals at 0 and 2000
    // ms, it fires at 5000 and is then set for another 2000. The floor of 0 keeps a negative
    // interval away from the timer.
    _handshakeTimer.start(int(qMax<qint64>(0, _unfinished.first().deadline.remainingTime())));
}

void SslWsServer::dropUnfinished(QSslSocket* socket, bool close)
{
    bool found = false;
    for (auto it = _unfinished.begin(); it != _unfinished.end(); ++it) {
        if (it->socket.data() == socket) {
            _unfinished.erase(it);
            found = true;
            break;
        }
    }
    // A socket no longer in the list has been dropped or belongs to a WebSocket by now, and must
    // not be aborted here.
    if (!found)
        return;
    // The signals are cut before abort(), which can emit disconnected and would lead back into
    // this method. Deletion is deferred because the caller may be a slot running on a signal of
    // this very socket.
    socket->disconnect(this);
    if (close) {
        socket->abort();
        socket->deleteLater();
    }
    armHandshakeDeadline();
}

void SslWsServer::onNewConnection()
{
    while (_server && _server->hasPendingConnections()) {
        QWebSocket* socket = _server->nextPendingConnection();
        if (!socket)
            continue;
        // The upgraded connection is finished: its TLS socket now lives with the WebSocket.
        QSslSocket* transport = nullptr;
        for (const Unfinished& entry : std::as_const(_unfinished)) {
            // The WebSocket does not reveal the TLS socket beneath it, so the two are matched by
            // the client's address and port, which differ between clients connected at the same
            // time.
            if (entry.socket && entry.socket->peerPort() == socket->peerPort()
                && entry.socket->peerAddress() == socket->peerAddress()) {
                transport = entry.socket;
                break;
            }
        }
        if (transport) {
            // Passing false keeps the socket open and only removes the entry and our signal
            // connections. From here on the end of the connection is reported by the WebSocket to
            // socketDisconnected(), and the new parent deletes the transport along with it.
            dropUnfinished(transport, false);
            transport->setParent(socket);
        }
        socket->setMaxAllowedIncomingFrameSize(MAX_INCOMING_SIZE);
        socket->setMaxAllowedIncomingMessageSize(MAX_INCOMING_SIZE);
        const QString clientInfo = getClientInfo(socket);
        QObject* router = routerFactory() ? routerFactory()(socket, this) : makeRouter(socket);
        connect(socket, &QWebSocket::disconnected, this, &SslWsServer::socketDisconnected);
        connect(socket, &QWebSocket::sslErrors, this, &SslWsServer::onSslErrors);
        _connections.append(qMakePair(QPointer<QWebSocket>(socket), QPointer<QObject>(router)));
        qDebug().noquote() << "SslWsServer::onNewConnection: Client connected:" << clientInfo
                           << "- Number of clients connected:" << _connections.size();
        _updateNotifier.notifyIfAvailable(socket);
    }
}

QObject* SslWsServer::makeRouter(QWebSocket* socket)
{
    auto* router = new WSMessageRouter(_syncSessionManager, socket);
    connect(socket, &QWebSocket::textMessageReceived, router, &WSMessageRouter::processTextMessage);
    return router;
}

// Both lists of duties end here: the entry leaves _connections at once, while the objects are
// deleted later, as this slot runs on the socket's own signal.
void SslWsServer::socketDisconnected()
{
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket) {
        qDebug() << "SslWsServer::socketDisconnected: Client disconnected"
                 << "- Number of clients connected:" << _connections.size();
        return;
    }
    const QString clientInfo = getClientInfo(socket);
    // A message of this connection may be under way in a handler that waits in an event loop,
    // which read the disconnection: its router deletes itself and the socket once that call
    // has returned.
    WSMessageRouter* busyRouter = nullptr;
    for (auto it = _connections.begin(); it != _connections.end();) {
        if (it->first && it->first.data() == socket) {
            // A router from a custom factory may be of another class; the cast then gives null and
            // it is treated as not busy.
            auto* router = qobject_cast<WSMessageRouter*>(it->second.data());
            if (router && router->isBusy()) {
                busyRouter = router;
            } else {
                if (it->second)
                    it->second->deleteLater();
                it->first->deleteLater();
            }
            // erase() returns the next valid position, so the iterator advances only in the other
            // branch.
            it = _connections.erase(it);
        } else {
            ++it;
        }
    }
    // With a busy router, neither it nor the socket may be scheduled for deletion here, since a
    // waiting handler's event loop could carry that out while its call still needs them. Otherwise
    // the socket is scheduled, possibly a second time, which Qt permits; this also covers a socket
    // that had no entry.
    if (busyRouter)
        busyRouter->dispose();
    else
        socket->deleteLater();
    qDebug().noquote() << "SslWsServer::socketDisconnected: Client disconnected:" << clientInfo
                       << "- Number of clients connected:" << _connections.size();
}

// The errors are only logged; ignoreSslErrors() is not called, so they do not get overridden here.
void SslWsServer::onSslErrors(const QList<QSslError>& errors)
{
    qDebug("SslWsServer::onSslErrors: SSL errors occurred:");
    for (const QSslError& error : errors)
        onSslError(error);
}

void SslWsServer::onSslError(const QSslError& error)
{
    qDebug().noquote() << "SslWsServer::onSslError: Ssl error occurred:" << error.errorString();
}

// This only hands the flag to the notifier. The current connections are passed to it in
// on_serverConnectionConfirmed(), and later ones singly in onNewConnection().
void SslWsServer::on_newVersionAvailable(bool forceUpgrade)
{
    _updateNotifier.setNewVersionAvailable(forceUpgrade);
}

void SslWsServer::on_serverConnectionConfirmed()
{
    _updateNotifier.notify(_connections);
}
