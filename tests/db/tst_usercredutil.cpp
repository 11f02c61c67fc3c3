/*
 * Exercises the credential store through its facade, with a keychain held in memory that counts
 * calls and can be told to fail. Each call on the facade loads the whole record, changes one login
 * in it and stores it back if something changed; the tests then parse the stored JSON themselves
 * to check the format. init() gives each test an empty keychain, new settings and a facade built
 * on the two. The last test goes to a real Secret Service instead and is skipped where none is
 * announced.
 */
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "crypto/scsetting.h"
#include "crypto/settingskeystore.h"
#include "db/keychainexception.h"
#include "db/keychainutil.h"
#include "db/usercredutil.h"

#include "fakeappconfig.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "logcollector.h"

#include <functional>
#include <stdexcept>

namespace {

using testsupport::takeLog;

// The keychain item in memory: the JSON as the real back end would write it.
class MemoryKeychain : public IKeychainUtil
{
public:
    // Empty means that there is no item yet.
    QByteArray data;
    // Both counters go up before the error check, so they count attempts, failed ones included.
    int stores = 0;
    int loads = 0;
    // Any value but 0 makes store() return it and leave data as it was.
    int storeError = 0;
    // Any value but 0 makes load() throw a KeychainException with this code.
    int loadError = 0;
    // The keys of all calls in order, whether they store, load or remove.
    QStringList keys;

    int store(const QString& key, SecureSettings& record, bool touchTimestamp) override
    {
        keys << key;
        ++stores;
        // The record is passed by reference, so the caller's copy gets the new time too, even if
        // the store then fails.
        if (touchTimestamp)
            record.ts = QDateTime::currentSecsSinceEpoch();
        if (storeError)
            return storeError;
        // Only the first half of the pair is kept. load() hands an empty second half back, with
        // the same flag, so the two must be changed together.
        data = SecureSettings::toKeychainItem(record, false).first;
        return 0;
    }
    SecureSettings load(const QString& key) override
    {
        keys << key;
        ++loads;
        if (loadError)
            throw KeychainException(loadError, "Error while reading key " + key);
        return SecureSettings::fromKeychainItem({ data, {} }, false);
    }
    int remove(const QString& key) override
    {
        keys << key;
        data.clear();
        return 0;
    }

    // The login object of the stored JSON, or an empty object.
    QJsonObject login(const QString& server, const QString& name) const
    {
        // Parses the JSON directly and not through SecureSettings, so an error in that class
        // cannot hide itself. Empty data gives an empty list here, and so an empty object.
        const QJsonArray list = QJsonDocument::fromJson(data).object().value("uclist").toArray();
        for (const QJsonValue& v : list) {
            const QJsonObject o = v.toObject();
            if (o.value("server").toString() == server && o.value("name").toString() == name)
                return o;
        }
        return QJsonObject();
    }
    // Counts the logins of all servers; 0 when there is no item.
    int loginCount() const
    {
        return QJsonDocument::fromJson(data).object().value("uclist").toArray().size();
    }
};

// Turns the outcome of a call into text that fits a data column. Only std::invalid_argument is
// caught; any other exception passes through and fails the test.
QString thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no exception");
}

} // namespace

class TestUserCredUtil : public QObject
{
    Q_OBJECT
private:
    // A member, so the folder lasts as long as the test object and is removed with it.
    QTemporaryDir keyFolder;
    // Shared with the facade, so a test can look into the keychain or set an error while the
    // facade uses it.
    QSharedPointer<MemoryKeychain> memory;
    // Owned by this class: init() deletes the one of the round before, and cleanupTestCase() the
    // last one.
    FakeAppConfig* settings = nullptr;
    UserCredUtil creds;

