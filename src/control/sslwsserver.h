#pragma once

#include "control/refusallog.h"
#include "control/updatenotifier.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class ISyncSessionManager;
class QSslSocket;
class QWebSocket;
class QWebSocketServer;
class TcpListener;

// The desktop app's way into the service: a TLS WebSocket server on the IPv4 loopback address
// with the service's TLS identity. Every connection is kept in the connection list with the
// router object made for it; the update notices go to every connection once the version
// check has completed. Main thread only.
//
// Connections are accepted by a listener of ours. One whose client socket belongs to another
// user of the machine is closed at once, before TLS (the refusals are logged in summary, at
// most one line a second). Every other one gets our TLS handshake
// and then the WebSocket upgrade (a WebSocket server in non-secure mode does the HTTP upgrade
// over the encrypted socket); one deadline covers both. Only these unfinished connections are
// limited: when the limit is reached the oldest unfinished one is dropped to make room, so a
// new client always gets its turn. Incoming frames and messages are limited to
// MAX_INCOMING_SIZE; above it the client is closed with code 1009.
//
// The TLS identity is read from the files named by the settings "net/ws_certificate_file"
// (PEM certificate) and "net/ws_key_file" (PEM RSA private key); unset or empty, they name the
// built-in loopback identity (subject alternative names localhost and 127.0.0.1).
class SslWsServer : public QObject
{
    Q_OBJECT
public:
    static const QString CERTIFICATE_FILE_KEY; // "net/ws_certificate_file"
    static const QString KEY_FILE_KEY; // "net/ws_key_file"
    static const QString BUILT_IN_CERTIFICATE; // ":/res/cert/localhost.cer"
    static const QString BUILT_IN_KEY; // ":/res/cert/localhost.ky"

    // The largest frame and message a client may send, in bytes.
    static constexpr quint64 MAX_INCOMING_SIZE = 4 * 1024 * 1024;
    // Time for the TLS handshake and the WebSocket upgrade together.
    static constexpr int HANDSHAKE_DEADLINE_MS = 5000;
    // Connections at most in their TLS handshake or WebSocket upgrade at a time.
    static constexpr int MAX_UNFINISHED = 16;

    // Makes the router of a new connection (it connects itself to the socket's text
    // messages); the connection list owns it. Without a factory (the service) a connection
    // gets a WSMessageRouter with the sync session manager; tests put their own in.
    using RouterFactory = std::function<QObject*(QWebSocket* socket, SslWsServer* server)>;
    static void setRouterFactory(RouterFactory factory);

    SslWsServer(quint16 port, QObject* parent);
    ~SslWsServer() override;

    bool isListening() const;
    // The port listened on (useful with port 0); 0 when not listening.
    quint16 serverPort() const;
    int connectionCount() const { return int(_connections.size()); }
    // Connections still in their TLS handshake or WebSocket upgrade.
    int unfinishedCount() const { return int(_unfinished.size()); }
    // Limits for tests; they apply to connections accepted afterwards.
    void setHandshakeDeadline(int ms) { _handshakeDeadlineMs = ms; }
    void setMaxUnfinished(int count) { _maxUnfinished = qMax(1, count); }
    void setAcceptRetryInterval(int ms);
    const UpdateNotifier& updateNotifier() const { return _updateNotifier; }

    // The one sync session manager that every connection's router uses. The server takes it
    // as its child (and so owns it); routers made afterwards get it. On shut-down the server
    // stops its active worker after the connections are gone.
    void setSyncSessionManager(ISyncSessionManager* manager);
    ISyncSessionManager* syncSessionManager() const;

    // "address:port" of the client, for log lines.
    static QString getClientInfo(QWebSocket* socket);
    // The files of the TLS identity in force (the settings, else the built-in resources).
    static QString certificateFile();
    static QString keyFile();

signals:
    void closed();

public slots:
    void on_newVersionAvailable(bool forceUpgrade);
    void on_serverConnectionConfirmed();
    void onNewConnection();
    void socketDisconnected();
    void onSslError(const QSslError& error);
    void onSslErrors(const QList<QSslError>& errors);

private slots:
    void onDescriptorAccepted(qintptr descriptor);
    void onAcceptError(int error, const QString& errorString);
    void onEncrypted();
    void onUnfinishedEnded();
    void onHandshakeDeadline();

private:
    struct Unfinished
    {
        QPointer<QSslSocket> socket;
        QDeadlineTimer deadline;
    };
    // Forgets an unfinished connection and, when `close` is set, aborts and deletes it.
    void dropUnfinished(QSslSocket* socket, bool close);
    void armHandshakeDeadline();
    // A WSMessageRouter for the socket, fed its text messages.
    QObject* makeRouter(QWebSocket* socket);

    std::unique_ptr<TcpListener> _listener;
    std::unique_ptr<QWebSocketServer> _server;
    QSslConfiguration _sslConfiguration;
    // In order of arrival: the oldest first, and so the earliest deadline first.
    QList<Unfinished> _unfinished;
    QTimer _handshakeTimer;
    int _handshakeDeadlineMs = HANDSHAKE_DEADLINE_MS;
    int _maxUnfinished = MAX_UNFINISHED;
    UpdateNotifier::ConnectionList _connections;
    QPointer<ISyncSessionManager> _syncSessionManager;
    UpdateNotifier _updateNotifier;
    RefusalLog _refusals;
};
