/*
 * Checks how logins and local keys are written to a keychain item and read back, how damaged
 * records are repaired or refused, and how two records are merged. The helpers at the top turn a
 * record into short strings, so that a table row can state the expected logins and keys in plain
 * text. Log lines are part of the expected result: a collector is installed once, and the log is
 * taken before each test so that a row sees its own lines. The version warning depends on a static
 * flag shared by the whole process, which init sets and the version test clears.
 */
#include "db/logincredentials.h"
#include "db/securesettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QtTest>

#include "logcollector.h"

namespace {

using testsupport::takeLog;

// Malformed text, or JSON that is not an object, comes back as an empty object with no error
// raised.
QJsonObject parse(const QByteArray& data)
{
    return QJsonDocument::fromJson(data).object();
}

// "server/name" per login in map order, "*" after a flagged one.
QStringList loginsOf(const SecureSettings& record)
{
    QStringList result;
    // The text is built from the login itself, not from its map key; the key decides just the
    // position in the list.
    for (const LoginCredentials& login : record.credentials)
        result << login.serverId() + "/" + login.accountName() + (login.biometric() ? "*" : "");
    return result;
}

// Gives "id=key" parts in ascending id order, the order of the map: ids 9 and -3 become
// "-3=k-3,9=k9". An empty map gives an empty string.
QString keysOf(const SecureSettings& record)
{
    QStringList parts;
    for (auto it = record.localKeys.constBegin(); it != record.localKeys.constEnd(); ++it)
        parts << QString::number(it.key()) + "=" + it.value();
    return parts.join(',');
}

SecureSettings withKeys(qint64 ts, const QMap<int, QString>& keys)
{
    SecureSettings record;
    record.ts = ts;
    record.localKeys = keys;
    return record;
}

} // namespace

