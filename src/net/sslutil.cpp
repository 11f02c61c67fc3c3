/*
 * Turns Qt's TLS values into log text, thins out outdated CA certificates and logs what happens on
 * a watched socket. After watch() the socket's signals drive the handlers, which extend the log
 * prefix and pass it to three readers; handlers and readers alike take the socket from
 * m_watchedSocket and must cope with null. The CA functions stand apart from this: they work on
 * Qt's process-wide default configuration, so they belong before the creation of the sockets that
 * should use the result. Watching is not passive, since the socket is closed as soon as its
 * handshake has been logged.
 */
#include "net/sslutil.h"

#include "core/stringutil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificateExtension>

#include <openssl/crypto.h>

namespace {

// Used as a temporary among the arguments of qInfo, the returned array lives until that statement
// ends, so the pointer from constData() holds for the %s. Storing that pointer for a later
// statement would leave it dangling.
QByteArray quoted(const QString& text)
{
    return StringUtil::quote(text).toLocal8Bit();
}

// The subject attributes that make a certificate's name, in order.
const QSslCertificate::SubjectInfo kNameAttributes[]
    = { QSslCertificate::Organization, QSslCertificate::CommonName, QSslCertificate::LocalityName,
          QSslCertificate::OrganizationalUnitName, QSslCertificate::StateOrProvinceName,
          QSslCertificate::CountryName };

// The values of one attribute in the certificate's own order (Qt lists a repeated attribute
// last value first).
QStringList valuesOf(const QStringList& qtOrder)
{
    QStringList values;
    for (auto it = qtOrder.crbegin(); it != qtOrder.crend(); ++it)
        values << *it;
    return values;
}

// An attribute that the certificate lacks gives an empty list. certificateName then leaves the
// attribute out, and isCertificateSameName takes two certificates that both lack it as equal in
// this respect.
QStringList subjectValues(const QSslCertificate& certificate, QSslCertificate::SubjectInfo info)
{
    return valuesOf(certificate.subjectInfo(info));
}

// Gives for example 'The certificate has expired'[enum:6]. The number identifies the error even
// where Qt's text is translated, and sslErrorName maps it to the enumerator's name.
QString errorText(const QSslError& error)
{
    return QLatin1Char('\'') + error.errorString() + QLatin1Char('\'')
        + QStringLiteral("[enum:%1]").arg(int(error.error()));
}

// Keeps the order of the list; no errors give an empty string.
QString errorTexts(const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& error : errors)
        texts << errorText(error);
    return texts.join(QLatin1Char(','));
}

} // namespace

const QString SslUtil::CA_RESOURCE_PATH = QStringLiteral(":/res/cert/root-ca.cer");

SslUtil::SslUtil(QObject* parent)
    : QObject(parent)
{ }

// Switches on the integer, so a protocol without a case still gives usable text: 0 becomes
// "Unknown(0)". The case numbers have to agree with QSsl::SslProtocol of the Qt in use, and the
// compiler can't check that as it would with enumerators.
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

// Empty text stands for a null configuration, as distinct from "UnknownProtocol", which a real
// configuration gives when its protocol is -1.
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

// An unlisted mode keeps its number here, so 5 gives "Undefined[5]", whereas sslSocketModeChanged
// logs a plain "UndefinedMode" for it.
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

// The enum value is the index into the table, so the entries must stay in enum order; an insertion
// in the middle would shift the names after it. The value -1 is handled before the lookup because
// it can't be an index. With 25 entries, 6 gives "CertificateExpired", 24 is the last named value
// and 25 gives "Unknown(25)".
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

// Tests the options one by one and lists those that are set, in table order and not in the order
// they were set. An option that has no row in the table goes unreported, and empty text means that
// none of the listed ones is set.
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

// The result has the form
// name[protocol:...,keyexcmeth:...,authmeth:...,encmeth:...,suppbits:...,usedbits:...]. A null
// cipher, which is what a socket reports as its session cipher before the handshake is complete,
// gives empty text.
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
    // OpenSSL_version asks the library that is loaded at run time, so the text can differ from the
    // version of the headers used to build. The null test keeps a missing text from reaching the
    // conversion.
    auto part = [](int selector) {
        const char* text = OpenSSL_version(selector);
        return text ? QString::fromUtf8(text) : QString();
    };
    // All five texts go into one arg() call, which fills the places in a single pass. With chained
    // calls, a "%2" inside the build flags or a path would be taken for a place still to be
    // filled.
    return QStringLiteral("%1 [%2;%3;%4;%5]")
        .arg(part(OPENSSL_VERSION), part(OPENSSL_BUILT_ON), part(OPENSSL_PLATFORM),
            part(OPENSSL_DIR), part(OPENSSL_CFLAGS));
}

