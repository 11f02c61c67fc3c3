// The service's main job end to end: a desktop-app client adds a safe and syncs it through
// the real service against the gateway. The reply comes before the first event, the events
// come in their order and form, and the files are the same on both sides afterwards. A
// "syncAll" sent the moment a sync finishes is accepted; a second "syncAll" during a sync is
// refused, "logout" stops a running sync, a gateway that hangs or answers 401 does not wedge
// the service, a safe emptied on one side is refused with a step that brings it in sync, and
// the service's log keeps no session secret.

#include "servicebed.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

const QStringList kSyncEnds { "syncFinished", "syncCanceled", "syncFailed" };

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestFullSync : public QObject
{
    Q_OBJECT

private:
    ServiceBed bed;
    int m_user = 0;
    QList<QJsonObject> m_webSessions;

    struct Prepared
    {
        std::unique_ptr<ServiceClient> client;
        QString user;
        qint64 safeId = 0;
    };

    // A new user with one team safe holding the files, added to the synced safes.
    Prepared prepare(const QHash<QString, QByteArray>& files, const QString& safeName = "Projects")
    {
        Prepared p;
        p.user = QStringLiteral("syncer%1").arg(++m_user);
        p.safeId = bed.addSafe(p.user, safeName, "TEAM", files);
        QJsonObject web;
        p.client = bed.authenticated(p.user, &web);
        m_webSessions << web;
        if (!p.client)
            return p;
        // An earlier test's sync has ended with its last event: the listing is taken at once.
        const QString listing
            = p.client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                  .value("status")
                  .toString();
        if (listing != QLatin1String("GET_NOT_SYNCED_SAFES_STARTED")) {
            qWarning("the safe listing was refused: %s", qPrintable(listing));
            p.client.reset();
            return p;
        }
        p.client->next("getNotSyncedSafesMessage");
        const QJsonObject added = p.client->request("addSafeToSync",
            { { "safeId", QJsonObject { { "id", p.safeId }, { "type", "TEAM" } } } },
            "AddSafeToSyncResponse");
        if (added.value("status").toString() != QLatin1String("ADD_SAFE_TO_SYNC_STARTED")
            || !p.client->next("addSafeToSyncMessage")
                    .value("payload")
                    .toObject()
                    .value("finished")
                    .toBool())
            p.client.reset();
        return p;
    }
    // Waits for the end of a sync; its event type, or empty.
    static QString waitForSyncEnd(ServiceClient& client, int timeoutMs = 60000)
    {
        QString end;
        const int from = client.cursor();
        (void)QTest::qWaitFor(
            [&]() {
                for (const QString& type : kSyncEnds) {
                    if (client.indexOf(type, from) >= 0) {
                        end = type;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return end;
    }
    // "syncAll" and the status of its reply.
    static QString syncAll(ServiceClient& client)
    {
        return client.request("syncAll", {}, "syncAllResponse").value("status").toString();
    }
    QJsonObject fault(const QJsonObject& rule)
    {
        return bed.gateway.control("POST", "/faults", rule);
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
        QVERIFY2(bed.startService(&why), qPrintable(why));
    }
    void init() { bed.gateway.reset(); }
    void cleanup()
    {
        bed.gateway.reset();
        QVERIFY2(bed.serviceRunning(), qPrintable(bed.service->output()));
    }

    void fullSyncEndToEnd()
    {
        QByteArray binary;
        for (int i = 0; i < 70000; ++i)
            binary.append(char(i * 7));
        const QHash<QString, QByteArray> files { { "/top.txt", "top file\n" },
            { "/docs/a.txt", "alpha\n" }, { "/docs/deep/b.bin", binary } };
        Prepared p = prepare(files);
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        const QString folder = bed.syncRoot() + "/Projects";
        QVERIFY(QFileInfo(folder).isDir());

        const QJsonObject reply = client.request("syncAll", {}, "syncAllResponse");
        QCOMPARE(reply, (QJsonObject { { "status", "SYNC_STARTED" } }));
        // The reply comes before any event of the sync.
        QCOMPARE(
            client.firstAfterRequest().value("type").toString(), QStringLiteral("syncAllResponse"));
        const int start = client.cursor();
        QCOMPARE(waitForSyncEnd(client), QStringLiteral("syncFinished"));

        // syncStarted, then for the safe startSyncSafe, progress and executed actions, and
        // endSyncSafe; syncFinished last.
        const QString order = client.typesFrom(start).join(' ');
        const QRegularExpression expected("^syncStarted startSyncSafe( syncProgress| "
                                          "syncExecutedOne)+ endSyncSafe syncFinished$");
        QVERIFY2(expected.match(order).hasMatch(), qPrintable(order));
        QVERIFY(order.contains("syncExecutedOne"));

        // A sync setting as the events carry it.
        const QString localPath = QDir(folder).absolutePath() + '/';
        const QString setting = QStringLiteral(
            R"({"payload":{"localPath":"%1","remotePath":"/","safeId":"%2","safeName":"Projects"},"type":"startSyncSafe"})")
                                    .arg(localPath)
                                    .arg(p.safeId);
        QCOMPARE(client.messages.at(client.indexOf("startSyncSafe", start)), setting);
        QCOMPARE(client.messages.at(client.indexOf("endSyncSafe", start)),
            QString(setting).replace("startSyncSafe", "endSyncSafe"));

        // An executed download as the events carry it.
        QString download;
        for (int i = start; i < client.messages.size(); ++i) {
            if (client.messages.at(i).contains(R"("name":"top.txt")")
                && ServiceClient::typeOf(client.messages.at(i)) == "syncExecutedOne")
                download = client.messages.at(i);
        }
        QVERIFY(!download.isEmpty());
        const QJsonObject executed
            = QJsonDocument::fromJson(download.toUtf8()).object().value("payload").toObject();
        QCOMPARE(executed.keys(), (QStringList { "message", "ok", "syncAction" }));
        QCOMPARE(executed.value("ok").toBool(), true);
        const QJsonObject action = executed.value("syncAction").toObject();
        QVERIFY(action.value("id").toInt() > 0);
        QCOMPARE(compact(action),
            QStringLiteral(
                R"({"action":"Download","actionType":"DownloadFile[6]","executed":true,"id":%1,"localSize":9,"name":"top.txt","path":"","remoteSize":9,"safeName":"Projects","status":"Ok","statusType":"STATUS_OK[1]"})")
                .arg(action.value("id").toInt()));

        // A progress record: twenty members, the activity in its bracket form.
        const QStringList progressKeys { "activity", "bytesDownloadedSoFar", "bytesToDownloadTotal",
            "bytesToUploadTotal", "bytesUploadedSoFar", "conflictCount", "currentFileBytesValue",
            "currentProgressValue", "description", "errorCount", "filesDownloaded",
            "filesToDownload", "filesToUpload", "filesUploaded", "filesafeName",
            "maxFileBytesValue", "maxProgressValue", "objectName", "objectPath", "operation" };
        QJsonObject last;
        for (int i = start; i < client.messages.size(); ++i) {
            const QString& text = client.messages.at(i);
            if (ServiceClient::typeOf(text) != "syncProgress")
                continue;
            const QJsonObject payload
                = QJsonDocument::fromJson(text.toUtf8()).object().value("payload").toObject();
            QCOMPARE(payload.keys(), (QStringList { "ok", "progressInfo" }));
            const QJsonObject info = payload.value("progressInfo").toObject();
            QCOMPARE(info.keys(), progressKeys);
            QVERIFY2(QRegularExpression("^Activity_[A-Za-z_]+\\[\\d+\\]$")
                         .match(info.value("activity").toString())
                         .hasMatch(),
                qPrintable(text));
            last = info;
        }
        QVERIFY(!last.isEmpty());
        // The first record of a safe, sent before its listing is asked for.
        QCOMPARE(client.messages.at(client.indexOf("syncProgress", start)),
            QStringLiteral(
                R"({"payload":{"ok":true,"progressInfo":{"activity":"Activity_GetRemoteObjects_Started[10]",)"
                R"("bytesDownloadedSoFar":0,"bytesToDownloadTotal":0,"bytesToUploadTotal":0,"bytesUploadedSoFar":0,)"
                R"("conflictCount":0,"currentFileBytesValue":0,"currentProgressValue":0,)"
                R"("description":"Get filesafe information...","errorCount":0,"filesDownloaded":0,)"
                R"("filesToDownload":0,"filesToUpload":0,"filesUploaded":0,"filesafeName":"Projects",)"
                R"("maxFileBytesValue":0,"maxProgressValue":0,"objectName":"","objectPath":"","operation":""}},)"
                R"("type":"syncProgress"})"));
        // The last one counts the three downloads and all their bytes.
        QCOMPARE(last.value("filesDownloaded").toInt(), 3);
        QCOMPARE(last.value("bytesDownloadedSoFar").toInteger(), qint64(9 + 6 + binary.size()));
        QCOMPARE(last.value("conflictCount").toInt(), 0);

        const QJsonObject finished = client.next("syncFinished").value("payload").toObject();
        QCOMPARE(finished.value("nFailed").toInt(), 0);
        QVERIFY(finished.value("executedSyncActions").toArray().size() >= 3);

        // The same files on both sides (checksums of the gateway against the local files).
        const QMap<QString, QString> remote = remoteFiles(bed.gateway, p.safeId);
        QCOMPARE(remote.size(), 3);
        QCOMPARE(localFiles(folder), remote);
        QCOMPARE(client.formatFaults(), QStringList());

        // The sync is over: the next syncAll starts again, and finds nothing to do.
        QCOMPARE(syncAll(client), QStringLiteral("SYNC_STARTED"));
        QVERIFY(!waitForSyncEnd(client).isEmpty());
        QCOMPARE(localFiles(folder), remote);
    }

    // The desktop app asks for the next sync the moment it hears that one ended: every time
    // it is accepted, and runs to its own end.
    void syncAllSentTheMomentASyncFinishesIsAccepted()
    {
        Prepared p = prepare({ { "/a.txt", "alpha\n" } }, "Instant");
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        const int rounds = 20;
        int sent = 0;
        QObject context;
        QObject::connect(
            &client.socket, &QWebSocket::textMessageReceived, &context, [&](const QString& text) {
                if (sent < rounds && ServiceClient::typeOf(text) == QLatin1String("syncFinished")) {
                    ++sent;
                    client.send("syncAll");
                }
            });
        const int from = client.messages.size();
        client.send("syncAll");
        const auto replies = [&] {
            QStringList statuses;
            for (const QJsonObject& frame : client.frames().mid(from)) {
                if (frame.value("type").toString() == QLatin1String("syncAllResponse"))
                    statuses << frame.value("payload").toObject().value("status").toString();
            }
            return statuses;
        };
        const auto ends = [&] { return client.typesFrom(from).count("syncFinished"); };
        // The first sync and the twenty asked for on its end and theirs; a refusal ends it all.
        (void)QTest::qWaitFor(
            [&] {
                return ends() == rounds + 1
                    || !replies().filter(QRegularExpression("^(?!SYNC_STARTED$)")).isEmpty();
            },
            180000);
        QCOMPARE(
            replies(), QStringList(QList<QString>(rounds + 1, QStringLiteral("SYNC_STARTED"))));
        QCOMPARE(ends(), rounds + 1);
        QCOMPARE(client.typesFrom(from).count("syncStarted"), rounds + 1);
        QCOMPARE(localFiles(bed.syncRoot() + "/Instant"), remoteFiles(bed.gateway, p.safeId));
    }

    void secondSyncAllDuringASyncIsRefused()
    {
        Prepared p = prepare({ { "/slow.bin", QByteArray(64 * 1024, 's') } }, "Slow");
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        // The download trickles in for about three seconds.
        fault({ { "call", "getContent" }, { "trickleMs", 300 }, { "trickleChunks", 10 } });
        QCOMPARE(client.request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        const int start = client.cursor();
        QVERIFY(!client.next("syncStarted").isEmpty());
        QCOMPARE(client.request("syncAll", {}, "syncAllResponse"),
            (QJsonObject { { "status", "SYNC_IN_PROGRESS" },
                { "error", "A sync operation is already in progress" } }));
        client.setCursor(start);
        QCOMPARE(waitForSyncEnd(client), QStringLiteral("syncFinished"));
        QCOMPARE(
            client.next("syncFinished").value("payload").toObject().value("nFailed").toInt(), 0);
        QCOMPARE(localFiles(bed.syncRoot() + "/Slow"), remoteFiles(bed.gateway, p.safeId));
        // Accepted again once it is over.
        bed.gateway.reset();
        QCOMPARE(syncAll(client), QStringLiteral("SYNC_STARTED"));
        QVERIFY(!waitForSyncEnd(client).isEmpty());
    }

    void logoutDuringASyncStopsItAndTheServiceGoesOn()
    {
        Prepared p = prepare({ { "/stuck.txt", "never comes\n" } }, "Stuck");
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        fault({ { "call", "getContent" }, { "hang", true } });
        QCOMPARE(client.request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        const int start = client.cursor();
        // The download hangs at the gateway.
        QVERIFY(QTest::qWaitFor(
            [&]() { return bed.gateway.requests("getContent").size() > 0; }, 60000));

        // The worker leaves the hung download at once: the reply comes without the session
        // giving up on a worker that did not stop, and while the download still hangs (the
        // gateway holds it until it is reset, the service gives it minutes).
        const int logBefore = int(bed.service->output().size());
        const QJsonObject reply = client.request("logout", {}, "logoutResponse", 60000);
        QCOMPARE(reply.value("status").toString(), QStringLiteral("LOGGEDOUT"));
        // The session's clean-up ends with the same line whether it waited for the worker's
        // thread or found it already ended (the stop can run through on the worker before the
        // session looks, more often on a loaded machine); a worker that did not stop is
        // abandoned instead.
        const QString complete = QStringLiteral("SyncSessionManager::cleanup: Cleanup complete");
        const QString abandoned = QStringLiteral("Session abandoned");
        QString meanwhile;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         meanwhile = bed.service->output().mid(logBefore);
                         return meanwhile.contains(complete) || meanwhile.contains(abandoned);
                     },
                     60000),
            qPrintable(meanwhile));
        QVERIFY2(!meanwhile.contains(abandoned), qPrintable(meanwhile));
        QCOMPARE(client.request("status", {}, "statusResponse"),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        QVERIFY(!client.typesFrom(start).contains("syncFinished"));

        // The service answers: a new session lists the synced safes and syncs again.
        bed.gateway.reset();
        auto again = bed.authenticated(p.user);
        QVERIFY(again);
        QCOMPARE(again->request("getSyncedSafes", {}, "GetSyncedSafesResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("GET_SYNCED_SAFES_STARTED"));
        QCOMPARE(again->next("getSyncedSafesMessage")
                     .value("payload")
                     .toObject()
                     .value("safes")
                     .toArray()
                     .size(),
            1);
        QCOMPARE(again->request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        QCOMPARE(waitForSyncEnd(*again), QStringLiteral("syncFinished"));
        QCOMPARE(localFiles(bed.syncRoot() + "/Stuck"), remoteFiles(bed.gateway, p.safeId));
    }

    void gatewayFaultsDoNotWedgeTheService_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("hang");
        QTest::newRow("listing answers 401") << "getFoldersAndFiles" << false;
        QTest::newRow("download answers 401") << "getContent" << false;
        QTest::newRow("listing hangs") << "getFoldersAndFiles" << true;
    }
    void gatewayFaultsDoNotWedgeTheService()
    {
        QFETCH(QString, call);
        QFETCH(bool, hang);
        Prepared p
            = prepare({ { "/f.txt", "content\n" } }, QStringLiteral("Faulty%1").arg(m_user + 1));
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        if (hang)
            fault({ { "call", call }, { "hang", true } });
        else
            fault({ { "call", call }, { "httpStatus", 401 } });
        QCOMPARE(client.request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        const int start = client.cursor();
        if (hang) {
            QVERIFY(
                QTest::qWaitFor([&]() { return bed.gateway.requests(call).size() > 0; }, 60000));
            // The main thread answers while the worker waits: the gateway holds the call until
            // it is released below.
            QCOMPARE(
                client.request("status", {}, "statusResponse", 60000).value("status").toString(),
                QStringLiteral("AUTHENTICATED"));
            QCOMPARE(client.request("syncAll", {}, "syncAllResponse").value("status").toString(),
                QStringLiteral("SYNC_IN_PROGRESS"));
            bed.gateway.control("POST", "/release", QJsonObject {});
        }
        // The sync ends with an event the app knows, and a new one is accepted.
        client.setCursor(start);
        QVERIFY2(!waitForSyncEnd(client).isEmpty(), qPrintable(client.typesFrom(start).join(' ')));
        bed.gateway.reset();
        QCOMPARE(syncAll(client), QStringLiteral("SYNC_STARTED"));
        client.setCursor(client.cursor());
        QCOMPARE(waitForSyncEnd(client), QStringLiteral("syncFinished"));
        QCOMPARE(client.request("logout", {}, "logoutResponse").value("status").toString(),
            QStringLiteral("LOGGEDOUT"));
    }

    void listingAnswered401GivesAnEmptyListWithAnError()
    {
        QJsonObject web;
        auto client = bed.authenticated(QStringLiteral("lister"), &web);
        m_webSessions << web;
        QVERIFY(client);
        fault({ { "call", "getSafes" }, { "httpStatus", 401 } });
        QCOMPARE(client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("GET_NOT_SYNCED_SAFES_STARTED"));
        const QJsonObject listing
            = client->next("getNotSyncedSafesMessage").value("payload").toObject();
        QCOMPARE(listing.value("safes").toArray(), QJsonArray {});
        QVERIFY2(!listing.value("error").toString().isEmpty(), qPrintable(compact(listing)));
        bed.gateway.reset();
        QCOMPARE(client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("GET_NOT_SYNCED_SAFES_STARTED"));
        QVERIFY(!client->next("getNotSyncedSafesMessage")
                     .value("payload")
                     .toObject()
                     .contains("error"));
    }

    // Every file of a synced safe deleted on one side: the app gets the refusal as a failed
    // action whose message offers a step, never "invalidStorage", and nothing changes on
    // either side, the server's trash included. An entry that is never synced left in the
    // local folder does not count. Once the person has taken the step, the sync ends without a
    // failure, the next one does nothing, and a new server file arrives.
    void emptiedSafeEndsInSyncOnceBothSidesAreEmpty_data()
    {
        QTest::addColumn<bool>("serverFirst");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("leftover"); // a file left in the local folder
        QTest::newRow("deleted on the server, then locally")
            << true << "If you deleted them on purpose, delete the local files too" << QString();
        QTest::newRow("deleted locally, then on the server")
            << false << "If you deleted them on purpose, delete them on the server too"
            << QString();
        QTest::newRow("deleted locally but a .DS_Store, then on the server")
            << false << "The entry '.DS_Store' in it is not synced and is not counted"
            << ".DS_Store";
    }
    void emptiedSafeEndsInSyncOnceBothSidesAreEmpty()
    {
        QFETCH(bool, serverFirst);
        QFETCH(QString, step);
        QFETCH(QString, leftover);
        const QString name = QStringLiteral("Emptied%1").arg(m_user + 1);
        Prepared p = prepare({ { "/f.txt", "one\n" }, { "/d/g.txt", "two\n" } }, name);
        QVERIFY(p.client);
        ServiceClient& client = *p.client;
        const QString folder = bed.syncRoot() + QLatin1Char('/') + name;
        // One sync: its end, whether "invalidStorage" came, and its failed actions' messages.
        struct Sync
        {
            QString end;
            bool invalidStorage = false;
            QStringList failed;
            int executed = 0;
        };
        const auto sync = [&]() {
            Sync out;
            const int from = client.cursor();
            if (syncAll(client) != QLatin1String("SYNC_STARTED"))
                return out;
            out.end = waitForSyncEnd(client);
            out.invalidStorage = client.indexOf("invalidStorage", from) >= 0;
            for (const QJsonObject& frame : client.frames().mid(from)) {
                const QJsonObject payload = frame.value("payload").toObject();
                const QString type = frame.value("type").toString();
                if (type == QLatin1String("syncExecutedOne") && !payload.value("ok").toBool())
                    out.failed << payload.value("message").toString();
                if (type == QLatin1String("syncFinished"))
                    out.executed = int(payload.value("executedSyncActions").toArray().size());
            }
            client.setCursor(client.messages.size());
            return out;
        };
        const auto emptyServer = [&]() {
            for (const char* path : { "/f.txt", "/d" })
                bed.gateway.control(
                    "POST", "/trash", QJsonObject { { "safeId", p.safeId }, { "path", path } });
        };
        const auto emptyLocal = [&]() {
            if (!leftover.isEmpty()) {
                QFile file(folder + QLatin1Char('/') + leftover);
                if (!file.open(QIODevice::WriteOnly) || file.write("left\n") != 5)
                    return false;
            }
            return QFile::remove(folder + "/f.txt") && QDir(folder + "/d").removeRecursively();
        };
        // The names of everything in the safe's trash on the gateway.
        const auto trash = [&]() {
            QStringList names;
            std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
                for (const QJsonValue& child : node.value("children").toArray()) {
                    names << child.toObject().value("name").toString();
                    walk(child.toObject());
                }
            };
            for (const QJsonValue& safe :
                bed.gateway.control("GET", "/tree").value("safes").toArray()) {
                if (safe.toObject().value("safeId").toVariant().toLongLong() == p.safeId)
                    walk(safe.toObject().value("trash").toObject());
            }
            names.sort();
            return names;
        };
        QCOMPARE(sync().end, QStringLiteral("syncFinished"));
        QCOMPARE(localFiles(folder).size(), 2);
        if (serverFirst)
            emptyServer();
        else
            QVERIFY(emptyLocal());
        const QMap<QString, QString> localBefore = localFiles(folder);
        const QMap<QString, QString> remoteBefore = remoteFiles(bed.gateway, p.safeId);
        const QStringList trashBefore = trash();
        QCOMPARE(localBefore.isEmpty() || remoteBefore.isEmpty(), true);
        QCOMPARE(trashBefore.isEmpty(), !serverFirst);

        const Sync refused = sync();
        QCOMPARE(refused.end, QStringLiteral("syncFinished"));
        QVERIFY(!refused.invalidStorage);
        QCOMPARE(refused.failed.size(), 1);
        QVERIFY2(refused.failed.first().contains(step), qPrintable(refused.failed.first()));
        QCOMPARE(localFiles(folder), localBefore);
        QCOMPARE(remoteFiles(bed.gateway, p.safeId), remoteBefore);
        QCOMPARE(trash(), trashBefore);
        if (!leftover.isEmpty())
            QVERIFY(QFile::exists(folder + QLatin1Char('/') + leftover));

        if (serverFirst)
            QVERIFY(emptyLocal());
        else
            emptyServer();
        const Sync inSync = sync();
        QCOMPARE(inSync.end, QStringLiteral("syncFinished"));
        QVERIFY(!inSync.invalidStorage);
        QCOMPARE(inSync.failed, QStringList());
        QVERIFY(QFileInfo(folder).isDir());
        if (!leftover.isEmpty())
            QVERIFY(QFile::exists(folder + QLatin1Char('/') + leftover));
        const Sync next = sync();
        QCOMPARE(next.end, QStringLiteral("syncFinished"));
        QVERIFY(!next.invalidStorage);
        QCOMPARE(next.failed, QStringList());
        QCOMPARE(next.executed, 0);

        bed.gateway.control("POST", "/files",
            QJsonObject { { "safeId", p.safeId }, { "path", "/n.txt" },
                { "contentBase64", QString::fromLatin1(QByteArray("new\n").toBase64()) } });
        QCOMPARE(sync().end, QStringLiteral("syncFinished"));
        QCOMPARE(localFiles(folder).keys(), QStringList { "n.txt" });
        QCOMPARE(localFiles(folder), remoteFiles(bed.gateway, p.safeId));
    }

    // Last: everything this run handed over stays out of the service's log.
    void logHoldsNoSessionSecret()
    {
        QVERIFY(!m_webSessions.isEmpty());
        QString log = bed.service->output();
        QDirIterator it(bed.home->path(), { "*.log", "*.log.*" }, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) {
                log += QString::fromUtf8(file.readAll());
                ++files;
            }
        }
        QVERIFY2(files > 0, "the service wrote a log file");
        QVERIFY(log.contains("SyncAllMessageHandler::handlePayload"));
        for (const QJsonObject& web : std::as_const(m_webSessions)) {
            for (const char* key : { "sessionId", "xsrfToken", "transportKey" }) {
                const QString secret = web.value(key).toString();
                QVERIFY(secret.size() >= 16);
                QVERIFY2(!log.contains(secret, Qt::CaseInsensitive), key);
                // Nor a good part of it.
                QVERIFY2(!log.contains(secret.left(12), Qt::CaseInsensitive), key);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestFullSync)
#include "tst_fullsync.moc"
