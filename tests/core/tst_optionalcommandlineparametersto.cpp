/*
 * Exercises a record that holds an operation, a path, a port and an error text, together with the
 * compact JSON message made from the first two. The message is built with toString(), parsed back
 * through JsonUtil or Python, and compared with what went in. The port and the error text stay
 * outside the message, so the loading and clearing tests set both first and check what becomes of
 * them. The tests share no state: each builds its own records and can run alone.
 */
#include "core/jsonutil.h"
#include "core/optionalcommandlineparametersto.h"

#include <QProcess>
#include <QtTest>

using Params = OptionalCommandLineParametersTO;

class TestOptionalCommandLineParametersTO : public QObject
{
    Q_OBJECT
private slots:
    void newRecordHasDefaults();
    void handOffMessageIsCompactWithSortedMembers();
    void handOffMessageRoundTrips_data();
    void handOffMessageRoundTrips();
    void handOffMessageIsValidJsonForAnotherParser();
    void loadFromJsonObject_data();
    void loadFromJsonObject();
    void isEmptyLooksAtOpOnly();
    void clearKeepsPortAndError();
    void settersWorkOnConstRecord();
    void logLinesCarryTheMessage();
};

void TestOptionalCommandLineParametersTO::newRecordHasDefaults()
{
    const Params p;
    QVERIFY(p.op().isEmpty());
    QVERIFY(p.fullPathName().isEmpty());
    QVERIFY(p.errorMsg().isEmpty());
    // The cast gives QCOMPARE two operands of the same type, as a bare 33333 would be an int.
    QCOMPARE(p.wsPort(), quint16(33333));
    QVERIFY(p.isEmpty());

    const Params dl(QStringLiteral("dl"), QStringLiteral("/a"));
    QCOMPARE(dl.op(), QStringLiteral("dl"));
    QCOMPARE(dl.fullPathName(), QStringLiteral("/a"));
    QCOMPARE(dl.wsPort(), quint16(33333));

    QCOMPARE(Params::opKey(), QStringLiteral("op"));
    QCOMPARE(Params::wakeUpMessage(), QStringLiteral("wakeUp"));
    QCOMPARE(Params::_deepLinkOptionString, QStringLiteral("dl"));
    QCOMPARE(Params::_opNamesMap.value(QStringLiteral("dl")), QStringLiteral("DeepLink"));
}

void TestOptionalCommandLineParametersTO::handOffMessageIsCompactWithSortedMembers()
{
    // The path holds a non-ASCII letter and blanks, which must appear in the message as they are,
    // without escapes. The constructor takes op first, yet fullPathName leads in the text because
    // QJsonObject keeps its keys sorted.
    const Params p(QStringLiteral("dl"), QStringLiteral("/Users/zoë/My Safe/a b.txt"));
    QCOMPARE(
        p.toString(), QStringLiteral(R"({"fullPathName":"/Users/zoë/My Safe/a b.txt","op":"dl"})"));
    QCOMPARE(p.toJson().object(), p.toJsonObject());
    QCOMPARE(p.toJsonObject().keys(), (QStringList { "fullPathName", "op" }));
}

void TestOptionalCommandLineParametersTO::handOffMessageRoundTrips_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("op");
    QTest::addRow("plain") << "/tmp/x"
                           << "dl";
    // The backslash followed by b must come back as two characters and not be taken for the JSON
    // escape of a backspace.
    QTest::addRow("quotes and backslash") << R"(/t/"q"\b)"
                                          << "dl";
    // JSON forbids raw control characters inside strings, so tab, line feed and 0x01 have to be
    // escaped on the way out and restored on the way in.
    QTest::addRow("control characters") << "/t/a\tb\nc\x01"
                                        << "dl";
    // The emoji takes a surrogate pair in a QString, and the e with U+0301 must stay two code
    // points; composing them would name a different path on some file systems.
    QTest::addRow("emoji and NFD") << QStringLiteral("/t/😀/cafe\u0301") << "dl";
    // An empty path is still written as a member. Loading tells it apart from a missing one, which
    // makes the load fail.
    QTest::addRow("empty path") << ""
                                << "wakeUp";
}

void TestOptionalCommandLineParametersTO::handOffMessageRoundTrips()
{
    QFETCH(QString, path);
    QFETCH(QString, op);
    const Params sent(op, path);
    // A port other than the default is set so that 33333 on the receiving side proves it did not
    // travel.
    sent.setWsPort(1234);

    bool ok = false;
    QString error;
    const QJsonObject json = JsonUtil::getJsonObjectFromString(sent.toString(), ok, error);
    QVERIFY2(ok, qPrintable(error));
    const Params received;
    QVERIFY(received.loadFromJsonObject(json));
    QCOMPARE(received.op(), op);
    QCOMPARE(received.fullPathName(), path);
    // The port is not part of the message.
    QCOMPARE(received.wsPort(), quint16(33333));
}

void TestOptionalCommandLineParametersTO::handOffMessageIsValidJsonForAnotherParser()
{
    const QString path = QStringLiteral("/t/\"q\"\\ \t😀 é\u0301\x1f");
    const Params p(QStringLiteral("dl"), path);
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import json,sys\n"
                           "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                           "assert sorted(d)==['fullPathName','op'], d\n"
                           "print(d['op'].encode('utf-8').hex())\n"
                           "print(d['fullPathName'].encode('utf-8').hex())\n") });
    python.write(p.toString().toUtf8());
    // The script reads until end of input, so it would wait until the timeout if the channel
    // stayed open.
    python.closeWriteChannel();
    // A Python that cannot start, crashes or takes over a minute leads to a skip. A failed
    // assertion in the script is still a normal exit and is caught by the exit code.
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit) {
        QSKIP("python3 is not available");
    }
    QCOMPARE(python.exitCode(), 0);
    const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QByteArray::fromHex(lines.at(0)), QByteArray("dl"));
    QCOMPARE(QString::fromUtf8(QByteArray::fromHex(lines.at(1))), path);
    // Compact: no blank or line break outside the strings.
    QVERIFY(!p.toString().contains(QLatin1String("\": ")));
    QVERIFY(!p.toString().contains(QLatin1Char('\n')));
}

