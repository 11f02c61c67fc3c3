#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSsl>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QStringList>

// TLS diagnostics: names of Qt's TLS enumerations, one-line descriptions of a cipher and
// of the option flags, a log dump of a TLS configuration and the crypto library's version;
// certificate helpers (display name, name comparison, date validity, a filter for CA lists,
// loading DER files, a line-by-line dump); and, as an object, a tracer that logs the events,
// CA certificates and peer certificates of one watched TLS socket.
//
// The static operations are reentrant. An object is used on the thread of the socket it watches;
// it does not own the socket and forgets it when the socket is destroyed.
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

    // The embedded public root CA certificate (DER).
    static const QString CA_RESOURCE_PATH;

    // Per subject attribute (organization, common name, locality, organizational unit, state or
    // province, country) its values joined with ","; the non-empty parts joined with "/".
    static QString certificateName(const QSslCertificate& certificate);
    // The same values, in the same order and letter case, for each of the six attributes.
    static bool isCertificateSameName(const QSslCertificate& a, const QSslCertificate& b);
    // Both dates set and now strictly between them.
    static bool isCertificateDateValid(const QSslCertificate& certificate);
    // Keeps every date-valid certificate and every out-of-date one whose name no earlier kept
    // certificate has; input order.
    static QList<QSslCertificate> fixedCaCertificates(const QList<QSslCertificate>& certificates);
    // Applies fixedCaCertificates to the CA certificates of the default TLS configuration.
    static void fixCaCertificates();
    // Every DER certificate of the file; empty (with a warning) when it cannot be opened.
    static QList<QSslCertificate> loadCertificate(const QString& path);
    static QList<QSslCertificate> buildCaFromResources();

    // The socket to trace (not owned) and the text in front of every line of the socket slots.
    void setWatchedSocket(QSslSocket* socket) { m_watchedSocket = socket; }
    QSslSocket* watchedSocket() const { return m_watchedSocket; }
    void setLogPrefix(const QString& prefix) { m_logPrefix = prefix; }
    QString logPrefix() const { return m_logPrefix; }
    // Sets both and connects the socket's signals to the slots below.
    void watch(QSslSocket* socket, const QString& prefix);

public slots:
    void sslSocketModeChanged(QSslSocket::SslMode sslMode);
    void sslSocketStateChanged(QAbstractSocket::SocketState socketState);
    void sslSocketHostFound();
    void sslSocketEncrypted();
    void sslSocketConnected();
    void sslSocketSslErrors(const QList<QSslError>& errors);
    void sslSocketDisconnected();
    void sslSocketPeerVerifyError(const QSslError& error);
    // "null" for a null certificate; else subject, issuer, serial, dates, version, digests and
    // one line per extension.
    QStringList dumpCertificate(const QSslCertificate& cert) const;
    void sslReadPeerCertificate(const QString& prefix);
    void sslReadPeerCertificateChain(const QString& prefix);
    void sslReadCaCertificates(const QString& prefix);

private:
    // The watched socket, or null after logging that there is none.
    QSslSocket* socketOrLog(const QString& prefix) const;

    QPointer<QSslSocket> m_watchedSocket;
    QString m_logPrefix;
};
