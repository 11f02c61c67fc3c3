/*
 * Pins the values and error texts that the JsonUtil functions give for good, missing, mistyped and
 * extreme input. Table-driven tests name a keyed reader as text; a dispatcher calls it and wraps
 * the result in a QVariant, so one test body serves readers of different types. Expected defaults
 * after a failure come from a second lookup by the same name. The tests start the ok flag at the
 * opposite of the expected outcome, so a function that leaves it untouched is caught.
 */
#include "core/jsonutil.h"

#include <QJsonDocument>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Malformed text gives an empty object instead of an error, so a typo in a row's JSON shows up as
// the reader's "json object is empty" failure.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Runs the named keyed reader and gives back its result in a comparable form.
QVariant runReader(const QString& reader, const QJsonObject& source, const QString& key,
    bool required, bool& ok, QString& error)
{
    // The names are compared as plain text and must match the strings in the tables. A new reader
    // needs a branch here and one in defaultOf().
    if (reader == QLatin1String("getInteger")) {
        return JsonUtil::getInteger(source, key, required, ok, error);
    }
    if (reader == QLatin1String("getInt64")) {
        return JsonUtil::getInt64(source, key, required, ok, error);
    }
    if (reader == QLatin1String("getBoolean")) {
        return JsonUtil::getBoolean(source, key, required, ok, error);
    }
    if (reader == QLatin1String("getString")) {
        return JsonUtil::getString(source, key, required, ok, error);
    }
    if (reader == QLatin1String("getSubObject")) {
        return JsonUtil::getSubObject(source, key, required, ok, error);
    }
    if (reader == QLatin1String("getArray")) {
        return JsonUtil::getArray(source, key, required, ok, error);
    }
    // qFatal() ends the program, so a misspelt reader name stops the run and cannot pass as a
    // reader failure.
    qFatal("unknown reader");
    return {};
}

// The value a reader must return when it fails. The last return stands for getArray without
// testing the name; the test calls runReader() first, which has already stopped on an unknown
// name.
QVariant defaultOf(const QString& reader)
{
    if (reader == QLatin1String("getInteger")) {
        return 0;
    }
    if (reader == QLatin1String("getInt64")) {
        // The cast makes the variant hold a 64-bit value, where a plain 0 would hold an int.
        return qint64(0);
    }
    if (reader == QLatin1String("getBoolean")) {
        return false;
    }
    if (reader == QLatin1String("getString")) {
        return QString();
    }
    if (reader == QLatin1String("getSubObject")) {
        return QJsonObject();
    }
    return QJsonArray();
}

} // namespace

// Qt Test pairs a slot with its table by name: the slot X runs once for each row that X_data()
// adds. Renaming one of a pair means renaming the other, or the test loses its rows.
class TestJsonUtil : public QObject
{
    Q_OBJECT
private slots:
    void readerFailuresGiveExactTextAndDefault_data();
    void readerFailuresGiveExactTextAndDefault();
    void readerSuccessClearsErrorAndGivesValue_data();
    void readerSuccessClearsErrorAndGivesValue();
    void numbersAreTruncatedTowardZero_data();
    void numbersAreTruncatedTowardZero();
    void wholeNumbersAreReadExactlyOrNotAtAll_data();
    void wholeNumbersAreReadExactlyOrNotAtAll();
    void documentParserErrorTexts_data();
    void documentParserErrorTexts();
    void documentParserReportsCodeAndPosition();
    void documentParserAcceptsNonEmptyObject();
    void getObjectDistinguishesUndefinedFromOtherValues_data();
    void getObjectDistinguishesUndefinedFromOtherValues();
    void serializedStringIsCompactSortedAndUtf8();
    void stringRoundTripThroughParserKeepsUnicode();
};

