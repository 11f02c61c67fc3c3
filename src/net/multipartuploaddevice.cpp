#include "net/multipartuploaddevice.h"

#include <QDebug>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Room beyond a piece's plaintext for the padding block the final step adds.
constexpr qint64 SLACK = 32;
} // namespace

// Reads the source piece by piece from its beginning and encrypts it: on the worker thread,
// or on the reading thread itself for a source of at most one piece.
struct MultipartUploadDevice::Encryptor
{
    QIODevice* source = nullptr;
    qint64 length = 0;
    qint64 cipherLength = 0;
    QByteArray key;
    QByteArray iv;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx { nullptr,
        &EVP_CIPHER_CTX_free };
    QByteArray plain; // read buffer, kept between pieces
    qint64 sourceRead = 0; // plaintext bytes read from the source so far
    qint64 produced = 0; // ciphertext bytes made so far

    // Starts again at the source's beginning (the caller has put the source there).
    void reset()
    {
        ctx.reset();
        sourceRead = 0;
        produced = 0;
    }
    // Makes the next piece into out (its allocation is reused); last tells whether it was the
    // final one. False with the reason in failure.
    bool next(QByteArray& out, bool& last, QString& failure);
};

bool MultipartUploadDevice::Encryptor::next(QByteArray& out, bool& last, QString& failure)
{
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx
            || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                   reinterpret_cast<const unsigned char*>(key.constData()),
                   reinterpret_cast<const unsigned char*>(iv.constData()))
                != 1) {
            failure = QStringLiteral("Failed to encrypt file blob");
            return false;
        }
    }
    const qint64 want = qMin(PIECE, length - sourceRead);
    if (plain.size() < want)
        plain.resize(int(want));
    out.resize(int(want + SLACK)); // a reused buffer keeps its allocation
    qint64 got = 0;
    while (got < want) {
        const qint64 n = source->read(plain.data() + got, want - got);
        if (n < 0) {
            failure = QStringLiteral("The file could not be read while it was uploaded");
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (got < want) {
        failure = QStringLiteral("The file changed while it was uploaded: it shrank to %1 of the "
                                 "%2 bytes announced")
                      .arg(sourceRead + got)
                      .arg(length);
        return false;
    }
    sourceRead += got;
    auto* cipherOut = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (want > 0
        && EVP_EncryptUpdate(ctx.get(), cipherOut, &written,
               reinterpret_cast<const unsigned char*>(plain.constData()), int(want))
            != 1) {
        failure = QStringLiteral("Failed to encrypt file blob");
        return false;
    }
    qint64 made = written;
    last = sourceRead == length;
    if (last) {
        char extra = 0;
        if (source->read(&extra, 1) > 0) {
            failure = QStringLiteral("The file changed while it was uploaded: it grew beyond the "
                                     "%1 bytes announced")
                          .arg(length);
            return false;
        }
        int padding = 0;
        if (EVP_EncryptFinal_ex(ctx.get(), cipherOut + made, &padding) != 1) {
            failure = QStringLiteral("Failed to encrypt file blob");
            return false;
        }
        made += padding;
    }
    produced += made;
    if (produced > cipherLength || (last && produced != cipherLength)) {
        failure = QStringLiteral("The upload body differs from its announced length");
        return false;
    }
    out.resize(int(made)); // shrinking keeps the allocation for the next use
    return true;
}

// The reading and encrypting thread with its queue of finished pieces. Everything below the
// mutex is shared with the reader; the encryptor is the thread's alone while it runs.
struct MultipartUploadDevice::Worker
{
    Encryptor encryptor;

    std::mutex mutex;
    std::condition_variable roomFreed; // the worker waits here while AHEAD pieces are ready
    std::condition_variable pieceMade; // the reader waits here for the next piece
    std::deque<QByteArray> ready; // ciphertext pieces in body order
    std::vector<QByteArray> spare; // buffers handed back, reused for the next pieces
    QString failure;
    std::atomic<bool> failed { false };
    bool finished = false; // the last piece has been queued
    bool stopping = false;
    std::thread thread;

    void run();
    void failWith(const QString& text);
};

void MultipartUploadDevice::Worker::failWith(const QString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (failure.isEmpty())
        failure = text;
    failed.store(true, std::memory_order_release);
    pieceMade.notify_all();
}

void MultipartUploadDevice::Worker::run()
{
    for (;;) {
        QByteArray out;
        {
            std::unique_lock<std::mutex> lock(mutex);
            roomFreed.wait(lock, [this]() { return stopping || ready.size() < size_t(AHEAD); });
            if (stopping)
                return;
            if (!spare.empty()) {
                out = std::move(spare.back());
                spare.pop_back();
            }
        }
        bool last = false;
        QString text;
        if (!encryptor.next(out, last, text)) {
            failWith(text);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(std::move(out));
            finished = last;
            pieceMade.notify_one();
        }
        if (last)
            return;
    }
}

MultipartUploadDevice::MultipartUploadDevice(std::unique_ptr<QIODevice> sourceDevice, qint64 length,
    const QByteArray& detailsPart, const QByteArray& key, const QByteArray& iv, QObject* parent)
    : QIODevice(parent)
    , source(std::move(sourceDevice))
    , length(qMax<qint64>(0, length))
    , headBytes(head(detailsPart))
    , tailBytes(tail())
    , key(key)
    , iv(iv)
    , cipherLength(paddedLength(this->length))
    , total(headBytes.size() + cipherLength + tailBytes.size())
    , shared(std::make_shared<State>())
{
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!source || (!source->isOpen() && !source->open(QIODevice::ReadOnly))) {
        fail(QStringLiteral("The file to upload cannot be opened"));
        return;
    }
    if (source->isSequential()) {
        fail(QStringLiteral("The file to upload cannot be read from its beginning again"));
        return;
    }
    restart();
}

