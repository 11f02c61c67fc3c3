/*
 * Checks how AppConfig answers a read: with the value stored through OrbSettings under the global
 * or the per-user name, or else with the default set by init(). The settings file and the session
 * identity provider are shared by all AppConfig objects of the process, so both are reset before
 * each test. Several tests look past AppConfig, at OrbSettings or the file itself, to see under
 * which name and in what form a value was stored.
 */
#include "core/appconfig.h"
#include "core/orbsettings.h"

#include "configtestsupport.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <QtTest>

class TestAppConfig : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;

    // The provider is static, so it serves every AppConfig object. It is called after this
    // function has returned, hence the captures by value.
    static void setSession(const QString& prefix, const QString& user)
    {
        AppConfig::setSessionIdentityProvider([prefix, user]() {
            return AppConfig::SessionIdentity { prefix, user };
        });
    }

private slots:
    // Runs once, ahead of the first init(), which already opens the settings and must find the
    // private home in place.
    void initTestCase() { _home = configtest::isolateHome(QStringLiteral("appconfig-test")); }

    // Qt Test calls this before each test function and again before each data row, so no row sees
    // what another stored.
    void init()
    {
        OrbSettings::open()->clear();
        AppConfig::setSessionIdentityProvider(nullptr);
    }

    // The expected variants carry the type as well as the value: "false" for the last dark mode is
    // a string, and the rotation time is a qint64, so a plain 0 would not match.
    void builtInDefaultsHaveTheirTypes_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("folder template")
            << "app/default_folder_name" << QVariant(QStringLiteral("${HOME}/${FOLDER_NAME}"));
        QTest::newRow("mail warning") << "ui/show_mail_in_warning" << QVariant(true);
        // A variant holding an empty string, which is not the same as the invalid QVariant()
        // expected for a key without a default.
        QTest::newRow("last stage") << "app/last_stage" << QVariant(QString());
        QTest::newRow("delete warning") << "ui/show_delete_files_warning" << QVariant(true);
        QTest::newRow("lock expiration") << "login/lockExpiration" << QVariant(QDateTime());
        QTest::newRow("dark mode last")
            << "app/dark_mode_last" << QVariant(QStringLiteral("false"));
        QTest::newRow("dark mode option") << "app/dark_mode_option" << QVariant(0);
        QTest::newRow("auto login") << "app/auto_login" << QVariant(false);
        QTest::newRow("check updates") << "app/check_updates" << QVariant(true);
        QTest::newRow("sync interval") << "app/sync_interval_minutes" << QVariant(15);
        QTest::newRow("start minimized") << "app/start_minimized" << QVariant(false);
        QTest::newRow("save username") << "account/save_username" << QVariant(false);
        QTest::newRow("save password") << "account/save_password" << QVariant(false);
        QTest::newRow("saved username") << "account/saved_username" << QVariant(QString());
        QTest::newRow("biometric user") << "app/biometric_login_user" << QVariant(QString());
        QTest::newRow("biometric") << "app/biometric_login" << QVariant(false);
        QTest::newRow("db rotation") << "app/last_db_rotation_timestamp" << QVariant(qint64(0));
        QTest::newRow("auto start") << "app/auto_start" << QVariant(false);
        QTest::newRow("language") << "ui/language" << QVariant(QStringLiteral("en-GB"));
        QTest::newRow("sync on start") << "app/sync_on_start_up" << QVariant(false);
        QTest::newRow("no default") << "app/last_version" << QVariant();
    }
    void builtInDefaultsHaveTheirTypes()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        AppConfig config;
        config.init();
        // The table's 21 rows less "no default". A new built-in default changes this number and
        // the 21 expected in the test of the extras.
        QCOMPARE(config.defaults().size(), 20);
        const QVariant value = config.getProperty(key);
        // Compared separately because QVariant's equality converts between numeric types: an int 0
        // equals a qint64 0.
        QCOMPARE(value.metaType(), expected.metaType());
        QCOMPARE(value, expected);
    }

    void storedValueReplacesTheDefaultAcrossSettingsObjects()
    {
        AppConfig config;
        config.init();
        QCOMPARE(config.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(15));
        config.setProperty(QStringLiteral("app/sync_interval_minutes"), 30);
        QCOMPARE(config.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(30));
        // Stored at once, with its type, where every other settings object sees it.
        QCOMPARE(
            OrbSettings::open()->value(QStringLiteral("app/sync_interval_minutes")), QVariant(30));
        // A second object has only the shared store to read from, so 30 here cannot come from
        // something the first one remembers.
        AppConfig other;
        other.init();
        QCOMPARE(other.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(30));
    }

    // The key's default is a bool, yet a stored string comes back as a string: the default's type
    // is not forced on the stored value.
    void storedValueIsReturnedUnconverted()
    {
        AppConfig config;
        config.init();
        config.setProperty(QStringLiteral("app/check_updates"), QStringLiteral("no"));
        const QVariant value = config.getProperty(QStringLiteral("app/check_updates"));
        QCOMPARE(value.typeId(), int(QMetaType::QString));
        QCOMPARE(value.toString(), QStringLiteral("no"));
        // For an absent key the caller's own fallback is returned, here 4.
        QCOMPARE(config.getQSettingsProperty(QStringLiteral("app/absent"), 4, true), QVariant(4));
    }

    // A value of a newer build under a known key: the default, and the file keeps the value.
    void entryThisBuildCannotReadGivesTheDefault()
    {
        // Kept as bytes so that the same text can be searched for in the file afterwards.
        const QByteArray future = R"({"type": "duration", "value": "PT30M"})";
        {
            // The block closes the file, which writes out its buffer before AppConfig reads it.
            QFile file(OrbSettings::fileName());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(R"({"format":"orb-settings","version":1,"values":{
                "app/sync_interval_minutes": )"
                + future + "}}");
        }
        AppConfig config;
        config.init();
        QCOMPARE(config.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(15));
        // Storing another key writes the file anew. The unreadable entry must come through that
        // with the same bytes, blanks included.
        config.setProperty(QStringLiteral("app/check_updates"), false);
        QFile file(OrbSettings::fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\"app/sync_interval_minutes\": " + future));
    }

    // The name is "user/", the prefix, "/", the user, "/" and the key. With no provider the prefix
    // and user are empty, which leaves the three slashes of "user///app/auto_start".
    void perUserNamesFollowTheSession_data()
    {
        QTest::addColumn<bool>("withProvider");
        QTest::addColumn<QString>("expected");
        QTest::newRow("session with server and user")
            << true << "user/PROD/alice@corvale.example/app/auto_start";
        QTest::newRow("no session yet") << false << "user///app/auto_start";
    }
    void perUserNamesFollowTheSession()
    {
        QFETCH(bool, withProvider);
        QFETCH(QString, expected);
        if (withProvider) {
            setSession(QStringLiteral("PROD"), QStringLiteral("alice@corvale.example"));
        }
        AppConfig config;
        config.init();
        // The second argument selects the scope: false gives the per-user name, true the plain
        // key.
        QCOMPARE(config.getName(QStringLiteral("app/auto_start"), false), expected);
        QCOMPARE(config.getName(QStringLiteral("app/auto_start"), true),
            QStringLiteral("app/auto_start"));

        // Per-user read with nothing stored: the plain key's default.
        QCOMPARE(config.getProperty(QStringLiteral("app/auto_start"), false), QVariant(false));
        // Goes to the per-user name only. The plain key stays absent from the store, so the global
        // read at the end still gives the default, false.
        config.setProperty(QStringLiteral("app/auto_start"), true, false);
        auto settings = OrbSettings::open();
        QCOMPARE(settings->value(expected), QVariant(true));
        QVERIFY(!settings->contains(QStringLiteral("app/auto_start")));
        QCOMPARE(config.getProperty(QStringLiteral("app/auto_start"), false), QVariant(true));
        QCOMPARE(config.getProperty(QStringLiteral("app/auto_start"), true), QVariant(false));
    }

    void perUserNameUsesTheCallingThreadsSession()
    {
        // Uses the calling thread's name as the user, so the resulting key shows on which thread
        // the provider ran.
        AppConfig::setSessionIdentityProvider([]() {
            return AppConfig::SessionIdentity { QStringLiteral("P"),
                QThread::currentThread()->objectName() };
        });
        QThread::currentThread()->setObjectName(QStringLiteral("main"));
        AppConfig config;
        config.init();
        QString workerName;
        QThread* worker = QThread::create([&]() {
            QThread::currentThread()->setObjectName(QStringLiteral("worker"));
            workerName = config.getName(QStringLiteral("k"), false);
        });
        worker->start();
        // Once the wait has succeeded, workerName can be read without a lock, and the locals
        // captured by reference have outlived the thread's use of them.
        QVERIFY(worker->wait(60000));
        delete worker;
        QCOMPARE(workerName, QStringLiteral("user/P/worker/k"));
        // Asked after the worker's call, so an identity remembered from that call would show up
        // here as "worker".
        QCOMPARE(config.getName(QStringLiteral("k"), false), QStringLiteral("user/P/main/k"));
    }

    void clearRemovesOnlyGlobalKeys()
    {
        setSession(QStringLiteral("PROD"), QStringLiteral("bob"));
        AppConfig config;
        config.init();
        config.setProperty(QStringLiteral("net/proxy_user"), QStringLiteral("global"));
        // Stored as "user/PROD/bob/net/proxy_user", beside the global entry of the same key.
        config.setProperty(QStringLiteral("net/proxy_user"), QStringLiteral("personal"), false);
        config.setProperty(QStringLiteral("net/proxy_url"), QStringLiteral("http://proxy.example"));
        config.setProperty(QStringLiteral("state/a/b"), 1);
        config.setProperty(QStringLiteral("state/c"), 2);

        // The list takes single keys and groups: "state" removes both "state/a/b" and "state/c",
        // while "net/proxy_url" stays because only its neighbour is named.
        config.clear({ QStringLiteral("net/proxy_user"), QStringLiteral("state") });
        QCOMPARE(config.getProperty(QStringLiteral("net/proxy_user")), QVariant());
        QCOMPARE(config.getProperty(QStringLiteral("net/proxy_user"), false),
            QVariant(QStringLiteral("personal")));
        QCOMPARE(config.getProperty(QStringLiteral("net/proxy_url")),
            QVariant(QStringLiteral("http://proxy.example")));
        QVERIFY(!OrbSettings::open()->contains(QStringLiteral("state/a/b")));
        QVERIFY(!OrbSettings::open()->contains(QStringLiteral("state/c")));
    }

    // Of the two extras one replaces a built-in default and one adds a key, so the count goes from
    // 20 to 21. Calling init() again without extras drops both: the interval is back at 15 and the
    // added key has no default.
    void extrasReplaceBuiltInDefaultsAndASecondInitStartsAgain()
    {
        AppConfig config;
        config.init({ { QStringLiteral("app/sync_interval_minutes"), 5 },
            { QStringLiteral("app/decrypt_when_offline"), true } });
        QCOMPARE(config.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(5));
        QCOMPARE(config.getProperty(QStringLiteral("app/decrypt_when_offline")), QVariant(true));
        QCOMPARE(config.defaults().size(), 21);

        config.init();
        QCOMPARE(config.getProperty(QStringLiteral("app/sync_interval_minutes")), QVariant(15));
        QCOMPARE(config.getProperty(QStringLiteral("app/decrypt_when_offline")), QVariant());
    }

    void usableAsTheInterface()
    {
        AppConfig config;
        config.init();
        // The calls below leave out the scope, so they must compile against the interface's own
        // declarations, not those of AppConfig.
        IAppConfig& settings = config;
        // Beyond the range of a 32-bit int (2147483647), so a narrowing on the way to the store
        // and back would change the value.
        settings.setProperty(
            QStringLiteral("app/last_db_rotation_timestamp"), qint64(1719230000123LL));
        const QVariant value
            = settings.getProperty(QStringLiteral("app/last_db_rotation_timestamp"));
        QCOMPARE(value.typeId(), int(QMetaType::LongLong));
        QCOMPARE(value.toLongLong(), 1719230000123LL);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_appconfig.moc"
