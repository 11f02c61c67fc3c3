// The session controller's second start-up chain (on_loggedIn) against the local test gateway
// and a real database in a private home: the safe list is loaded and stored, a locally
// encrypted safe folder (written by an independent writer) is converted back into a plain one,
// every safe without a setting gets a free folder and a setting (and a safe with one keeps
// it), a deep-link path from the command line comes back as the result object, and a failed
// list load ends in loginFailed.

#include "../net/gatewayfixture.h"
#include "gatewayserver.h"
#include "legacysafefixture.h"
#include "logcollector.h"
#include "testhome.h"
#include "websessionauth.h"

#include "control/clisynccontroller.h"
#include "control/deeplinklookup.h"
#include "control/deeplinks.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "crypto/crypto.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/dirutil.h"
#include "model/serverlist.h"
#include "net/deeplinkri.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"

#include <QHash>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QByteArray Key
    = QByteArray::fromHex("c0ffee00deadbeef0123456789abcdeffedcba9876543210aabbccddeeff0011");
const QDateTime T0 = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);

// The settings store of the database; a loaded setting gets the local key the test holds for
// it (the keychain's local keys have no reader in the service, and the database keeps none).
class KeyedSettings : public SyncSettingsDao
{
public:
    using SyncSettingsDao::SyncSettingsDao;
    QHash<int, QByteArray> keys;

    QList<SyncSetting> getCurrentUserSettings() const override
    {
        QList<SyncSetting> settings = SyncSettingsDao::getCurrentUserSettings();
        for (SyncSetting& setting : settings) {
            if (keys.contains(setting.settingId()))
                setting.setAESKey(keys.value(setting.settingId()));
        }
        return settings;
    }
};

struct GatewaySafe
{
    QString id;
    QString root;
    QString trash;
};

} // namespace

class TestCliSyncStartChain : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    ConfigManager tree;
    GatewayFixture gateway;
    bool gatewayUp = false;
    QJsonObject web;
    OrbDatabase* db = nullptr;

    // The controller's collaborators, as the sync worker makes them.
    std::unique_ptr<DirUtil> dirUtil;
    std::unique_ptr<FilesafeRI> filesafeRI;
    std::unique_ptr<FileSafeDao> fileSafes;
    std::unique_ptr<KeyedSettings> settings;
    std::unique_ptr<UserDao> users;
    std::unique_ptr<FileObjectDao> objects;
    std::unique_ptr<DeepLinkRI> deepLinks;
    std::unique_ptr<ServerList> servers;
    std::unique_ptr<CliSyncController> controller;

    GatewaySafe vault, linked, missing, nameless;
    SyncSetting vaultSetting, linkedSetting;
    QMap<QString, QByteArray> vaultPlain;
    QString linkedFile;

    GatewaySafe teamSafe(const QString& name)
    {
        const QJsonObject safe = gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", "TEAM" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        return { QString::number(safe.value("safeId").toInteger()),
            QString::number(safe.value("rootFolderId").toInteger()),
            QString::number(safe.value("trashRootFolderId").toInteger()) };
    }

    // The safe in the stored safe list and a setting of the whole safe.
    SyncSetting storeSetting(
        const GatewaySafe& safe, const QString& name, const QString& localDir, bool encrypted)
    {
        FilesafeTO to;
        to.safeId = safe.id;
        to.safeType = QStringLiteral("TEAMSAFE");
        to.safeName = name;
        to.displayName = name;
        to.access = QStringLiteral("crud");
        to.rootFolderId = safe.root;
        to.trashRootFolderId = safe.trash;
        to.hasTrash = true;
        if (!fileSafes->addFileSafe(to))
            return SyncSetting();
        SyncSetting setting;
        setting.setSafeId(safe.id);
        setting.setSafeName(name);
        setting.setSafeType(QStringLiteral("TEAMSAFE"));
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setRootFolderId(safe.root);
        setting.setLocalDir(localDir);
        if (encrypted) {
            setting.setEncryption(Crypto::ENCRYPTION_AES256_CBC);
            setting.setAESKey(Key);
        }
        if (!settings->add(setting))
            return SyncSetting();
        return settings->get(setting.settingId());
    }

    QList<SyncSetting> settingsOf(const GatewaySafe& safe) const
    {
        QList<SyncSetting> out;
        for (const SyncSetting& s : settings->getAllSettings()) {
            if (s.safeId() == safe.id)
                out << s;
        }
        return out;
    }

    QString syncRoot(const QString& name) const
    {
        return QDir::home().filePath(QStringLiteral("Corvale Files/") + name);
    }

    struct Outcome
    {
        int retrieved = 0;
        int loginFailed = 0;
        QList<QJsonObject> links;
    };

    // Runs on_loggedIn until the list's outcome has arrived and, when asked, the deep link's.
    Outcome runChain(bool waitForLink)
    {
        Outcome out;
        QSignalSpy retrieved(controller.get(), &CliSyncController::filesafesRetrieved);
        QSignalSpy failed(controller.get(), &CliSyncController::loginFailed);
        QSignalSpy link(controller.get(), &CliSyncController::deeplinkResult);
        controller->on_loggedIn();
        if (!QTest::qWaitFor([&] { return retrieved.size() + failed.size() > 0; }, 60000))
            qWarning("runChain: the safe list gave no outcome");
        if (waitForLink && !QTest::qWaitFor([&] { return link.size() > 0; }, 60000))
            qWarning("runChain: no deep-link result");
        out.retrieved = int(retrieved.size());
        out.loginFailed = int(failed.size());
        for (const QList<QVariant>& args : std::as_const(link))
            out.links << args.at(0).toJsonObject();
        return out;
    }

