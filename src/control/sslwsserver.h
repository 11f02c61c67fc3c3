#pragma once

#include "control/updatenotifier.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>

#include <functional>
#include <memory>

class QWebSocket;
class QWebSocketServer;

// The desktop app's way into the service: a TLS WebSocket server on the IPv4 loopback address
// with the service's TLS identity. Every connection is kept in the connection list with the
// router object made for it; the update notices go to every connection once the version
// check has completed. Main thread only.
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

    // Makes the router of a new connection (it connects itself to the socket's text
    // messages); the connection list owns it. Without a factory a connection has no router
    // and its messages are not answered.
    using RouterFactory = std::function<QObject*(QWebSocket* socket, SslWsServer* server)>;
    static void setRouterFactory(RouterFactory factory);

    SslWsServer(quint16 port, QObject* parent);
    ~SslWsServer() override;

    bool isListening() const;
    // The port listened on (useful with port 0); 0 when not listening.
    quint16 serverPort() const;
    int connectionCount() const { return int(_connections.size()); }
    const UpdateNotifier& updateNotifier() const { return _updateNotifier; }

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

private:
    std::unique_ptr<QWebSocketServer> _server;
    UpdateNotifier::ConnectionList _connections;
    QPointer<QObject> _syncSessionManager;
    UpdateNotifier _updateNotifier;
};
