#ifndef ORB_CRYPTO_AESENCRYPTOR_H
#define ORB_CRYPTO_AESENCRYPTOR_H

#include <openssl/evp.h>

#include <vector>

namespace halvard {
namespace daemon {

// A positioned cipher over one OpenSSL context: decrypts a piece of a stream at any plaintext
// offset. A piece that continues where the previous one ended reuses the running keystream;
// any other offset re-positions the context (init, then prepare).
class AESEncryptor
{
public:
    AESEncryptor(const EVP_CIPHER* cipher, const std::vector<unsigned char>& key,
        const std::vector<unsigned char>& iv);
    virtual ~AESEncryptor();
    AESEncryptor(const AESEncryptor&) = delete;
    AESEncryptor& operator=(const AESEncryptor&) = delete;

    // Prepares the IV for a start at offset.
    virtual bool init(unsigned long long offset);
    // Adjusts the freshly initialised context to offset.
    virtual bool prepare(unsigned long long offset, bool encrypt);

    bool decrypt(char* out, const char* in, unsigned long long len, unsigned long long offset);

protected:
    bool doWork(
        char* out, const char* in, unsigned long long len, unsigned long long offset, bool encrypt);
    bool update(char* out, int& outLength, const char* in, int len, bool encrypt);

    const EVP_CIPHER* cipher;
    EVP_CIPHER_CTX* ctx;
    // The key bytes of the factory that built this encryptor; the factory outlives it.
    const std::vector<unsigned char>& key;
    std::vector<unsigned char> iv;
    unsigned long long processed = 0;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_AESENCRYPTOR_H
