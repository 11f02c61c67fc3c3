#include "control/sslwsserver.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>

const QString SslWsServer::CERTIFICATE_FILE_KEY = QStringLiteral("net/ws_certificate_file");
const QString SslWsServer::KEY_FILE_KEY = QStringLiteral("net/ws_key_file");
const QString SslWsServer::BUILT_IN_CERTIFICATE = QStringLiteral(":/res/cert/localhost.cer");
const QString SslWsServer::BUILT_IN_KEY = QStringLiteral(":/res/cert/localhost.ky");

namespace {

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

SslWsServer::SslWsServer(quint16 port, QObject* parent)
    : QObject(parent)
{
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

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);

    _server = std::make_unique<QWebSocketServer>(
        QStringLiteral("SSL Ws Server"), QWebSocketServer::SecureMode);
    _server->setSslConfiguration(configuration);
    if (_server->listen(QHostAddress::LocalHost, port)) {
        qDebug() << "SslWsServer::SslWsServer: SSL Ws Server listening on port"
                 << _server->serverPort();
        connect(
            _server.get(), &QWebSocketServer::newConnection, this, &SslWsServer::onNewConnection);
        connect(_server.get(), &QWebSocketServer::sslErrors, this, &SslWsServer::onSslErrors);
    } else {
        qDebug() << "SslWsServer::SslWsServer: Error: Failed to start SSL echo server on port"
                 << port;
        qDebug().noquote() << "SslWsServer::SslWsServer: Error details:" << _server->errorString();
    }
}

SslWsServer::~SslWsServer()
{
    if (_server)
        _server->close();
    for (auto& pair : _connections) {
        if (pair.first) {
            pair.first->disconnect(this);
            delete pair.first.data();
        }
        if (pair.second)
            delete pair.second.data();
    }
    _connections.clear();
    _syncSessionManager.clear();
    _server.reset();
}

bool SslWsServer::isListening() const
{
    return _server && _server->isListening();
}

quint16 SslWsServer::serverPort() const
{
    return isListening() ? _server->serverPort() : 0;
}

QString SslWsServer::getClientInfo(QWebSocket* socket)
{
    if (!socket)
        return QString();
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

void SslWsServer::onNewConnection()
{
    QWebSocket* socket = _server ? _server->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    const QString clientInfo = getClientInfo(socket);
    QObject* router = routerFactory() ? routerFactory()(socket, this) : nullptr;
    connect(socket, &QWebSocket::disconnected, this, &SslWsServer::socketDisconnected);
    connect(socket, &QWebSocket::sslErrors, this, &SslWsServer::onSslErrors);
    _connections.append(qMakePair(QPointer<QWebSocket>(socket), QPointer<QObject>(router)));
    qDebug().noquote() << "SslWsServer::onNewConnection: Client connected:" << clientInfo
                       << "- Number of clients connected:" << _connections.size();
    _updateNotifier.notifyIfAvailable(socket);
}

void SslWsServer::socketDisconnected()
{
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket) {
        qDebug() << "SslWsServer::socketDisconnected: Client disconnected"
                 << "- Number of clients connected:" << _connections.size();
        return;
    }
    const QString clientInfo = getClientInfo(socket);
    for (auto it = _connections.begin(); it != _connections.end();) {
        if (it->first && it->first.data() == socket) {
            if (it->second)
                it->second->deleteLater();
            it->first->deleteLater();
            it = _connections.erase(it);
        } else {
            ++it;
        }
    }
    socket->deleteLater();
    qDebug().noquote() << "SslWsServer::socketDisconnected: Client disconnected:" << clientInfo
                       << "- Number of clients connected:" << _connections.size();
}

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

void SslWsServer::on_newVersionAvailable(bool forceUpgrade)
{
    _updateNotifier.setNewVersionAvailable(forceUpgrade);
}

void SslWsServer::on_serverConnectionConfirmed()
{
    _updateNotifier.notify(_connections);
}
