#pragma once

#include <QObject>
#include <QSsl>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QString>

// TLS diagnostics: names of Qt's TLS enumerations, one-line descriptions of a cipher and
// of the option flags, a log dump of a TLS configuration and the crypto library's version.
class SslUtil : public QObject
{
    Q_OBJECT
public:
    explicit SslUtil(QObject* parent = nullptr);

    static QString sslProtocolName(QSsl::SslProtocol protocol);
    static QString sslProtocolName(const QSslConfiguration& configuration);
    static QString sslPeerVerifyModeName(QSslSocket::PeerVerifyMode mode);
    static QString sslPeerVerifyModeName(const QSslConfiguration& configuration);
    static QString sslSocketModeName(QSslSocket::SslMode mode);
    static QString sslErrorName(QSslError::SslError error);
    static QString sslOptionNames(const QSslConfiguration& configuration);
    static QString sslCypherName(const QSslCipher& cipher);
    static QString opensslVersionString();
    static void qDebugSslConfiguration(
        const QString& prefix, const QSslConfiguration& configuration);
};