void TestOptionalCommandLineParametersTO::loadFromJsonObject_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("fullPathName");
    QTest::addColumn<QString>("errorMsg");

    // The record starts with op "old", fullPathName "/old" and errorMsg "stale".
    QTest::newRow("deep link") << QByteArray(R"({"op":"dl","fullPathName":"/x/y"})") << true << "dl"
                               << "/x/y"
                               << "";
    // op is stored before the path is looked up, so a failed load can leave the record half
    // changed: op is already "wakeUp" while the path is still "/old".
    QTest::newRow("wake-up keeps op, fails on path")
        << QByteArray(R"({"op":"wakeUp"})") << false << "wakeUp"
        << "/old"
        << "json object: missing key: 'fullPathName'";
    QTest::newRow("missing op changes nothing")
        << QByteArray(R"({"fullPathName":"/x"})") << false << "old"
        << "/old"
        << "json object: missing key: 'op'";
    QTest::newRow("op not a string")
        << QByteArray(R"({"op":1,"fullPathName":"/x"})") << false << "old"
        << "/old"
        << "json object: key 'op': value is not a string";
    // A null member counts as present but of the wrong type, hence a different message from that
    // for a missing key.
    QTest::newRow("path null") << QByteArray(R"({"op":"dl","fullPathName":null})") << false << "dl"
                               << "/old"
                               << "json object: key 'fullPathName': value is not a string";
    QTest::newRow("empty object") << QByteArray("{}") << false << "old"
                                  << "/old"
                                  << "json object is empty";
    QTest::newRow("extra members ignored")
        << QByteArray(R"({"op":"dl","fullPathName":"/p","x":[1]})") << true << "dl"
        << "/p"
        << "";
}

void TestOptionalCommandLineParametersTO::loadFromJsonObject()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, result);
    QFETCH(QString, op);
    QFETCH(QString, fullPathName);
    QFETCH(QString, errorMsg);

    const Params p(QStringLiteral("old"), QStringLiteral("/old"));
    p.setErrorMsg(QStringLiteral("stale"));
    p.setWsPort(4000);
    // Text that does not parse would yield an empty object here and show up as "json object is
    // empty".
    QCOMPARE(p.loadFromJsonObject(QJsonDocument::fromJson(json).object()), result);
    QCOMPARE(p.op(), op);
    QCOMPARE(p.fullPathName(), fullPathName);
    QCOMPARE(p.errorMsg(), errorMsg);
    QCOMPARE(p.wsPort(), quint16(4000));
}

void TestOptionalCommandLineParametersTO::isEmptyLooksAtOpOnly()
{
    Params p;
    // A path without an operation still counts as an empty record.
    p.setFullPathName(QStringLiteral("/only/path"));
    QVERIFY(p.isEmpty());
    p.setOp(QStringLiteral("dl"));
    QVERIFY(!p.isEmpty());
}

void TestOptionalCommandLineParametersTO::clearKeepsPortAndError()
{
    const Params p(QStringLiteral("dl"), QStringLiteral("/p"));
    p.setWsPort(8080);
    p.setErrorMsg(QStringLiteral("delivery failed"));
    p.clear();
    QVERIFY(p.op().isEmpty());
    QVERIFY(p.fullPathName().isEmpty());
    QCOMPARE(p.wsPort(), quint16(8080));
    QCOMPARE(p.errorMsg(), QStringLiteral("delivery failed"));
}

void TestOptionalCommandLineParametersTO::settersWorkOnConstRecord()
{
    // The setters can be called on a const record, so const does not promise unchanged contents:
    // op goes from empty to "dl" here.
    const Params p;
    p.setOp(QStringLiteral("dl"));
    p.setFullPathName(QStringLiteral("/f"));
    p.setWsPort(1);
    QCOMPARE(p.toString(), QStringLiteral(R"({"fullPathName":"/f","op":"dl"})"));
    QCOMPARE(p.wsPort(), quint16(1));

    // Copies are independent.
    const Params copy = p;
    copy.setOp(QStringLiteral("wakeUp"));
    QCOMPARE(p.op(), QStringLiteral("dl"));
}

void TestOptionalCommandLineParametersTO::logLinesCarryTheMessage()
{
    const Params p(QStringLiteral("dl"), QStringLiteral("/f"));
    // The expectation has to be registered before the call that logs; if the message does not
    // come, the test fails.
    QTest::ignoreMessage(QtDebugMsg,
        "OptionalCommandLineParametersTO::logJsonCompact: Compact "
        "JSON data: {\"fullPathName\":\"/f\",\"op\":\"dl\"}");
    p.logJsonCompact();
    // The pattern has no end anchor, so text after the closing brace, such as a final line break,
    // is accepted.
    QTest::ignoreMessage(QtDebugMsg,
        QRegularExpression(
            QStringLiteral("^OptionalCommandLineParametersTO::logJsonFormatted: Indented JSON "
                           "data: \\{\n    \"fullPathName\": \"/f\",\n    \"op\": \"dl\"\n\\}")));
    p.logJsonFormatted();
}

QTEST_APPLESS_MAIN(TestOptionalCommandLineParametersTO)
#include "tst_optionalcommandlineparametersto.moc"