// One table of every failure text of the keyed readers.
void TestJsonUtil::readerFailuresGiveExactTextAndDefault_data()
{
    // Values are streamed into a row in the order of these columns, and the test fetches them by
    // column name and type. Plain string literals are stored as QString.
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QString>("error");

    const QStringList readers = { QStringLiteral("getInteger"), QStringLiteral("getInt64"),
        QStringLiteral("getBoolean"), QStringLiteral("getString"), QStringLiteral("getSubObject"),
        QStringLiteral("getArray") };
    // The checks on an empty source and a missing key are common to the six readers, so the loop
    // makes three rows for each, 18 in total.
    for (const QString& r : readers) {
        const QByteArray name = r.toUtf8();
        QTest::newRow(name + " empty object, required") << r << "{}"
                                                        << "k" << true << "json object is empty";
        // An optional key does not excuse an empty source. With {} the reader fails, while {"x":1}
        // without the key succeeds, as the "absent optional" rows of the success table show.
        QTest::newRow(name + " empty object, optional") << r << "{}"
                                                        << "k" << false << "json object is empty";
        // The unrelated member keeps the object from being empty, so the missing key is what gets
        // reported.
        QTest::newRow(name + " missing required key")
            << r << R"({"other":1})"
            << "k" << true << "json object: missing key: 'k'";
    }

    // Optional covers absence only. A key that is present with the wrong type fails even when it
    // is not required, and the text "5" is not converted to a number.
    QTest::newRow("getInteger string 5")
        << "getInteger"
        << R"({"n":"5"})"
        << "n" << false << "json object: key 'n': value is not a number";
    // A null member counts as present with a wrong type, so the text differs from that of a
    // missing key.
    QTest::newRow("getInteger null")
        << "getInteger"
        << R"({"n":null})"
        << "n" << true << "json object: key 'n': value is not a number";
    QTest::newRow("getInteger bool")
        << "getInteger"
        << R"({"n":true})"
        << "n" << true << "json object: key 'n': value is not a number";
    QTest::newRow("getInt64 string")
        << "getInt64"
        << R"({"n":"12"})"
        << "n" << true << "json object: key 'n': value is not a number";
    QTest::newRow("getInt64 array")
        << "getInt64"
        << R"({"n":[1]})"
        << "n" << false << "json object: key 'n': value is not a number";
    // No conversion between types here either: neither 1 nor the text "true" is accepted as a
    // boolean.
    QTest::newRow("getBoolean number")
        << "getBoolean"
        << R"({"b":1})"
        << "b" << true << "json object: key 'b': value is not a boolean";
    QTest::newRow("getBoolean string")
        << "getBoolean"
        << R"({"b":"true"})"
        << "b" << false << "json object: key 'b': value is not a boolean";
    // Null fails for an optional string, whereas an optional sub-object accepts it; the success
    // table holds that counterpart.
    QTest::newRow("getString null")
        << "getString"
        << R"({"s":null})"
        << "s" << false << "json object: key 's': value is not a string";
    QTest::newRow("getString number")
        << "getString"
        << R"({"s":3})"
        << "s" << true << "json object: key 's': value is not a string";
    QTest::newRow("getString object")
        << "getString"
        << R"({"s":{"a":1}})"
        << "s" << true << "json object: key 's': value is not a string";
    // For getSubObject the required flag decides the fate of "" and null: both fail when required,
    // and both give an empty object with ok set when optional.
    QTest::newRow("getSubObject empty string, required")
        << "getSubObject"
        << R"({"o":""})"
        << "o" << true << "json object: key 'o': value is not a json object";
    QTest::newRow("getSubObject null, required")
        << "getSubObject"
        << R"({"o":null})"
        << "o" << true << "json object: key 'o': value is not a json object";
    // The leniency of an optional sub-object ends at the empty string. Any real text, here "x", is
    // still an error, and so is an empty array in the next row.
    QTest::newRow("getSubObject text, optional")
        << "getSubObject"
        << R"({"o":"x"})"
        << "o" << false << "json object: key 'o': value is not a json object";
    QTest::newRow("getSubObject array, optional")
        << "getSubObject"
        << R"({"o":[]})"
        << "o" << false << "json object: key 'o': value is not a json object";
    QTest::newRow("getArray object")
        << "getArray"
        << R"({"a":{"x":1}})"
        << "a" << false << "json object: key 'a': value is not a json array";
    QTest::newRow("getArray null")
        << "getArray"
        << R"({"a":null})"
        << "a" << true << "json object: key 'a': value is not a json array";
    // The key is put into the message as it is, without escaping the quote it contains.
    QTest::newRow("key with quote in text")
        << "getString"
        << R"({"it's":1})"
        << "it's" << true << "json object: key 'it's': value is not a string";
}

