/*
 * Checks the string helpers against fixed expectations and, for two of them, against an
 * independent Python result. Most checks are table-driven: Qt Test runs the slot ending in _data
 * to build the rows, then calls the slot of the same name once per row, where QFETCH picks the
 * row's values by column name. The two Python comparisons start a process and are skipped when it
 * cannot be run. The time zone is fixed once before the first test, because the time stamp rows
 * count on Berlin local time; apart from that the tests share no state.
 */
#include "core/stringutil.h"

#include <QProcess>
#include <QtTest>

#include <algorithm>

// Qt Test finds the tests as private slots through the meta-object and pairs them by name, so a
// renamed test needs its _data slot renamed with it. The name and type in addColumn must also
// match the QFETCH that reads the column, which is checked at run time, not by the compiler.
class TestStringUtil : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this slot by its name, once, ahead of the tests.
    void initTestCase();

    void quoteEscapesOtherCategoriesOnly_data();
    void quoteEscapesOtherCategoriesOnly();
    void quoteAgreesWithPythonOnEveryBmpUnit();

    void parseDateTime2ReadsServerTimeStamps_data();
    void parseDateTime2ReadsServerTimeStamps();
    void parseDateTime2KeepsOffsetTimeInLocalDaylightSavingGap();

    void pathEqualityIgnoresNormalisationForm_data();
    void pathEqualityIgnoresNormalisationForm();
    void pathOrderComparesNfcCodeUnits_data();
    void pathOrderComparesNfcCodeUnits();
    void pathOrderMatchesPythonSortOfNfcUtf16();

    void isBaseVersionHigher_data();
    void isBaseVersionHigher();

    void elide_data();
    void elide();
    void wrapAt_data();
    void wrapAt();
    void applyArgsConsumesArgumentsAcrossTemplates();
};

void TestStringUtil::initTestCase()
{
    // A zone with daylight-saving time, so local-time cases are the same on every machine.
    qputenv("TZ", "Europe/Berlin");
    // Setting the variable changes just the environment; tzset makes the C library read it again,
    // so that later local-time conversions use Berlin rules instead of a zone loaded earlier.
    tzset();
}

void TestStringUtil::quoteEscapesOtherCategoriesOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");

    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("a\\u0009b");
    // The length of 4 is passed because the text holds a nul in its third place; without it the
    // conversion would stop there and the row would test "x\n" alone.
    QTest::newRow("line feed and nul")
        << QString::fromUtf16(u"x\n\0y", 4) << QStringLiteral("x\\u000a\\u0000y");
    QTest::newRow("delete") << QStringLiteral("\x7f") << QStringLiteral("\\u007f");
    QTest::newRow("accented letter copied") << QStringLiteral("é ü") << QStringLiteral("é ü");
    // The character is stored as the two units D83D and DE00. Both are in the surrogate category,
    // so each gets its own four-digit escape.
    QTest::newRow("emoji gives one escape per surrogate half")
        << QStringLiteral("😀") << QStringLiteral("\\ud83d\\ude00");
    QTest::newRow("soft hyphen is a format character")
        << QStringLiteral("a\u00adb") << QStringLiteral("a\\u00adb");
    QTest::newRow("zero-width space and bidi override")
        << QStringLiteral("\u200b\u202e") << QStringLiteral("\\u200b\\u202e");
    QTest::newRow("private use") << QStringLiteral("\ue000") << QStringLiteral("\\ue000");
    // An unassigned code point has category Cn, which belongs to "Other" just as control and
    // format characters do.
    QTest::newRow("unassigned") << QString(QChar(0x0378)) << QStringLiteral("\\u0378");
    // U+2028 breaks lines but has a separator category (Zl), so it is copied. The category
    // decides, not whether the character is visible.
    QTest::newRow("line separator is not Other")
        << QStringLiteral("\u2028") << QStringLiteral("\u2028");
    QTest::newRow("backslash and quotes copied")
        << QStringLiteral("\\\"'") << QStringLiteral("\\\"'");
    QTest::newRow("empty") << QString() << QString();
}

void TestStringUtil::quoteEscapesOtherCategoriesOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(StringUtil::quote(text), quoted);
}

