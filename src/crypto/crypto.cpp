/*
 * Holds the length tables; the CBC and GCM calculators compare their IV with AES_IV_LENGTH before
 * starting. Static initialisers in other source files cannot rely on them being filled.
 */
#include "crypto/crypto.h"

namespace Crypto {

const QMap<Encryption, int> AES_KEY_LENGTH = {
    { ENCRYPTION_NONE, 0 },
    { ENCRYPTION_KIND_1, 16 },
    { ENCRYPTION_KIND_2, 32 },
    { ENCRYPTION_AES256_CBC, 32 },
    { ENCRYPTION_AES256_GCM, 32 },
};

const QMap<Encryption, int> AES_IV_LENGTH = {
    { ENCRYPTION_NONE, 0 },
    { ENCRYPTION_KIND_1, 16 },
    { ENCRYPTION_KIND_2, 16 },
    { ENCRYPTION_AES256_CBC, 16 },
    { ENCRYPTION_AES256_GCM, 12 },
};

} // namespace Crypto
