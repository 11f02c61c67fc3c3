#include "net/readoncedevice.h"

#include <QBuffer>
#include <QPointer>
#include <QtTest>

namespace {
// A random-access device whose reads fail.
class FailingDevice : public QIODevice
{
public:
    FailingDevice()
    {
        open(QIODevice::ReadOnly);
        setErrorString("disk on fire");
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return 10; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { return -1; }
};

QBuffer* buffer(const QByteArray& bytes)
{
    auto* b = new QBuffer;
    b->setData(bytes);
    return b;
}
} // namespace

class TestReadOnceDevice : public QObject
{
    Q_OBJECT
private slots:
    // The bytes come front to back, exactly once: no rewind, neither before nor after reading
    // began (the network layer rewinds only to send a request again).
    void handsOutTheBytesOnceAndNeverRewinds()
    {
        ReadOnceDevice device(buffer("hello world"));
        QVERIFY(device.isOpen());
        QVERIFY(!device.isSequential());
        QCOMPARE(device.size(), qint64(11));
        QVERIFY(device.seek(0)); // no move: fine
        QVERIFY(!device.reset());
        QCOMPARE(device.read(5), QByteArray("hello"));
        QCOMPARE(device.pos(), qint64(5));
        QCOMPARE(device.bytesAvailable(), qint64(6));
        QVERIFY(!device.reset());
        QVERIFY(!device.seek(0));
        QVERIFY(!device.seek(8)); // nor forwards
        QVERIFY(device.seek(5));
        QCOMPARE(device.readAll(), QByteArray(" world"));
        QVERIFY(device.atEnd());
        QCOMPARE(device.bytesAvailable(), qint64(0));
        QCOMPARE(device.read(4), QByteArray());
    }

    void startsWhereTheInnerDeviceStands()
    {
        QBuffer* inner = buffer("0123456789");
        inner->open(QIODevice::ReadOnly);
        inner->seek(4);
        QPointer<QBuffer> watch(inner);
        {
            ReadOnceDevice device(inner);
            QCOMPARE(device.size(), qint64(6));
            QCOMPARE(device.readAll(), QByteArray("456789"));
        }
        QVERIFY(!watch); // the inner device went with it
    }

    void readFailureOfTheInnerDevicePassesOn()
    {
        ReadOnceDevice device(new FailingDevice);
        char bytes[4];
        QCOMPARE(device.read(bytes, 4), qint64(-1));
        QCOMPARE(device.errorString(), QStringLiteral("disk on fire"));
    }
};

QTEST_GUILESS_MAIN(TestReadOnceDevice)
#include "tst_readoncedevice.moc"
