/*
 * Turns a key text into the 32 bytes of a file key and builds one cipher per file from that key
 * and the file's first 8 bytes. buildKeyFromHex() pairs up the characters that nibbleValue()
 * translates, and the factory's constructor checks the resulting size. Errors in the key are
 * thrown to the caller, while a runtime_error during buildEncryptor() becomes a null result.
 */
#include "crypto/aesencryptorfactory.h"

#include "crypto/ctrencryptor.h"

#include <QtGlobal>

#include <cctype>
#include <stdexcept>

namespace halvard {
namespace daemon {

namespace {

int nibbleValue(char c, KeyTextMapping mapping)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (mapping == KeyTextMapping::StandardHex) {
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    if (c >= 'a' && c <= 'f')
        return c - 'a';
    // The letters a-f were handled above, so in this mapping g-z remain invalid.
    if (c >= 'A' && c <= '`')
        return c - 'A';
    return -1;
}

} // namespace

std::vector<unsigned char> buildKeyFromHex(const std::string& hexKey, KeyTextMapping mapping)
{
    std::vector<unsigned char> key;
    // -1 means that no first half is waiting. White space leaves it alone, so a pair may be split
    // by a line break.
    int high = -1;
    for (const char c : hexKey) {
        // isspace() is undefined for negative values, which a plain char can have; hence the cast.
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int value = nibbleValue(c, mapping);
        if (value < 0)
            throw std::runtime_error("Encryption key contains non-hexadecimal character");
        if (high < 0) {
            high = value;
        } else {
            // "1A" gives 16 in the Legacy mapping and 26 in StandardHex. Legacy values reach 31,
            // so the sum can pass 255: "`0" is 31 * 16 = 496, stored as 240.
            key.push_back(static_cast<unsigned char>((high * 16 + value) % 256));
            high = -1;
        }
    }
    return key;
}

AesEncryptorFactory::AesEncryptorFactory(const std::vector<unsigned char>& key)
    : key(key)
{
    // Also catches a key text with a lost character: 63 digits make 31 bytes.
    if (this->key.size() != 32)
        throw std::runtime_error("Invalid key size, expected " + std::to_string(32) + " bytes got "
            + std::to_string(this->key.size()) + "!");
}

AesEncryptorFactory AesEncryptorFactory::CreateAesEncryptorFactory(
    const std::string& hexKey, KeyTextMapping mapping)
{
    return AesEncryptorFactory(buildKeyFromHex(hexKey, mapping));
}

AESEncryptor* AesEncryptorFactory::buildEncryptor(BackingFile* file) const
{
    try {
        std::vector<unsigned char> nonce(8, 0);
        if (file->currentSize() < 8) {
            qDebug("AesEncryptorFactory::buildEncryptor: Error: missing IV for file");
        } else if (file->read(reinterpret_cast<char*>(nonce.data()), 8, 0) != 8) {
            throw std::runtime_error("cannot read the file header");
        }
        // The nonce is copied, but the encryptor keeps a reference to this factory's key, which is
        // why the factory has to outlive it.
        return new CTREncryptor(key, nonce);
    } catch (const std::runtime_error& e) {
        qDebug("AesEncryptorFactory::buildEncryptor: No access to file: %s", e.what());
        return nullptr;
    }
}

unsigned long long AesEncryptorFactory::headerSize() const
{
    // Must stay equal to the number of bytes buildEncryptor() reads as the nonce.
    return 8;
}

} // namespace daemon
} // namespace halvard
