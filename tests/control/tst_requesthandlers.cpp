// The session and safe-list request handlers against a stub sync session manager that
// records its calls and can refuse: payload validation, refusals answered "ERROR" (never
// "...STARTED"), the manager and authentication checks.

#include "control/addsafetosyncmessagehandler.h"
#include "control/callbackwebsocketsender.h"
#include "control/getnotsyncedsafesmessagehandler.h"
#include "control/getsyncedsafesmessagehandler.h"
#include "control/removesafefromsyncmessagehandler.h"
#include "control/syncallmessagehandler.h"
#include "stubsyncsessionmanager.h"
#include "testhome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

// Builds a new handler on each call, so no handler state can pass from one request to the next
// within a test. The manager goes in as a QPointer and may be null, which
// managerCheckedThenAuthentication uses.
std::unique_ptr<IMessageHandler> makeHandler(
    const QString& request, QPointer<ISyncSessionManager> manager)
{
    if (request == "syncAll")
        return std::make_unique<SyncAllMessageHandler>(manager);
    if (request == "getSyncedSafes")
        return std::make_unique<GetSyncedSafesMessageHandler>(manager);
    if (request == "getNotSyncedSafes")
        return std::make_unique<GetNotSyncedSafesMessageHandler>(manager);
    if (request == "addSafeToSync")
        return std::make_unique<AddSafeToSyncMessageHandler>(manager);
    if (request == "removeSafeFromSync")
        return std::make_unique<RemoveSafeFromSyncMessageHandler>(manager);
    // An unknown request name gives null, which run() turns into an empty object, so a misspelt
    // row fails on its first comparison instead of crashing.
    return nullptr;
}

// Runs one handler on a payload; the one reply, parsed (every reply is indented JSON).
QJsonObject run(
    const QString& request, QPointer<ISyncSessionManager> manager, const QJsonObject& payload)
{
    // Replies are collected in a list and not in a single string, so that a missing reply and a
    // second one can both be noticed.
    QStringList answers;
    // The lambda holds a reference to the local list, so only replies sent before handlePayload()
    // returns are counted. A handler that answered later would look as if it had given no answer.
    CallbackWebSocketSender sender([&answers](const QString& text) { answers << text; });
    auto handler = makeHandler(request, manager);
    if (!handler)
        return QJsonObject();
    handler->handlePayload(payload, &sender);
    // Exactly one reply is demanded. With none or several the result is an empty object, which
    // matches none of the replies the tests expect, so the calling test fails.
    if (answers.size() != 1)
        return QJsonObject();
    const QJsonDocument document = QJsonDocument::fromJson(answers.first().toUtf8());
    // Parsing and writing the reply again must give the same text, which pins the layout and not
    // just the content. A compact reply such as {"type":"x"} would come back with line breaks and
    // differ. It is then returned under "notIndented", so the failing comparison happens in the
    // caller.
    if (QString::fromUtf8(document.toJson(QJsonDocument::Indented)) != answers.first())
        return QJsonObject { { "notIndented", answers.first() } };
    return document.object();
}

// A payload that passes the checks of the add and remove handlers, so that a test using it gets as
// far as the manager. The list requests ignore it, which lets one test body serve different
// requests.
const QJsonObject kSafe42 { { "safeId", QJsonObject { { "id", 42 }, { "type", "TEAM" } } } };

} // namespace

// Each test sends requests through run() and then checks two sides: the reply, and what the stub
// manager recorded. The second side matters because a handler could send the right error and still
// have started a session. Tests change the stub's public fields to choose its behaviour, and
// init() undoes this by replacing the stub.
class TestRequestHandlers : public QObject
{
    Q_OBJECT

private:
    // Set up when the test object is constructed, so before init() or any test runs. It is kept as
    // a member because a QTemporaryDir by default deletes its directory when destroyed, and the
    // directory has to outlast the tests.
    std::unique_ptr<QTemporaryDir> m_home = testsupport::isolateHome("tst_requesthandlers");
    std::unique_ptr<StubSyncSessionManager> m_manager;

private slots:
    // Qt Test calls this before each data row, not just once per test function. The call counts
    // expected below, such as one start, rely on every row getting a new stub.
    void init()
    {
        m_manager = std::make_unique<StubSyncSessionManager>();
        // Authentication is checked before the payload, so without this the payload rows would all
        // end in NOT_AUTHENTICATED.
        m_manager->authenticated = true;
    }
    void cleanup() { m_manager.reset(); }

