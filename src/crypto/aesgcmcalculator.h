#ifndef ORB_CRYPTO_AESGCMCALCULATOR_H
#define ORB_CRYPTO_AESGCMCALCULATOR_H

#include "crypto/aescalculator.h"

// AES-256-GCM used as a stream cipher: the output is the input XORed with the GCM keystream
// of a 96-bit IV (counter blocks IV || 2, 3, 4, ... big-endian), exactly as long as the input,
// so encryption and decryption are the same operation.
//
// No authentication tag is produced, stored or checked. That is deliberate: the name table of
// locally encrypted folders stores exactly these tag-less ciphertexts, and files written that
// way must stay readable. Do not use this calculator where integrity matters.
// Key: 32 bytes; IV: 12 bytes.
class AESGCMCalculator : public AESCalculator
{
public:
    explicit AESGCMCalculator(const QByteArray& key);

    bool encryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const override;
    bool decryptData(const QByteArray& in, QByteArray& out, const QByteArray& iv) const override;

private:
    bool run(bool encrypt, const QByteArray& in, QByteArray& out, const QByteArray& iv) const;
};

#endif // ORB_CRYPTO_AESGCMCALCULATOR_H