void TestJsonUtil::readerFailuresGiveExactTextAndDefault()
{
    QFETCH(QString, reader);
    QFETCH(QString, json);
    QFETCH(QString, key);
    QFETCH(bool, required);
    QFETCH(QString, error);

    bool ok = true;
    // The old text must be replaced, which the comparison with the expected error proves.
    QString text = QStringLiteral("stale");
    const QVariant value = runReader(reader, parse(json.toUtf8()), key, required, ok, text);
    QVERIFY(!ok);
    QCOMPARE(text, error);
    // A failing reader must also hand back its type's default, so a caller that ignores ok gets 0,
    // false or an empty value and not a partial result.
    QCOMPARE(value, defaultOf(reader));
}

void TestJsonUtil::readerSuccessClearsErrorAndGivesValue_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("required");
    // The expected values have different types, so the column is a QVariant and each row wraps its
    // value explicitly to match the column type.
    QTest::addColumn<QVariant>("value");

    // An absent optional key is a success with the default value. The source holds "x" because an
    // empty object would be refused before the key is looked up.
    QTest::newRow("getString absent optional") << "getString"
                                               << R"({"x":1})"
                                               << "s" << false << QVariant(QString());
    QTest::newRow("getString value") << "getString"
                                     << R"({"s":"Grüße"})"
                                     << "s" << true << QVariant(QStringLiteral("Grüße"));
    QTest::newRow("getInteger absent optional") << "getInteger"
                                                << R"({"x":1})"
                                                << "n" << false << QVariant(0);
    // 4102444800000 is beyond the int maximum of 2147483647, so this row fails if the value passes
    // through an int on its way.
    QTest::newRow("getInt64 large") << "getInt64"
                                    << R"({"n":4102444800000})"
                                    << "n" << true << QVariant(qint64(4102444800000));
    // A double cannot hold 2^53 + 1: 9007199254740993 would become 9007199254740992. The row
    // passes only if the number stays an integer from the parser to the result.
    QTest::newRow("getInt64 id above 2^53 read exactly")
        << "getInt64" << R"({"n":9007199254740993})"
        << "n" << true << QVariant(qint64(9007199254740993LL));
    // The same on the negative side, where rounding to a double would give -9007199254740996.
    QTest::newRow("getInt64 negative id below -2^53 read exactly")
        << "getInt64" << R"({"n":-9007199254740995})"
        << "n" << true << QVariant(qint64(-9007199254740995LL));
    QTest::newRow("getBoolean true") << "getBoolean"
                                     << R"({"b":true})"
                                     << "b" << true << QVariant(true);
    QTest::newRow("getBoolean absent optional") << "getBoolean"
                                                << R"({"x":1})"
                                                << "b" << false << QVariant(false);
    QTest::newRow("getSubObject object") << "getSubObject"
                                         << R"({"o":{"a":1}})"
                                         << "o" << true << QVariant(parse(R"({"a":1})"));
    // An optional sub-object treats the empty string, and null in the next row, like an absent
    // member.
    QTest::newRow("getSubObject empty string optional") << "getSubObject"
                                                        << R"({"o":""})"
                                                        << "o" << false << QVariant(QJsonObject());
    QTest::newRow("getSubObject null optional") << "getSubObject"
                                                << R"({"o":null})"
                                                << "o" << false << QVariant(QJsonObject());
    // Only the source object has to be non-empty. An empty object as the member's value satisfies
    // even a required key.
    QTest::newRow("getSubObject empty object required") << "getSubObject"
                                                        << R"({"o":{}})"
                                                        << "o" << true << QVariant(QJsonObject());
    QTest::newRow("getArray value")
        << "getArray"
        << R"({"a":[1,"x"]})"
        << "a" << true << QVariant(QJsonArray { 1, QStringLiteral("x") });
    QTest::newRow("getArray absent optional") << "getArray"
                                              << R"({"x":1})"
                                              << "a" << false << QVariant(QJsonArray());
}

