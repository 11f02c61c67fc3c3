/*
 * Checks how initForCLI turns login parameters into session state, and when it refuses them.
 * Before each test, init() drops the session singleton and builds a new fake store, server list
 * and controller, so no token, server or user id carries over. A test presets the fake's answer,
 * calls initForCLI, then reads the outcome from the return value, the session singleton and what
 * the fake recorded. The controller is handed raw pointers to the fake and the list, so both have
 * to outlive it.
 */
#include "testhome.h"

#include "control/clisynccontroller.h"
#include "db/iuserdao.h"
#include "model/serverinfo.h"
#include "model/serverlist.h"
#include "net/orbsession.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The worker's session controller against the thread's real server session, the built-in
// server list and a user store that answers as each test wants.
namespace {

class FakeUserDao : public IUserDao
{
public:
    User answer;
    bool answerCreated = false;
    QStringList calls;
    QList<User> removed;

    bool loadAllUsers(QList<User>&) override { return true; }
    bool loadUsersWithEncryptedSafes(QHash<QString, unsigned int>&) override { return true; }
    User createOrUpdate(const QString& accountName, const QString& serverId, bool* created) override
    {
        // Recorded as account@server, so credentials for "erin" on server CUSTOM give
        // "erin@CUSTOM"; this shows which server the user was looked up for.
        calls << accountName + QLatin1Char('@') + serverId;
        *created = answerCreated;
        return answer;
    }
    bool loadUser(const QString&, const QString&, User&, bool& found) override
    {
        // Returning true with found = false means the query worked but matched no row.
        found = false;
        return true;
    }
    bool remove(const User& user) override
    {
        removed << user;
        return true;
    }
};

AuthParameters credentials(const QString& env)
{
    AuthParameters a;
    a.env = env;
    a.username = QStringLiteral("erin");
    a.jsessionid = QStringLiteral("session-id");
    a.sessionKey = QString(64, QLatin1Char('a'));
    a.xsrf = QStringLiteral("token");
    return a;
}

} // namespace

class TestCliSyncController : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<FakeUserDao> users;
    std::unique_ptr<ServerList> servers;
    std::unique_ptr<CliSyncController> controller;
    // Not owned. The pointer is valid only until the next destroyInstance(), so init() fetches it
    // again for each test.
    OrbSession* session = nullptr;

private slots:
    void initTestCase()
    {
        home = testsupport::isolateHome(QStringLiteral("corvale-files-control-test"));
    }

    // The last session (and its network thread) goes before the process's exit handlers run.
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void init()
    {
        // Has to come before instance(), which would otherwise hand back the previous test's
        // session with its token and user id.
        OrbSession::destroyInstance();
        session = OrbSession::instance();
        users = std::make_unique<FakeUserDao>();
        users->answer = User(42, QStringLiteral("erin"), QString(), QDateTime::currentDateTime());
        servers = std::make_unique<ServerList>();
        // Only the user store and the server list are real arguments; a test that reaches another
        // collaborator must supply it here first.
        controller = std::make_unique<CliSyncController>(nullptr, nullptr, nullptr, users.get(),
            nullptr, servers.get(), nullptr, nullptr, nullptr, nullptr);
    }

    void cleanup()
    {
        // The controller goes first because it was given pointers to the two objects freed after
        // it.
        controller.reset();
        servers.reset();
        users.reset();
    }

    void withoutSessionItUsesTheThreadsSession() { QCOMPARE(controller->session(), session); }

    void emptyTokenOrSessionIdTouchesNothing_data()
    {
        QTest::addColumn<bool>("emptyToken");
        QTest::newRow("token") << true;
        QTest::newRow("session id") << false;
    }
    void emptyTokenOrSessionIdTouchesNothing()
    {
        QFETCH(bool, emptyToken);
        // The conditional picks the member itself, so clear() empties just that one field and the
        // other stays filled.
        AuthParameters a = credentials(QStringLiteral("CUSTOM"));
        (emptyToken ? a.xsrf : a.jsessionid).clear();
        // Must be registered before the call; QtTest also fails the test if the expected warning
        // never arrives.
        QTest::ignoreMessage(
            QtWarningMsg, "CliSyncController::initForCLI: No token or session ID provided");
        QVERIFY(!controller->initForCLI(a));
        QVERIFY(users->calls.isEmpty());
        QVERIFY(session->getXsrfToken().isEmpty());
        QVERIFY(!session->getServer());
    }

    // The server named by "env" becomes the session's; a prefix that names none leaves the
    // list's selection as it was.
    void serverAndUserAreSetUp_data()
    {
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("server");
        QTest::newRow("known") << "CUSTOM"
                               << "CUSTOM";
        QTest::newRow("unknown") << "NOPE"
                                 << "LOCALDEV";
    }
    void serverAndUserAreSetUp()
    {
        QFETCH(QString, env);
        QFETCH(QString, server);
        // A known starting selection makes both rows meaningful: "CUSTOM" has to replace LOCALDEV,
        // while "NOPE" has to leave it, giving "erin@LOCALDEV" as the recorded call.
        servers->select(servers->serverByPrefix(QStringLiteral("LOCALDEV")), false);
        QVERIFY(controller->initForCLI(credentials(env)));
        QVERIFY(session->getServer());
        QCOMPARE(session->getServer()->prefix, server);
        QCOMPARE(session->getServerPrefix(), server);
        QCOMPARE(session->getXsrfToken(), QByteArray("token"));
        QCOMPARE(users->calls, QStringList { "erin@" + server });
        QCOMPARE(session->getUserId(), qint64(42));
        QVERIFY(users->removed.isEmpty());
    }

    // A user without a valid id fails the set-up with loginFailed; a row made by this very call
    // is removed again, an older one stays.
    void invalidUserFailsTheLogin_data()
    {
        QTest::addColumn<bool>("created");
        QTest::newRow("new row") << true;
        QTest::newRow("old row") << false;
    }
    void invalidUserFailsTheLogin()
    {
        QFETCH(bool, created);
        // A default-constructed User replaces the one with id 42 that init() set up.
        users->answer = User();
        users->answerCreated = created;
        QSignalSpy failed(controller.get(), &CliSyncController::loginFailed);
        QVERIFY(!controller->initForCLI(credentials(QStringLiteral("CUSTOM"))));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(users->removed.size(), created ? 1 : 0);
        QVERIFY(session->getUserId() < 1);
    }
};

QTEST_GUILESS_MAIN(TestCliSyncController)
#include "tst_clisynccontroller.moc"
