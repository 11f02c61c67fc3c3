#ifndef ORB_CRYPTO_PASSWORDHASHSTORAGE_H
#define ORB_CRYPTO_PASSWORDHASHSTORAGE_H

#include <QByteArray>
#include <QString>

// A salted PBKDF2-HMAC-SHA256 hash of one password, kept in memory only.
class PasswordHashStorage
{
public:
    PasswordHashStorage() = default;

    // New 64-byte random salt, then the hash of the password; false (and nothing stored)
    // when no salt can be drawn or the derivation fails.
    bool savePasswordHash(const QString& password);
    // True only after a successful save and for the same password (constant-time compare).
    bool validatePasswordHash(const QString& password) const;

private:
    int iterations = 100000;
    int saltLength = 64;
    QByteArray salt;
    QByteArray hash;
};

#endif // ORB_CRYPTO_PASSWORDHASHSTORAGE_H
