// The desktop app may ask for the next operation the moment it hears that a sync ended: after
// "syncFinished", after "syncCanceled", after a failed run's "syncFailed" and after the reply
// to "logout", the next "syncAll" or "removeSafeFromSync" is accepted and runs. The requests
// travel as frames through a connection's router to the real sync session manager; the first
// sync's worker holds back its finished() until it is stopped, so a session that ended only at
// finished() would still be running when the request comes. A request is refused only while a
// worker's thread really still runs.

#include "control/syncsessionmanager.h"
#include "control/wsmessagerouter.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "managertestsupport.h"
#include "testhome.h"

#include <QSemaphore>
#include <QTest>

namespace {

// How the first sync ends.
enum class End {
    Finished, // "syncFinished"; finished() only once the worker is stopped
    NothingToSync, // "syncCanceled" alone
    Failed, // the runner's end of a failed run: "syncCanceled", then "syncFailed"
    SessionError, // the runner's session error: "sessionTimeout", then "syncCanceled"
    SetUpFailure, // the worker's database set-up fails
    CredentialsRefused, // the worker's session cannot be set up
    Runs, // runs until it is stopped
};

// A worker whose run ends as told; every later operation succeeds at once.
class EndingWorker : public SyncWorker
{
    Q_OBJECT
public:
    EndingWorker(const AuthParameters& auth, End end, QSemaphore* stopGate)
        : SyncWorker(auth, nullptr)
        , _end(end)
        , _stopGate(stopGate)
    { }

public slots:
    void initialize()
    {
        if (_end == End::SetUpFailure)
            emit error(QStringLiteral("Failed to initialize database"));
        else if (_end == End::CredentialsRefused)
            emit authenticationFailed(QStringLiteral("Failed to initialize session"));
        else
            emit initialized();
    }
    void stop()
    {
        if (_stopGate) // a worker that does not stop in time
            _stopGate->tryAcquire(1, 20000);
        if (_end == End::Finished)
            emit finished(); // held back until now
    }
    void on_syncSessionStarted()
    {
        if (_end == End::SetUpFailure || _end == End::CredentialsRefused)
            return; // nothing to run with
        if (_end != End::NothingToSync)
            emit syncStarted();
        switch (_end) {
        case End::Finished:
            emit syncFinished(1, 0, {});
            break;
        case End::NothingToSync:
            emit syncCanceled();
            break;
        case End::Failed:
            emit syncCanceled();
            emit syncFailed(EC_TRANSFER, false, 3);
            break;
        case End::SessionError:
            emit sessionTimeout(ISession::SERVER_SESSION_TIMEOUT, EC_HTTP_STATUS);
            emit syncCanceled();
            break;
        default:
            break;
        }
    }
    void on_removeSafeFromSyncStarted(qint64, const QString&)
    {
        emit removeSafeFromSyncFinished(true);
    }
    void getSyncedSafes() { }
    void getHistory(const QDateTime&, const QDateTime&, int) { }
    void on_getNotSyncedSafes() { }

private:
    End _end;
    QSemaphore* _stopGate;
};

QString frame(const QString& type, const QJsonObject& payload = {})
{
    return QString::fromUtf8(QJsonDocument(QJsonObject { { "type", type }, { "payload", payload } })
                                 .toJson(QJsonDocument::Compact));
}

const QJsonObject kAuth { { "env", "LOCALDEV" }, { "username", "alice" }, { "jsessionid", "S" },
    { "sessionKey", "00" }, { "xsrf", "X" } };
const QJsonObject kSafe { { "safeId", QJsonObject { { "id", 7 }, { "type", "TEAM" } } } };

QString typeOf(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object().value("type").toString();
}

// The desktop app's connection: its frames reach a router over the real manager.
struct App
{
    SocketPair pair;
    SyncSessionManager manager;
    std::unique_ptr<WSMessageRouter> router;
    int workers = 0;

    bool open(End first, QSemaphore* stopGate = nullptr)
    {
        if (!pair.open())
            return false;
        manager.setWorkerFactory([this, first, stopGate](const AuthParameters& auth) {
            const bool isFirst = workers++ == 0;
            return new EndingWorker(
                auth, isFirst ? first : End::Runs, isFirst ? stopGate : nullptr);
        });
        router = std::make_unique<WSMessageRouter>(
            QPointer<ISyncSessionManager>(&manager), pair.serverEnd());
        QObject::connect(pair.serverEnd(), &QWebSocket::textMessageReceived, router.get(),
            &WSMessageRouter::processTextMessage);
        pair.sendFromClient(frame("auth", kAuth));
        return waitFor("authResponse", 0) >= 0;
    }
    // Index of the first frame of the type at or after `from`, waiting for it; -1 if none.
    int waitFor(const QString& type, int from)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                found = pair.types().indexOf(type, from);
                return found >= 0;
            },
            10000);
        return found;
    }
    // Sends the requests the moment a frame of the type arrives.
    void onArrival(const QString& type, const QStringList& requests)
    {
        pair.onFrame = [this, type, requests](const QString& text) {
            if (typeOf(text) != type)
                return;
            SocketPair* const socketPair = &pair;
            const QStringList toSend = requests;
            socketPair->onFrame = nullptr; // this function goes: only locals from here on
            for (const QString& request : toSend)
                socketPair->sendFromClient(request);
        };
    }
    ~App()
    {
        pair.onFrame = nullptr;
        manager.stopSyncSession();
    }
};

} // namespace

class TestSessionEnd : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    ConfigManager _tree;

