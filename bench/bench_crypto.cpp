// Throughput of the transport encryption against bare libcrypto calls doing the same work, and
// of the decrypting download sink. Everything runs in memory (the sink writes to a tmpfs file
// where there is one). The last line is "ratio <x>": ours / bare EVP, the lower of encryption
// and decryption.

#include "crypto/downloadfile.h"
#include "crypto/transportencryptionservice.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// 256 << 20 is 268,435,456 bytes. It has to fit in an int, because bareCbc() casts the input size
// to int, and it has to be a multiple of 8 for the loop that fills the plaintext.
constexpr qint64 DataSize = qint64(256) << 20;
constexpr qint64 ChunkSize = qint64(64) << 10;
constexpr int Rounds = 5;

double mbPerSecond(qint64 bytes, qint64 nanoseconds)
{
    // Decimal megabytes, while the data size is printed in MiB: 268,435,456 bytes in 0.5 s give
    // 536.9 MB/s.
    return nanoseconds > 0 ? double(bytes) / 1e6 / (double(nanoseconds) / 1e9) : 0.0;
}

struct FreeDeleter
{
    // The buffers come from malloc(), so they must go back through free() and not through delete.
    void operator()(unsigned char* p) const { std::free(p); }
};
using RawBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

// The same work as the transport encryption with bare EVP calls: a fresh output buffer, one
// update over the whole input, the final step.
qint64 bareCbc(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in,
    RawBuffer& out, int& outLength)
{
    QElapsedTimer timer;
    timer.start();
    // CBC padding adds 1 to 16 bytes. An input that is already a multiple of 16 gets a whole extra
    // block, hence the 16 spare bytes. The allocation is timed on purpose as part of the work.
    out.reset(static_cast<unsigned char*>(std::malloc(size_t(in.size()) + 16)));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    // The chain stops at the first failure, so EVP gets neither a null buffer nor a null context,
    // and the final step uses n only after the update has set it.
    const bool ok = out && ctx
        && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
               reinterpret_cast<const unsigned char*>(key.constData()),
               reinterpret_cast<const unsigned char*>(iv.constData()), encrypt)
            == 1
        && EVP_CipherUpdate(ctx, out.get(), &n,
               reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()))
            == 1
        && EVP_CipherFinal_ex(ctx, out.get() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    const qint64 elapsed = timer.nsecsElapsed();
    // Encrypting the full plaintext gives n = 268,435,456 and m = 16. A failure gives -1, which
    // equals no buffer size, so the callers' length check catches it as well.
    outLength = ok ? n + m : -1;
    return elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // AES-256 takes a 32-byte key and CBC a 16-byte IV. EVP gets bare pointers without lengths, so
    // shorter arrays would be read past their end.
    QByteArray key(32, '\0');
    QByteArray iv(16, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(i * 7 + 1);
    for (int i = 0; i < 16; ++i)
        iv[i] = char(i * 13 + 5);
    QByteArray plain(DataSize, '\0');
    // The unsigned product wraps modulo 2^64, which gives varied data that is the same in each
    // run.
    for (qint64 i = 0; i < DataSize; i += 8)
        *reinterpret_cast<quint64*>(plain.data() + i) = quint64(i) * 0x9E3779B97F4A7C15ULL;

    qint64 bestOursEnc = -1, bestOursDec = -1, bestBareEnc = -1, bestBareDec = -1;
    // Keeps the shortest time, with -1 meaning none yet: 120, 100 and 110 leave 100. Other load on
    // the machine can only lengthen a round, so the minimum is the steadiest figure.
    auto keepBest = [](qint64& best, qint64 value) {
        if (best < 0 || value < best)
            best = value;
    };
    QByteArray cipher;
    QString error;
    // The order within a round matters: our encryption fills cipher, which the three later steps
    // and the download sink use. Each block frees its own output before the next timing starts.
    for (int round = 0; round < Rounds; ++round) {
        {
            TransportEncryptionService::Encrypted enc;
            QElapsedTimer timer;
            timer.start();
            const bool ok
                = TransportEncryptionService::encryptWithExistingIV(plain, key, iv, enc, error);
            keepBest(bestOursEnc, timer.nsecsElapsed());
            if (!ok) {
                std::fprintf(stderr, "encryption failed: %s\n", qPrintable(error));
                return 1;
            }
            cipher = enc.data;
        }
        {
            QByteArray back;
            QElapsedTimer timer;
            timer.start();
            const bool ok = TransportEncryptionService::decrypt(cipher, iv, key, back, error);
            // The time is taken before the result is checked, so comparing 256 MiB does not count
            // as decryption.
            keepBest(bestOursDec, timer.nsecsElapsed());
            if (!ok || back != plain) {
                std::fprintf(stderr, "decryption failed\n");
                return 1;
            }
        }
        {
            RawBuffer out;
            int length = 0;
            keepBest(bestBareEnc, bareCbc(true, key, iv, plain, out, length));
            // Equal bytes prove that both sides used the same mode and padding, without which the
            // ratio would mean nothing. The length is compared first so that memcmp() stays inside
            // both buffers.
            if (length != cipher.size() || memcmp(out.get(), cipher.constData(), size_t(length)))
                return 1;
        }
        {
            RawBuffer out;
            int length = 0;
            keepBest(bestBareDec, bareCbc(false, key, iv, cipher, out, length));
            if (length != plain.size())
                return 1;
        }
    }

    // The download sink: the ciphertext arrives in 64 KiB pieces and ends up in a file.
    const QString shm = QStringLiteral("/dev/shm");
    QTemporaryDir dir(QDir(shm).exists()
            ? shm + QStringLiteral("/bench_crypto-XXXXXX")
            : QDir::tempPath() + QStringLiteral("/bench_crypto-XXXXXX"));
    const QString destination = dir.filePath(QStringLiteral("download.bin"));
    qint64 bestSink = -1;
    for (int round = 0; round < Rounds; ++round) {
        DownloadFile sink(
            DownloadFile::temporaryPathFor(destination, QStringLiteral("bench")), key);
        QElapsedTimer timer;
        timer.start();
        bool ok = sink.start(iv.toBase64());
        // The 268,435,472 bytes of ciphertext make 4,096 full pieces and a last one of 16 bytes.
        // fromRawData() wraps the memory without copying it, so cipher must stay alive and
        // unchanged meanwhile.
        for (qint64 at = 0; ok && at < cipher.size(); at += ChunkSize)
            ok = sink.update(QByteArray::fromRawData(
                cipher.constData() + at, std::min(ChunkSize, cipher.size() - at)));
        ok = ok && sink.finish() && sink.rename(destination);
        keepBest(bestSink, timer.nsecsElapsed());
        // The file must be 16 bytes shorter than the ciphertext, which shows that the padding was
        // removed.
        if (!ok || QFile(destination).size() != DataSize) {
            std::fprintf(stderr, "download sink failed\n");
            return 1;
        }
    }

    const double oursEnc = mbPerSecond(DataSize, bestOursEnc);
    const double oursDec = mbPerSecond(DataSize, bestOursDec);
    const double bareEnc = mbPerSecond(DataSize, bestBareEnc);
    const double bareDec = mbPerSecond(DataSize, bestBareDec);
    std::printf(
        "data %lld MiB, best of %d rounds\n", static_cast<long long>(DataSize >> 20), Rounds);
    std::printf("transport encrypt  %10.1f MB/s\n", oursEnc);
    std::printf("bare EVP encrypt   %10.1f MB/s\n", bareEnc);
    std::printf("transport decrypt  %10.1f MB/s\n", oursDec);
    std::printf("bare EVP decrypt   %10.1f MB/s\n", bareDec);
    std::printf("download sink      %10.1f MB/s (64 KiB pieces into %s)\n",
        mbPerSecond(DataSize, bestSink), qPrintable(dir.path()));
    // With 1800 against 2000 MB/s for encryption and 4750 against 5000 for decryption, the
    // quotients are 0.9 and 0.95, and 0.900 is printed. Below 1 means slower than bare EVP.
    std::printf("ratio %.3f\n", std::min(oursEnc / bareEnc, oursDec / bareDec));
    return 0;
}
