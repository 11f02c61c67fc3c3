#include "net/sslutil.h"

#include "core/stringutil.h"

#include <openssl/crypto.h>

SslUtil::SslUtil(QObject* parent)
    : QObject(parent)
{ }

QString SslUtil::sslProtocolName(QSsl::SslProtocol protocol)
{
    switch (int(protocol)) {
    case -1:
        return QStringLiteral("UnknownProtocol");
    case 2:
        return QStringLiteral("TlsV1_2");
    case 3:
        return QStringLiteral("AnyProtocol");
    case 4:
        return QStringLiteral("SecureProtocols");
    case 7:
        return QStringLiteral("TlsV1_2OrLater");
    case 12:
        return QStringLiteral("TlsV1_3");
    default:
        return QStringLiteral("Unknown(%1)").arg(int(protocol));
    }
}

QString SslUtil::sslProtocolName(const QSslConfiguration& configuration)
{
    if (configuration.isNull())
        return QString();
    return sslProtocolName(configuration.protocol());
}

QString SslUtil::sslPeerVerifyModeName(QSslSocket::PeerVerifyMode mode)
{
    switch (int(mode)) {
    case 0:
        return QStringLiteral("VerifyNone");
    case 1:
        return QStringLiteral("QueryPeer");
    case 2:
        return QStringLiteral("VerifyPeer");
    case 3:
        return QStringLiteral("AutoVerifyPeer");
    default:
        return QStringLiteral("Undefined[%1]").arg(int(mode));
    }
}

QString SslUtil::sslPeerVerifyModeName(const QSslConfiguration& configuration)
{
    if (configuration.isNull())
        return QString();
    return sslPeerVerifyModeName(configuration.peerVerifyMode());
}

QString SslUtil::sslSocketModeName(QSslSocket::SslMode mode)
{
    switch (int(mode)) {
    case 0:
        return QStringLiteral("UnencryptedMode");
    case 1:
        return QStringLiteral("SslClientMode");
    case 2:
        return QStringLiteral("SslServerMode");
    default:
        return QStringLiteral("Undefined[%1]").arg(int(mode));
    }
}

QString SslUtil::sslErrorName(QSslError::SslError error)
{
    static const char* const names[] = { "NoError", "UnableToGetIssuerCertificate",
        "UnableToDecryptCertificateSignature", "UnableToDecodeIssuerPublicKey",
        "CertificateSignatureFailed", "CertificateNotYetValid", "CertificateExpired",
        "InvalidNotBeforeField", "InvalidNotAfterField", "SelfSignedCertificate",
        "SelfSignedCertificateInChain", "UnableToGetLocalIssuerCertificate",
        "UnableToVerifyFirstCertificate", "CertificateRevoked", "InvalidCaCertificate",
        "PathLengthExceeded", "InvalidPurpose", "CertificateUntrusted", "CertificateRejected",
        "SubjectIssuerMismatch", "AuthorityIssuerSerialNumberMismatch", "NoPeerCertificate",
        "HostNameMismatch", "NoSslSupport", "CertificateBlacklisted" };
    const int value = int(error);
    if (value == -1)
        return QStringLiteral("UnspecifiedError");
    if (value >= 0 && value < int(sizeof(names) / sizeof(names[0])))
        return QString::fromLatin1(names[value]);
    return QStringLiteral("Unknown(%1)").arg(value);
}

QString SslUtil::sslOptionNames(const QSslConfiguration& configuration)
{
    static const struct
    {
        QSsl::SslOption flag;
        const char* name;
    } options[] = {
        { QSsl::SslOptionDisableEmptyFragments, "SslOptionDisableEmptyFragments" },
        { QSsl::SslOptionDisableSessionTickets, "SslOptionDisableSessionTickets" },
        { QSsl::SslOptionDisableCompression, "SslOptionDisableCompression" },
        { QSsl::SslOptionDisableServerNameIndication, "SslOptionDisableServerNameIndication" },
        { QSsl::SslOptionDisableLegacyRenegotiation, "SslOptionDisableLegacyRenegotiation" },
        { QSsl::SslOptionDisableSessionSharing, "SslOptionDisableSessionSharing" },
        { QSsl::SslOptionDisableSessionPersistence, "SslOptionDisableSessionPersistence" },
    };
    QStringList names;
    for (const auto& option : options) {
        if (configuration.testSslOption(option.flag))
            names << QString::fromLatin1(option.name);
    }
    return names.join(QLatin1Char(','));
}

QString SslUtil::sslCypherName(const QSslCipher& cipher)
{
    if (cipher.isNull())
        return QString();
    return cipher.name() + QStringLiteral("[") + QStringLiteral("protocol:")
        + cipher.protocolString() + QStringLiteral(",") + QStringLiteral("keyexcmeth:")
        + cipher.keyExchangeMethod() + QStringLiteral(",") + QStringLiteral("authmeth:")
        + cipher.authenticationMethod() + QStringLiteral(",") + QStringLiteral("encmeth:")
        + cipher.encryptionMethod() + QStringLiteral(",") + QStringLiteral("suppbits:")
        + QString::number(cipher.supportedBits()) + QStringLiteral(",")
        + QStringLiteral("usedbits:") + QString::number(cipher.usedBits()) + QStringLiteral("]");
}

QString SslUtil::opensslVersionString()
{
    auto part = [](int selector) {
        const char* text = OpenSSL_version(selector);
        return text ? QString::fromUtf8(text) : QString();
    };
    return QStringLiteral("%1 [%2;%3;%4;%5]")
        .arg(part(OPENSSL_VERSION), part(OPENSSL_BUILT_ON), part(OPENSSL_PLATFORM),
            part(OPENSSL_DIR), part(OPENSSL_CFLAGS));
}

void SslUtil::qDebugSslConfiguration(const QString& prefix, const QSslConfiguration& configuration)
{
    const QByteArray pre = prefix.toLocal8Bit();
    auto q = [](const QString& text) { return StringUtil::quote(text).toLocal8Bit(); };
    qInfo("%scurrent protocol: %s", pre.constData(), q(sslProtocolName(configuration)).constData());
    qInfo("%sssl options: %s", pre.constData(), q(sslOptionNames(configuration)).constData());
    qInfo("%speer verify mode: %s", pre.constData(),
        q(sslPeerVerifyModeName(configuration)).constData());
    qInfo("%scurrent cipher: %s", pre.constData(),
        q(sslCypherName(configuration.sessionCipher())).constData());
    const QList<QSslCipher> ciphers = configuration.ciphers();
    for (int i = 0; i < ciphers.size(); ++i) {
        qInfo("%sconnection cipher[%d]: %s", pre.constData(), i,
            q(sslCypherName(ciphers.at(i))).constData());
    }
    qInfo("%speer verify depth: %d", pre.constData(), configuration.peerVerifyDepth());
}
