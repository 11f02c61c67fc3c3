/*
 * Decrypts pieces of a stream at given offsets through one OpenSSL context that lives as long as
 * the object. decrypt() goes to doWork(), which either carries on with the running context or
 * starts it anew at the offset. A restart calls the virtual init(), the OpenSSL initialisation and
 * the virtual prepare() in that order, so subclasses decide how an offset maps to cipher state.
 * The context and the processed counter change with every successful read, so one object must not
 * be used by two threads at once.
 */
#include "crypto/aesencryptor.h"

#include <QtGlobal>

#include <climits>

namespace halvard {
namespace daemon {

AESEncryptor::AESEncryptor(const EVP_CIPHER* cipher, const std::vector<unsigned char>& key,
    const std::vector<unsigned char>& iv)
    : cipher(cipher)
    , ctx(EVP_CIPHER_CTX_new())
    , key(key)
    , iv(iv)
{ }

AESEncryptor::~AESEncryptor()
{
    EVP_CIPHER_CTX_free(ctx);
}

bool AESEncryptor::init(unsigned long long)
{
    return true;
}

bool AESEncryptor::prepare(unsigned long long, bool)
{
    return true;
}

bool AESEncryptor::decrypt(
    char* out, const char* in, unsigned long long len, unsigned long long offset)
{
    return doWork(out, in, len, offset, false);
}

bool AESEncryptor::update(char* out, int& outLength, const char* in, int len, bool encrypt)
{
    auto* o = reinterpret_cast<unsigned char*>(out);
    const auto* i = reinterpret_cast<const unsigned char*>(in);
    return encrypt ? EVP_EncryptUpdate(ctx, o, &outLength, i, len) == 1
                   : EVP_DecryptUpdate(ctx, o, &outLength, i, len) == 1;
}

bool AESEncryptor::doWork(
    char* out, const char* in, unsigned long long len, unsigned long long offset, bool encrypt)
{
    const char* updateFailed = encrypt ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed";
    // The context is null if its allocation failed. OpenSSL takes the length as an int, so a
    // longer piece is refused rather than cut by the casts below.
    if (!ctx || len > static_cast<unsigned long long>(INT_MAX))
        return false;
    // After 100 bytes read at offset 40, processed is 140, and a read at 140 continues here
    // without a restart. Offset 0 is excluded because processed is also 0 before the first call,
    // when the context has no cipher yet.
    if (offset != 0 && offset == processed) {
        int n = 0;
        if (!update(out, n, in, static_cast<int>(len), encrypt)) {
            qDebug("AESEncryptor::doWork: %s", updateFailed);
            return false;
        }
        processed += static_cast<unsigned long long>(n);
        return true;
    }

    processed = offset;
    if (!init(offset)) {
        qDebug("AESEncryptor::doWork: AESEncryptor::init() failed");
        return false;
    }
    // Must follow init(), which may rewrite iv, and precede prepare(), which works on the
    // initialised context. OpenSSL reads as many key and IV bytes as the cipher needs without
    // knowing the vectors' sizes.
    const int initOk = encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data())
                               : EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    if (initOk != 1) {
        qDebug("AESEncryptor::doWork: %s",
            encrypt ? "EVP_EncryptInit failed" : "EVP_DecryptInit failed");
        return false;
    }
    if (!prepare(offset, encrypt)) {
        qDebug("AESEncryptor::doWork: AESEncryptor::prepare() failed");
        return false;
    }
    int n = 0;
    if (!update(out, n, in, static_cast<int>(len), encrypt)) {
        qDebug("AESEncryptor::doWork: %s", updateFailed);
        return false;
    }
    processed += static_cast<unsigned long long>(n);
    int m = 0;
    auto* tail = reinterpret_cast<unsigned char*>(out) + n;
    const int finalOk
        = encrypt ? EVP_EncryptFinal_ex(ctx, tail, &m) : EVP_DecryptFinal_ex(ctx, tail, &m);
    if (finalOk != 1) {
        qDebug("AESEncryptor::doWork: %s",
            encrypt ? "EVP_EncryptFinal failed" : "EVP_DecryptFinal failed");
        return false;
    }
    processed += static_cast<unsigned long long>(m);
    return true;
}

} // namespace daemon
} // namespace halvard