void TestJsonUtil::readerSuccessClearsErrorAndGivesValue()
{
    QFETCH(QString, reader);
    QFETCH(QString, json);
    QFETCH(QString, key);
    QFETCH(bool, required);
    QFETCH(QVariant, value);

    bool ok = false;
    // Success has to clear the text as well, so an error left from an earlier call with the same
    // variable cannot outlive a good one.
    QString text = QStringLiteral("stale");
    const QVariant got = runReader(reader, parse(json.toUtf8()), key, required, ok, text);
    QVERIFY(ok);
    QVERIFY(text.isEmpty());
    QCOMPARE(got, value);
}

void TestJsonUtil::numbersAreTruncatedTowardZero_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<qint64>("asInt64");

    // The fraction is dropped, not rounded: 2.9 gives 2, and -2.9 gives -2 where rounding down
    // would give -3.
    QTest::newRow("2.9") << 2.9 << 2 << qint64(2);
    QTest::newRow("-2.9") << -2.9 << -2 << qint64(-2);
    QTest::newRow("-0.5") << -0.5 << 0 << qint64(0);
    QTest::newRow("int max") << 2147483647.0 << std::numeric_limits<int>::max()
                             << qint64(2147483647);
    // Each reader clamps to its own range: 5e9 is cut to 2147483647 for int but fits into 64 bits
    // unchanged. Out of range is therefore no failure for these two readers.
    QTest::newRow("beyond int, clamped")
        << 5e9 << std::numeric_limits<int>::max() << qint64(5000000000);
    QTest::newRow("below int, clamped")
        << -5e9 << std::numeric_limits<int>::min() << qint64(-5000000000);
    // The literal is already rounded to 9007199254740992 before the reader sees it, unlike the
    // rows that parse the same number from text.
    QTest::newRow("2^53 + 1 keeps double precision")
        << 9007199254740993.0 << std::numeric_limits<int>::max() << qint64(9007199254740992);
    // 1e30 lies far above the 64-bit maximum of about 9.22e18, so both readers end at their
    // limits.
    QTest::newRow("beyond int64, clamped")
        << 1e30 << std::numeric_limits<int>::max() << std::numeric_limits<qint64>::max();
    QTest::newRow("below int64, clamped")
        << -1e30 << std::numeric_limits<int>::min() << std::numeric_limits<qint64>::min();
}

void TestJsonUtil::numbersAreTruncatedTowardZero()
{
    QFETCH(double, number);
    QFETCH(int, asInt);
    QFETCH(qint64, asInt64);

    // The object is built straight from a double, without the parser, so the value has double
    // precision at best.
    const QJsonObject source { { QStringLiteral("n"), number } };
    bool ok = false;
    QString error;
    QCOMPARE(JsonUtil::getInteger(source, QStringLiteral("n"), true, ok, error), asInt);
    QVERIFY(ok);
    QCOMPARE(JsonUtil::getInt64(source, QStringLiteral("n"), true, ok, error), asInt64);
    QVERIFY(ok);
}

// The member "n" of {"n": TEXT} as the parser reads it: a whole number in the 64-bit range
// comes back exactly, anything else as 0 and not ok (a missing member is the row "absent").
void TestJsonUtil::wholeNumbersAreReadExactlyOrNotAtAll_data()
{
    // The text is pasted unquoted into the JSON, so a row for a string has to bring its own
    // quotes.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("number");
    QTest::addColumn<bool>("whole");

    QTest::newRow("200") << "200" << qint64(200) << true;
    // The value counts, not its spelling: 200.0 and 2e2 are whole numbers and read as 200.
    QTest::newRow("200.0") << "200.0" << qint64(200) << true;
    QTest::newRow("2e2") << "2e2" << qint64(200) << true;
    QTest::newRow("-17") << "-17" << qint64(-17) << true;
    QTest::newRow("2^53 + 1") << "9007199254740993" << qint64(9007199254740993LL) << true;
    // As a double this would round up to 2^63 and fall out of range, so the row holds only if the
    // number is read as an integer.
    QTest::newRow("int64 max") << "9223372036854775807" << std::numeric_limits<qint64>::max()
                               << true;
    QTest::newRow("int64 min") << "-9223372036854775808" << std::numeric_limits<qint64>::min()
                               << true;
    // One above the maximum. wholeNumber() refuses it with 0, where getInt64() clamps a number out
    // of range.
    QTest::newRow("2^63") << "9223372036854775808" << qint64(0) << false;
    QTest::newRow("200.5") << "200.5" << qint64(0) << false;
    // Doubles near 200 are about 2.8e-14 apart, so this is the smallest step away from 200 and
    // shows that no tolerance is applied.
    QTest::newRow("next double above 200") << "200.00000000000003" << qint64(0) << false;
    QTest::newRow("1e300") << "1e300" << qint64(0) << false;
    QTest::newRow("-1e300") << "-1e300" << qint64(0) << false;
    QTest::newRow("string 200") << "\"200\"" << qint64(0) << false;
    QTest::newRow("null") << "null" << qint64(0) << false;
    QTest::newRow("true") << "true" << qint64(0) << false;
    QTest::newRow("array") << "[200]" << qint64(0) << false;
    // A null QString marks the row whose source has no member "n".
    QTest::newRow("absent") << QString() << qint64(0) << false;
}

