/*
 * Checks DeviceInfo from three sides: how it stores its fields, how it makes and splits the
 * parameter blob, and how records compare. The blob is treated as 128 random bytes followed by a
 * four-byte value, and both generation and splitting are checked against that layout. The
 * table-driven tests come in pairs: Qt Test runs the function once per row of its _data partner,
 * and the names and types in QFETCH must match the columns declared there. The tests share no
 * state, so their order does not matter.
 */
#include "model/deviceinfo.h"

#include <QSet>
#include <QtEndian>
#include <QtTest>

#include <limits>

namespace {

// The id is not a constructor argument, so it is set afterwards. The name, time and blob are fixed
// fillers, as the comparison tests do not look at them.
DeviceInfo record(qint64 id, const QString& dbVersion, const QString& deviceId = QString())
{
    DeviceInfo info(
        dbVersion, deviceId, QStringLiteral("name"), QStringLiteral("ts"), QByteArray("p"));
    info.setId(id);
    return info;
}

} // namespace

class TestDeviceInfo : public QObject
{
    Q_OBJECT
private slots:
    void newRecordIsEmpty();
    void constructorAndCopyKeepEveryField();
    void parameterValueFor_data();
    void parameterValueFor();
    void generatedBlobsHaveRandomPartAndValueInRange();
    void splitParametersGivesBackWhatWasGenerated();
    void splitParametersOfShortBlob_data();
    void splitParametersOfShortBlob();
    void equalityUsesIdAndSchemaVersionOnly_data();
    void equalityUsesIdAndSchemaVersionOnly();
    void orderByIdWhenBothSetElseBySchemaVersion_data();
    void orderByIdWhenBothSetElseBySchemaVersion();
};

void TestDeviceInfo::newRecordIsEmpty()
{
    const DeviceInfo info;
    QCOMPARE(info.id(), qint64(0));
    QVERIFY(info.dbVersion().isEmpty());
    QVERIFY(info.deviceId().isEmpty());
    QVERIFY(info.deviceName().isEmpty());
    QVERIFY(info.creationTS().isEmpty());
    QVERIFY(info.parameters().isEmpty());
}

void TestDeviceInfo::constructorAndCopyKeepEveryField()
{
    // The zero first byte matters: code that handled the blob as a C string would cut it to
    // nothing.
    const QByteArray blob = QByteArray::fromHex("00ff10");
    DeviceInfo info(QStringLiteral("2.1.0"), QStringLiteral("a1b2"), QStringLiteral("Corvale-7"),
        QStringLiteral("Mon Mar 4 10:00:00 2024"), blob);
    QCOMPARE(info.id(), qint64(0));
    info.setId(42);

    const DeviceInfo copy(info);
    DeviceInfo assigned;
    assigned = info;
    // The copy-constructed and the assigned record go through the same checks, so a field dropped
    // by either way of copying is caught.
    for (const DeviceInfo& d : { copy, assigned }) {
        QCOMPARE(d.id(), qint64(42));
        QCOMPARE(d.dbVersion(), QStringLiteral("2.1.0"));
        QCOMPARE(d.deviceId(), QStringLiteral("a1b2"));
        QCOMPARE(d.deviceName(), QStringLiteral("Corvale-7"));
        QCOMPARE(d.creationTS(), QStringLiteral("Mon Mar 4 10:00:00 2024"));
        QCOMPARE(d.parameters(), blob);
    }
}

void TestDeviceInfo::parameterValueFor_data()
{
    QTest::addColumn<qint32>("n");
    QTest::addColumn<quint32>("v");

    // The expected value is 80000 + |n| % 70000, so results run from 80000 to 149999. For -70001
    // the magnitude leaves remainder 1, which gives 80001.
    QTest::newRow("0") << 0 << 80000u;
    QTest::newRow("1") << 1 << 80001u;
    QTest::newRow("-1 same as 1") << -1 << 80001u;
    QTest::newRow("69999 is the top") << 69999 << 149999u;
    QTest::newRow("70000 wraps") << 70000 << 80000u;
    QTest::newRow("-70001") << -70001 << 80001u;
    // 2147483647 = 30678 * 70000 + 23647
    QTest::newRow("int max") << std::numeric_limits<qint32>::max() << 103647u;
    // |int min| is taken as the unsigned 2^31 = 30678 * 70000 + 23648
    QTest::newRow("int min") << std::numeric_limits<qint32>::min() << 103648u;
}

