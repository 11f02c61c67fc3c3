// The safe list requests with the real service and the gateway: listing the synced and the
// not-synced safes, adding and removing one (with the payload checks), an add before any
// listing, the names of the new local folders, and a removal that keeps the local files.

#include "servicebed.h"

namespace {

const QString kAddFailed
    = QStringLiteral("Failed adding safe to sync! Might already be part of syncing.");

} // namespace

class TestSafeLists : public QObject
{
    Q_OBJECT

private:
    ServiceBed bed;
    int m_user = 0;

    // A new user of the gateway with its own safes; an authenticated client of a fresh service.
    std::unique_ptr<ServiceClient> freshUser(QString* username)
    {
        *username = QStringLiteral("user%1").arg(++m_user);
        QString why;
        if (!bed.startService(&why)) {
            qWarning("%s", qPrintable(why));
            return nullptr;
        }
        return bed.authenticated(*username);
    }
    QJsonObject notSynced(ServiceClient& client)
    {
        return bed.operation(client, "getNotSyncedSafes", {}, "GetNotSyncedSafesResponse",
            "GET_NOT_SYNCED_SAFES_STARTED", "getNotSyncedSafesMessage");
    }
    QJsonObject synced(ServiceClient& client)
    {
        return bed.operation(client, "getSyncedSafes", {}, "GetSyncedSafesResponse",
            "GET_SYNCED_SAFES_STARTED", "getSyncedSafesMessage");
    }
    static QJsonObject safeRef(qint64 id, const QString& type)
    {
        return { { "safeId", QJsonObject { { "id", id }, { "type", type } } } };
    }
    QJsonObject add(ServiceClient& client, qint64 id, const QString& type)
    {
        return bed.operation(client, "addSafeToSync", safeRef(id, type), "AddSafeToSyncResponse",
            "ADD_SAFE_TO_SYNC_STARTED", "addSafeToSyncMessage");
    }
    QJsonObject remove(ServiceClient& client, qint64 id, const QString& type)
    {
        return bed.operation(client, "removeSafeFromSync", safeRef(id, type),
            "RemoveSafeFromSyncResponse", "REMOVE_SAFE_FROM_SYNC_STARTED",
            "removeSafeFromSyncMessage");
    }
    static QJsonObject entry(qint64 id, const QString& name, const QString& type)
    {
        return { { "safeId", QString::number(id) }, { "name", name }, { "type", type } };
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
    }
    void cleanup()
    {
        QVERIFY2(bed.serviceRunning(), qPrintable(bed.service ? bed.service->output() : QString()));
    }

    void listAddAndRemoveKeepingTheLocalFiles()
    {
        QString user;
        auto client = freshUser(&user);
        QVERIFY(client);
        const qint64 personal = bed.addSafe(user, "My things", "PERSONAL", {});
        const qint64 team = bed.addSafe(user, "a.b:c", "TEAM", { { "/x.txt", "x" } });

        QCOMPARE(synced(*client), (QJsonObject { { "safes", QJsonArray {} } }));
        QCOMPARE(notSynced(*client),
            (QJsonObject { { "safes",
                QJsonArray {
                    entry(personal, "My things", "PERSONAL"), entry(team, "a.b:c", "TEAM") } } }));

        // A cleaned folder name for the team safe; the personal safe is called Personal.
        QCOMPARE(add(*client, team, "TEAM"), (QJsonObject { { "finished", true } }));
        QVERIFY(QFileInfo(bed.syncRoot() + "/a_b_c").isDir());
        QCOMPARE(notSynced(*client),
            (QJsonObject { { "safes", QJsonArray { entry(personal, "My things", "PERSONAL") } } }));
        QCOMPARE(add(*client, personal, "PERSONAL"), (QJsonObject { { "finished", true } }));
        QVERIFY(QFileInfo(bed.syncRoot() + "/Personal").isDir());
        QCOMPARE(synced(*client),
            (QJsonObject { { "safes",
                QJsonArray {
                    entry(personal, "Personal", "PERSONAL"), entry(team, "a.b:c", "TEAM") } } }));

        // Removal forgets the safe but keeps what is on disk.
        QFile kept(bed.syncRoot() + "/a_b_c/mine.txt");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("local work");
        kept.close();
        QCOMPARE(remove(*client, team, "team"), (QJsonObject { { "finished", true } }));
        QVERIFY(QFileInfo(bed.syncRoot() + "/a_b_c/mine.txt").isFile());
        QCOMPARE(synced(*client),
            (QJsonObject { { "safes", QJsonArray { entry(personal, "Personal", "PERSONAL") } } }));
        // A second removal finds nothing to remove.
        QCOMPARE(remove(*client, team, "TEAM"), (QJsonObject { { "finished", false } }));

        // Added again, it gets a new folder beside the old one, which another safe had.
        QCOMPARE(notSynced(*client).value("safes").toArray().size(), 1);
        QCOMPARE(add(*client, team, "TEAM"), (QJsonObject { { "finished", true } }));
        QVERIFY(QFileInfo(bed.syncRoot() + "/a_b_c_2").isDir());
        QCOMPARE(client->formatFaults(), QStringList());
    }

    void addBeforeAnyListingIsRefusedByAnEvent()
    {
        QString user;
        auto client = freshUser(&user);
        QVERIFY(client);
        const qint64 team = bed.addSafe(user, "Early", "TEAM", {});
        client->setCursor(client->messages.size());
        client->send("addSafeToSync", safeRef(team, "TEAM"));
        QCOMPARE(client->next("addSafeToSyncMessage").value("payload").toObject(),
            (QJsonObject { { "error", kAddFailed } }));
        QVERIFY(client->indexOf("AddSafeToSyncResponse") >= 0
            || !client->next("AddSafeToSyncResponse").isEmpty());
        QVERIFY(!QFileInfo::exists(bed.syncRoot() + "/Early"));
        QCOMPARE(synced(*client), (QJsonObject { { "safes", QJsonArray {} } }));
    }