// Writes at info level through qInfo, so filters that silence debug messages don't hide it. A null
// configuration is accepted: protocol and verify mode are then logged as quoted empty text.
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
    // These are the ciphers the configuration permits, in its own order, while the session cipher
    // logged before is the one in use, if there is one.
    const QList<QSslCipher> ciphers = configuration.ciphers();
    for (int i = 0; i < ciphers.size(); ++i) {
        qInfo("%sconnection cipher[%d]: %s", pre.constData(), i,
            q(sslCypherName(ciphers.at(i))).constData());
    }
    qInfo("%speer verify depth: %d", pre.constData(), configuration.peerVerifyDepth());
}

// Builds a readable name for the log in the order of kNameAttributes: organization "Example",
// common name "Root A" and country "US" give "Example/Root A/US". Skipped attributes leave no gap,
// so different subjects can yield the same text; comparisons therefore go through
// isCertificateSameName.
QString SslUtil::certificateName(const QSslCertificate& certificate)
{
    QStringList parts;
    for (QSslCertificate::SubjectInfo attribute : kNameAttributes) {
        const QString part = subjectValues(certificate, attribute).join(QLatin1Char(','));
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(QLatin1Char('/'));
}

// Compares attribute by attribute and value by value, so "X" as organization never equals "X" as
// organizational unit, and a repeated attribute must have the same values in the same order. Keys,
// issuer and serial number play no part: a renewed certificate counts as having the same name as
// its predecessor.
bool SslUtil::isCertificateSameName(const QSslCertificate& a, const QSslCertificate& b)
{
    for (QSslCertificate::SubjectInfo attribute : kNameAttributes) {
        if (subjectValues(a, attribute) != subjectValues(b, attribute))
            return false;
    }
    return true;
}

// Looks at the validity period alone, not at signature or trust. Both bounds are exclusive, so a
// certificate is not yet valid at the exact moment of its effective date. A null certificate has
// no valid dates and gives false.
bool SslUtil::isCertificateDateValid(const QSslCertificate& certificate)
{
    const QDateTime effective = certificate.effectiveDate();
    const QDateTime expiry = certificate.expiryDate();
    if (!effective.isValid() || !expiry.isValid())
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now > effective && now < expiry;
}

// Certificates within their dates are kept in input order, even several of one name. One outside
// its dates is kept only if no certificate kept so far has its name. Input A valid, A expired, B
// expired, B expired gives A valid and the first B: the expired A finds its name taken, the first
// B doesn't, the second B does. So 4 go in and 2 come out, and a name is never lost altogether.
QList<QSslCertificate> SslUtil::fixedCaCertificates(const QList<QSslCertificate>& certificates)
{
    qInfo("OpenSslFix::fixCaCertificates: number of certificates in: %lld",
        static_cast<long long>(certificates.size()));
    QList<QSslCertificate> kept;
    for (const QSslCertificate& certificate : certificates) {
        const QByteArray name = quoted(certificateName(certificate));
        if (isCertificateDateValid(certificate)) {
            kept << certificate;
            qInfo("SslUtil::fixCaCertificates: add valid: %s", name.constData());
            continue;
        }
        qInfo("SslUtil::fixCaCertificates: invalid: %s", name.constData());
        // The search covers only what has been kept up to this point, so the order of the input
        // influences the result.
        bool nameTaken = false;
        for (const QSslCertificate& other : kept) {
            if (isCertificateSameName(other, certificate)) {
                nameTaken = true;
                break;
            }
        }
        if (nameTaken) {
            qInfo("SslUtil::fixCaCertificates: no add invalid: %s", name.constData());
        } else {
            kept << certificate;
            qInfo("SslUtil::fixCaCertificates: add invalid: %s", name.constData());
        }
    }
    qInfo("OpenSslFix::fixCaCertificates: number of certificates out: %lld",
        static_cast<long long>(kept.size()));
    return kept;
}

// defaultConfiguration() returns a copy, so the change takes effect only once it is set back.
// Sockets created later start from the new list; connections that already exist keep theirs.
void SslUtil::fixCaCertificates()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(fixedCaCertificates(configuration.caCertificates()));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Expects DER; a PEM file opens well but yields no certificates. The caller gets an empty list
// both when the file can't be opened and when nothing in it could be decoded, and only the log
// tells the two apart, with a warning for the first and a count of 0 for the second.
QList<QSslCertificate> SslUtil::loadCertificate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Unable to open %s (error: %s)", path.toLocal8Bit().constData(),
            file.errorString().toLocal8Bit().constData());
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromDevice(&file, QSsl::Der);
    // The position shows how far reading got in the file, so it has to be taken before close().
    qInfo("Loaded certs from %s : %lld (pos: %lld)", path.toLocal8Bit().constData(),
        static_cast<long long>(certificates.size()), static_cast<long long>(file.pos()));
    file.close();
    return certificates;
}

