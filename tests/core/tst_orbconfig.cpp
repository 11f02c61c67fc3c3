/*
 * Checks that brand and feature values are taken from a configuration tree, and pins down which
 * are fixed when OrbConfig is built and which are looked up at each call. A test builds a tree,
 * changes some values, constructs an OrbConfig on it and compares the getters. The file name
 * limits are read through static functions yet follow the latest construction, so they are state
 * shared by the tests. The singleton test needs a process in which nobody has called init()
 * before, and initTestCase must have redirected the home folder before paths are compared.
 */
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "core/orbsettings.h"

#include "configtestsupport.h"

#include <QSettings>
#include <QtTest>

class TestOrbConfig : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;

    // Gives each caller a newly read tree, so that overrides made in one test do not reach the
    // next. The leading colon names a Qt resource and not a file on disk.
    static ConfigManager embeddedTree()
    {
        ConfigManager tree;
        tree.readConfigFile(QStringLiteral(":/config.json"));
        return tree;
    }

private slots:
    void initTestCase()
    {
        // The member keeps the temporary folder alive for the whole run; QTemporaryDir removes it
        // when destroyed. The name passed here reappears in the expected paths below.
        _home = configtest::isolateHome(QStringLiteral("corvale-files"));
        OrbResources::init();
    }

    void brandValuesComeFromTheTree()
    {
        ConfigManager tree = embeddedTree();
        // Overriding the core version before construction shows that it is a value of its own:
        // coreVersion() follows to 9.9.9 while appVersion() stays 2.26.0.
        tree.writeValue(QStringLiteral("core/appVersion"), QStringLiteral("9.9.9"));
        OrbConfig config(tree);
        QCOMPARE(config.appName(), QStringLiteral("Corvale Files"));
        QCOMPARE(config.appNameInternal(), QStringLiteral("corvale-files"));
        QCOMPARE(config.domainReverse(), QStringLiteral("example.halvard"));
        QCOMPARE(config.appVersion(), QStringLiteral("2.26.0"));
        QCOMPARE(config.coreVersion(), QStringLiteral("9.9.9"));
        QCOMPARE(config.localSyncDirName(), QStringLiteral("Corvale Files"));
        QCOMPARE(config.apiVersion(), 1);
        QCOMPARE(config.brand(), QStringLiteral("halvard"));
        QCOMPARE(config.devStage(), QStringLiteral("RC1"));
        QCOMPARE(config.orgNameShort(), QStringLiteral("Halvard"));
        QCOMPARE(config.executable(), QStringLiteral("CorvaleFiles"));
        QCOMPARE(config.crashReportEmail(), QStringLiteral("support@halvard.example"));
        // Both key names are built on the internal name: "corvale-files" plus ".uclist", and plus
        // "_db.uclist" for the database.
        QCOMPARE(config.getKeychainKey(), QStringLiteral("corvale-files.uclist"));
        QCOMPARE(config.getDatabaseKey(), QStringLiteral("corvale-files_db.uclist"));
        QCOMPARE(OrbConfig::CLIENT_OS, 1);
        QCOMPARE(OrbConfig::OS_TYPE, QStringLiteral("osx"));
        QCOMPARE(OrbConfig::HalvardBrand, QStringLiteral("halvard"));
    }

    void emptyTreeGivesDefaults()
    {
        ConfigManager tree;
        OrbConfig config(tree);
        QCOMPARE(config.appName(), QString());
        QCOMPARE(config.apiVersion(), 0);
        // Unlike the application name, which is empty without a tree entry, the report address has
        // a fallback.
        QVERIFY(!config.crashReportEmail().isEmpty());
        QCOMPARE(config.areDeepLinksEnabled(), false);
        QCOMPARE(OrbConfig::maxFileNameLength(), 128);
        QCOMPARE(OrbConfig::maxDirNameLength(), 128);
        QCOMPARE(config.appConfig()->getProperty(QStringLiteral("app/decrypt_when_offline")),
            QVariant(false));
    }

    void fileLocationsFollowTheStandardPaths()
    {
        ConfigManager tree = embeddedTree();
        OrbConfig config(tree);
        const QString home = _home->path();
        // The three log locations go from a dot file in the home folder to the cache folder and
        // then to an organisation folder within it. getLogFile() must return the last of them.
        QCOMPARE(config.getV1LogFile(), home + QStringLiteral("/.corvale-files.log"));
        QCOMPARE(config.getV2LogFile(),
            home + QStringLiteral("/.cache/corvale-files/corvale-files.log"));
        QCOMPARE(config.getV3LogFile(),
            home + QStringLiteral("/.cache/Halvard/corvale-files/corvale-files.log"));
        QCOMPARE(config.getLogFile(), config.getV3LogFile());
        QCOMPARE(config.getV1DbFile(), home + QStringLiteral("/.corvale-files.db3"));
        QCOMPARE(config.getV2DbFile(),
            home + QStringLiteral("/.config/example.halvard.corvale-files.db3"));
        // On Linux the generic and the application's configuration location are one folder.
        QCOMPARE(config.getV3DbFile(), config.getV2DbFile());
        QCOMPARE(config.getDbFile(), config.getV3DbFile());
    }

    void limitsAndExtraDefaultComeFromJsonOnlyNotFromLaterBinding()
    {
        auto settings = std::unique_ptr<QSettings>(
            OrbSettings::createForFile(_home->filePath(QStringLiteral("limits.json"))));
        // These stored values differ from those in the tree, so each check below shows which
        // source was used.
        settings->setValue(QStringLiteral("feature/maxFileNameSize"), 50);
        settings->setValue(QStringLiteral("feature/defaultDecryptWhenOffline"), false);
        settings->setValue(QStringLiteral("feature/deepLinks"), false);

        ConfigManager tree = embeddedTree();
        tree.setInt(QStringLiteral("feature/maxDirNameSize"), 200);
        tree.setBool(QStringLiteral("feature/defaultDecryptWhenOffline"), true);
        // Construction comes before the binding, and that order is what the test is about: the
        // tree's 200 is picked up, while the stored 50 arrives too late and the file name limit
        // stays at 128.
        OrbConfig config(tree);
        QCOMPARE(config.areDeepLinksEnabled(), true);
        tree.bindToSettings(settings.get());

        QCOMPARE(OrbConfig::maxFileNameLength(), 128);
        QCOMPARE(OrbConfig::maxDirNameLength(), 200);
        QCOMPARE(config.appConfig()->getProperty(QStringLiteral("app/decrypt_when_offline")),
            QVariant(true));
        // The deep-link switch is read again at every call, so the stored value counts.
        QCOMPARE(config.areDeepLinksEnabled(), false);
        // The text "true" does not turn the switch on but the bool true does, so the type of the
        // stored value matters as well as its content.
        tree.setString(QStringLiteral("feature/deepLinks"), QStringLiteral("true"));
        QCOMPARE(config.areDeepLinksEnabled(), false);
        tree.setBool(QStringLiteral("feature/deepLinks"), true);
        QCOMPARE(config.areDeepLinksEnabled(), true);
    }

    void initKeepsTheFirstObject()
    {
        // This holds as long as no earlier test calls init(); the others construct their own
        // OrbConfig objects instead.
        QCOMPARE(OrbConfig::instance(), nullptr);
        ConfigManager first = embeddedTree();
        OrbConfig::init(first);
        OrbConfig* instance = OrbConfig::instance();
        QVERIFY(instance);
        QCOMPARE(instance->appName(), QStringLiteral("Corvale Files"));

        ConfigManager second;
        second.setString(QStringLiteral("brand/appName"), QStringLiteral("Other"));
        // A second init() is ignored: had it replaced the object, the name would now be "Other".
        OrbConfig::init(second);
        QCOMPARE(OrbConfig::instance(), instance);
        QCOMPARE(OrbConfig::instance()->appName(), QStringLiteral("Corvale Files"));
        // The object keeps a handle on the tree it was made from.
        first.setBool(QStringLiteral("feature/deepLinks"), false);
        QCOMPARE(instance->areDeepLinksEnabled(), false);
        QCOMPARE(instance->configManager().getString(QStringLiteral("brand/executable")),
            QStringLiteral("CorvaleFiles"));
    }
};

QTEST_GUILESS_MAIN(TestOrbConfig)
#include "tst_orbconfig.moc"