void TestJsonUtil::wholeNumbersAreReadExactlyOrNotAtAll()
{
    QFETCH(QString, text);
    QFETCH(qint64, number);
    QFETCH(bool, whole);

    // The absent case still gets an object with another member, so that the check below holds for
    // it too. Looking up "n" in it gives an undefined value.
    const QJsonObject source = text.isNull()
        ? QJsonObject { { QStringLiteral("other"), 1 } }
        : QJsonDocument::fromJson(QStringLiteral("{\"n\": %1}").arg(text).toUtf8()).object();
    // Text that does not parse would leave an empty object and then read as 0 and not ok, so a
    // broken row could pass for the wrong reason.
    QVERIFY(!source.isEmpty());
    bool ok = !whole;
    QCOMPARE(JsonUtil::wholeNumber(source.value(QStringLiteral("n")), &ok), number);
    QCOMPARE(ok, whole);
    // The flag may be left out, and the result must be the same as with it.
    QCOMPARE(JsonUtil::wholeNumber(source.value(QStringLiteral("n"))), number);
}

void TestJsonUtil::documentParserErrorTexts_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error");

    // These inputs are valid JSON of the wrong shape, so the messages carry no parser code or
    // position. An empty object is refused as well as an array.
    QTest::newRow("empty array") << QByteArray("[]") << "json document is not an object";
    QTest::newRow("array of objects")
        << QByteArray(R"([{"a":1}])") << "json document is not an object";
    QTest::newRow("empty object") << QByteArray("{}") << "json document is an empty object";
    QTest::newRow("empty object with blanks")
        << QByteArray(" { }\n") << "json document is an empty object";
}

void TestJsonUtil::documentParserErrorTexts()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, error);

    bool ok = true;
    QString text;
    const QJsonObject object = JsonUtil::getDocumentObject(data, ok, text);
    QVERIFY(!ok);
    QCOMPARE(text, error);
    // A refused document must leave the caller with an empty object, even when the input held an
    // array with an object inside.
    QVERIFY(object.isEmpty());
}

void TestJsonUtil::documentParserReportsCodeAndPosition()
{
    // Lone brace, garbage, truncated member, empty input: the text carries the parser's own
    // message, its numeric code and the offset.
    const QList<QByteArray> inputs = { "{", "not json", R"({"a":)", "" };
    for (const QByteArray& data : inputs) {
        // The same input goes through Qt's own parser first, and its message, code and offset form
        // the expected text. The test so follows Qt's wording without repeating it.
        QJsonParseError expected;
        QJsonDocument::fromJson(data, &expected);
        // Makes sure the input really is a syntax error, since otherwise the expected text would
        // describe no error.
        QVERIFY(expected.error != QJsonParseError::NoError);

        bool ok = true;
        QString text;
        const QJsonObject object = JsonUtil::getDocumentObject(data, ok, text);
        QVERIFY(!ok);
        QVERIFY(object.isEmpty());
        QCOMPARE(text,
            QStringLiteral("json document parse error: %1 (code=%2, pos=%3)")
                .arg(expected.errorString())
                .arg(int(expected.error))
                .arg(expected.offset));
    }

    // And the lone brace in full, so a change of the format is noticed at a glance.
    bool ok = true;
    QString text;
    JsonUtil::getDocumentObject("{", ok, text);
    QVERIFY(text.startsWith(QLatin1String("json document parse error: ")));
    // The words in the middle belong to Qt, so only the fixed prefix and the ending are checked.
    // The ending is anchored with $, so nothing may follow the closing bracket.
    QVERIFY2(
        QRegularExpression(QStringLiteral(" \\(code=\\d+, pos=\\d+\\)$")).match(text).hasMatch(),
        qPrintable(text));
}

