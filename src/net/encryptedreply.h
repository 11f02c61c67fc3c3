#pragma once

#include <QByteArray>
#include <QString>

// The reader of one encrypted reply: the Base64 IV of the "X-Transport-IV" header and the JSON
// body {"data": Base64 ciphertext}, decrypted with the session's transport key. Pure: no
// network, no session, nothing logged but the outcome, and the plaintext never.
class EncryptedReply
{
public:
    EncryptedReply() = delete;

    // The IV of a header value; empty when the header is missing.
    static QByteArray ivFromHeader(const QByteArray& header);

    // True with the (non-empty) plaintext, or false with one error text: "Missing
    // X-Transport-IV", the decryption's message or "Empty decrypted payload".
    static bool decrypt(const QByteArray& ivHeader, const QByteArray& body,
        const QByteArray& sharedSecret, QByteArray& plaintext, QString& error);
};
