// Start at login: the login-service and login-items logic (through a fake platform layer) and
// the XDG autostart entry of the Linux layer.

#include "configtestsupport.h"
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "core/startonstartup.h"
#include "core/startonstartupplatform.h"
#include "core/startonstartupxdg.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

// Plays the operating system for StartOnStartup: tests set the answers and read the counters. A
// status of 0 means not registered and 1 registered; the approval test sets 2 by hand, since no
// method here produces it.
struct FakePlatform : StartOnStartupPlatform
{
    bool newer = true;
    int status = 0;
    // Governs both registration and unregistration. When false, both report "refused" and leave
    // the status as it was.
    bool registerOk = true;
    bool listOpens = true;
    QStringList items;
    int registers = 0;
    int unregisters = 0;
    int pagesOpened = 0;

    bool isNewerSystem() const override { return newer; }
    QString systemVersion() const override { return newer ? "13.0" : "12.6"; }
    QString applicationPath() const override { return "/Applications/Corvale Files.app"; }
    QString serviceName() const override { return "fake"; }
    int serviceStatus() const override { return status; }
    bool registerService(QString& error) override
    {
        // Counted before the refusal, so the number tells attempts and not successes.
        ++registers;
        if (!registerOk) {
            error = "refused";
            return false;
        }
        status = 1;
        return true;
    }
    bool unregisterService(QString& error) override
    {
        ++unregisters;
        if (!registerOk) {
            error = "refused";
            return false;
        }
        status = 0;
        return true;
    }
    void openLoginItemsPage() override { ++pagesOpened; }
    bool openLoginItems() override { return listOpens; }
    QStringList loginItemPaths() override { return items; }
    void insertLoginItem(const QString& path) override { items << path; }
    // Takes out the first match only, so a path that is listed twice needs two calls to disappear.
    void removeLoginItem(const QString& path) override { items.removeOne(path); }
};

} // namespace

// The tests that use the fake start alike, because init() installs a new FakePlatform and turns
// the setting off. The XDG tests work on real entry files instead and go straight to
// StartOnStartupXdg.
class TestStartOnStartup : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;
    // Borrowed: init() passes the ownership to StartOnStartup and sets this pointer anew before
    // each test.
    FakePlatform* fake = nullptr;

    bool setting()
    {
        return OrbConfig::instance()->appConfig()->getProperty("app/auto_start").toBool();
    }
    void setSetting(bool v)
    {
        OrbConfig::instance()->appConfig()->setProperty("app/auto_start", v);
    }

