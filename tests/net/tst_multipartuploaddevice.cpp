/*
 * Checks that a MultipartUploadDevice reads out, byte for byte, the body that
 * MultipartEncryptedRequest::buildBody makes from the same details and a ciphertext produced by
 * the openssl program. Pseudo-random plaintext goes into an in-memory buffer, the device takes
 * over that buffer, and readAll drains the device in steps of a chosen size. Further tests seek
 * and read again, announce a length the source does not have, pass a short key, record which
 * thread reads the source, and destroy a device in the middle of its work. The tests that compare
 * bodies need an openssl program that can be started.
 */
#include "net/multipartencryptedrequest.h"
#include "net/multipartuploaddevice.h"

#include <QBuffer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <mutex>

namespace {
// Row lengths are built from the device's own constant, so they stay on its piece boundaries if
// that changes. The type matters too: QTest requires row values to have exactly the type of their
// column, here qint64.
const qint64 Piece = MultipartUploadDevice::PIECE;

// The seed depends on the length alone, so a given length yields the same bytes on every run and a
// failure can be repeated.
QByteArray randomBytes(qint64 n)
{
    QByteArray bytes(int(n), Qt::Uninitialized);
    QRandomGenerator rng(uint(n) + 7);
    for (qint64 i = 0; i < n; ++i)
        bytes[int(i)] = char(rng.bounded(256));
    return bytes;
}

// AES-256-CBC with PKCS#7 padding by the openssl command line: an oracle independent of ours.
QByteArray opensslEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv)
{
    QProcess p;
    p.start("openssl",
        { "enc", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()), "-iv",
            QString::fromLatin1(iv.toHex()) });
    // An openssl that cannot be started gives an empty array. That cannot be mistaken for a
    // ciphertext, since the padding makes even empty input 16 bytes long.
    if (!p.waitForStarted())
        return {};
    p.write(plain);
    // openssl writes its last padded block only after end of input. Without this close it would go
    // on waiting, and the wait below, which has no timeout, would not return.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

// A buffer that notes the threads it is read on.
class ThreadRecordingBuffer : public QBuffer
{
public:
    // Filled under the mutex from whichever thread reads; the test looks at it only after it has
    // drained the device.
    QSet<QThread*> readers;

protected:
    qint64 readData(char* data, qint64 maxlen) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            readers.insert(QThread::currentThread());
        }
        return QBuffer::readData(data, maxlen);
    }

private:
    std::mutex mutex;
};

std::unique_ptr<QBuffer> bufferOf(const QByteArray& bytes)
{
    // The buffer is returned unopened. QBuffer refuses setData while it is open, so the content
    // has to be set first.
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    return buffer;
}

// Reads the whole device in reads of at most step bytes; a failed read ends it.
QByteArray readAll(QIODevice& device, qint64 step, bool* failed = nullptr)
{
    QByteArray out;
    QByteArray chunk(int(step), Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(chunk.data(), step);
        // The flag is only ever set to true, so the caller must start it at false. Zero is the
        // normal end and leaves it alone.
        if (n < 0 && failed)
            *failed = true;
        if (n <= 0)
            break;
        // A read may return fewer bytes than asked for; the rest of the chunk is stale and must
        // not be copied.
        out.append(chunk.constData(), int(n));
    }
    return out;
}

// 32 bytes, as AES-256 requires; the IV below has the 16 bytes of one block.
const QByteArray Key
    = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray Iv = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
const QByteArray Details = "{\"data\":\"ZGV0YWlscw==\"}";
} // namespace