private slots:
    void initTestCase()
    {
        _home = testsupport::isolateHome(QStringLiteral("corvale-session-end-test"));
        OrbResources::init();
        _tree.readConfigFile(QStringLiteral(":/config.json"));
        OrbConfig::init(_tree);
    }

    void nextRequestIsAcceptedTheMomentTheEndArrives_data()
    {
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<bool>("logout");
        QTest::addColumn<QString>("request");
        const struct
        {
            const char* name;
            End end;
            const char* terminal;
            bool logout;
        } ends[] = {
            { "after syncFinished", End::Finished, "syncFinished", false },
            { "after syncCanceled", End::NothingToSync, "syncCanceled", false },
            { "after a failed run", End::Failed, "syncFailed", false },
            { "after a session error", End::SessionError, "syncFailed", false },
            { "after a failed set-up", End::SetUpFailure, "syncFailed", false },
            { "after refused credentials", End::CredentialsRefused, "syncCanceled", false },
            { "after the reply to logout", End::Runs, "logoutResponse", true },
        };
        for (const auto& e : ends) {
            for (const char* request : { "syncAll", "removeSafeFromSync" })
                QTest::addRow("%s: %s", e.name, request)
                    << int(e.end) << e.terminal << e.logout << request;
        }
    }
    void nextRequestIsAcceptedTheMomentTheEndArrives()
    {
        QFETCH(int, end);
        QFETCH(QString, terminal);
        QFETCH(bool, logout);
        QFETCH(QString, request);
        App app;
        QVERIFY(app.open(End(end)));
        QStringList next;
        if (logout)
            next << frame("auth", kAuth);
        next << (request == "syncAll" ? frame("syncAll") : frame(request, kSafe));
        if (!logout)
            app.onArrival(terminal, next);
        app.pair.sendFromClient(frame("syncAll"));
        const int started = app.waitFor("syncAllResponse", 0);
        QVERIFY(started >= 0);
        QCOMPARE(
            app.pair.payload(started).value("status").toString(), QStringLiteral("SYNC_STARTED"));
        if (logout) {
            QVERIFY(app.waitFor("syncStarted", started) >= 0);
            app.onArrival(terminal, next);
            app.pair.sendFromClient(frame("logout"));
        }
        const int ended = app.waitFor(terminal, started);
        QVERIFY(ended >= 0);

        // The next request is accepted, and its work runs.
        if (request == "syncAll") {
            const int reply = app.waitFor("syncAllResponse", ended);
            QVERIFY(reply >= 0);
            QCOMPARE(app.pair.payload(reply), (QJsonObject { { "status", "SYNC_STARTED" } }));
            QVERIFY(app.waitFor("syncStarted", reply) >= 0);
            QVERIFY(app.manager.isSyncInProgress());
        } else {
            const int reply = app.waitFor("RemoveSafeFromSyncResponse", ended);
            QVERIFY(reply >= 0);
            QCOMPARE(app.pair.payload(reply).value("status").toString(),
                QStringLiteral("REMOVE_SAFE_FROM_SYNC_STARTED"));
            const int result = app.waitFor("removeSafeFromSyncMessage", reply);
            QVERIFY(result >= 0);
            QCOMPARE(app.pair.payload(result), (QJsonObject { { "finished", true } }));
        }
        QCOMPARE(app.workers, 2);
        // The first run's end was announced once.
        QCOMPARE(app.pair.types().count(terminal), 1);
        QVERIFY(app.pair.types().count("syncCanceled") <= 1);
    }

    // After "logout", a worker that did not stop in time is abandoned; while its thread still
    // runs, the next requests are refused with "ERROR", and once it has ended they are taken.
    void afterLogoutOnlyAWorkerStillRunningRefuses()
    {
        QSemaphore stopGate;
        App app;
        app.manager.setStopTimeout(200);
        QVERIFY(app.open(End::Runs, &stopGate));
        app.pair.sendFromClient(frame("syncAll"));
        QVERIFY(app.waitFor("syncStarted", 0) >= 0);
        app.pair.sendFromClient(frame("logout"));
        const int loggedOut = app.waitFor("logoutResponse", 0);
        QVERIFY(loggedOut >= 0);
        QVERIFY(app.manager.hasAbandonedThread());

        app.pair.sendFromClient(frame("auth", kAuth));
        app.pair.sendFromClient(frame("syncAll"));
        app.pair.sendFromClient(frame("removeSafeFromSync", kSafe));
        const int refused = app.waitFor("syncAllResponse", loggedOut);
        QVERIFY(refused >= 0);
        QCOMPARE(app.pair.payload(refused),
            (QJsonObject { { "status", "ERROR" }, { "error", "Failed to start sync session" } }));
        const int removal = app.waitFor("RemoveSafeFromSyncResponse", loggedOut);
        QVERIFY(removal >= 0);
        QCOMPARE(app.pair.payload(removal),
            (QJsonObject {
                { "status", "ERROR" }, { "error", "Failed to start removeSafeFromSync" } }));

        stopGate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!app.manager.hasAbandonedThread(), 60000);
        const int from = app.pair.frames().size();
        app.pair.sendFromClient(frame("syncAll"));
        const int accepted = app.waitFor("syncAllResponse", from);
        QVERIFY(accepted >= 0);
        QCOMPARE(app.pair.payload(accepted), (QJsonObject { { "status", "SYNC_STARTED" } }));
    }
};

QTEST_GUILESS_MAIN(TestSessionEnd)
#include "tst_sessionend.moc"
