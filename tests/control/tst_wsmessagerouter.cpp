// The message router of a connection, fed without a network: the envelope checks with their
// error frames, the handler, echo or silence of every request type in both login states, the
// login round trip and the refusal of an "auth" for an unknown server.

#include "control/iappstate.h"
#include "control/imessagehandler.h"
#include "control/wsmessagerouter.h"
#include "stubsyncsessionmanager.h"
#include "testhome.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTest>

#include <memory>

namespace {

// A complete login. Later checks compare the stored credentials with these very values, so a
// change here must be carried over to them.
const QString kAuth = QStringLiteral(
    R"({"type":"auth","payload":{"env":"LOCALDEV","username":"alice","jsessionid":"S1","sessionKey":"K1","xsrf":"X1"}})");
const QString kStatus = QStringLiteral(R"({"type":"status","payload":{}})");

// One connection's router over a shared stub manager, with the answers it gave.
struct Connection
{
    // The router holds the manager only through a QPointer. The manager stays owned by the test
    // object, which lets several connections share one session.
    explicit Connection(StubSyncSessionManager* manager)
        : router(QPointer<ISyncSessionManager>(manager), nullptr)
    { }
    // Returns the answers in the order given, or an empty list for silence. The sender refers to a
    // local list, so this helper suits only answers given before processMessage returns.
    QStringList send(const QString& text)
    {
        QStringList answers;
        router.processMessage(text, [&answers](const QString& answer) { answers << answer; });
        return answers;
    }
    // The one answer to text, parsed; an empty object (and a failed check) otherwise.
    QJsonObject ask(const QString& text)
    {
        const QStringList answers = send(text);
        if (answers.size() != 1) {
            // The text is shortened because some requests here are over a million units long.
            qWarning("expected one answer to %s, got %lld", qUtf8Printable(text.left(80)),
                static_cast<long long>(answers.size()));
            return QJsonObject();
        }
        return QJsonDocument::fromJson(answers.first().toUtf8()).object();
    }
    WSMessageRouter router;
};

// Builds a request that passes the envelope checks. Without a payload argument it still carries an
// empty object, since a missing "payload" would be refused before the type is looked at.
QString envelope(const QString& type, const QJsonObject& payload = QJsonObject())
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } }).toJson());
}

// A valid "status" request padded with a member to exactly `length` UTF-16 units.
QString paddedStatus(qsizetype length, QChar fill)
{
    // Head and tail take 35 and 3 units, so a length of 1048576 leaves 1048538 units of fill. The
    // length must not be below 38.
    const QString head = QStringLiteral(R"({"type":"status","payload":{"pad":")");
    const QString tail = QStringLiteral(R"("}})");
    return head + QString(length - head.size() - tail.size(), fill) + tail;
}

// Asks Qt's own parser for the expected error text, so the rows don't depend on how the Qt in use
// words it.
QString parserError(const QString& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.errorString();
}

} // namespace

// Every test builds its own connection and checks two separate things: the login state the router
// keeps for itself, and the session and call list of the stub manager. Many end with a "status"
// request to show that the connection is still served.
class TestWsMessageRouter : public QObject
{
    Q_OBJECT

private:
    // Set up by the member initializer, so the home is already isolated when the first test
    // function runs.
    std::unique_ptr<QTemporaryDir> m_home = testsupport::isolateHome("tst_wsmessagerouter");
    std::unique_ptr<StubSyncSessionManager> m_manager;

private slots:
    // Qt Test calls this before each data row, so every row starts with an empty call list and no
    // session left over from another row.
    void init() { m_manager = std::make_unique<StubSyncSessionManager>(); }
    void cleanup() { m_manager.reset(); }

