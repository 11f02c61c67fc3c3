#ifndef ORB_CRYPTO_ENCRYPTEDFILE_H
#define ORB_CRYPTO_ENCRYPTEDFILE_H

#include "crypto/aesencryptor.h"
#include "crypto/aesencryptorfactory.h"
#include "crypto/backingfile.h"

namespace halvard {
namespace daemon {

// The plaintext view of one file of an encrypted safe folder: an 8-byte nonce followed by
// AES-256-CTR data. The format has no length field and no tag: the plaintext size is the file
// size less 8, so a truncated file reads as a shorter one, and a wrong key or changed bytes
// read as wrong plaintext without any error.
class EncryptedFile
{
public:
    // Takes ownership of file.
    EncryptedFile(const AesEncryptorFactory& factory, BackingFile* file);
    virtual ~EncryptedFile();
    EncryptedFile(const EncryptedFile&) = delete;
    EncryptedFile& operator=(const EncryptedFile&) = delete;

    // The plaintext size: the file size less the header, 0 for a shorter file.
    unsigned long long currentSize();
    // Up to len plaintext bytes at plaintext offset into buf; the count written (0 past the
    // end). Throws std::runtime_error "Failed to decrypt" when decryption fails or the view
    // has no encryptor.
    unsigned long long read(char* buf, unsigned long long len, unsigned long long offset);
    void flush();

private:
    BackingFile* backing;
    AESEncryptor* encryptor;
    unsigned long long headerSize;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_ENCRYPTEDFILE_H