MultipartUploadDevice::~MultipartUploadDevice()
{
    stopWorker();
}

qint64 MultipartUploadDevice::paddedLength(qint64 length)
{
    return (qMax<qint64>(0, length) / 16 + 1) * 16;
}

QByteArray MultipartUploadDevice::head(const QByteArray& detailsPart)
{
    QByteArray bytes;
    bytes += "--boundary\r\n";
    bytes += "Content-Disposition: form-data; name=\"fileUploadDetails\"\r\n";
    bytes += "Content-Type: application/json\r\n\r\n";
    bytes += detailsPart;
    bytes += "\r\n--boundary\r\n";
    bytes += "Content-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n";
    bytes += "Content-Type: application/octet-stream\r\n\r\n";
    return bytes;
}

QByteArray MultipartUploadDevice::tail()
{
    return QByteArrayLiteral("\r\n--boundary--\r\n");
}

bool MultipartUploadDevice::fail(const QString& text)
{
    if (shared->failure.isEmpty()) {
        shared->failure = text;
        qWarning().noquote() << "MultipartUploadDevice::read:" << text;
        QMetaObject::invokeMethod(this, &MultipartUploadDevice::readFailed, Qt::QueuedConnection);
    }
    setErrorString(shared->failure);
    return false;
}

void MultipartUploadDevice::stopWorker()
{
    if (!worker || !worker->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->stopping = true;
        worker->roomFreed.notify_all();
    }
    worker->thread.join();
}

bool MultipartUploadDevice::restart()
{
    stopWorker();
    position = 0;
    if (worker) {
        // The thread has ended: its queue and buffers are the device's alone until it starts.
        if (!pending.isNull())
            worker->spare.push_back(std::move(pending));
        for (QByteArray& piece : worker->ready)
            worker->spare.push_back(std::move(piece));
        worker->ready.clear();
        worker->failure.clear();
        worker->failed.store(false);
        worker->finished = false;
        worker->stopping = false;
    }
    pending = QByteArray();
    pendingOffset = 0;
    inlineDone = false;
    if (!shared->failure.isEmpty())
        return false;
    if (!source->seek(0))
        return fail(QStringLiteral("The file to upload cannot be read from its beginning"));
    // Never let OpenSSL read past a short key or IV.
    if (key.size() != EVP_CIPHER_get_key_length(EVP_aes_256_cbc())
        || iv.size() != EVP_CIPHER_get_iv_length(EVP_aes_256_cbc()))
        return fail(QStringLiteral("Failed to encrypt file blob"));
    // A source of one piece is read and encrypted at its first read, on the reading thread:
    // a thread of its own would cost more than the work.
    const bool onThisThread = length <= PIECE;
    Encryptor* encryptor = nullptr;
    if (onThisThread) {
        if (!inlineEncryptor)
            inlineEncryptor = std::make_unique<Encryptor>();
        encryptor = inlineEncryptor.get();
    } else {
        if (!worker)
            worker = std::make_unique<Worker>();
        encryptor = &worker->encryptor;
    }
    encryptor->source = source.get();
    encryptor->length = length;
    encryptor->cipherLength = cipherLength;
    encryptor->key = key;
    encryptor->iv = iv;
    encryptor->reset();
    if (!onThisThread) {
        Worker* w = worker.get();
        w->thread = std::thread([w]() { w->run(); });
    }
    return true;
}