// Only loads and returns the certificates; adding them to a configuration is up to the caller.
QList<QSslCertificate> SslUtil::buildCaFromResources()
{
    return loadCertificate(CA_RESOURCE_PATH);
}

// Socket and prefix are set before the signals are connected, because the handlers work from
// m_watchedSocket and m_logPrefix and not from the signal's sender. A null socket is allowed and
// ends the call after both have been passed on, with nothing connected. Qt drops the connections
// when either the socket or this object is destroyed.
void SslUtil::watch(QSslSocket* socket, const QString& prefix)
{
    setWatchedSocket(socket);
    setLogPrefix(prefix);
    if (!socket)
        return;
    connect(socket, &QSslSocket::modeChanged, this, &SslUtil::sslSocketModeChanged);
    connect(socket, &QAbstractSocket::stateChanged, this, &SslUtil::sslSocketStateChanged);
    connect(socket, &QAbstractSocket::hostFound, this, &SslUtil::sslSocketHostFound);
    connect(socket, &QSslSocket::encrypted, this, &SslUtil::sslSocketEncrypted);
    connect(socket, &QAbstractSocket::connected, this, &SslUtil::sslSocketConnected);
    connect(socket, &QSslSocket::sslErrors, this, &SslUtil::sslSocketSslErrors);
    connect(socket, &QAbstractSocket::disconnected, this, &SslUtil::sslSocketDisconnected);
    connect(socket, &QSslSocket::peerVerifyError, this, &SslUtil::sslSocketPeerVerifyError);
}

// Returns null when there is no watched socket, and leaves a line in the log so that the missing
// details are explained there. Callers have to test the result before using it.
QSslSocket* SslUtil::socketOrLog(const QString& prefix) const
{
    if (!m_watchedSocket)
        qInfo("%sno watched socket", prefix.toLocal8Bit().constData());
    return m_watchedSocket.data();
}

void SslUtil::sslSocketModeChanged(QSslSocket::SslMode sslMode)
{
    const char* name = "UndefinedMode";
    switch (int(sslMode)) {
    case 0:
        name = "UnencryptedMode";
        break;
    case 1:
        name = "SslClientMode";
        break;
    case 2:
        name = "SslServerMode";
        break;
    default:
        break;
    }
    qInfo("%smode_changed: %s", m_logPrefix.toLocal8Bit().constData(), name);
}

// The state value is the index into the table, which follows the order of
// QAbstractSocket::SocketState: 3 gives "ConnectedState". The range test keeps an unlisted value
// from reading past the end.
void SslUtil::sslSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    static const char* const names[] = { "UnconnectedState", "HostLookupState", "ConnectingState",
        "ConnectedState", "BoundState", "ListeningState", "ClosingState" };
    const int value = int(socketState);
    const char* name = (value >= 0 && value < int(sizeof(names) / sizeof(names[0])))
        ? names[value]
        : "UndefinedState";
    qInfo("%sstate_changed: %s", m_logPrefix.toLocal8Bit().constData(), name);
}

void SslUtil::sslSocketHostFound()
{
    qInfo("%shost found", m_logPrefix.toLocal8Bit().constData());
}

// Runs when the handshake is complete, so cipher and peer certificates are available here. The
// readers get the prefix with "encrypted: " appended: with the prefix "A: " the CA line begins "A:
// encrypted: ca certificates:", which tells it from the same line logged by the other handlers.
void SslUtil::sslSocketEncrypted()
{
    const QByteArray pre = m_logPrefix.toLocal8Bit();
    qInfo("%sencrypted", pre.constData());
    QSslSocket* socket = socketOrLog(m_logPrefix);
    if (!socket)
        return;
    qInfo("%sencrypted: socket mode: %s", pre.constData(),
        quoted(sslSocketModeName(socket->mode())).constData());
    const QString readerPrefix = m_logPrefix + QStringLiteral("encrypted: ");
    sslReadCaCertificates(readerPrefix);
    sslReadPeerCertificate(readerPrefix);
    sslReadPeerCertificateChain(readerPrefix);
    qInfo("%sencrypted: session cipher: %s", pre.constData(),
        quoted(sslCypherName(socket->sessionCipher())).constData());
    // Closing comes last because the lines above still read from the socket. It also means that a
    // watched socket serves to inspect a handshake and not to carry data afterwards.
    socket->close();
}

