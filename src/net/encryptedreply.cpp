/*
 * Turns a reply's IV header and JSON body into plaintext. The IV is checked before the body is
 * parsed, then the ciphertext is decrypted, and an empty result counts as a failure. The caller
 * supplies the secret, and no state is kept between calls.
 */
#include "net/encryptedreply.h"

#include "core/utf8log.h"
#include "crypto/transportencryptionservice.h"
#include "model/encryptedresponseato.h"

#include <QDebug>

#include <utility>

QByteArray EncryptedReply::ivFromHeader(const QByteArray& header)
{
    if (header.isEmpty())
        return QByteArray();
    return QByteArray::fromBase64(header);
}

bool EncryptedReply::decrypt(const QByteArray& ivHeader, const QByteArray& body,
    const QByteArray& sharedSecret, QByteArray& plaintext, QString& error)
{
    // Both outputs are cleared first, so nothing from an earlier call survives a failure.
    plaintext = QByteArray();
    error = QString();
    const QByteArray iv = ivFromHeader(ivHeader);
    if (iv.isEmpty()) {
        error = QStringLiteral("Missing X-Transport-IV");
        return false;
    }
    // A listing's reply can be megabytes: its base64 text is held once, as Latin-1 bytes
    // behind the log line's head, logged from there and decoded in place.
    static const QByteArray head("[EncryptedRequest] RESPONSE encrypted (base64): ");
    QByteArray line;
    {
        // This block ends the life of the parsed reply and its UTF-16 text before the line is
        // logged and decoded.
        EncryptedResponseATO ato;
        // A body that cannot be loaded does not end the call; the decryption below decides the
        // outcome.
        if (body.isEmpty() || !ato.loadJsonDocument(body))
            qWarning("Failed to load");
        const QString data = ato.data();
        line.reserve(head.size() + data.size());
        line.append(head);
        // Slices keep each temporary small: 150,000 characters take three passes of 65,536, 65,536
        // and 18,928.
        constexpr qsizetype piece = 64 * 1024;
        for (qsizetype at = 0; at < data.size(); at += piece)
            line.append(QStringView(data).mid(at, piece).toLatin1());
    }
    qInfo("EncryptedRequest::execute: ok");
    // At info level, as qInfo() here would log it.
    Utf8Log::output(QtInfoMsg,
        QMessageLogContext(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, "default"),
        line);
    qInfo().noquote() << "[EncryptedRequest] RESPONSE IV (base64):"
                      << QString::fromLatin1(iv.toBase64());
    line.remove(0, head.size());
    // Moving the buffer lets Qt decode in place, so line must not be read afterwards.
    const QByteArray ciphertext = QByteArray::fromBase64Encoding(std::move(line)).decoded;
    QString text;
    if (!TransportEncryptionService::decrypt(ciphertext, iv, sharedSecret, plaintext, text)) {
        plaintext = QByteArray();
        error = text.isEmpty() ? QStringLiteral("Decryption failed") : text;
        return false;
    }
    if (plaintext.isEmpty()) {
        error = QStringLiteral("Empty decrypted payload");
        return false;
    }
    return true;
}
