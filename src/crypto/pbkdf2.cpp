/*
 * Derives the key into a local buffer and copies it out only once the library reports success, so
 * a failed call never leaves part of a key with the caller.
 */
#include "crypto/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace {
constexpr int DerivedKeyLength = 32;
} // namespace

int pbkdf2_iterations(const QByteArray& password, const char* salt, int saltLength,
    unsigned int iterations, char* out)
{
    if (!out || saltLength < 0 || (!salt && saltLength > 0) || iterations == 0
        || iterations > unsigned(INT_MAX) || password.size() > INT_MAX)
        return 0;
    unsigned char derived[DerivedKeyLength];
    // Gives the library a non-null pointer when the salt is null; saltLength is then 0, so this
    // byte is not read.
    static const char emptySalt = '\0';
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
        reinterpret_cast<const unsigned char*>(salt ? salt : &emptySalt), saltLength,
        int(iterations), EVP_sha256(), DerivedKeyLength, derived);
    if (ok != 1) {
        OPENSSL_cleanse(derived, sizeof derived);
        return 0;
    }
    memcpy(out, derived, sizeof derived);
    OPENSSL_cleanse(derived, sizeof derived);
    return 1;
}
