#include "core/filestamp.h"

#include <QtTest>

// When a look at a file can vouch for its content later: the file system's clock had passed
// the file's time (its change time is later, where times are finer than a second), or the look
// came a margin after that time by the real clock.
class TestFileStamp : public QObject
{
    Q_OBJECT
private slots:
    void settled_data()
    {
        QTest::addColumn<qint64>("mtimeNs");
        QTest::addColumn<qint64>("ctimeNs");
        QTest::addColumn<qint64>("lookNs");
        QTest::addColumn<bool>("settled");
        const qint64 t = Q_INT64_C(1700000000123456789); // a fine time
        const qint64 s = Q_INT64_C(1700000000000000000); // a whole second
        const qint64 ms = 1000000;
        QTest::newRow("fine, changed later, looked at once") << t << t + 1 << t << true;
        QTest::newRow("fine, unchanged since, 50 ms after") << t << t << t + 50 * ms << false;
        QTest::newRow("fine, unchanged since, 100 ms after") << t << t << t + 100 * ms << true;
        QTest::newRow("whole second, changed later, 1 s after")
            << s << s + 1000 * ms << s + 1000 * ms << false;
        QTest::newRow("whole second, 2 s after") << s << s << s + 2000 * ms << true;
        QTest::newRow("time ahead of the look") << t << t - 1 << t - 1000 * ms << false;
    }
    void settled()
    {
        QFETCH(qint64, mtimeNs);
        QFETCH(qint64, ctimeNs);
        QFETCH(qint64, lookNs);
        QFETCH(bool, settled);
        FileStamp stamp;
        stamp.mtimeNs = mtimeNs;
        stamp.ctimeNs = ctimeNs;
        QCOMPARE(stamp.settled(lookNs), settled);
    }

    void millisecondsAndTheNanosecondsPastThem()
    {
        FileStamp stamp;
        stamp.mtimeNs = Q_INT64_C(1700000000123456789);
        QCOMPARE(stamp.mtimeMs(), Q_INT64_C(1700000000123));
        QCOMPARE(stamp.mtimeNsPart(), 456789);
        stamp.mtimeNs = -1; // a nanosecond before the epoch
        QCOMPARE(stamp.mtimeMs(), qint64(-1));
        QCOMPARE(stamp.mtimeNsPart(), 999999);
    }
};

QTEST_GUILESS_MAIN(TestFileStamp)
#include "tst_filestamp.moc"
