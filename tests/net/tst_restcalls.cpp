/*
 * Tests the calls built on top of Request against the local test gateway: plain replies in their
 * JSON envelope, the chain of token and version request, statistics reports and encrypted
 * requests. init() gets a new web session before each test row, and freshSession() hands it over
 * or leaves it out. A test typically gives the gateway a fault, starts a call, waits in the event
 * loop for a callback or a log line, and then checks the result against the requests that the
 * gateway recorded. Tests that read the log share g_log and g_previous, so each has to put the
 * message handler back before its own list goes away.
 */
#include "gatewayfixture.h"

#include "model/serverinfo.h"
#include "model/statistics.h"
#include "model/xsrftokento.h"
#include "net/encryptedrequest.h"
#include "net/generalri.h"
#include "net/orbsession.h"
#include "net/request.h"
#include "net/statisticsri.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QtTest>

namespace {
// Points to a list on the stack of the test that collects, so it must be null again before that
// list goes out of scope. While it is null, captureLog() drops the line.
QStringList* g_log = nullptr;
// The handler that was active before captureLog(). It gets no lines during a collection, since
// captureLog() does not pass them on.
QtMessageHandler g_previous = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    // The category goes in front of the text, so that a search for "net.traffic" also finds lines
    // that do not mention it themselves. A context may come without a category, and the null
    // pointer must not reach fromLatin1().
    if (g_log)
        *g_log << QString::fromLatin1(context.category ? context.category : "") + ": " + msg;
    Q_UNUSED(type);
}

// Keeps the latest result of each type. It is a QObject on its own, so that a test can destroy it
// while a request is still running.
class Receiver : public QObject
{
public:
    // One count for the three slots, so a test sees that a callback came at all and, compared with
    // 1, that it came only once.
    int calls = 0;
    Result<ClientVersionTO> versions;
    Result<XSRFTokenTO> xsrf;
    Result<Nothing> nothing;
    void onVersions(const Result<ClientVersionTO>& r)
    {
        ++calls;
        versions = r;
    }
    void onXsrf(const Result<XSRFTokenTO>& r)
    {
        ++calls;
        xsrf = r;
    }
    void onNothing(const Result<Nothing>& r)
    {
        ++calls;
        nothing = r;
    }
};

// Waits until the events queued so far are handled (a finished request's deleteLater among
// them): a marker queued now comes after them.
bool drained()
{
    bool handled = false;
    // The queued connection puts the marker behind the events already waiting. A direct call on
    // this thread would run at once and prove nothing.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&handled] { handled = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return handled; }, 60000);
}

// Used for sending and for the fault rules. A rule picks its requests either by this path or by
// the name of the call.
const QString XSRF_PATH = QStringLiteral("/api/mobile/4/public/getXsrfInitializationData");
const QString SAFES_PATH = QStringLiteral("/api/gateway/sync/safe/v1/getSafes");
const QString LIST_PATH = QStringLiteral("/api/gateway/sync/file/v1/getFoldersAndFiles");
} // namespace

// No test here can do without the gateway. A failed start therefore fails initTestCase(), after
// which Qt Test runs none of the test functions.
class TestRestCalls : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    bool gatewayUp = false;
    QJsonObject web; // the gateway's web session: username, sessionId, xsrfToken, transportKey

    // With false the session gets an empty object and so has neither token nor shared key:
    // getXsrfToken() is empty, and an encrypted request stops at its check of the key length.
    OrbSession* freshSession(bool withWebSession)
    {
        return gateway.threadSession(withWebSession ? web : QJsonObject());
    }
    // Sends one report and waits for its outcome, which the call only logs: the log lines of
    // the call, joined (empty when no outcome came).
    static QString outcomeOf(StatisticsRI& statistics, const Statistics& record)
    {
        QStringList log;
        g_log = &log;
        // Installed before execute(), so that no line of the call is missed, not even one written
        // while it starts.
        g_previous = qInstallMessageHandler(captureLog);
        statistics.execute(record);
        const bool done = QTest::qWaitFor(
            [&] { return log.join('\n').contains("StatisticsRI::onFinished"); }, 60000);
        // The handler goes first and the pointer second. In the other order a line written between
        // the two would reach captureLog() with a null list and be lost.
        qInstallMessageHandler(g_previous);
        g_log = nullptr;
        // An empty string stands for no outcome within a minute; the callers check for it before
        // they search the text.
        return done ? log.join('\n') : QString();
    }

