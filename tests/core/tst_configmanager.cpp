/*
 * Pins down how a settings tree is filled from JSON files, read and written by slash-separated
 * paths, and tied to a QSettings store. Most tests start from the embedded configuration or from
 * small JSON files written to a temporary home, then compare values and, where it matters, the log
 * messages. Copies and group views of a tree are handles to the same data, and many tests rely on
 * this. Stored settings come in by binding: they override the JSON values at that moment, and
 * later writes go to both places. The temporary home and the resources are set up once, before the
 * first test.
 */
#include "core/configmanager.h"
#include "core/orbresources.h"
#include "core/orbsettings.h"

#include "configtestsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QThread>
#include <QtTest>

#include <atomic>

// Qt Test runs the private slots in the order they are declared, on one object, so members keep
// their values from test to test. A slot ending in _data supplies the rows for the slot with the
// same name.
class TestConfigManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    // Shared by both file helpers and never reset, so a file name is not used twice within a run
    // and no test sees another's content.
    int _fileCounter = 0;

    // Returns the path of a new file with this content, or an empty path if it cannot be opened.
    // The file is closed when the local QFile goes out of scope, so the caller can read it
    // straight away.
    QString writeJson(const QByteArray& content)
    {
        const QString path = _home->filePath(QStringLiteral("config-%1.json").arg(++_fileCounter));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            return QString();
        }
        file.write(content);
        return path;
    }

    // A settings file of its own per test, in the typed format.
    std::unique_ptr<QSettings> freshSettings()
    {
        // The unique_ptr takes ownership. Its destruction also makes QSettings write pending
        // changes to the file.
        return std::unique_ptr<QSettings>(OrbSettings::createForFile(
            _home->filePath(QStringLiteral("settings-%1.json").arg(++_fileCounter))));
    }

    // Gives each test a tree of its own, so writes to it do not reach other tests. Returning by
    // value is fine because a copy refers to the same data.
    ConfigManager embeddedTree()
    {
        ConfigManager tree;
        tree.readConfigFile(QStringLiteral(":/config.json"));
        return tree;
    }

