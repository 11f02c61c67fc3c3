#include "net/multipartuploaddevice.h"

#include <QDebug>

#include <cstring>

MultipartUploadDevice::MultipartUploadDevice(std::unique_ptr<QIODevice> sourceDevice,
    qint64 length, const QByteArray& detailsPart, const QByteArray& key, const QByteArray& iv,
    QObject* parent)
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

MultipartUploadDevice::~MultipartUploadDevice() = default;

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

bool MultipartUploadDevice::restart()
{
    position = 0;
    sourceRead = 0;
    cipherProduced = 0;
    pending.clear();
    pendingOffset = 0;
    finalDone = false;
    if (!shared->failure.isEmpty())
        return false;
    if (!source->seek(0))
        return fail(QStringLiteral("The file to upload cannot be read from its beginning"));
    if (!cipher.encryptInit(EVP_aes_256_cbc(), key, iv))
        return fail(QStringLiteral("Failed to encrypt file blob"));
    return true;
}

bool MultipartUploadDevice::produce()
{
    if (finalDone)
        return fail(QStringLiteral("The upload body is longer than announced"));
    const qint64 want = qMin(PIECE, length - sourceRead);
    QByteArray piece;
    if (want > 0) {
        piece.resize(want);
        qint64 got = 0;
        while (got < want) {
            const qint64 n = source->read(piece.data() + got, want - got);
            if (n < 0)
                return fail(QStringLiteral("The file could not be read while it was uploaded"));
            if (n == 0)
                break;
            got += n;
        }
        if (got < want) {
            return fail(QStringLiteral("The file changed while it was uploaded: it shrank to %1 "
                                       "of the %2 bytes announced")
                            .arg(sourceRead + got)
                            .arg(length));
        }
        sourceRead += got;
        if (!cipher.encryptUpdate(piece))
            return fail(QStringLiteral("Failed to encrypt file blob"));
    }
    QByteArray out = cipher.consume();
    if (sourceRead == length) {
        char extra = 0;
        if (source->read(&extra, 1) > 0) {
            return fail(QStringLiteral("The file changed while it was uploaded: it grew beyond "
                                       "the %1 bytes announced")
                            .arg(length));
        }
        if (!cipher.encryptFinal())
            return fail(QStringLiteral("Failed to encrypt file blob"));
        out += cipher.consume();
        finalDone = true;
    }
    cipherProduced += out.size();
    if (cipherProduced > cipherLength || (finalDone && cipherProduced != cipherLength))
        return fail(QStringLiteral("The upload body differs from its announced length"));
    pending = std::move(out);
    pendingOffset = 0;
    return true;
}

qint64 MultipartUploadDevice::readData(char* data, qint64 maxlen)
{
    if (!shared->failure.isEmpty())
        return -1;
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
                if (!produce())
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
    if (pos < 0 || pos > total)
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
