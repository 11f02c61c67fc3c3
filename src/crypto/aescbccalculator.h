#ifndef ORB_CRYPTO_AESCBCCALCULATOR_H
#define ORB_CRYPTO_AESCBCCALCULATOR_H

#include "crypto/aescalculator.h"

// AES-256-CBC with PKCS#7 padding: the ciphertext is the input rounded up to the next
// multiple of 16 bytes (a whole padding block when the input already is one). Decryption
// checks and removes the padding and fails on bad padding or a partial last block.
// Key: 32 bytes; IV: 16 bytes.
class AESCBCCalculator : public AESCalculator
{
public:
    explicit AESCBCCalculator(const QByteArray& key);

    bool encryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const override;
    bool decryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const override;
};

#endif // ORB_CRYPTO_AESCBCCALCULATOR_H