void TestDeviceInfo::parameterValueFor()
{
    QFETCH(qint32, n);
    QFETCH(quint32, v);
    QCOMPARE(DeviceInfo::parameterValueFor(n), v);
}

void TestDeviceInfo::generatedBlobsHaveRandomPartAndValueInRange()
{
    QSet<QByteArray> randomParts;
    QSet<quint32> values;
    int byteCounts[256] = {};
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
        // Each registration covers one message and fails the test if that message does not come,
        // so it is repeated before each call.
        QTest::ignoreMessage(QtInfoMsg, "DeviceInfo::generateParameters");
        const QByteArray blob = DeviceInfo::generateParameters();
        // A failed QCOMPARE returns from the test, so the read at offset 128 below is reached only
        // with a full 132 bytes.
        QCOMPARE(blob.size(), 132);
        // Stored in the machine's byte order, which is little-endian on every target.
        const quint32 v = qFromLittleEndian<quint32>(blob.constData() + 128);
        QVERIFY2(v >= 80000 && v < 150000, qPrintable(QString::number(v)));
        values.insert(v);
        randomParts.insert(blob.left(128));
        for (int b = 0; b < 128; ++b) {
            ++byteCounts[quint8(blob.at(b))];
        }
    }
    QCOMPARE(randomParts.size(), runs);
    // Repeats are possible with 200 draws from 70000 values, so more than 100 distinct ones are
    // enough here. The 128-byte parts above must all differ, because a chance repeat is
    // practically impossible.
    QVERIFY(values.size() > runs / 2);
    // 25600 random bytes: every byte value turns up (expected 100 each).
    for (int b = 0; b < 256; ++b) {
        // The limit of 30 lies about seven standard deviations below the expected 100, so chance
        // alone practically never fails it.
        QVERIFY2(byteCounts[b] > 30, qPrintable(QString::number(b)));
    }
}

void TestDeviceInfo::splitParametersGivesBackWhatWasGenerated()
{
    QTest::ignoreMessage(QtInfoMsg, "DeviceInfo::generateParameters");
    const QByteArray blob = DeviceInfo::generateParameters();
    const DeviceInfo info(QStringLiteral("2.0.0"), QStringLiteral("id"), QStringLiteral("n"),
        QStringLiteral("ts"), blob);
    QByteArray randomPart;
    const int value = info.splitParameters(randomPart);
    QCOMPARE(randomPart, blob.left(128));
    QCOMPARE(value, qFromLittleEndian<qint32>(blob.constData() + 128));

    // A hand-made blob: the value is read from bytes 128 to 131.
    QByteArray made(128, 'r');
    // Read from the low end, the bytes a0 86 01 00 give 0x000186a0, which is 100000.
    made.append(QByteArray::fromHex("a0860100")); // 100000 little-endian
    QCOMPARE(
        DeviceInfo(QString(), QString(), QString(), QString(), made).splitParameters(randomPart),
        100000);
    QCOMPARE(randomPart, QByteArray(128, 'r'));
}

void TestDeviceInfo::splitParametersOfShortBlob_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("10 bytes") << QByteArray(10, 'x');
    QTest::newRow("128 bytes") << QByteArray(128, 'x');
    QTest::newRow("131 bytes") << QByteArray(131, 'x');
}

void TestDeviceInfo::splitParametersOfShortBlob()
{
    QFETCH(QByteArray, blob);
    const DeviceInfo info(QString(), QString(), QString(), QString(), blob);
    // The output starts with other text, so the call must be seen to overwrite it even when the
    // blob is empty.
    QByteArray randomPart("stale");
    QCOMPARE(info.splitParameters(randomPart), 0);
    // Whatever exists of the first 128 bytes is still handed back: 10 bytes for the 10-byte blob,
    // and 128 for the 131-byte one, whose three left-over bytes are too few for a value.
    QCOMPARE(randomPart, blob.left(128));
}

