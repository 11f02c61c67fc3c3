#include "loopmount.h"
#include "syncscenariobed.h"

#include "crypto/downloadplacement.h"

#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString g_cannotRun;

// Waits on the calling thread, without events, until done() or the deadline.
bool waitFor(const std::function<bool()>& done, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

} // namespace

// Downloads on a real file system whose write-back fails: an ext4 image on a loop device whose
// backing file lies on a small tmpfs that is full while the data is written out. The image is
// fully allocated but for its free blocks, so that only new file data meets the full tmpfs
// (the journal and the metadata have their room). The engine runs as it always does; hooks
// only say when its syncs start and hold back one download until then.
class TestWriteBackFailure : public QObject, public SyncScenarioBed
{
    Q_OBJECT

    static constexpr qint64 BLOCK = 4096;
    QString _backing; // the tmpfs with the image
    QString _image;
    QString _mount; // the ext4 file system
    QString _filler; // fills the tmpfs while it exists
    bool _mounted = false;
    bool _backingMounted = false;

    // A copy of the image on the tmpfs with every block written, then the free blocks that
    // dumpe2fs lists punched out again.
    bool placeImage(const QString& image, QString* why)
    {
        QFile from(image);
        QFile to(_image);
        if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("image not copied");
            return false;
        }
        while (!from.atEnd()) {
            const QByteArray chunk = from.read(1 << 20);
            if (to.write(chunk) != chunk.size()) {
                *why = QStringLiteral("image not copied: %1").arg(to.errorString());
                return false;
            }
        }
        to.close();
        QByteArray listing;
        if (!LoopMount::run(QStringLiteral("dumpe2fs"), { image }, why, &listing))
            return false;
        const int fd = ::open(QFile::encodeName(_image).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *why = QStringLiteral("image not opened: %1").arg(std::strerror(errno));
            return false;
        }
        static const QRegularExpression freeBlocks(
            QStringLiteral("^  Free blocks: (.+)$"), QRegularExpression::MultilineOption);
        static const QRegularExpression range(QStringLiteral("^(\\d+)(?:-(\\d+))?$"));
        int punched = 0;
        for (auto it = freeBlocks.globalMatch(QString::fromLocal8Bit(listing)); it.hasNext();) {
            for (const QString& part : it.next().captured(1).split(QLatin1Char(','))) {
                const QRegularExpressionMatch m = range.match(part.trimmed());
                if (!m.hasMatch())
                    continue;
                const qint64 first = m.captured(1).toLongLong();
                const qint64 last = m.captured(2).isEmpty() ? first : m.captured(2).toLongLong();
                if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first * BLOCK,
                        (last - first + 1) * BLOCK)
                    != 0) {
                    *why = QStringLiteral("no hole punched: %1").arg(std::strerror(errno));
                    ::close(fd);
                    return false;
                }
                ++punched;
            }
        }
        ::close(fd);
        if (punched == 0)
            *why = QStringLiteral("dumpe2fs listed no free blocks");
        return punched > 0;
    }

    // Writes the filler until the tmpfs has no room left.
    bool fillBacking()
    {
        QFile f(_filler);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        for (const qint64 size : { qint64(1) << 20, BLOCK }) {
            const QByteArray chunk(size, 'x');
            while (f.write(chunk) == chunk.size()) { }
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        initBed();
        if (!g_cannotRun.isEmpty())
            LOOPMOUNT_CANNOT_RUN(g_cannotRun);
        const QString missing = LoopMount::missingTool({ QStringLiteral("mkfs.ext4"),
            QStringLiteral("dumpe2fs"), QStringLiteral("mount"), QStringLiteral("umount") });
        if (!missing.isEmpty())
            LOOPMOUNT_CANNOT_RUN(missing);
        QString why;
        const QString image = tmp.filePath(QStringLiteral("image"));
        _backing = tmp.filePath(QStringLiteral("backing"));
        _image = _backing + QStringLiteral("/image");
        _filler = _backing + QStringLiteral("/filler");
        _mount = tmp.filePath(QStringLiteral("mnt"));
        QVERIFY(QDir().mkpath(_backing) && QDir().mkpath(_mount));
        QVERIFY2(LoopMount::makeExt4(image, 16 << 20, &why), qPrintable(why));
        if (!LoopMount::mountTmpfs(_backing, QStringLiteral("24m"), &why))
            LOOPMOUNT_CANNOT_RUN(why);
        _backingMounted = true;
        QVERIFY2(placeImage(image, &why), qPrintable(why));
        if (!LoopMount::mountImage(_image, _mount, &why))
            LOOPMOUNT_CANNOT_RUN(QStringLiteral("no loop mount: %1").arg(why));
        _mounted = true;
        ::sync();
    }

    void cleanupTestCase()
    {
        DownloadFlusher::setBeforeSync({});
        if (_mounted)
            LoopMount::detach(_mount);
        if (_backingMounted)
            LoopMount::detach(_backing);
        finishBed();
    }

    void init()
    {
        setUp(_mount);
        // The local folder's own blocks are written out while there is room for them.
        ::sync();
        // The small file system is below the reserve the engine keeps free on a real disk.
        spaceCheck = [](qint64, const QString&) { return EC_OK; };
    }
    void cleanup()
    {
        DownloadFlusher::setBeforeSync({});
        QFile::remove(_filler);
        tearDown();
    }

    // The batch before Y is synced once Y is written but not yet handed in; Y's bytes are
    // written out before Y's own sync (by that sync, the kernel or another process) and fail
    // there. Y's own sync of the file system then finds nothing to report: only Y's descriptor
    // knows. Y must be neither placed nor recorded, and the next run
    // downloads it again, with the server's bytes on disk.
    void failedWriteBackIsNeitherPlacedNorRecorded()
    {
        QStringList batch;
        for (int i = 0; i < 32; ++i) {
            const QString path = QStringLiteral("a%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            server->putFile(path, QByteArray(16 * 1024, char('a' + i % 26)), BASE);
            batch << path;
        }
        QByteArray yContent(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < yContent.size(); ++i)
            yContent[i] = char((i * 7919) >> 3);
        const QString y = QStringLiteral("y.bin");
        server->putFile(y, yContent, BASE);

        // The tmpfs is full before a byte of the files is written: whoever writes them out
        // (this sync, or another process's sync of every file system) meets no room.
        QVERIFY2(fillBacking(), "the tmpfs was not filled");
        std::atomic<int> syncs { 0 };
        std::atomic<quint64> firstCovered { 0 };
        std::atomic<bool> yWritten { false };
        std::atomic<bool> yWaited { false };
        bool yHeld = false;
        DownloadFlusher::setBeforeSync([&](quint64 files) {
            const int n = ++syncs;
            if (n == 1) {
                firstCovered = files;
                // Y is written, not yet handed in, when this sync starts.
                yWaited = waitFor([&] { return yWritten.load(); });
            } else if (n == 2) {
                QFile::remove(_filler);
            }
        });
        server->setOnDeliver([&](FakeFilesafe::Call call, const QString& path) {
            if (call == FakeFilesafe::Download && path == y)
                yHeld = waitFor([&] { return syncs.load() > 0; });
        });
        server->setDownloadCountHook([&](long long& written) {
            if (written == yContent.size())
                yWritten = true;
        });
        const Run first = sync();
        DownloadFlusher::setBeforeSync({});
        server->setOnDeliver({});
        server->setDownloadCountHook({});
        QFile::remove(_filler);
        QVERIFY(first.executed);
        QVERIFY2(yHeld, "the first batch's sync never started");
        QCOMPARE(firstCovered.load(), quint64(batch.size()));
        QVERIFY2(yWaited, "Y was not written while the first batch's sync waited");
        QVERIFY(syncs.load() >= 2);

        // The first batch's sync failed, and so did Y, although its own sync did not.
        QStringList failed;
        for (const QString& entry : first.failedActions)
            failed << entry.section(QLatin1Char(' '), -1);
        failed.sort();
        QCOMPARE(failed, QStringList(batch) << y);
        const QStringList left = withoutContent(localTree(localDir));
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
        QCOMPARE(storedPaths(), QStringList());

        // The next run downloads them all again; Y's bytes are the server's, also on disk.
        const Run second = sync();
        QVERIFY(second.executed);
        QVERIFY2(second.failedActions.isEmpty(), qPrintable(second.failedActions.join(", ")));
        QCOMPARE(DbTestUtil::readFile(localDir + y), yContent);
        verifyConverged();
        QString why;
        QVERIFY2(LoopMount::unmount(_mount, &why), qPrintable(why));
        _mounted = false;
        QVERIFY2(LoopMount::mountImage(_image, _mount, &why), qPrintable(why));
        _mounted = true;
        QVERIFY(DbTestUtil::readFile(localDir + y) == yContent);
    }
};

int main(int argc, char** argv)
{
    return LoopMount::testMain<TestWriteBackFailure>(argc, argv, g_cannotRun);
}

#include "tst_writebackfailure.moc"
