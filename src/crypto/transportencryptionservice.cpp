/*
 * Turns message bodies into ciphertext and back, with the key and IV lengths taken from the tables
 * for AES-256-CBC. Both public encrypt methods copy the plaintext, reset the results, check the
 * key and then meet in encryptWithIV; they differ in where the IV comes from. decrypt follows the
 * same order and checks the IV length itself before the cipher runs.
 */
#include "crypto/transportencryptionservice.h"

#include "crypto/aescbccalculator.h"
#include "crypto/crypto.h"
#include "crypto/randomnumbergenerator.h"

namespace {

int keyLength()
{
    return Crypto::AES_KEY_LENGTH.value(Crypto::ENCRYPTION_AES256_CBC);
}

int ivLength()
{
    return Crypto::AES_IV_LENGTH.value(Crypto::ENCRYPTION_AES256_CBC);
}

bool checkKey(const QByteArray& sharedSecret, QString& error)
{
    if (sharedSecret.size() == keyLength())
        return true;
    error = QStringLiteral("Invalid sharedSecret length: %1 (expected %2)")
                .arg(sharedSecret.size())
                .arg(keyLength());
    return false;
}

} // namespace

bool TransportEncryptionService::encrypt(
    const QByteArray& plaintextIn, const QByteArray& sharedSecret, Encrypted& out, QString& error)
{
    // Shallow copy (shares the bytes): the input survives even when the caller passes one of
    // its own outputs as input.
    const QByteArray plaintext = plaintextIn;
    error = QString();
    out = Encrypted();
    if (!checkKey(sharedSecret, error))
        return false;
    // Sized first because the generator writes through the raw pointer and cannot grow the array.
    QByteArray iv(ivLength(), '\0');
    if (!RandomNumberGenerator::generateRandomBytes(
            reinterpret_cast<unsigned char*>(iv.data()), int(iv.size()))) {
        error = QStringLiteral("RAND_bytes failed while generating IV");
        return false;
    }
    return encryptWithIV(plaintext, sharedSecret, iv, out, error);
}

bool TransportEncryptionService::encryptWithExistingIV(const QByteArray& plaintextIn,
    const QByteArray& sharedSecret, const QByteArray& ivIn, Encrypted& out, QString& error)
{
    const QByteArray plaintext = plaintextIn; // shallow copies, see encrypt
    // ivIn may be the iv member of the same out that is reset below, as when a second part reuses
    // the first part's result; the copy keeps its bytes.
    const QByteArray iv = ivIn;
    error = QString();
    out = Encrypted();
    if (!checkKey(sharedSecret, error))
        return false;
    return encryptWithIV(plaintext, sharedSecret, iv, out, error);
}

// Expects a key whose length checkKey has accepted and an out already reset. The IV is stored only
// after the cipher succeeds, so a failure never returns an IV without its data.
bool TransportEncryptionService::encryptWithIV(const QByteArray& plaintext,
    const QByteArray& sharedSecret, const QByteArray& iv, Encrypted& out, QString& error)
{
    // The calculator refuses an IV that is not 16 bytes long before any cipher work.
    if (!AESCBCCalculator(sharedSecret).encryptData(plaintext, out.data, iv)) {
        out = Encrypted();
        error = QStringLiteral("AES encryptData failed (ivLen=%1, keyLen=%2)")
                    .arg(iv.size())
                    .arg(sharedSecret.size());
        return false;
    }
    out.iv = iv;
    return true;
}

bool TransportEncryptionService::decrypt(const QByteArray& ciphertextIn, const QByteArray& iv,
    const QByteArray& sharedSecret, QByteArray& plaintext, QString& error)
{
    const QByteArray ciphertext = ciphertextIn; // shallow copy, see encrypt
    error = QString();
    plaintext = QByteArray();
    if (!checkKey(sharedSecret, error))
        return false;
    if (iv.size() != ivLength()) {
        error
            = QStringLiteral("Invalid IV length: %1 (expected %2)").arg(iv.size()).arg(ivLength());
        return false;
    }
    if (!AESCBCCalculator(sharedSecret).decryptData(ciphertext, plaintext, iv)) {
        // Drops anything the cipher may have written before it failed, since wrong padding shows
        // only at the last block.
        plaintext = QByteArray();
        error = QStringLiteral("AES decryptData failed");
        return false;
    }
    return true;
}
