#include "net/encryptedreply.h"

#include "crypto/transportencryptionservice.h"
#include "model/encryptedresponseato.h"

#include <QDebug>

#include <utility>

namespace {

// Logs "<prefix> <text>" at info level as qInfo() at the caller's place (context) would, from a
// text the caller gives away: a listing's reply can be megabytes, so the line is built in the
// text's own buffer instead of another copy in a debug stream. Returns the text as it was.
QString logInfoWith(const QMessageLogContext& context, const char* prefix, QString text)
{
    const QString head = QString::fromLatin1(prefix) + QLatin1Char(' ');
    text.prepend(head);
    qt_message_output(QtInfoMsg, context, text);
    text.remove(0, head.size());
    return text;
}

} // namespace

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
    QString data;
    {
        EncryptedResponseATO ato;
        if (body.isEmpty() || !ato.loadJsonDocument(body))
            qWarning("Failed to load");
        data = ato.data();
    }
    qInfo("EncryptedRequest::execute: ok");
    data = logInfoWith(
        QMessageLogContext(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, "default"),
        "[EncryptedRequest] RESPONSE encrypted (base64):", std::move(data));
    qInfo().noquote() << "[EncryptedRequest] RESPONSE IV (base64):"
                      << QString::fromLatin1(iv.toBase64());
    QByteArray ciphertext = data.toLatin1();
    data = QString();
    ciphertext = QByteArray::fromBase64(ciphertext);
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
