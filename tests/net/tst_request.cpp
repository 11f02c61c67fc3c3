/*
 * Tests how a Request ends and what it sends: the error code and message, how often it reports,
 * after what time and over which connection. A test makes a session for a base URL with
 * freshSession(), starts a request through run() or by hand, and reads the counts that watch()
 * collects in an Outcome. The first group works without the local test gateway; the second gives
 * the gateway a fault, runs requests and then asks it what arrived. The delay timers, the idle
 * time, the session instance and the CA file variable belong to the whole process, so a test that
 * changes one affects the next unless it is reset.
 */
#include "gatewayfixture.h"

#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "model/serverinfo.h"
#include "model/xsrftokento.h"
#include "net/lowdelaysockets.h"
#include "net/orbsession.h"
#include "net/request.h"

#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>

#include "logcollector.h"

namespace {
// The outcome(s) of one request.
struct Outcome
{
    // Counted rather than kept as a flag, so that a request that reports twice shows up as a total
    // of 2.
    int successes = 0;
    int errors = 0;
    // Stays EC_OK until an error arrives. A second error would overwrite code and message, which
    // is why tests compare the total as well.
    ErrorCode code = EC_OK;
    QString message;
    // Zero as long as no outcome has come; settle() waits for it to leave zero.
    int total() const { return successes + errors; }
};

// The lambdas hold the bare pointer and have no receiver object, so the outcome must stay alive
// for as long as the request can emit. Connect before the request starts, or an error raised
// during the start would go uncounted.
void watch(Request* request, Outcome* outcome)
{
    QObject::connect(request, &Request::success, [outcome] { ++outcome->successes; });
    QObject::connect(request, &Request::error, [outcome](ErrorCode code, const QString& message) {
        ++outcome->errors;
        outcome->code = code;
        outcome->message = message;
    });
}

// This process's TCP sockets whose peer has the port.
QList<int> socketsToPort(quint16 port)
{
    // The entries are links named after the descriptor number. A socket's link leads to no real
    // path, so QDir::System is needed for it to be listed.
    QList<int> fds;
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::System | QDir::Files)) {
        const int fd = name.toInt();
        // Large enough for an IPv4 and an IPv6 address; the family decides below which one it is
        // read as. The ports in it are in network byte order, hence ntohs().
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        // Fails for plain files, pipes and sockets without a peer, such as a listening one. It
        // also fails for the descriptor that read the directory, which is closed by now.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        // Stays 0 for a family without ports, such as a Unix socket, so that one matches no real
        // port.
        quint16 p = 0;
        if (peer.ss_family == AF_INET)
            p = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            p = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        if (p == port)
            fds << fd;
    }
    return fds;
}

// Waits until the events queued so far are handled (a finished request's deleteLater among
// them): a marker queued now comes after them.
bool drained()
{
    bool handled = false;
    // Queued on purpose: the caller runs on the application's own thread, where a direct call
    // would set the flag at once and nothing would be waited for.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&handled] { handled = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return handled; }, 60000);
}

// Waits for the outcome, then until what it queued is handled, so that a second outcome
// would have come.
bool settle(Outcome& outcome, int ms = 60000)
{
    const bool done = QTest::qWaitFor([&] { return outcome.total() > 0; }, ms);
    // drained() stands first, so the queue is emptied even when the wait ran out. The result is
    // true only if an outcome came and the marker was handled.
    return drained() && done;
}

