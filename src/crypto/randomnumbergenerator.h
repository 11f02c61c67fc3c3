#ifndef ORB_CRYPTO_RANDOMNUMBERGENERATOR_H
#define ORB_CRYPTO_RANDOMNUMBERGENERATOR_H

#include <QByteArray>

// Random bytes from the OpenSSL generator. A failure of the generator is always reported:
// no caller ever receives bytes that the generator did not fill.
class RandomNumberGenerator
{
public:
    RandomNumberGenerator() = delete;

    // n random bytes; an empty array when n is negative or the generator fails (a critical
    // log line is written then). Callers check the size they asked for.
    static QByteArray generateRandomBytes(int n);

    // Fills buf with n random bytes; true only when the generator reports success.
    static bool generateRandomBytes(unsigned char* buf, int n);

    // Test seam: while set, the generator reports failure as OpenSSL's would.
    static void setFailForTesting(bool fail);
};

#endif // ORB_CRYPTO_RANDOMNUMBERGENERATOR_H
