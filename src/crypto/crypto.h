#ifndef ORB_CRYPTO_CRYPTO_H
#define ORB_CRYPTO_CRYPTO_H

#include <QMap>

// Local encryption kinds of a synced safe and the key and IV length (bytes) of each kind.
// Kind 3 is also the AES-256-CBC kind of the transport encryption, kind 4 the AES-256-GCM
// kind of the encrypted name table. A look-up of a kind that is not in a table gives 0.
namespace Crypto {

enum Encryption : int {
    ENCRYPTION_NONE = 0,
    ENCRYPTION_KIND_1 = 1,
    ENCRYPTION_KIND_2 = 2,
    ENCRYPTION_AES256_CBC = 3,
    ENCRYPTION_AES256_GCM = 4,
};

// Filled once during static initialisation and only read afterwards, from any thread.
extern const QMap<Encryption, int> AES_KEY_LENGTH;
extern const QMap<Encryption, int> AES_IV_LENGTH;

} // namespace Crypto

#endif // ORB_CRYPTO_CRYPTO_H