// Runs when the TCP connection stands. With an encrypted connection the handshake normally follows
// later, so the readers usually report no peer certificate or chain at this stage; comparing with
// the "encrypted: " lines shows what the handshake added.
void SslUtil::sslSocketConnected()
{
    const QByteArray pre = m_logPrefix.toLocal8Bit();
    qInfo("%sconnected", pre.constData());
    QSslSocket* socket = socketOrLog(m_logPrefix);
    if (!socket)
        return;
    qInfo("%sconnected: socket mode: %s", pre.constData(),
        quoted(sslSocketModeName(socket->mode())).constData());
    const QString readerPrefix = m_logPrefix + QStringLiteral("connected: ");
    sslReadCaCertificates(readerPrefix);
    sslReadPeerCertificate(readerPrefix);
    sslReadPeerCertificateChain(readerPrefix);
}

// Only logs. It doesn't call ignoreSslErrors(), so whether the handshake goes on is left to the
// socket's verify mode and to other handlers. The errors are logged before the socket is looked
// up, so they appear even when there is none.
void SslUtil::sslSocketSslErrors(const QList<QSslError>& errors)
{
    const QByteArray pre = m_logPrefix.toLocal8Bit();
    qInfo("%sssl_errors[%lld]: %s", pre.constData(), static_cast<long long>(errors.size()),
        quoted(errorTexts(errors)).constData());
    QSslSocket* socket = socketOrLog(m_logPrefix);
    if (!socket)
        return;
    qInfo("%sssl_errors: socket mode: %s", pre.constData(),
        quoted(sslSocketModeName(socket->mode())).constData());
    const QString readerPrefix = m_logPrefix + QStringLiteral("ssl_errors: ");
    sslReadCaCertificates(readerPrefix);
    sslReadPeerCertificate(readerPrefix);
    sslReadPeerCertificateChain(readerPrefix);
}

// Also reached as a result of the close() in sslSocketEncrypted; closing once more here covers
// connections that the peer ended.
void SslUtil::sslSocketDisconnected()
{
    qInfo("%sdisconnected", m_logPrefix.toLocal8Bit().constData());
    if (QSslSocket* socket = socketOrLog(m_logPrefix))
        socket->close();
}

// Qt can emit this several times during one handshake, one error at a time, before sslErrors
// delivers the collected list, so the same error may show up twice in the log.
void SslUtil::sslSocketPeerVerifyError(const QSslError& error)
{
    qInfo("%speer verify error: %s", m_logPrefix.toLocal8Bit().constData(),
        quoted(errorText(error)).constData());
}

// Returns one line of text per item so that callers can put their own prefix before each. A null
// certificate gives the single line "null", so the result is never empty. Several values of one
// attribute are joined by commas, and a missing attribute shows as ''.
QStringList SslUtil::dumpCertificate(const QSslCertificate& cert) const
{
    if (cert.isNull())
        return { QStringLiteral("null") };
    auto subject = [&](QSslCertificate::SubjectInfo info) {
        return subjectValues(cert, info).join(QLatin1Char(','));
    };
    auto issuer = [&](QSslCertificate::SubjectInfo info) {
        return valuesOf(cert.issuerInfo(info)).join(QLatin1Char(','));
    };
    QStringList lines;
    // The "sn" lines hold the serialNumber attribute of the subject or issuer name, which is not
    // the certificate's own serial number; that one is on the "snr" line. Digests are raw bytes
    // and need toHex() to be printable.
    lines
        << QStringLiteral("subject:   O: '%1'").arg(subject(QSslCertificate::Organization))
        << QStringLiteral("subject:  CN: '%1'").arg(subject(QSslCertificate::CommonName))
        << QStringLiteral("subject:  OU: '%1'")
               .arg(subject(QSslCertificate::OrganizationalUnitName))
        << QStringLiteral("subject:   C: '%1'").arg(subject(QSslCertificate::CountryName))
        << QStringLiteral("subject:  sn: '%1'").arg(subject(QSslCertificate::SerialNumber))
        << QStringLiteral("subject: dea: '%1'").arg(subject(QSslCertificate::EmailAddress))
        << QStringLiteral("issuer:    O: '%1'").arg(issuer(QSslCertificate::Organization))
        << QStringLiteral("issuer:   CN: '%1'").arg(issuer(QSslCertificate::CommonName))
        << QStringLiteral("issuer:   OU: '%1'").arg(issuer(QSslCertificate::OrganizationalUnitName))
        << QStringLiteral("issuer:    C: '%1'").arg(issuer(QSslCertificate::CountryName))
        << QStringLiteral("issuer:   sn: '%1'").arg(issuer(QSslCertificate::SerialNumber))
        << QStringLiteral("issuer:  dea: '%1'").arg(issuer(QSslCertificate::EmailAddress))
        << QStringLiteral("snr:  '%1'").arg(QString::fromLatin1(cert.serialNumber().toHex()))
        << QStringLiteral("eff:  '%1'").arg(cert.effectiveDate().toString(Qt::TextDate))
        << QStringLiteral("exp:  '%1'").arg(cert.expiryDate().toString(Qt::TextDate))
        << QStringLiteral("ver:  '%1'").arg(QString::fromLatin1(cert.version()))
        << QStringLiteral("md5:  '%1'")
               .arg(QString::fromLatin1(cert.digest(QCryptographicHash::Md5).toHex()))
        << QStringLiteral("sha1: '%1'")
               .arg(QString::fromLatin1(cert.digest(QCryptographicHash::Sha1).toHex()));
    // The five values are filled in by a single arg() call, so a percent sign in an extension's
    // value can't be mistaken for a place marker. A value that is a map has no text form in
    // QVariant and shows as empty.
    for (const QSslCertificateExtension& extension : cert.extensions()) {
        lines << QStringLiteral("ext: oid:'%1' name:'%2' value:'%3' crit:%4 supp:%5")
                     .arg(extension.oid(), extension.name(), extension.value().toString(),
                         QString::number(extension.isCritical() ? 1 : 0),
                         QString::number(extension.isSupported() ? 1 : 0));
    }
    return lines;
}

