/*
 * Checks how a per-thread session object holds its secrets, cookies, proxy credentials and TLS
 * settings, and which signals it sends when requests succeed or fail. The tests call the session's
 * methods and its proxy slot directly, so no real proxy has to challenge anything; signal spies
 * and a scripted answer take the part of the application. The session instance and the stored
 * settings outlive a single test function, so both are wiped before each one. Within a proxy test
 * the order is fixed: store credentials if wanted, connect the answer, deliver a challenge, then
 * report success or failure, which settles the pending state.
 */
#include "core/orbsettings.h"
#include "crypto/scsetting.h"
#include "model/serverinfo.h"
#include "net/netproxy.h"
#include "net/orbsession.h"
#include "net/trackingcookiejar.h"

#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {
// A Qt message handler is a plain function and cannot capture a local list, so the target is
// passed through this pointer. It must be null or point to a list that is still alive.
QStringList* g_log = nullptr;
// Stores the bare message without type, category or position, so a test can look for the exact
// text. While installed it replaces the previous handler, and with g_log null a message is
// dropped.
void captureLog(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    if (g_log)
        *g_log << msg;
}

// Answers the session's proxy question the way a test wants.
struct ProxyAnswer
{
    // Counts the questions, including canceled ones, so a test can tell that saved credentials
    // were used without asking (0).
    int asked = 0;
    bool cancel = false;
    QString user;
    QString password;
    // The lambda keeps a pointer to this object while the connection lives as long as the session.
    // The answer must therefore still exist whenever the session may ask.
    void connectTo(OrbSession* session)
    {
        // The direct connection fills in the authenticator and the cancel flag before the emit
        // returns; the session reads them right after it, and both are pointers into the caller's
        // data.
        QObject::connect(
            session, &ISession::proxyAuthenticationRequired, session,
            [this](QNetworkProxy, QAuthenticator* auth, bool* canceled) {
                ++asked;
                if (cancel) {
                    *canceled = true;
                    // Leaves the authenticator untouched, so a canceled question delivers no
                    // credentials at all.
                    return;
                }
                // With the default empty strings this still counts as an answer, not as a cancel.
                auth->setUser(user);
                auth->setPassword(password);
            },
            Qt::DirectConnection);
    }
};

// The host is fixed, so tests vary only the port to make a challenge match or miss the stored
// entry. The port is narrowed to 16 bits and has to stay within 0 to 65535.
QNetworkProxy proxyAt(int port)
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", quint16(port));
}

QStringList proxyKeys()
{
    return { "net/proxy_url", "net/proxy_user", "net/proxy_password", "net/proxy_created_ts" };
}
} // namespace