void TestJsonUtil::documentParserAcceptsNonEmptyObject()
{
    bool ok = false;
    QString error = QStringLiteral("stale");
    // Goes in through the string variant, and the "ä" shows that the path survives the way from
    // QString to the parsed object.
    const QJsonObject object = JsonUtil::getJsonObjectFromString(
        QStringLiteral(R"({"op":"dl","fullPathName":"/tmp/ä b.txt"})"), ok, error);
    QVERIFY(ok);
    QVERIFY(error.isEmpty());
    QCOMPARE(
        object.value(QStringLiteral("fullPathName")).toString(), QStringLiteral("/tmp/ä b.txt"));
}

void TestJsonUtil::getObjectDistinguishesUndefinedFromOtherValues_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");

    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << false
                               << "json value: undefinded";
    // Looking up a missing key gives an undefined value, so an absent member gets the same text as
    // the row above, while null is reported as a value of the wrong type.
    QTest::newRow("absent member")
        << QJsonObject().value(QStringLiteral("x")) << false << "json value: undefinded";
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false
                          << "json value: is not a json object";
    // The text "{}" is not parsed: a string stays a string even if it spells an object.
    QTest::newRow("string") << QJsonValue(QStringLiteral("{}")) << false
                            << "json value: is not a json object";
    QTest::newRow("array") << QJsonValue(QJsonArray()) << false
                           << "json value: is not a json object";
    // Empty is fine here, in contrast to getDocumentObject(), which refuses an empty object.
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << true << QString();
    QTest::newRow("object") << QJsonValue(QJsonObject { { QStringLiteral("a"), 1 } }) << true
                            << QString();
}

void TestJsonUtil::getObjectDistinguishesUndefinedFromOtherValues()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(QString, error);

    bool gotOk = !ok;
    QString text = QStringLiteral("stale");
    const QJsonObject object = JsonUtil::getObject(value, gotOk, text);
    QCOMPARE(gotOk, ok);
    QCOMPARE(text, error);
    // On failure the result has to be an empty object; on success it must equal the input object.
    QCOMPARE(object, ok ? value.toObject() : QJsonObject());
}

void TestJsonUtil::serializedStringIsCompactSortedAndUtf8()
{
    // The members are listed out of alphabetical order on purpose of the comparison below: op,
    // fullPathName, n must come out as fullPathName, n, op.
    const QJsonObject object { { QStringLiteral("op"), QStringLiteral("dl") },
        { QStringLiteral("fullPathName"), QStringLiteral("/Users/zoë/a b") },
        { QStringLiteral("n"), QJsonArray { 1, 2 } } };
    QCOMPARE(JsonUtil::getSerializedJsonString(object),
        QStringLiteral(R"({"fullPathName":"/Users/zoë/a b","n":[1,2],"op":"dl"})"));
    // Serializing accepts an empty object, though the document parser would refuse the resulting
    // "{}".
    QCOMPARE(JsonUtil::getSerializedJsonString(QJsonObject()), QStringLiteral("{}"));
}

void TestJsonUtil::stringRoundTripThroughParserKeepsUnicode()
{
    // Mixes the cases that escaping and encoding can damage: characters of several UTF-8 bytes, a
    // quote, a backslash, and an emoji that takes two UTF-16 units in a QString.
    const QJsonObject object { { QStringLiteral("name"), QStringLiteral("日本語 \"q\" \\ 😀") } };
    bool ok = false;
    QString error;
    // The object must be non-empty for this round trip, because the parser refuses an empty one.
    QCOMPARE(
        JsonUtil::getJsonObjectFromString(JsonUtil::getSerializedJsonString(object), ok, error),
        object);
    QVERIFY(ok);
}

// This main creates no application object, so the functions tested here have to work without one.
QTEST_APPLESS_MAIN(TestJsonUtil)
#include "tst_jsonutil.moc"