// Each unit is quoted as a string of its own, so "was it escaped" can be read from whether the
// result differs from the input. Surrogate halves take part too, since Python gives them category
// Cs.
void TestStringUtil::quoteAgreesWithPythonOnEveryBmpUnit()
{
    // Python's unicodedata gives the general category of every BMP code point: '1' for the
    // "Other" categories, '0' otherwise, 'n' where it is unassigned (skipped: the two Unicode
    // versions may disagree on newly assigned code points).
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import unicodedata,sys\n"
                           "out=[]\n"
                           "for i in range(65536):\n"
                           "  c=unicodedata.category(chr(i))\n"
                           "  out.append('n' if c=='Cn' else ('1' if c[0]=='C' else '0'))\n"
                           "sys.stdout.write(''.join(out))\n") });
    // waitForFinished also returns false when the program could not be started, so a missing
    // interpreter and a run of more than 60 seconds both end in the skip.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        QSKIP("python3 is not available");
    }
    const QByteArray table = python.readAllStandardOutput();
    // The table is indexed by code unit below, so its size must be exact before at() is used. A
    // failed QCOMPARE leaves the function here.
    QCOMPARE(table.size(), 65536);
    int checked = 0;
    // The counter is an int because a char16_t would wrap from 65535 to 0 and the loop would not
    // end.
    for (int u = 0; u < 65536; ++u) {
        if (table.at(u) == 'n') {
            continue;
        }
        const QString one = QString(QChar(char16_t(u)));
        const bool escaped = StringUtil::quote(one) != one;
        QVERIFY2(escaped == (table.at(u) == '1'), qPrintable(QString::number(u, 16)));
        ++checked;
    }
    // Guards against a pass without substance: a table made up mostly of 'n' would skip nearly
    // every comparison and still reach this point.
    QVERIFY(checked > 50000);
}

