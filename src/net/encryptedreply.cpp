#include "net/encryptedreply.h"

#include "crypto/transportencryptionservice.h"
#include "model/encryptedresponseato.h"

#include <QDebug>

QByteArray EncryptedReply::ivFromHeader(const QByteArray& header)
{
    if (header.isEmpty())
        return QByteArray();
    return QByteArray::fromBase64(header);
}

bool EncryptedReply::decrypt(const QByteArray& ivHeader, const QByteArray& body,
    const QByteArray& sharedSecret, QByteArray& plaintext, QString& error)
{
    plaintext = QByteArray();
    error = QString();
    const QByteArray iv = ivFromHeader(ivHeader);
    if (iv.isEmpty()) {
        error = QStringLiteral("Missing X-Transport-IV");
        return false;
    }
    EncryptedResponseATO ato;
    if (body.isEmpty() || !ato.loadJsonDocument(body))
        qWarning("Failed to load");
    qInfo("EncryptedRequest::execute: ok");
    qInfo().noquote() << "[EncryptedRequest] RESPONSE encrypted (base64):" << ato.data();
    qInfo().noquote() << "[EncryptedRequest] RESPONSE IV (base64):"
                      << QString::fromLatin1(iv.toBase64());
    QString text;
    if (!TransportEncryptionService::decrypt(
            QByteArray::fromBase64(ato.data().toLatin1()), iv, sharedSecret, plaintext, text)) {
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
