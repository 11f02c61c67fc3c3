#ifndef ORB_CRYPTO_AESENCRYPTORFACTORY_H
#define ORB_CRYPTO_AESENCRYPTORFACTORY_H

#include "crypto/aesencryptor.h"
#include "crypto/backingfile.h"

#include <string>
#include <vector>

namespace halvard {
namespace daemon {

// How the characters of a key text map to nibble values.
//  Legacy: the mapping the existing writer of encrypted safe folders relies on: the digits 0-9
//    as usual, but the letters a-f and A-F read as 0-5 and the characters G up to the back
//    quote (ASCII 71-96) as 6-31 (a pair gives (high * 16 + low) modulo 256).
//  StandardHex: ordinary hexadecimal digits, nothing else.
// Neither can be verified from the files: the contents carry no tag, so a wrong mapping
// silently decrypts to wrong bytes. Legacy is the default.
enum class KeyTextMapping { Legacy, StandardHex };

// The key bytes of a key text, read two characters at a time; white space is skipped and a
// last unpaired character ignored. Throws std::runtime_error "Encryption key contains
// non-hexadecimal character" for a character outside the mapping.
std::vector<unsigned char> buildKeyFromHex(
    const std::string& hexKey, KeyTextMapping mapping = KeyTextMapping::Legacy);

// Holds the 32-byte file key of an encrypted safe folder and builds the positioned cipher of
// one file from its 8-byte header. Must outlive every encryptor it builds.
class AesEncryptorFactory
{
public:
    // Throws std::runtime_error "Invalid key size, expected 32 bytes got N!" for any other size.
    explicit AesEncryptorFactory(const std::vector<unsigned char>& key);
    AesEncryptorFactory(const AesEncryptorFactory&) = default;

    static AesEncryptorFactory CreateAesEncryptorFactory(
        const std::string& hexKey, KeyTextMapping mapping = KeyTextMapping::Legacy);

    // A new encryptor owned by the caller, or null when the header cannot be read.
    virtual AESEncryptor* buildEncryptor(BackingFile* file) const;
    virtual unsigned long long headerSize() const;
    virtual ~AesEncryptorFactory() = default;

private:
    std::vector<unsigned char> key;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_AESENCRYPTORFACTORY_H