// The local column says whether the text must be read as local time, and utc holds the instant
// expected. For rows that are not valid, both are mere fillers.
void TestStringUtil::parseDateTime2ReadsServerTimeStamps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QDateTime>("utc");

    // All valid rows share this date and whole minutes, so a row states just the hour and minute
    // in UTC. For example, 12:00 at +0130 is 12:00 minus 1:30, which is utc(10, 30).
    const auto utc
        = [](int h, int m) { return QDateTime(QDate(2024, 3, 1), QTime(h, m), QTimeZone::utc()); };
    QTest::newRow("positive offset") << "2024-03-01 12:00:00+0130" << true << false << utc(10, 30);
    QTest::newRow("negative offset") << "2024-03-01 12:00:00-0200" << true << false << utc(14, 0);
    QTest::newRow("zero offset") << "2024-03-01 12:00:00+0000" << true << false << utc(12, 0);
    // The fraction is dropped, not rounded: .987 still gives the full second 12:00:00, and so
    // 11:00 UTC.
    QTest::newRow("fraction before offset")
        << "2024-03-01 12:00:00.987+0100" << true << false << utc(11, 0);
    QTest::newRow("blank before offset")
        << "2024-03-01 12:00:00 -0030" << true << false << utc(12, 30);
    // Berlin is UTC+1 on 1 March.
    QTest::newRow("no offset is local time") << "2024-03-01 12:00:00" << true << true << utc(11, 0);
    // Text after the seconds that is no offset is tolerated and its meaning ignored. CET is not
    // looked up; the result is local because no offset was found.
    QTest::newRow("trailing text without offset")
        << "2024-03-01 12:00:00 CET" << true << true << utc(11, 0);
    QTest::newRow("T between date and time")
        << "2024-03-01T12:00:00+0000" << false << false << QDateTime();
    QTest::newRow("leading blank") << " 2024-03-01 12:00:00" << false << false << QDateTime();
    QTest::newRow("no seconds") << "2024-03-01 12:00+0000" << false << false << QDateTime();
    QTest::newRow("impossible day") << "2024-02-30 12:00:00" << false << false << QDateTime();
    QTest::newRow("hour 25") << "2024-03-01 25:00:00+0000" << false << false << QDateTime();
    QTest::newRow("month 13") << "2024-13-01 12:00:00" << false << false << QDateTime();
    QTest::newRow("minute 60") << "2024-03-01 12:60:00" << false << false << QDateTime();
    QTest::newRow("year 0") << "0000-03-01 12:00:00" << false << false << QDateTime();
    QTest::newRow("sign in a field") << "2024-+3-01 12:00:00" << false << false << QDateTime();
    QTest::newRow("fraction without offset")
        << "2024-03-01 12:00:00.250" << true << true << utc(11, 0);
    QTest::newRow("empty") << "" << false << false << QDateTime();
    // The offset is the last five characters, or those before one final line feed.
    QTest::newRow("offset before final line feed") << "2024-03-01 12:00:00+0100\n"
                                                   << true << false << utc(11, 0);
    // Here the last characters do not form an offset, so the time falls back to local. Berlin is
    // at +0100 that day, so the instant is 11:00 UTC either way, and the local column alone tells
    // the two readings apart. The same holds for the carriage return row.
    QTest::newRow("offset before two line feeds") << "2024-03-01 12:00:00+0100\n\n"
                                                  << true << true << utc(11, 0);
    QTest::newRow("offset before carriage return")
        << "2024-03-01 12:00:00+0100\r" << true << true << utc(11, 0);
    // The last five characters are "01000", which has no sign in front, so this is not an offset
    // and the time is local.
    QTest::newRow("five offset digits")
        << "2024-03-01 12:00:00+01000" << true << true << utc(11, 0);
    // The last five characters are "0+100": the sign is not the first of them, so again there is
    // no offset.
    QTest::newRow("three offset digits") << "2024-03-01 12:00:00+100" << true << true << utc(11, 0);
    // Offset minutes are not limited to 59. +0199 is 1 hour and 99 minutes, or 2:39, and 12:00
    // minus 2:39 is 9:21.
    QTest::newRow("minutes past 59") << "2024-03-01 12:00:00+0199" << true << false << utc(9, 21);
    QTest::newRow("negative zero") << "2024-03-01 12:00:00-0000" << true << false << utc(12, 0);
    QTest::newRow("offset after a zone name")
        << "2024-03-01 12:00:00 CET-0100" << true << false << utc(13, 0);
    // These Arabic-Indic digits spell 1200. Were they accepted as an offset the instant would be
    // 00:00 UTC; the expected 11:00 shows that they count as trailing text.
    QTest::newRow("offset of non-ASCII digits")
        << QStringLiteral("2024-03-01 12:00:00+\u0661\u0662\u0660\u0660") << true << true
        << utc(11, 0);
    QTest::newRow("offset sign only") << "2024-03-01 12:00:00+" << true << true << utc(11, 0);
    // This has the form of an offset but a value no zone can have. The result is invalid and does
    // not fall back to local time, unlike text that lacks the form.
    QTest::newRow("offset past any zone")
        << "2024-03-01 12:00:00+9959" << false << false << QDateTime();
    QTest::newRow("date of non-ASCII digits")
        << QStringLiteral("\u0662\u0660\u0662\u0664-03-01 12:00:00") << false << false
        << QDateTime();
}

// One body serves accepted and rejected texts: validity is compared first, and the instant, the
// kind of time and the written fields follow for valid results.
void TestStringUtil::parseDateTime2ReadsServerTimeStamps()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, local);
    QFETCH(QDateTime, utc);

    const QDateTime got = StringUtil::parseDateTime2(text);
    QCOMPARE(got.isValid(), valid);
    if (!valid) {
        return;
    }
    // Comparing in UTC checks the instant, whatever offset or zone the result carries; the next
    // check covers that part.
    QCOMPARE(got.toUTC(), utc);
    QCOMPARE(got.timeSpec() == Qt::LocalTime, local);
    // The fields of the text are kept as they were written.
    QCOMPARE(got.time().hour(), text.mid(11, 2).toInt());
    // A zero here also holds for the rows with .987 and .250, so fractions must not survive in the
    // result.
    QCOMPARE(got.time().msec(), 0);
}

// Berlin clocks jump from 02:00 to 03:00 that night. Building the value as local time first and
// attaching the offset afterwards could move it out of the gap or make it invalid, so the offset
// has to be known when the value is made.
void TestStringUtil::parseDateTime2KeepsOffsetTimeInLocalDaylightSavingGap()
{
    // 02:30 on 31 March 2024 does not exist on Berlin clocks, but a server time with its own
    // offset is not a Berlin wall-clock time.
    const QDateTime got = StringUtil::parseDateTime2(QStringLiteral("2024-03-31 02:30:00+0000"));
    QVERIFY(got.isValid());
    QCOMPARE(got.toUTC(), QDateTime(QDate(2024, 3, 31), QTime(2, 30), QTimeZone::utc()));
}

