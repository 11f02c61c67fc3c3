/*
 * Checks how small transfer objects read JSON into fields and write themselves out as JSON or
 * text. The table-driven tests come in pairs: a slot ending in _data fills named rows, and Qt Test
 * runs the slot of the same name once per row, with QFETCH picking up that row's values. Bodies
 * reach the objects either as raw bytes, where parse errors belong to the object's own report, or
 * through obj(), which aborts the run on malformed test JSON. Error texts are compared as well as
 * results, so their wording is part of what is fixed here.
 */
#include "model/clientversionto.h"
#include "model/encryptedresponseato.h"
#include "model/envelopeto.h"
#include "model/nothing.h"
#include "model/statistics.h"
#include "model/versionrequestto.h"
#include "model/xsrftokento.h"

#include "modeltestsupport.h"

#include <QtTest>

using modeltest::obj;

// Qt Test calls the private slots on one instance in order of declaration. The tests build their
// own objects and keep no members, so they can be reordered or run singly.
class TestBasicTransfer : public QObject
{
    Q_OBJECT

private slots:
    void envelopeReads_data()
    {
        // Column types must match both the streamed values and the QFETCH types. A bare literal
        // such as "fine" is stored as a QString, so the byte columns need an explicit
        // QByteArray(...).
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("errorShape");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error");

        // A status of 200 is reported as 0, so success can be tested as zero; other codes, such as
        // 403 below, come through unchanged. Code is -1 and data an empty object when the body has
        // neither.
        QTest::newRow("status 200 only") << QByteArray(R"({"status":200})") << true << 0
                                         << QString() << -1 << false << QByteArray("{}") << QString();
        QTest::newRow("status, message, data")
            << QByteArray(R"({"status":200,"message":"fine","data":{"a":1}})") << true << 0
            << "fine" << -1 << false << QByteArray(R"({"a":1})") << QString();
        QTest::newRow("status 403 reads") << QByteArray(R"({"status":403,"message":"no"})")
                                          << true << 403 << "no" << -1 << false
                                          << QByteArray("{}") << QString();
        // In the error shape the text under "error" becomes message() and "code" is carried over,
        // while status() stays 0. Status 0 alone therefore does not mean success; isErrorShape()
        // has to be asked too.
        QTest::newRow("error shape") << QByteArray(R"({"error":"ValidationException","code":10901})")
                                     << true << 0 << "ValidationException" << 10901 << true
                                     << QByteArray("{}") << QString();
        QTest::newRow("error without code gives 0") << QByteArray(R"({"error":"Boom"})") << true
                                                    << 0 << "Boom" << 0 << true
                                                    << QByteArray("{}") << QString();
        // A code of -1 marks the status shape, so a body that sends -1 together with "error" must
        // be read as 0. Otherwise this failure would look like an envelope with status 0.
        QTest::newRow("error shape with code -1 is no status envelope")
            << QByteArray(R"({"error":"Boom","code":-1})") << true << 0 << "Boom" << 0 << true
            << QByteArray("{}") << QString();
        // A status given as text does not count as a status, so the reader falls through to
        // "error" and takes the error shape.
        QTest::newRow("string status with error text")
            << QByteArray(R"({"status":"200","error":"Bad"})") << true << 0 << "Bad" << 0 << true
            << QByteArray("{}") << QString();
        // A valid numeric status wins over "error": the text "ignored" reaches neither message()
        // nor code().
        QTest::newRow("status and error: status shape")
            << QByteArray(R"({"status":200,"error":"ignored"})") << true << 0 << QString() << -1
            << false << QByteArray("{}") << QString();
        // A status that is no whole number within an int states nothing: the error shape.
        QTest::newRow("status 200.5 without error")
            << QByteArray(R"({"status":200.5,"data":{}})") << false << 0 << QString() << -1 << false
            << QByteArray("{}") << "json object: missing key: 'error'";
        // 1e300 is far outside the range of int, where a plain C++ conversion from double is
        // undefined. The range has to be checked before converting; here the reader goes on to the
        // error shape with code 7.
        QTest::newRow("status 1e300 with error text")
            << QByteArray(R"({"status":1e300,"error":"Bad","code":7})") << true << 0 << "Bad" << 7
            << true << QByteArray("{}") << QString();
        // 4294967496 is 2^32 + 200, so cutting it down to 32 bits would give 200 and turn this
        // body into a success. It must fail instead, and since "error" is absent too, that is the
        // key reported missing.
        QTest::newRow("status beyond an int")
            << QByteArray(R"({"status":4294967496,"message":"m"})") << false << 0 << QString() << -1
            << false << QByteArray("{}") << "json object: missing key: 'error'";
        // The value counts, not its spelling: 2e2 is a whole number equal to 200 and so ends up as
        // 0.
        QTest::newRow("status 2e2 is 200")
            << QByteArray(R"({"status":2e2,"message":"m"})") << true << 0 << "m" << -1 << false
            << QByteArray("{}") << QString();
        QTest::newRow("status 404.0 is 404")
            << QByteArray(R"({"status":404.0})") << true << 404 << QString() << -1 << false
            << QByteArray("{}") << QString();
        QTest::newRow("string status without error")
            << QByteArray(R"({"status":"200"})") << false << 0 << QString() << -1 << false
            << QByteArray("{}") << "json object: missing key: 'error'";
        QTest::newRow("data array") << QByteArray(R"({"status":200,"data":[1]})") << false << 0
                                    << QString() << -1 << false << QByteArray("{}")
                                    << "json object: key 'data': value is not a json object";
        // An explicit null under "data" is treated like a missing key, whereas an array, as in the
        // row "data array", fails the whole read.
        QTest::newRow("data null is empty") << QByteArray(R"({"status":200,"data":null})") << true
                                            << 0 << QString() << -1 << false << QByteArray("{}")
                                            << QString();
        QTest::newRow("message number") << QByteArray(R"({"status":200,"message":5})") << false
                                        << 0 << QString() << -1 << false << QByteArray("{}")
                                        << "json object: key 'message': value is not a string";
        // An empty object has its own error text, distinct from the one for a missing key and from
        // the one for a document that is an array.
        QTest::newRow("empty object") << QByteArray("{}") << false << 0 << QString() << -1 << false
                                      << QByteArray("{}") << "json document is an empty object";
        QTest::newRow("array") << QByteArray("[1]") << false << 0 << QString() << -1 << false
                               << QByteArray("{}") << "json document is not an object";
    }

