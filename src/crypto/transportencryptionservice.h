#ifndef ORB_CRYPTO_TRANSPORTENCRYPTIONSERVICE_H
#define ORB_CRYPTO_TRANSPORTENCRYPTIONSERVICE_H

#include <QByteArray>
#include <QString>

// Encryption of request and reply bodies under the session's shared secret (the 32-byte
// transport key): AES-256-CBC with PKCS#7 padding and a 16-byte IV. Raw bytes only; base64,
// JSON and headers belong to the request layer.
//
// Each call sets error to a null text on entry and leaves it so on success; on failure it
// holds exactly one message and the outputs are empty. Checks run in this order: the key
// length, then the IV, then the cipher. Nothing is logged and the key never appears in a
// message. No shared state: calls on several threads at once need no lock.
class TransportEncryptionService
{
public:
    struct Encrypted
    {
        QByteArray iv; // the 16-byte IV that was used
        QByteArray data; // the ciphertext, a multiple of 16 bytes
    };

    TransportEncryptionService() = delete;

    // Fresh random IV. Errors: "Invalid sharedSecret length: %1 (expected %2)",
    // "RAND_bytes failed while generating IV", "AES encryptData failed (ivLen=%1, keyLen=%2)".
    static bool encrypt(const QByteArray& plaintext, const QByteArray& sharedSecret, Encrypted& out,
        QString& error);

    // The caller's IV (the file part of a multipart upload shares the IV of its JSON part).
    // Errors: the key message of encrypt, or "AES encryptData failed (ivLen=%1, keyLen=%2)"
    // (also for an IV that is not 16 bytes long).
    static bool encryptWithExistingIV(const QByteArray& plaintext, const QByteArray& sharedSecret,
        const QByteArray& iv, Encrypted& out, QString& error);

    // Errors: "Invalid sharedSecret length: %1 (expected %2)",
    // "Invalid IV length: %1 (expected %2)", "AES decryptData failed" (bad padding, a partial
    // block or an empty ciphertext).
    static bool decrypt(const QByteArray& ciphertext, const QByteArray& iv,
        const QByteArray& sharedSecret, QByteArray& plaintext, QString& error);

private:
    static bool encryptWithIV(const QByteArray& plaintext, const QByteArray& sharedSecret,
        const QByteArray& iv, Encrypted& out, QString& error);
};

#endif // ORB_CRYPTO_TRANSPORTENCRYPTIONSERVICE_H