// Whether a TCP socket of this process has the local port.
bool hasSocketFromPort(quint16 port)
{
    // The counterpart of socketsToPort(): it looks at this end's port, which the gateway records
    // as clientPort, so that one particular connection can be followed.
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::System | QDir::Files)) {
        sockaddr_storage local {};
        socklen_t length = sizeof local;
        // Unlike getpeername(), this still answers after the peer has gone, as long as the
        // descriptor is open. A result of false therefore means that this process has closed its
        // end.
        if (::getsockname(name.toInt(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            continue;
        quint16 p = 0;
        if (local.ss_family == AF_INET)
            p = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            p = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        if (p == port)
            return true;
    }
    return false;
}
} // namespace

// Each private slot is a test or supplies the rows of one. The gateway member lives as long as the
// object, so one gateway process serves the tests, and init() clears it between them.
class TestRequest : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    ServerInfo server;
    // Set once in initTestCase(). A test that checks it fails at once when it is false, so the
    // tests of the first group still give their results on a machine without the gateway.
    bool gatewayUp = false;

    // Replaces the one session of the process, so a pointer to the previous session is dead after
    // this call. The CA file variable has to hold its value by now:
    // untrustedCertificateFailsWithSsl() puts it back right afterwards and still expects the value
    // from before to count.
    OrbSession* freshSession(const QString& url)
    {
        OrbSession::destroyInstance();
        OrbSession* session = OrbSession::instance();
        ServerInfo info("LT", "test", "gateway", url, "", true);
        session->setServer(&info);
        return session;
    }

    // Runs one request until its outcome has come and the events queued behind it are handled. The
    // result of settle() is dropped: if nothing comes within ms, the total stays 0 and the
    // caller's comparison fails.
    Outcome run(Request* request, ISession* session, int ms = 60000)
    {
        Outcome outcome;
        watch(request, &outcome);
        request->executeInner(session);
        settle(outcome, ms);
        return outcome;
    }

    // Used both for the request and for the fault rule that is to catch it; the two have to be the
    // same text, or the gateway would answer normally.
    static QString xsrfPath()
    {
        return QStringLiteral("/api/mobile/4/public/getXsrfInitializationData");
    }

private slots:
    void initTestCase()
    {
        // Static, so that the object handed to OrbConfig::init() stays alive for the later tests.
        static ConfigManager config;
        // These three values come back in userAgentNamesVersionsAndLibraries(): 9.8.7 after the
        // product name, orb-test/1.2.3 at the end.
        config.writeValue("core/appVersion", "9.8.7");
        config.writeValue("brand/appNameInternal", "orb-test");
        config.writeValue("brand/appVersion", "1.2.3");
        OrbConfig::init(config);

        testsupport::installLogCollector();
        gatewayUp = gateway.start();
        // The sessions must trust the CA that signed the gateway's certificate. A gateway that did
        // not start is only a warning here, because the first group does not need it.
        if (gatewayUp)
            qputenv(OrbSession::EXTRA_CA_FILE_ENV, gateway.caFile().toLocal8Bit());
        else
            qWarning("gateway not available: %s", qPrintable(gateway.errorText()));
    }

    void init()
    {
        // A 429 or 503 reply starts a delay that outlives its request and its session. Left
        // running, a login delay would turn the error of the next test into a 503.
        Request::resetDelayTimers();
        if (gatewayUp)
            gateway.reset();
    }

    // Ends the last test's session while the application object still exists.
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // ---- without the gateway ----

    void invalidUrlIsReportedOnceAndNothingIsSent_data()
    {
        QTest::addColumn<QString>("base");
        // Blanks cannot stand in a host name, so this URL does not parse; the empty base of the
        // next row names no server at all.
        QTest::newRow("bad host") << "https://bad host name:1";
        QTest::newRow("no server") << "";
    }
    void invalidUrlIsReportedOnceAndNothingIsSent()
    {
        QFETCH(QString, base);
        OrbSession* session = freshSession(base);
        QSignalSpy available(session, &ISession::serverAvailable);
        // Nothing outside this process has to answer, so two seconds are enough in place of the
        // usual minute.
        Outcome outcome = run(Request::post("/x", QJsonDocument()), session, 2000);
        QCOMPARE(outcome.errors, 1);
        QCOMPARE(outcome.successes, 0);
        QCOMPARE(outcome.code, EC_INVALID_URL);
        QVERIFY(outcome.message.startsWith("Invalid URL: "));
        QCOMPARE(available.count(), 1); // the session heard requestError(3)
    }

    void connectionRefusedAndUnknownHost_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("code");
        // Listening on port 0 makes the system pick a free port. Once the probe is closed nothing
        // listens there, so a connection to it is refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 closed = probe.serverPort();
        probe.close();
        QTest::newRow("refused") << QStringLiteral("https://127.0.0.1:%1").arg(closed)
                                 << int(EC_CONNECTION_REFUSED);
        // The top-level name "invalid" is reserved and never registered, so the lookup fails
        // wherever the test runs.
        QTest::newRow("unknown host") << "https://no-such-host.invalid" << int(EC_HOST_NOT_FOUND);
    }
    void connectionRefusedAndUnknownHost()
    {
        QFETCH(QString, base);
        QFETCH(int, code);
        OrbSession* session = freshSession(base);
        Outcome outcome = run(Request::post("/x", QJsonDocument()), session);
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(int(outcome.code), code);
        QVERIFY(!outcome.message.isEmpty());
    }

    void abortBeforeStartDoesNothing()
    {
        Outcome outcome;
        // Guarded, because abort() might delete the request: the pointer is null then, and the
        // delete at the end does nothing.
        QPointer<Request> request = Request::post("/x", QJsonDocument());
        watch(request, &outcome);
        request->abort();
        QCOMPARE(outcome.total(), 0);
        delete request;
    }

    void userAgentNamesVersionsAndLibraries()
    {
        // The expected version comes from the command-line tool, so the test holds only where the
        // tool and the library that Qt loads have the same version.
        QProcess openssl;
        openssl.start("openssl", { "version" });
        QVERIFY(openssl.waitForFinished(60000));
        // The tool prints its name and then the version, so after splitting at blanks the version
        // is at index 1. value() gives an empty string if there is no such word.
        const QString sslVersion
            = QString::fromUtf8(openssl.readAllStandardOutput()).split(' ').value(1);
        // All four values go into one arg() call, which fills the places in a single pass. A per
        // cent sign inside a product name is therefore not taken for a place of its own.
        const QString expected
            = QStringLiteral("corvale/9.8.7 (%1; %2) qt/%3 openssl/%4 orb-test/1.2.3")
                  .arg(QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture(),
                      QString::fromLatin1(qVersion()), sslVersion);
        QCOMPARE(Request::getUAString(), expected);
    }

    void serverCodesMapToErrorCodes_data()
    {
        QTest::addColumn<int>("server");
        QTest::addColumn<int>("code");
        QTest::newRow("429") << 429 << int(EC_TOO_MANY_REQUESTS);
        QTest::newRow("10904") << 10904 << int(EC_SERVER_10904);
        QTest::newRow("10907") << 10907 << int(EC_SERVER_10907);
        QTest::newRow("10909") << 10909 << int(EC_SERVER_10909);
        QTest::newRow("10910") << 10910 << int(EC_SERVER_10910);
        QTest::newRow("10911") << 10911 << int(EC_SERVER_10911);
        // This row and the two after it have no error code of their own and fall back to
        // EC_SERVER. The 0 is what an error reply without a code amounts to.
        QTest::newRow("10901") << 10901 << int(EC_SERVER);
        QTest::newRow("0") << 0 << int(EC_SERVER);
        QTest::newRow("500") << 500 << int(EC_SERVER);
    }
    void serverCodesMapToErrorCodes()
    {
        QFETCH(int, server);
        QFETCH(int, code);
        // Never executed: the mapping depends on the number alone and needs neither session nor
        // network.
        Request request(QNetworkAccessManager::GetOperation, "/");
        QCOMPARE(int(request.convertServerCode(server)), code);
    }

    // ---- against the gateway ----

    void transportFailures_data()
    {
        // A timeoutMs of 0 leaves the request's own time-out in place. An empty message means that
        // the text is not fixed and only has to be there.
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 404 } } << 0
                             << int(EC_NETWORK) << "";
        QTest::newRow("500") << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 500 } } << 0
                             << int(EC_NETWORK) << "";
        QTest::newRow("429") << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 429 } } << 0
                             << int(EC_TOO_MANY_REQUESTS) << "HTTP status: 429";
        QTest::newRow("503") << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 503 } } << 0
                             << int(EC_SERVICE_UNAVAILABLE) << "HTTP status: 503";
        // The gateway takes the request and holds its reply, so the 300 ms set on the request are
        // what ends it.
        QTest::newRow("stall") << QJsonObject { { "path", xsrfPath() }, { "hang", true } } << 300
                               << int(EC_TIMEOUT) << "Timeout";
        // The connection closes without a single byte of reply. This is the one row whose number
        // of requests is not compared.
        QTest::newRow("dropped") << QJsonObject { { "path", xsrfPath() },
            { "drop", "beforeReply" } }
                                 << 0 << int(EC_NETWORK) << "";
        // The message must name the 302. Had the redirect been followed, the error would come from
        // the connection to port 1 instead.
        QTest::newRow("redirect to another host")
            << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 302 },
                   { "headers", QJsonObject { { "Location", "https://127.0.0.2:1/elsewhere" } } } }
            << 0 << int(EC_HTTP_REDIRECT) << "HTTP status: 302";
        QTest::newRow("redirect to http")
            << QJsonObject { { "path", xsrfPath() }, { "httpStatus", 302 },
                   { "headers", QJsonObject { { "Location", "http://localhost:1/x" } } } }
            << 0 << int(EC_HTTP_REDIRECT) << "HTTP status: 302";
    }
    void transportFailures()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        QFETCH(QJsonObject, fault);
        QFETCH(int, timeoutMs);
        QFETCH(int, code);
        QFETCH(QString, message);
        // The rule has to be in place before the request leaves. init() has cleared the gateway,
        // so this is the only rule in force.
        gateway.addFault(fault);
        OrbSession* session = freshSession(gateway.baseUrl());
        session->setupSession("SECRET-SID", "SECRET-XSRF", QString(64, 'a'));
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        if (timeoutMs > 0)
            request->setTimeout(timeoutMs);
        Outcome outcome = run(request, session);
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(int(outcome.code), code);
        if (!message.isEmpty())
            QCOMPARE(outcome.message, message);
        else
            QVERIFY(!outcome.message.isEmpty());
        // Lets go of the reply that the "stall" row left held, so that it does not stay open into
        // later tests. The other rows hold nothing back.
        gateway.control("POST", "/release", QJsonObject {});
        // A refused redirect is never followed: the gateway saw one request only. (The
        // network layer itself resends a request whose connection closed before any reply.)
        if (fault.value("drop").isUndefined())
            QCOMPARE(gateway.requests().size(), 1);
    }

    void syncDelayFollowsTheHeader_data()
    {
        QTest::addColumn<QJsonObject>("headers");
        QTest::addColumn<int>("delayMs");
        // Without the header the delay is 900000 ms, a quarter of an hour. The header counts in
        // seconds, so "30" becomes 30000 ms, and text that is no number becomes 0. The two
        // spellings of the name also show that its case does not matter.
        QTest::newRow("no header") << QJsonObject {} << 900000;
        QTest::newRow("30 s") << QJsonObject { { "X-SYNC-DELAY", "30" } } << 30000;
        QTest::newRow("not a number") << QJsonObject { { "x-sync-delay", "soon" } } << 0;
    }
    void syncDelayFollowsTheHeader()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        QFETCH(QJsonObject, headers);
        QFETCH(int, delayMs);
        gateway.addFault({ { "path", xsrfPath() }, { "httpStatus", 429 }, { "headers", headers } });
        OrbSession* session = freshSession(gateway.baseUrl());
        Outcome outcome = run(Request::post(xsrfPath(), QJsonDocument()), session);
        QCOMPARE(outcome.code, EC_TOO_MANY_REQUESTS);
        const int remaining = Request::syncDelayRemainingTime();
        // The delay has been running since the reply came, so up to 5 seconds less is accepted:
        // for "30" the value must lie between 25000 and 30000. For an expected 0 the range is
        // -5000 to 0, which also admits a small negative value.
        QVERIFY2(remaining <= delayMs && remaining >= delayMs - 5000,
            qPrintable(QString::number(remaining)));
    }

    // The first request gets a 503 and starts the login delay. The second uses a new session and a
    // host that cannot be found, which alone would give EC_HOST_NOT_FOUND. That it reports 503
    // shows that the delay belongs to the process, not to a session, and outranks the request's
    // own error.
    void loginDelayTurnsEveryErrorInto503()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        gateway.addFault({ { "path", xsrfPath() }, { "httpStatus", 503 }, { "times", 1 } });
        OrbSession* session = freshSession(gateway.baseUrl());
        Outcome first = run(Request::post(xsrfPath(), QJsonDocument()), session);
        QCOMPARE(first.code, EC_SERVICE_UNAVAILABLE);
        const int remaining = Request::loginDelayRemainingTime();
        // Zero would mean that no delay is running, and the second request would then test
        // nothing. The upper bound is one minute.
        QVERIFY(remaining > 0 && remaining <= 60000);
        OrbSession* other = freshSession("https://no-such-host.invalid");
        Outcome second = run(Request::post(xsrfPath(), QJsonDocument()), other);
        QCOMPARE(second.code, EC_SERVICE_UNAVAILABLE);
        QCOMPARE(second.message, QStringLiteral("HTTP status: 503"));
    }

    void untrustedCertificateFailsWithSsl()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        // The variable is missing only while the session is made, and is back before the first
        // check. A failing check leaves the method at once and would otherwise take the variable
        // away from later tests.
        qunsetenv(OrbSession::EXTRA_CA_FILE_ENV);
        OrbSession* session = freshSession(gateway.baseUrl());
        qputenv(OrbSession::EXTRA_CA_FILE_ENV, gateway.caFile().toLocal8Bit());
        QSignalSpy sslSpy(session, &ISession::sslErrors);
        Outcome outcome = run(Request::post(xsrfPath(), QJsonDocument()), session);
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(outcome.code, EC_SSL);
        QVERIFY2(outcome.message.startsWith("network reply ssl errors: [#"),
            qPrintable(outcome.message));
        QVERIFY(sslSpy.count() >= 1);
        // The handshake failed, so no request and none of its headers got as far as the gateway.
        QCOMPARE(gateway.requests().size(), 0);
    }

    void sessionAbortEndsRunningRequestsWithAbortedOnce()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        gateway.addFault({ { "path", xsrfPath() }, { "hang", true } });
        OrbSession* session = freshSession(gateway.baseUrl());
        Outcome outcome;
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        // Far longer than the test takes, so that the abort and not the time-out ends the request.
        request->setTimeout(60000);
        watch(request, &outcome);
        request->executeInner(session);
        // Waits until the gateway has the request. Without this the abort could come while the
        // connection is still being made, which is a different case.
        QVERIFY(QTest::qWaitFor([&] { return gateway.requests().size() == 1; }, 60000));
        // abort is a signal of the session, and a running request listens to it. The abort
        // therefore reaches the request without the test touching the request itself.
        emit session->abort();
        settle(outcome);
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(outcome.code, EC_ABORTED);
        QCOMPARE(outcome.message, QStringLiteral("Aborted by user."));
        gateway.control("POST", "/release", QJsonObject {});
    }

    // Progress restarts the inactivity timer only in a direction with a progress callback: a
    // transfer does not time out while bytes still flow, and times out once the flow stops. A
    // call without callbacks has its time-out as the limit of its whole duration, progress or
    // not.
    void progressKeepsOnlyATransferWithCallbackAlive_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("withCallback");
        QTest::newRow("upload with callback") << true << true;
        QTest::newRow("download with callback") << false << true;
        QTest::newRow("upload without callback") << true << false;
        QTest::newRow("download without callback") << false << false;
    }
    void progressKeepsOnlyATransferWithCallbackAlive()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        QFETCH(bool, upload);
        QFETCH(bool, withCallback);
        gateway.addFault({ { "path", xsrfPath() }, { "hang", true } });
        OrbSession* session = freshSession(gateway.baseUrl());
        Outcome outcome;
        // Progress comes every tenth of the time-out, for twice the time-out.
        const int timeoutMs = 1500;
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        request->setTimeout(timeoutMs);
        int progressCalls = 0;
        if (withCallback) {
            // Counts the calls, to show that the signals emitted below really pass through the
            // request to the callback.
            auto count = [&progressCalls](qint64, qint64) { ++progressCalls; };
            if (upload)
                request->setUploadProgressCallback(count);
            else
                request->setDownloadProgressCallback(count);
        }
        watch(request, &outcome);
        QElapsedTimer clock;
        clock.start();
        request->executeInner(session);
        // The reply is a child of the request as soon as executeInner() returns. The guarded
        // pointer turns null when the two are deleted, and that is how the loop below learns of
        // the end.
        QPointer<QNetworkReply> reply = request->findChild<QNetworkReply*>();
        QVERIFY(reply);
        // The gateway holds its reply, so progress is made up by emitting the reply's signals.
        // With 1500 ms a signal comes about every 150 ms until 3000 ms have passed. With a
        // callback each one restarts the timer; without one the request ends near 1500 ms and the
        // loop stops early.
        for (int i = 1; clock.elapsed() < 2 * timeoutMs && reply; ++i) {
            QTest::qWait(timeoutMs / 10);
            // The wait runs the event loop, in which the request may time out and take the reply
            // with it, so the pointer is checked again before it is used.
            if (!reply)
                break;
            if (upload)
                emit reply->uploadProgress(i, 1000);
            else
                emit reply->downloadProgress(i, 1000);
        }
        if (withCallback) {
            QCOMPARE(outcome.total(), 0); // twice the time-out, with progress
            QVERIFY(progressCalls >= 2);
            // The last signal came about 3000 ms after the start, so the time-out is due some 1500
            // ms after that, now that the signals have stopped.
            settle(outcome);
        } else {
            QCOMPARE(outcome.total(), 1); // ended at its time-out, progress or not
            // A loop that ran to its end would leave at least 3000 ms on the clock. Less than that
            // shows that the request ended inside the loop.
            QVERIFY2(clock.elapsed() < 2 * timeoutMs, qPrintable(QString::number(clock.elapsed())));
        }
        QCOMPARE(outcome.total(), 1);
        QCOMPARE(outcome.code, EC_TIMEOUT);
        gateway.control("POST", "/release", QJsonObject {});
    }

    // The success log's elapsed time is the request's real duration (and so is the error
    // log's).
    void logNamesTheRealDuration_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("withCallbacks");
        QTest::addColumn<QString>("text");
        QTest::newRow("success") << QJsonObject { { "delayMs", 400 } } << false
                                 << "was successful. Elapsed time:";
        // Progress restarts the inactivity timer, so a duration taken from that timer would come
        // out too short. The rows with callbacks rule this out.
        QTest::newRow("success with progress callbacks")
            << QJsonObject { { "delayMs", 400 } } << true << "was successful. Elapsed time:";
        QTest::newRow("failure") << QJsonObject { { "delayMs", 400 }, { "httpStatus", 500 } }
                                 << false << "failed. Elapsed time";
        QTest::newRow("failure with progress callbacks") << QJsonObject { { "delayMs", 400 },
            { "httpStatus", 500 } } << true << "failed. Elapsed time";
    }
    void logNamesTheRealDuration()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        QFETCH(QJsonObject, fault);
        QFETCH(bool, withCallbacks);
        QFETCH(QString, text);
        fault.insert("path", xsrfPath());
        gateway.addFault(fault);
        OrbSession* session = freshSession(gateway.baseUrl());
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        if (withCallbacks) {
            request->setUploadProgressCallback([](qint64, qint64) {});
            request->setDownloadProgressCallback([](qint64, qint64) {});
        }
        // Throws away the lines of earlier tests, so that the pattern can only match this
        // request's line.
        testsupport::takeLog();
        QElapsedTimer clock;
        clock.start();
        Outcome outcome = run(request, session);
        // Read after run() has also emptied the queue, so it is an upper limit. The gateway's
        // delay of 400 ms is the lower one.
        const qint64 measured = clock.elapsed();
        QCOMPARE(outcome.total(), 1);
        const QString log = testsupport::takeLog().join('\n');
        // The text is escaped because its full stop would otherwise match any character. From "was
        // successful. Elapsed time: 412 ms." the group takes 412.
        const QRegularExpression pattern(
            QRegularExpression::escape(text) + QStringLiteral(" (\\d+) ms\\."));
        const QRegularExpressionMatch match = pattern.match(log);
        QVERIFY2(match.hasMatch(), qPrintable(log));
        const qint64 logged = match.captured(1).toLongLong();
        QVERIFY2(logged >= 400 && logged <= measured,
            qPrintable(QStringLiteral("logged %1 ms, measured %2 ms").arg(logged).arg(measured)));
    }

    // Idle connections are closed after a few seconds: back-to-back requests share one
    // connection, a request after the idle time opens a new one.
    void idleConnectionsAreShortLived()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        // One second keeps the wait below short. The setting belongs to the class and not to a
        // session, so it is put back after the third request.
        Request::setIdleConnectionSeconds(1);
        OrbSession* session = freshSession(gateway.baseUrl());
        // run() returns only after the first request has ended, so its connection is free when the
        // second one starts.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(run(Request::post(xsrfPath(), QJsonDocument()), session).successes, 1);
        // The connection of the two is closed once it has been idle for its time.
        const quint16 used
            = quint16(gateway.requests().at(0).toObject().value("clientPort").toInt());
        // A record without the port would give 0, and waiting for such a socket to vanish would
        // prove nothing.
        QVERIFY(used > 0);
        // Watches this process's own descriptors, so the wait ends when the connection is really
        // closed and does not depend on a fixed pause.
        QVERIFY(QTest::qWaitFor([&] { return !hasSocketFromPort(used); }, 60000));
        QCOMPARE(run(Request::post(xsrfPath(), QJsonDocument()), session).successes, 1);
        Request::setIdleConnectionSeconds(Request::IDLE_CONNECTION_SECONDS);
        QList<int> ports;
        for (const QJsonValue& entry : gateway.requests())
            ports << entry.toObject().value("clientPort").toInt();
        QCOMPARE(ports.size(), 3);
        QVERIFY(ports.at(0) > 0);
        QCOMPARE(ports.at(1), ports.at(0)); // kept alive while in use
        QVERIFY(ports.at(2) != ports.at(0)); // closed when idle
    }

    void pauseStopsTheTimerAndResumeRestartsIt()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        gateway.addFault({ { "path", xsrfPath() }, { "hang", true } });
        OrbSession* session = freshSession(gateway.baseUrl());
        Outcome outcome;
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        // Short, so that the end after the resume comes quickly. It cannot run out before the
        // pause, since the test handles no events between the start and that signal.
        request->setTimeout(200);
        watch(request, &outcome);
        request->executeInner(session);
        // The timer is a child of the request and is deleted with it, hence the guarded pointer.
        const QPointer<QTimer> timer = request->findChild<QTimer*>();
        QVERIFY(timer && timer->isActive());
        emit session->pause();
        // The timer that would end the request stands still, and nothing has ended it.
        QVERIFY(!timer->isActive());
        // Lets everything queued run once, so that a step that started the timer again or ended
        // the request would be noticed.
        QVERIFY(drained());
        QCOMPARE(outcome.total(), 0);
        QVERIFY(timer && !timer->isActive());
        emit session->resume();
        // The signal reaches the request directly, so the timer runs again before any event is
        // handled.
        QVERIFY(timer && timer->isActive());
        settle(outcome);
        QCOMPARE(outcome.code, EC_TIMEOUT);
        gateway.control("POST", "/release", QJsonObject {});
    }

    // A body of more than one piece leaves in several writes; with Nagle on, the second would
    // wait for the server's delayed acknowledgement of the first (40 ms per upload).
    void connectionsToTheServerSendWithoutDelay()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        Request::setIdleConnectionSeconds(30); // the connection stays open for the check
        OrbSession* session = freshSession(gateway.baseUrl());
        const Outcome outcome = run(Request::post(xsrfPath(), QJsonDocument()), session);
        // Put back before the first check, because a failing check leaves the method and would
        // pass the 30 seconds on to later tests.
        Request::setIdleConnectionSeconds(Request::IDLE_CONNECTION_SECONDS);
        QCOMPARE(outcome.successes, 1);
        const QList<int> fds = socketsToPort(quint16(gateway.port()));
        QVERIFY(!fds.isEmpty());
        // Each socket to the gateway's port must have the option, also one that an earlier test
        // left open.
        for (int fd : fds)
            QVERIFY2(LowDelaySockets::isEnabled(fd), qPrintable(QString::number(fd)));
        // A URL without a port stands for the default port of its scheme, 443 for https; a port
        // given in the URL takes its place.
        QCOMPARE(
            Request::connectionPorts(QUrl("https://h.example/x"), nullptr), QList<quint16> { 443 });
        QCOMPARE(Request::connectionPorts(QUrl("https://h.example:8443/x"), nullptr),
            QList<quint16> { 8443 });
    }

    void jsonBodyIsSentIndentedWithItsLength()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        OrbSession* session = freshSession(gateway.baseUrl());
        const QJsonDocument body(QJsonObject { { "clientType", "sync_mac" } });
        Outcome outcome = run(
            Request::post("/api/gateway/public/tuvo/user/v1/getClientVersions", body), session);
        // Whether the call succeeds is of no interest here, only that it ended and that the
        // gateway has recorded what was sent.
        QCOMPARE(outcome.total(), 1);
        const QJsonArray record = gateway.requests("getClientVersions");
        QCOMPARE(record.size(), 1);
        const QJsonObject entry = record.first().toObject();
        // Compared byte for byte, line breaks and indentation included. Content-Length must be the
        // count of these bytes.
        const QByteArray sent = body.toJson(QJsonDocument::Indented);
        QCOMPARE(entry.value("body").toString().toUtf8(), sent);
        QCOMPARE(GatewayFixture::header(entry, "Content-Length"), QString::number(sent.size()));
        QCOMPARE(GatewayFixture::header(entry, "Content-Type"), QStringLiteral("application/json"));
        QCOMPARE(GatewayFixture::header(entry, "Accept"), QStringLiteral("application/json"));
        QCOMPARE(GatewayFixture::header(entry, "User-Agent"), Request::getUAString());
    }

    // Over HTTP/2 the network layer reads a reply as fast as it arrives, whatever the reply
    // holds: the read limit binds only HTTP/1.1. So a request with a read limit never takes
    // HTTP/2, even from a server that offers it. This gateway offers it without speaking it:
    // a request that took it gets no answer (the second row shows that one without a limit
    // does).
    void readLimitedRequestStaysOnHttp11_data()
    {
        QTest::addColumn<bool>("limited");
        QTest::newRow("read limit") << true;
        QTest::newRow("no read limit") << false;
    }
    void readLimitedRequestStaysOnHttp11()
    {
        QFETCH(bool, limited);
        // A gateway of its own, because the option can only be given at the start. The CA variable
        // points to its certificate file while the session is made.
        GatewayFixture offering;
        QVERIFY2(offering.start({ "--offer-http2" }), qPrintable(offering.errorText()));
        qputenv(OrbSession::EXTRA_CA_FILE_ENV, offering.caFile().toLocal8Bit());
        OrbSession* session = freshSession(offering.baseUrl());
        Request* request = Request::post(xsrfPath(), QJsonDocument());
        if (limited)
            request->setReadBufferSize(64 * 1024);
        const Outcome outcome = run(request, session);
        // Goes back to the shared gateway's CA before any check can leave the method.
        qputenv(OrbSession::EXTRA_CA_FILE_ENV, gateway.caFile().toLocal8Bit());
        const QJsonArray records = offering.requests();
        if (limited) {
            QCOMPARE(outcome.successes, 1);
            QCOMPARE(records.size(), 1);
            const QJsonObject record = records.first().toObject();
            QCOMPARE(record.value("httpVersion").toString(), "1.1");
            // Agreeing on HTTP/1.1 and agreeing on nothing are both fine; only HTTP/2 must not
            // have been chosen.
            QVERIFY(record.value("alpn").toString() != "h2");
        } else {
            QCOMPARE(outcome.errors, 1);
            // The request spoke HTTP/2 to a gateway that does not understand it, so no request was
            // recorded. This shows that the offer is real and that the first row is no empty test.
            QCOMPARE(records.size(), 0);
        }
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The generated .moc file has to
// follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRequest)
#include "tst_request.moc"