void TestStringUtil::pathEqualityIgnoresNormalisationForm_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("e acute NFD/NFC")
        << QStringLiteral("caf\u0065\u0301.txt") << QStringLiteral("caf\u00e9.txt") << true;
    QTest::newRow("A ring NFD/NFC")
        << QStringLiteral("A\u030a/x") << QStringLiteral("\u00c5/x") << true;
    // The two are distinct code points that look alike. Form C replaces U+212B by U+00C5, so even
    // text without combining marks can change when normalised.
    QTest::newRow("Angstrom sign is A ring in form C")
        << QStringLiteral("\u212b") << QStringLiteral("\u00c5") << true;
    // Three conjoining jamo compose into one syllable, so equal paths may differ in length before
    // normalising.
    QTest::newRow("Hangul jamo/syllable")
        << QStringLiteral("\u1112\u1161\u11ab") << QStringLiteral("\ud55c") << true;
    QTest::newRow("identical") << QStringLiteral("a/b") << QStringLiteral("a/b") << true;
    QTest::newRow("case differs") << QStringLiteral("A") << QStringLiteral("a") << false;
    QTest::newRow("e acute vs plain e") << QStringLiteral("\u00e9") << QStringLiteral("e") << false;
    // The ligature has just a compatibility mapping, which form C leaves alone. Folding it would
    // make two different file names equal.
    QTest::newRow("ligature is not folded (form C, not KC)")
        << QStringLiteral("\ufb01") << QStringLiteral("fi") << false;
}

void TestStringUtil::pathEqualityIgnoresNormalisationForm()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, equal);
    QCOMPARE(StringUtil::equals(a, b), equal);
    QCOMPARE(StringUtil::equals(b, a), equal);
    // Equality and order must agree: if two spellings are equal, neither may sort before the
    // other. Otherwise sorted lists and look-ups would treat one path as two.
    if (equal) {
        QVERIFY(!StringUtil::issmaller(a, b));
        QVERIFY(!StringUtil::issmaller(b, a));
    }
}

void TestStringUtil::pathOrderComparesNfcCodeUnits_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("smaller");

    // Order goes by code value, not by alphabet or locale: 'B' is 0x42 and 'a' is 0x61.
    QTest::newRow("upper case first (B, a)") << "B"
                                             << "a" << true;
    QTest::newRow("(a, B)") << "a"
                            << "B" << false;
    QTest::newRow("proper prefix first") << "ab"
                                         << "abc" << true;
    QTest::newRow("longer after prefix") << "abc"
                                         << "ab" << false;
    QTest::newRow("equal is not smaller") << "a"
                                          << "a" << false;
    QTest::newRow("empty before anything") << ""
                                           << "a" << true;
    // The second characters decide: '/' is 0x2F and 'a' is 0x61, so a folder's content sorts ahead
    // of a longer sibling name.
    QTest::newRow("slash before letters") << "a/z"
                                          << "aa" << true;
    // Decomposed e + acute begins with 'e' (< 'f'); in form C it is U+00E9 (> 'f').
    QTest::newRow("NFD e acute after f") << QStringLiteral("e\u0301") << "f" << false;
    QTest::newRow("f before NFD e acute") << "f" << QStringLiteral("e\u0301") << true;
    // After composing, the second text is two units long and starts with the whole first text, so
    // the prefix rule applies. Compared as written, 'e' would sort before U+00E9 and the answer
    // would flip.
    QTest::newRow("NFC prefix of NFD text")
        << QStringLiteral("\u00e9") << QStringLiteral("e\u0301z") << true;
    // UTF-16 code units, not code points: a surrogate (D83D) sorts below U+FF61.
    QTest::newRow("emoji before halfwidth stop")
        << QStringLiteral("😀") << QStringLiteral("\uff61") << true;
}

void TestStringUtil::pathOrderComparesNfcCodeUnits()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, smaller);
    QCOMPARE(StringUtil::issmaller(a, b), smaller);
}