// QtTest runs a slot once for each row of the table filled by the slot of the same name with
// "_data" added, and runs init before each of these rows.
class TestSecureSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { testsupport::installLogCollector(); }
    void init()
    {
        SecureSettings::version_mismatch_reported = true; // only the version test wants it
        // Drops what was logged earlier. Left in place, those lines would upset the exact count of
        // parse failures in loadAndRepair.
        takeLog();
    }

    void loginJsonForm_data()
    {
        QTest::addColumn<QString>("dsec");
        QTest::addColumn<bool>("biometric");
        QTest::addColumn<QByteArray>("expected");
        // A null password is still written, as an empty string, while a null second factor leaves
        // its member out altogether.
        QTest::newRow("no second factor: no dsec")
            << QString() << false
            << QByteArray("{\"biometric\":false,\"name\":\"ann\",\"pw\":\"\",\"server\":\"s1\"}");
        QTest::newRow("second factor and flag")
            << "ab12" << true
            << QByteArray("{\"biometric\":true,\"dsec\":\"ab12\",\"name\":\"ann\",\"pw\":\"\","
                          "\"server\":\"s1\"}");
    }
    void loginJsonForm()
    {
        QFETCH(QString, dsec);
        QFETCH(bool, biometric);
        QFETCH(QByteArray, expected);
        LoginCredentials login("s1", "ann", QString(), dsec);
        login.setBiometric(biometric);
        // Compared as parsed objects, so the order of members in the expected text does not
        // matter.
        QCOMPARE(login.toJsonObject(), parse(expected));
        LoginCredentials back;
        QVERIFY(back.loadJsonObject(login.toJsonObject()));
        // QString compares null and empty as equal, so the row without dsec accepts either here.
        QCOMPARE(back.doubleSecValue(), dsec);
        QCOMPARE(back.biometric(), biometric);
        QVERIFY(back.errorMsg().isEmpty());
    }

    // Apart from the empty object, each row has a single fault, so the message can be tied to one
    // member. The members dsec and biometric may be absent, as the good load at the end of the
    // test shows, but have to be of the right type when present.
    void loginLoadIsAllOrNothing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("no members") << QByteArray("{}") << "json object is empty";
        QTest::newRow("no server")
            << QByteArray("{\"name\":\"n\",\"pw\":\"p\"}") << "json object: missing key: 'server'";
        QTest::newRow("name not a string")
            << QByteArray("{\"server\":\"s\",\"name\":5,\"pw\":\"p\"}")
            << "json object: key 'name': value is not a string";
        QTest::newRow("no pw") << QByteArray("{\"server\":\"s\",\"name\":\"n\"}")
                               << "json object: missing key: 'pw'";
        QTest::newRow("dsec not a string")
            << QByteArray("{\"server\":\"s\",\"name\":\"n\",\"pw\":\"p\",\"dsec\":1}")
            << "json object: key 'dsec': value is not a string";
        QTest::newRow("biometric not a boolean")
            << QByteArray("{\"server\":\"s\",\"name\":\"n\",\"pw\":\"p\",\"biometric\":\"yes\"}")
            << "json object: key 'biometric': value is not a boolean";
    }
    void loginLoadIsAllOrNothing()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        // Starts with recognisable values in all four strings, so that a load which stored the
        // server and then failed on pw would be noticed.
        LoginCredentials login("old-server", "old-name", "old-pw", "old-dsec");
        QVERIFY(!login.loadJsonObject(parse(json)));
        QCOMPARE(login.errorMsg(), error);
        QCOMPARE(login.serverId(), QString("old-server"));
        QCOMPARE(login.accountName(), QString("old-name"));
        QCOMPARE(login.pw(), QString("old-pw"));
        QCOMPARE(login.doubleSecValue(), QString("old-dsec"));
        // The same object is loaded again after its failure: success has to clear the old message,
        // and the absent dsec has to replace "old-dsec" with an empty value instead of leaving it.
        QVERIFY(login.loadJsonObject(parse("{\"server\":\"s\",\"name\":\"n\",\"pw\":\"p\"}")));
        QVERIFY(login.errorMsg().isEmpty());
        QCOMPARE(login.doubleSecValue(), QString());
    }

    void combinedItemRoundTrip()
    {
        SecureSettings record;
        record.ts = 4102444800; // 2100-01-01: beyond the 32-bit range
        // Logins and keys are inserted out of order, so the order checked below must come from the
        // maps and not from the insertion.
        record.credentials.insert({ "s2", "bob" }, LoginCredentials("s2", "bob", "aa", "bb"));
        record.credentials.insert({ "s1", "zed" }, LoginCredentials("s1", "zed", "cc", QString()));
        record.credentials.insert({ "s1", "Ann" }, LoginCredentials("s1", "Ann", "", QString()));
        record.localKeys.insert(9, "k9");
        record.localKeys.insert(-3, "k-3");

        // With false the local keys go into the JSON and the second part of the item stays empty;
        // with true they go into that second part.
        const KeychainItem item = SecureSettings::toKeychainItem(record, false);
        QVERIFY(item.second.isEmpty());
        // None of the values holds a space, so a space or line break here could only come from
        // indented JSON.
        QVERIFY(!item.first.contains(' ') && !item.first.contains('\n'));
        const QJsonObject object = parse(item.first);
        QCOMPARE(object.value("version").toInteger(), 2);
        // toInteger reads 64 bits; toInt would return its default of 0 for this number.
        QCOMPARE(object.value("ts").toInteger(), 4102444800LL);
        // Map order: server id, then account name, by UTF-16 code units ("A" < "z").
        QStringList order;
        for (const QJsonValue& v : object.value("uclist").toArray())
            order << v.toObject().value("server").toString() + "/"
                    + v.toObject().value("name").toString();
        QCOMPARE(order, QStringList({ "s1/Ann", "s1/zed", "s2/bob" }));
        QCOMPARE(object.value("localKeys").toArray(),
            QJsonArray({ QJsonObject({ { "id", -3 }, { "key", "k-3" } }),
                QJsonObject({ { "id", 9 }, { "key", "k9" } }) }));

        const SecureSettings back = SecureSettings::fromKeychainItem(item, false);
        QVERIFY(back.isValid());
        QCOMPARE(back.ts, record.ts);
        // This compares server, name and biometric flag only; the second factor is looked at
        // separately below.
        QCOMPARE(loginsOf(back), loginsOf(record));
        QCOMPARE(back.credentials.value({ "s2", "bob" }).doubleSecValue(), QString("bb"));
        QCOMPARE(keysOf(back), QString("-3=k-3,9=k9"));
    }

    void separateItemKeepsLocalKeysOutOfJson()
    {
        SecureSettings record;
        record.credentials.insert({ "s", "n" }, LoginCredentials("s", "n", "p", QString()));
        // The last letter is two bytes in UTF-8, c3 a4, so the byte comparison below would fail if
        // the key were stored as Latin-1.
        record.localKeys.insert(4, QString::fromUtf8("k\xc3\xa4"));
        const KeychainItem item = SecureSettings::toKeychainItem(record, true);
        QVERIFY(!parse(item.first).contains("localKeys"));
        QCOMPARE(item.second.size(), 1);
        QCOMPARE(item.second.value("4"), QByteArray("k\xc3\xa4"));

        KeychainItem edited = item;
        // A name that is no number is expected to load under id 0, without making the record
        // invalid.
        edited.second.insert("notanumber", "zero");
        const SecureSettings back = SecureSettings::fromKeychainItem(edited, true);
        QVERIFY(back.isValid());
        QCOMPARE(keysOf(back), QString::fromUtf8("0=zero,4=k\xc3\xa4"));

        // An extra entry replaces a JSON key of the same id; the combined form ignores extras.
        KeychainItem both = SecureSettings::toKeychainItem(withKeys(0, { { 4, "json" } }), false);
        both.second.insert("4", "extra");
        QCOMPARE(keysOf(SecureSettings::fromKeychainItem(both, true)), QString("4=extra"));
        QCOMPARE(keysOf(SecureSettings::fromKeychainItem(both, false)), QString("4=json"));
    }

    void loadAndRepair_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("logins");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("biometricUser"); // "server/name" or empty
        QTest::addColumn<QStringList>("logged"); // lines that must appear

        // The password is "p" in each login built from this, which is what the last check of
        // loadAndRepair searches the log for.
        const QString L = "{\"server\":\"%1\",\"name\":\"%2\",\"pw\":\"p\",\"biometric\":%3}";
        auto login = [&](const char* s, const char* n, bool b) {
            return L.arg(s, n, b ? "true" : "false");
        };
        // The rest is put right after the closing bracket of uclist, so it has to begin with its
        // own comma.
        auto doc = [](const QStringList& logins, const QString& rest = QString()) {
            return QString("{\"version\":2,\"uclist\":[" + logins.join(',') + "]" + rest + "}")
                .toUtf8();
        };

        QTest::newRow("empty data: valid and empty") << QByteArray() << true << QStringList() << ""
                                                     << "" << QStringList();
        QTest::newRow("{}: refused by the document reader")
            << QByteArray("{}") << false << QStringList() << ""
            << "" << QStringList({ "Failed to parse JSON: json document is an empty object" });
        QTest::newRow("not JSON") << QByteArray("pw=secret") << false << QStringList() << ""
                                  << "" << QStringList();
        QTest::newRow("uclist not an array")
            << QByteArray("{\"uclist\":{}}") << false << QStringList() << ""
            << ""
            << QStringList({ "Failed to parse JSON: json object: key 'uclist': value is not a json "
                             "array" });
        QTest::newRow("version not a number")
            << QByteArray("{\"version\":\"2\",\"uclist\":[]}") << false << QStringList() << ""
            << "" << QStringList();
        QTest::newRow("login element not an object") << doc({ "7" }) << false << QStringList() << ""
                                                     << "" << QStringList();
        // A failed load keeps what it read before the fault, unlike the load of a single login. A
        // caller therefore has to ask isValid() and not whether the record is empty.
        QTest::newRow("login without server fails the load, earlier logins stay")
            << doc({ login("s", "a", false), "{\"name\":\"n\",\"pw\":\"p\"}" }) << false
            << QStringList({ "s/a" }) << ""
            << "" << QStringList({ "Failed to parse JSON: json object: missing key: 'server'" });
        // An empty id is present and is a string, so the login passes the JSON reader and is
        // dropped afterwards; a missing id, as in the row above, fails the whole load.
        QTest::newRow("empty server id: login dropped, load succeeds")
            << doc({ login("", "a", false), login("s", "b", false) }) << true
            << QStringList({ "s/b" }) << ""
            << ""
            << QStringList(
                   { "SecureSettings::loadJsonObject: missing server ID or account name - dropping "
                     "a record" });
        QTest::newRow("same login twice: the later wins")
            << doc({ login("s", "a", false), login("s", "a", true) }) << true
            << QStringList({ "s/a*" }) << ""
            << "s/a" << QStringList();
        QTest::newRow("localKeys not an array: no keys, still valid")
            << doc({}, ",\"localKeys\":\"x\"") << true << QStringList() << ""
            << "" << QStringList();
        // The key with id 1 was read before the broken element and stays in the invalid record.
        QTest::newRow("local key without key fails")
            << doc({}, ",\"localKeys\":[{\"id\":1,\"key\":\"a\"},{\"id\":2}]") << false
            << QStringList() << "1=a"
            << "" << QStringList({ "Failed to parse JSON: json object: missing key: 'key'" });
        QTest::newRow("local keys: the later of one id wins")
            << doc({}, ",\"localKeys\":[{\"id\":1,\"key\":\"a\"},{\"id\":1,\"key\":\"b\"}]") << true
            << QStringList() << "1=b"
            << "" << QStringList();
        // The login at index 0 is flagged but has no name, so it is dropped. Exactly one other is
        // left, at index 1, and it gets the flag although its own JSON says false: hence "s/b*".
        QTest::newRow("two logins, the flagged one broken: flag moves to the other")
            << doc({ login("s", "", true), login("s", "b", false) }) << true
            << QStringList({ "s/b*" }) << ""
            << "s/b"
            << QStringList({ "SecureSettings::loadJsonObject: attempting recovery", "Idx: 1",
                   "SecureSettings::loadJsonObject: loaded biometric user as the other user" });
        // The replacement empties the name of the first login; "biometric" is not hit, because no
        // quote follows its b. The flagged login at index 1 has no server, and the one at index 0
        // cannot take over the flag, so the record ends up empty but valid.
        QTest::newRow("two logins, both broken")
            << doc({ login("s", "b", false).replace("\"b\"", "\"\""), login("", "a", true) })
            << true << QStringList() << ""
            << ""
            << QStringList(
                   { "Idx: 0", "SecureSettings::loadJsonObject: The other record is also broken" });
        // With two sound logins left there is no single candidate for the flag, so neither gets it
        // and biometric use is off.
        QTest::newRow("three logins, the flagged one broken: irrecoverable")
            << doc({ login("s", "a", false), login("s", "", true), login("s", "c", false) }) << true
            << QStringList({ "s/a", "s/c" }) << ""
            << ""
            << QStringList(
                   { "SecureSettings::loadJsonObject: missing account name or server id for "
                     "biometric user - irrecoverable, disabling" });
        QTest::newRow("two flagged logins: both kept, the last named")
            << doc({ login("s", "a", true), login("s", "b", true) }) << true
            << QStringList({ "s/a*", "s/b*" }) << ""
            << "s/b" << QStringList({ "SecureSettings::loadJsonObject: multiple biometric users" });
    }
    void loadAndRepair()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(QStringList, logins);
        QFETCH(QString, keys);
        QFETCH(QString, biometricUser);
        QFETCH(QStringList, logged);

        const SecureSettings record = SecureSettings::fromKeychainItem({ json, {} }, false);
        // Taken right after the load, before anything else can add lines.
        const QStringList log = takeLog();
        QCOMPARE(record.isValid(), valid);
        QCOMPARE(loginsOf(record), logins);
        QCOMPARE(keysOf(record), keys);
        QCOMPARE(record.biometricEnabled, !biometricUser.isEmpty());
        // For a row without a biometric user this compares two empty strings; what counts there is
        // the biometricEnabled check above.
        QCOMPARE(biometricUser.isEmpty()
                ? QString()
                : record.biometricServerId + "/" + record.biometricAccountName,
            biometricUser);
        // Whole lines have to match, but the log may hold others besides those listed.
        for (const QString& line : logged)
            QVERIFY2(log.contains(line), qPrintable(line + " not in: " + log.join(" | ")));
        // This also covers the invalid rows that list no message: each must log exactly one parse
        // failure.
        if (!valid)
            QCOMPARE(log.filter("Failed to parse JSON: ").size(), 1);
        // The password must not reach the log. Searching with the quotes avoids hits on the letter
        // p in ordinary words.
        QVERIFY(!log.join('\n').contains("\"p\""));
    }

    void versionMismatchIsReportedOncePerProcess()
    {
        // Undoes what init set, so that the first load below may warn. Both loads succeed despite
        // version 1, and the second has to stay silent, which leaves one line in all.
        SecureSettings::version_mismatch_reported = false;
        const QByteArray v1 = "{\"version\":1,\"uclist\":[]}";
        QVERIFY(SecureSettings::fromKeychainItem({ v1, {} }, false).isValid());
        QVERIFY(SecureSettings::fromKeychainItem({ v1, {} }, false).isValid());
        const QStringList warnings
            = takeLog().filter("SecureSettings::loadJsonObject: loaded version");
        QCOMPARE(warnings,
            QStringList({ "SecureSettings::loadJsonObject: loaded version = 1, expected = 2" }));
    }

    void multipleBiometricUsersAreWrittenWithCriticalLine()
    {
        SecureSettings record;
        LoginCredentials a("s", "a", "", ""), b("s", "b", "", "");
        a.setBiometric(true);
        b.setBiometric(true);
        record.credentials.insert({ "s", "a" }, a);
        record.credentials.insert({ "s", "b" }, b);
        // Writing reports the conflict but does not settle it: both logins keep their flag in the
        // JSON.
        const QJsonObject object = record.toJsonObject(false);
        QVERIFY(takeLog().contains("SecureSettings::toJsonObject: multiple biometric users"));
        for (const QJsonValue& v : object.value("uclist").toArray())
            QVERIFY(v.toObject().value("biometric").toBool());
    }

    // Id 1 is in both records with different values, so the timestamps decide it; ids 2 and 3 are
    // in one record each and have to reach the other whatever the timestamps are.
    void merge_data()
    {
        QTest::addColumn<qint64>("tsA");
        QTest::addColumn<qint64>("tsB");
        QTest::addColumn<QString>("expected"); // both records afterwards
        QTest::newRow("b newer") << qint64(100) << qint64(200) << "1=b1,2=a2,3=b3";
        QTest::newRow("a newer") << qint64(200) << qint64(100) << "1=a1,2=a2,3=b3";
        QTest::newRow("equal: the first argument wins")
            << qint64(5) << qint64(5) << "1=a1,2=a2,3=b3";
        // Cut to a signed 32-bit number, 4102444800 would become -192522496 and look older than
        // 1700000000, and a1 would win.
        QTest::newRow("after 2038 is newer than before")
            << qint64(1700000000) << qint64(4102444800) << "1=b1,2=a2,3=b3";
    }
    void merge()
    {
        QFETCH(qint64, tsA);
        QFETCH(qint64, tsB);
        QFETCH(QString, expected);
        SecureSettings a = withKeys(tsA, { { 1, "a1" }, { 2, "a2" } });
        SecureSettings b = withKeys(tsB, { { 1, "b1" }, { 3, "b3" } });
        // Put into one record only, to show that a merge moves keys but not logins.
        a.credentials.insert({ "s", "x" }, LoginCredentials("s", "x", "pa", ""));
        // Both arguments are changed in place and end with the same keys, while each keeps its own
        // timestamp.
        SecureSettings::merge(a, b);
        QCOMPARE(keysOf(a), expected);
        QCOMPARE(keysOf(b), expected);
        QCOMPARE(a.ts, tsA);
        QCOMPARE(b.ts, tsB);
        QCOMPARE(a.credentials.size(), 1);
        QVERIFY(b.credentials.isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSecureSettings)
#include "tst_securesettings.moc"
