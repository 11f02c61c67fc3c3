/*
 * Calls SafeService::getSafes over a running gateway and compares the outcome handed to its
 * callback with what the gateway was told beforehand to store or to answer. A single fixture
 * serves the whole run, while init() takes a new web session for alice before each test function
 * and each data row, and session() builds on that session. Each test therefore prepares the
 * gateway first, issues the call second, and then lets the event loop run until the callback has
 * been counted. One test reads a list the gateway composed itself; the other replaces the reply
 * row by row.
 */
#include "gatewayfixture.h"

#include "model/serverinfo.h"
#include "net/orbsession.h"
#include "net/request.h"
#include "net/safeservice.h"

#include <QJsonArray>
#include <QtTest>

#include "resultoutcome.h"

namespace {
// An id that passed through a double on the way would come back as 9007199254740992, so comparing
// with this value exposes the loss.
const qint64 BIG_ID = 9007199254740993LL; // 2^53 + 1: no double holds it

using Outcome = testsupport::ResultOutcome<SafesTO>;

// Builds an entry the parser accepts, so a failing row that uses it fails because of what
// surrounds the entry. It has no trashRootFolderId.
QJsonObject safeJson(qint64 id, const QString& type)
{
    return QJsonObject { { "safeId", QJsonObject { { "id", id }, { "type", type } } },
        { "name", "S" }, { "rootFolderId", 5 }, { "memberRole", "ADMIN" },
        { "storageQuota",
            QJsonObject { { "safeStorageQuota", 100 }, { "safeStorageQuotaUsed", 1 } } } };
}
} // namespace

// The safe list against the local gateway: what the gateway's own list maps to, and which
// replies are refused (a "status" other than 200, unreadable bodies) and which are taken.
class TestSafeService : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    // Set once in initTestCase() and read by init() before it asks the gateway for a session.
    bool gatewayUp = false;
    // Replaced before each test, so session() has to be called from within a test body to see the
    // current one.
    QJsonObject web;

    OrbSession* session() { return gateway.threadSession(web); }

