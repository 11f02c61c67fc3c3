#ifndef ORB_CORE_CHECKSUMDIGEST_H
#define ORB_CORE_CHECKSUMDIGEST_H

#include "core/fileutil.h"

#include <QByteArrayView>
#include <QString>

#include <openssl/types.h>

// The checksum of a stream of bytes fed piece by piece, as a checksum string: "name:" + the
// lower-case hex digest ("sha256:9f86..."), the form FileUtil::calculateCheckSum gives.
// OpenSSL's digests use the processor's hash instructions: several times the speed of
// QCryptographicHash, which matters where every byte of a large file passes through.
// One stream per object; not shared between threads.
class CheckSumDigest
{
public:
    explicit CheckSumDigest(FileUtil::CheckSumAlgorithm algorithm);
    ~CheckSumDigest();
    CheckSumDigest(const CheckSumDigest&) = delete;
    CheckSumDigest& operator=(const CheckSumDigest&) = delete;

    // False for FileUtil::None, and once a step of the digest has failed.
    bool isValid() const { return ok; }
    // False when the digest is not valid (then it stays so).
    bool addData(QByteArrayView data);
    // The checksum string of everything added; empty when the digest is not valid. Ends the
    // stream: nothing can be added afterwards.
    QString result();

private:
    EVP_MD_CTX* context = nullptr;
    QString name;
    bool ok = false;
};

#endif // ORB_CORE_CHECKSUMDIGEST_H
