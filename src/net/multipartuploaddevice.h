#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <memory>

// The body of a multipart upload, produced piece by piece while the request layer reads it:
// the multipart head with the encrypted details part, the file's AES-256-CBC ciphertext under
// the shared IV (read from the source and encrypted as it is sent), and the closing delimiter.
// The bytes are exactly those of MultipartEncryptedRequest::buildBody, and size() is known
// before the first byte is read (the padded length follows from the announced file length),
// so the request carries an exact Content-Length while memory stays at a few pieces whatever
// the file's size.
//
// A source of more than one piece is read and encrypted on a worker thread of the device's
// own, a few pieces ahead of the reader, into buffers that are reused: the network layer pulls
// the body in small reads on the owning thread, and each of them is then only a copy. The
// worker owns the source while it runs; the device stops and joins it before it touches the
// source itself. A source of at most one piece (most files) needs no thread: it is read and
// encrypted in one go on the owning thread when the first ciphertext byte is read, with the
// same checks.
//
// The device is random access only in the way the network layer needs it: reading goes
// forward, and a seek backwards starts the ciphertext again from the beginning of the source
// (an upload request reads it through a ReadOnceDevice, so the network layer never starts it
// over to send the upload a second time). A source that does not hold exactly the announced
// number of bytes while it is read (it shrank or grew) fails the read; failureText() then says
// why. Used on one thread (the request's), apart from its worker.
class MultipartUploadDevice : public QIODevice
{
    Q_OBJECT
public:
    // The failure of a read, shared with whoever reports the request's outcome.
    struct State
    {
        QString failure;
    };

    // source: opened here read-only (it must be random access); takes ownership.
    MultipartUploadDevice(std::unique_ptr<QIODevice> source, qint64 length,
        const QByteArray& detailsPart, const QByteArray& key, const QByteArray& iv,
        QObject* parent = nullptr);
    ~MultipartUploadDevice() override;

    // Ciphertext length of a plaintext of length bytes (PKCS#7 always adds 1 to 16 bytes).
    static qint64 paddedLength(qint64 length);
    static QByteArray head(const QByteArray& detailsPart);
    static QByteArray tail();

    bool isSequential() const override { return false; }
    qint64 size() const override { return total; }
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    std::shared_ptr<State> state() const { return shared; }
    QString failureText() const { return shared->failure; }

signals:
    // Emitted (queued) once when a read fails, so that the request can be stopped at once
    // instead of waiting for its inactivity time-out.
    void readFailed();

public:
    // Largest piece of the source read and encrypted at once; a source of at most this size is
    // encrypted without a worker thread.
    static constexpr qint64 PIECE = 1024 * 1024;
    // Pieces the worker makes ahead of the reader (memory: about PIECE times this plus two).
    static constexpr int AHEAD = 3;

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    struct Encryptor;
    struct Worker;

    bool restart();
    void stopWorker();
    bool nextPiece();
    bool fail(const QString& text);

    std::unique_ptr<QIODevice> source;
    qint64 length;
    QByteArray headBytes;
    QByteArray tailBytes;
    QByteArray key;
    QByteArray iv;
    qint64 cipherLength;
    qint64 total;

    std::unique_ptr<Worker> worker; // sources of more than one piece
    std::unique_ptr<Encryptor> inlineEncryptor; // sources of one piece
    bool inlineDone = false; // the one piece has been made
    qint64 position = 0; // next byte of the body to hand out
    QByteArray pending; // ciphertext taken from the worker but not handed out yet
    qint64 pendingOffset = 0;
    std::shared_ptr<State> shared;
};
