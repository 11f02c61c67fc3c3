/*
 * Sends both directions through run(), which differs only in the CipherCalculator calls it picks.
 * Lengths are checked before any cipher work, and the output is assigned last.
 */
#include "crypto/aesgcmcalculator.h"

#include "crypto/ciphercalculator.h"
#include "crypto/crypto.h"

AESGCMCalculator::AESGCMCalculator(const QByteArray& key)
    : AESCalculator(key, EVP_aes_256_gcm())
{ }

bool AESGCMCalculator::encryptData(
    const QByteArray& in, QByteArray& out, const QByteArray& iv) const
{
    return run(true, in, out, iv);
}

bool AESGCMCalculator::decryptData(
    const QByteArray& in, QByteArray& out, const QByteArray& iv) const
{
    return run(false, in, out, iv);
}

bool AESGCMCalculator::run(
    bool encrypt, const QByteArray& in, QByteArray& out, const QByteArray& iv) const
{
    if (iv.size() != Crypto::AES_IV_LENGTH.value(Crypto::ENCRYPTION_AES256_GCM)
        || key.size() != KeyLength)
        return false;
    CipherCalculator calculator;
    // No final step: the tag is neither made nor checked (see the class comment).
    const bool ok = encrypt
        ? calculator.encryptInit(cipher, key, iv) && calculator.encryptUpdate(in)
        : calculator.decryptInit(cipher, key, iv) && calculator.decryptUpdate(in);
    if (!ok)
        return false;
    QByteArray result = calculator.consume();
    // GCM holds no bytes back, so the update alone must return as many bytes as went in; another
    // count is treated as a failure.
    if (result.size() != in.size())
        return false;
    // The result was gathered in a separate buffer, so in and out may be the same object.
    out = std::move(result);
    return true;
}
