// The preference, statistics consent, history and last-sync requests through a connection's
// router, with the real application settings and database in a private home and a stub sync
// session manager: the preferences round trip with its coercions, start at login through the
// XDG autostart entry, the consent values, the history limits and date forms, and the date of
// the last finished sync run of the user that "auth" named.

#include "control/wsmessagerouter.h"
#include "core/appconfig.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "model/dirutil.h"
#include "net/orbsession.h"
#include "stubsyncsessionmanager.h"
#include "testhome.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

// The settings behind the preferences. init() clears them before each test, so a preference that
// gets a new key needs it here too, or its value would leak into the tests that follow.
const QStringList kKeys { "app/check_updates", "app/start_minimized", "app/auto_login",
    "app/sync_interval_minutes", "ui/language", "app/sync_on_start_up", "app/auto_start" };

// Builds the text of a request as the app would send it. A request without data still carries an
// empty "payload" object.
QString envelope(const QString& type, const QJsonObject& payload = QJsonObject())
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } }).toJson());
}

// Returns bare file names, which init() joins to the directory again to delete them. A directory
// that does not exist gives an empty list, so no entry and no directory look the same to the
// tests.
QStringList autostartEntries()
{
    return QDir(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart")
        .entryList({ "*.desktop" }, QDir::Files);
}

} // namespace

// Requests go straight into the router's processMessage() and answers come back through a
// callback, so no socket is involved. The settings, the autostart directory and the database are
// shared by all tests, while the stub manager and the router are made anew for each one.
class TestPreferenceHandlers : public QObject
{
    Q_OBJECT

private:
    // Declared first on purpose: members are initialized in this order, so the private home is in
    // place before the configuration tree is built, and it is removed after the other members are
    // gone.
    std::unique_ptr<QTemporaryDir> m_home = testsupport::isolateHome("tst_preferencehandlers");
    ConfigManager m_tree;
    std::unique_ptr<StubSyncSessionManager> m_manager;
    std::unique_ptr<WSMessageRouter> m_router;

    // The one answer's payload (its reply type checked); empty when there was not exactly one.
    QJsonObject ask(const QString& type, const QJsonObject& payload, const QString& replyType)
    {
        // The callback writes to this local list, so the answer has to arrive while
        // processMessage() runs. A handler that answered later would be counted as silent here,
        // and its callback would refer to a list that no longer exists.
        QStringList answers;
        m_router->processMessage(
            envelope(type, payload), [&answers](const QString& a) { answers << a; });
        // Silence and a double answer both end as an empty object, which fails the comparisons
        // with an expected payload.
        if (answers.size() != 1)
            return QJsonObject();
        const QJsonObject reply = QJsonDocument::fromJson(answers.first().toUtf8()).object();
        // A marker instead of an empty object keeps a wrong reply type apart from a missing
        // answer, and it matches none of the expected payloads.
        if (reply.value("type").toString() != replyType)
            return QJsonObject { { "unexpectedType", reply.value("type") } };
        return reply.value("payload").toObject();
    }
    QJsonObject preferences()
    {
        // An answer whose status is not "OK" reads as an empty object, so the members looked up in
        // it are undefined rather than defaults.
        const QJsonObject reply = ask("getAppPreferences", {}, "getAppPreferencesMessage");
        return reply.value("status") == "OK" ? reply.value("preferences").toObject()
                                             : QJsonObject();
    }
    // Logs the router in as alice. The tests that store preferences or ask for session data need
    // it first, since those requests are not carried out before "auth".
    bool logIn()
    {
        return ask("auth", QJsonObject { { "env", "LOCALDEV" }, { "username", "alice" } },
                   "authResponse")
                   .value("status")
            == "AUTHENTICATED";
    }

private slots:
    void initTestCase()
    {
        // The path ":/config.json" names a compiled-in resource, so the resources are set up
        // before it is read, and the tree is filled before OrbConfig takes it.
        OrbResources::init();
        m_tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(m_tree);
        // init() uses both pointers without a check, so a failed set-up has to stop here.
        QVERIFY(OrbConfig::instance() && OrbConfig::instance()->appConfig());
    }
    // Runs before every data row, not just once per test function. Without it the value stored by
    // one row would be the starting value of the next, and the rows that expect a default would
    // fail.
    void init()
    {
        OrbConfig::instance()->appConfig()->clear(kKeys);
        // Start at login is kept as a file and not under the cleared keys alone, so a test that
        // failed half-way could leave an entry behind.
        for (const QString& entry : autostartEntries())
            QFile::remove(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                + "/autostart/" + entry);
        // Later checks rely on the stub's initial values: a consent of "unknown" and a history
        // limit of -1 show that the manager was not asked.
        m_manager = std::make_unique<StubSyncSessionManager>();
        m_router = std::make_unique<WSMessageRouter>(m_manager.get(), nullptr);
    }
    void cleanup()
    {
        // The router was built on the manager's raw pointer, so it goes first. One test has
        // already destroyed the manager by now; resetting an empty pointer does nothing.
        m_router.reset();
        m_manager.reset();
    }