private slots:
    void initTestCase()
    {
        // Kept in a member because a QTemporaryDir by default removes its folder when destroyed,
        // and the tests need it until the end.
        _home = configtest::isolateHome(QStringLiteral("corvale-files"));
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
    }
    void init()
    {
        auto platform = std::make_unique<FakePlatform>();
        // Has to be taken before the move, which leaves the local pointer empty.
        fake = platform.get();
        StartOnStartup::setPlatform(std::move(platform));
        // The configuration is shared by all tests, so a value left by the previous one must be
        // overwritten.
        setSetting(false);
    }
    void cleanupTestCase() { StartOnStartup::setPlatform(nullptr); }

    void oldEntryIsMovedToTheLoginServiceOnce()
    {
        // The service has status 0 and the setting is off, so only the list entry says that the
        // start at login is wanted. The first query empties the list, registers once and turns the
        // setting on; the second must leave the count at 1.
        fake->items << fake->applicationPath();
        QVERIFY(StartOnStartup::isAutoStartEnabled());
        QVERIFY(fake->items.isEmpty());
        QCOMPARE(fake->registers, 1);
        QVERIFY(setting());
        QVERIFY(StartOnStartup::isAutoStartEnabled());
        QCOMPARE(fake->registers, 1);
    }

    void settingTrueAnswersWithoutAskingAndDisableUnregisters()
    {
        setSetting(true);
        fake->status = 1;
        QVERIFY(StartOnStartup::isAutoStartEnabled());
        QVERIFY(StartOnStartup::disable());
        QCOMPARE(fake->unregisters, 1);
        QVERIFY(!setting());
    }

    void failedUnregistrationKeepsTheSetting()
    {
        setSetting(true);
        fake->status = 1;
        // The refusal leaves the service registered, so the setting must stay on too, or the two
        // would disagree.
        fake->registerOk = false;
        QVERIFY(!StartOnStartup::disable());
        QVERIFY(setting());
    }

    void notRegisteredIsOffAndEnableRegisters()
    {
        QVERIFY(!StartOnStartup::isAutoStartEnabled());
        QVERIFY(StartOnStartup::enable());
        QCOMPARE(fake->registers, 1);
        QVERIFY(setting());
    }

    void requiresApprovalCountsAsEnabledAndOpensThePage()
    {
        // Waiting for approval is already a registration: enable() must not register again. The
        // query and enable() together have to open the page at least twice; the exact number is
        // left open.
        fake->status = 2;
        QVERIFY(StartOnStartup::isAutoStartEnabled());
        QVERIFY(StartOnStartup::enable());
        QCOMPARE(fake->registers, 0);
        QVERIFY(fake->pagesOpened >= 2);
    }

    void olderSystemUsesTheLoginItemsList()
    {
        fake->newer = false;
        // Enabled twice on purpose: insertLoginItem() appends without looking for duplicates, so
        // the caller has to prevent a second entry.
        QVERIFY(StartOnStartup::enable());
        QVERIFY(StartOnStartup::enable());
        QCOMPARE(fake->items, QStringList { fake->applicationPath() });
        QVERIFY(StartOnStartup::isAutoStartEnabled());
        // The list now holds the application twice and the other one once. disable() must remove
        // both copies and keep the foreign entry.
        fake->items << fake->applicationPath() << "/Applications/Other.app";
        QVERIFY(StartOnStartup::disable());
        QCOMPARE(fake->items, QStringList { "/Applications/Other.app" });
        fake->items << fake->applicationPath();
        // With a list that cannot be opened, the query answers false although the path is in it,
        // while disable() still reports success.
        fake->listOpens = false;
        QVERIFY(!StartOnStartup::isAutoStartEnabled());
        QVERIFY(StartOnStartup::disable());
    }

    void uninstallingStopsEveryOperation()
    {
        // This state does not belong to the fake, and init() does not reset it, so the test
        // switches it off again at its end.
        QVERIFY(StartOnStartup::uninstallingInProgress(true));
        QVERIFY(!StartOnStartup::isAutoStartEnabled());
        // Reports success although nothing is registered, which the counter shows.
        QVERIFY(StartOnStartup::enable());
        QCOMPARE(fake->registers, 0);
        QVERIFY(StartOnStartup::uninstallingInProgress(false));
    }

    void xdgEntryIsValidAndStartsTheExactPath_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::newRow("plain") << "/opt/corvale/CorvaleFiles";
        QTest::newRow("blank and quote") << "/opt/Corvale \"Files\"/CorvaleFiles";
        QTest::newRow("shell characters") << "/opt/a$HOME`id`;b/Corvale 100%";
        // The literal holds a single backslash. In the entry it becomes four: the Exec quoting
        // doubles it, and the value-string escaping doubles each of these again.
        QTest::newRow("backslash") << "/opt/back\\slash/CorvaleFiles";
    }
    void xdgEntryIsValidAndStartsTheExactPath()
    {
        QFETCH(QString, executable);
        if (QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
            QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
        StartOnStartupXdg xdg("corvale-files", "Corvale Files", executable);
        // An entry left by an earlier data row would make the first status check fail.
        QFile::remove(xdg.entryPath());
        QString error;
        QCOMPARE(xdg.serviceStatus(), 0);
        QVERIFY(xdg.registerService(error));
        QCOMPARE(xdg.serviceStatus(), 1);
        QVERIFY(xdg.entryPath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/")
            || qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty());

        QProcess validate;
        validate.start("desktop-file-validate", { xdg.entryPath() });
        QVERIFY(validate.waitForFinished(60000));
        // Output counts as a failure even with exit code 0, so mere remarks of the validator on
        // standard output are caught as well.
        QVERIFY2(validate.exitCode() == 0 && validate.readAll().trimmed().isEmpty(),
            qPrintable(xdg.entryText()));

        // Python's own reading of the entry: the value-string escapes, then the Exec quoting
        // rules of the desktop entry format ("\\" before one of the reserved characters inside
        // quotes, "%%" for a percent sign).
        QProcess python;
        // C++ halves the backslashes before Python sees the script. Decoding runs in the reverse
        // order of writing: for a path with a dollar sign, the file's two backslashes and $ become
        // one backslash and $, then $ alone. An unescaped reserved character or a single percent
        // sign trips an assertion and gives a nonzero exit code.
        python.start("/usr/bin/python3",
            { "-c",
                "import sys\n"
                "line=[l for l in open(sys.argv[1],encoding='utf-8') if l.startswith('Exec=')][0]\n"
                "v=line[5:].rstrip('\\n')\n"
                "out='';i=0\n"
                "while i<len(v):\n"
                "  c=v[i]\n"
                "  if c=='\\\\':\n"
                "    n=v[i+1];out+={'s':' ','n':'\\n','t':'\\t','r':'\\r','\\\\':'\\\\'}[n];i+=2\n"
                "  else:\n"
                "    out+=c;i+=1\n"
                "assert out[0]=='\"' and out[-1]=='\"', out\n"
                "body=out[1:-1];arg='';i=0\n"
                "while i<len(body):\n"
                "  c=body[i]\n"
                "  if c=='\\\\' and body[i+1] in '\"`$\\\\':\n"
                "    arg+=body[i+1];i+=2\n"
                "  elif c=='%':\n"
                "    assert body[i+1]=='%';arg+='%';i+=2\n"
                "  else:\n"
                "    assert c not in '\"`$\\\\', body\n"
                "    arg+=c;i+=1\n"
                "sys.stdout.write(arg)\n",
                xdg.entryPath() });
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        // The script writes no newline after the path, so the comparison is exact and needs no
        // trimming.
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()), executable);

        QVERIFY(xdg.unregisterService(error));
        QCOMPARE(xdg.serviceStatus(), 0);
        // Removing an entry that is already gone must succeed too.
        QVERIFY(xdg.unregisterService(error));
    }

    void hiddenXdgEntryCountsAsNotRegistered()
    {
        StartOnStartupXdg xdg("corvale-files", "Corvale Files", "/opt/CorvaleFiles");
        QString error;
        QVERIFY(xdg.registerService(error));
        QFile file(xdg.entryPath());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        file.close();
        // The file still exists, so status 0 shows that the content is read and not just the
        // presence of the file. It was closed first so that the appended line is really written.
        QCOMPARE(xdg.serviceStatus(), 0);
        QVERIFY(xdg.unregisterService(error));
    }
};

QTEST_GUILESS_MAIN(TestStartOnStartup)
#include "tst_startonstartup.moc"