private slots:
    // Qt Test runs this once before all other tests. Until then _home is null and the file helpers
    // cannot be used.
    void initTestCase()
    {
        _home = configtest::isolateHome(QStringLiteral("configmanager-test"));
        OrbResources::init();
    }

    // --- embedded resources ---------------------------------------------------------------

    void embeddedConfigurationMergesServersAndSubstitutions()
    {
        ConfigManager tree = embeddedTree();
        QCOMPARE(tree.getString(QStringLiteral("brand/appName")), QStringLiteral("Corvale Files"));
        QCOMPARE(
            tree.getString(QStringLiteral("brand/executable")), QStringLiteral("CorvaleFiles"));
        QCOMPARE(tree.getString(QStringLiteral("brand/orgNameShort")), QStringLiteral("Halvard"));
        QCOMPARE(tree.getInt(QStringLiteral("brand/apiVersion"), -1), 1);
        QCOMPARE(tree.getBool(QStringLiteral("feature/inbox")), true);
        QCOMPARE(tree.getBool(QStringLiteral("feature/deepLinks")), true);

        // The view makes "serverlist" relative to the "servers" group, so this reads
        // "servers/serverlist".
        const QJsonArray servers = tree.selectGroup(QStringLiteral("servers"))
                                       .getListInJsonArray(QStringLiteral("serverlist"));
        // The same number is expected again in the JSON dump test and the concurrent read test, so
        // a change to the embedded server list affects all three.
        QCOMPARE(servers.size(), 8);
        QStringList prefixes;
        for (const QJsonValue& server : servers) {
            const QJsonObject entry = server.toObject();
            // Comparing JSON values also checks the type: the text "true" would not pass.
            QCOMPARE(entry.value(QStringLiteral("ssl")), QJsonValue(true));
            QVERIFY(entry.value(QStringLiteral("url"))
                        .toString()
                        .startsWith(QStringLiteral("https://")));
            prefixes << entry.value(QStringLiteral("prefix")).toString();
        }
        QVERIFY(!prefixes.contains(QStringLiteral("LOCALDEV")));
        QVERIFY(!prefixes.contains(QStringLiteral("CUSTOM")));
        // removeDuplicates() returns how many entries it dropped, so 0 means that no prefix occurs
        // twice.
        QCOMPARE(prefixes.removeDuplicates(), 0);

        // The tree keeps templates as written, with ${...} intact. Filling them in is left to
        // whoever reads them.
        const QMap<QString, QString> substitutions
            = tree.selectGroup(QStringLiteral("substitutions")).toStringMap();
        QCOMPARE(substitutions.size(), 14);
        QCOMPARE(substitutions.value(QStringLiteral("URL_QUOTA_EXCEEDED")),
            QStringLiteral("${APP_BASE_URL}/${LANG}/faq/upgrade"));
    }

    void coreConfigurationEqualsBrandConfiguration()
    {
        QFile config(QStringLiteral(":/config.json"));
        QFile core(QStringLiteral(":/core.json"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(core.open(QIODevice::ReadOnly));
        // Comparing parsed documents ignores white space and the order of keys, so the two files
        // may be formatted differently.
        QCOMPARE(
            QJsonDocument::fromJson(core.readAll()), QJsonDocument::fromJson(config.readAll()));
    }

    // --- merging JSON files ---------------------------------------------------------------

    void laterFileReplacesAWholeTopLevelGroup()
    {
        ConfigManager tree;
        // Files are merged at the top level only. The second "brand" replaces the first one whole,
        // so "a" disappears and "b" becomes 3, while "x", which the second file does not mention,
        // stays.
        QVERIFY(tree.readFromJsonFile(writeJson(R"({"brand": {"a": 1, "b": 2}, "x": {"k": 1}})")));
        QVERIFY(tree.readFromJsonFile(writeJson(R"({"brand": {"b": 3}})")));
        QCOMPARE(tree.readValue(QStringLiteral("brand/a")), QVariant());
        QCOMPARE(tree.getInt(QStringLiteral("brand/b")), 3);
        QCOMPARE(tree.getInt(QStringLiteral("x/k")), 1);
    }

    void unreadableFilesLeaveTheTreeUnchanged_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<bool>("result");
        // The content column is ignored when "missing" is true, as no file is written for that
        // row.
        QTest::newRow("missing file") << QByteArray() << true << false;
        QTest::newRow("parse error") << QByteArray("{\"brand\": ") << false << false;
        // Valid JSON without named groups has nothing to merge. The read reports success and the
        // tree stays as it was.
        QTest::newRow("top-level array counts as success") << QByteArray("[1, 2]") << false << true;
    }
    void unreadableFilesLeaveTheTreeUnchanged()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, missing);
        QFETCH(bool, result);
        ConfigManager tree;
        // Gives the tree known content, so a failed read that cleared or partly changed it would
        // show.
        QVERIFY(tree.readFromJsonFile(writeJson(R"({"brand": {"a": "kept"}})")));
        const QString path
            = missing ? _home->filePath(QStringLiteral("does-not-exist.json")) : writeJson(content);
        // Starts after the setup read, so only messages from the read under test are captured.
        configtest::MessageCapture capture;
        QCOMPARE(tree.readFromJsonFile(path), result);
        // The two failures differ in severity: a file that cannot be opened is a warning, a parse
        // error only an info message.
        if (missing) {
            QVERIFY(capture.contains(QtWarningMsg, QStringLiteral("Couldn't open ") + path));
        } else if (!result) {
            QVERIFY(capture.contains(QtInfoMsg, QStringLiteral("Error in parsing of ") + path));
        }
        QCOMPARE(tree.getString(QStringLiteral("brand/a")), QStringLiteral("kept"));
        // On the root, toStringMap() has the group names as keys, so this shows that no group was
        // added.
        QCOMPARE(tree.toStringMap().keys(), QStringList { QStringLiteral("brand") });
    }

    void missingConfigFileStillMergesTheListedFilesInKeyOrder()
    {
        // Both files set "g/v", so the value that remains tells which file was merged last.
        const QString first = writeJson(R"({"g": {"v": "first"}, "one": {"x": 1}})");
        const QString second = writeJson(R"({"g": {"v": "second"},
                                             "config_files": {"zz": "/nonexistent.json"}})");
        ConfigManager tree;
        // Keys "b" then "a": merged in key order, so "a" (second) comes before "b" (first).
        tree.writeValue(QStringLiteral("config_files/b"), first);
        // Written after "b" although it sorts before it. If the order of writing counted, "second"
        // would be merged last and "g/v" would end as "second".
        tree.writeValue(QStringLiteral("config_files/a"), second);
        configtest::MessageCapture capture;
        tree.readConfigFile(_home->filePath(QStringLiteral("missing-main.json")));
        QVERIFY(capture.contains(QtWarningMsg,
            QStringLiteral("Couldn't open ")
                + _home->filePath(QStringLiteral("missing-main.json"))));
        QCOMPARE(tree.getString(QStringLiteral("g/v")), QStringLiteral("first"));
        // "one" exists only in the first file, so this shows that the file was really read
        // although the main file is missing.
        QCOMPARE(tree.getInt(QStringLiteral("one/x")), 1);
        // The list is taken once: the group of a listed file is not followed.
        QVERIFY(!capture.contains(QtWarningMsg, QStringLiteral("Couldn't open /nonexistent.json")));
    }

    // --- paths, reads and writes -----------------------------------------------------------

    void readingAbsentKeyOfExistingGroupGivesDefaultWithoutLog()
    {
        ConfigManager tree = embeddedTree();
        configtest::MessageCapture capture;
        QCOMPARE(tree.readValue(QStringLiteral("brand/nothingHere"), 5), QVariant(5));
        // An absent key in a group that exists is a normal case, so callers can pass a default
        // without filling the log.
        QCOMPARE(capture.messages().size(), 0);
    }

    void readingBelowMissingGroupLogsTheFirstMissingName()
    {
        ConfigManager tree = embeddedTree();
        configtest::MessageCapture capture;
        // The walk stops at "nope", so one message names that part only and "deeper" is not
        // reported.
        QCOMPARE(tree.readValue(QStringLiteral("nope/deeper/key"), 5), QVariant(5));
        QCOMPARE(capture.texts(),
            QStringList { QStringLiteral("ConfigManager::readValue: unknown prefix: nope") });
        // Reading adds nothing.
        QVERIFY(!tree.hasGroup(QStringLiteral("nope")));
    }

    void readingAGroupGivesTheWholeMapButNoString()
    {
        ConfigManager tree = embeddedTree();
        // A path that ends at a group returns its whole content as a map. The typed getter below
        // treats such a map as a mismatch and gives the caller's default.
        const QVariant brand = tree.readValue(QStringLiteral("brand"));
        QCOMPARE(brand.typeId(), int(QMetaType::QVariantMap));
        QCOMPARE(brand.toMap().value(QStringLiteral("appName")).toString(),
            QStringLiteral("Corvale Files"));
        QCOMPARE(tree.getString(QStringLiteral("brand"), QStringLiteral("dflt")),
            QStringLiteral("dflt"));
    }

    void trailingSlashNamesTheEmptyKey()
    {
        ConfigManager tree = embeddedTree();
        // "brand/" splits into the group "brand" and a key with an empty name. This is not the
        // same as "brand", which would return the map, so the default 9 comes back while nothing
        // is stored there.
        QCOMPARE(tree.readValue(QStringLiteral("brand/"), 9), QVariant(9));
        tree.writeValue(QStringLiteral("brand/"), QStringLiteral("empty name"));
        QCOMPARE(
            tree.readValue(QStringLiteral("brand/"), 9), QVariant(QStringLiteral("empty name")));
        // Writing to the empty name must add an entry inside the group, not overwrite the group.
        QCOMPARE(tree.getString(QStringLiteral("brand/appName")), QStringLiteral("Corvale Files"));
    }

    void writingBelowALeafTurnsItIntoAGroup()
    {
        ConfigManager tree = embeddedTree();
        // "brand/appVersion" holds a text in the embedded configuration. Writing below it discards
        // that text and puts a group in its place, while its neighbours stay.
        tree.writeValue(QStringLiteral("brand/appVersion/sub"), 1);
        QCOMPARE(tree.readValue(QStringLiteral("brand/appVersion")).toMap(),
            (QVariantMap { { QStringLiteral("sub"), 1 } }));
        QCOMPARE(tree.getString(QStringLiteral("brand/appName")), QStringLiteral("Corvale Files"));
    }

    void copiesAndViewsReachTheSameTree()
    {
        ConfigManager tree;
        ConfigManager copy = tree;
        // List elements may contain slashes and are split again: "a" and "b/c" become the path a,
        // b, c. The groups do not exist yet; the write below creates them.
        ConfigManager view
            = tree.selectGroup(QStringList { QStringLiteral("a"), QStringLiteral("b/c") });
        QCOMPARE(view.groupPath(),
            (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
        view.setInt(QStringLiteral("k"), 7);
        // The copy was made before the write, so seeing 7 here proves that it shares the data and
        // is not a snapshot.
        QCOMPARE(copy.getInt(QStringLiteral("a/b/c/k")), 7);
        QCOMPARE(view.getRoot().getInt(QStringLiteral("a/b/c/k")), 7);
    }

    // In most rows the default differs from what a plain conversion would give, so the result
    // shows whether the getter converted the value or fell back. The "getter" column names the
    // function to call.
    void typedGettersGiveTheCallersDefaultOnATypeMismatch_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QVariant>("defaultValue");
        QTest::addColumn<QVariant>("expected");
        const QString s = QStringLiteral("string");
        const QString b = QStringLiteral("bool");
        const QString i = QStringLiteral("int");
        QTest::newRow("string of text")
            << QVariant(QStringLiteral("x")) << s << QVariant(QStringLiteral("d"))
            << QVariant(QStringLiteral("x"));
        QTest::newRow("string of number")
            << QVariant(5) << s << QVariant(QStringLiteral("d")) << QVariant(QStringLiteral("d"));
        QTest::newRow("string of bool") << QVariant(true) << s << QVariant(QStringLiteral("d"))
                                        << QVariant(QStringLiteral("d"));
        QTest::newRow("string absent")
            << QVariant() << s << QVariant(QStringLiteral("d")) << QVariant(QStringLiteral("d"));
        QTest::newRow("bool of bool") << QVariant(false) << b << QVariant(true) << QVariant(false);
        // Text is not accepted as a boolean. A conversion would give true here, so the default is
        // false; the next row tests the opposite pair.
        QTest::newRow("bool of text true")
            << QVariant(QStringLiteral("true")) << b << QVariant(false) << QVariant(false);
        QTest::newRow("bool of text false")
            << QVariant(QStringLiteral("false")) << b << QVariant(true) << QVariant(true);
        QTest::newRow("bool of int") << QVariant(1) << b << QVariant(false) << QVariant(false);
        QTest::newRow("int of int") << QVariant(42) << i << QVariant(-1) << QVariant(42);
        QTest::newRow("int of int64") << QVariant(qint64(12)) << i << QVariant(-1) << QVariant(12);
        QTest::newRow("int of numeric text")
            << QVariant(QStringLiteral("17")) << i << QVariant(-1) << QVariant(17);
        // Any text is converted for an integer, and a failed conversion gives 0, not the default
        // -1. Callers cannot tell "abc" from a stored "0".
        QTest::newRow("int of other text")
            << QVariant(QStringLiteral("abc")) << i << QVariant(-1) << QVariant(0);
        // Booleans convert too: true gives 1. Lists and groups do not, so those rows expect the
        // default.
        QTest::newRow("int of bool") << QVariant(true) << i << QVariant(-1) << QVariant(1);
        QTest::newRow("int absent") << QVariant() << i << QVariant(-1) << QVariant(-1);
        QTest::newRow("int of list")
            << QVariant(QVariantList { 1 }) << i << QVariant(-1) << QVariant(-1);
        QTest::newRow("int of group") << QVariant(QVariantMap { { QStringLiteral("a"), 1 } }) << i
                                      << QVariant(-1) << QVariant(-1);
    }
    void typedGettersGiveTheCallersDefaultOnATypeMismatch()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, getter);
        QFETCH(QVariant, defaultValue);
        QFETCH(QVariant, expected);
        ConfigManager tree;
        // An invalid QVariant stands for an absent key. Another key is written instead, so that
        // the group exists and the getter meets a missing key, not a missing group.
        if (stored.isValid()) {
            tree.writeValue(QStringLiteral("g/k"), stored);
        } else {
            tree.writeValue(QStringLiteral("g/other"), 1);
        }
        QVariant result;
        if (getter == QLatin1String("string")) {
            result = tree.getString(QStringLiteral("g/k"), defaultValue.toString());
        } else if (getter == QLatin1String("bool")) {
            result = tree.getBool(QStringLiteral("g/k"), defaultValue.toBool());
        } else {
            result = tree.getInt(QStringLiteral("g/k"), defaultValue.toInt());
        }
        // Both sides are QVariants, so the type is compared along with the value: a 64-bit 12 must
        // come back as a plain int 12.
        QCOMPARE(result, expected);
    }

    void typedSettersStoreTheirType()
    {
        ConfigManager tree;
        tree.setString(QStringLiteral("a/s"), QStringLiteral("1"));
        tree.setBool(QStringLiteral("a/b"), true);
        tree.setInt(QStringLiteral("a/i"), 1);
        // The three values convert into each other easily, so comparing values alone could hide a
        // setter that stores the wrong type.
        QCOMPARE(tree.readValue(QStringLiteral("a/s")).typeId(), int(QMetaType::QString));
        QCOMPARE(tree.readValue(QStringLiteral("a/b")).typeId(), int(QMetaType::Bool));
        QCOMPARE(tree.readValue(QStringLiteral("a/i")).typeId(), int(QMetaType::Int));
    }

    void listReadsGiveAnEmptyArrayForNonLists()
    {
        ConfigManager tree;
        tree.writeValue(QStringLiteral("g/list"), QVariantList { 1, QStringLiteral("two") });
        tree.writeValue(QStringLiteral("g/text"), QStringLiteral("a,b"));
        QCOMPARE(tree.getListInJsonArray(QStringLiteral("g/list")),
            (QJsonArray { 1, QStringLiteral("two") }));
        // A text with commas is not split into a list. An absent key gives the same empty array,
        // so callers cannot tell the two apart.
        QCOMPARE(tree.getListInJsonArray(QStringLiteral("g/text")), QJsonArray());
        QCOMPARE(tree.getListInJsonArray(QStringLiteral("g/absent")), QJsonArray());
    }

    void stringMapGivesTextsAndEmptyForGroupsAndLists()
    {
        ConfigManager tree;
        QVERIFY(tree.readFromJsonFile(
            writeJson(R"({"g": {"b": true, "n": 3, "s": "x", "sub": {"k": 1}, "l": [1]}})")));
        // Booleans and numbers become text, 3 without decimals. Groups and lists keep their key
        // but get an empty value, so the number of entries still matches the group.
        const QMap<QString, QString> expected { { QStringLiteral("b"), QStringLiteral("true") },
            { QStringLiteral("n"), QStringLiteral("3") },
            { QStringLiteral("s"), QStringLiteral("x") }, { QStringLiteral("sub"), QString() },
            { QStringLiteral("l"), QString() } };
        QCOMPARE(tree.selectGroup(QStringLiteral("g")).toStringMap(), expected);

        configtest::MessageCapture capture;
        // "g/s" is a text, so a view on it has no entries to list. The message names only the path
        // part that is not a group, "s", not the full path.
        QCOMPARE(tree.selectGroup(QStringLiteral("g/s")).toStringMap(), (QMap<QString, QString>()));
        QVERIFY(capture.contains(
            QtInfoMsg, QStringLiteral("ConfigManager::toStringMap: unknown prefix: s")));
    }

    void hasGroupWalksTheWholeChain_data()
    {
        QTest::addColumn<QStringList>("view");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<bool>("expected");
        QTest::newRow("group") << QStringList() << QStringList { QStringLiteral("brand") } << true;
        QTest::newRow("leaf") << QStringList() << QStringList { QStringLiteral("brand/appName") }
                              << false;
        QTest::newRow("absent") << QStringList() << QStringList { QStringLiteral("nope") } << false;
        // The elements are joined into one path, so this asks for "a/b" and not for "a" and "b"
        // separately.
        QTest::newRow("list of paths")
            << QStringList() << QStringList { QStringLiteral("a"), QStringLiteral("b") } << true;
        QTest::newRow("view prefix")
            << QStringList { QStringLiteral("a") } << QStringList { QStringLiteral("b") } << true;
        // With no names to follow, the walk ends at the root, which counts as a group.
        QTest::newRow("empty chain") << QStringList() << QStringList() << true;
    }
    void hasGroupWalksTheWholeChain()
    {
        QFETCH(QStringList, view);
        QFETCH(QStringList, paths);
        QFETCH(bool, expected);
        ConfigManager tree = embeddedTree();
        // Writing one value creates the groups "a" and "a/b" that several rows ask for.
        tree.writeValue(QStringLiteral("a/b/c"), 1);
        QCOMPARE(tree.selectGroup(view).hasGroup(paths), expected);
    }

    void deleteValueRemovesFromTreeAndSettings()
    {
        auto settings = freshSettings();
        ConfigManager tree;
        // From here on, writes and deletions in the tree are carried over to the settings.
        tree.bindToSettings(settings.get());
        tree.writeValue(QStringLiteral("a/b/k"), 1);
        tree.writeValue(QStringLiteral("a/b/keep"), 2);
        QVERIFY(settings->contains(QStringLiteral("a/b/k")));

        // The key is relative to the view, but the settings use full paths: "b/k" below "a"
        // removes "a/b/k" from both.
        tree.selectGroup(QStringLiteral("a")).deleteValue(QStringLiteral("b/k"));
        QCOMPARE(tree.readValue(QStringLiteral("a/b/k")), QVariant());
        QVERIFY(!settings->contains(QStringLiteral("a/b/k")));
        QVERIFY(settings->contains(QStringLiteral("a/b/keep")));

        configtest::MessageCapture capture;
        // "x" does not exist below "a", so the call logs that name and removes nothing. The entry
        // "a/b/keep", with the same last name, must survive.
        tree.deleteValue(QStringLiteral("a/x/keep"));
        QVERIFY(capture.contains(
            QtInfoMsg, QStringLiteral("ConfigManager::deleteValue: unknown prefix: x")));
        QVERIFY(settings->contains(QStringLiteral("a/b/keep")));
    }

    void writeToJsonFileWritesTheWholeTreeAndReportsFailure()
    {
        ConfigManager tree = embeddedTree();
        const QString path = _home->filePath(QStringLiteral("dump.json"));
        // Called on the "brand" view, yet the dump holds the whole tree. The server list read back
        // below shows this.
        QVERIFY(tree.selectGroup(QStringLiteral("brand")).writeToJsonFile(path));
        ConfigManager reread;
        QVERIFY(reread.readFromJsonFile(path));
        QCOMPARE(
            reread.getString(QStringLiteral("brand/appName")), QStringLiteral("Corvale Files"));
        QCOMPARE(reread.getListInJsonArray(QStringLiteral("servers/serverlist")).size(), 8);

        // Must come before the call that logs. Qt Test fails the test if the announced message
        // does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Couldn't open ")));
        // Missing parent folders are not created, so the write fails and returns false.
        QVERIFY(!tree.writeToJsonFile(_home->filePath(QStringLiteral("no/such/folder/dump.json"))));
    }

    // --- binding to the stored settings ------------------------------------------------------

    void storedSettingsOverrideJsonAndLaterWritesAreSaved()
    {
        // Three settings objects use this path one after the other. Each earlier one is destroyed
        // at the end of its block, which saves its data before the next one opens the file.
        const QString path = _home->filePath(QStringLiteral("bound.json"));
        {
            std::unique_ptr<QSettings> stored(OrbSettings::createForFile(path));
            stored->setValue(QStringLiteral("feature/deepLinks"), false);
            stored->setValue(QStringLiteral("feature/inbox"), QStringLiteral("false"));
            stored->setValue(QStringLiteral("brand/apiVersion"), 3);
            stored->setValue(QStringLiteral("app/log_level"), QStringLiteral("debug"));
        }
        {
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            ConfigManager tree = embeddedTree();
            QCOMPARE(tree.getBool(QStringLiteral("feature/deepLinks")), true);
            // Binding through a view binds the whole tree: the checks below find stored values in
            // "feature" and "app", outside the "brand" group.
            tree.selectGroup(QStringLiteral("brand")).bindToSettings(settings.get());

            // Stored boolean wins over the JSON value; a stored text is no boolean.
            QCOMPARE(tree.getBool(QStringLiteral("feature/deepLinks"), true), false);
            // The stored text "false" has replaced the JSON true but is no boolean, so each read
            // returns its own default. Two reads with opposite defaults rule out a fixed answer.
            QCOMPARE(tree.getBool(QStringLiteral("feature/inbox"), true), true);
            QCOMPARE(tree.getBool(QStringLiteral("feature/inbox"), false), false);
            QCOMPARE(tree.getInt(QStringLiteral("brand/apiVersion")), 3);
            QCOMPARE(tree.getString(QStringLiteral("app/log_level")), QStringLiteral("debug"));
            // Other JSON values of the same group stay.
            QCOMPARE(
                tree.getString(QStringLiteral("brand/appName")), QStringLiteral("Corvale Files"));
            // Binding wrote nothing back.
            QCOMPARE(settings->allKeys().size(), 4);

            tree.setString(QStringLiteral("app/log_level"), QStringLiteral("info"));
            tree.setBool(QStringLiteral("net/log_net_traffic"), false);
            // The "z" written through this view is saved under its full path, "x/y/z".
            tree.selectGroup(QStringList { QStringLiteral("x"), QStringLiteral("y") })
                .setInt(QStringLiteral("z"), 5);
        }
        // A new settings object (as after a restart) holds the later writes with their types.
        std::unique_ptr<QSettings> reopened(OrbSettings::createForFile(path));
        QCOMPARE(
            reopened->value(QStringLiteral("app/log_level")), QVariant(QStringLiteral("info")));
        QCOMPARE(reopened->value(QStringLiteral("net/log_net_traffic")), QVariant(false));
        QCOMPARE(reopened->value(QStringLiteral("x/y/z")), QVariant(5));
        // Only explicit writes are saved. A value known from JSON alone stays out of the settings,
        // so a later change to the embedded configuration still takes effect.
        QVERIFY(!reopened->contains(QStringLiteral("brand/appName")));

        // The order matters: the JSON is loaded first and the stored values are laid over it by
        // the binding.
        ConfigManager restarted = embeddedTree();
        restarted.bindToSettings(reopened.get());
        QCOMPARE(restarted.getBool(QStringLiteral("net/log_net_traffic"), true), false);
        QCOMPARE(restarted.getInt(QStringLiteral("x/y/z")), 5);
    }

    void storedLeafReplacesAJsonGroupAndStoredGroupAJsonLeaf()
    {
        auto settings = freshSettings();
        // A stored plain value takes the place of the whole JSON group "feature". The next line is
        // the reverse case: the text "brand/appName" becomes a group holding "inner", and other
        // keys of "brand" remain.
        settings->setValue(QStringLiteral("feature"), QStringLiteral("flat"));
        settings->setValue(QStringLiteral("brand/appName/inner"), 1);
        ConfigManager tree = embeddedTree();
        tree.bindToSettings(settings.get());
        QCOMPARE(tree.getString(QStringLiteral("feature")), QStringLiteral("flat"));
        QCOMPARE(tree.getInt(QStringLiteral("brand/appName/inner")), 1);
        QCOMPARE(tree.getString(QStringLiteral("brand/appVersion")), QStringLiteral("2.26.0"));
    }

    void concurrentReadsSeeTheSameValues()
    {
        ConfigManager tree = embeddedTree();
        std::atomic<int> failures { 0 };
        QList<QThread*> threads;
        for (int t = 0; t < 4; ++t) {
            // The tree is captured by value, but a copy shares its data, so all four threads read
            // one tree at the same time. The counter is captured by reference and outlives the
            // threads, because the main thread waits for them.
            threads << QThread::create([tree, &failures]() {
                for (int i = 0; i < 2000; ++i) {
                    // Failures are counted instead of checked with QVERIFY, since that macro only
                    // returns from the function it is in, and here that would be the lambda.
                    if (tree.getString(QStringLiteral("brand/appName"))
                            != QLatin1String("Corvale Files")
                        || !tree.getBool(QStringLiteral("feature/deepLinks"))
                        || tree.getListInJsonArray(QStringLiteral("servers/serverlist")).size()
                            != 8) {
                        ++failures;
                    }
                }
            });
            threads.last()->start();
        }
        for (QThread* thread : threads) {
            // A QThread must not be deleted while it runs, so the test waits for its end first.
            // The limit of 60 seconds turns a deadlock into a failure instead of a hang.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        // Read after all threads have ended, so the count is final.
        QCOMPARE(failures.load(), 0);
    }
};

// Settings and resources need no window system, so a QCoreApplication is enough. The generated
// .moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestConfigManager)
#include "tst_configmanager.moc"
