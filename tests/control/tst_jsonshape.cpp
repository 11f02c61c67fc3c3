// The shape of JSON texts worked out without building them: the nesting depth of a raw text
// (brackets inside strings and escapes do not count), the parse that refuses a text too deep
// with the parser's own error unless an earlier fault comes first, and the length of an
// object's indented text, checked against Qt's own writer.

#include "control/jsonshape.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QTest>

#include <iterator>

namespace {

// Takes the wording from Qt by filling in an error by hand, so that the comparison in
// parseRefusesTooDeepTexts follows the Qt in use.
QString parserText(QJsonParseError::ParseError error)
{
    QJsonParseError parseError;
    parseError.error = error;
    return parseError.errorString();
}

// A random JSON value `depth` levels deep at most, of every kind of member.
QJsonValue randomValue(QRandomGenerator& random, int depth)
{
    // Kinds 7 and 8 are the containers. At depth 0 the bound drops to 7, so only the scalar kinds
    // 0 to 6 can come up, and that ends the recursion.
    const int kind = int(random.bounded(depth > 0 ? 9 : 7));
    switch (kind) {
    case 0:
        return QJsonValue();
    case 1:
        return random.bounded(2) == 1;
    case 2:
        return qint64(random.generate64());
    case 3:
        return random.generateDouble() * 1e-7;
    case 4:
        // The largest product is 99999 * 1e300, about 1e305, which is still finite. An infinity
        // has no JSON form and would not test the length of a number.
        return double(random.bounded(100000)) * 1e300;
    case 5: {
        QString text;
        const int length = int(random.bounded(12));
        for (int i = 0; i < length; ++i) {
            // The picks mix characters the writer must escape with ones that take one to four
            // bytes in UTF-8. U+1F600 also takes two UTF-16 units, so a count of bytes or of code
            // points would give a wrong length.
            const char32_t pick[] = { U'a', U'"', U'\\', U'\n', U'\x01', U'\x7f', U'\u00e9',
                U'\u20ac', U'\U0001F600', U'/', U'\u2028' };
            text += QString::fromUcs4(&pick[random.bounded(int(std::size(pick)))], 1);
        }
        return text;
    }
    case 6:
        return QString();
    case 7: {
        QJsonArray array;
        const int count = int(random.bounded(5));
        for (int i = 0; i < count; ++i)
            array.append(randomValue(random, depth - 1));
        return array;
    }
    default: {
        QJsonObject object;
        const int count = int(random.bounded(5));
        // The key is the text of a depth 0 value, empty when that value is no string, plus the
        // index. No pick is a digit, so the keys cannot collide and the object gets exactly
        // `count` members.
        for (int i = 0; i < count; ++i)
            object.insert(randomValue(random, 0).toString() + QString::number(i),
                randomValue(random, depth - 1));
        return object;
    }
    }
}

} // namespace