    // The rows also fix the order of the checks: the safeId object, the JSON kind of the id, the
    // JSON kind of the type, and only then the value of the id. With id "x" and type 1 the answer
    // is therefore about the type, though the id is bad too.
    void safeIdPayloadIsChecked_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("status");
        // The "error" of a refusal, else "safeId,safeType" of the started reply.
        QTest::addColumn<QString>("detail");
        // The payloads are raw strings, so \t reaches the JSON parser as an escape and becomes a
        // tab there. The range rows sit at the edge of a signed 64-bit integer:
        // 9223372036854775807 is the largest accepted, one more is refused, and so is 1e19 given
        // as a number.
        const QList<std::tuple<const char*, const char*, const char*, const char*>> rows = {
            { "number id", R"({"safeId":{"id":42,"type":"TEAM"}})", "STARTED", "42,TEAM" },
            { "string id", R"({"safeId":{"id":"42","type":"PERSONAL"}})", "STARTED",
                "42,PERSONAL" },
            { "fraction truncated", R"({"safeId":{"id":42.9,"type":"TEAM"}})", "STARTED",
                "42,TEAM" },
            { "negative fraction toward zero", R"({"safeId":{"id":-42.9,"type":"TEAM"}})",
                "STARTED", "-42,TEAM" },
            { "zero id passes the handler", R"({"safeId":{"id":0,"type":"TEAM"}})", "STARTED",
                "0,TEAM" },
            { "largest id", R"({"safeId":{"id":"9223372036854775807","type":"TEAM"}})", "STARTED",
                "9223372036854775807,TEAM" },
            { "type trimmed", R"({"safeId":{"id":7,"type":"  TEAM\t"}})", "STARTED", "7,TEAM" },
            { "further members ignored", R"({"safeId":{"id":7,"type":"TEAM","x":1},"y":2})",
                "STARTED", "7,TEAM" },
            { "no safeId", R"({})", "INVALID_REQUEST", "Missing or invalid 'safeId' object" },
            { "safeId array", R"({"safeId":[42,"TEAM"]})", "INVALID_REQUEST",
                "Missing or invalid 'safeId' object" },
            { "safeId number", R"({"safeId":42})", "INVALID_REQUEST",
                "Missing or invalid 'safeId' object" },
            { "no id", R"({"safeId":{"type":"TEAM"}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.id'" },
            { "boolean id", R"({"safeId":{"id":true,"type":"TEAM"}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.id'" },
            { "null id", R"({"safeId":{"id":null,"type":"TEAM"}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.id'" },
            { "object id", R"({"safeId":{"id":{},"type":"TEAM"}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.id'" },
            { "no type", R"({"safeId":{"id":42}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.type'" },
            { "number type", R"({"safeId":{"id":42,"type":1}})", "INVALID_REQUEST",
                "Missing or invalid 'safeId.type'" },
            { "id and type both bad: id first", R"({"safeId":{"id":false,"type":1}})",
                "INVALID_REQUEST", "Missing or invalid 'safeId.id'" },
            { "type checked before the id text", R"({"safeId":{"id":"x","type":1}})",
                "INVALID_REQUEST", "Missing or invalid 'safeId.type'" },
            { "decimal string id", R"({"safeId":{"id":"4.2","type":"TEAM"}})", "INVALID_REQUEST",
                "'safeId.id' must be a number" },
            { "empty string id", R"({"safeId":{"id":"","type":"TEAM"}})", "INVALID_REQUEST",
                "'safeId.id' must be a number" },
            { "hex string id", R"({"safeId":{"id":"0x2a","type":"TEAM"}})", "INVALID_REQUEST",
                "'safeId.id' must be a number" },
            { "string id beyond 64 bits",
                R"({"safeId":{"id":"9223372036854775808","type":"TEAM"}})", "INVALID_REQUEST",
                "'safeId.id' must be a number" },
            { "number id beyond 64 bits", R"({"safeId":{"id":1e19,"type":"TEAM"}})",
                "INVALID_REQUEST", "'safeId.id' must be a number" },
            { "huge number id", R"({"safeId":{"id":-1e300,"type":"TEAM"}})", "INVALID_REQUEST",
                "'safeId.id' must be a number" },
            { "blank type", R"({"safeId":{"id":42,"type":" \t "}})", "INVALID_REQUEST",
                "'safeId.type' must not be empty" },
            { "empty type", R"({"safeId":{"id":42,"type":""}})", "INVALID_REQUEST",
                "'safeId.type' must not be empty" },
        };
        // Both requests get the same rows, so their validation cannot drift apart unnoticed. The
        // request is part of the row name, as in "addSafeToSync: no id", which keeps the names
        // distinct.
        for (const char* request : { "addSafeToSync", "removeSafeFromSync" }) {
            for (const auto& [name, payload, status, detail] : rows)
                QTest::addRow("%s: %s", request, name) << request << payload << status << detail;
        }
    }
    void safeIdPayloadIsChecked()
    {
        QFETCH(QString, request);
        QFETCH(QString, payload);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        const bool add = request == "addSafeToSync";
        // Text that does not parse would become an empty object here and be answered like a
        // missing safeId, so a typing error in a row can show up as that message.
        const QJsonObject reply
            = run(request, m_manager.get(), QJsonDocument::fromJson(payload.toUtf8()).object());
        QCOMPARE(reply.value("type").toString(),
            add ? "AddSafeToSyncResponse" : "RemoveSafeFromSyncResponse");
        const QJsonObject body = reply.value("payload").toObject();
        if (status == "STARTED") {
            // The detail is split at its first comma: "42,TEAM" gives the id "42" and the type
            // "TEAM".
            const QString id = detail.section(',', 0, 0);
            const QString type = detail.section(',', 1);
            QCOMPARE(body.value("status").toString(),
                add ? "ADD_SAFE_TO_SYNC_STARTED" : "REMOVE_SAFE_FROM_SYNC_STARTED");
            // Compared as 64-bit integers, because a double cannot hold the largest id:
            // 9223372036854775807 would be rounded to 9223372036854775808. The conversion also
            // accepts a numeric string, so this line does not fix the JSON kind of the reply's id.
            QCOMPARE(body.value("safeId").toVariant().toLongLong(), id.toLongLong());
            QCOMPARE(body.value("safeType").toString(), type);
            // QJsonObject returns its keys sorted, so the expected list must be alphabetical. It
            // also rules out an extra member, such as an "error" beside a started status.
            QCOMPARE(body.keys(), (QStringList { "safeId", "safeType", "status" }));
            // The manager must get the cleaned values, not the raw ones: id 42.9 has to arrive as
            // 42, and a type with blanks around it as TEAM.
            QCOMPARE(m_manager->starts(),
                QStringList { QStringLiteral("%1(%2,%3)")
                                  .arg(add ? "addSafeToSyncStartedSession"
                                           : "removeSafeFromSyncStartedSession",
                                      id, type) });
        } else {
            // The whole object is compared, so a refusal may not echo the safe or carry other
            // members.
            QCOMPARE(body, (QJsonObject { { "error", detail }, { "status", status } }));
            QVERIFY(m_manager->starts().isEmpty());
        }
    }

    // The started status is a column as well, because the test sends each request twice, first
    // refused and then accepted.
    void refusedStartIsAnsweredWithAnError_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("replyType");
        QTest::addColumn<QString>("startedStatus");
        QTest::addColumn<QString>("error");
        QTest::newRow("syncAll") << "syncAll"
                                 << "syncAllResponse"
                                 << "SYNC_STARTED"
                                 << "Failed to start sync session";
        QTest::newRow("getSyncedSafes") << "getSyncedSafes"
                                        << "GetSyncedSafesResponse"
                                        << "GET_SYNCED_SAFES_STARTED"
                                        << "Failed to start getSyncedSafes";
        QTest::newRow("getNotSyncedSafes") << "getNotSyncedSafes"
                                           << "GetNotSyncedSafesResponse"
                                           << "GET_NOT_SYNCED_SAFES_STARTED"
                                           << "Failed to start getNotSyncedSafes";
        QTest::newRow("addSafeToSync") << "addSafeToSync"
                                       << "AddSafeToSyncResponse"
                                       << "ADD_SAFE_TO_SYNC_STARTED"
                                       << "Failed to start addSafeToSync";
        QTest::newRow("removeSafeFromSync") << "removeSafeFromSync"
                                            << "RemoveSafeFromSyncResponse"
                                            << "REMOVE_SAFE_FROM_SYNC_STARTED"
                                            << "Failed to start removeSafeFromSync";
    }
    void refusedStartIsAnsweredWithAnError()
    {
        QFETCH(QString, request);
        QFETCH(QString, replyType);
        QFETCH(QString, startedStatus);
        QFETCH(QString, error);

        // Set before the request, since the handler asks the manager during handlePayload().
        m_manager->start = StubSyncSessionManager::Start::Refuse;
        QJsonObject reply = run(request, m_manager.get(), kSafe42);
        QCOMPARE(reply.value("type").toString(), replyType);
        QCOMPARE(reply.value("payload").toObject(),
            (QJsonObject { { "error", error }, { "status", "ERROR" } }));
        // One recorded start shows that the error came from the manager's refusal and not from an
        // earlier check that never reached it.
        QCOMPARE(m_manager->starts().size(), 1);

        // Accepted, the same request says it started.
        m_manager->start = StubSyncSessionManager::Start::Accept;
        // Cleared so that the second syncAll cannot be turned away because a sync is running, the
        // case secondSyncAllDuringASyncIsRefused covers.
        m_manager->syncInProgress = false;
        reply = run(request, m_manager.get(), kSafe42);
        QCOMPARE(reply.value("payload")["status"].toString(), startedStatus);
        // The record is not emptied between the two requests, so the refused start and the
        // accepted one add up to two.
        QCOMPARE(m_manager->starts().size(), 2);
    }

    void managerCheckedThenAuthentication_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("replyType");
        QTest::newRow("syncAll") << "syncAll"
                                 << "syncAllResponse";
        QTest::newRow("getSyncedSafes") << "getSyncedSafes"
                                        << "GetSyncedSafesResponse";
        QTest::newRow("getNotSyncedSafes") << "getNotSyncedSafes"
                                           << "GetNotSyncedSafesResponse";
        QTest::newRow("addSafeToSync") << "addSafeToSync"
                                       << "AddSafeToSyncResponse";
        QTest::newRow("removeSafeFromSync") << "removeSafeFromSync"
                                            << "RemoveSafeFromSyncResponse";
    }
    // The payload is wrong on purpose. If add or remove looked at it first, the answer would be
    // INVALID_REQUEST, so the expected errors prove the order: manager, authentication, payload.
    void managerCheckedThenAuthentication()
    {
        QFETCH(QString, request);
        QFETCH(QString, replyType);
        // A bad payload is not looked at before the manager and the authentication.
        const QJsonObject badPayload { { "safeId", 3 } };
        // The null manager becomes a null QPointer, and the handler must still send a complete
        // reply of its usual type.
        QJsonObject reply = run(request, nullptr, badPayload);
        QCOMPARE(reply.value("type").toString(), replyType);
        QCOMPARE(reply.value("payload").toObject(),
            (QJsonObject {
                { "error", "Server error: No session manager" }, { "status", "ERROR" } }));

        m_manager->authenticated = false;
        reply = run(request, m_manager.get(), badPayload);
        QCOMPARE(reply.value("payload").toObject(),
            (QJsonObject {
                { "error", "Authentication required" }, { "status", "NOT_AUTHENTICATED" } }));
        // A request without authentication must leave no call on the stub, whatever the reply
        // says.
        QVERIFY(m_manager->calls.isEmpty());
    }

    void secondSyncAllDuringASyncIsRefused()
    {
        QCOMPARE(run("syncAll", m_manager.get(), {}).value("payload").toObject(),
            (QJsonObject { { "status", "SYNC_STARTED" } }));
        // Nothing is changed between the two requests, so the running sync is known only from the
        // state the first start left in the stub.
        QCOMPARE(run("syncAll", m_manager.get(), {}).value("payload").toObject(),
            (QJsonObject { { "error", "A sync operation is already in progress" },
                { "status", "SYNC_IN_PROGRESS" } }));
        // A single entry shows that the second request was answered without calling
        // startSyncSession() again.
        QCOMPARE(m_manager->calls, QStringList { "startSyncSession()" });
    }

    void throwingStartIsAnsweredWithAServerError_data()
    {
        QTest::addColumn<QString>("request");
        QTest::newRow("add") << "addSafeToSync";
        QTest::newRow("remove") << "removeSafeFromSync";
    }
    // The exception has to be caught inside the handler. If it escaped, it would pass through
    // run() and no reply would be recorded. The expected text names the request, as in "Server
    // error while starting addSafeToSync", and has no room for the exception's own message.
    void throwingStartIsAnsweredWithAServerError()
    {
        QFETCH(QString, request);
        m_manager->start = StubSyncSessionManager::Start::Throw;
        const QJsonObject reply = run(request, m_manager.get(), kSafe42);
        QCOMPARE(reply.value("payload").toObject(),
            (QJsonObject {
                { "error", "Server error while starting " + request }, { "status", "ERROR" } }));
    }

    void listRequestsIgnoreTheirPayload()
    {
        // The safeId is an array, which add and remove refuse as invalid, so success here shows
        // that the list handlers do not validate it.
        const QJsonObject anything { { "safeId", QJsonArray { 1 } }, { "x", "y" } };
        QCOMPARE(run("getSyncedSafes", m_manager.get(), anything).value("payload").toObject(),
            (QJsonObject { { "status", "GET_SYNCED_SAFES_STARTED" } }));
        QCOMPARE(run("getNotSyncedSafes", m_manager.get(), anything).value("payload").toObject(),
            (QJsonObject { { "status", "GET_NOT_SYNCED_SAFES_STARTED" } }));
        // Both requests go to the same stub, so this also checks their order, and that the first
        // list request does not block the second.
        QCOMPARE(m_manager->calls,
            (QStringList {
                "getSyncedSafesStartedSession()", "getNotSyncedSafesStartedSession()" }));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. Qt Test calls the private slots
// as tests and takes the rows for each from the slot of the same name ending in _data.
QTEST_GUILESS_MAIN(TestRequestHandlers)
#include "tst_requesthandlers.moc"
