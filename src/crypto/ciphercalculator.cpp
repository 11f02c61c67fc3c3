/*
 * Drives one OpenSSL context through a small state machine and gathers its output in a single
 * buffer. The public calls name a direction and share init(), update() and final(), which refuse
 * to work unless the state fits. The buffer is usually longer than the output: used counts the
 * valid bytes, and consume() cuts the rest off. Bytes of an incomplete block wait inside the
 * OpenSSL context, so consuming between pieces loses nothing.
 */
#include "crypto/ciphercalculator.h"

#include <utility>

namespace {
// Room kept beyond the input of one step: more than any block a cipher may hold back or add.
constexpr qint64 SlackBytes = 32;
} // namespace

CipherCalculator::CipherCalculator()
    : ctx(EVP_CIPHER_CTX_new())
{ }

CipherCalculator::~CipherCalculator()
{
    EVP_CIPHER_CTX_free(ctx);
}

bool CipherCalculator::encryptInit(
    const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv)
{
    return init(State::Encrypting, cipher, key, iv);
}

bool CipherCalculator::decryptInit(
    const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv)
{
    return init(State::Decrypting, cipher, key, iv);
}

bool CipherCalculator::encryptUpdate(const QByteArray& in)
{
    return update(State::Encrypting, in);
}

bool CipherCalculator::decryptUpdate(const QByteArray& in)
{
    return update(State::Decrypting, in);
}

bool CipherCalculator::encryptFinal()
{
    return final(State::Encrypting);
}

bool CipherCalculator::decryptFinal()
{
    return final(State::Decrypting);
}

// Works in every state and does not change it, so after a failure it still hands out what earlier
// successful steps produced.
QByteArray CipherCalculator::consume()
{
    buffer.resize(used); // shrinking keeps the allocation: no bytes are copied
    QByteArray out = std::move(buffer);
    buffer = QByteArray();
    used = 0;
    return out;
}

void CipherCalculator::reserve(qint64 n)
{
    if (n > 0)
        ensureRoom(n);
}

bool CipherCalculator::init(
    State direction, const EVP_CIPHER* cipher, const QByteArray& key, const QByteArray& iv)
{
    // Drops output not yet consumed. The state stays Failed until OpenSSL has accepted the
    // parameters, so each early return leaves a calculator that refuses updates.
    buffer = QByteArray();
    used = 0;
    state = State::Failed;
    if (!ctx || !cipher)
        return false;
    // Never let OpenSSL read past a short key or IV: both lengths must match the cipher.
    if (key.size() != EVP_CIPHER_get_key_length(cipher)
        || iv.size() != EVP_CIPHER_get_iv_length(cipher))
        return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    const int enc = direction == State::Encrypting ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, k, v, enc) != 1)
        return false;
    state = direction;
    return true;
}

// Makes the buffer at least used + n bytes long without changing used; the added bytes count as
// output only once a step has written them.
bool CipherCalculator::ensureRoom(qint64 n)
{
    const qint64 needed = used + n;
    if (needed < used)
        return false;
    if (buffer.size() < needed) {
        // A fresh buffer is allocated exactly (one piece, one allocation); a buffer that
        // already holds output grows geometrically so that many small pieces stay linear.
        if (buffer.isEmpty() && buffer.capacity() < needed)
            buffer.reserve(needed);
        buffer.resize(needed);
    }
    return true;
}

bool CipherCalculator::update(State direction, const QByteArray& in)
{
    if (state != direction)
        return false;
    const qint64 n = in.size();
    // With CBC encryption, 100 bytes ask for 132; the update writes 96 and the final step 16,
    // which still fits, and consume() cuts the buffer to 112.
    if (!ensureRoom(n + SlackBytes))
        return false;
    const qint64 usedBefore = used;
    // Taken after ensureRoom(), since growing the buffer may move it.
    auto* out = reinterpret_cast<unsigned char*>(buffer.data()) + used;
    const auto* src = reinterpret_cast<const unsigned char*>(in.constData());
    qint64 offset = 0;
    // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. The body runs once even for empty
    // input.
    do {
        const int piece = int(qMin(n - offset, MaxUpdateLength));
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, src + offset, piece) != 1 || written < 0) {
            // Takes back the output of this call's earlier pieces too, so a failed update adds
            // nothing.
            used = usedBefore;
            state = State::Failed;
            return false;
        }
        out += written;
        used += written;
        offset += piece;
    } while (offset < n);
    return true;
}

bool CipherCalculator::final(State direction)
{
    if (state != direction)
        return false;
    if (!ensureRoom(SlackBytes))
        return false;
    int written = 0;
    auto* out = reinterpret_cast<unsigned char*>(buffer.data()) + used;
    // When decrypting with padding, a partial last block or bad padding shows up here, after the
    // updates have already delivered the earlier blocks.
    if (EVP_CipherFinal_ex(ctx, out, &written) != 1 || written < 0) {
        state = State::Failed;
        return false;
    }
    used += written;
    state = State::Finished;
    return true;
}