    void envelopeReads()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(int, code);
        QFETCH(bool, errorShape);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);

        EnvelopeTO envelope;
        QCOMPARE(envelope.loadJsonDocument(body), ok);
        QCOMPARE(envelope.errorMsg(), error);
        // After a failed read only the result and the error text are fixed. The remaining columns
        // of failing rows are fillers that keep the row complete.
        if (!ok)
            return;
        QCOMPARE(envelope.status(), status);
        QCOMPARE(envelope.message(), message);
        QCOMPARE(envelope.code(), code);
        QCOMPARE(envelope.isErrorShape(), errorShape);
        // Comparing compact text works because QJsonObject keeps its keys sorted, so equal objects
        // give equal bytes.
        QCOMPARE(modeltest::compact(envelope.data()), data);
        // The request layer's rule: code other than -1 is the error shape.
        QCOMPARE(envelope.code() != -1, errorShape);
    }

    void envelopeParseErrorNamesParser_data()
    {
        QTest::addColumn<QByteArray>("body");
        // No bytes at all is a parse error, not an empty object, which has a different text in
        // envelopeReads.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << QByteArray(R"({"status":2)");
    }

    void envelopeParseErrorNamesParser()
    {
        QFETCH(QByteArray, body);
        EnvelopeTO envelope;
        QVERIFY(!envelope.loadJsonDocument(body));
        // Only the prefix is compared, as what follows it is left to the parser. On failure the
        // full text is printed.
        QVERIFY2(envelope.errorMsg().startsWith(QStringLiteral("json document parse error: ")),
            qPrintable(envelope.errorMsg()));
    }

    void encryptedResponseReadsData_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("error");
        // The text comes back exactly as it stood in the body; no decoding happens at this step.
        QTest::newRow("good") << QByteArray(R"({"data":"QUJD"})") << true << "QUJD" << QString();
        QTest::newRow("missing") << QByteArray(R"({"x":1})") << false << QString()
                                 << "json object: missing key: 'data'";
        QTest::newRow("number") << QByteArray(R"({"data":1})") << false << QString()
                                << "json object: key 'data': value is not a string";
        // The array is empty, yet the complaint is about its kind and not about its emptiness.
        QTest::newRow("not an object") << QByteArray("[]") << false << QString()
                                       << "json document is not an object";
    }

    void encryptedResponseReadsData()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, data);
        QFETCH(QString, error);
        EncryptedResponseATO reply;
        QCOMPARE(reply.loadJsonDocument(body), ok);
        // Checked for failing rows as well: a fresh object whose read fails still gives an empty
        // text.
        QCOMPARE(reply.data(), data);
        QCOMPARE(reply.errorMsg(), error);
    }

    void clientVersionReads_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::newRow("good")
            << QByteArray(R"({"clientType":"x","compatibleVersion":"1.2","latestVersion":"1.3"})")
            << true << QString();
        // The two keys present are valid and differ from the old values, so storing fields one by
        // one while reading would leave "y" and "9" behind and be caught below.
        QTest::newRow("latest missing")
            << QByteArray(R"({"clientType":"y","compatibleVersion":"9"})") << false
            << "json object: missing key: 'latestVersion'";
        QTest::newRow("type number")
            << QByteArray(R"({"clientType":1,"compatibleVersion":"9","latestVersion":"9"})")
            << false << "json object: key 'clientType': value is not a string";
        // Reading starts from an object here, so the text says "json object", not "json document"
        // as it does for the envelope.
        QTest::newRow("empty") << QByteArray("{}") << false << "json object is empty";
    }

    void clientVersionReads()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        ClientVersionTO versions;
        // Values that occur in no row, so a field that was kept can be told from one that was
        // overwritten.
        versions.clientType = QStringLiteral("old");
        versions.compatibleVersion = QStringLiteral("0.1");
        versions.latestVersion = QStringLiteral("0.2");
        QCOMPARE(versions.loadFromJsonObject(obj(body.constData())), ok);
        QCOMPARE(versions.errorMsg(), error);
        if (ok) {
            QCOMPARE(versions.toString(),
                QStringLiteral("{name:'x',version_compatible:'1.2',version_latest:'1.3'}"));
        } else {
            // A failed read leaves every field as it was.
            QCOMPARE(versions.clientType, QStringLiteral("old"));
            QCOMPARE(versions.compatibleVersion, QStringLiteral("0.1"));
            QCOMPARE(versions.latestVersion, QStringLiteral("0.2"));
        }
    }

    void xsrfTokenNeedsAString_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("token");
        QTest::newRow("string") << QByteArray(R"({"xsrfToken":"T1"})") << true << "T1";
        // An empty token is a valid string and replaces the earlier one; null, in the next row, is
        // not a string and fails.
        QTest::newRow("empty string") << QByteArray(R"({"xsrfToken":""})") << true << "";
        QTest::newRow("null") << QByteArray(R"({"xsrfToken":null})") << false << "before";
        QTest::newRow("number") << QByteArray(R"({"xsrfToken":5})") << false << "before";
        QTest::newRow("absent") << QByteArray(R"({"other":"x"})") << false << "before";
    }

    void xsrfTokenNeedsAString()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, token);
        XSRFTokenTO xsrf;
        // The first read puts "before" in place. Rows that fail expect it back, which shows that a
        // bad reply does not wipe a token already held.
        QVERIFY(xsrf.loadFromJsonObject(obj(R"({"xsrfToken":"before"})")));
        QCOMPARE(xsrf.loadFromJsonObject(obj(body.constData())), ok);
        QCOMPARE(xsrf.xsrfToken(), token);
    }

    void nothingAlwaysReads()
    {
        Nothing nothing;
        QVERIFY(nothing.loadFromJsonObject(QJsonObject()));
        // Content is accepted whatever its keys, and no error text is left behind.
        QVERIFY(nothing.loadFromJsonObject(obj(R"({"a":[1]})")));
        QCOMPARE(nothing.errorMsg(), QString());
    }

    void versionRequestWritesClientType()
    {
        // The expected value is fixed with no branch on the platform, so a default request must
        // write it on any host that runs the test.
        QCOMPARE(modeltest::compact(VersionRequestTO().toJsonObject()),
            QByteArray(R"({"clientType":"sync_mac"})"));
    }

    void statisticsTextIsTheBody()
    {
        // The text is compared to the last character, including the space after the final quote.
        // The flag is written as a quoted word, 'true' or 'false'.
        QCOMPARE(Statistics(QStringLiteral("macOS"), QStringLiteral("2.0"), QStringLiteral("D"), true)
                     .toString(),
            QStringLiteral("os='macOS' appVersion='2.0' deviceId='D' consentAgreed='true' "));
        QCOMPARE(Statistics(QStringLiteral("macOS"), QStringLiteral("2.0"), QStringLiteral("D"), false)
                     .toString(),
            QStringLiteral("os='macOS' appVersion='2.0' deviceId='D' consentAgreed='false' "));
    }
};

// This main creates no application object, so nothing tested here may rely on one or on its event
// loop. The moc include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestBasicTransfer)
#include "tst_basictransfer.moc"