class TestMultipartUploadDevice : public QObject
{
    Q_OBJECT
private slots:
    void bodyIsTheMultipartFramingAroundTheCiphertext_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("step");
        // The padding always adds 1 to 16 bytes: lengths 0 and 15 both give 16 bytes of
        // ciphertext, while 16 gives 32, because a full block is followed by a whole block of
        // padding.
        QTest::newRow("empty file") << qint64(0) << qint64(16384);
        QTest::newRow("one short block") << qint64(15) << qint64(16384);
        QTest::newRow("one full block") << qint64(16) << qint64(1);
        QTest::newRow("piece less one") << Piece - 1 << qint64(16384);
        QTest::newRow("one piece") << Piece << qint64(16384);
        QTest::newRow("several pieces, odd tail") << 4 * Piece + 17 << qint64(16384);
        QTest::newRow("several pieces, large reads") << 4 * Piece + 17 << 3 * Piece;
        // 4093 is no multiple of 16, so the reads end at shifting offsets inside cipher blocks.
        QTest::newRow("several pieces, odd reads") << 2 * Piece + 1 << qint64(4093);
    }
    void bodyIsTheMultipartFramingAroundTheCiphertext()
    {
        QFETCH(qint64, length);
        QFETCH(qint64, step);
        const QByteArray plain = randomBytes(length);
        const QByteArray expected
            = MultipartEncryptedRequest::buildBody(Details, opensslEncrypt(plain, Key, Iv));
        QVERIFY(expected.size() > Details.size() + 16);
        MultipartUploadDevice device(bufferOf(plain), length, Details, Key, Iv);
        // Compared before the first read: the device has to know its full length up front.
        QCOMPARE(device.size(), qint64(expected.size()));
        QVERIFY(!device.isSequential());
        bool failed = false;
        const QByteArray body = readAll(device, step, &failed);
        QVERIFY2(!failed, qPrintable(device.failureText()));
        QCOMPARE(body.size(), expected.size());
        QVERIFY(body == expected);
        QVERIFY(device.atEnd());
    }

    void seekStartsTheCiphertextAgain_data()
    {
        QTest::addColumn<qint64>("readFirst");
        QTest::addColumn<qint64>("seekTo");
        QTest::newRow("resend from the start") << 3 * Piece + 5 << qint64(0);
        QTest::newRow("back into the head") << 2 * Piece << qint64(10);
        // In CBC each block depends on the ciphertext before it, so a position inside the
        // ciphertext cannot be served from the cipher state left by the earlier reads.
        QTest::newRow("back into the ciphertext") << 3 * Piece << Piece + 123;
        QTest::newRow("forward jump") << qint64(100) << 2 * Piece + 7;
    }
    void seekStartsTheCiphertextAgain()
    {
        QFETCH(qint64, readFirst);
        QFETCH(qint64, seekTo);
        const QByteArray plain = randomBytes(4 * Piece + 3);
        const QByteArray expected
            = MultipartEncryptedRequest::buildBody(Details, opensslEncrypt(plain, Key, Iv));
        MultipartUploadDevice device(bufferOf(plain), plain.size(), Details, Key, Iv);
        QByteArray first(int(readFirst), Qt::Uninitialized);
        // One call must deliver the full amount, even where it spans several pieces.
        QCOMPARE(device.read(first.data(), readFirst), readFirst);
        QVERIFY(first == expected.left(int(readFirst)));
        QVERIFY(device.seek(seekTo));
        QCOMPARE(device.pos(), seekTo);
        const QByteArray rest = readAll(device, 16384);
        QVERIFY(rest == expected.mid(int(seekTo)));
    }

    // The worker reads ahead of the reader: a change is reported on the read that meets it
    // or earlier, never as a complete body.
    void sourceOfAnotherLengthFailsTheRead_data()
    {
        QTest::addColumn<qint64>("actual");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("word");
        QTest::newRow("shrank within the first piece") << qint64(1000) << qint64(1010) << "shrank";
        QTest::newRow("shrank after pieces") << 5 * Piece << 5 * Piece + 1 << "shrank";
        QTest::newRow("grew") << 5 * Piece + 1 << 5 * Piece << "grew";
        QTest::newRow("grew by a byte from empty") << qint64(1) << qint64(0) << "grew";
        // The padded size cannot reveal this change: 5000 and 5001 bytes both encrypt to 5008. The
        // same holds for 0 and 1 byte, which both give 16, so the plaintext itself has to be
        // counted.
        QTest::newRow("grew within one piece") << qint64(5001) << qint64(5000) << "grew";
        QTest::newRow("grew to one piece") << Piece << Piece - 1 << "grew";
        QTest::newRow("shrank to nothing") << qint64(0) << qint64(16) << "shrank";
    }
    void sourceOfAnotherLengthFailsTheRead()
    {
        QFETCH(qint64, actual);
        QFETCH(qint64, announced);
        QFETCH(QString, word);
        MultipartUploadDevice device(bufferOf(randomBytes(actual)), announced, Details, Key, Iv);
        QSignalSpy failedSpy(&device, &MultipartUploadDevice::readFailed);
        bool failed = false;
        const QByteArray body = readAll(device, 16384, &failed);
        QVERIFY(failed);
        // The body must stay short of the size announced, so that a receiver cannot take it for a
        // complete one.
        QVERIFY(body.size() < device.size());
        QVERIFY2(device.failureText().contains(word), qPrintable(device.failureText()));
        QCOMPARE(device.errorString(), device.failureText());
        // Runs the event loop while waiting, so a signal delivered through it is also counted;
        // exactly one is expected.
        QTRY_COMPARE_WITH_TIMEOUT(failedSpy.count(), 1, 60000);
        // A failed body stays failed, also after a resend.
        QVERIFY(!device.seek(0));
        char c = 0;
        QCOMPARE(device.read(&c, 1), qint64(-1));
    }

    void keyOfAWrongLengthFailsAtOnce()
    {
        // Half the key is 16 bytes, too short for AES-256. The failure text is there without any
        // read.
        MultipartUploadDevice device(bufferOf("abc"), 3, Details, Key.left(16), Iv);
        QCOMPARE(device.failureText(), QStringLiteral("Failed to encrypt file blob"));
    }

    // A source of one piece is read and encrypted by the reader itself; a larger one by a
    // worker thread that reads ahead.
    void onlyASourceOfMorePiecesIsReadByAWorker_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("worker");
        QTest::newRow("empty file") << qint64(0) << false;
        QTest::newRow("small file") << qint64(12000) << false;
        QTest::newRow("one piece") << Piece << false;
        QTest::newRow("one piece and a byte") << Piece + 1 << true;
        QTest::newRow("eight pieces") << 8 * Piece << true;
    }
    void onlyASourceOfMorePiecesIsReadByAWorker()
    {
        QFETCH(qint64, length);
        QFETCH(bool, worker);
        const QByteArray plain = randomBytes(length);
        auto source = std::make_unique<ThreadRecordingBuffer>();
        source->setData(plain);
        // Ownership moves to the device on the next line, so this pointer is good only as long as
        // the device keeps the buffer.
        ThreadRecordingBuffer* recorder = source.get();
        MultipartUploadDevice device(std::move(source), length, Details, Key, Iv);
        bool failed = false;
        const QByteArray body = readAll(device, 16384, &failed);
        QVERIFY(!failed);
        QVERIFY(
            body == MultipartEncryptedRequest::buildBody(Details, opensslEncrypt(plain, Key, Iv)));
        // Holds for the empty file as well: its source must still be read once, which is how
        // growth from nothing can be noticed.
        QVERIFY(!recorder->readers.isEmpty());
        // Together with the count of one below, this proves that a single thread did all the
        // reading: the test's own for up to one piece, another one beyond that.
        QCOMPARE(recorder->readers.contains(QThread::currentThread()), !worker);
        QCOMPARE(recorder->readers.size(), 1);
    }

    void deviceDroppedWhileItsWorkerWaitsEnds()
    {
        // The worker fills its queue and waits for room; destruction must stop it.
        auto device = std::make_unique<MultipartUploadDevice>(
            bufferOf(randomBytes(8 * Piece)), 8 * Piece, Details, Key, Iv);
        char c = 0;
        QCOMPARE(device->read(&c, 1), qint64(1));
        // No check follows, because returning from here is the test: a worker still waiting for
        // room would block the destructor.
        device.reset();
    }
};

QTEST_GUILESS_MAIN(TestMultipartUploadDevice)
#include "tst_multipartuploaddevice.moc"
