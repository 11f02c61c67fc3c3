// Storage utilities: the room check with its reserve, the remembered local sizes, the
// event-processing wait; and the deep-link path queue.

#include "configtestsupport.h"
#include "control/deeplinks.h"
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "core/sleeper.h"
#include "core/storageutil.h"
#include "unprivilegedchild.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <unistd.h>

class TestStorageUtil : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;

private slots:
    void initTestCase()
    {
        _home = configtest::isolateHome(QStringLiteral("corvale-files"));
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
    }
    // Runs after each test, failed ones included, so an invented amount of free space does not
    // reach the next test.
    void cleanup() { StorageUtil::setAvailableBytesProvider({}); }

    void canAllocateKeepsTheReserveFree_data()
    {
        QTest::addColumn<qint64>("available");
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<int>("expected");
        // The rows lie on both sides of the limit. With 100000500 bytes available, needing 500
        // leaves exactly the reserve and passes; needing 501 leaves 99999999 and is refused.
        const qint64 reserve = 100000000;
        QTest::newRow("below the reserve, nothing needed")
            << reserve - 1 << qint64(0) << int(EC_DISK_FULL);
        QTest::newRow("exactly the reserve") << reserve << qint64(0) << int(EC_OK);
        QTest::newRow("reserve + 500, need 500") << reserve + 500 << qint64(500) << int(EC_OK);
        QTest::newRow("reserve + 500, need 501")
            << reserve + 500 << qint64(501) << int(EC_DISK_FULL);
    }
    void canAllocateKeepsTheReserveFree()
    {
        QFETCH(qint64, available);
        QFETCH(qint64, needed);
        QFETCH(int, expected);
        // Captured by value because the provider stays installed until cleanup(), when the local
        // variable no longer exists.
        StorageUtil::setAvailableBytesProvider([available](const QString&) { return available; });
        QTemporaryDir dir;
        QCOMPARE(int(StorageUtil::canAllocate(needed, dir.path(), true)), expected);
    }

    void canAllocateRefusesAFolderTheUserCannotWrite()
    {
        // The superuser can write every folder: the check runs as an unprivileged user, on
        // a folder of its own without write permission, and on the same folder writable.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(testsupport::giveToChild(dir.path()));
        // Reading and entering stay allowed. Only the write permission differs between the two
        // runs, so it alone explains their different exit codes.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        const testsupport::ChildResult locked
            = testsupport::runChild(QStringLiteral("canAllocate"), { dir.path() });
        QVERIFY(QFile::setPermissions(
            dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const testsupport::ChildResult open
            = testsupport::runChild(QStringLiteral("canAllocate"), { dir.path() });
        QVERIFY2(locked.ran && open.ran, (locked.output + open.output).constData());
        QCOMPARE(locked.exitCode, int(EC_STORAGE_UNUSABLE));
        QVERIFY2(locked.output.contains("StorageUtil::canAllocate: read only storage"),
            locked.output.constData());
        QCOMPARE(open.exitCode, int(EC_OK));
    }

    void canAllocateRefusesAMissingVolume()
    {
        // Nothing is needed here, yet the missing folder must still be reported, and as unusable
        // storage rather than as a full disk.
        QCOMPARE(
            StorageUtil::canAllocate(0, "/no/such/folder/anywhere", false), EC_STORAGE_UNUSABLE);
    }

    void localSizeIsRememberedAndReloadedAfterARestart()
    {
        StorageUtil::setLocalSize(7, 1234);
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(1234));
        // Plays the restart: the value held in memory is dropped, so the next read has to come
        // from what was stored.
        StorageUtil::resetLocalSizeMemory();
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(1234));
        // Zero must replace the stored 1234 and not be taken for "nothing to save"; otherwise the
        // old size would return after the reset.
        StorageUtil::setLocalSize(7, 0);
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(0));
        StorageUtil::resetLocalSizeMemory();
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(0));
        QCOMPARE(StorageUtil::lastLocalSize(8), qint64(0));
        // 5497558138880 does not fit into 32 bits, so a narrower type on the way to the store or
        // back would show.
        const qint64 big = qint64(5) << 40;
        StorageUtil::setLocalSize(9, big);
        StorageUtil::resetLocalSizeMemory();
        QCOMPARE(StorageUtil::lastLocalSize(9), big);
    }

    void delayRunsTheEventLoopAndReturnsAtOnceForNoTime()
    {
        QElapsedTimer timer;
        timer.start();
        Sleeper::delay(0);
        Sleeper::delay(-5);
        // Bounded only against waiting for events that never come.
        QVERIFY(timer.elapsed() < 5000);
        bool fired = false;
        // A timer of 0 ms fires only when events are processed, so a delay that merely blocked the
        // thread would leave the flag false.
        QTimer::singleShot(0, this, [&fired]() { fired = true; });
        Sleeper::delay(20);
        QVERIFY(fired);
    }

    void deepLinkQueueParksOnePathBehindTheCurrent()
    {
        QVERIFY(!DeepLinks::setFullPathName(QString()));
        // The return value tells whether the path became the current one. "/a" does; its
        // repetition does not; "/b" is parked and then replaced by "/c", as there is room for one
        // waiting path.
        QVERIFY(DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/b"));
        QVERIFY(!DeepLinks::setFullPathName("/c"));
        QCOMPARE(DeepLinks::getFullPathName(), QString("/a"));
        QCOMPARE(DeepLinks::getPendingPathName(), QString("/c"));
        // The parked path cannot move up while "/a" is current, and clearing with a different path
        // changes nothing. Only after "/a" itself is cleared does "/c" take its place.
        QVERIFY(!DeepLinks::promotePending());
        DeepLinks::clearIfCurrent("/other");
        QCOMPARE(DeepLinks::getFullPathName(), QString("/a"));
        DeepLinks::clearIfCurrent("/a");
        QVERIFY(DeepLinks::promotePending());
        QCOMPARE(DeepLinks::getFullPathName(), QString("/c"));
        QVERIFY(!DeepLinks::promotePending());
        // An empty path is answered with false, yet it clears the current "/c".
        QVERIFY(!DeepLinks::setFullPathName(QString()));
        QCOMPARE(DeepLinks::getFullPathName(), QString());
    }
};

// The operations a test runs as an unprivileged user (see unprivilegedchild.h).
static int childMain(int argc, char** argv)
{
    // The first argument is the operation and not the program name; the folder follows it.
    const QByteArray operation = argv[0];
    if (operation == "canAllocate" && argc == 2) {
        // Nothing needed, so only whether the folder is usable decides.
        StorageUtil::setAvailableBytesProvider([](const QString&) { return qint64(1) << 40; });
        // The error code becomes the exit code, which the parent test compares.
        return int(StorageUtil::canAllocate(0, QFile::decodeName(argv[1]), false));
    }
    // Reached for an unknown operation or a wrong number of arguments.
    return 255;
}

int main(int argc, char** argv)
{
    // The same program holds the tests and the operations for the child, so childMain is handed
    // over here.
    return testsupport::testMain<TestStorageUtil>(argc, argv, childMain);
}

#include "tst_storageutil.moc"
