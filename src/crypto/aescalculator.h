#ifndef ORB_CRYPTO_AESCALCULATOR_H
#define ORB_CRYPTO_AESCALCULATOR_H

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

// Common base of the one-shot AES-256 calculators. A calculator keeps its own copy of the key
// and no state between calls: every call builds and destroys its own cipher context, so one
// object serves any number of calls and calculators run on several threads at once.
//
// Every operation returns false on failure, leaves its output untouched and writes no log
// line; the callers word the messages. The key must be 32 bytes long and the IV as long as
// the mode requires, otherwise the call fails before any cipher work.
class AESCalculator
{
public:
    virtual ~AESCalculator() = default;

    virtual bool encryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const = 0;
    virtual bool decryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const = 0;

    // UTF-8 bytes of text in, ciphertext out as lower-case hexadecimal text.
    bool encryptHexString(const QString& text, QString& out, const QByteArray& iv) const;
    // Hexadecimal text in (decoded leniently: characters that are not hex digits are skipped),
    // plaintext read as UTF-8 out.
    bool decryptHexString(const QString& hex, QString& out, const QByteArray& iv) const;
    bool decryptString(const QByteArray& in, QString& out, const QByteArray& iv) const;

    static constexpr int KeyLength = 32;

protected:
    AESCalculator(const QByteArray& key, const EVP_CIPHER* cipher);
    AESCalculator(const AESCalculator&) = default;
    AESCalculator& operator=(const AESCalculator&) = default;

    QByteArray key;
    const EVP_CIPHER* cipher;
};

#endif // ORB_CRYPTO_AESCALCULATOR_H
