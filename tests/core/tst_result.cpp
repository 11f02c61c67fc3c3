/*
 * Checks a result type whose truth follows its error code, and the callback type that hands it to
 * a QObject method or a lambda. Receiver counts its calls and keeps the extra arguments, so that
 * the tests can see what arrived. Each effect is checked right after the call, with no event loop
 * run in between.
 */
#include "core/callback.h"

#include <QtTest>

class Receiver : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
    QList<int> extras;
    void onResult(const Result<long long>&) { ++calls; }
    void onResultWithExtra(const Result<long long>&, int extra)
    {
        ++calls;
        extras << extra;
    }
};

class TestResult : public QObject
{
    Q_OBJECT
private slots:
    void truthFollowsTheCodeOnly_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("truth");
        QTest::newRow("ok") << int(EC_OK) << QString() << true;
        QTest::newRow("ok with message") << int(EC_OK) << QStringLiteral("note") << true;
        QTest::newRow("timeout") << int(EC_TIMEOUT) << QStringLiteral("Timeout") << false;
    }
    void truthFollowsTheCodeOnly()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(bool, truth);
        // A message alone does not make a result false: EC_OK with "note" still has to convert to
        // true.
        Result<long long> r{ErrorCode(code), message, 0};
        QCOMPARE(bool(r), truth);
    }

    void failureCarriesDefaultValue()
    {
        auto r = Result<long long>::failure(EC_NETWORK, "x");
        QCOMPARE(r.value, 0LL);
        QVERIFY(!r);
    }

    void emptyCallbackDoesNothing()
    {
        Callback<long long> cb;
        cb(Result<long long>{});
        QVERIFY(cb.isEmpty());
    }

    void deletedReceiverDropsTheCall()
    {
        auto* receiver = new Receiver;
        Callback<long long> cb(receiver, &Receiver::onResult);
        cb(Result<long long>{});
        // Proves that the callback reached the living receiver, so the later silence comes from
        // the deletion and not from a callback that never worked.
        QCOMPARE(receiver->calls, 1);
        delete receiver;
        cb(Result<long long>{}); // must not crash nor call anything
    }

    void extraArgumentIsPassedOnEachCall()
    {
        Receiver receiver;
        Callback<long long> cb(&receiver, &Receiver::onResultWithExtra, 7);
        cb(Result<long long>{});
        cb(Result<long long>{});
        QCOMPARE(receiver.calls, 2);
        QCOMPARE(receiver.extras, (QList<int>{7, 7}));
    }

    void lambdaCallbackIsCalledAsIs()
    {
        // Starts at a value the test does not expect, so a lambda that is never called fails the
        // comparison.
        int seen = -1;
        Callback<long long> cb([&seen](const Result<long long>& r) { seen = int(r.code); });
        cb(Result<long long>{EC_SERVER, "m", 0});
        QCOMPARE(seen, int(EC_SERVER));
    }
};

QTEST_GUILESS_MAIN(TestResult)
#include "tst_result.moc"
