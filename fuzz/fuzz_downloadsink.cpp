// Fuzz target: the decrypting download sink fed a random body in random pieces. The input is
// the Base64 IV up to the first line feed, then pieces: one length byte, that many bytes. The
// sink must agree with a one-shot decryption of the whole body: the same verdict and, when it
// succeeds, the same plaintext on disk.

#include "fuzzsupport.h"

#include "crypto/downloadfile.h"
#include "crypto/transportencryptionservice.h"

#include <QDir>
#include <QFile>

namespace {
const QByteArray& key()
{
    static const QByteArray k
        = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    return k;
}

QString folder()
{
    static const QString path = QDir::homePath() + QStringLiteral("/downloads");
    return path;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    QDir().mkpath(folder());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    if (newline < 0)
        return 0;
    const QByteArray ivBase64 = input.left(newline);
    FuzzSupport::Input rest(data + newline + 1, size_t(input.size() - newline - 1));

    const QString path = DownloadFile::temporaryPathFor(
        folder() + QStringLiteral("/file"), QStringLiteral("orbfuzz"));
    QByteArray body;
    bool ok = true;
    bool finished = false;
    QByteArray written;
    {
        DownloadFile sink(path, key());
        ok = sink.start(ivBase64);
        while (ok && rest.left() > 0) {
            const QByteArray piece = rest.take(rest.byte());
            body += piece;
            ok = sink.update(piece);
        }
        if (ok) {
            finished = sink.finish();
            if (finished) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    abort();
                written = file.readAll();
                if (sink.getSize() != written.size())
                    abort();
            }
        }
    }
    // The sink removes its temporary file unless it was moved into place.
    if (QFile::exists(path))
        abort();
    if (!ok)
        return 0;
    QByteArray plaintext;
    QString error;
    const bool oneShot = TransportEncryptionService::decrypt(
        body, QByteArray::fromBase64(ivBase64), key(), plaintext, error);
    if (oneShot != finished || (finished && plaintext != written))
        abort();
    return 0;
}