class TestJsonShape : public QObject
{
    Q_OBJECT

private slots:
    // The expected number is the byte index of the first opening bracket that goes beyond
    // maxDepth, not a depth.
    void depthOfTheRawText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("maxDepth");
        QTest::addColumn<int>("tooDeepAt"); // -1: within the limit
        QTest::newRow("empty") << QByteArray() << 1 << -1;
        QTest::newRow("scalar") << QByteArray("12") << 0 << -1;
        QTest::newRow("one level at a limit of one") << QByteArray("{}") << 1 << -1;
        // The leading blank counts towards the index, so the bracket is found at 1.
        QTest::newRow("nothing allowed") << QByteArray(" {}") << 0 << 1;
        QTest::newRow("at the limit") << QByteArray("{\"a\":[{\"b\":[]}]}") << 4 << -1;
        // The brackets at 0, 5, 6 and 11 open levels 1 to 4; the one at 12 opens the fifth.
        QTest::newRow("one deeper") << QByteArray("{\"a\":[{\"b\":[[]]}]}") << 4 << 12;
        QTest::newRow("siblings do not add up") << QByteArray("[[],[],[[]],{}]") << 3 << -1;
        QTest::newRow("brackets in a string")
            << QByteArray("{\"a\":\"[[[[{{{{\",\"b\":\"]]]]\"}") << 1 << -1;
        QTest::newRow("escaped quote keeps the string open")
            << QByteArray("[\"\\\"[[[\",1]") << 1 << -1;
        // The text is ["\\",[[]]]: the second backslash is used up by the first, so the quote at 4
        // closes the string. The brackets at 6 and 7 then count, and 7 opens level 3.
        QTest::newRow("escaped backslash ends before the quote")
            << QByteArray("[\"\\\\\",[[]]]") << 2 << 7;
        // Were the count to fall to -4 on the closing brackets, the two opening ones would never
        // pass the limit of 1.
        QTest::newRow("closing brackets of nothing do not go below zero")
            << QByteArray("]]]][[") << 1 << 5;
        // The index counts bytes: the accented letter takes two, which puts the offending bracket
        // at 8 and not at 7.
        QTest::newRow("non-ASCII text") << QByteArray("[\"\xc3\xa9[\",[[]]]") << 2 << 8;
        QTest::newRow("an open string at the end") << QByteArray("[\"[[[") << 1 << -1;
        // Indexes 0 to 15 open levels 1 to 16, so index 16 is the first beyond the limit.
        QTest::newRow("deep chain") << QByteArray(1000, '[') << 16 << 16;
    }
    void depthOfTheRawText()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, maxDepth);
        QFETCH(int, tooDeepAt);
        QCOMPARE(JsonShape::tooDeepAt(text, maxDepth), qsizetype(tooDeepAt));
    }

    // Within the limit the parse is Qt's; beyond it the error is Qt's own for a document too
    // deep, unless the text has a fault before that point, which the parser reports first.
    void parseRefusesTooDeepTexts_data()
    {
        // The rows are written for the limit of 3 that the test passes to parse(). An
        // expectedError of -1 stands for some error, whichever Qt reports.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<int>("expectedOffset"); // -1: Qt's own parse of the whole text
        const auto deep = QJsonParseError::DeepNesting;
        QTest::newRow("valid, within") << QByteArray("{\"a\":[[1]]}") << 0 << -1;
        QTest::newRow("broken, within") << QByteArray("{\"a\":[[1]}") << -1 << -1;
        // The brackets at 0, 5 and 6 use up the three levels; the one at 7 is refused.
        QTest::newRow("valid, too deep") << QByteArray("{\"a\":[[[1]]]}") << int(deep) << 7;
        QTest::newRow("object members, too deep")
            << QByteArray("{\"a\":{\"b\":{\"c\":{}}}}") << int(deep) << 15;
        QTest::newRow("a fault before the deep part")
            << QByteArray("{\"a\" 1,\"b\":[[[[]]]]}") << -1 << -1;
        QTest::newRow("a fault after the deep part")
            << QByteArray("{\"a\":[[[[]]]],x}") << int(deep) << 7;
        // An object needs a key after its brace, so the second brace is already a fault. It comes
        // before the fourth, which would be too deep, and so Qt's error wins.
        QTest::newRow("only brackets") << QByteArray(1000, '{') << -1 << -1;
        QTest::newRow("too deep right after a comma")
            << QByteArray("{\"a\":[1,[[2]]]}") << int(deep) << 9;
    }
    void parseRefusesTooDeepTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, expectedError);
        QFETCH(int, expectedOffset);
        QJsonParseError error;
        const QJsonDocument document = JsonShape::parse(text, 3, &error);
        // Error, offset and document must all match Qt's; expectedError then only tells whether
        // the text was meant to parse, which guards against a row that is broken by mistake.
        if (expectedOffset < 0) {
            // As Qt parses the whole text, faults and all.
            QJsonParseError qtError;
            const QJsonDocument qtDocument = QJsonDocument::fromJson(text, &qtError);
            QCOMPARE(error.error, qtError.error);
            QCOMPARE(error.offset, qtError.offset);
            QCOMPARE(document, qtDocument);
            if (expectedError == 0)
                QCOMPARE(error.error, QJsonParseError::NoError);
            else
                QVERIFY(error.error != QJsonParseError::NoError);
            return;
        }
        QVERIFY(document.isNull());
        QCOMPARE(int(error.error), expectedError);
        QCOMPARE(error.offset, expectedOffset);
        QCOMPARE(error.errorString(), parserText(QJsonParseError::DeepNesting));
        // The literal pins the wording itself, which the comparison with Qt's current text would
        // let change unnoticed.
        QCOMPARE(error.errorString(), QStringLiteral("too deeply nested document"));
    }

    // The reckoned length is that of the text Qt writes, decoded: empty and nested
    // containers, escapes, characters beyond the BMP, numbers Qt rewrites.
    void indentedLengthIsThatOfQtsText_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::newRow("empty") << QJsonObject();
        QTest::newRow("empty members") << QJsonObject { { "a", QJsonObject() },
            { "b", QJsonArray() }, { "c", QJsonArray { QJsonArray(), QJsonObject() } } };
        QTest::newRow("scalars") << QJsonObject { { "n", QJsonValue() }, { "t", true },
            { "f", false }, { "i", -1234567890123LL }, { "d", 0.1 }, { "e", 1e300 }, { "s", "x" } };
        QTest::newRow("escapes and wide characters") << QJsonObject {
            { QStringLiteral("k\"\\\n"),
                QStringLiteral("\x01\t\u00e9\u20ac") + QString::fromUcs4(U"\U0001F600", 1) },
            { QString::fromUcs4(U"\U0001F600", 1), QJsonArray { "\u2028", "/" } }
        };
        const QJsonDocument parsed
            = QJsonDocument::fromJson("{\"a\":[1E5,9E9,1e-7,-0.0,1e400,"
                                      "123456789012345678901234567890],\"b\":{\"c\":[[[]]]}}");
        QTest::newRow("numbers rewritten by the writer") << parsed.object();
        // Each round wraps the object in an array inside a new object, two levels at a time, so
        // the result is 1 + 2 * 40 = 81 containers deep and the indentation makes up much of the
        // length.
        QJsonObject deep { { "x", 1 } };
        for (int i = 0; i < 40; ++i)
            deep = QJsonObject { { "a", QJsonArray { deep, i } } };
        QTest::newRow("forty levels") << deep;
        // The fixed seed lets a failing row be run again by its name with the same data.
        QRandomGenerator random(20240601);
        for (int i = 0; i < 40; ++i) {
            // toObject() gives an empty object when the value is of another kind. The wrapped row
            // below keeps such values, so arrays and scalars are covered as well.
            QTest::addRow("random %d", i) << randomValue(random, 6).toObject();
            QJsonObject wrapped { { "v", randomValue(random, 6) } };
            QTest::addRow("random wrapped %d", i) << wrapped;
        }
    }
    void indentedLengthIsThatOfQtsText()
    {
        QFETCH(QJsonObject, object);
        // toJson() returns UTF-8 bytes; decoding them makes size() count UTF-16 units. The text
        // includes the writer's final newline: an empty object is "{\n}\n", four units.
        const QString text
            = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
        QCOMPARE(JsonShape::indentedLength(object), text.size());
    }
};

QTEST_APPLESS_MAIN(TestJsonShape)
#include "tst_jsonshape.moc"
