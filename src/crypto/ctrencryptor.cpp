/*
 * Supplies the two positioning steps for AESEncryptor's restart: init() writes the block number
 * into the IV, and prepare() skips to the byte within that block. For offset 40 the block is 2 and
 * 8 keystream bytes are skipped.
 */
#include "crypto/ctrencryptor.h"

#include <QtGlobal>

#include <stdexcept>

namespace halvard {
namespace daemon {

namespace {

const std::vector<unsigned char>& checkedKey(const std::vector<unsigned char>& key)
{
    if (key.size() != 32)
        throw std::runtime_error("CTREncryptor: invalid key length");
    return key;
}

const std::vector<unsigned char>& checkedNonce(const std::vector<unsigned char>& nonce)
{
    if (nonce.size() != 8)
        throw std::runtime_error("CTREncryptor: invalid iv length");
    return nonce;
}

} // namespace

CTREncryptor::CTREncryptor(
    const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce)
    : AESEncryptor(EVP_aes_256_ctr(), checkedKey(key), checkedNonce(nonce))
{ }

bool CTREncryptor::init(unsigned long long offset)
{
    // The first call extends the 8-byte nonce to 16 bytes; later calls rewrite only bytes 8 to 15.
    iv.resize(16, 0);
    unsigned long long block = offset / 16;
    for (int i = 15; i >= 8; --i) {
        iv[static_cast<size_t>(i)] = static_cast<unsigned char>(block & 0xff);
        block >>= 8;
    }
    return true;
}

bool CTREncryptor::prepare(unsigned long long offset, bool encrypt)
{
    const int k = static_cast<int>(offset % 16);
    if (k == 0)
        return true;
    unsigned char scratch[16] = {};
    unsigned char discard[32];
    int n = 0;
    // Encrypting k dummy bytes uses up the keystream before the offset.
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, discard, &n, scratch, k)
                           : EVP_DecryptUpdate(ctx, discard, &n, scratch, k);
    if (ok != 1) {
        qWarning("CTREncryptor::prepare: %s",
            encrypt ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed");
        return false;
    }
    EVP_CIPHER_CTX_set_num(ctx, k);
    return true;
}

} // namespace daemon
} // namespace halvard
