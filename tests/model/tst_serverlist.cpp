/*
 * Checks how the server catalogue is put together and how the selected server is saved, restored
 * and changed. The catalogue comes from a configuration tree read once for the whole run, while
 * the selection goes through the application settings under "net/server". Both are shared by the
 * test methods, so init() puts them back before each test, and a test that needs another catalogue
 * or a saved prefix writes it before it builds its ServerList. The last group of tests leaves the
 * list aside and reads and writes single entries as JSON.
 */
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "model/serverlist.h"

#include "modeltestsupport.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QStringListModel>
#include <QtTest>

// Each private slot is run by Qt Test as a test, except initTestCase(), which runs once at the
// start, init(), which runs before each test, and the _data() slot, which supplies rows to the
// test of the same name.
class TestServerList : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    // Stays in use after initTestCase(): tests write a new "servers/serverlist" into this tree and
    // expect ServerList::servers() to return it, so the configuration must go on reading from this
    // object and not from a snapshot.
    ConfigManager _tree;
    // Catalogue as read from the resource, kept so that init() can undo what a test wrote over it.
    QVariant _shippedList;

    AppConfig* settings() { return OrbConfig::instance()->appConfig(); }
    QVariant saved() { return settings()->getProperty(QStringLiteral("net/server")); }

private slots:
    void initTestCase()
    {
        // Comes before the configuration is set up, so that what the tests save lands in the
        // temporary home. The returned QTemporaryDir removes its folder when destroyed, hence it
        // is held in a member for the whole run.
        _home = modeltest::isolateHome(QStringLiteral("corvale-files-model-test"));
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
        _shippedList = _tree.readValue(QStringLiteral("servers/serverlist"));
    }

    // Removes the saved selection and the custom address, then restores the catalogue. Without
    // this, a test would start from the server chosen by the one before it, and the tests that
    // expect the primary server would depend on run order.
    void init()
    {
        settings()->clear(
            { QStringLiteral("net/server"), QStringLiteral("net/custom_server_url") });
        _tree.writeValue(QStringLiteral("servers/serverlist"), _shippedList);
    }

    void catalogueIsResourceThenBuiltIns()
    {
        const QJsonArray resource = QJsonArray::fromVariantList(_shippedList.toList());
        // An empty resource would let the loop below pass without comparing anything.
        QVERIFY(resource.size() >= 1);
        const QList<ServerInfo> servers = ServerList::servers();
        // Two built-in entries follow those of the resource: with 3 resource entries the list has
        // 5, LOCALDEV at position 3 and CUSTOM at position 4.
        QCOMPARE(servers.size(), resource.size() + 2);
        for (int i = 0; i < resource.size(); ++i)
            QCOMPARE(servers.at(i).prefix, resource.at(i).toObject().value("prefix").toString());
        const ServerInfo& local = servers.at(servers.size() - 2);
        QCOMPARE(local.prefix, QStringLiteral("LOCALDEV"));
        QCOMPARE(local.group, QStringLiteral("LDEV"));
        QCOMPARE(local.name, QStringLiteral("LocalDev"));
        QCOMPARE(local.url, QStringLiteral("https://localhost:8443"));
        QVERIFY(!local.ssl);
        const ServerInfo& custom = servers.last();
        QCOMPARE(custom.prefix, QStringLiteral("CUSTOM"));
        QCOMPARE(custom.name, QStringLiteral("Custom"));
        QCOMPARE(custom.url, QStringLiteral("https://127.0.0.1:8443"));
    }

    // With nothing saved, the selection is the very entry at position 0. The pointers are
    // compared, not the contents, so the list must hand out the same object through each of these
    // calls.
    void noSavedSelectionGivesPrimary()
    {
        ServerList list;
        QCOMPARE(list.selected(), list.primary());
        QCOMPARE(list.primary(), list.serverByPos(0));
        QVERIFY(list.isDefault());
        QVERIFY(!list.isCustomServer());
    }

    // The second argument of select() decides about the signal only. Selecting LOCALDEV with false
    // saves it silently (count 0), selecting the primary with true emits once (count 1), and the
    // last silent call saves LOCALDEV again for the second list to find.
    void selectionIsSavedAndRestored()
    {
        {
            ServerList list;
            QSignalSpy changed(&list, &ServerList::selectedServerChanged);
            const ServerInfo* local = list.serverByPrefix(QStringLiteral("LOCALDEV"));
            QVERIFY(local);
            list.select(local, false);
            QCOMPARE(changed.count(), 0);
            QCOMPARE(saved().toString(), QStringLiteral("LOCALDEV"));
            list.select(list.primary(), true);
            QCOMPARE(changed.count(), 1);
            list.select(local, false);
        }
        // Built after the first list has gone out of scope, so the selection can only have come
        // from the settings.
        ServerList restored;
        QCOMPARE(restored.selected()->prefix, QStringLiteral("LOCALDEV"));
        QVERIFY(!restored.isDefault());
    }

    // The saved prefix is matched with its case: "CUSTOM" picks the custom entry, while "custom"
    // matches no entry and leaves the primary selected.
    void savedCustomSelectsLastEntry()
    {
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("CUSTOM"));
        ServerList list;
        QVERIFY(list.isCustomServer());
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("custom"));
        ServerList lower;
        QVERIFY(lower.isDefault());
    }

    // Every list made in the process (each worker makes its own) reaches the custom server at
    // the address stored in the settings.
    void everyListTakesTheStoredCustomServerAddress()
    {
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("CUSTOM"));
        settings()->setProperty(
            QStringLiteral("net/custom_server_url"), QStringLiteral("https://127.0.0.1:40123"));
        // The stored address replaces the built-in one already in the static catalogue, before a
        // list exists. The checks after it confirm that a list and its prefix lookup give the same
        // address.
        QCOMPARE(ServerList::servers().last().url, QStringLiteral("https://127.0.0.1:40123"));
        ServerList list;
        QVERIFY(list.isCustomServer());
        QCOMPARE(list.selected()->url, QStringLiteral("https://127.0.0.1:40123"));
        QCOMPARE(list.serverByPrefix(QStringLiteral("CUSTOM"))->url,
            QStringLiteral("https://127.0.0.1:40123"));
    }

    void unknownSelectionKeepsPrimary()
    {
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("NOPE"));
        // Has to be registered before the constructor runs, since that is where the message is
        // written. Qt Test also fails the test if the announced message never arrives, so this
        // checks the log line as well.
        QTest::ignoreMessage(QtInfoMsg, "ServerList::ServerList: saved server (prefix): 'NOPE'");
        ServerList list;
        QVERIFY(list.isDefault());
        // Looking up an unknown prefix and selecting the result keeps the selection.
        QTest::ignoreMessage(QtWarningMsg, "ServerList::select: server is null, ignoring");
        QSignalSpy changed(&list, &ServerList::selectedServerChanged);
        // The lookup gives null, and select() must then neither emit, though asked to with true,
        // nor save: "NOPE" is still in the settings at the end.
        list.select(list.serverByPrefix(QStringLiteral("ALSO_NOPE")), true);
        QVERIFY(list.isDefault());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(saved().toString(), QStringLiteral("NOPE"));
    }

    void positionsAndLookups()
    {
        ServerList list;
        // Valid positions run from 0 to n - 1, so -1 and n are the nearest ones on either side
        // that must give null.
        const int n = int(ServerList::servers().size());
        QVERIFY(!list.serverByPos(-1));
        QVERIFY(!list.serverByPos(n));
        QCOMPARE(list.serverByPos(n - 1)->prefix, QStringLiteral("CUSTOM"));
        QCOMPARE(list.serverByName(QStringLiteral("LocalDev"))->prefix, QStringLiteral("LOCALDEV"));
        // Matches the custom entry by its built-in address, which holds here because init() has
        // cleared the stored one.
        QCOMPARE(list.serverByUrl(QStringLiteral("https://127.0.0.1:8443"))->prefix, QStringLiteral("CUSTOM"));
        QVERIFY(!list.serverByPrefix(QStringLiteral("localdev")));
        // The caller owns the model that buildModel() returns.
        std::unique_ptr<QStringListModel> model(list.buildModel());
        QCOMPARE(model->rowCount(), n);
        QCOMPARE(model->stringList().last(), QStringLiteral("Custom"));
    }

    void customServerTakesANewUrl()
    {
        ServerList list;
        // Kept to show that changing the custom address leaves the primary entry alone: both the
        // pointer and the address behind it must be the same afterwards.
        const ServerInfo* primaryBefore = list.primary();
        const QString primaryUrl = primaryBefore->url;
        list.selectCustomServer(QStringLiteral("https://files.test:9443"));
        QVERIFY(list.isCustomServer());
        QCOMPARE(list.selected()->url, QStringLiteral("https://files.test:9443"));
        QCOMPARE(list.primary(), primaryBefore);
        QCOMPARE(list.primary()->url, primaryUrl);
        QCOMPARE(saved().toString(), QStringLiteral("CUSTOM"));
    }

    void loadFromSettingsFollowsTheSavedPrefix()
    {
        ServerList list;
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("LOCALDEV"));
        list.loadFromSettings();
        QCOMPARE(list.selected()->prefix, QStringLiteral("LOCALDEV"));
        // An unknown prefix on reload keeps the current selection, LOCALDEV, and does not fall
        // back to the primary as a newly built list would.
        settings()->setProperty(QStringLiteral("net/server"), QStringLiteral("NOPE"));
        list.loadFromSettings();
        QCOMPARE(list.selected()->prefix, QStringLiteral("LOCALDEV"));
    }

    // Without resource entries only the built-ins remain, LOCALDEV at 0 and CUSTOM at 1. The first
    // of them becomes the primary, and position 2 is already past the end.
    void emptyResourceLeavesBuiltIns()
    {
        _tree.writeValue(QStringLiteral("servers/serverlist"), QVariantList());
        ServerList list;
        QCOMPARE(list.primary()->prefix, QStringLiteral("LOCALDEV"));
        QCOMPARE(list.selected(), list.primary());
        QVERIFY(!list.serverByPos(2));
    }

    // Entry B has a text where "ssl" needs a boolean. Its zero-based index, 1, appears in the
    // warning, and the entries around it keep their order: A, C, then the built-ins.
    void brokenEntryIsLeftOutWithAWarning()
    {
        QVariantList entries;
        entries << modeltest::obj(R"({"prefix":"A","group":"G","name":"A","url":"u","ssl":true})").toVariantMap();
        entries << modeltest::obj(R"({"prefix":"B","group":"G","name":"B","url":"u","ssl":"yes"})").toVariantMap();
        entries << modeltest::obj(R"({"prefix":"C","group":"G","name":"C","url":"u","ssl":false})").toVariantMap();
        _tree.writeValue(QStringLiteral("servers/serverlist"), entries);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ServerList::servers: leaving out catalogue entry 1: json object: key 'ssl'"));
        const QList<ServerInfo> servers = ServerList::servers();
        QStringList prefixes;
        for (const ServerInfo& s : servers)
            prefixes << s.prefix;
        QCOMPARE(prefixes, QStringList({"A", "C", "LOCALDEV", "CUSTOM"}));
    }

    void entryReads_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Text that lastError must contain; an empty one means that the row must load.
        QTest::addColumn<QString>("error");
        QTest::newRow("full") << QByteArray(R"({"prefix":"P","group":"G","name":"N","url":"u","deeplinks_hostname":"d","ssl":true})") << QString();
        QTest::newRow("no deeplinks host") << QByteArray(R"({"prefix":"P","group":"G","name":"N","url":"u","ssl":true})") << QString();
        QTest::newRow("ssl a text") << QByteArray(R"({"prefix":"P","group":"G","name":"N","url":"u","ssl":"true"})")
                                    << "ssl";
        QTest::newRow("no url") << QByteArray(R"({"prefix":"P","group":"G","name":"N","ssl":true})")
                                << "json object: missing key: 'url'";
        QTest::newRow("empty") << QByteArray("{}") << "json document is an empty object";
        QTest::newRow("not json") << QByteArray("{") << "json document parse error: ";
    }

    void entryReads()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        // Starts with values unlike those in the rows, so that a failed load can be seen to leave
        // the prefix "OLD" in place, and a good one to replace both the prefix and the false ssl.
        ServerInfo info(QStringLiteral("OLD"), QStringLiteral("g"), QStringLiteral("n"), QStringLiteral("u"), QString(), false);
        const bool ok = info.loadJsonDocument(json);
        QCOMPARE(ok, error.isEmpty());
        if (!ok) {
            QVERIFY2(info.lastError.contains(error), qPrintable(info.lastError));
            QCOMPARE(info.prefix, QStringLiteral("OLD"));
            return;
        }
        QCOMPARE(info.lastError, QString());
        QCOMPARE(info.prefix, QStringLiteral("P"));
        QVERIFY(info.ssl);
        // Writes the entry out and reads it into a fresh object. The row without a deep link host
        // shows that an entry lacking this member survives the round trip too.
        ServerInfo again;
        QVERIFY(again.loadJsonDocument(info.toByteArray(QJsonDocument::Compact)));
        QCOMPARE(again.toJsonObject(), info.toJsonObject());
    }

    void entryWithoutDeepLinkHostWritesFiveMembers()
    {
        const ServerInfo info(QStringLiteral("P"), QStringLiteral("G"), QStringLiteral("N"), QStringLiteral("U"), QString(), true);
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. An empty deep
        // link host is left out, not written as an empty text.
        QCOMPARE(info.toJsonObject().keys(), QStringList({"group", "name", "prefix", "ssl", "url"}));
    }
};

// Runs the tests under a QCoreApplication, with no display needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestServerList)
#include "tst_serverlist.moc"
