#ifndef ORB_CRYPTO_CIPHERCALCULATOR_H
#define ORB_CRYPTO_CIPHERCALCULATOR_H

#include <QByteArray>
#include <QtGlobal>

#include <openssl/evp.h>

// One OpenSSL cipher context with a growing output buffer.
//
// Initialise once for one direction, feed any number of pieces (taking the output gathered
// so far with consume() whenever wanted), then run the final step and consume the rest.
// consume() hands the buffer out without copying its bytes. Sizes are 64-bit throughout:
// a piece larger than one OpenSSL call can take is fed in several calls.
//
// Every operation returns false on failure and writes no log line; after a failed step the
// calculator refuses further updates until it is initialised again. A calculator belongs to
// one thread at a time.
class CipherCalculator
{
public:
    CipherCalculator();
    ~CipherCalculator();
    CipherCalculator(const CipherCalculator&) = delete;
    CipherCalculator& operator=(const CipherCalculator&) = delete;

    // The key and the IV must be exactly as long as the cipher requires (an IV of 0 bytes
    // for a cipher without one); anything else fails before OpenSSL sees the bytes.
    bool encryptInit(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv);
    bool decryptInit(const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv);

    bool encryptUpdate(const QByteArray& in);
    bool decryptUpdate(const QByteArray& in);

    // Adds (encryption) or checks and removes (decryption) the padding of block ciphers.
    bool encryptFinal();
    bool decryptFinal();

    // The output gathered so far; the calculator continues with an empty buffer.
    QByteArray consume();

    // Makes room for n more output bytes.
    void reserve(qint64 n);

    // Largest piece handed to a single OpenSSL update call.
    static constexpr qint64 MaxUpdateLength = qint64(1) << 30;

private:
    enum class State { Idle, Encrypting, Decrypting, Finished, Failed };

    bool init(
        State direction, const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv);
    bool update(State direction, const QByteArray& in);
    bool final(State direction);
    bool ensureRoom(qint64 n);

    EVP_CIPHER_CTX* ctx;
    QByteArray buffer;
    qint64 used = 0;
    State state = State::Idle;
};

#endif // ORB_CRYPTO_CIPHERCALCULATOR_H