    void freshInstallationAnswersTheDefaultsBeforeAuth()
    {
        // The whole object is compared, so a member that is added, renamed or dropped fails here
        // and not only a changed default.
        QCOMPARE(preferences(),
            (QJsonObject { { "autoLogin", false }, { "autoSyncInterval", 15 },
                { "checkUpdatesOnStartup", true }, { "language", "en-GB" },
                { "startMinimized", false }, { "startOnStartup", false },
                { "syncOnStartUp", false }, { "syncPath", DirUtil().getSyncRoot() } }));
        QVERIFY(DirUtil().getSyncRoot().startsWith(m_home->path()));
        QVERIFY(!m_router->isLoggedIn());
    }

    // Wrong types are treated in two ways. A switch ignores a value that is not a boolean and
    // keeps its setting, whereas the interval and the language are overwritten, with 0 and with an
    // empty text.
    void setPreferencesStoresCoercedValues_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("sent");
        QTest::addColumn<QJsonValue>("read");
        QTest::newRow("autoLogin true") << "autoLogin" << QJsonValue(true) << QJsonValue(true);
        QTest::newRow("autoLogin text ignored")
            << "autoLogin" << QJsonValue("yes") << QJsonValue(false);
        QTest::newRow("checkUpdatesOnStartup false")
            << "checkUpdatesOnStartup" << QJsonValue(false) << QJsonValue(false);
        // The default here is true, so this row proves that the value was ignored: had 0 been
        // converted to a boolean, false would be read back. The rows for switches that default to
        // false cannot tell the two apart.
        QTest::newRow("checkUpdatesOnStartup number ignored")
            << "checkUpdatesOnStartup" << QJsonValue(0) << QJsonValue(true);
        QTest::newRow("startMinimized true")
            << "startMinimized" << QJsonValue(true) << QJsonValue(true);
        QTest::newRow("syncOnStartUp true")
            << "syncOnStartUp" << QJsonValue(true) << QJsonValue(true);
        QTest::newRow("syncOnStartUp text ignored")
            << "syncOnStartUp" << QJsonValue("true") << QJsonValue(false);
        QTest::newRow("interval 30") << "autoSyncInterval" << QJsonValue(30) << QJsonValue(30);
        // Negative intervals have no lower bound applied and come back as sent.
        QTest::newRow("interval -5 kept") << "autoSyncInterval" << QJsonValue(-5) << QJsonValue(-5);
        // A fraction is not rounded or cut to 2; a number that is no 32-bit integer counts as no
        // number at all.
        QTest::newRow("interval 2.5 is 0")
            << "autoSyncInterval" << QJsonValue(2.5) << QJsonValue(0);
        QTest::newRow("interval text is 0")
            << "autoSyncInterval" << QJsonValue("10") << QJsonValue(0);
        QTest::newRow("interval null is 0")
            << "autoSyncInterval" << QJsonValue(QJsonValue::Null) << QJsonValue(0);
        // 1e10 is above 2147483647, and it falls to 0 instead of being held at the largest value,
        // which the next row shows to be storable.
        QTest::newRow("interval beyond 32 bits is 0")
            << "autoSyncInterval" << QJsonValue(1e10) << QJsonValue(0);
        QTest::newRow("interval largest")
            << "autoSyncInterval" << QJsonValue(2147483647) << QJsonValue(2147483647);
        QTest::newRow("language") << "language" << QJsonValue("de-DE") << QJsonValue("de-DE");
        // An unusable language replaces the stored one with an empty text; it does not bring back
        // "en-GB".
        QTest::newRow("language number is empty") << "language" << QJsonValue(5) << QJsonValue("");
        QTest::newRow("language object is empty")
            << "language" << QJsonValue(QJsonObject()) << QJsonValue("");
        // The request still succeeds, but the path that is read back is the one DirUtil works out,
        // whatever was sent.
        QTest::newRow("syncPath read only")
            << "syncPath" << QJsonValue("/tmp/elsewhere") << QJsonValue(DirUtil().getSyncRoot());
    }
    void setPreferencesStoresCoercedValues()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, sent);
        QFETCH(QJsonValue, read);
        QVERIFY(logIn());
        // Starting from all current preferences and replacing one member checks two things at
        // once: that the value was stored as expected, and that no other preference moved with it.
        QJsonObject expected = preferences();
        expected.insert(member, read);
        QCOMPARE(ask("setAppPreferences",
                     QJsonObject { { "preferences", QJsonObject { { member, sent } } } },
                     "setAppPreferencesMessage"),
            (QJsonObject { { "status", "OK" } }));
        QCOMPARE(preferences(), expected);
    }

    void setPreferencesAppliesEveryMemberIndependently()
    {
        QVERIFY(logIn());
        // The unusable "no" and the unknown member stand among good values to show that neither
        // stops the others from being applied nor turns the answer into an error.
        const QJsonObject sent { { "autoLogin", true }, { "startMinimized", "no" },
            { "autoSyncInterval", 60 }, { "language", "fr-FR" }, { "syncOnStartUp", true },
            { "checkUpdatesOnStartup", false }, { "unknown", 1 } };
        QCOMPARE(ask("setAppPreferences", QJsonObject { { "preferences", sent } },
                     "setAppPreferencesMessage")
                     .value("status"),
            "OK");
        const QJsonObject read = preferences();
        QCOMPARE(read.value("autoLogin"), true);
        QCOMPARE(read.value("startMinimized"), false);
        QCOMPARE(read.value("autoSyncInterval"), 60);
        QCOMPARE(read.value("language"), "fr-FR");
        QCOMPARE(read.value("syncOnStartUp"), true);
        QCOMPARE(read.value("checkUpdatesOnStartup"), false);
        QVERIFY(!read.contains("unknown"));
        // Stored under the global keys.
        AppConfig* settings = OrbConfig::instance()->appConfig();
        // Read past the router, because a round trip through it alone would also pass if it wrote
        // and read under the same wrong key.
        QCOMPARE(settings->getProperty("app/sync_interval_minutes").toInt(), 60);
        QCOMPARE(settings->getProperty("ui/language").toString(), "fr-FR");
    }

    void setPreferencesWithoutAnObjectChangesNothing_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        // A preference placed directly in the payload does not count; it has to be inside the
        // "preferences" object.
        QTest::newRow("missing") << QJsonObject { { "autoLogin", true } };
        QTest::newRow("array") << QJsonObject { { "preferences", QJsonArray { true } } };
        QTest::newRow("text") << QJsonObject { { "preferences", "autoLogin" } };
        QTest::newRow("null") << QJsonObject { { "preferences", QJsonValue::Null } };
    }
    void setPreferencesWithoutAnObjectChangesNothing()
    {
        QFETCH(QJsonObject, payload);
        QVERIFY(logIn());
        const QJsonObject before = preferences();
        QCOMPARE(ask("setAppPreferences", payload, "setAppPreferencesMessage"),
            (QJsonObject {
                { "error", "Missing 'preferences' object" }, { "status", "INVALID_REQUEST" } }));
        QCOMPARE(preferences(), before);
    }

    void setPreferencesIsEchoedBeforeAuth()
    {
        const QJsonObject payload { { "preferences", QJsonObject { { "autoLogin", true } } } };
        // Before "auth" the request gets a generic reply of type "response" that says "success"
        // although nothing is stored, as the next check shows. That status is therefore no proof
        // of a change.
        QCOMPARE(ask("setAppPreferences", payload, "response").value("status"), "success");
        QCOMPARE(preferences().value("autoLogin"), false);
    }

    void startOnStartupGoesThroughTheAutostartEntry()
    {
        QVERIFY(logIn());
        QVERIFY(autostartEntries().isEmpty());
        // Sends only this one preference and returns the status, which leaves the effect on the
        // directory to be checked separately after each call.
        const auto set = [this](bool on) {
            return ask("setAppPreferences",
                QJsonObject { { "preferences", QJsonObject { { "startOnStartup", on } } } },
                "setAppPreferencesMessage")
                .value("status");
        };
        QCOMPARE(set(true), "OK");
        // Exactly one file: switching on must not leave several entries that would each start the
        // app at login.
        QCOMPARE(autostartEntries().size(), 1);
        QCOMPARE(preferences().value("startOnStartup"), true);
        QCOMPARE(set(false), "OK");
        QVERIFY(autostartEntries().isEmpty());
        QCOMPARE(preferences().value("startOnStartup"), false);
        // A value that is not a boolean leaves the entry alone.
        QCOMPARE(
            ask("setAppPreferences",
                QJsonObject { { "preferences", QJsonObject { { "startOnStartup", "true" } } } },
                "setAppPreferencesMessage")
                .value("status"),
            "OK");
        // The entry was just removed, so this shows that the text "true" does not create one.
        QVERIFY(autostartEntries().isEmpty());
    }

    // An empty expected consent marks a request that must be refused. The accepted values are
    // texts, compared exactly: a JSON boolean, other letter case or a blank in front is an error.
    void consentTakesOnlyTheTwoTexts_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("consent");
        QTest::newRow("true") << QJsonObject { { "consent", "true" } } << "true";
        QTest::newRow("false") << QJsonObject { { "consent", "false" } } << "false";
        QTest::newRow("JSON true") << QJsonObject { { "consent", true } } << "";
        QTest::newRow("upper case") << QJsonObject { { "consent", "TRUE" } } << "";
        QTest::newRow("blank around") << QJsonObject { { "consent", " true" } } << "";
        QTest::newRow("empty") << QJsonObject { { "consent", "" } } << "";
        QTest::newRow("missing") << QJsonObject() << "";
    }
    void consentTakesOnlyTheTwoTexts()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QString, consent);
        QVERIFY(logIn());
        // Calls recorded during the log-in are dropped, so that the lists compared below hold only
        // what this request caused.
        m_manager->calls.clear();
        const QJsonObject reply
            = ask("setStatisticsConsent", payload, "setStatisticsConsentResponse");
        if (consent.isEmpty()) {
            QCOMPARE(reply,
                (QJsonObject { { "error", R"(Invalid consent value. Must be "true" or "false")" },
                    { "status", "ERROR" } }));
            // A refused value must not reach the manager at all; an error answer after the consent
            // had been changed would be the worst outcome for the user.
            QVERIFY(m_manager->calls.isEmpty());
            QCOMPARE(m_manager->consent, "unknown");
        } else {
            QCOMPARE(reply, (QJsonObject { { "consent", consent }, { "status", "OK" } }));
            QCOMPARE(m_manager->calls,
                QStringList { QStringLiteral("setStatisticsConsent(%1)").arg(consent) });
            // The next "auth" reports it.
            QCOMPARE(ask("logout", {}, "logoutResponse").value("status"), "LOGGEDOUT");
            // The manager outlives the logout, so the consent it holds is reported to the next
            // log-in as the same text that was sent.
            QCOMPARE(ask("auth", QJsonObject { { "env", "LOCALDEV" }, { "username", "alice" } },
                         "authResponse")
                         .value("statisticsConsentGiven"),
                consent);
        }
    }

    void sessionHandlersCheckManagerAndAuthentication_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("replyType");
        QTest::newRow("consent") << "setStatisticsConsent"
                                 << "setStatisticsConsentResponse";
        QTest::newRow("last sync") << "lastSyncFinishDate"
                                   << "lastSyncFinishDate";
        QTest::newRow("history") << "history"
                                 << "historyResponse";
    }
    void sessionHandlersCheckManagerAndAuthentication()
    {
        QFETCH(QString, type);
        QFETCH(QString, replyType);
        // One payload that is valid for all three requests, so a refusal can only come from the
        // checks under test and not from a missing field.
        const QJsonObject payload { { "consent", "true" }, { "startDate", "2026-01-15T00:00:00" },
            { "endDate", "2026-01-16T00:00:00" } };
        QVERIFY(logIn());
        // The router itself stays logged in; only the manager's state changes. Handlers must
        // therefore ask the manager each time and not trust their own connection's flag.
        m_manager->authenticated = false; // another connection logged out
        m_manager->calls.clear();
        QCOMPARE(ask(type, payload, replyType),
            (QJsonObject {
                { "error", "Authentication required" }, { "status", "NOT_AUTHENTICATED" } }));
        QVERIFY(m_manager->calls.isEmpty());
        // Destroys the manager under a living router, which has to notice that it is gone. The
        // answer then changes to the missing manager, as there is nothing left to ask about
        // authentication.
        m_manager.reset();
        QCOMPARE(ask(type, payload, replyType),
            (QJsonObject {
                { "error", "Server error: No session manager" }, { "status", "ERROR" } }));
    }

    // Two rules meet here. Integers above 500 are cut to 500, while anything below 1 or not a
    // 32-bit integer becomes the default of 100. So 100000 gives 500, but 1e12 gives only 100.
    void historyLimitIsBounded_data()
    {
        QTest::addColumn<QJsonValue>("limit");
        QTest::addColumn<int>("asked");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 100;
        QTest::newRow("0") << QJsonValue(0) << 100;
        QTest::newRow("-5") << QJsonValue(-5) << 100;
        QTest::newRow("1") << QJsonValue(1) << 1;
        QTest::newRow("250") << QJsonValue(250) << 250;
        QTest::newRow("500") << QJsonValue(500) << 500;
        QTest::newRow("501") << QJsonValue(501) << 500;
        QTest::newRow("100000") << QJsonValue(100000) << 500;
        QTest::newRow("beyond 32 bits") << QJsonValue(1e12) << 100;
        QTest::newRow("fraction") << QJsonValue(2.5) << 100;
        QTest::newRow("text") << QJsonValue("50") << 100;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 100;
    }
    void historyLimitIsBounded()
    {
        QFETCH(QJsonValue, limit);
        QFETCH(int, asked);
        QVERIFY(logIn());
        QJsonObject payload { { "startDate", "2026-01-15T00:00:00" },
            { "endDate", "2026-01-31T23:59:59" } };
        // An undefined limit stands for a payload without the member, which differs from the row
        // that sends null.
        if (!limit.isUndefined())
            payload.insert("limit", limit);
        // The answer only confirms the start and carries no history; what counts here is what the
        // router passed on to the manager.
        QCOMPARE(ask("history", payload, "historyResponse"),
            (QJsonObject { { "status", "GET_HISTORY_STARTED" } }));
        QCOMPARE(m_manager->historyLimit, asked);
        // Dates sent without an offset are expected as local time, which is what this constructor
        // builds.
        QCOMPARE(m_manager->historyStart, QDateTime(QDate(2026, 1, 15), QTime(0, 0)));
        QCOMPARE(m_manager->historyEnd, QDateTime(QDate(2026, 1, 31), QTime(23, 59, 59)));
    }

    // An empty error means that the request is accepted. The two messages separate a field that is
    // absent or not a usable text from a text that does not parse as a date.
    void historyDatesAreChecked_data()
    {
        QTest::addColumn<QJsonValue>("start");
        QTest::addColumn<QJsonValue>("end");
        QTest::addColumn<QString>("error");
        const QString missing = "Missing required fields: startDate and endDate";
        const QString format = "Invalid date format. Use ISO 8601 (e.g. 2026-01-15T00:00:00)";
        const QJsonValue good("2026-01-15T00:00:00");
        QTest::newRow("the example form") << good << good << "";
        // The end is 08:00 UTC and so lies after the start. The row only checks that such forms
        // are accepted, not which moment they are turned into.
        QTest::newRow("UTC offset")
            << QJsonValue("2026-01-15T00:00:00Z") << QJsonValue("2026-01-15T10:00:00+02:00") << "";
        QTest::newRow("start missing") << QJsonValue(QJsonValue::Undefined) << good << missing;
        QTest::newRow("end empty") << good << QJsonValue("") << missing;
        // The number looks like a date, but only a text counts as a given field, so it is reported
        // as missing and not as badly formed.
        QTest::newRow("end a number") << good << QJsonValue(20260115) << missing;
        QTest::newRow("day first with dots") << QJsonValue("15.01.2026 00:00:00") << good << format;
        QTest::newRow("end not a date") << good << QJsonValue("yesterday") << format;
        // The form is right and only the month is impossible, so the value has to be checked as
        // well as the pattern.
        QTest::newRow("month 13") << good << QJsonValue("2026-13-01T00:00:00") << format;
    }
    void historyDatesAreChecked()
    {
        QFETCH(QJsonValue, start);
        QFETCH(QJsonValue, end);
        QFETCH(QString, error);
        QVERIFY(logIn());
        QJsonObject payload;
        if (!start.isUndefined())
            payload.insert("startDate", start);
        payload.insert("endDate", end);
        const QJsonObject reply = ask("history", payload, "historyResponse");
        if (error.isEmpty()) {
            QCOMPARE(reply, (QJsonObject { { "status", "GET_HISTORY_STARTED" } }));
            QCOMPARE(m_manager->historyLimit, 100);
        } else {
            QCOMPARE(reply, (QJsonObject { { "error", error }, { "status", "ERROR" } }));
            // Still the stub's initial value: the dates are checked before the manager is asked
            // for anything.
            QCOMPARE(m_manager->historyLimit, -1);
        }
    }

    void refusedHistoryIsAnsweredWithAnError()
    {
        QVERIFY(logIn());
        // Makes the stub decline to start the session, which the router must turn into an error
        // and not report as started.
        m_manager->start = StubSyncSessionManager::Start::Refuse;
        QCOMPARE(ask("history",
                     QJsonObject { { "startDate", "2026-01-15T00:00:00" },
                         { "endDate", "2026-01-16T00:00:00" } },
                     "historyResponse"),
            (QJsonObject { { "error", "Failed to start history" }, { "status", "ERROR" } }));
    }

    void lastSyncFinishDateOfTheUserAuthNamed()
    {
        QVERIFY(logIn());
        // Having no finished run is not an error: the status is "OK" and the date an empty text.
        QCOMPARE(ask("lastSyncFinishDate", {}, "lastSyncFinishDate"),
            (QJsonObject { { "lastSyncFinish", "" }, { "status", "OK" } }));
        // "auth" recorded the user and made it the main thread's session user.
        const User user = OrbSession::instance()->getUser();
        QVERIFY(user.id() > 0);
        QCOMPARE(user.accountName(), "alice");

        const QDateTime before = QDateTime::currentDateTime();
        {
            // The block has its own database connection, closed and destroyed before the router is
            // asked again. The DAO refers to it and is declared after it, so it is destroyed
            // first.
            OrbDatabase database(QStringLiteral("tst_history"));
            QVERIFY(database.init());
            SyncHistoryDao history(&database);
            const SyncHistory run = history.startSync();
            QVERIFY(run.id() > 0);
            QVERIFY(history.finishSync(run.id()));
            // A run still going does not count.
            QVERIFY(history.startSync().id() > 0);
            database.close();
        }
        const QJsonObject reply = ask("lastSyncFinishDate", {}, "lastSyncFinishDate");
        QCOMPARE(reply.value("status"), "OK");
        const QString text = reply.value("lastSyncFinish").toString();
        // The reply is expected in the system's short pattern but with English names. Parsing with
        // the English locale and the system's pattern keeps the test independent of the language
        // it runs under.
        const QString pattern = QLocale::system().dateTimeFormat(QLocale::ShortFormat);
        QDateTime parsed = QLocale(QLocale::English).toDateTime(text, pattern);
        QVERIFY2(parsed.isValid(), qPrintable(text));
        // Qt reads a two-digit year as one of the 1900s, so "26" gives 1926 and the added century
        // makes it 2026.
        if (parsed.date().year() < 2000) // a pattern with two-digit years
            parsed = parsed.addYears(100);
        // A short pattern usually leaves out the seconds: a run that ended at 10:15:59 reads as
        // 10:15:00. Two minutes allow for that and for the time the test itself takes.
        QVERIFY(qAbs(parsed.secsTo(before)) <= 120);

        // Another user's session sees none of it.
        ask("logout", {}, "logoutResponse");
        // The finished run is still in the same database. An empty date for bob thus shows that
        // the query goes by the session's user and does not just take the latest run.
        QVERIFY(ask("auth", QJsonObject { { "env", "LOCALDEV" }, { "username", "bob" } },
                    "authResponse")
                    .value("status")
            == "AUTHENTICATED");
        QCOMPARE(ask("lastSyncFinishDate", {}, "lastSyncFinishDate").value("lastSyncFinish"), "");
    }
};

QTEST_GUILESS_MAIN(TestPreferenceHandlers)
#include "tst_preferencehandlers.moc"