void TestStringUtil::pathOrderMatchesPythonSortOfNfcUtf16()
{
    // The list mixes composed and decomposed spellings, a surrogate pair and characters around
    // '/'. No entry may contain a line feed, since that separates the items sent to Python and
    // read back.
    const QStringList paths = { QStringLiteral("Zeta/a.txt"), QStringLiteral("zeta"),
        QStringLiteral("caf\u00e9"), QStringLiteral("cafe\u0301/x"), QStringLiteral("cafe"),
        QStringLiteral("caf"), QStringLiteral("A\u030a"), QStringLiteral("\u212b/b"),
        QStringLiteral("\u00c5ngstr"), QStringLiteral("😀.png"), QStringLiteral("\uff61"),
        QStringLiteral("\ud55c/\u1112\u1161\u11ab"), QStringLiteral(".hidden"),
        QStringLiteral("a b"), QStringLiteral("a-b"), QStringLiteral("a/b"),
        QStringLiteral("\u0130stanbul"), QStringLiteral("\ufb01le") };

    QStringList ours = paths;
    std::stable_sort(ours.begin(), ours.end(), &StringUtil::issmaller);

    QProcess python;
    // The sort key is big-endian UTF-16, where comparing bytes gives the same order as comparing
    // code units. In little-endian form the low bytes would be compared first and the order would
    // differ.
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import sys,unicodedata\n"
                           "items=sys.stdin.buffer.read().decode('utf-8').split('\\n')\n"
                           "key=lambda s: unicodedata.normalize('NFC',s).encode('utf-16-be')\n"
                           "sys.stdout.buffer.write('\\n'.join(sorted(items,key=key))"
                           ".encode('utf-8'))\n") });
    python.write(paths.join(QLatin1Char('\n')).toUtf8());
    // The script reads its input to the end, so the channel must be closed after writing;
    // otherwise it would wait for more until the timeout. The data is buffered and is sent while
    // waitForFinished runs.
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        QSKIP("python3 is not available");
    }
    const QStringList expected
        = QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'));
    QCOMPARE(ours, expected);
}

// The result is true when base is strictly higher than toCheck; equal versions give false
// whichever way round they are passed.
void TestStringUtil::isBaseVersionHigher_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("toCheck");
    QTest::addColumn<bool>("higher");

    QTest::newRow("2.26.1 > 2.26") << "2.26.1"
                                   << "2.26" << true;
    // Parts are compared as numbers, 10 against 9. As text, "10" would sort before "9".
    QTest::newRow("2.10 > 2.9, numerically") << "2.10"
                                             << "2.9" << true;
    QTest::newRow("2.26 = 2.26.0") << "2.26"
                                   << "2.26.0" << false;
    QTest::newRow("2.9 < 2.10") << "2.9"
                                << "2.10" << false;
    // "0-RC1" is not a number as a whole, so that part becomes 0 and a release candidate ranks
    // equal to its release.
    QTest::newRow("0-RC1 counts as 0") << "3.0.0-RC1"
                                       << "3.0.0" << false;
    QTest::newRow("3.0.1 > 3.0.0-RC1") << "3.0.1"
                                       << "3.0.0-RC1" << true;
    QTest::newRow("equal") << "1.2.3"
                           << "1.2.3" << false;
    QTest::newRow("first part decides") << "3.0"
                                        << "2.99.99" << true;
    QTest::newRow("lower first part") << "1.99"
                                      << "2.0" << false;
    QTest::newRow("empty part counts as 0") << "1..2"
                                            << "1.0.2" << false;
    QTest::newRow("shorter padded with 0") << "1.2"
                                           << "1.2.0.0.1" << false;
    QTest::newRow("both empty") << ""
                                << "" << false;
    QTest::newRow("anything over empty") << "0.1"
                                         << "" << true;
    // The part exceeds the int maximum of 2147483647, fails to convert and becomes 0, so the
    // comparison is 0 against 1.
    QTest::newRow("part beyond int counts as 0") << "99999999999"
                                                 << "1" << false;
    QTest::newRow("1 over part beyond int") << "1"
                                            << "99999999999" << true;
    // "010" is read as decimal 10, above 9. Read as octal it would be 8 and the result would be
    // false.
    QTest::newRow("leading zeros") << "1.010"
                                   << "1.9" << true;
}

