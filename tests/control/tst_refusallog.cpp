// The log of refused connections: the first refusal after a quiet interval is written at once,
// the ones within the interval are written as one line with their count when it ends (by its
// timer, so the last count is not lost), and a quiet interval starts afresh.

#include "control/refusallog.h"
#include "logcollector.h"

#include <QTest>

namespace {

QStringList refusalLines()
{
    QStringList lines;
    for (const QString& line : testsupport::takeLog()) {
        if (line.startsWith(QLatin1String("RefusalLog::")))
            lines << line;
    }
    return lines;
}

} // namespace

class TestRefusalLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::installLogCollector(); }
    void init() { testsupport::takeLog(); }

    void burstIsOneLineAtOnceAndOneSummary()
    {
        RefusalLog log;
        log.setInterval(50);
        for (int i = 0; i < 500; ++i)
            log.refused(QStringLiteral("127.0.0.1:%1").arg(40000 + i),
                QStringLiteral("belongs to user 65534"));
        QCOMPARE(refusalLines(),
            QStringList { "RefusalLog::refused: Connection refused: 127.0.0.1:40000 belongs to "
                          "user 65534" });
        QCOMPARE(log.pending(), 499);
        // The interval ends by itself: the count of the rest, with the last one.
        QTRY_COMPARE_WITH_TIMEOUT(log.pending(), 0, 60000);
        QCOMPARE(refusalLines(),
            QStringList { "RefusalLog::endInterval: 499 more connection(s) refused in the last "
                          "50 ms, the last: 127.0.0.1:40499 belongs to user 65534" });
    }

    void quietIntervalWritesTheNextRefusalAtOnce()
    {
        RefusalLog log;
        log.setInterval(30);
        log.refused("127.0.0.1:1", "has no known owner");
        QCOMPARE(refusalLines().size(), 1);
        // Nothing else came: the interval ends without a line, and a later refusal is
        // written at once again.
        QTRY_VERIFY_WITH_TIMEOUT(!log.intervalRunning(), 60000);
        QVERIFY(refusalLines().isEmpty());
        log.refused("127.0.0.1:2", "has no known owner");
        QCOMPARE(refusalLines(),
            QStringList { "RefusalLog::refused: Connection refused: 127.0.0.1:2 has no known "
                          "owner" });
    }
};

QTEST_GUILESS_MAIN(TestRefusalLog)
#include "tst_refusallog.moc"
