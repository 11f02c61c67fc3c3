/*
 * Serves random-access plaintext reads over a backing file by shifting each offset past the header
 * and decrypting piece by piece straight into the caller's buffer.
 */
#include "crypto/encryptedfile.h"

#include <QtGlobal>

#include <stdexcept>

namespace halvard {
namespace daemon {

EncryptedFile::EncryptedFile(const AesEncryptorFactory& factory, BackingFile* file)
    : backing(file)
    , encryptor(factory.buildEncryptor(file))
    , headerSize(factory.headerSize())
{ }

EncryptedFile::~EncryptedFile()
{
    delete encryptor;
    delete backing;
}

unsigned long long EncryptedFile::currentSize()
{
    const unsigned long long size = backing->currentSize();
    return size < headerSize ? 0 : size - headerSize;
}

unsigned long long EncryptedFile::read(char* buf, unsigned long long len, unsigned long long offset)
{
    if (len == 0)
        return 0;
    static constexpr unsigned long long Piece = 65536;
    char scratch[Piece];
    unsigned long long total = 0;
    for (;;) {
        const unsigned long long want = len < Piece ? len : Piece;
        // Plaintext offset 0 is file offset 8 with the 8-byte nonce, while decrypt below is given
        // the plaintext offset.
        const unsigned long long got = backing->read(scratch, want, offset + headerSize);
        if (got == 0)
            return total;
        // A view without an encryptor cannot decrypt: it reads nothing rather than cipher bytes.
        if (!encryptor || !encryptor->decrypt(buf, scratch, got, offset)) {
            qDebug("EncryptedFile::read: Decryption failed!");
            throw std::runtime_error("Failed to decrypt");
        }
        total += got;
        if (got == len)
            return total;
        // A short read is not the end: 100 of 300 bytes leaves len at 200 and the loop asks again,
        // until nothing more comes or the request is filled.
        buf += got;
        offset += got;
        len -= got;
    }
}

void EncryptedFile::flush()
{
    backing->flush();
}

} // namespace daemon
} // namespace halvard
