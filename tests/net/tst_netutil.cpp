/*
 * Pins down the texts NetUtil derives from requests, replies and cookies: type and error names,
 * session ids, and dumps in which secret values appear as ***. Header tests set raw headers on a
 * QNetworkRequest or a FakeReply. Tests that need a manager or its cookie jar start real requests
 * to loopback addresses on port 1, inspect the reply at once, then abort and delete it, so no
 * server is needed.
 */
#include "net/netutil.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QtTest>

namespace {
// A reply whose headers a test sets directly.
class FakeReply : public QNetworkReply
{
public:
    // QNetworkReply keeps setRawHeader protected, so only a subclass can fill in headers without
    // network traffic. Their order is kept, and the dump test relies on it.
    explicit FakeReply(const QList<QPair<QByteArray, QByteArray>>& headers)
    {
        for (const auto& h : headers)
            setRawHeader(h.first, h.second);
        open(QIODevice::ReadOnly);
    }
    void abort() override { }
    // There is no body; -1 tells a reader that nothing will come.
    qint64 readData(char*, qint64) override { return -1; }
};
} // namespace

class TestNetUtil : public QObject
{
    Q_OBJECT
private slots:
    void requestTypeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "unknown";
        QTest::newRow("11") << 11 << "version";
        QTest::newRow("13") << 13 << "getSinglePassword";
        // A number without a name is put into the text itself, so it stays recognisable; negative
        // values are treated alike.
        QTest::newRow("14") << 14 << "undefined[14]";
        QTest::newRow("-1") << -1 << "undefined[-1]";
    }
    void requestTypeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QCOMPARE(NetUtil::getRequestTypeName(NetworkRequestType::RequestType(type)), name);
    }

    void networkErrorNames()
    {
        QCOMPARE(NetUtil::getNetworkErrorName(QNetworkReply::ConnectionRefusedError),
            QStringLiteral("ConnectionRefusedError"));
        // The cast makes an error code that has no enumerator, to reach the fallback text.
        QCOMPARE(NetUtil::getNetworkErrorName(QNetworkReply::NetworkError(77)),
            QStringLiteral("undefined[77]"));
    }

    void sessionIdFromRequestCookieHeader_data()
    {
        QTest::addColumn<QByteArray>("cookie");
        QTest::addColumn<QString>("id");
        QTest::newRow("second") << QByteArray("XSRF-TOKEN=abc; JSESSIONID=s1d") << "s1d";
        QTest::newRow("empty value") << QByteArray("JSESSIONID=; XSRF-TOKEN=abc") << "";
        // The cookie's name is matched with its letter case, unlike the name of the header that
        // carries it.
        QTest::newRow("lower case name") << QByteArray("jsessionid=s1d") << "";
        // The value ends at a semicolon followed by a space. With no space there, everything up to
        // the end of the header counts as the value.
        QTest::newRow("no space after semicolon")
            << QByteArray("JSESSIONID=s1d;XSRF-TOKEN=abc") << "s1d;XSRF-TOKEN=abc";
        QTest::newRow("none") << QByteArray("XSRF-TOKEN=abc") << "";
    }
    void sessionIdFromRequestCookieHeader()
    {
        QFETCH(QByteArray, cookie);
        QFETCH(QString, id);
        QNetworkRequest request;
        request.setRawHeader("cookie", cookie);
        QCOMPARE(NetUtil::getSessionId(request), id);
    }

    void requestDumpMasksSecrets()
    {
        QNetworkRequest request(QUrl("https://h.example/x"));
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Cookie", "JSESSIONID=topsecret1");
        request.setRawHeader("x-xsrf-token", "topsecret2");
        const QStringList lines = NetUtil::getHeaders(request);
        // The exact comparison also fixes the order and spelling of the names: masking hides the
        // value but leaves the name as it was set, in upper or lower case.
        QCOMPARE(lines,
            (QStringList { "Accept: application/json", "Cookie: ***", "x-xsrf-token: ***" }));
        QVERIFY(!lines.join('\n').contains("topsecret"));
        QCOMPARE(
            NetUtil::getHeaderKeys(request), (QStringList { "Accept", "Cookie", "x-xsrf-token" }));
    }

    void replyHeaderLookupIgnoresLetterCase()
    {
        FakeReply reply({ { "x-sync-delay", "30" }, { "Content-Type", "application/json" } });
        QCOMPARE(NetUtil::getHeaderValue(reply, "X-SYNC-DELAY"), QStringLiteral("30"));
        // QCOMPARE treats a null and an empty QString as equal, so this accepts either for a
        // missing header.
        QCOMPARE(NetUtil::getHeaderValue(reply, "X-Missing"), QString());
        FakeReply none({});
        QCOMPARE(NetUtil::getHeaderValue(none, "X-SYNC-DELAY"), QString());
    }

    void replyDumpMasksSetCookieAndToken()
    {
        FakeReply reply({ { "Set-Cookie", "JSESSIONID=topsecret1; Path=/" },
            { "X-XSRF-TOKEN", "topsecret2" }, { "Server", "gw" } });
        const QStringList lines = NetUtil::getHeaders(reply);
        QCOMPARE(lines, (QStringList { "Set-Cookie: ***", "X-XSRF-TOKEN: ***", "Server: gw" }));
        // The id comes from Set-Cookie and stops before the attributes: "JSESSIONID=topsecret1;
        // Path=/" gives "topsecret1".
        QCOMPARE(NetUtil::getNewSessionId(reply), QStringLiteral("topsecret1"));
        // The fake reply was given no request, so there is no sent cookie to read; the id from
        // Set-Cookie must not be reported in its place.
        QCOMPARE(NetUtil::getSessionId(reply), QString());
    }

    void requestWithoutAttributesHasUnknownTypeAndNoName()
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl("http://127.0.0.1:1/"));
        QNetworkReply* reply = manager.get(request);
        // Type 0 is the one named "unknown" in the rows above.
        QCOMPARE(int(NetUtil::getRequestType(reply)), 0);
        QCOMPARE(NetUtil::getRequestName(reply), QString());
        reply->abort();
        delete reply;
    }

    void cookieLinesNeverShowValues()
    {
        QNetworkAccessManager manager;
        auto* jar = new QNetworkCookieJar(&manager);
        manager.setCookieJar(jar);
        QNetworkCookie session("JSESSIONID", "topsecret");
        session.setDomain("127.0.0.1");
        session.setSecure(false);
        session.setHttpOnly(true);
        // Inserted straight into the jar, the cookie keeps its empty path and has no expiry date,
        // which is why both fields are blank in the expected line.
        jar->insertCookie(session);
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl("http://127.0.0.1:1/")));
        const QStringList lines = NetUtil::getCookies(*reply);
        QCOMPARE(lines.size(), 1);
        // The line is compared whole, including the space after the last semicolon.
        QCOMPARE(lines.first(),
            QStringLiteral("JSESSIONID=***; domain=127.0.0.1; path=; is_sid=1; "
                           "secure=0; http_only=1; exp=; "));
        QCOMPARE(NetUtil::getCookieNames(*reply), QStringList { "JSESSIONID" });
        reply->abort();
        delete reply;

        QNetworkReply* other = manager.get(QNetworkRequest(QUrl("http://127.0.0.2:1/")));
        QVERIFY(NetUtil::getCookies(*other).isEmpty());
        other->abort();
        delete other;
    }
};

QTEST_GUILESS_MAIN(TestNetUtil)
#include "tst_netutil.moc"
