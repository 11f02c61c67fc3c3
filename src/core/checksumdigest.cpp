#include "core/checksumdigest.h"

#include <openssl/evp.h>

CheckSumDigest::CheckSumDigest(FileUtil::CheckSumAlgorithm algorithm)
{
    const EVP_MD* md = nullptr;
    switch (algorithm) {
    case FileUtil::MD5:
        md = EVP_md5();
        name = QStringLiteral("md5");
        break;
    case FileUtil::SHA1:
        md = EVP_sha1();
        name = QStringLiteral("sha1");
        break;
    case FileUtil::SHA256:
        md = EVP_sha256();
        name = QStringLiteral("sha256");
        break;
    case FileUtil::SHA512:
        md = EVP_sha512();
        name = QStringLiteral("sha512");
        break;
    case FileUtil::None:
    default:
        return;
    }
    context = EVP_MD_CTX_new();
    ok = context && EVP_DigestInit_ex(context, md, nullptr) == 1;
}

CheckSumDigest::~CheckSumDigest()
{
    EVP_MD_CTX_free(context);
}

bool CheckSumDigest::addData(QByteArrayView data)
{
    if (ok && !data.isEmpty())
        ok = EVP_DigestUpdate(context, data.data(), size_t(data.size())) == 1;
    return ok;
}

QString CheckSumDigest::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(context, digest, &size) == 1;
    if (!ok)
        return QString();
    ok = false; // the stream has ended
    return name + QLatin1Char(':')
        + QString::fromLatin1(
            QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(size)).toHex());
}
