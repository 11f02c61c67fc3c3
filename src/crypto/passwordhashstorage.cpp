/*
 * Derives a hash from a password and a random salt, keeps both, and checks a later password by
 * deriving again with the same salt and iteration count.
 */
#include "crypto/passwordhashstorage.h"

#include "crypto/pbkdf2.h"
#include "crypto/randomnumbergenerator.h"

#include <openssl/crypto.h>

namespace {
constexpr int HashLength = 32;
} // namespace

bool PasswordHashStorage::savePasswordHash(const QString& password)
{
    const QByteArray newSalt = RandomNumberGenerator::generateRandomBytes(saltLength);
    if (newSalt.size() != saltLength)
        return false;
    QByteArray newHash(HashLength, '\0');
    if (pbkdf2_iterations(password.toUtf8(), newSalt.constData(), saltLength, unsigned(iterations),
            newHash.data())
        != 1)
        return false;
    // Assigned only after both steps succeeded, so a failed save leaves the former salt and hash
    // usable.
    salt = newSalt;
    hash = newHash;
    return true;
}

bool PasswordHashStorage::validatePasswordHash(const QString& password) const
{
    // Before the first save both are empty and no password is accepted.
    if (salt.size() != saltLength || hash.size() != HashLength)
        return false;
    QByteArray derived(HashLength, '\0');
    if (pbkdf2_iterations(password.toUtf8(), salt.constData(), int(salt.size()),
            unsigned(iterations), derived.data())
        != 1)
        return false;
    return CRYPTO_memcmp(derived.constData(), hash.constData(), HashLength) == 0;
}