class TestOrbSession : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test function, and before every row of a data-driven one. The sync writes
    // the emptied settings out at once, so that a settings object opened later does not find
    // entries of the test before.
    void init()
    {
        OrbSession::destroyInstance();
        auto settings = OrbSettings::open();
        settings->clear();
        settings->sync();
    }
    // Qt Test calls this even after a failed check, which leaves the test function early.
    void cleanup() { OrbSession::destroyInstance(); }

    void eachThreadHasItsOwnSession()
    {
        OrbSession* mine = OrbSession::instance();
        QCOMPARE(OrbSession::instance(), mine);
        OrbSession* other = nullptr;
        // The worker destroys its own instance before it ends, because destroyInstance acts on the
        // calling thread's session. Afterwards "other" is only an address to compare and must not
        // be dereferenced.
        std::unique_ptr<QThread> thread(QThread::create([&other] {
            other = OrbSession::instance();
            OrbSession::destroyInstance();
        }));
        thread->start();
        // Waiting for the thread also makes its write to "other" visible here, so the checks below
        // may read it without a lock.
        QVERIFY(thread->wait(60000));
        QVERIFY(other != nullptr);
        QVERIFY(other != mine);

        // The session is given the address of this local object, which therefore has to live until
        // destroyInstance below.
        ServerInfo server("PX", "g", "n", "https://127.0.0.1", "", true);
        mine->setServer(&server);
        mine->setUser(User(7, "alice", "PX", QDateTime()));
        mine->setupSession("sid", "tok", "00112233");
        OrbSession::destroyInstance();
        // The new session may be allocated at the old address, so comparing pointers would prove
        // nothing. The test looks at the contents instead: server, user and secret must all be
        // gone.
        OrbSession* fresh = OrbSession::instance();
        QVERIFY(fresh->getServer() == nullptr);
        QCOMPARE(fresh->getBaseUrl(), QString());
        QCOMPARE(fresh->getUsername(), QString());
        QVERIFY(fresh->getSharedSecret().isEmpty());
    }

    void managerIsNamedAfterTheResetCounter()
    {
        OrbSession* session = OrbSession::instance();
        // The counter is static and goes on counting across sessions, so the test compares with
        // its value at the start rather than with a fixed number.
        const int before = OrbSession::currentSessionCounter();
        QCOMPARE(session->getNetworkAccessManager()->objectName(),
            QStringLiteral("NAM-s%1").arg(before));
        session->resetSession(true);
        QCOMPARE(OrbSession::currentSessionCounter(), before + 1);
        QCOMPARE(session->getNetworkAccessManager()->objectName(),
            QStringLiteral("NAM-s%1").arg(before + 1));
    }

    void setupSessionKeepsSecretsAndPutsSecureCookiesIntoTheJar()
    {
        OrbSession* session = OrbSession::instance();
        ServerInfo server("PX", "g", "n", "https://files.test:9", "", true);
        session->setServer(&server);
        // The third argument is hexadecimal text: "0aff" is kept as the two bytes 0a and ff, while
        // the other two are kept as they are.
        session->setupSession("SID1", "TOKEN1", "0aff");
        QCOMPARE(session->getXsrfToken(), QByteArray("TOKEN1"));
        QCOMPARE(session->getSharedSecret(), QByteArray::fromHex("0aff"));
        QCOMPARE(session->getCookieHeader(), QByteArray("JSESSIONID=SID1; XSRF-TOKEN=TOKEN1"));
        auto* jar
            = qobject_cast<TrackingCookieJar*>(session->getNetworkAccessManager()->cookieJar());
        QVERIFY(jar);
        const QList<QNetworkCookie> cookies = jar->cookies();
        QCOMPARE(cookies.size(), 2);
        // Keyed by name so that the order of the cookies in the jar does not matter.
        QMap<QByteArray, QByteArray> values;
        for (const QNetworkCookie& c : cookies) {
            values.insert(c.name(), c.value());
            QCOMPARE(c.domain(), QStringLiteral("files.test"));
            QVERIFY(c.isSecure());
            QVERIFY(c.isHttpOnly());
            QVERIFY(c.isSessionCookie());
        }
        QCOMPARE(values.value("JSESSIONID"), QByteArray("SID1"));
        QCOMPARE(values.value("XSRF-TOKEN"), QByteArray("TOKEN1"));

        // Only over https to that host.
        QCOMPARE(jar->cookiesForUrl(QUrl("https://files.test:9/x")).size(), 2);
        QCOMPARE(jar->cookiesForUrl(QUrl("http://files.test:9/x")).size(), 0);
        QCOMPARE(jar->cookiesForUrl(QUrl("https://other.test/x")).size(), 0);

        // A reset keeps the jar unless asked to drop the cookies; the secrets survive both.
        session->resetSession(false);
        // The jar is fetched again through the manager after each reset. The pointer taken above
        // must not be used any more, since a reset may replace the manager together with its jar.
        QCOMPARE(qobject_cast<TrackingCookieJar*>(session->getNetworkAccessManager()->cookieJar())
                     ->cookies()
                     .size(),
            2);
        session->resetSession(true);
        QCOMPARE(qobject_cast<TrackingCookieJar*>(session->getNetworkAccessManager()->cookieJar())
                     ->cookies()
                     .size(),
            0);
        QCOMPARE(session->getXsrfToken(), QByteArray("TOKEN1"));
        QCOMPARE(session->getSharedSecret(), QByteArray::fromHex("0aff"));
    }

    void statusCheckOnlyOnTheFirstFailureAfterASuccess_data()
    {
        QTest::addColumn<QList<int>>("events"); // -1: success, else an error code
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("sessionErrors");
        // The first 4 announces the server check, the second finds the failure already noted: 1
        // signal.
        QTest::newRow("two network errors") << QList<int> { 4, 4 } << 1 << 0;
        // The success clears the noted failure, so the second 4 counts as a first one again: 2
        // signals.
        QTest::newRow("success between") << QList<int> { 4, -1, 4 } << 2 << 0;
        QTest::newRow("ignored codes") << QList<int> { 2, 10, 23 } << 0 << 0;
        // The 13 emits nothing but marks the failure, so the 4 after it is no longer the first: 0
        // signals, where a lone 4 would give 1.
        QTest::newRow("proxy auth sets the flag silently") << QList<int> { 13, 4 } << 0 << 0;
        // This code bypasses the first-failure rule: each occurrence reports a session error, and
        // neither asks for a server check.
        QTest::newRow("critical http each time") << QList<int> { 35, 35 } << 0 << 2;
    }
    void statusCheckOnlyOnTheFirstFailureAfterASuccess()
    {
        QFETCH(QList<int>, events);
        QFETCH(int, available);
        QFETCH(int, sessionErrors);
        OrbSession* session = OrbSession::instance();
        // Both spies are read right after the loop without running an event loop, so the signals
        // have to be emitted within the calls themselves.
        QSignalSpy availableSpy(session, &ISession::serverAvailable);
        QSignalSpy errorSpy(session, &ISession::sessionError);
        for (int e : events) {
            if (e < 0)
                session->requestSuccessful();
            else
                session->requestError(ErrorCode(e));
        }
        QCOMPARE(availableSpy.count(), available);
        QCOMPARE(errorSpy.count(), sessionErrors);
        // Guards first(), which must not be called on an empty list; the rows without session
        // errors have nothing to look at.
        if (sessionErrors > 0) {
            QCOMPARE(errorSpy.first().at(0).value<ISession::SessionState>(),
                ISession::SERVER_SESSION_TIMEOUT);
            QCOMPARE(errorSpy.first().at(1).value<ErrorCode>(), EC_CRITICAL_HTTP);
        }
    }

    // The casts make values without a name of their own. The two functions fall back differently:
    // one gives a fixed word, the other puts the number into the text, so 7 becomes
    // "undefined[7]".
    void stateNamesHaveFallbacks()
    {
        QCOMPARE(OrbSession::getProxyAuthStateName(ISession::ProxyAuthState(6)),
            QStringLiteral("PROXYAUTH_UNKNOWN"));
        QCOMPARE(OrbSession::getProxyAuthStateName(ISession::PROXYAUTH_PENDING_NEW),
            QStringLiteral("PROXYAUTH_PENDING_NEW"));
        QCOMPARE(OrbSession::getSessionStateName(ISession::SessionState(7)),
            QStringLiteral("undefined[7]"));
        QCOMPARE(OrbSession::getSessionStateName(ISession::CLIENT_SESSION_TIMEOUT),
            QStringLiteral("CLIENT_SESSION_TIMEOUT"));
    }

    void jarReportsOnlyTheExactSessionCookieName()
    {
        TrackingCookieJar jar;
        QSignalSpy spy(&jar, &TrackingCookieJar::setCookieJsessionidReceived);
        // Cookie names are case-sensitive: both cookies are stored as separate entries, but only
        // the upper-case one sends the signal, hence 1 signal for 2 cookies.
        jar.setCookiesFromUrl(
            { QNetworkCookie("JSESSIONID", "a"), QNetworkCookie("jsessionid", "b") },
            QUrl("https://files.test/"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(jar.cookies().size(), 2);
    }

    // ---- proxy authentication, driven through the session's slot ----

    void savedCredentialsAreTriedFirstAndNotRewritten()
    {
        NetProxy saved;
        saved.setProxyUrl("proxy.test", 3128);
        saved.setUsername("puser");
        saved.setPassword("ppass");
        saved.saveToSettings();
        // Remembered before the challenge. Saving the credentials again would write a new time, so
        // an unchanged value at the end shows that success left the entry alone.
        const QVariant stamp = OrbSettings::open()->value("net/proxy_created_ts");

        OrbSession* session = OrbSession::instance();
        ProxyAnswer answer;
        answer.connectTo(session);
        QAuthenticator auth;
        // The authenticator is an output: the slot fills it with what the proxy is to be offered.
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(answer.asked, 0);
        QCOMPARE(auth.user(), QStringLiteral("puser"));
        QCOMPARE(auth.password(), QStringLiteral("ppass"));
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_PENDING_SAVED);
        session->requestSuccessful();
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_SUCCESS);
        QCOMPARE(OrbSettings::open()->value("net/proxy_created_ts"), stamp);
    }

    // A stored entry belongs to host and port together. The entry for 3128 does not serve a
    // challenge from 8080, so the user is asked, with one pause and one resume around the
    // question.
    void otherPortCountsAsNoSavedCredentials()
    {
        NetProxy saved;
        saved.setProxyUrl("proxy.test", 3128);
        saved.setUsername("puser");
        saved.setPassword("ppass");
        saved.saveToSettings();
        OrbSession* session = OrbSession::instance();
        ProxyAnswer answer;
        answer.user = "u2";
        answer.password = "p2";
        answer.connectTo(session);
        QSignalSpy pause(session, &ISession::pause);
        QSignalSpy resume(session, &ISession::resume);
        QAuthenticator auth;
        session->on_proxyAuthenticationRequired(proxyAt(8080), &auth);
        QCOMPARE(answer.asked, 1);
        QCOMPARE(pause.count(), 1);
        QCOMPARE(resume.count(), 1);
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_PENDING_NEW);
        QCOMPARE(session->proxy()->proxyUrl(), QStringLiteral("proxy.test:8080"));
    }

    void rejectedSavedCredentialsAreRemovedBeforeAsking()
    {
        NetProxy saved;
        saved.setProxyUrl("proxy.test", 3128);
        saved.setUsername("puser");
        saved.setPassword("ppass");
        saved.saveToSettings();
        OrbSession* session = OrbSession::instance();
        ProxyAnswer answer;
        answer.connectTo(session);
        QAuthenticator auth;
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(answer.asked, 0);
        // A second challenge while the saved credentials are still pending means that the proxy
        // refused them. The session then drops the stored entry and asks, instead of offering the
        // same pair again.
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(answer.asked, 1);
        auto settings = OrbSettings::open();
        for (const QString& key : proxyKeys())
            QVERIFY2(!settings->contains(key), qPrintable(key));
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_PENDING_NEW);
    }

    // Walks the failing path: an unanswered question still leaves the state at pending, the proxy
    // error turns it into failed and drops the proxy object, and a further challenge in that state
    // changes nothing but is logged.
    void withoutReceiverTheAttemptFailsAndNothingIsSaved()
    {
        OrbSession* session = OrbSession::instance();
        QStringList log;
        g_log = &log;
        QtMessageHandler old = qInstallMessageHandler(captureLog);
        QAuthenticator auth;
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_PENDING_NEW);
        QCOMPARE(session->proxy()->username(), QString());
        session->requestError(EC_PROXY_AUTH);
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_FAILED);
        QVERIFY(session->proxy() == nullptr);
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        qInstallMessageHandler(old);
        g_log = nullptr;
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_FAILED);
        QVERIFY(log.contains("OrbSession::on_proxyAuthenticationRequired: PROXYAUTH_FAILED: "
                             "Invalid proxy auth state here"));
        QVERIFY(!OrbSettings::open()->contains("net/proxy_url"));
    }

    // Canceling is not a failure: the state goes back to none rather than failed, which is what
    // lets a later challenge ask again. Running requests are told to abort, but the login cookies
    // stay.
    void canceledQuestionResetsTheSessionAndKeepsCookies()
    {
        OrbSession* session = OrbSession::instance();
        ServerInfo server("PX", "g", "n", "https://files.test", "", true);
        session->setServer(&server);
        session->setupSession("SID", "TOK", "00");
        ProxyAnswer answer;
        answer.cancel = true;
        answer.connectTo(session);
        QSignalSpy abortSpy(session, &ISession::abort);
        // Taken as a base, so that the checks count only the challenges of this test: plus 1 after
        // the first, plus 2 after the second.
        const quint32 calls = session->proxyAuthCallCount();
        QAuthenticator auth;
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(abortSpy.count(), 1);
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_NONE);
        QCOMPARE(session->proxyAuthCallCount(), calls + 1);
        auto* jar
            = qobject_cast<TrackingCookieJar*>(session->getNetworkAccessManager()->cookieJar());
        QCOMPARE(jar->cookies().size(), 2);
        // The next challenge starts over with the saved-credentials lookup and asks again.
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        QCOMPARE(answer.asked, 2);
        QCOMPARE(session->proxyAuthCallCount(), calls + 2);
    }

    void workingUserCredentialsAreSavedEncodedAndNeverLogged()
    {
        OrbSession* session = OrbSession::instance();
        ProxyAnswer answer;
        answer.user = "proxyuser";
        answer.password = "Pr0xyS3cret!";
        answer.connectTo(session);
        QStringList log;
        g_log = &log;
        QtMessageHandler old = qInstallMessageHandler(captureLog);
        QAuthenticator auth;
        session->on_proxyAuthenticationRequired(proxyAt(3128), &auth);
        // New credentials are written only now, once a request has gone through with them; until
        // then they are merely pending.
        session->requestSuccessful();
        // The handler is put back before the first check, because a failing check returns at once
        // and would leave g_log pointing to a dead list.
        qInstallMessageHandler(old);
        g_log = nullptr;
        QCOMPARE(session->proxyAuthState(), ISession::PROXYAUTH_SUCCESS);

        auto settings = OrbSettings::open();
        QCOMPARE(settings->value("net/proxy_url").toString(), QStringLiteral("proxy.test:3128"));
        QCOMPARE(settings->value("net/proxy_user").toString(), QStringLiteral("proxyuser"));
        const QString stored = settings->value("net/proxy_password").toString();
        QVERIFY(!stored.isEmpty());
        // Searches without the final exclamation mark, so that a partly encoded password would be
        // noticed as well.
        QVERIFY(!stored.contains("Pr0xyS3cret"));
        QCOMPARE(Private::fromScSetting(stored), QStringLiteral("Pr0xyS3cret!"));
        QCOMPARE(settings->value("net/proxy_created_ts").toDateTime().timeSpec(), Qt::UTC);

        // Neither the log nor the settings file holds the password in the clear.
        QVERIFY(!log.join('\n').contains("Pr0xyS3cret"));
        QFile file(settings->fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("Pr0xyS3cret"));

        NetProxy loaded;
        QVERIFY(loaded.loadFromSettings("proxy.test", 3128));
        QCOMPARE(loaded.password(), QStringLiteral("Pr0xyS3cret!"));
        NetProxy other;
        // One port off must neither load nor clear anything: the object stays empty, and the entry
        // for 3128 is still there for the clear that follows. After that clear, loading it fails
        // too.
        QVERIFY(!other.loadFromSettings("proxy.test", 3129));
        QVERIFY(other.isEmpty());
        QVERIFY(!NetProxy::clearFromSettings("proxy.test", 3129));
        QVERIFY(NetProxy::clearFromSettings("proxy.test", 3128));
        QVERIFY(!loaded.loadFromSettings("proxy.test", 3128));
    }

    void undecodableStoredPasswordCountsAsNotFound()
    {
        auto settings = OrbSettings::open();
        settings->setValue("net/proxy_url", "proxy.test:3128");
        settings->setValue("net/proxy_user", "u");
        settings->setValue("net/proxy_password", "00ff00");
        settings->sync();
        NetProxy proxy;
        // The expected warning has to be announced before the call. Qt Test fails the function if
        // no message matching the pattern arrives, so the pattern must follow the logged text to
        // the letter.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("^Unabel to load proxy credentials: "));
        // This overload takes host and port as one text, in the same form as the stored value.
        QVERIFY(!proxy.loadFromSettings("proxy.test:3128"));
    }

    void proxyDescriptions()
    {
        // A value outside the enumeration is shown with its number instead of being mapped to a
        // known type.
        QCOMPARE(NetProxy::networkProxyTypeName(QNetworkProxy::ProxyType(7)),
            QStringLiteral("Unknown(7)"));
        NetProxy p;
        p.setProxyUrl("h", 0);
        // Port 0 is printed like any other port and not left out.
        QCOMPARE(p.proxyUrl(), QStringLiteral("h:0"));
        QAuthenticator auth;
        auth.setRealm("R");
        QVERIFY(NetProxy::authenticatorDescription(auth).endsWith(" options: none"));
        auth.setOption("flag", true);
        // The number in brackets is the count of options, and each option is written with a comma
        // in front, even the first.
        QCOMPARE(NetProxy::authenticatorDescription(auth),
            QStringLiteral("auth realm:'R' options [1]: ,flag:'true'"));
    }

    // The extra CA file of the environment is trusted in addition to the system's CAs;
    // peer verification stays on.
    void extraCaFileIsAddedToTheTlsConfiguration()
    {
        QTemporaryDir dir;
        const QString ca = dir.filePath("ca.pem");
        QProcess openssl;
        // Needs the openssl program on the search path. The key is written without a passphrase so
        // that nothing prompts, and the common name is what the loops below search for.
        openssl.start("openssl",
            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.filePath("ca.key"),
                "-out", ca, "-days", "2", "-subj", "/CN=Orb Test Extra CA" });
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);
        // The variable has to be set before the session is created. It is removed again right
        // afterwards, so the certificate found below was taken in during creation.
        qputenv(OrbSession::EXTRA_CA_FILE_ENV, ca.toLocal8Bit());
        OrbSession* session = OrbSession::instance();
        qunsetenv(OrbSession::EXTRA_CA_FILE_ENV);
        const QSslConfiguration conf = session->getSslConfiguration();
        bool found = false;
        for (const QSslCertificate& c : conf.caCertificates())
            found
                = found || c.subjectInfo(QSslCertificate::CommonName).contains("Orb Test Extra CA");
        QVERIFY(found);
        QVERIFY(conf.peerVerifyMode() != QSslSocket::VerifyNone);
        QCOMPARE(conf.protocol(), QSsl::TlsV1_2);
        QVERIFY(!session->canIgnoreSslErrors());

        // A session created without the variable must not know the certificate: the addition
        // belongs to one session and does not leak into a process-wide default.
        OrbSession::destroyInstance();
        bool again = false;
        for (const QSslCertificate& c :
            OrbSession::instance()->getSslConfiguration().caCertificates())
            again
                = again || c.subjectInfo(QSslCertificate::CommonName).contains("Orb Test Extra CA");
        QVERIFY(!again);
    }
};

// Runs the tests with a core application and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestOrbSession)
#include "tst_orbsession.moc"
