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
    void cleanup() { StorageUtil::setAvailableBytesProvider({}); }

    void canAllocateKeepsTheReserveFree_data()
    {
        QTest::addColumn<qint64>("available");
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<int>("expected");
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
        StorageUtil::setAvailableBytesProvider([available](const QString&) { return available; });
        QTemporaryDir dir;
        QCOMPARE(int(StorageUtil::canAllocate(needed, dir.path(), true)), expected);
    }

    void canAllocateRefusesAFolderTheUserCannotWrite()
    {
        if (geteuid() == 0)
            QSKIP("the superuser can write every folder");
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        QCOMPARE(StorageUtil::canAllocate(0, dir.path(), false), EC_STORAGE_UNUSABLE);
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void canAllocateRefusesAMissingVolume()
    {
        QCOMPARE(
            StorageUtil::canAllocate(0, "/no/such/folder/anywhere", false), EC_STORAGE_UNUSABLE);
    }

    void localSizeIsRememberedAndReloadedAfterARestart()
    {
        StorageUtil::setLocalSize(7, 1234);
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(1234));
        StorageUtil::resetLocalSizeMemory();
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(1234));
        StorageUtil::setLocalSize(7, 0);
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(0));
        StorageUtil::resetLocalSizeMemory();
        QCOMPARE(StorageUtil::lastLocalSize(7), qint64(0));
        QCOMPARE(StorageUtil::lastLocalSize(8), qint64(0));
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
        QVERIFY(timer.elapsed() < 50);
        bool fired = false;
        QTimer::singleShot(0, this, [&fired]() { fired = true; });
        Sleeper::delay(20);
        QVERIFY(fired);
    }

    void deepLinkQueueParksOnePathBehindTheCurrent()
    {
        QVERIFY(!DeepLinks::setFullPathName(QString()));
        QVERIFY(DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/b"));
        QVERIFY(!DeepLinks::setFullPathName("/c"));
        QCOMPARE(DeepLinks::getFullPathName(), QString("/a"));
        QCOMPARE(DeepLinks::getPendingPathName(), QString("/c"));
        QVERIFY(!DeepLinks::promotePending());
        DeepLinks::clearIfCurrent("/other");
        QCOMPARE(DeepLinks::getFullPathName(), QString("/a"));
        DeepLinks::clearIfCurrent("/a");
        QVERIFY(DeepLinks::promotePending());
        QCOMPARE(DeepLinks::getFullPathName(), QString("/c"));
        QVERIFY(!DeepLinks::promotePending());
        QVERIFY(!DeepLinks::setFullPathName(QString()));
        QCOMPARE(DeepLinks::getFullPathName(), QString());
    }
};

QTEST_GUILESS_MAIN(TestStorageUtil)
#include "tst_storageutil.moc"
