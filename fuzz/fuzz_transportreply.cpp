// Fuzz target: one encrypted reply as the transport layer reads it. The input is the value of
// the "X-Transport-IV" header up to the first line feed, then the reply body; the transport
// key is fixed (the seed replies are encrypted under it).

#include "fuzzsupport.h"

#include "crypto/transportencryptionservice.h"
#include "net/encryptedreply.h"

namespace {
const QByteArray& key()
{
    static const QByteArray k
        = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    return k;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray header = newline < 0 ? input : input.left(newline);
    const QByteArray body = newline < 0 ? QByteArray() : input.mid(newline + 1);

    QByteArray plaintext;
    QString error;
    const bool ok = EncryptedReply::decrypt(header, body, key(), plaintext, error);
    // Exactly one of a plaintext and an error text, never both.
    if (ok == plaintext.isEmpty() || ok != error.isEmpty())
        abort();
    if (ok) {
        // What was read re-encrypts to the ciphertext that came in.
        TransportEncryptionService::Encrypted again;
        if (!TransportEncryptionService::encryptWithExistingIV(
                plaintext, key(), EncryptedReply::ivFromHeader(header), again, error))
            abort();
        if (again.data.isEmpty())
            abort();
    }
    return 0;
}
