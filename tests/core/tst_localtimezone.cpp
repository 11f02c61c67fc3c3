/*
 * Checks that LocalTimeZone::pinForProcess() sets TZ to ":/etc/localtime" when the variable is
 * unset, keeps a value already set, even an empty one, and leaves time conversions as they were.
 * TZ belongs to the whole process, so init() saves it before each test row and cleanup() restores
 * it. The tests call tzset() after changing TZ, so that the C library takes up the new value
 * before the pin.
 */
#include "core/localtimezone.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtTest>

#include <cstdlib>
#include <ctime>

class TestLocalTimeZone : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void pinsOnlyAnUnsetZone_data();
    void pinsOnlyAnUnsetZone();
    void pinnedZoneConvertsAsTheSystemZone();

private:
    QByteArray _saved;
    // Needed beside _saved, since qgetenv() returns an empty array both for an unset and for an
    // empty TZ.
    bool _wasSet = false;
};

void TestLocalTimeZone::init()
{
    _wasSet = qEnvironmentVariableIsSet("TZ");
    _saved = qgetenv("TZ");
}

void TestLocalTimeZone::cleanup()
{
    // Writing back an empty _saved for an unset TZ would leave later tests in UTC.
    if (_wasSet)
        qputenv("TZ", _saved);
    else
        qunsetenv("TZ");
    ::tzset();
}

void TestLocalTimeZone::pinsOnlyAnUnsetZone_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("unset") << false << QByteArray() << true << QByteArray(":/etc/localtime");
    QTest::newRow("a zone name") << true << QByteArray("Europe/Berlin") << false
                                 << QByteArray("Europe/Berlin");
    QTest::newRow("a zone file") << true << QByteArray(":/usr/share/zoneinfo/Asia/Tokyo") << false
                                 << QByteArray(":/usr/share/zoneinfo/Asia/Tokyo");
    // Empty means UTC to the C library: it is a choice, not an absence.
    QTest::newRow("empty") << true << QByteArray() << false << QByteArray();
}

void TestLocalTimeZone::pinsOnlyAnUnsetZone()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(bool, pinned);
    QFETCH(QByteArray, after);

    if (set)
        qputenv("TZ", value);
    else
        qunsetenv("TZ");
    ::tzset();

    QCOMPARE(LocalTimeZone::pinForProcess(), pinned);
    // In the "empty" row the comparison below would also pass if TZ had been removed.
    QVERIFY(qEnvironmentVariableIsSet("TZ"));
    QCOMPARE(qgetenv("TZ"), after);
    // A second call changes nothing.
    QVERIFY(!LocalTimeZone::pinForProcess());
    QCOMPARE(qgetenv("TZ"), after);
}

void TestLocalTimeZone::pinnedZoneConvertsAsTheSystemZone()
{
    qunsetenv("TZ");
    ::tzset();
    // Winter and summer instants, and wall-clock times read back to instants.
    const QList<qint64> instants { 1704067200000LL, 1719835200000LL, 1, 4102444800000LL };
    // Recorded before the pin, so the test holds in whatever zone the machine has: in Berlin the
    // first two offsets are 3600 and 7200 seconds.
    QList<int> offsets;
    QList<qint64> roundTrips;
    for (qint64 ms : instants) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
        offsets.append(local.offsetFromUtc());
        // Compared later with this result, not with ms, because a wall-clock time repeated when
        // summer time ends fits two instants.
        roundTrips.append(QDateTime(local.date(), local.time()).toMSecsSinceEpoch());
    }
    const QByteArray zoneId = QTimeZone::systemTimeZoneId();

    QVERIFY(LocalTimeZone::pinForProcess());
    for (qsizetype i = 0; i < instants.size(); ++i) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(instants.at(i));
        QCOMPARE(local.offsetFromUtc(), offsets.at(i));
        QCOMPARE(QDateTime(local.date(), local.time()).toMSecsSinceEpoch(), roundTrips.at(i));
    }
    // Qt reads the pinned value as "the system's zone", not as a zone named "/etc/localtime".
    QCOMPARE(QTimeZone::systemTimeZoneId(), zoneId);
}

QTEST_GUILESS_MAIN(TestLocalTimeZone)
#include "tst_localtimezone.moc"