    void newFolderAvoidsAHiddenShadowFolder()
    {
        QString user;
        auto client = freshUser(&user);
        QVERIFY(client);
        const qint64 personal = bed.addSafe(user, "Anything", "PERSONAL", {});
        QVERIFY(QDir().mkpath(bed.syncRoot() + "/.Personal-encrypted"));
        QCOMPARE(notSynced(*client).value("safes").toArray().size(), 1);
        QCOMPARE(add(*client, personal, "PERSONAL"), (QJsonObject { { "finished", true } }));
        QVERIFY(QFileInfo(bed.syncRoot() + "/Personal_2").isDir());
        QVERIFY(!QFileInfo::exists(bed.syncRoot() + "/Personal"));
    }

    void payloadChecks_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("INVALID_REQUEST");
        for (const QString request : { "addSafeToSync", "removeSafeFromSync" }) {
            const QByteArray tag = request.toLatin1() + ": ";
            QTest::newRow(tag + "no safeId")
                << request << "{}" << invalid << "Missing or invalid 'safeId' object";
            QTest::newRow(tag + "safeId an array")
                << request << R"({"safeId":[42,"TEAM"]})" << invalid
                << "Missing or invalid 'safeId' object";
            QTest::newRow(tag + "no id") << request << R"({"safeId":{"type":"TEAM"}})" << invalid
                                         << "Missing or invalid 'safeId.id'";
            QTest::newRow(tag + "id a boolean")
                << request << R"({"safeId":{"id":true,"type":"TEAM"}})" << invalid
                << "Missing or invalid 'safeId.id'";
            QTest::newRow(tag + "no type") << request << R"({"safeId":{"id":42}})" << invalid
                                           << "Missing or invalid 'safeId.type'";
            QTest::newRow(tag + "type a number") << request << R"({"safeId":{"id":42,"type":1}})"
                                                 << invalid << "Missing or invalid 'safeId.type'";
            QTest::newRow(tag + "id text not an integer")
                << request << R"({"safeId":{"id":"4.2","type":"TEAM"}})" << invalid
                << "'safeId.id' must be a number";
            QTest::newRow(tag + "type of blanks")
                << request << R"({"safeId":{"id":42,"type":"   "}})" << invalid
                << "'safeId.type' must not be empty";
            QTest::newRow(tag + "first failing check wins")
                << request << R"({"safeId":{"id":"x","type":" "}})" << invalid
                << "'safeId.id' must be a number";
            // The manager refuses an id below 1: an error reply, never "started" and silence.
            QTest::newRow(tag + "id 0") << request << R"({"safeId":{"id":0,"type":"TEAM"}})"
                                        << "ERROR"
                                        << "*";
        }
    }
    void payloadChecks()
    {
        QFETCH(QString, request);
        QFETCH(QString, payload);
        QFETCH(QString, status);
        QFETCH(QString, error);
        auto client = bed.authenticated("checker");
        QVERIFY(client);
        const QString replyType = request == QLatin1String("addSafeToSync")
            ? QStringLiteral("AddSafeToSyncResponse")
            : QStringLiteral("RemoveSafeFromSyncResponse");
        const QJsonObject reply = client->request(
            request, QJsonDocument::fromJson(payload.toUtf8()).object(), replyType);
        QCOMPARE(reply.value("status").toString(), status);
        if (error == QLatin1String("*"))
            QVERIFY(!reply.value("error").toString().isEmpty());
        else
            QCOMPARE(reply.value("error").toString(), error);
        QCOMPARE(reply.size(), 2);
        QVERIFY(client->quietUntilStatus());
        QCOMPARE(client->formatFaults(), QStringList());
    }

    void validIdFormsAreAccepted_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<qint64>("safeId");
        QTest::addColumn<QString>("safeType");
        QTest::newRow("number") << R"({"safeId":{"id":42,"type":"TEAM"}})" << qint64(42) << "TEAM";
        QTest::newRow("decimal text")
            << R"({"safeId":{"id":"42","type":"TEAM"}})" << qint64(42) << "TEAM";
        QTest::newRow("fraction truncated")
            << R"({"safeId":{"id":42.9,"type":"TEAM"}})" << qint64(42) << "TEAM";
        QTest::newRow("type trimmed")
            << R"({"safeId":{"id":42,"type":"  PERSONAL "}})" << qint64(42) << "PERSONAL";
    }
    // A remove of a safe that is not synced: started, then the result says it was not.
    void validIdFormsAreAccepted()
    {
        QFETCH(QString, payload);
        QFETCH(qint64, safeId);
        QFETCH(QString, safeType);
        auto client = bed.authenticated("checker");
        QVERIFY(client);
        const QJsonObject reply = client->request("removeSafeFromSync",
            QJsonDocument::fromJson(payload.toUtf8()).object(), "RemoveSafeFromSyncResponse");
        QCOMPARE(reply,
            (QJsonObject { { "status", "REMOVE_SAFE_FROM_SYNC_STARTED" }, { "safeId", safeId },
                { "safeType", safeType } }));
        QCOMPARE(client->next("removeSafeFromSyncMessage").value("payload").toObject(),
            (QJsonObject { { "finished", false } }));
    }
};

QTEST_GUILESS_MAIN(TestSafeLists)
#include "tst_safelists.moc"
