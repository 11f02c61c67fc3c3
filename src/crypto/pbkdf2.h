#ifndef ORB_CRYPTO_PBKDF2_H
#define ORB_CRYPTO_PBKDF2_H

#include <QByteArray>

// PBKDF2 (RFC 8018) with HMAC-SHA256 and a 32-byte derived key (one block).
// Writes exactly 32 bytes to out and returns 1 on success. Returns 0 and leaves out untouched
// when the arguments cannot give a key: no output buffer, a negative salt length, a missing
// salt, 0 iterations (which would give the same key for every password) or more iterations
// than the library accepts.
int pbkdf2_iterations(const QByteArray& password, const char* salt, int saltLength,
    unsigned int iterations, char* out);

#endif // ORB_CRYPTO_PBKDF2_H