private slots:
    void initTestCase()
    {
        home = testsupport::isolateHome(QStringLiteral("corvale-files-chain-test"));
        testsupport::installLogCollector();
        QVERIFY(QDir::setCurrent(QDir::homePath()));
        OrbResources::init();
        gatewayUp = gateway.startTrusted();
        QVERIFY2(gatewayUp, qPrintable(gateway.errorText()));
        configureGatewayServer(tree, gateway);

        db = new OrbDatabase(QStringLiteral("tst_clisyncstartchain"));
        QVERIFY(db->init());
        web = gateway.createSession({ { "username", "alice" } });
        ISession* session = OrbSession::instance();
        dirUtil = std::make_unique<DirUtil>();
        filesafeRI = std::make_unique<FilesafeRI>(session, nullptr);
        fileSafes = std::make_unique<FileSafeDao>(db, filesafeRI.get());
        settings = std::make_unique<KeyedSettings>(db);
        users = std::make_unique<UserDao>(db);
        objects = std::make_unique<FileObjectDao>(db);
        deepLinks = std::make_unique<DeepLinkRI>(settings.get(), objects.get(), fileSafes.get(),
            session, nullptr, &DeepLinkLookup::lookup);
        servers = std::make_unique<ServerList>();
        DeepLinks::setFullPathName(QString());
    }

    void init()
    {
        QVERIFY(gatewayUp);
        testsupport::takeLog();
        controller = std::make_unique<CliSyncController>(dirUtil.get(), objects.get(),
            fileSafes.get(), users.get(), nullptr, servers.get(), settings.get(), nullptr,
            deepLinks.get(), nullptr);
        // As the worker's set-up does: the session, its server and user.
        QVERIFY(controller->initForCLI(authFromWebSession(web, QStringLiteral("LT"))));
    }

    void cleanup()
    {
        controller.reset();
        DeepLinks::setFullPathName(QString());
    }

    void cleanupTestCase()
    {
        deepLinks.reset();
        objects.reset();
        users.reset();
        settings.reset();
        fileSafes.reset();
        filesafeRI.reset();
        delete db;
        db = nullptr;
        OrbSession::destroyInstance();
    }

    // One run of the chain with the gateway's safes: a locally encrypted one, one synced
    // plainly (the deep link's safe), one whose folder name is taken by a stranger's folder,
    // and one with an empty name.
    void chainLoadsConvertsAddsAndLinks()
    {
        vault = teamSafe(QStringLiteral("Vault"));
        linked = teamSafe(QStringLiteral("Linked"));
        missing = teamSafe(QStringLiteral("Missing One"));
        nameless = teamSafe(QString());

        vaultSetting = storeSetting(vault, "Vault", QDir::home().filePath("Legacy/Vault"), true);
        QVERIFY(!vaultSetting.isEmpty());
        QVERIFY(vaultSetting.encrypted());
        settings->keys.insert(vaultSetting.settingId(), Key);
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), vaultSetting.localShadowDir());
        vaultPlain = LegacySafe::addStandardTree(builder);
        QString writerError;
        QVERIFY2(builder.write(&writerError), qPrintable(writerError));

        linkedSetting = storeSetting(linked, "Linked", QDir::home().filePath("Linked"), false);
        QVERIFY(!linkedSetting.isEmpty());
        const qint64 fileId = gateway
                                  .control("POST", "/files",
                                      QJsonObject { { "safeId", linked.id.toLongLong() },
                                          { "path", "/Docs/a.txt" }, { "content", "A" } })
                                  .value("id")
                                  .toInteger();
        const qint64 folderId
            = gateway
                  .control("POST", "/folders",
                      QJsonObject { { "safeId", linked.id.toLongLong() }, { "path", "/Docs" } })
                  .value("id")
                  .toInteger();
        QVERIFY(fileId > 0 && folderId > 0);
        linkedFile = linkedSetting.localDir() + QStringLiteral("Docs/a.txt");
        QVERIFY(QDir().mkpath(linkedSetting.localDir() + QStringLiteral("Docs")));
        {
            QFile f(linkedFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write("A") == 1 && f.flush());
            QVERIFY(f.setFileTime(T0, QFileDevice::FileModificationTime));
        }
        objects->store(FsObject(QString::number(folderId), "Docs", 0, T0, T0, QString(), "d",
                           QString(), linked.root),
            linked.root, linkedSetting);
        objects->store(FsObject(QString::number(fileId), "Docs/a.txt", 1, T0, T0, QString(), "f",
                           QString(), QString::number(folderId)),
            QString::number(folderId), linkedSetting);

        // A stranger's folder where the missing safe's folder would go.
        QVERIFY(QDir().mkpath(syncRoot("Missing One")));
        QFile stranger(syncRoot("Missing One/mine.txt"));
        QVERIFY(stranger.open(QIODevice::WriteOnly));
        stranger.write("mine");
        stranger.close();

        QVERIFY(DeepLinks::setFullPathName(linkedFile));
        const Outcome out = runChain(true);
        QCOMPARE(out.loginFailed, 0);
        QCOMPARE(out.retrieved, 1);

        // The safe list was loaded and stored.
        QStringList stored;
        for (const FilesafeTO& safe : fileSafes->getFileSafes())
            stored << safe.safeId;
        stored.sort();
        QStringList expectedIds { vault.id, linked.id, missing.id, nameless.id };
        expectedIds.sort();
        QCOMPARE(stored, expectedIds);

        // The encrypted folder is plain now, and recorded so; the safe keeps its one setting.
        QCOMPARE(LegacySafe::plainTree(vaultSetting.localDir()), vaultPlain);
        QCOMPARE(settingsOf(vault).size(), 1);
        QVERIFY(!settings->get(vaultSetting.settingId()).encrypted());
        QCOMPARE(settingsOf(linked).size(), 1);

        // Each missing safe: one setting of the whole safe in a free folder below the sync
        // root; the stranger's folder is left alone, and a name without anything usable
        // gives the type's name, never the sync root itself.
        const QList<QPair<GatewaySafe, QString>> added { { missing, syncRoot("Missing One_2") },
            { nameless, syncRoot("Team") } };
        for (const auto& [safe, folder] : added) {
            const QList<SyncSetting> own = settingsOf(safe);
            QCOMPARE(own.size(), 1);
            const SyncSetting& s = own.first();
            QCOMPARE(s.localDir(), folder + QLatin1Char('/'));
            QVERIFY(QFileInfo(folder).isDir());
            QCOMPARE(s.remoteDir(), QStringLiteral("/"));
            QCOMPARE(s.rootFolderId(), safe.root);
            QCOMPARE(int(s.mode()), int(SyncSetting::Added));
            QVERIFY(!s.encrypted());
            QCOMPARE(s.accountName(), QStringLiteral("alice"));
            QCOMPARE(s.serverId(), QStringLiteral("LT"));
        }
        QCOMPARE(QDir(syncRoot("Missing One")).entryList(QDir::Files), QStringList { "mine.txt" });

        // The command line's path came back as the result object, and left the queue.
        QCOMPARE(out.links.size(), 1);
        const QJsonObject link = out.links.first();
        QCOMPARE(link.value("path").toString(), linkedFile);
        QCOMPARE(link.value("status").toString(), QStringLiteral("success"));
        const QString id = link.value("deepLinkId").toString();
        QVERIFY(!id.isEmpty());
        QVERIFY(link.value("url").toString().endsWith("/dl/" + id));
        const QJsonObject actions = link.value("actionUrls").toObject();
        QCOMPARE(actions.keys(), (QStringList { "download", "open", "preview" }));
        QVERIFY(!link.contains("errorCode"));
        QVERIFY(DeepLinks::getFullPathName().isEmpty());
    }

    // A later run adds nothing (every safe has its setting); the deep link's outcome is
    // reported as the deep-link worker reports it, and without a path nothing is asked.
    void laterRunsAddNothingAndReportTheLink_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("errorCode");
        QTest::addColumn<QString>("errorMessage");
        QTest::newRow("outside every safe") << QDir::home().filePath("elsewhere.txt") << "error"
                                            << 37 << "OBJECT_NOT_IN_A_TEAM_SAFE";
        QTest::newRow("no path") << QString() << QString() << 0 << QString();
    }
    void laterRunsAddNothingAndReportTheLink()
    {
        QFETCH(QString, path);
        QFETCH(QString, status);
        QFETCH(int, errorCode);
        QFETCH(QString, errorMessage);
        QVERIFY(!vault.id.isEmpty());
        const int before = int(settings->getAllSettings().size());
        if (!path.isEmpty())
            QVERIFY(DeepLinks::setFullPathName(path));
        const Outcome out = runChain(!path.isEmpty());
        QCOMPARE(out.retrieved, 1);
        QCOMPARE(int(settings->getAllSettings().size()), before);
        if (path.isEmpty()) {
            QVERIFY(out.links.isEmpty());
            QVERIFY(testsupport::takeLog().contains(
                "CliSyncController::doCommandLineTasks: no command-line parameter waits"));
            return;
        }
        QCOMPARE(out.links.size(), 1);
        const QJsonObject expected { { "path", path }, { "status", status },
            { "errorCode", errorCode }, { "errorMessage", errorMessage } };
        QCOMPARE(out.links.first(), expected);
        QVERIFY(DeepLinks::getFullPathName().isEmpty());
    }

    // A safe list that cannot be loaded ends the chain with loginFailed: nothing is converted
    // or added, and a waiting deep-link path stays queued.
    void failedListGivesLoginFailed_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::newRow("server error") << QJsonObject { { "httpStatus", 500 } };
        QTest::newRow("error envelope")
            << QJsonObject { { "envelopeError", "denied" }, { "code", 10907 } };
        QTest::newRow("undecryptable reply") << QJsonObject { { "transportIv", "wrong" } };
    }
    void failedListGivesLoginFailed()
    {
        QFETCH(QJsonObject, fault);
        fault.insert("call", "getSafes");
        fault.insert("times", 1);
        gateway.addFault(fault);
        const int before = int(settings->getAllSettings().size());
        const QString path = QDir::home().filePath("waiting.txt");
        QVERIFY(DeepLinks::setFullPathName(path));
        const Outcome out = runChain(false);
        QCOMPARE(out.loginFailed, 1);
        QCOMPARE(out.retrieved, 0);
        QVERIFY(out.links.isEmpty());
        QCOMPARE(int(settings->getAllSettings().size()), before);
        QCOMPARE(DeepLinks::getFullPathName(), path);
        QVERIFY(!testsupport::takeLog()
                     .filter("CliSyncController::on_getInitialFilesafes failed: code = ")
                     .isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCliSyncStartChain)
#include "tst_clisyncstartchain.moc"