void TestDeviceInfo::equalityUsesIdAndSchemaVersionOnly_data()
{
    QTest::addColumn<qint64>("idA");
    QTest::addColumn<QString>("versionA");
    QTest::addColumn<qint64>("idB");
    QTest::addColumn<QString>("versionB");
    QTest::addColumn<bool>("equal");

    // Two records with id 0 can be equal like any others. Versions are compared as plain text, so
    // 2.1 and 2.1.0 differ.
    QTest::newRow("same id 0 and version") << qint64(0) << "2.1" << qint64(0) << "2.1" << true;
    QTest::newRow("same id and version") << qint64(7) << "2.1" << qint64(7) << "2.1" << true;
    QTest::newRow("ids differ") << qint64(7) << "2.1" << qint64(8) << "2.1" << false;
    QTest::newRow("versions differ") << qint64(7) << "2.1" << qint64(7) << "2.1.0" << false;
    QTest::newRow("version case differs") << qint64(0) << "a" << qint64(0) << "A" << false;
}

void TestDeviceInfo::equalityUsesIdAndSchemaVersionOnly()
{
    QFETCH(qint64, idA);
    QFETCH(QString, versionA);
    QFETCH(qint64, idB);
    QFETCH(QString, versionB);
    QFETCH(bool, equal);

    // The device ids differ on purpose: they do not take part.
    const DeviceInfo a = record(idA, versionA, QStringLiteral("device-a"));
    const DeviceInfo b = record(idB, versionB, QStringLiteral("device-b"));
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    QCOMPARE(a != b, !equal);
}

void TestDeviceInfo::orderByIdWhenBothSetElseBySchemaVersion_data()
{
    QTest::addColumn<qint64>("idA");
    QTest::addColumn<QString>("versionA");
    QTest::addColumn<qint64>("idB");
    QTest::addColumn<QString>("versionB");
    QTest::addColumn<bool>("aSmaller");
    QTest::addColumn<bool>("bSmaller");

    // The version texts alone would put 1 before 9 and reverse the result, so this row passes only
    // if the ids decide.
    QTest::newRow("ids 3 and 5, texts reversed")
        << qint64(3) << "9" << qint64(5) << "1" << true << false;
    // With equal ids neither side is smaller although the versions differ, while == calls such
    // records unequal. "Neither is smaller" therefore does not mean equal.
    QTest::newRow("equal ids") << qint64(4) << "1" << qint64(4) << "2" << false << false;
    // By id, 0 would come before 1. The expected result is the other way round, since one unset id
    // hands the decision to the versions.
    QTest::newRow("one id unset: by version")
        << qint64(0) << "2.0" << qint64(1) << "1.0" << false << true;
    // Versions are compared character by character, not as numbers: at the third character '1'
    // comes before '9', so 1.10 is smaller than 1.9.
    QTest::newRow("both unset: by version")
        << qint64(0) << "1.10" << qint64(0) << "1.9" << true << false;
    QTest::newRow("code units, upper case first")
        << qint64(0) << "B" << qint64(0) << "a" << true << false;
    QTest::newRow("equal versions") << qint64(0) << "1" << qint64(0) << "1" << false << false;
}

void TestDeviceInfo::orderByIdWhenBothSetElseBySchemaVersion()
{
    QFETCH(qint64, idA);
    QFETCH(QString, versionA);
    QFETCH(qint64, idB);
    QFETCH(QString, versionB);
    QFETCH(bool, aSmaller);
    QFETCH(bool, bSmaller);

    const DeviceInfo a = record(idA, versionA);
    const DeviceInfo b = record(idB, versionB);
    QCOMPARE(a < b, aSmaller);
    QCOMPARE(b < a, bSmaller);
}

QTEST_APPLESS_MAIN(TestDeviceInfo)
#include "tst_deviceinfo.moc"