    // A stored record with A (biometric) and B.
    void seedTwoUsers()
    {
        SecureSettings record;
        LoginCredentials a("s1", "alice", Private::toScSetting("pa"), QString());
        // Set before the insert, because the container takes a copy and a later change to a would
        // not reach it.
        a.setBiometric(true);
        record.credentials.insert({ "s1", "alice" }, a);
        record.credentials.insert(
            { "s1", "bob" }, LoginCredentials("s1", "bob", Private::toScSetting("pb"), QString()));
        // Written past store(), so the counter stays at 0 and a test can expect exactly the stores
        // of its own call.
        memory->data = SecureSettings::toKeychainItem(record, false).first;
    }

private slots:
    void initTestCase()
    {
        testsupport::installLogCollector();
        // Points the key store at the temporary folder before any test encodes a value.
        SettingsKeyStore::setFolder(keyFolder.path());
        // Static, so it still exists after this method returns.
        static ConfigManager config;
        // The process id makes the name unique to this run. The keychain key is derived from it,
        // so parallel runs do not share an item. It has to be written before OrbConfig::init().
        config.writeValue("brand/appNameInternal",
            QStringLiteral("orb-cred-test-%1").arg(QCoreApplication::applicationPid()));
        OrbConfig::init(config);
    }

    void init()
    {
        memory.reset(new MemoryKeychain);
        delete settings;
        settings = new FakeAppConfig;
        // Must follow the two lines above it; otherwise the facade would go on with the keychain
        // and settings of the previous test.
        creds = UserCredUtil(memory, settings);
        // Empties the log, so a test finds only lines from its own calls.
        takeLog();
    }

    void cleanupTestCase() { delete settings; }

