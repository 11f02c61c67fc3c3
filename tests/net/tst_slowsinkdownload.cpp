#include "gatewayfixture.h"
#include "procmemory.h"

#include "crypto/downloadguard.h"
#include "model/fileidto.h"
#include "model/folderid.h"
#include "net/filesaferi.h"
#include "net/fileservice.h"
#include "net/orbsession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

namespace {

constexpr qint64 MIB = 1024 * 1024;
// Large enough that a reply read without limit piles up far more than the limit below.
constexpr qint64 FILE_SIZE = 256 * MIB;
constexpr qint64 GROWTH_LIMIT_KB = 64 * 1024;
// The sink's pace: well below what the gateway sends on loopback, also on a busy machine.
constexpr qint64 SINK_BYTES_PER_SECOND = 16 * MIB;

// A file of pseudo-random bytes: a piece out of place or missing shows in the comparison.
bool writeSource(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator random(27);
    QByteArray block(int(MIB), Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (f.write(block.constData(), qMin<qint64>(block.size(), size - done)) <= 0)
            return false;
    }
    return f.size() == size;
}

// The first offset at which the two files differ, or -1 when they are equal.
qint64 firstDifference(const QString& a, const QString& b)
{
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return 0;
    for (qint64 offset = 0;; offset += MIB) {
        const QByteArray x = fa.read(MIB);
        const QByteArray y = fb.read(MIB);
        if (x != y) {
            qsizetype i = 0;
            while (i < x.size() && i < y.size() && x.at(i) == y.at(i))
                ++i;
            return offset + i;
        }
        if (x.isEmpty())
            return -1;
    }
}

// Runs the event loop until start's callback has been called (or the time limit has passed): the
// loop sleeps only while no event is due, so the transfers run at the speed they have outside
// of a test.
template <typename T>
Result<T> runUntilCalled(const std::function<void(Callback<T>)>& start, int& calls)
{
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(240000);
    Result<T> result;
    start([&](const Result<T>& r) {
        ++calls;
        result = r;
        loop.quit();
    });
    if (calls == 0)
        loop.exec();
    return result;
}

} // namespace

// A download whose sink is slower than the network: the reply holds only its read buffer and
// the connection waits for the sink, so the process grows by far less than the file's size.
class TestSlowSinkDownload : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY2(gateway.startTrusted(), qPrintable(gateway.errorText()));
        QVERIFY(dir.isValid());
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void slowSinkKeepsMemoryBoundedAndTheFileWhole()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer keeps freed memory in quarantine");
#endif
        const QJsonObject web = gateway.freshWebSession("alice");
        const QJsonObject safe = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Big" }, { "type", "PERSONAL" }, { "quota", 4LL * 1024 * MIB },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        const qint64 safeId = safe.value("safeId").toInteger();
        const qint64 root = safe.value("rootFolderId").toInteger();
        QVERIFY(safeId > 0 && root > 0);
        OrbSession* session = gateway.threadSession(web);

        const QString source = dir.filePath("source.bin");
        QVERIFY(writeSource(source, FILE_SIZE));
        FilesafeRI facade(session);
        int uploads = 0;
        const Result<FilesafeObjectsTO> uploaded = runUntilCalled<FilesafeObjectsTO>(
            [&](Callback<FilesafeObjectsTO> done) {
                if (!facade.uploadFile(QString(), source,
                        FolderId(SafeId(safeId, SafeType::Personal), root, root), done))
                    done(Result<FilesafeObjectsTO>::failure(EC_TRANSFER, "upload did not start"));
            },
            uploads);
        QCOMPARE(uploads, 1);
        QVERIFY2(uploaded, qPrintable(uploaded.message));
        QCOMPARE(uploaded.value.objects.size(), 1);
        const qint64 fileId = uploaded.value.objects.first().objectId.toLongLong();
        QCOMPARE(uploaded.value.objects.first().size, FILE_SIZE);
        // The gateway's own hash of what it holds (Python's hashlib): the oracle of the sink's.
        const QString checksum
            = gateway.rootFile(safeId, "source.bin").value("checksum").toString();
        QVERIFY(checksum.startsWith("sha256:"));

        // The sink's pace is held by a progress function that sleeps: it runs on the
        // download's thread between the reads, so nothing else takes the reply's bytes
        // meanwhile.
        const QString dest = dir.filePath("copy.bin");
        const qint64 idleKb = statusKb("VmRSS:");
        const bool peakResets = resetPeak();
        qint64 sampledKb = idleKb;
        QElapsedTimer clock;
        clock.start();
        const FileService::Progress slowSink = [&sampledKb, &clock](qint64 done, qint64) {
            sampledKb = qMax(sampledKb, statusKb("VmRSS:"));
            const qint64 ahead = done * 1000 / SINK_BYTES_PER_SECOND - clock.elapsed();
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ahead));
        };
        DownloadGuard guard;
        FileService service(session);
        int downloads = 0;
        const Result<qint64> downloaded = runUntilCalled<qint64>(
            [&](Callback<qint64> done) {
                service.getContent(FileIdTO(SafeId(safeId, SafeType::Personal), root, fileId), dest,
                    FILE_SIZE, done, slowSink, guard);
            },
            downloads);
        const qint64 peakKb = qMax(sampledKb, peakResets ? statusKb("VmHWM:") : qint64(0));
        qInfo("download of %lld MiB in %lld ms; idle resident %lld kB, peak %lld kB (%s)",
            FILE_SIZE / MIB, clock.elapsed(), idleKb, peakKb,
            peakResets ? "high-water mark" : "sampled");

        QCOMPARE(downloads, 1);
        QVERIFY2(downloaded, qPrintable(downloaded.message));
        QCOMPARE(downloaded.value, FILE_SIZE);
        QVERIFY2(peakKb - idleKb < GROWTH_LIMIT_KB,
            qPrintable(QString("resident memory grew by %1 kB").arg(peakKb - idleKb)));
        QCOMPARE(QFileInfo(dest).size(), FILE_SIZE);
        QCOMPARE(firstDifference(source, dest), qint64(-1));
        QVERIFY(guard.written->valid);
        QCOMPARE(guard.written->size, FILE_SIZE);
        QCOMPARE(guard.written->checksum, checksum);
        QFile::remove(source);
        QFile::remove(dest);
    }
};

QTEST_GUILESS_MAIN(TestSlowSinkDownload)
#include "tst_slowsinkdownload.moc"
