#ifndef ORB_TESTS_CRYPTOTESTHELPERS_H
#define ORB_TESTS_CRYPTOTESTHELPERS_H

// Independent oracles and small helpers shared by the crypto tests.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <openssl/evp.h>

namespace CryptoTest {

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Runs the openssl command line with input on stdin; false when the tool is missing or fails.
inline bool runOpenssl(const QStringList& arguments, const QByteArray& input, QByteArray& output)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (tool.isEmpty())
        return false;
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForStarted(60000))
        return false;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return false;
    output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline bool haveOpenssl()
{
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

// One raw AES-256 block operation (ECB, no padding) straight from libcrypto.
inline QByteArray aes256Block(const QByteArray& key, const QByteArray& block, bool encrypt)
{
    QByteArray out(32, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
        reinterpret_cast<const unsigned char*>(key.constData()), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
        reinterpret_cast<const unsigned char*>(block.constData()), 16);
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

inline QByteArray xorBytes(const QByteArray& a, const QByteArray& b)
{
    QByteArray out(a.size(), '\0');
    for (int i = 0; i < a.size(); ++i)
        out[i] = char(a.at(i) ^ b.at(i));
    return out;
}

// Free memory (bytes) as the kernel reports it; 0 when unknown.
inline qint64 availableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : meminfo.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

} // namespace CryptoTest

#endif // ORB_TESTS_CRYPTOTESTHELPERS_H