    void emptyArguments_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("thrown");
        const QStringList throwing = { "retrievePassword", "storePassword", "clearPassword",
            "storeDoubleSecValue", "clearDoubleSecValue", "removeUserCred" };
        // Gives three rows for each operation. The server is checked first, so with both arguments
        // empty the message is still "serverId empty".
        for (const QString& op : throwing) {
            QTest::newRow(qPrintable(op + " no server")) << op << ""
                                                         << "a"
                                                         << "serverId empty";
            QTest::newRow(qPrintable(op + " no account")) << op << "s"
                                                          << ""
                                                          << "accountName is empty";
            QTest::newRow(qPrintable(op + " neither")) << op << ""
                                                       << ""
                                                       << "serverId empty";
        }
        // Reading the second factor is the exception to the rule: empty arguments give an empty
        // string and no throw.
        QTest::newRow("retrieveDoubleSecValue no account: empty, no keychain")
            << "retrieveDoubleSecValue"
            << "s"
            << ""
            << "no exception";
        QTest::newRow("retrieveDoubleSecValue no server: empty, no keychain")
            << "retrieveDoubleSecValue"
            << ""
            << "a"
            << "no exception";
    }
    void emptyArguments()
    {
        QFETCH(QString, operation);
        QFETCH(QString, server);
        QFETCH(QString, account);
        QFETCH(QString, thrown);
        // Starts with a text no call returns, so an empty result proves that the call really
        // answered.
        QString result = "unset";
        const QString text = thrownText([&]() {
            if (operation == "retrievePassword")
                result = creds.retrievePassword(server, account);
            else if (operation == "storePassword")
                creds.storePassword(server, account, "pw");
            else if (operation == "clearPassword")
                creds.clearPassword(server, account);
            else if (operation == "storeDoubleSecValue")
                creds.storeDoubleSecValue(server, account, "v");
            else if (operation == "clearDoubleSecValue")
                creds.clearDoubleSecValue(server, account);
            else if (operation == "removeUserCred")
                creds.removeUserCred(server, account);
            else if (operation == "retrieveDoubleSecValue")
                result = creds.retrieveDoubleSecValue(server, account);
        });
        QCOMPARE(text, thrown);
        if (thrown == "no exception")
            QCOMPARE(result, QString());
        // The arguments are checked before the keychain is touched, in the throwing and the quiet
        // case alike.
        QCOMPARE(memory->loads, 0);
        QCOMPARE(memory->stores, 0);
    }

    void passwordIsStoredEncodedAndReadBack()
    {
        QCOMPARE(creds.retrievePassword("s1", "ann"), QString()); // no item yet
        QVERIFY(creds.storePassword("s1", "ann", "Secr3t!"));
        // The item's key is the internal application name followed by ".uclist".
        QCOMPARE(memory->keys.last(),
            QString("%1.uclist").arg(OrbConfig::instance()->appNameInternal()));
        QJsonObject login = memory->login("s1", "ann");
        QVERIFY(!login.isEmpty());
        const QString stored = login.value("pw").toString();
        // The stored form must differ from the plain text, and the next line shows that it can be
        // decoded to it again.
        QVERIFY(!stored.isEmpty() && stored != "Secr3t!");
        QCOMPARE(Private::fromScSetting(stored), QString("Secr3t!"));
        // A login without a second factor has no "dsec" entry at all, while "biometric" is written
        // even when it is false.
        QVERIFY(!login.contains("dsec"));
        QCOMPARE(login.value("biometric"), QJsonValue(false));
        // The time is set in store() only if the caller asks for it, so this also shows that
        // storePassword() does. Five seconds leave room for a slow machine.
        const qint64 ts = QJsonDocument::fromJson(memory->data).object().value("ts").toInteger();
        QVERIFY(qAbs(ts - QDateTime::currentSecsSinceEpoch()) < 5);
        QCOMPARE(creds.retrievePassword("s1", "ann"), QString("Secr3t!"));
        // An unknown account in an existing item gives an empty string, just as a missing item
        // does.
        QCOMPARE(creds.retrievePassword("s1", "other"), QString());

        // A second call replaces only "pw".
        QVERIFY(creds.storeDoubleSecValue("s1", "ann", "654321"));
        QVERIFY(creds.storePassword("s1", "ann", "n3w"));
        QCOMPARE(memory->loginCount(), 1);
        QCOMPARE(creds.retrievePassword("s1", "ann"), QString("n3w"));
        QCOMPARE(creds.retrieveDoubleSecValue("s1", "ann"), QString("654321"));
    }

    // The two secrets are cleared differently: the second factor loses its entry, while the
    // password becomes empty text. Either way the login stays in the list.
    void clearingKeepsTheLoginAndStoresOnlyWhenItExists()
    {
        QVERIFY(creds.storePassword("s1", "ann", "pw"));
        QVERIFY(creds.storeDoubleSecValue("s1", "ann", "777"));
        QVERIFY(memory->login("s1", "ann").contains("dsec"));
        QVERIFY(creds.clearDoubleSecValue("s1", "ann"));
        QVERIFY(!memory->login("s1", "ann").contains("dsec"));
        QCOMPARE(creds.retrieveDoubleSecValue("s1", "ann"), QString());
        QVERIFY(creds.clearPassword("s1", "ann"));
        QCOMPARE(memory->login("s1", "ann").value("pw").toString(), QString(""));
        QCOMPARE(memory->loginCount(), 1);

        const int stores = memory->stores;
        // Clearing what is not there counts as success and writes nothing, so the number of stores
        // must not move.
        QVERIFY(creds.clearPassword("s1", "nobody"));
        QVERIFY(creds.clearDoubleSecValue("s1", "nobody"));
        QCOMPARE(memory->stores, stores);
    }

    void secondFactorForNewLoginHasEmptyPassword()
    {
        // There is no login for this account yet, so the call has to create one.
        QVERIFY(creds.storeDoubleSecValue("s2", "zed", "123"));
        const QJsonObject login = memory->login("s2", "zed");
        QCOMPARE(login.value("pw").toString(), QString(""));
        QCOMPARE(Private::fromScSetting(login.value("dsec").toString()), QString("123"));
    }

    void setBiometric_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("enable");
        QTest::addColumn<QString>("flagged"); // stored logins with the flag, comma-joined
        QTest::addColumn<int>("logins");
        QTest::addColumn<QString>("logged");
        // At most one login carries the flag. Enabling bob takes it from alice, so "bob" alone is
        // expected and the number of logins stays 2.
        QTest::newRow("enable bob while alice is biometric")
            << "bob" << true << "bob" << 2
            << "UserCredUtil::setBiometric: deactivate biometric for server: \"s1\"";
        // The old flag is taken off first even when it belongs to the same account, so the log
        // line is the same as for bob.
        QTest::newRow("enable alice again")
            << "alice" << true << "alice" << 2
            << "UserCredUtil::setBiometric: deactivate biometric for server: \"s1\"";
        // Disabling also creates a missing login, which makes 3, and it leaves alice's flag alone.
        QTest::newRow("disable for an unknown login creates it unflagged")
            << "carol" << false << "alice" << 3
            << "UserCredUtil::setBiometric: missing credentials for biometric activation - "
               "creating new record";
        QTest::newRow("disable alice")
            << "alice" << false << "" << 2
            << "UserCredUtil::setBiometric: server: \"s1\" biometric: off";
    }
    void setBiometric()
    {
        QFETCH(QString, account);
        QFETCH(bool, enable);
        QFETCH(QString, flagged);
        QFETCH(int, logins);
        QFETCH(QString, logged);
        seedTwoUsers();
        QVERIFY(creds.setBiometric("s1", account, enable));
        // Taking the flag from one login and giving it to another goes into a single store, so no
        // state in between is ever saved.
        QCOMPARE(memory->stores, 1);
        QStringList names;
        // The names are checked in a fixed order, so the joined text can be compared directly with
        // the expected one.
        for (const char* name : { "alice", "bob", "carol" }) {
            if (memory->login("s1", name).value("biometric").toBool())
                names << name;
        }
        QCOMPARE(names.join(','), flagged);
        QCOMPARE(memory->loginCount(), logins);
        QVERIFY2(takeLog().contains(logged), qPrintable(logged));
        // Reads the flag back through the facade. With no flagged login the result is disabled,
        // with empty account and server.
        const BiometricSettings bio = creds.retrieveBiometricSettings();
        QCOMPARE(bio.enabled, !flagged.isEmpty());
        QCOMPARE(bio.accountName, flagged);
        QCOMPARE(bio.serverId, flagged.isEmpty() ? QString() : QString("s1"));
    }

    void removeUserCred_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("offered"); // the biometric user offered for the next login
        QTest::addColumn<int>("logins");
        // With alice gone no biometric user is left, so nothing is offered and the settings stay
        // unset.
        QTest::newRow("the biometric user") << "alice" << true << false << 1;
        // Removing bob leaves alice flagged, so she is offered for the next login.
        QTest::newRow("another user") << "bob" << true << true << 1;
        // Nothing is stored for an unknown user, yet the offer is still written, because it
        // depends on who is flagged and not on what was removed.
        QTest::newRow("an unknown user") << "nobody" << false << true << 2;
    }
    void removeUserCred()
    {
        QFETCH(QString, account);
        QFETCH(bool, stored);
        QFETCH(bool, offered);
        QFETCH(int, logins);
        seedTwoUsers();
        QVERIFY(creds.removeUserCred("s1", account));
        QCOMPARE(memory->stores, stored ? 1 : 0);
        QCOMPARE(memory->loginCount(), logins);
        QVERIFY(memory->login("s1", account).isEmpty());
        // The offer consists of three settings written together: both save flags and alice's name.
        // An invalid QVariant means that the setting was never written.
        QCOMPARE(
            settings->getProperty("account/save_username"), offered ? QVariant(true) : QVariant());
        QCOMPARE(settings->getProperty("account/saved_username"),
            offered ? QVariant("alice") : QVariant());
        QCOMPARE(
            settings->getProperty("account/save_password"), offered ? QVariant(true) : QVariant());
        QCOMPARE(takeLog().contains("UserCredUtil::removeUserCred: storing"), stored);
    }

    void removeOfUnknownUserWithoutBiometricChangesNothing()
    {
        QVERIFY(creds.storePassword("s1", "ann", "pw"));
        const QByteArray before = memory->data;
        QVERIFY(creds.removeUserCred("s1", "nobody"));
        // The one store is that of storePassword() above, so the removal added none.
        QCOMPARE(memory->stores, 1);
        QCOMPARE(memory->data, before);
        // Without a flagged login there is nobody to offer, so the settings are not touched at
        // all.
        QCOMPARE(settings->writes, 0);
    }

    // The mend: a store that fails is reported to the caller and logged.
    void failedStoreIsReportedAndLogged()
    {
        memory->storeError = 4;
        QVERIFY(!creds.storePassword("s1", "ann", "pw"));
        QVERIFY(!creds.setBiometric("s1", "ann", true));
        // Succeeds although the keychain refuses to store: the failed calls above left no login
        // for ann, so no store is attempted.
        QVERIFY(creds.removeUserCred("s1", "ann")); // nothing to remove, nothing stored
        const QStringList log = takeLog();
        QVERIFY(log.contains("UserCredUtil::storePassword: storing the credentials failed, "
                             "error=4; the change is lost"));
        QVERIFY(log.contains("UserCredUtil::setBiometric: storing the credentials failed, "
                             "error=4; the change is lost"));
    }

    // A failed load is passed on as an exception and not taken for an empty item.
    void failedLoadReachesTheCaller()
    {
        memory->loadError = 5;
        try {
            creds.retrievePassword("s1", "ann");
            QFAIL("no exception");
        } catch (const KeychainException& e) {
            QCOMPARE(e.code(), 5);
        }
        try {
            // Storing starts with a load. If its failure were ignored, a record holding only this
            // login would replace all the others.
            creds.storePassword("s1", "ann", "pw");
            QFAIL("no exception");
        } catch (const KeychainException& e) {
            QCOMPARE(e.code(), 5);
        }
        QCOMPARE(memory->stores, 0);
    }

    void secretsNeverReachTheLog()
    {
        QVERIFY(creds.storePassword("s1", "ann", "Pa55-Secret"));
        QVERIFY(creds.storeDoubleSecValue("s1", "ann", "918273"));
        QCOMPARE(creds.retrievePassword("s1", "ann"), QString("Pa55-Secret"));
        QCOMPARE(creds.retrieveDoubleSecValue("s1", "ann"), QString("918273"));
        QVERIFY(creds.setBiometric("s1", "ann", true));
        QVERIFY(creds.removeUserCred("s1", "ann"));
        const QString encoded = Private::toScSetting("Pa55-Secret");
        const QString log = takeLog().join('\n');
        // Shows first that the log was collected; on an empty log the checks that follow would
        // pass without meaning anything.
        QVERIFY(log.contains("UserCredUtil::storePassword: server: \"s1\""));
        QVERIFY(!log.contains("Pa55-Secret"));
        QVERIFY(!log.contains("918273"));
        QVERIFY(!log.contains(encoded));
    }

    // The facade over the real keychain of the test session.
    void defaultFacadeWritesTheKeychainItem()
    {
        // The variable tells that the run has its own Secret Service; without it the test would
        // need or change the keychain of the desktop session.
        if (!qEnvironmentVariableIsSet("ORB_TEST_SECRET_SERVICE"))
            QSKIP("no Secret Service in this run (scripts/run-tests.sh starts one)");
        // Built without arguments, so it uses the real back end and not the one in memory.
        UserCredUtil real;
        const QString service = OrbConfig::instance()->appNameInternal();
        const QString key = OrbConfig::instance()->getKeychainKey();
        QVERIFY(real.storePassword("s9", "eve", "Real-Secret"));
        QProcess tool;
        // Looks the item up with an independent tool, by the attributes it was stored under: the
        // key as user and the application name as server.
        tool.start("secret-tool", { "lookup", "user", key, "server", service });
        QVERIFY(tool.waitForFinished(60000));
        // The secret is the JSON in Base64, so it has to be decoded before it can be parsed.
        const QByteArray json = QByteArray::fromBase64(tool.readAllStandardOutput());
        const QJsonArray list = QJsonDocument::fromJson(json).object().value("uclist").toArray();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).toObject().value("name").toString(), QString("eve"));
        QVERIFY(!json.contains("Real-Secret"));
        QCOMPARE(real.retrievePassword("s9", "eve"), QString("Real-Secret"));
        QVERIFY(real.removeUserCred("s9", "eve"));
        QCOMPARE(real.retrievePassword("s9", "eve"), QString());
        // removeUserCred() works on a login inside the item; the item itself is deleted here, so
        // the session keeps nothing of this test.
        KeychainUtil(service).remove(key);
    }
};

// Needs no display, only a QCoreApplication, whose process id initTestCase() uses.
QTEST_GUILESS_MAIN(TestUserCredUtil)
#include "tst_usercredutil.moc"
