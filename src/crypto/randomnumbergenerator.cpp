/*
 * Both overloads end in the same RAND_bytes call: the array form allocates and delegates to the
 * buffer form, so the test switch reaches both.
 */
#include "crypto/randomnumbergenerator.h"

#include <QDebug>

#include <openssl/rand.h>

#include <atomic>

namespace {
std::atomic<bool> failForTesting { false };
} // namespace

QByteArray RandomNumberGenerator::generateRandomBytes(int n)
{
    if (n < 0)
        return QByteArray();
    QByteArray bytes(n, '\0');
    if (!generateRandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), n)) {
        qCritical("RandomNumberGenerator::generateRandomBytes: random generator failed");
        return QByteArray();
    }
    return bytes;
}

bool RandomNumberGenerator::generateRandomBytes(unsigned char* buf, int n)
{
    if (n < 0 || (!buf && n > 0))
        return false;
    // Answered before the test switch is read: a request for 0 bytes succeeds even with a null
    // buffer.
    if (n == 0)
        return true;
    if (failForTesting.load())
        return false;
    return RAND_bytes(buf, n) == 1;
}

void RandomNumberGenerator::setFailForTesting(bool fail)
{
    failForTesting.store(fail);
}