// Logs only the number of CA certificates, since the full list can run to many entries.
void SslUtil::sslReadCaCertificates(const QString& prefix)
{
    QSslSocket* socket = socketOrLog(prefix);
    if (!socket)
        return;
    qInfo("%sca certificates: %lld", prefix.toLocal8Bit().constData(),
        static_cast<long long>(socket->sslConfiguration().caCertificates().size()));
}

// START and END are logged on every path, also without a socket or certificate, so that a reader
// of the log can tell where the block ends.
void SslUtil::sslReadPeerCertificate(const QString& prefix)
{
    const QByteArray pre = prefix.toLocal8Bit();
    qInfo("%sread peer certificate: START", pre.constData());
    if (QSslSocket* socket = socketOrLog(prefix)) {
        const QSslCertificate peer = socket->peerCertificate();
        if (peer.isNull()) {
            qInfo("%sno peer certificate", pre.constData());
        } else {
            for (const QString& line : dumpCertificate(peer))
                qInfo("%speer certificate: %s", pre.constData(), quoted(line).constData());
        }
    }
    qInfo("%sread peer certificate: END", pre.constData());
}

// Dumps each certificate of the chain and then has Qt verify the chain again. The outcome goes to
// the log alone and has no effect on the connection.
void SslUtil::sslReadPeerCertificateChain(const QString& prefix)
{
    const QByteArray pre = prefix.toLocal8Bit();
    qInfo("%sread peer certificate chain: START", pre.constData());
    if (QSslSocket* socket = socketOrLog(prefix)) {
        const QList<QSslCertificate> chain = socket->peerCertificateChain();
        if (chain.isEmpty()) {
            qInfo("%sno peer certificate chain", pre.constData());
        } else {
            const long long size = chain.size();
            qInfo("%speer certificate chain size: %lld", pre.constData(), size);
            // Positions are logged from 1, so in a chain of three the first lines carry
            // "chain[1of3]". Qt puts the peer's own certificate first, followed by its issuers.
            for (int i = 0; i < chain.size(); ++i) {
                for (const QString& line : dumpCertificate(chain.at(i))) {
                    qInfo("%speer certificate chain[%dof%lld]: %s", pre.constData(), i + 1, size,
                        quoted(line).constData());
                }
            }
            // No host name is passed, so a certificate issued for another host doesn't count as an
            // error here, although the handshake itself may have reported it.
            const QList<QSslError> errors = QSslCertificate::verify(chain);
            qInfo("%sverify peer certificate chain: %lld errors", pre.constData(),
                static_cast<long long>(errors.size()));
            if (!errors.isEmpty()) {
                qInfo("%sverify peer certificate chain: ssl_errors[%lld]: %s", pre.constData(),
                    static_cast<long long>(errors.size()), quoted(errorTexts(errors)).constData());
            }
        }
    }
    qInfo("%sread peer certificate chain: END", pre.constData());
}