private slots:
    void initTestCase()
    {
        gatewayUp = gateway.startTrusted();
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        web = gateway.freshWebSession("alice");
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // Three safes are created but alice belongs to two, so a size of 2 also shows that Bob's is
    // left out. Positions 0 and 1 follow the order of creation.
    void gatewayListIsReadInReplyOrder()
    {
        const QJsonObject personal = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Mine" }, { "type", "PERSONAL" }, { "withTrash", false },
                { "members", QJsonObject { { "alice", "ADMIN" } } }, { "quota", 4096 } });
        // Alice and bob get different roles here, so the later VIEWER check shows that memberRole
        // is the caller's own role.
        const QJsonObject team = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Shared" }, { "type", "TEAM" }, { "safeId", BIG_ID },
                { "members", QJsonObject { { "alice", "VIEWER" }, { "bob", "ADMIN" } } } });
        gateway.control("POST", "/safes",
            QJsonObject { { "name", "Bob's" }, { "type", "TEAM" },
                { "members", QJsonObject { { "bob", "ADMIN" } } } });
        // The five characters of content are what turn the used quota of the first safe into 5.
        gateway.control("POST", "/files",
            QJsonObject { { "safeId", personal.value("safeId") }, { "path", "/a.bin" },
                { "content", "12345" } });
        // toInteger() yields 0 for an absent member, so without this check the last
        // trashRootFolderId comparison could pass as 0 against 0.
        QVERIFY(team.value("trashRootFolderId").toInteger() > 0);

        SafeService service(session());
        Outcome out;
        service.getSafes(out.callback());
        // Runs the event loop until the callback arrives, for at most 60 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        const QList<SafeTO> safes = out.result.value.safes;
        QCOMPARE(safes.size(), 2);
        QCOMPARE(safes.at(0).name, QString("Mine"));
        QCOMPARE(safes.at(0).safeId.id(), personal.value("safeId").toInteger());
        QCOMPARE(safes.at(0).safeId.type(), SafeType::Personal);
        QCOMPARE(safes.at(0).rootFolderId, personal.value("rootFolderId").toInteger());
        QCOMPARE(safes.at(0).trashRootFolderId, qint64(0)); // no trash: member absent
        QCOMPARE(safes.at(0).memberRole, QString("ADMIN"));
        QCOMPARE(safes.at(0).quota.safeStorageQuota(), qint64(4096));
        QCOMPARE(safes.at(0).quota.safeStorageQuotaUsed(), qint64(5));
        QCOMPARE(safes.at(1).safeId.id(), BIG_ID);
        QCOMPARE(safes.at(1).safeId.type(), SafeType::Team);
        QCOMPARE(safes.at(1).memberRole, QString("VIEWER"));
        QCOMPARE(safes.at(1).trashRootFolderId, team.value("trashRootFolderId").toInteger());
        // one POST without payload to the safe-list path
        const QJsonArray record = gateway.requests("getSafes");
        // A retry or a second fetch would raise this count above 1.
        QCOMPARE(record.size(), 1);
        QCOMPARE(record.first().toObject().value("path").toString(),
            QString("/api/gateway/sync/safe/v1/getSafes"));
    }

    // A code of 0 expects success with the given number of safes, a positive code must match
    // exactly, and -1 leaves the code open.
    void replyChecks_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("code"); // -1: any failure of the request layer
        QTest::addColumn<QString>("message"); // the start of the message
        QTest::addColumn<int>("safes");
        auto body = [](const QJsonValue& value) { return QJsonObject { { "replyBody", value } }; };
        const QJsonArray one { safeJson(BIG_ID, "TEAM") };

        QTest::newRow("status 200")
            << body(QJsonObject { { "status", 200 }, { "data", one } }) << 0 << "" << 1;
        QTest::newRow("no status: accepted")
            << body(QJsonObject { { "data", one } }) << 0 << "" << 1;
        QTest::newRow("empty list")
            << body(QJsonObject { { "data", QJsonArray {} } }) << 0 << "" << 0;
        // The list itself is good, so the refusal can only come from the status.
        QTest::newRow("status 500") << body(QJsonObject { { "status", 500 }, { "data", one } })
                                    << int(EC_SERVER) << "" << 0;
        QTest::newRow("status 404 without data")
            << body(QJsonObject { { "status", 404 }, { "message", "gone" } }) << int(EC_SERVER)
            << "" << 0;
        QTest::newRow("status 201") << body(QJsonObject { { "status", 201 }, { "data", one } })
                                    << int(EC_SERVER) << "" << 0;
        // The digits are right but the type is wrong, which counts as a malformed reply and not as
        // a refusal by the server.
        QTest::newRow("status as text")
            << body(QJsonObject { { "status", "200" }, { "data", one } }) << int(EC_BAD_RESPONSE)
            << "" << 0;
        QTest::newRow("not JSON") << QJsonObject { { "replyText", "<html>" } }
                                  << int(EC_BAD_RESPONSE) << "Invalid decrypted JSON: " << 0;
        QTest::newRow("empty payload") << QJsonObject { { "replyText", "" } } << -1 << "" << 0;
        QTest::newRow("JSON array at the top")
            << body(QJsonArray { safeJson(1, "TEAM") }) << int(EC_BAD_RESPONSE)
            << "Invalid decrypted JSON: " << 0;
        QTest::newRow("data is an object")
            << body(QJsonObject { { "status", 200 }, { "data", safeJson(1, "TEAM") } })
            << int(EC_BAD_RESPONSE) << "" << 0;
        // A missing list is an error, whereas the empty array above is a valid answer with no
        // safes.
        QTest::newRow("no data") << body(QJsonObject { { "status", 200 } }) << int(EC_BAD_RESPONSE)
                                 << "" << 0;
        // The entry at index 0 is valid; the one at index 1 spoils the whole reply.
        QTest::newRow("a safe without its name")
            << body(QJsonObject { { "status", 200 },
                   { "data", QJsonArray { safeJson(1, "TEAM"), QJsonObject { { "x", 1 } } } } })
            << int(EC_BAD_RESPONSE) << "Error parsing safe at index 1" << 0;
        // Here the HTTP layer reports the failure, unlike the row above where 500 stands inside
        // the body.
        QTest::newRow("HTTP 500") << QJsonObject { { "httpStatus", 500 } } << -1 << "" << 0;
        QTest::newRow("connection dropped")
            << QJsonObject { { "drop", "beforeReply" } } << -1 << "" << 0;
    }
    void replyChecks()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, safes);
        // Ties the fault to this one call; it must be registered before getSafes() is issued.
        fault.insert("call", "getSafes");
        gateway.addFault(fault);
        SafeService service(session());
        Outcome out;
        service.getSafes(out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QCOMPARE(out.calls, 1);
        if (code == 0) {
            QVERIFY2(out.result, qPrintable(out.result.message));
            QCOMPARE(out.result.value.safes.size(), safes);
            // The empty-list row succeeds too, and first() must not be called on an empty list.
            if (safes)
                QCOMPARE(out.result.value.safes.first().safeId.id(), BIG_ID);
            return;
        }
        QVERIFY(!out.result);
        if (code > 0)
            QCOMPARE(int(out.result.code), code);
        QVERIFY2(!out.result.message.isEmpty(), "a failure names its cause");
        // Each string starts with the empty string, so rows without an expected text rely on the
        // non-empty check above.
        QVERIFY2(out.result.message.startsWith(message), qPrintable(out.result.message));
        // No partial list may accompany a failure, even when an earlier entry was readable.
        QVERIFY(out.result.value.safes.isEmpty());
    }
};

// The tests need an event loop but no GUI. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestSafeService)
#include "tst_safeservice.moc"