bool MultipartUploadDevice::nextPiece()
{
    if (inlineEncryptor) {
        // The whole ciphertext in one piece, made here; asking for more means a bug.
        if (inlineDone)
            return fail(QStringLiteral("The upload body is longer than announced"));
        pendingOffset = 0;
        bool last = false;
        QString text;
        if (!inlineEncryptor->next(pending, last, text))
            return fail(text);
        if (!last)
            return fail(QStringLiteral("The upload body differs from its announced length"));
        inlineDone = true;
        return true;
    }
    std::unique_lock<std::mutex> lock(worker->mutex);
    if (!pending.isNull()) {
        worker->spare.push_back(std::move(pending));
        pending = QByteArray();
    }
    pendingOffset = 0;
    worker->pieceMade.wait(lock,
        [this]() { return !worker->ready.empty() || worker->failed.load() || worker->finished; });
    if (worker->failed.load()) {
        const QString text = worker->failure;
        lock.unlock();
        return fail(text);
    }
    if (worker->ready.empty()) {
        lock.unlock();
        return fail(QStringLiteral("The upload body is longer than announced"));
    }
    pending = std::move(worker->ready.front());
    worker->ready.pop_front();
    worker->roomFreed.notify_one();
    return true;
}

qint64 MultipartUploadDevice::readData(char* data, qint64 maxlen)
{
    if (!shared->failure.isEmpty())
        return -1;
    // A failure found ahead of the reader (the file shrank or grew) stops the body at once.
    if (worker && worker->failed.load(std::memory_order_acquire)) {
        QString text;
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            text = worker->failure;
        }
        fail(text);
        return -1;
    }
    const qint64 headLength = headBytes.size();
    const qint64 cipherEnd = headLength + cipherLength;
    qint64 copied = 0;
    while (copied < maxlen && position < total) {
        qint64 n = 0;
        if (position < headLength) {
            n = qMin(maxlen - copied, headLength - position);
            std::memcpy(data + copied, headBytes.constData() + position, size_t(n));
        } else if (position < cipherEnd) {
            if (pendingOffset >= pending.size()) {
                if (!nextPiece())
                    return -1;
                if (pending.isEmpty())
                    continue; // CBC held a partial block back; read on
            }
            n = qMin(maxlen - copied, qint64(pending.size()) - pendingOffset);
            std::memcpy(data + copied, pending.constData() + pendingOffset, size_t(n));
            pendingOffset += n;
        } else {
            const qint64 offset = position - cipherEnd;
            n = qMin(maxlen - copied, qint64(tailBytes.size()) - offset);
            std::memcpy(data + copied, tailBytes.constData() + offset, size_t(n));
        }
        copied += n;
        position += n;
    }
    return copied;
}

bool MultipartUploadDevice::seek(qint64 pos)
{
    // A failed body stays failed: not even a seek that would not move succeeds (the read that
    // failed may have been the very first one).
    if (pos < 0 || pos > total || !shared->failure.isEmpty())
        return false;
    if (pos != position) {
        // Backwards (a resend) or a jump: make the ciphertext again from the start.
        if (!restart())
            return false;
        QByteArray scratch(int(qMin<qint64>(PIECE, qMax<qint64>(1, pos))), Qt::Uninitialized);
        while (position < pos) {
            const qint64 n = readData(scratch.data(), qMin<qint64>(scratch.size(), pos - position));
            if (n <= 0)
                return false;
        }
    }
    return QIODevice::seek(pos);
}

bool MultipartUploadDevice::atEnd() const
{
    return position >= total;
}

qint64 MultipartUploadDevice::bytesAvailable() const
{
    return total - position;
}
