// Deep links end to end: a file or folder of a synced team safe handed to the running service
// by a second start ("-dl <path>"), or given to the first start, comes back to the desktop app
// as "deeplinkCreated" with the link the gateway made for that very object; a refusal comes
// back as an error without any request; a link asked for during a full sync waits for its
// end; a link made while no client is connected waits for the next "auth" of its user and is
// dropped by another user's.

#include "servicebed.h"

namespace {

// The payload of the first "deeplinkCreated" at or after `from`; empty when none came.
QJsonObject waitForLink(ServiceClient& client, int from, int timeoutMs = 60000)
{
    int found = -1;
    (void)QTest::qWaitFor(
        [&] {
            found = client.indexOf("deeplinkCreated", from);
            return found >= 0;
        },
        timeoutMs);
    return found < 0 ? QJsonObject() : client.frames().at(found).value("payload").toObject();
}

} // namespace

class TestDeepLinksE2E : public QObject
{
    Q_OBJECT

    ServiceBed bed;
    QString m_user = QStringLiteral("linker");
    qint64 m_safeId = 0;
    QString m_folder;
    std::unique_ptr<ServiceClient> m_client;

    // The ids of the gateway's objects of the safe: path ("/docs") -> id; "" is the root.
    QHash<QString, qint64> remoteIds()
    {
        QHash<QString, qint64> ids;
        const QJsonObject tree = bed.gateway.control("GET", "/tree");
        std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
            ids.insert(node.value("path").toString(), node.value("id").toInteger());
            for (const QJsonValue& child : node.value("children").toArray())
                walk(child.toObject());
        };
        for (const QJsonValue& safe : tree.value("safes").toArray()) {
            if (safe.toObject().value("safeId").toInteger() == m_safeId) {
                walk(safe.toObject().value("root").toObject());
                ids.insert(QString(), safe.toObject().value("rootFolderId").toInteger());
            }
        }
        return ids;
    }

    // Hands a path to the running service as a second start does; its exit code.
    int secondStart(const QString& path) { return runSecondStart(*bed.home, { "-dl", path }); }

    std::unique_ptr<ServiceClient> authenticatedAs(const QString& user, QJsonObject* reply)
    {
        auto client = bed.connect();
        if (!client)
            return nullptr;
        *reply = client->request(
            "auth", ServiceBed::authPayload(bed.webSession(user)), "authResponse");
        return client;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
        QVERIFY2(bed.startService(&why), qPrintable(why));
        m_safeId = bed.addSafe(m_user, "Shared", "TEAM",
            { { "/docs/a.txt", "alpha\n" }, { "/docs/b.txt", "beta\n" } });
        QVERIFY(m_safeId > 0);
        m_client = bed.authenticated(m_user);
        QVERIFY(m_client);
        QCOMPARE(m_client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("GET_NOT_SYNCED_SAFES_STARTED"));
        QVERIFY(!m_client->next("getNotSyncedSafesMessage").isEmpty());
        m_client->request("addSafeToSync",
            { { "safeId", QJsonObject { { "id", m_safeId }, { "type", "TEAM" } } } },
            "AddSafeToSyncResponse");
        QVERIFY(m_client->next("addSafeToSyncMessage")
                    .value("payload")
                    .toObject()
                    .value("finished")
                    .toBool());
        QCOMPARE(m_client->request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        QVERIFY(!m_client->next("syncFinished", 60000).isEmpty());
        m_folder = bed.syncRoot() + "/Shared";
        QVERIFY(QFileInfo::exists(m_folder + "/docs/a.txt"));
    }

    void init() { bed.gateway.reset(); }
    void cleanup() { QVERIFY2(bed.serviceRunning(), qPrintable(bed.service->output())); }

    // A second start hands the path over and ends with 0; the app gets the link the gateway
    // made for the file or the folder, or the refusal without any request.
    void secondStartHandsOverThePath_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("file") << "docs/a.txt"
                              << "getFileDeepLink"
                              << "/docs/a.txt"
                              << "";
        QTest::newRow("folder") << "docs"
                                << "getFolderDeepLink"
                                << "/docs"
                                << "";
        QTest::newRow("the safe's folder") << ""
                                           << "getFolderDeepLink"
                                           << ""
                                           << "";
        QTest::newRow("outside the safe") << "../elsewhere.txt"
                                          << ""
                                          << ""
                                          << "OBJECT_NOT_IN_A_TEAM_SAFE";
        QTest::newRow("never synced") << "docs/new.txt"
                                      << ""
                                      << ""
                                      << "OBJECT_NEVER_SYNCHRONIZED";
    }

    void secondStartHandsOverThePath()
    {
        QFETCH(QString, relative);
        QFETCH(QString, call);
        QFETCH(QString, object);
        QFETCH(QString, refusal);
        const QString path = QDir::cleanPath(m_folder + "/" + relative);
        if (!QFileInfo::exists(path)) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("local only\n");
        }
        const int from = m_client->messages.size();
        QCOMPARE(secondStart(path), 0);
        const QJsonObject link = waitForLink(*m_client, from);
        QVERIFY2(!link.isEmpty(), qPrintable(bed.service->output().right(3000)));
        QCOMPARE(link.value("path").toString(), path);

        const QJsonArray files = bed.gateway.requests("getFileDeepLink");
        const QJsonArray folders = bed.gateway.requests("getFolderDeepLink");
        if (!refusal.isEmpty()) {
            QCOMPARE(link,
                (QJsonObject { { "path", path }, { "status", "error" }, { "errorCode", 37 },
                    { "errorMessage", refusal } }));
            QCOMPARE(files.size() + folders.size(), 0);
            return;
        }
        QCOMPARE(link.value("status").toString(), QStringLiteral("success"));
        QVERIFY(
            link.value("url").toString().endsWith("/dl/" + link.value("deepLinkId").toString()));
        QCOMPARE(link.value("actionUrls").toObject().keys(),
            (QStringList { "download", "open", "preview" }));
        const QJsonArray made = call == "getFileDeepLink" ? files : folders;
        QCOMPARE(files.size() + folders.size(), 1);
        QCOMPARE(made.size(), 1);
        const QHash<QString, qint64> ids = remoteIds();
        QCOMPARE(made.at(0).toObject().value("decrypted").toObject().value("safeObject").toObject(),
            (QJsonObject { { "safeId", QJsonObject { { "type", "TEAM" }, { "id", m_safeId } } },
                { "rootFolderId", ids.value(QString()) }, { "id", ids.value(object) } }));
        QCOMPARE(m_client->formatFaults(), QStringList());
    }

    // A link asked for while a full sync runs is made only after the sync's end.
    void linkDuringAFullSyncWaitsForItsEnd()
    {
        bed.gateway.addFault(
            QJsonObject { { "call", "getFoldersAndFiles" }, { "hang", true }, { "times", 1 } });
        m_client->request("syncAll", {}, "syncAllResponse");
        const int from = m_client->cursor();
        QTRY_VERIFY_WITH_TIMEOUT(!bed.gateway.requests("getFoldersAndFiles").isEmpty(), 60000);
        const QString leftToTheWorker = QStringLiteral(
            "SyncSessionManager::on_processDeepLink: sync in progress, SyncWorker will handle");
        const int leftBefore = int(bed.service->output().count(leftToTheWorker));
        QCOMPARE(secondStart(m_folder + "/docs/b.txt"), 0);
        // The service has taken the path and left it to the running sync, which hangs.
        QTRY_COMPARE_WITH_TIMEOUT(
            int(bed.service->output().count(leftToTheWorker)), leftBefore + 1, 60000);
        QVERIFY(m_client->quietUntilStatus());
        QCOMPARE(m_client->indexOf("deeplinkCreated", from), -1);
        QCOMPARE(bed.gateway.requests("getFileDeepLink").size(), 0);

        bed.gateway.control("POST", "/release", QJsonObject {});
        const QJsonObject link = waitForLink(*m_client, from, 60000);
        QCOMPARE(link.value("status").toString(), QStringLiteral("success"));
        const int end = m_client->indexOf("syncFinished", from);
        QVERIFY2(end >= 0 && end < m_client->indexOf("deeplinkCreated", from),
            qPrintable(m_client->typesFrom(from).join(' ')));
        QCOMPARE(bed.gateway.requests("getFileDeepLink").size(), 1);
    }

    // No client connected when the link is ready: it is held back, dropped by another
    // user's "auth", and otherwise sent to its user's next "auth" before the reply.
    void linkWithoutClientWaitsForItsUser_data()
    {
        QTest::addColumn<QString>("nextUser");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("its user") << m_user << true;
        QTest::newRow("another user") << "someoneelse" << false;
    }

    void linkWithoutClientWaitsForItsUser()
    {
        QFETCH(QString, nextUser);
        QFETCH(bool, delivered);
        const QString held = QStringLiteral(
            "SyncSessionManager::on_deeplinkCreated: no client connected, buffering deeplink "
            "result");
        const int heldBefore = int(bed.service->output().count(held));
        const QString gone = QStringLiteral("SslWsServer::socketDisconnected: Client disconnected");
        const int goneBefore = int(bed.service->output().count(gone));
        m_client.reset(); // the app goes away; the credentials stay cached
        QTRY_VERIFY_WITH_TIMEOUT(int(bed.service->output().count(gone)) > goneBefore, 60000);
        QCOMPARE(secondStart(m_folder + "/docs/a.txt"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(bed.gateway.requests("getFileDeepLink").size(), 1, 60000);
        // The result has reached the service's main thread and is held back there.
        QTRY_COMPARE_WITH_TIMEOUT(int(bed.service->output().count(held)), heldBefore + 1, 60000);

        QJsonObject reply;
        auto next = authenticatedAs(nextUser, &reply);
        QVERIFY(next);
        QCOMPARE(reply.value("status").toString(), QStringLiteral("AUTHENTICATED"));
        const QStringList types = next->typesFrom(0);
        if (delivered) {
            QCOMPARE(types.value(0), QStringLiteral("deeplinkCreated"));
            QCOMPARE(types.value(1), QStringLiteral("authResponse"));
            QCOMPARE(next->frames()
                         .at(next->indexOf("deeplinkCreated"))
                         .value("payload")
                         .toObject()
                         .value("path")
                         .toString(),
                m_folder + "/docs/a.txt");
        } else {
            QVERIFY(!types.contains("deeplinkCreated"));
            QVERIFY(next->quietUntilStatus());
            next.reset();
            // Dropped: its own user's next "auth" does not bring it back.
            auto own = authenticatedAs(m_user, &reply);
            QVERIFY(own);
            QVERIFY(own->quietUntilStatus());
            QVERIFY(!own->typesFrom(0).contains("deeplinkCreated"));
        }
        m_client = bed.authenticated(m_user);
        QVERIFY(m_client);
    }

    // "-dl" given to the first start: the path waits for the first "auth", then its link
    // arrives.
    void pathOfTheFirstStartWaitsForTheFirstAuth()
    {
        m_client.reset();
        bed.stopService();
        QString why;
        QVERIFY2(bed.restartService(&why, { "-dl", m_folder + "/docs" }), qPrintable(why));
        {
            // Started and answering a client that has not logged in: nothing asked for yet.
            auto anonymous = bed.connect();
            QVERIFY(anonymous);
            QVERIFY(anonymous->quietUntilStatus());
        }
        QCOMPARE(bed.gateway.requests("getFolderDeepLink").size(), 0);
        m_client = bed.authenticated(m_user);
        QVERIFY(m_client);
        const QJsonObject link = waitForLink(*m_client, 0);
        QCOMPARE(link.value("path").toString(), m_folder + "/docs");
        QCOMPARE(link.value("status").toString(), QStringLiteral("success"));
        QCOMPARE(bed.gateway.requests("getFolderDeepLink").size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDeepLinksE2E)
#include "tst_deeplinkrequests.moc"