private slots:
    void initTestCase()
    {
        gatewayUp = gateway.startTrusted();
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        // A web session per row, so that what one row does to its session cannot reach the next.
        web = gateway.freshWebSession("alice");
        // value() gives an empty string when the member is missing, so this also catches a gateway
        // that handed out no session.
        QVERIFY(!web.value("sessionId").toString().isEmpty());
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // ---- plain replies: the envelope table ----

    void replyEnvelopes_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        // An empty message together with EC_BAD_RESPONSE means that only the beginning "Bad
        // response: " is compared. With EC_OK the message must really be empty.
        QTest::addColumn<QString>("message");
        // Adds the path to a copy, so that a row only has to say how its reply differs from the
        // normal one.
        auto rule = [](QJsonObject extra) {
            extra.insert("path", XSRF_PATH);
            return extra;
        };
        // A status in the envelope is an error even though the reply itself arrived. 401 has no
        // error code of its own and becomes EC_SERVER, while 429 in the next row has one.
        QTest::newRow("status 401") << rule({ { "envelopeStatus", 401 }, { "message", "no" } })
                                    << int(EC_SERVER) << "Response status: code:401 message: no";
        QTest::newRow("status 429")
            << rule({ { "envelopeStatus", 429 }, { "message", "slow" } })
            << int(EC_TOO_MANY_REQUESTS) << "Response status: code:429 message: slow";
        // The reported number is 10901 and not the 400 given to the fault, and 10901 falls under
        // the general EC_SERVER.
        QTest::newRow("validation")
            << rule({ { "envelopeError", "ValidationException" }, { "code", 400 } })
            << int(EC_SERVER) << "Response status: code:10901 message: ValidationException";
        QTest::newRow("10904") << rule({ { "envelopeError", "NotFound" }, { "code", 10904 } })
                               << int(EC_SERVER_10904)
                               << "Response status: code:10904 message: NotFound";
        QTest::newRow("10907") << rule({ { "envelopeError", "E" }, { "code", 10907 } })
                               << int(EC_SERVER_10907) << "Response status: code:10907 message: E";
        QTest::newRow("10909") << rule({ { "envelopeError", "E" }, { "code", 10909 } })
                               << int(EC_SERVER_10909) << "Response status: code:10909 message: E";
        QTest::newRow("10910") << rule({ { "envelopeError", "E" }, { "code", 10910 } })
                               << int(EC_SERVER_10910) << "Response status: code:10910 message: E";
        QTest::newRow("10911") << rule({ { "envelopeError", "E" }, { "code", 10911 } })
                               << int(EC_SERVER_10911) << "Response status: code:10911 message: E";
        // An error without a code is reported with the number 0.
        QTest::newRow("error without code")
            << rule({ { "replyBody", QJsonObject { { "error", "Boom" } } } }) << int(EC_SERVER)
            << "Response status: code:0 message: Boom";
        // No body at all has a code of its own. The empty object of the next row is valid JSON but
        // holds neither a status nor an error, so it counts as a bad response.
        QTest::newRow("empty body")
            << rule({ { "replyText", "" } }) << int(EC_EMPTY_RESPONSE) << "Received empty response";
        QTest::newRow("empty object")
            << rule({ { "replyBody", QJsonObject {} } }) << int(EC_BAD_RESPONSE) << "";
        QTest::newRow("not json") << rule({ { "replyText", "<html>" } }) << int(EC_BAD_RESPONSE)
                                  << "";
        // The status is good, but the data lacks the token that XSRFTokenTO needs, so the error
        // comes from turning the data into the object.
        QTest::newRow("data without token") << rule(
            { { "replyBody", QJsonObject { { "status", 200 }, { "data", QJsonObject {} } } } })
                                            << int(EC_BAD_RESPONSE) << "Response data: Bad input";
        QTest::newRow("no data") << rule({ { "replyBody", QJsonObject { { "status", 200 } } } })
                                 << int(EC_BAD_RESPONSE) << "Response data: Bad input";
        // An empty fault is not sent to the gateway, so this row gets the normal reply.
        QTest::newRow("token") << QJsonObject() << int(EC_OK) << "";
    }
    void replyEnvelopes()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        if (!fault.isEmpty())
            gateway.addFault(fault);
        OrbSession* session = freshSession(false);
        Receiver receiver;
        Request* request = Request::post(XSRF_PATH, QJsonDocument());
        const QPointer<Request> alive(request);
        request->execute<XSRFTokenTO>(session, Callback<XSRFTokenTO>(&receiver, &Receiver::onXsrf));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        // Once the request is gone it calls nobody back any more.
        QVERIFY(QTest::qWaitFor([&] { return alive.isNull(); }, 60000));
        QCOMPARE(receiver.calls, 1);
        QCOMPARE(int(receiver.xsrf.code), code);
        if (code == EC_BAD_RESPONSE && message.isEmpty())
            QVERIFY2(receiver.xsrf.message.startsWith("Bad response: "),
                qPrintable(receiver.xsrf.message));
        else
            QCOMPARE(receiver.xsrf.message, message);
        // The value is filled only on success. After an error it must still be the empty default,
        // so that no half-read token gets out.
        if (code == EC_OK)
            QVERIFY(!receiver.xsrf.value.xsrfToken().isEmpty());
        else
            QVERIFY(receiver.xsrf.value.xsrfToken().isEmpty());
    }

    void envelopeWithoutDataIsASuccessForNothing()
    {
        // The same reply gives "Bad input" in the "no data" row of replyEnvelopes(). Nothing
        // expects no data, so here it is a success.
        gateway.addFault(
            { { "path", XSRF_PATH }, { "replyBody", QJsonObject { { "status", 200 } } } });
        OrbSession* session = freshSession(false);
        Receiver receiver;
        Request* request = Request::post(XSRF_PATH, QJsonDocument());
        request->execute<Nothing>(session, Callback<Nothing>(&receiver, &Receiver::onNothing));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        QCOMPARE(receiver.nothing.code, EC_OK);
    }

    void destroyedReceiverGetsNothingAndTheSessionStillHears()
    {
        // Holds the reply back, so that the request is still on its way when the receiver is
        // deleted.
        gateway.addFault({ { "path", XSRF_PATH }, { "delayMs", 200 } });
        OrbSession* session = freshSession(false);
        auto* receiver = new Receiver;
        Request* request = Request::post(XSRF_PATH, QJsonDocument());
        const QPointer<Request> alive(request);
        // Watches the request itself: its signal has to come although nobody is left to take the
        // result.
        QSignalSpy done(request, &Request::success);
        request->execute<XSRFTokenTO>(session, Callback<XSRFTokenTO>(receiver, &Receiver::onXsrf));
        // From here on the Callback points to a destroyed object. It has to notice that and skip
        // the call when the reply arrives.
        delete receiver;
        QVERIFY(done.wait(60000));
        // The request has ended without calling the destroyed receiver.
        QVERIFY(QTest::qWaitFor([&] { return alive.isNull(); }, 60000));
    }

    // ---- the general calls ----

    void xsrfThenVersionsChainCarriesTheNewToken()
    {
        // getVersion() makes two requests. The first fetches a token and stores it in the session,
        // the second sends that token along. The session starts without one, so a token found in
        // the second request can only come from the first.
        OrbSession* session = freshSession(false);
        QVERIFY(session->getXsrfToken().isEmpty());
        Receiver receiver;
        GeneralRI general(session, nullptr);
        general.getVersion(Callback<ClientVersionTO>(&receiver, &Receiver::onVersions));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        // Gives a second callback the time to arrive before the count is compared with 1.
        QVERIFY(drained());
        QCOMPARE(receiver.calls, 1);
        QCOMPARE(receiver.versions.code, EC_OK);
        QCOMPARE(receiver.versions.value.clientType, QStringLiteral("sync_mac"));
        QVERIFY(!receiver.versions.value.latestVersion.isEmpty());
        QVERIFY(!receiver.versions.value.compatibleVersion.isEmpty());

        const QJsonArray xsrf = gateway.requests("getXsrfInitializationData");
        const QJsonArray versions = gateway.requests("getClientVersions");
        QCOMPARE(xsrf.size(), 1);
        QCOMPARE(versions.size(), 1);
        const QJsonObject first = xsrf.first().toObject();
        // No token exists yet, so the header has to be missing altogether and not merely empty.
        QVERIFY(!GatewayFixture::hasHeader(first, "X-XSRF-TOKEN"));
        // An empty document is sent as no body at all, yet the length and the JSON type are still
        // stated.
        QCOMPARE(GatewayFixture::header(first, "Content-Length"), QStringLiteral("0"));
        QCOMPARE(GatewayFixture::header(first, "Content-Type"), QStringLiteral("application/json"));
        QCOMPARE(first.value("method").toString(), QStringLiteral("POST"));
        const QJsonObject second = versions.first().toObject();
        // Checked first, because with an empty token the comparison that follows would prove
        // nothing.
        QVERIFY(!session->getXsrfToken().isEmpty());
        QCOMPARE(GatewayFixture::header(second, "X-XSRF-TOKEN"),
            QString::fromUtf8(session->getXsrfToken()));
        QCOMPARE(QJsonDocument::fromJson(second.value("body").toString().toUtf8()).object(),
            (QJsonObject { { "clientType", "sync_mac" } }));
        QCOMPARE(GatewayFixture::header(second, "User-Agent"), Request::getUAString());
    }

    // Each of the two start-up requests has its time-out as the limit of its whole duration,
    // counted from its own start: a version reply later than that fails the check with a
    // time-out (not only after twice the time-out), while two replies that each come in time
    // pass even when together they take longer.
    void startUpRequestsAreEachLimitedToTheirTimeout_data()
    {
        QTest::addColumn<int>("xsrfDelayMs");
        QTest::addColumn<int>("versionsDelayMs");
        QTest::addColumn<int>("code");
        // -1: the gateway holds the reply until it is released at the end.
        QTest::newRow("versions reply too late") << 0 << -1 << int(EC_TIMEOUT);
        // Together longer than the time-out, each well within it.
        QTest::newRow("each reply in time") << 3000 << 3000 << int(EC_OK);
    }
    void startUpRequestsAreEachLimitedToTheirTimeout()
    {
        QFETCH(int, xsrfDelayMs);
        QFETCH(int, versionsDelayMs);
        QFETCH(int, code);
        // In the second row the replies take 3000 + 3000 = 6000 ms, more than one limit of 5000
        // ms, and the call still has to succeed. In the first row the end must come after 5000 ms
        // and before 10000 ms.
        const int timeoutMs = 5000;
        if (xsrfDelayMs > 0)
            gateway.addFault({ { "path", XSRF_PATH }, { "delayMs", xsrfDelayMs } });
        // A held reply never comes by itself, so the first row does not depend on a delay that is
        // just a little longer than the time-out.
        if (versionsDelayMs < 0)
            gateway.addFault({ { "call", "getClientVersions" }, { "hang", true } });
        else
            gateway.addFault({ { "call", "getClientVersions" }, { "delayMs", versionsDelayMs } });
        OrbSession* session = freshSession(false);
        Receiver receiver;
        GeneralRI general(session, nullptr);
        // One value for the interface; each of the two requests counts it from its own start.
        general.setTimeout(timeoutMs);
        QElapsedTimer clock;
        clock.start();
        general.getVersion(Callback<ClientVersionTO>(&receiver, &Receiver::onVersions));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        // Read right after the callback, since the later questions to the gateway would add to it.
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(receiver.calls, 1);
        QCOMPARE(int(receiver.versions.code), code);
        if (code == EC_TIMEOUT) {
            QCOMPARE(receiver.versions.message, QStringLiteral("Timeout"));
            // the version request ended at its limit, while its reply was still held back, and
            // not at a limit counted for both requests together (twice the time-out)
            QVERIFY2(elapsed >= timeoutMs && elapsed < 2 * timeoutMs,
                qPrintable(QString::number(elapsed)));
            const QString outcome = gateway.requests("getClientVersions")
                                        .first()
                                        .toObject()
                                        .value("outcome")
                                        .toString();
            // Which of the two it is depends on whether the gateway has already noticed the closed
            // connection. Both mean that no reply went out.
            QVERIFY2(outcome == QLatin1String("hanging") || outcome == QLatin1String("cancelled"),
                qPrintable(outcome));
        } else {
            // Shows that both delays took effect, and one after the other; requests sent side by
            // side would be done after about 3000 ms.
            QVERIFY2(
                elapsed >= xsrfDelayMs + versionsDelayMs, qPrintable(QString::number(elapsed)));
        }
        // Holds for both rows: a version request that timed out is not sent again.
        QCOMPARE(gateway.requests("getClientVersions").size(), 1);
        gateway.control("POST", "/release", QJsonObject {});
    }

    void failingXsrfRequestSkipsTheVersionRequest()
    {
        // The data has no token, so the first request of the chain fails. Its error becomes the
        // result of the whole call.
        gateway.addFault({ { "path", XSRF_PATH },
            { "replyBody", QJsonObject { { "status", 200 }, { "data", QJsonObject {} } } } });
        OrbSession* session = freshSession(false);
        // An older token, to show that a failed request leaves the stored one as it is.
        session->setXsrfToken("previous");
        Receiver receiver;
        GeneralRI general(session, nullptr);
        general.getVersion(Callback<ClientVersionTO>(&receiver, &Receiver::onVersions));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        // A version request set off by a queued step would start here, so its absence from the
        // record below means something.
        QVERIFY(drained());
        QCOMPARE(receiver.calls, 1);
        QCOMPARE(receiver.versions.code, EC_BAD_RESPONSE);
        QCOMPARE(receiver.versions.message, QStringLiteral("Response data: Bad input"));
        QVERIFY(receiver.versions.value.clientType.isEmpty());
        QCOMPARE(session->getXsrfToken(), QByteArray("previous"));
        QCOMPARE(gateway.requests("getClientVersions").size(), 0);
    }

    void deletingTheInterfaceDropsTheChain()
    {
        gateway.addFault({ { "path", XSRF_PATH }, { "delayMs", 200 } });
        OrbSession* session = freshSession(false);
        Receiver receiver;
        QStringList log;
        // The log is the only sign of the end in this test: the receiver must not be called, and
        // the XSRF request is made inside getVersion(), out of the test's reach.
        g_log = &log;
        g_previous = qInstallMessageHandler(captureLog);
        auto* general = new GeneralRI(session, nullptr);
        general->getVersion(Callback<ClientVersionTO>(&receiver, &Receiver::onVersions));
        // Deletes the interface while the first request is on its way. The request itself goes on,
        // but the step that would start the version request must go with the interface.
        delete general;
        // The XSRF request runs to its end; what its end would set off is handled after it.
        const bool ended = QTest::qWaitFor(
            [&] {
                for (const QString& line : std::as_const(log)) {
                    // Success and failure both count as the end. The path in the line keeps the
                    // end of some other request from being taken for it.
                    if ((line.contains("Request::onFinished: Request")
                            || line.contains("Request::onError: Request"))
                        && line.contains("getXsrfInitializationData"))
                        return true;
                }
                return false;
            },
            60000);
        // Put back before the checks, because a failing check leaves the method while g_log still
        // points to the local list.
        qInstallMessageHandler(g_previous);
        g_log = nullptr;
        QVERIFY2(ended, qPrintable(log.join('\n')));
        QVERIFY(drained());
        QCOMPARE(receiver.calls, 0);
        QCOMPARE(gateway.requests("getClientVersions").size(), 0);
    }

    void statisticsAreSentWithTheSessionCookiesAndToken()
    {
        OrbSession* session = freshSession(true);
        StatisticsRI statistics(session, nullptr);
        // The double slash is part of the expected path. It is sent as it stands, as the gateway's
        // record shows further down.
        QCOMPARE(statistics.getBasePath(), QStringLiteral("/api/gateway//statistics"));
        const QString log = outcomeOf(statistics, Statistics("linux", "1.2.3", "dev-1", true));
        QVERIFY(!log.isEmpty());
        QVERIFY(log.contains("StatisticsRI::onFinished: success: true"));
        const QJsonArray record = gateway.requests("statistics");
        QCOMPARE(record.size(), 1);
        const QJsonObject entry = record.first().toObject();
        QCOMPARE(
            entry.value("path").toString(), QStringLiteral("/api/gateway//statistics/receive"));
        QCOMPARE(entry.value("cookies").toObject().value("JSESSIONID").toString(),
            web.value("sessionId").toString());
        // The token travels twice, as a cookie and in the X-XSRF-TOKEN header, and both must hold
        // the value of the web session.
        QCOMPARE(entry.value("cookies").toObject().value("XSRF-TOKEN").toString(),
            web.value("xsrfToken").toString());
        QCOMPARE(GatewayFixture::header(entry, "X-XSRF-TOKEN"), web.value("xsrfToken").toString());
        // The report is a single string inside the JSON object: pairs of name and quoted value,
        // each followed by a blank, the last one too.
        QCOMPARE(QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object(),
            (QJsonObject { { "statisticsData",
                "os='linux' appVersion='1.2.3' deviceId='dev-1' consentAgreed='true' " } }));
        // Asks for what the gateway has stored. The recorded request alone would not show that the
        // report was accepted.
        const QJsonArray stored
            = gateway.control("GET", "/statistics").value("statistics").toArray();
        QVERIFY(!stored.isEmpty());
    }

    void statisticsFailuresAreLogged_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        // The same 500 leads to two codes: 11 when it stands in the envelope of the reply, 4 in
        // the next row when it is the HTTP status itself.
        QTest::newRow("envelope 500")
            << QJsonObject { { "call", "statistics" }, { "envelopeStatus", 500 } } << 11;
        QTest::newRow("http 500") << QJsonObject { { "call", "statistics" }, { "httpStatus", 500 } }
                                  << 4;
    }
    void statisticsFailuresAreLogged()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        gateway.addFault(fault);
        OrbSession* session = freshSession(true);
        StatisticsRI statistics(session, nullptr);
        const QString log = outcomeOf(statistics, Statistics("linux", "1", "d", false));
        QVERIFY(!log.isEmpty());
        QVERIFY2(log.contains(
                     QStringLiteral("StatisticsRI::onFinished: failed with error: %1").arg(code)),
            qPrintable(log));
    }

    // The network layer sends a request again by itself when its connection closes before
    // the reply; the server counts every report it receives, so a report reaches it once and
    // the call fails. The gateway drops the connection having counted the report
    // ("afterCall") or not ("beforeReply").
    void statisticsReachTheServerOnceWhenTheConnectionDrops_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<int>("counted");
        QTest::newRow("after the call") << "afterCall" << 1;
        QTest::newRow("before the reply") << "beforeReply" << 0;
    }
    void statisticsReachTheServerOnceWhenTheConnectionDrops()
    {
        QFETCH(QString, drop);
        QFETCH(int, counted);
        // Earlier tests leave reports in the gateway, so only the growth is compared. With 3
        // stored before, "afterCall" must give 4 - 3 = 1 and "beforeReply" 3 - 3 = 0.
        const auto stored = [this] {
            return gateway.control("GET", "/statistics").value("statistics").toArray().size();
        };
        const qsizetype before = stored();
        // Empties the record of requests, so that the one entry expected at the end is this
        // report's.
        gateway.control("DELETE", "/requests");
        // Only the first connection is dropped. A resend would get through, so it would show up as
        // a second record and as a success in the log.
        gateway.addFault({ { "call", "statistics" }, { "drop", drop }, { "times", 1 } });
        OrbSession* session = freshSession(true);
        StatisticsRI statistics(session, nullptr);
        const QString log = outcomeOf(statistics, Statistics("linux", "1", "d", true));
        QVERIFY(!log.isEmpty());
        // The text shows that the resend was stopped on this side. A general network error alone
        // would not tell whether one had been tried.
        QVERIFY2(log.contains(QStringLiteral("StatisticsRI::onFinished: failed with error: %1 "
                                             "error msg: Request not sent a second time")
                                  .arg(int(EC_NETWORK))),
            qPrintable(log));
        // The outcome has come: a resend would have reached the gateway before it.
        QCOMPARE(gateway.requests("statistics").size(), 1);
        QCOMPARE(stored() - before, counted);
    }

    // ---- encrypted replies ----

    void encryptedReplies_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        auto rule = [](QJsonObject extra) {
            extra.insert("call", "getSafes");
            return extra;
        };
        QTest::newRow("ok") << QJsonObject() << 0 << "";
        QTest::newRow("iv missing")
            << rule({ { "transportIv", "missing" } }) << 28 << "Missing X-Transport-IV";
        QTest::newRow("iv empty") << rule({ { "transportIv", "empty" } }) << 28
                                  << "Missing X-Transport-IV";
        // An IV that is present but too short is told apart from a missing one: it has 8 bytes
        // where 16 are needed, and the message names both lengths.
        QTest::newRow("iv short") << rule({ { "transportIv", "short" } }) << 28
                                  << "Invalid IV length: 8 (expected 16)";
        QTest::newRow("data not ciphertext")
            << rule({ { "encryptedData", "QUJD" } }) << 28 << "AES decryptData failed";
        QTest::newRow("body not json")
            << rule({ { "encryptedBody", "oops" } }) << 28 << "AES decryptData failed";
        QTest::newRow("empty plaintext")
            << rule({ { "replyText", "" } }) << 28 << "Empty decrypted payload";
        // An HTTP error keeps its own code and message and is not turned into the code of a failed
        // decryption.
        QTest::newRow("http 503") << rule({ { "httpStatus", 503 } }) << 7 << "HTTP status: 503";
        // The -401 is a marker and not an error code: the test reads it as "no web session" and
        // puts the real expectation in its place. The fault of this row is never sent to the
        // gateway.
        QTest::newRow("no session cookie") << QJsonObject { { "call", "none" } } << -401 << "";
    }
    void encryptedReplies()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        // Has to come before the marker is replaced below, because it decides whether the session
        // gets the web session's key.
        OrbSession* session = freshSession(code != -401);
        if (code == -401) {
            // A session without the handed-over key fails before sending.
            code = 28;
            message = "Invalid sharedSecret length: 0 (expected 32)";
        } else if (!fault.isEmpty()) {
            gateway.addFault(fault);
        }
        EncryptedRequest encrypted(session, nullptr);
        // Shared by both callbacks, so a success followed by an error would give 2 and fail the
        // comparison.
        int calls = 0;
        QByteArray plaintext;
        ErrorCode got = EC_OK;
        QString text;
        encrypted.postNoBody(
            SAFES_PATH,
            [&](const QByteArray& bytes) {
                ++calls;
                plaintext = bytes;
            },
            [&](ErrorCode c, const QString& m) {
                ++calls;
                got = c;
                text = m;
            });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 60000));
        QVERIFY(drained());
        QCOMPARE(calls, 1);
        QCOMPARE(int(got), code);
        if (code == 0) {
            // The decrypted bytes are again an envelope with a status, like a plain reply.
            const QJsonObject reply = QJsonDocument::fromJson(plaintext).object();
            QCOMPARE(reply.value("status").toInt(), 200);
            const QJsonObject entry = gateway.requests("getSafes").first().toObject();
            QCOMPARE(entry.value("bodyLength").toInt(), 0);
            // Even a request without a body sends an IV: its header is Base64 text that must
            // decode to 16 bytes.
            QCOMPARE(
                QByteArray::fromBase64(GatewayFixture::header(entry, "X-Transport-IV").toLatin1())
                    .size(),
                16);
        } else {
            QCOMPARE(text, message);
        }
    }

    // The plaintext of an encrypted request is the document's compact JSON text, as the
    // gateway sees it once it has decrypted the body.
    void encryptedJsonBodyIsCompactAndDecryptsOnTheServer()
    {
        OrbSession* session = freshSession(true);
        EncryptedRequest encrypted(session, nullptr);
        int calls = 0;
        // Puts together what could go wrong on the way: nesting, numbers with and without a
        // fraction, a truth value, blanks inside strings, letters outside ASCII and quotes that
        // need escaping.
        const QJsonObject probe { { "probe", "a value with blanks" },
            { "nested", QJsonObject { { "list", QJsonArray { 1, 2.5, "x y", true } } } },
            { "text", QStringLiteral("Gr\u00fc\u00dfe: \"quoted\"") } };
        const QJsonDocument doc(probe);
        // The listing takes a JSON body: the gateway decrypts and records it, then refuses
        // its members.
        encrypted.post(
            LIST_PATH, doc, [&](const QByteArray&) { ++calls; },
            [&](ErrorCode, const QString&) { ++calls; });
        // Either callback ends the wait, as the test is about what was sent and not about the
        // answer.
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 60000));
        const QJsonArray record = gateway.requests("getFoldersAndFiles");
        QCOMPARE(record.size(), 1);
        const QJsonObject entry = record.first().toObject();
        const QJsonObject outer
            = QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object();
        // On the wire the body is an object with the single member "data", and the first key of
        // the plaintext must not be readable in it.
        QCOMPARE(outer.keys(), QStringList { "data" });
        QVERIFY(!entry.value("body").toString().contains("probe"));
        // Without this member the gateway could not decrypt the body; the text under "refused" is
        // then printed as a hint.
        QVERIFY2(entry.contains("decrypted"), qPrintable(entry.value("refused").toString()));
        QCOMPARE(entry.value("decrypted").toObject(), probe);
        // The comparison of the two objects cannot see blanks between the members, so whether the
        // text was compact is a separate entry in the record.
        QVERIFY(entry.value("decryptedCompact").toBool());
    }

    // ---- no secret in the log ----

    void fullRoundWritesNoSecretToTheLog()
    {
        // Switches the traffic dumps on. They log the most, and without them a search for secrets
        // would say little.
        QLoggingCategory::setFilterRules(QStringLiteral("net.traffic.debug=true"));
        gateway.control("POST", "/config", QJsonObject { { "setCookies", true } });
        OrbSession* session = freshSession(true);
        QStringList log;
        g_log = &log;
        g_previous = qInstallMessageHandler(captureLog);

        Receiver receiver;
        GeneralRI general(session, nullptr);
        general.getVersion(Callback<ClientVersionTO>(&receiver, &Receiver::onVersions));
        QVERIFY(QTest::qWaitFor([&] { return receiver.calls > 0; }, 60000));
        StatisticsRI statistics(session, nullptr);
        statistics.execute(Statistics("linux", "1", "d", true));
        QVERIFY(QTest::qWaitFor(
            [&] { return log.join('\n').contains("StatisticsRI::onFinished"); }, 60000));
        EncryptedRequest encrypted(session, nullptr);
        // Kept because the decrypted reply is itself one of the texts that must not be in the log.
        QByteArray decrypted;
        int calls = 0;
        encrypted.postNoBody(
            SAFES_PATH,
            [&](const QByteArray& b) {
                ++calls;
                decrypted = b;
            },
            [&](ErrorCode, const QString&) { ++calls; });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 60000));
        // One failure too, so the error paths are in the log.
        gateway.addFault({ { "call", "getSafes" }, { "httpStatus", 403 } });
        // Starts the count again, or the next wait would end at once on the first call's result.
        calls = 0;
        encrypted.postNoBody(
            SAFES_PATH, [&](const QByteArray&) { ++calls; },
            [&](ErrorCode, const QString&) { ++calls; });
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 60000));

        // Handler, pointer and filter rule are put back before the checks, since a failing check
        // leaves the method at once.
        qInstallMessageHandler(g_previous);
        g_log = nullptr;
        QLoggingCategory::setFilterRules(QString());

        const QString all = log.join('\n');
        // Without this check the test would also pass if no dump had been written.
        QVERIFY(all.contains("net.traffic")); // the traffic dumps were written
        QVERIFY(!decrypted.isEmpty());
        // The token appears twice because getVersion() stores a new one in the session, so the web
        // session's and the current one may differ. The key is looked for as handed out, in
        // capitals and, as the session's shared secret, in Base64.
        const QStringList secrets { web.value("sessionId").toString(),
            web.value("xsrfToken").toString(), web.value("transportKey").toString(),
            web.value("transportKey").toString().toUpper(),
            QString::fromUtf8(session->getXsrfToken()),
            QString::fromUtf8(session->getSharedSecret().toBase64()),
            QString::fromUtf8(decrypted) };
        for (const QString& secret : secrets) {
            // Any text contains the empty string, so a missing secret would make the next check
            // fail as if it had been logged. This line tells the two cases apart.
            QVERIFY(!secret.isEmpty());
            // Prints only the first six characters, so that the failure message does not give away
            // the whole secret.
            QVERIFY2(!all.contains(secret), qPrintable("secret in log: " + secret.left(6)));
        }
    }
};

// Creates a QCoreApplication, whose event loop the waits in the tests rely on. The .moc file comes
// last, as it needs the complete class.
QTEST_GUILESS_MAIN(TestRestCalls)
#include "tst_restcalls.moc"