    void envelopeFaultsGetOneErrorFrameAndTheConnectionGoesOn_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("errorType");
        QTest::addColumn<QString>("errorMessage");
        const QString tooLarge = paddedStatus(WSMessageRouter::MAX_MESSAGE_SIZE + 1, 'x');
        const QString tooLargeText
            = QStringLiteral("Message size 1048577 exceeds maximum allowed size of 1048576 bytes");
        // Exactly 1048576 units: the size check must let this through, so the error has to come
        // from the parsing step. It marks the limit as inclusive.
        const QString brokenAtLimit = QString(WSMessageRouter::MAX_MESSAGE_SIZE, '{');
        // Each fault is sent in both login states, because the envelope checks must not depend on
        // whether the connection is logged in.
        for (const bool in : { false, true }) {
            const char* state = in ? "logged in: " : "logged out: ";
            // Starts a row with its name and the login column filled in. It returns a pointer
            // because a lambda with a deduced return type would otherwise return the row by value,
            // while the caller has to go on adding columns to the row Qt Test holds.
            const auto row = [&](const char* name) {
                return &(QTest::newRow(qPrintable(QString::fromLatin1(state) + name)) << in);
            };
            *row("1048577 units") << tooLarge << "messageTooLarge" << tooLargeText;
            *row("1048577 units of a two-byte character")
                << paddedStatus(WSMessageRouter::MAX_MESSAGE_SIZE + 1, QChar(0xe9))
                << "messageTooLarge" << tooLargeText;
            *row("1048576 units of broken JSON is parsed")
                << brokenAtLimit << "parseError" << parserError(brokenAtLimit);
            *row("empty text") << ""
                               << "parseError" << parserError("");
            *row("not JSON") << "status"
                             << "parseError" << parserError("status");
            *row("trailing garbage") << kStatus + "x"
                                     << "parseError" << parserError(kStatus + "x");
            *row("array") << R"([{"type":"status","payload":{}}])"
                          << "formatError"
                          << "Message must be a JSON object";
            *row("no type") << R"({"payload":{}})"
                            << "missingField"
                            << "Missing required field: type";
            *row("number type") << R"({"type":7,"payload":{}})"
                                << "invalidType"
                                << "Field 'type' must be a string";
            *row("null type") << R"({"type":null,"payload":{}})"
                              << "invalidType"
                              << "Field 'type' must be a string";
            *row("empty type") << R"({"type":"","payload":{}})"
                               << "invalidType"
                               << "Field 'type' cannot be empty";
            *row("no payload") << R"({"type":"status"})"
                               << "missingField"
                               << "Missing required field: payload";
            *row("null payload") << R"({"type":"status","payload":null})"
                                 << "invalidPayload"
                                 << "Field 'payload' must be an object";
            *row("array payload") << R"({"type":"status","payload":[]})"
                                  << "invalidPayload"
                                  << "Field 'payload' must be an object";
            *row("type checked before payload") << R"({"type":"","payload":3})"
                                                << "invalidType"
                                                << "Field 'type' cannot be empty";
            *row("type invalid") << R"({"type":"invalid","payload":{}})"
                                 << "unknownType"
                                 << "Unknown message type: invalid";
            *row("type of another case") << R"({"type":"Status","payload":{}})"
                                         << "unknownType"
                                         << "Unknown message type: Status";
            *row("qualified type") << R"({"type":"IAppState::status","payload":{}})"
                                   << "unknownType"
                                   << "Unknown message type: IAppState::status";
            *row("type with a blank") << R"({"type":"status ","payload":{}})"
                                      << "unknownType"
                                      << "Unknown message type: status ";
            *row("numeric type text") << R"({"type":"2","payload":{}})"
                                      << "unknownType"
                                      << "Unknown message type: 2";
        }
    }
    void envelopeFaultsGetOneErrorFrameAndTheConnectionGoesOn()
    {
        QFETCH(bool, loggedIn);
        QFETCH(QString, message);
        QFETCH(QString, errorType);
        QFETCH(QString, errorMessage);
        Connection connection(m_manager.get());
        if (loggedIn)
            QCOMPARE(connection.ask(kAuth).value("payload")["status"], "AUTHENTICATED");
        // Taken after the optional login, so the calls made by the login itself don't count
        // against the faulty message.
        const QStringList callsBefore = m_manager->calls;

        const QStringList answers = connection.send(message);
        QCOMPARE(answers.size(), 1);
        // Compact, members in name order.
        const QString expected
            = QStringLiteral(R"({"payload":{"errorType":%1,"message":%2},"type":"error"})")
                  .arg(QString::fromUtf8(
                           QJsonDocument(QJsonArray { errorType }).toJson(QJsonDocument::Compact))
                           .mid(1)
                           .chopped(1),
                      QString::fromUtf8(
                          QJsonDocument(QJsonArray { errorMessage }).toJson(QJsonDocument::Compact))
                          .mid(1)
                          .chopped(1));
        // The whole text is compared, not the parsed object, so spacing and member order matter.
        // Each expected string is escaped by writing it as a one-element array and dropping the
        // brackets: ["x"] becomes "x" with its quotes.
        QCOMPARE(answers.first(), expected);
        // A refused message must reach neither the manager nor the login state: a logged-in
        // connection stays logged in.
        QCOMPARE(m_manager->calls, callsBefore);
        QCOMPARE(connection.router.isLoggedIn(), loggedIn);

        // The connection still serves requests.
        const QJsonObject status = connection.ask(kStatus);
        QCOMPARE(status.value("type"), "statusResponse");
        QCOMPARE(
            status.value("payload")["status"], loggedIn ? "AUTHENTICATED" : "NOT_AUTHENTICATED");
    }

    void messageAtTheSizeLimitIsHandled_data()
    {
        QTest::addColumn<QChar>("fill");
        QTest::newRow("ASCII") << QChar('x');
        QTest::newRow("two UTF-8 bytes per unit") << QChar(0xe9);
        // Here the message is 1048576 units but 1048538 * 3 + 38 = 3145652 bytes in UTF-8. It must
        // still be served, so the limit counts UTF-16 units and not bytes.
        QTest::newRow("three UTF-8 bytes per unit") << QChar(0x20ac);
    }
    void messageAtTheSizeLimitIsHandled()
    {
        QFETCH(QChar, fill);
        Connection connection(m_manager.get());
        const QString message = paddedStatus(WSMessageRouter::MAX_MESSAGE_SIZE, fill);
        // Guards the padding helper: a message that came out too short would pass without testing
        // the limit.
        QCOMPARE(message.size(), WSMessageRouter::MAX_MESSAGE_SIZE);
        const QJsonObject answer = connection.ask(message);
        QCOMPARE(answer.value("type"), "statusResponse");
    }

    void everyTypeGetsItsHandlerEchoOrSilence_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("type");
        // The reply type, "response" for the echo, empty for no reply at all.
        QTest::addColumn<QString>("replyType");
        // Columns are the request type, the reply when logged out and the reply when logged in.
        // The reply names are compared exactly, including their uneven use of capitals. "status"
        // and "getAppPreferences" are served in both states, while a logged-in connection gives no
        // answer to "auth".
        const QList<std::tuple<const char*, const char*, const char*>> table = {
            { "auth", "authResponse", "" },
            { "status", "statusResponse", "statusResponse" },
            { "syncAll", "response", "syncAllResponse" },
            { "getSyncedSafes", "response", "GetSyncedSafesResponse" },
            { "getNotSyncedSafes", "response", "GetNotSyncedSafesResponse" },
            { "addSafeToSync", "response", "AddSafeToSyncResponse" },
            { "removeSafeFromSync", "response", "RemoveSafeFromSyncResponse" },
            { "setStatisticsConsent", "response", "setStatisticsConsentResponse" },
            { "lastSyncFinishDate", "response", "lastSyncFinishDate" },
            { "history", "response", "historyResponse" },
            { "getAppPreferences", "getAppPreferencesMessage", "getAppPreferencesMessage" },
            { "setAppPreferences", "response", "setAppPreferencesMessage" },
            { "logout", "response", "logoutResponse" },
        };
        // Each of the 13 types gives two rows, 26 in all, and the empty payload keeps the requests
        // alike.
        for (const auto& [type, outReply, inReply] : table) {
            QTest::addRow("logged out: %s", type) << false << type << outReply;
            QTest::addRow("logged in: %s", type) << true << type << inReply;
        }
    }
    void everyTypeGetsItsHandlerEchoOrSilence()
    {
        QFETCH(bool, loggedIn);
        QFETCH(QString, type);
        QFETCH(QString, replyType);
        Connection connection(m_manager.get());
        if (loggedIn)
            QCOMPARE(connection.ask(kAuth).value("payload")["status"], "AUTHENTICATED");
        const QStringList answers = connection.send(envelope(type));
        if (replyType.isEmpty()) {
            QVERIFY(answers.isEmpty());
            // Silence must also leave the login state as it was. This is the path of "auth" on a
            // connection that is already logged in.
            QCOMPARE(connection.router.isLoggedIn(), loggedIn);
            return;
        }
        QCOMPARE(answers.size(), 1);
        // Replies are indented: one member per line, four spaces per level, a final break.
        const QJsonObject reply = QJsonDocument::fromJson(answers.first().toUtf8()).object();
        // Writing the parsed reply out again in Qt's indented form must give the same text, which
        // fixes the layout without spelling out each reply.
        QCOMPARE(answers.first(), QString::fromUtf8(QJsonDocument(reply).toJson()));
        QVERIFY(answers.first().contains("\n    \"type\": "));
        // Only the type is compared here. For "auth" when logged out, the empty payload names no
        // server, so the "authResponse" seen is the refusal and not a login.
        QCOMPARE(reply.value("type").toString(), replyType);
        if (replyType == "response") {
            // The echo names the request by its enum number, for example 3 for "syncAll", so
            // renumbering the enum changes what clients receive.
            QCOMPARE(reply.value("payload")["originalType"].toInt(),
                int(WSMessageRouter::messageTypeFromString(type)));
            QVERIFY2(m_manager->starts().isEmpty(), qPrintable(m_manager->starts().join(' ')));
        }
    }

    void echoRepeatsTheRequestAndStartsNothing()
    {
        Connection connection(m_manager.get());
        // The two clock readings enclose the call, so the reply's time stamp can be checked
        // without knowing its exact value.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QStringList answers = connection.send(R"({"type":"syncAll","payload":{"id":42}})");
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(answers.size(), 1);
        const QJsonObject reply = QJsonDocument::fromJson(answers.first().toUtf8()).object();
        // keys() returns the names sorted, so this list has to be in alphabetical order. It also
        // rules out extra members.
        QCOMPARE(reply.keys(), (QStringList { "id", "payload", "secure", "timestamp", "type" }));
        QCOMPARE(reply.value("type"), "response");
        QCOMPARE(reply.value("id"), 42);
        QCOMPARE(reply.value("secure"), true);
        // JSON numbers are read as doubles. Milliseconds since the epoch lie far below 2^53, so
        // the conversion loses nothing.
        const qint64 timestamp = qint64(reply.value("timestamp").toDouble());
        QVERIFY(timestamp >= before && timestamp <= after);
        // The "id" appears twice in an echo: once at the top level of the reply and once within
        // the repeated payload.
        QCOMPARE(reply.value("payload").toObject(),
            (QJsonObject { { "echo", QJsonObject { { "id", 42 } } }, { "originalType", 3 },
                { "status", "success" } }));
        QVERIFY(m_manager->calls.isEmpty());

        // Without an "id", and with any other value as it is.
        QCOMPARE(connection.ask(R"({"type":"logout","payload":{}})").value("id"), QJsonValue());
        QCOMPARE(connection.ask(R"({"type":"logout","payload":{"id":[1,"a"]}})").value("id"),
            (QJsonArray { 1, "a" }));
        // Both "logout" requests above were only echoed, since the connection had never logged in.
        QVERIFY(!connection.router.isLoggedIn());
    }

    void authLogsInAndLogoutLogsOut()
    {
        Connection connection(m_manager.get());
        const QStringList answers = connection.send(kAuth);
        QCOMPARE(answers.size(), 1);
        // Compared as text, so the indentation, the name order and the final line break all belong
        // to the contract.
        QCOMPARE(answers.first(),
            QStringLiteral(
                "{\n    \"payload\": {\n        \"statisticsConsentGiven\": \"unknown\",\n"
                "        \"status\": \"AUTHENTICATED\",\n"
                "        \"username\": \"alice\"\n    },\n"
                "    \"type\": \"authResponse\"\n}\n"));
        QVERIFY(connection.router.isLoggedIn());
        QCOMPARE(
            m_manager->credentials, (AuthParameters { "LOCALDEV", "alice", "S1", "K1", "X1" }));
        // The order matters: the credentials are cached before the statistics call is made.
        QCOMPARE(m_manager->calls,
            (QStringList { "cacheCredentials(LOCALDEV,alice)", "sendStatisticsIfConsentGiven()" }));

        // A second "auth" gets no reply and changes nothing.
        m_manager->calls.clear();
        // The call list was emptied just before, so that this check and the logout check below see
        // only their own calls.
        QVERIFY(connection.send(kAuth).isEmpty());
        QVERIFY(m_manager->calls.isEmpty());
        QVERIFY(connection.router.isLoggedIn());

        // A second connection shares the session but keeps its own state.
        Connection other(m_manager.get());
        QCOMPARE(other.ask(kStatus).value("payload").toObject(),
            (QJsonObject { { "status", "AUTHENTICATED" }, { "username", "alice" } }));
        QVERIFY(!other.router.isLoggedIn());
        // "status" reports the shared session, but whether "syncAll" is served or echoed depends
        // on the router's own state. This connection therefore hears AUTHENTICATED and still gets
        // only an echo.
        QCOMPARE(other.ask(envelope("syncAll")).value("type"), "response");

        m_manager->syncInProgress = true;
        const QJsonObject logout = connection.ask(envelope("logout"));
        QCOMPARE(logout.value("type"), "logoutResponse");
        QCOMPARE(logout.value("payload").toObject(), (QJsonObject { { "status", "LOGGEDOUT" } }));
        // The running sync is stopped before the credentials are emptied and cleared. The list
        // holds nothing else because the status and echo requests since it was emptied recorded no
        // calls.
        QCOMPARE(m_manager->calls,
            (QStringList { "stopSyncSession()", "cacheCredentials(,)", "clearCredentials()" }));
        QVERIFY(!connection.router.isLoggedIn());
        QVERIFY(!m_manager->isAuthenticated());
        QCOMPARE(m_manager->credentials, AuthParameters());
        QCOMPARE(connection.ask(kStatus).value("payload").toObject(),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        // The logout ended the session for both connections, although only the first one sent it.
        QCOMPARE(other.ask(kStatus).value("payload").toObject(),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        // Back in LoggedOut: "syncAll" is echoed, "auth" served again.
        QCOMPARE(connection.ask(envelope("syncAll")).value("type"), "response");
        QCOMPARE(connection.ask(kAuth).value("payload")["status"], "AUTHENTICATED");
        QVERIFY(connection.router.isLoggedIn());
    }

    void authForAnUnknownServerIsRefusedAndNothingIsKept_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        // All the fields of a valid login except "env", so the server name alone decides the rows
        // built from it.
        const QJsonObject base { { "username", "alice" }, { "jsessionid", "S1" },
            { "sessionKey", "K1" }, { "xsrf", "X1" } };
        const auto with = [&](const QJsonValue& env) {
            QJsonObject payload = base;
            payload.insert("env", env);
            return payload;
        };
        QTest::newRow("unknown prefix") << with("NOPE");
        // "LOCALDEV" is accepted elsewhere in this file, so this row shows that the match is
        // case-sensitive.
        QTest::newRow("prefix of another case") << with("localdev");
        QTest::newRow("server name instead of prefix") << with("LocalDev");
        QTest::newRow("empty env") << with("");
        // A value of the wrong type and a missing one get the same refusal as an unknown name, not
        // an envelope error: the envelope checks look at the payload only as a whole.
        QTest::newRow("env not a string") << with(7);
        QTest::newRow("no env") << base;
        QTest::newRow("empty payload") << QJsonObject();
    }
    void authForAnUnknownServerIsRefusedAndNothingIsKept()
    {
        QFETCH(QJsonObject, payload);
        Connection connection(m_manager.get());
        const QStringList answers = connection.send(envelope("auth", payload));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first(),
            IMessageHandler::replyText("authResponse",
                QJsonObject { { "error", "Unknown server" }, { "status", "NOT_AUTHENTICATED" } }));
        // The refusal must come before anything is cached. Otherwise other connections would see a
        // session for a server that doesn't exist.
        QVERIFY(m_manager->calls.isEmpty());
        QVERIFY(!m_manager->isAuthenticated());
        QCOMPARE(m_manager->credentials, AuthParameters());
        QVERIFY(!connection.router.isLoggedIn());
        // An echo, not "syncAllResponse", shows that the router is still in its logged-out state.
        QCOMPARE(connection.ask(envelope("syncAll")).value("type"), "response");
    }

    void authOfTheBuiltInCustomServerIsAccepted()
    {
        Connection connection(m_manager.get());
        // Only the server and the user name are given. The missing session fields don't stop the
        // login.
        QJsonObject payload { { "env", "CUSTOM" }, { "username", "bob" } };
        QCOMPARE(
            connection.ask(envelope("auth", payload)).value("payload")["status"], "AUTHENTICATED");
        QCOMPARE(m_manager->credentials.env, "CUSTOM");
    }

    void withoutManagerNothingIsServedButEnvelopesAreChecked()
    {
        WSMessageRouter router(nullptr, nullptr);
        QStringList answers;
        // Like Connection::ask, but for a router without a manager. It empties the list first, so
        // each call sees only its own answer, and returns an empty object unless there is exactly
        // one.
        const auto send = [&](const QString& text) {
            answers.clear();
            router.processMessage(text, [&answers](const QString& a) { answers << a; });
            return answers.size() == 1 ? QJsonDocument::fromJson(answers.first().toUtf8()).object()
                                       : QJsonObject();
        };
        QCOMPARE(send(kAuth).value("payload").toObject(),
            (QJsonObject { { "error", "Server error: No session manager" },
                { "status", "NOT_AUTHENTICATED" } }));
        QVERIFY(!router.isLoggedIn());
        // Without a manager, "status" still gets a proper answer, the same one as for no session,
        // and not an error.
        QCOMPARE(send(kStatus).value("payload").toObject(),
            (QJsonObject { { "status", "NOT_AUTHENTICATED" } }));
        // An array instead of an object is refused by the envelope check, which needs no manager.
        QCOMPARE(send("[]").value("type"), "error");
    }

    void oddMessagesGetOneValidAnswer_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("answerType");
        QTest::newRow("lone surrogate in the type") << QStringLiteral("{\"type\":\"st")
                + QChar(0xd800) + QStringLiteral("atus\",\"payload\":{}}")
                                                    << "error";
        // The JSON escape puts a NUL character after "status". The type must be compared in full:
        // a comparison stopping at the NUL would take it for a valid "status".
        QTest::newRow("NUL in the type")
            << QStringLiteral("{\"type\":\"status\\u0000\",\"payload\":{}}") << "error";
        QTest::newRow("deep nesting") << QString(100000, '[') + QString(100000, ']') << "error";
        const auto nestedPayload = [](int depth) {
            return QStringLiteral("{\"type\":\"syncAll\",\"payload\":{\"a\":") + QString(depth, '[')
                + QString(depth, ']') + "}}";
        };
        // The brackets come on top of the envelope, the payload object: 100 of them make 102
        // levels, which is already over the router's limit.
        QTest::newRow("payload nested 100 deep") << nestedPayload(100) << "error";
        QTest::newRow("payload nested 5000 deep") << nestedPayload(5000) << "error";
        // Qt's parser keeps the last of two members with the same name, so "status" wins over
        // "nope".
        QTest::newRow("duplicate type member")
            << QStringLiteral(R"({"type":"nope","type":"status","payload":{}})")
            << "statusResponse";
        QTest::newRow("long unknown type")
            << QStringLiteral(R"({"type":"%1","payload":{}})").arg(QString(500000, 'q')) << "error";
    }
    void oddMessagesGetOneValidAnswer()
    {
        QFETCH(QString, message);
        QFETCH(QString, answerType);
        Connection connection(m_manager.get());
        const QStringList answers = connection.send(message);
        QCOMPARE(answers.size(), 1);
        QJsonParseError error;
        const QJsonDocument answer = QJsonDocument::fromJson(answers.first().toUtf8(), &error);
        // Whatever the input held, the answer itself must be valid JSON, even when the offending
        // type contains characters that can't be encoded.
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(answer.object().value("type").toString(), answerType);
        QCOMPARE(connection.ask(kStatus).value("type"), "statusResponse");
        QVERIFY(m_manager->calls.isEmpty());
    }

    // Nesting counts the whole text, the envelope's object being level 1: a message at the
    // limit is served, one level deeper is refused before it is parsed, with the parser's own
    // error for a document nested too deeply.
    void nestingBeyondTheLimitIsAParseError_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("replyType"); // "" for the error frame
        const auto arrays = [](const char* type, int depth) {
            // {"type":..,"payload":{"a":[[...]]}}: the envelope and the payload are 2 levels.
            return QStringLiteral(R"({"type":"%1","payload":{"a":)").arg(QLatin1String(type))
                + QString(depth - 2, '[') + QString(depth - 2, ']') + QStringLiteral("}}");
        };
        // The loop wraps the value depth - 2 times, which with the envelope and the payload gives
        // `depth` levels: for 4 it runs for levels 2 and 3. Brackets inside the strings "[{" and
        // "}]" must not be counted, and the closed "b" array must not leave the count one too
        // high.
        const auto objects = [](const char* type, int depth) {
            QString inner = QStringLiteral("1");
            for (int level = 2; level < depth; ++level)
                inner = QStringLiteral(R"({"a":%1,"[{":"}]"})").arg(inner);
            return QStringLiteral(R"({"payload":{"b":[],"a":%1},"type":"%2"})")
                .arg(inner, QLatin1String(type));
        };
        const int limit = WSMessageRouter::MAX_DEPTH;
        QTest::newRow("echo, arrays at the limit")
            << false << arrays("syncAll", limit) << "response";
        QTest::newRow("echo, arrays one deeper") << false << arrays("syncAll", limit + 1) << "";
        QTest::newRow("echo, objects at the limit")
            << false << objects("history", limit) << "response";
        QTest::newRow("echo, objects one deeper") << false << objects("history", limit + 1) << "";
        QTest::newRow("status at the limit") << true << arrays("status", limit) << "statusResponse";
        QTest::newRow("status one deeper") << true << arrays("status", limit + 1) << "";
        // Qt's parser would still accept this depth, so the refusal can only come from the
        // router's own lower limit.
        QTest::newRow("as deep as the parser goes") << false << arrays("syncAll", 1024) << "";
    }
    void nestingBeyondTheLimitIsAParseError()
    {
        QFETCH(bool, loggedIn);
        QFETCH(QString, message);
        QFETCH(QString, replyType);
        Connection connection(m_manager.get());
        if (loggedIn)
            QCOMPARE(connection.ask(kAuth).value("payload")["status"], "AUTHENTICATED");
        const QJsonObject answer = connection.ask(message);
        if (!replyType.isEmpty()) {
            QCOMPARE(answer.value("type").toString(), replyType);
            // The echoed payload must equal what Qt's parser makes of the request, so nothing is
            // lost even at the deepest level allowed.
            if (replyType == QLatin1String("response"))
                QCOMPARE(answer.value("payload")["echo"],
                    QJsonDocument::fromJson(message.toUtf8())["payload"]);
            return;
        }
        QCOMPARE(answer,
            (QJsonObject { { "type", "error" },
                { "payload",
                    QJsonObject { { "errorType", "parseError" },
                        { "message", "too deeply nested document" } } } }));
        // Being refused for depth doesn't log the connection out.
        QCOMPARE(connection.router.isLoggedIn(), loggedIn);
        QCOMPARE(connection.ask(kStatus).value("type"), "statusResponse");
    }

    // An echo reply longer than a message may be is not sent: the request gets the
    // "messageTooLarge" error for the reply's size, the size of Qt's indented text of it.
    void echoLongerThanTheSizeLimitIsRefused_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<qsizetype>("padding"); // added to a "pad" text to reach the limit
        QTest::addColumn<bool>("sent");
        const qsizetype max = WSMessageRouter::MAX_MESSAGE_SIZE;
        QTest::newRow("exactly at the limit") << QJsonObject() << max << true;
        QTest::newRow("one unit over") << QJsonObject() << max + 1 << false;
        QJsonArray zeros;
        // In the compact request each zero costs about two units. In the indented reply each gets
        // a line of its own, with four spaces for every level, so a small request grows past the
        // limit.
        for (int i = 0; i < 40000; ++i)
            zeros.append(0);
        QJsonValue deepest = zeros;
        // The array of zeros sits at level 3, below the envelope and the payload. Each turn adds
        // one level, up to MAX_DEPTH exactly, so the request passes the depth check and only the
        // reply's size can be refused.
        for (int level = 3; level < WSMessageRouter::MAX_DEPTH; ++level)
            deepest = QJsonArray { deepest };
        QTest::newRow("wide at the deepest level")
            << QJsonObject { { "a", deepest } } << qsizetype(0) << false;
        // Sent as the "id", these members stand in the reply twice, once as its "id" and once in
        // the echo. The size has to include both copies.
        QJsonObject wideMembers;
        for (int i = 0; i < 20000; ++i)
            wideMembers.insert(QString::number(i), QJsonObject { { "x", QJsonArray { i } } });
        QTest::newRow("many small members")
            << QJsonObject { { "id", wideMembers } } << qsizetype(0) << false;
    }
    void echoLongerThanTheSizeLimitIsRefused()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(qsizetype, padding);
        QFETCH(bool, sent);
        Connection connection(m_manager.get());
        // Compact on purpose: the request has to stay within the size limit itself, so that only
        // its indented reply can exceed it.
        const auto request = [](const QJsonObject& p) {
            return QString::fromUtf8(QJsonDocument(
                QJsonObject { { "type", "setAppPreferences" },
                    { "payload", p } }).toJson(QJsonDocument::Compact));
        };
        if (padding > 0) {
            // The reply grows by one unit per unit of the pad: measured once, then set to
            // `padding` units.
            payload.insert("pad", QString(100, 'x'));
            // If the reply to the 100-unit pad were 300 units long, the rest would take 200. A
            // target of 1048576 then needs 100 + 1048576 - 300 = 1048376 units of pad.
            const QStringList probe = connection.send(request(payload));
            QCOMPARE(probe.size(), 1);
            payload.insert("pad", QString(100 + padding - probe.first().size(), 'x'));
        }
        const QStringList answers = connection.send(request(payload));
        QCOMPARE(answers.size(), 1);
        const QJsonObject answer = QJsonDocument::fromJson(answers.first().toUtf8()).object();
        // Qt's own indented reply to this request, as the oracle of its length (the time
        // stamp has as many digits).
        const QJsonObject reply { { "type", "response" },
            { "id", payload.contains("id") ? payload.value("id") : QJsonValue() },
            { "timestamp", QDateTime::currentMSecsSinceEpoch() }, { "secure", true },
            { "payload",
                QJsonObject {
                    { "originalType", 12 }, { "echo", payload }, { "status", "success" } } } };
        // Converted back to a QString so that the length is in UTF-16 units, as the limit is. The
        // null "id" of a request without one is part of the sum, because the reply carries that
        // member too.
        const qsizetype size = QString::fromUtf8(QJsonDocument(reply).toJson()).size();
        if (sent) {
            QCOMPARE(answer.value("type"), "response");
            QCOMPARE(answers.first().size(), size);
            QVERIFY(size <= WSMessageRouter::MAX_MESSAGE_SIZE);
            // Confirms that the pad really brought the reply to the wanted size, so the row tests
            // the limit itself and not some length near it.
            if (padding > 0)
                QCOMPARE(size, padding);
            return;
        }
        QVERIFY(size > WSMessageRouter::MAX_MESSAGE_SIZE);
        // The size named is that of the reply that was held back. The request was shorter and
        // within the limit.
        QCOMPARE(answers.first(),
            WSMessageRouter::errorFrame("messageTooLarge",
                QStringLiteral("Message size %1 exceeds maximum allowed size of 1048576 bytes")
                    .arg(size)));
        // For the row one unit over, this is 1048577: a single unit too many is enough for the
        // refusal.
        if (padding > 0)
            QCOMPARE(size, padding);
        QCOMPARE(connection.ask(kStatus).value("type"), "statusResponse");
    }

    // A missing or non-string "username" is the empty text, not a null one (a null name
    // would reach the user store as NULL).
    void authWithoutAUserNameGivesTheEmptyName_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("missing")
            << R"({"type":"auth","payload":{"env":"LOCALDEV","jsessionid":"S1"}})";
        QTest::newRow("a number") << R"({"type":"auth","payload":{"env":"LOCALDEV","username":7}})";
        QTest::newRow("null") << R"({"type":"auth","payload":{"env":"LOCALDEV","username":null}})";
        QTest::newRow("empty") << R"({"type":"auth","payload":{"env":"LOCALDEV","username":""}})";
    }
    void authWithoutAUserNameGivesTheEmptyName()
    {
        QFETCH(QString, message);
        Connection connection(m_manager.get());
        const QJsonObject answer = connection.ask(message);
        QCOMPARE(answer.value("payload")["status"], "AUTHENTICATED");
        QCOMPARE(answer.value("payload")["username"], "");
        QVERIFY(m_manager->authenticated);
        QVERIFY(m_manager->username.isEmpty());
        // isEmpty() is true for a null QString as well, so the null check has to be made
        // separately.
        QVERIFY2(!m_manager->username.isNull(), "the cached user name is a null text");
        QVERIFY(!m_manager->credentials.username.isNull());
        // None of the rows sends "xsrf", so this covers a field that is missing altogether.
        QVERIFY(!m_manager->credentials.xsrf.isNull());
        // Only the first row carries a session id. For the others the expected value is the empty
        // text.
        QCOMPARE(m_manager->credentials.jsessionid, message.contains("S1") ? "S1" : "");
    }

    // A message of the same connection that arrives while a handler waits in an event loop
    // is handled after that handler, in order, and through the same sender.
    void messageArrivingWhileAHandlerWaitsIsHandledAfterIt()
    {
        Connection connection(m_manager.get());
        QCOMPARE(connection.ask(kAuth).value("payload")["status"], "AUTHENTICATED");
        QStringList nestedAnswers;
        // Runs in the middle of the "logout" handling and takes the place of a message delivered
        // by a nested event loop.
        m_manager->onStop = [&]() {
            connection.router.processMessage(
                kStatus, [&nestedAnswers](const QString& a) { nestedAnswers << a; });
            QVERIFY(connection.router.isBusy());
        };
        const QStringList answers = connection.send(envelope("logout"));
        // The sender passed with the inner message is not used. Its answer goes out through the
        // sender of the message being handled, which is why `answers` holds two entries.
        QVERIFY(nestedAnswers.isEmpty());
        QCOMPARE(answers.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(answers.at(0).toUtf8())["type"], "logoutResponse");
        const QJsonDocument status = QJsonDocument::fromJson(answers.at(1).toUtf8());
        QCOMPARE(status["type"], "statusResponse");
        // NOT_AUTHENTICATED shows that the waiting "status" ran only after the logout had
        // finished. Handled at once, it would have come first in the list.
        QCOMPARE(status["payload"]["status"], "NOT_AUTHENTICATED");
        QVERIFY(!connection.router.isBusy());
    }

    // A connection that ends while its handler waits keeps its router until the handler has
    // returned; the router goes afterwards (deferred), and later messages are dropped.
    void connectionEndingWhileItsHandlerWaitsKeepsTheRouterUntilItReturns()
    {
        // Held by a plain pointer and not by a Connection, because the router has to go through
        // dispose() and not with the end of a scope.
        auto* router = new WSMessageRouter(m_manager.get(), nullptr);
        QPointer<WSMessageRouter> guard(router);
        QStringList answers;
        const auto send = [&](const QString& text) {
            router->processMessage(text, [&answers](const QString& a) { answers << a; });
        };
        send(kAuth);
        bool aliveInHandler = false;
        m_manager->onStop = [&]() {
            // The order is the point of the test: the message sent after dispose() must be dropped
            // and not queued behind the running handler.
            router->dispose();
            router->processMessage(kStatus, [&answers](const QString& a) { answers << a; });
            // Delivers pending deferred deletions while the handler is still running, as a nested
            // event loop might. The router must not have scheduled its own deletion yet.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            aliveInHandler = !guard.isNull();
        };
        send(envelope("logout"));
        QVERIFY(aliveInHandler);
        // Still alive right after the handler has returned, since the deletion waits for the event
        // loop. The QTRY check below runs that loop and ends as soon as the router is gone.
        QVERIFY(guard);
        QCOMPARE(answers.size(), 2); // auth and logout; the status came after the end
        QCOMPARE(QJsonDocument::fromJson(answers.last().toUtf8())["type"], "logoutResponse");
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 60000);
    }

    void routerDeletedWhileItsHandlerRunsIsNotTouched()
    {
        // The client goes while "logout" waits for the worker: its router is deleted under
        // the running handler, which still replies.
        auto* router = new WSMessageRouter(m_manager.get(), nullptr);
        QPointer<WSMessageRouter> guard(router);
        QPointer<IAppState> state;
        QStringList answers;
        const auto send = [&](const QString& text) {
            router->processMessage(text, [&answers](const QString& a) { answers << a; });
        };
        send(kAuth);
        QVERIFY(router->isLoggedIn());
        // Watched separately, to check that the state object goes together with its router and is
        // not left behind.
        state = router->state();
        // Deletes the router at once, unlike dispose(). After this the handling may use neither
        // the router nor its state, only what it holds apart from them, such as the sender and the
        // manager.
        m_manager->onStop = [router]() { delete router; };
        send(envelope("logout"));
        QVERIFY(!guard);
        QVERIFY(!state);
        // The login answer and the logout answer. The second is given after the router is gone, so
        // the sender has to outlive it.
        QCOMPARE(answers.size(), 2);
        QCOMPARE(
            QJsonDocument::fromJson(answers.last().toUtf8())["payload"]["status"], "LOGGEDOUT");
        // The logout is carried through to the end: the shared session is closed even though the
        // connection that asked for it no longer exists.
        QVERIFY(!m_manager->isAuthenticated());
    }
};

// Runs the tests under a QCoreApplication without a GUI. The deferred deletion test needs its
// event handling.
QTEST_GUILESS_MAIN(TestWsMessageRouter)
#include "tst_wsmessagerouter.moc"
