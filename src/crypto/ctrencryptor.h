#ifndef ORB_CRYPTO_CTRENCRYPTOR_H
#define ORB_CRYPTO_CTRENCRYPTOR_H

#include "crypto/aesencryptor.h"

namespace halvard {
namespace daemon {

// AES-256-CTR over files of locally encrypted safes: the counter block of plaintext offset o
// is the 8-byte nonce followed by o / 16 as a 64-bit big-endian number, and the keystream
// starts at byte o % 16 of that block. Nothing detects a wrong key or changed bytes.
// The constructor throws std::runtime_error unless the key has 32 bytes and the nonce 8.
class CTREncryptor : public AESEncryptor
{
public:
    CTREncryptor(const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce);

    bool init(unsigned long long offset) override;
    bool prepare(unsigned long long offset, bool encrypt) override;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_CTRENCRYPTOR_H