void TestStringUtil::isBaseVersionHigher()
{
    QFETCH(QString, base);
    QFETCH(QString, toCheck);
    QFETCH(bool, higher);
    QCOMPARE(StringUtil::isBaseVersionHigher(base, toCheck), higher);
}

// About n characters are kept, n/2 from each end, with "..." between them. Halving rounds down, so
// n = 5 keeps two and two, like n = 4.
void TestStringUtil::elide_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("result");

    QTest::newRow("abcdef, 4") << "abcdef" << 4 << "ab...ef";
    QTest::newRow("shorter than n unchanged") << "abc" << 4 << "abc";
    // Text is left alone just when it is shorter than n, so at exactly n the result is longer than
    // the input: 4 characters become 7.
    QTest::newRow("exactly n is elided") << "abcd" << 4 << "ab...cd";
    QTest::newRow("odd n") << "abcdefgh" << 5 << "ab...gh";
    QTest::newRow("negative n") << "abc" << -3 << "...";
}

void TestStringUtil::elide()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, result);
    QCOMPARE(StringUtil::elide(text, n), result);
}

void TestStringUtil::wrapAt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("result");

    QTest::newRow("abcdefghij | 4") << "abcdefghij"
                                    << "|" << 4 << "abcd|efgh|ij";
    QTest::newRow("exact multiple leaves no trailing separator") << "abcdefgh"
                                                                 << "|" << 4 << "abcd|efgh";
    QTest::newRow("exactly width unchanged") << "abcd"
                                             << "|" << 4 << "abcd";
    // Text that already holds the separator is taken as wrapped and returned whole, even though
    // its pieces exceed the width of 3. The search ignores case.
    QTest::newRow("already holds separator, any case") << "abcdefgh<BR />ij"
                                                       << "<br />" << 3 << "abcdefgh<BR />ij";
    // The width counts characters of the text and not of the separator: the cuts fall after 3 and
    // 6 characters.
    QTest::newRow("longer separator") << "abcdefg"
                                      << "<br />" << 3 << "abc<br />def<br />g";
    // Pieces of zero width could not advance through the text, so this width means no wrapping.
    QTest::newRow("zero width unchanged") << "abcdef"
                                          << "|" << 0 << "abcdef";
}

void TestStringUtil::wrapAt()
{
    QFETCH(QString, text);
    QFETCH(QString, separator);
    QFETCH(int, width);
    QFETCH(QString, result);
    QCOMPARE(StringUtil::wrapAt(text, separator, width), result);
    // The newline variant is checked from the same rows by swapping the separator in the expected
    // text, which works because no input here contains '|' itself. The copy is needed since
    // replace changes its string in place.
    if (separator == QLatin1String("|")) {
        QCOMPARE(StringUtil::wrapAtWithNewline(text, width),
            QString(result).replace(QLatin1Char('|'), QLatin1Char('\n')));
    }
}

// The templates share one argument list, while numbering restarts at %1 in each. The first takes a
// and b, "plain" takes none, "[%1]" takes c, and the last has just d left, so its %2 stays.
void TestStringUtil::applyArgsConsumesArgumentsAcrossTemplates()
{
    const QList<QString> result
        = StringUtil::applyArgs({ QStringLiteral("%1 and %2"), QStringLiteral("plain"),
                                    QStringLiteral("[%1]"), QStringLiteral("%1-%2") },
            { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") });
    // The parentheses keep the commas in the braced list from being read as separate macro
    // arguments.
    QCOMPARE(result,
        (QList<QString> { QStringLiteral("a and b"), QStringLiteral("plain"), QStringLiteral("[c]"),
            QStringLiteral("d-%2") }));

    // Arguments running out leave the remaining placeholders in place.
    QCOMPARE(StringUtil::applyArgs({ QStringLiteral("%1/%2") }, { QStringLiteral("x") }),
        QList<QString> { QStringLiteral("x/%2") });
    // Without templates the result is empty, and leftover arguments are no error.
    QCOMPARE(StringUtil::applyArgs({}, { QStringLiteral("x") }), QList<QString> {});
}

// No application object is created, so the process tests depend on blocking waits and not on an
// event loop.
QTEST_APPLESS_MAIN(TestStringUtil)
#include "tst_stringutil.moc"
