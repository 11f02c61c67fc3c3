/*
 * Runs DirUtil against a temporary home directory and checks which sync root and folder paths it
 * yields. initTestCase sets up the home and the configuration once; init then clears the stored
 * folder template before each test, because the configuration object is shared by the whole
 * process. Tests that need a template store it through setTemplate. The tests about taken names
 * build real entries in a QTemporaryDir of their own, which is deleted when the test ends.
 */
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "model/dirutil.h"
#include "model/syncsetting.h"

#include "modeltestsupport.h"

#include <QStandardPaths>
#include <QtTest>

class TestDirUtil : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;

    // Writes into the process-wide configuration, so the value stays until init() clears it.
    static void setTemplate(const QVariant& value)
    {
        OrbConfig::instance()->appConfig()->setProperty(QStringLiteral("app/default_folder_name"), value);
    }

    // Missing parents are made as well. A failing QVERIFY returns from this helper alone: the test
    // is marked as failed, but the caller carries on.
    static void mkdir(const QString& path) { QVERIFY(QDir().mkpath(path)); }

private slots:
    void initTestCase()
    {
        // The home is redirected before the configuration is read and before a DirUtil exists, so
        // the paths worked out later lie in the temporary directory.
        _home = modeltest::isolateHome(QStringLiteral("corvale-files-model-test"));
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
    }

    // Qt Test calls this before each test function and each data row, so the default-path test
    // does not depend on what ran earlier.
    void init() { OrbConfig::instance()->appConfig()->clear({QStringLiteral("app/default_folder_name")}); }

    void defaultSyncRootIsHomeFolderName()
    {
        DirUtil dirs;
        QCOMPARE(dirs.getSyncRoot(), QDir::homePath() + QStringLiteral("/Corvale Files"));
        // Guards the fixture itself: the home in use must be the temporary one, not that of the
        // user running the tests.
        QVERIFY(QDir::homePath().startsWith(_home->path()));
    }

    void storedTemplateIsExpanded()
    {
        setTemplate(QStringLiteral("${DOCUMENTS}/Safes"));
        DirUtil dirs;
        QCOMPARE(dirs.getSyncRoot(),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Safes"));
    }

    void badTemplateFallsBack_data()
    {
        QTest::addColumn<QString>("pathTemplate");
        QTest::addColumn<bool>("unknownVariable");
        QTest::newRow("unknown variable") << "${NOPE}/x" << true;
        QTest::newRow("unclosed") << "${HOME" << false;
        QTest::newRow("empty") << "" << false;
    }

    void badTemplateFallsBack()
    {
        QFETCH(QString, pathTemplate);
        QFETCH(bool, unknownVariable);
        setTemplate(pathTemplate);
        DirUtil dirs;
        // An expected message that does not arrive fails the test, so this one is registered just
        // for the row with the unknown variable. The other rows log the fallback warning alone.
        if (unknownVariable)
            QTest::ignoreMessage(QtWarningMsg, "Unable to find expansion for 'NOPE'");
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("DirUtil::getSyncRootPath: path template '%1' incorrect, "
                                      "falling back to default location").arg(pathTemplate)));
        QCOMPARE(dirs.getSyncRoot(), QDir::homePath() + QStringLiteral("/Corvale Files"));
        // The fallback affects the returned path, not the setting: the bad template is still
        // stored as it was.
        QCOMPARE(OrbConfig::instance()->appConfig()->getProperty("app/default_folder_name").toString(),
            pathTemplate);
    }

    void basicFolderPathMakesTheNameOneComponent()
    {
        DirUtil dirs;
        // Dots, slashes, colons and backslashes become underscores, so a name adds exactly one
        // path level.
        QCOMPARE(dirs.getLocalBasicFolderPath(QStringLiteral("a.b/c:d\\e"), QStringLiteral("/p")),
            QStringLiteral("/p/a_b_c_d_e"));
        // Left as it is, this name would lead to the parent directory.
        QCOMPARE(dirs.getLocalBasicFolderPath(QStringLiteral(".."), QStringLiteral("/p")),
            QStringLiteral("/p/__"));
        // A null parent path stands for the sync root.
        QCOMPARE(dirs.getLocalBasicFolderPath(QStringLiteral("Team"), QString()),
            QDir::homePath() + QStringLiteral("/Corvale Files/Team"));
    }

    void uniquePath_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList() << "Safe";
        // Numbering starts at 2. A hidden .NAME-encrypted folder blocks its name too: with Safe
        // and .Safe_2-encrypted present, Safe_2 is passed over and Safe_3 is returned.
        QTest::newRow("taken") << QStringList{"Safe"} << "Safe_2";
        QTest::newRow("only shadow taken") << QStringList{".Safe-encrypted"} << "Safe_2";
        QTest::newRow("three taken") << QStringList{"Safe", "Safe_2", "Safe_3"} << "Safe_4";
        QTest::newRow("shadow of second taken") << QStringList{"Safe", ".Safe_2-encrypted"} << "Safe_3";
    }

    void uniquePath()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir root;
        for (const QString& name : existing)
            mkdir(root.filePath(name));
        QCOMPARE(DirUtil::getUniquePath(root.filePath(QStringLiteral("Safe"))), root.filePath(expected));
        // A trailing slash makes no difference. Getting the same answer twice also shows that
        // getUniquePath finds a name without creating the folder.
        QCOMPARE(DirUtil::getUniquePath(root.filePath(QStringLiteral("Safe/"))), root.filePath(expected));
    }

    void percentSignsInTheNameAreKept_data()
    {
        QTest::addColumn<QString>("name");
        // If such a name were put into a QString::arg pattern too early, a later argument would
        // replace its own %1 or %2. The names must come back unchanged.
        QTest::newRow("placeholder one") << "Team %1 Docs";
        QTest::newRow("placeholder two") << "Team %2 Docs";
        QTest::newRow("both, reversed") << "%2 and %1";
        QTest::newRow("plain percent") << "100% Safe";
    }
    void percentSignsInTheNameAreKept()
    {
        QFETCH(QString, name);
        QTemporaryDir root;
        DirUtil dirs;
        QCOMPARE(dirs.getLocalUniqueFolderPath(name, root.path()), root.filePath(name));
        mkdir(root.filePath(name));
        QCOMPARE(dirs.getLocalUniqueFolderPath(name, root.path()), root.filePath(name + "_2"));
        mkdir(root.filePath(name + "_2"));
        QCOMPARE(DirUtil::getUniquePath(root.filePath(name)), root.filePath(name + "_3"));
    }

    void aFileAlsoTakesTheName()
    {
        QTemporaryDir root;
        QFile file(root.filePath(QStringLiteral("Safe")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(DirUtil::getUniquePath(root.filePath(QStringLiteral("Safe"))), root.filePath(QStringLiteral("Safe_2")));
    }

    void everyNameTakenIsAFailure()
    {
        QTemporaryDir root;
        mkdir(root.filePath(QStringLiteral("Safe")));
        // Safe plus Safe_2 to Safe_99 makes 99 taken names, after which the search gives up. The
        // result is then an empty path, which callers have to test for before using it.
        for (int i = 2; i <= 99; ++i)
            mkdir(root.filePath(QStringLiteral("Safe_%1").arg(i)));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^DirUtil::getUniquePath: no free folder name left for"));
        QCOMPARE(DirUtil::getUniquePath(root.filePath(QStringLiteral("Safe"))), QString());
        DirUtil dirs;
        // The first registration was used up by the call above, and this call logs once more.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^DirUtil::getUniquePath: no free folder name left for"));
        QCOMPARE(dirs.getLocalUniqueFolderPath(QStringLiteral("Safe"), root.path()), QString());
        // One free number is found again.
        QVERIFY(QDir(root.filePath(QStringLiteral("Safe_57"))).removeRecursively());
        // The search fills gaps: with 57 as the one free number, it returns Safe_57.
        QCOMPARE(dirs.getLocalUniqueFolderPath(QStringLiteral("Safe"), root.path()), root.filePath(QStringLiteral("Safe_57")));
    }

    void sameParent_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Despite the function's name, the result is true when one path equals the other or lies
        // inside it, in either argument order. Whole components are compared, so /x/Safe2 does not
        // lie inside /x/Safe, and case counts.
        QTest::newRow("inside") << "/x/Safe/sub" << "/x/Safe" << true;
        QTest::newRow("equal") << "/x/Safe/" << "/x/Safe" << true;
        QTest::newRow("prefix only") << "/x/Safe2" << "/x/Safe" << false;
        QTest::newRow("case") << "/x/safe" << "/x/Safe" << false;
    }

    void sameParent()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(DirUtil::haveSameParent(a, b), same);
        QCOMPARE(DirUtil::haveSameParent(b, a), same);
    }
};

QTEST_GUILESS_MAIN(TestDirUtil)
#include "tst_dirutil.moc"
