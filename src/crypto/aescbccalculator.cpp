/*
 * Runs a whole message through a local CipherCalculator in one go: init, update, final, then
 * consume. The lengths are checked first, and the caller's output is assigned last, so a failure
 * at an earlier step leaves it as it was.
 */
#include "crypto/aescbccalculator.h"

#include "crypto/ciphercalculator.h"
#include "crypto/crypto.h"

AESCBCCalculator::AESCBCCalculator(const QByteArray& key)
    : AESCalculator(key, EVP_aes_256_cbc())
{ }

bool AESCBCCalculator::encryptData(
    const QByteArray& in, QByteArray& out, const QByteArray& iv) const
{
    if (iv.size() != Crypto::AES_IV_LENGTH.value(Crypto::ENCRYPTION_AES256_CBC)
        || key.size() != KeyLength)
        return false;
    CipherCalculator calculator;
    if (!calculator.encryptInit(cipher, key, iv) || !calculator.encryptUpdate(in)
        || !calculator.encryptFinal())
        return false;
    // 20 input bytes give 16 from the update and 16 from the final step, 32 in all.
    out = calculator.consume();
    return true;
}

bool AESCBCCalculator::decryptData(
    const QByteArray& in, QByteArray& out, const QByteArray& iv) const
{
    if (iv.size() != Crypto::AES_IV_LENGTH.value(Crypto::ENCRYPTION_AES256_CBC)
        || key.size() != KeyLength)
        return false;
    CipherCalculator calculator;
    // The update holds the last block back, because its padding can be judged only once no more
    // input follows; skipping the final step would lose that block.
    if (!calculator.decryptInit(cipher, key, iv) || !calculator.decryptUpdate(in)
        || !calculator.decryptFinal())
        return false;
    out = calculator.consume();
    return true;
}
