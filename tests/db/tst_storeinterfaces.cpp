/*
 * Runs the database stores against a new SQLite file for each test function or data row, with
 * small fakes for the session, the safe-list source and the history step. init() creates two
 * users, makes alice the session's user and installs a provider that hands the stores the fake
 * session; the tests then change that session, or take the provider away, between store calls.
 * Answers to a safe-list request are released by hand, because the fake source keeps the callback
 * until the test calls it. Results are checked through the stores and by querying the file from
 * outside.
 */
#include "dbtestutil.h"

#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/ifilesafelistsource.h"
#include "model/isession.h"
#include "model/isynchistoryaction.h"

#include <QTemporaryDir>
#include <QtTest>

// The stores reach what lies above them only through interfaces of the model: the thread's
// session (ISession), the server's safe list (IFilesafeListSource) and the executed step of the
// history (ISyncHistoryAction). Nothing of the server client or the engine takes part here.
namespace {

// A session with a user and a server prefix and nothing else.
class FakeSession : public ISession
{
public:
    // Tests assign user and prefix directly, and the getters read them at each call, so a change
    // is seen by the next store call that asks.
    User user;
    QString prefix;

    QString getBaseUrl() const override { return QString(); }
    QNetworkAccessManager* getNetworkAccessManager() override { return nullptr; }
    QSslConfiguration getSslConfiguration() override { return QSslConfiguration(); }
    void setXsrfToken(QByteArray) override { }
    QByteArray getXsrfToken() const override { return QByteArray(); }
    QByteArray getSharedSecret() const override { return QByteArray(); }
    void setSharedSecret(QByteArray) override { }
    QString getServerPrefix() const override { return prefix; }
    void setUser(const User& u) override { user = u; }
    void requestSuccessful() override { }
    void requestError(ErrorCode) override { }
    void setIgnoreSslErrors(bool) override { }
    bool canIgnoreSslErrors() const override { return false; }
    void setServer(const ServerInfo*) override { }
    const ServerInfo* getServer() const override { return nullptr; }
    User getUser() const override { return user; }
    qint64 getUserId() const override { return user.id(); }
    QString getUsername() const override { return user.accountName(); }
    void setupSession(const QString&, const QString&, const QString&) override { }
    void sendCheckSessionStatus() override { }
    void resetSession(bool) override { }
};

// The provider is a function without arguments and has no other way to find the session of the
// running test object. It must be set before a store asks for the session and is cleared when the
// test object is done.
FakeSession* fakeSession = nullptr;
ISession* fakeThreadSession()
{
    return fakeSession;
}

// A safe list that answers when the test says so.
class FakeSafeSource : public IFilesafeListSource
{
public:
    int calls = 0;
    // Holds just the latest callback; a second request before the answer would replace the first.
    // Calling it plays the server's answer, at a moment the test chooses.
    Callback<FilesafesTO> pending;

    void getFilesafes(const Callback<FilesafesTO>& callback) override
    {
        ++calls;
        pending = callback;
    }
};

// Stands for one executed step. The fields are public so that a test can change the step between
// storing and updating its history line, as the engine would while the step runs.
class FakeHistoryAction : public ISyncHistoryAction
{
public:
    QString local = QStringLiteral("/home/me/Team/docs/a.txt");
    QString display = QStringLiteral("Team: /docs/a.txt");
    QString type = QStringLiteral("f");
    SyncActionEnums::ActionStatus actionStatus = SyncActionEnums::STATUS_IN_PROGRESS;
    SyncActionEnums::ActionType action = SyncActionEnums::UploadFile;
    // Stays 0 until the test puts in the id returned by storeSyncHistoryObject();
    // historyObjectId() then hands it back when the line is updated.
    qint64 rowId = 0;

    QString localFullPath() const override { return local; }
    QString displayPath() const override { return display; }
    QString objectType() const override { return type; }
    SyncActionEnums::ActionStatus status() const override { return actionStatus; }
    SyncActionEnums::ActionType actionType() const override { return action; }
    qint64 historyObjectId() const override { return rowId; }
    QString safeName() const override { return QStringLiteral("Team"); }
    QString fullPath() const override { return QStringLiteral("docs/a.txt"); }
    QString actionName(bool) const override { return QStringLiteral("UploadFile[8]"); }
    QString statusName(bool) const override { return QStringLiteral("STATUS_OK[1]"); }
};

FilesafesTO list(const QList<FilesafeTO>& safes)
{
    FilesafesTO to;
    to.safes = safes;
    return to;
}

// Builds a complete entry from the id alone: "2" gives the name "Safe 2" and the root folder
// "200". Two calls with the same id give equal entries, so a repeated safe does not look changed.
FilesafeTO safe(const QString& id)
{
    FilesafeTO s;
    s.safeId = id;
    s.safeType = QStringLiteral("TEAMSAFE");
    s.safeName = QStringLiteral("Safe ") + id;
    s.displayName = s.safeName;
    s.access = QStringLiteral("crud");
    s.rootFolderId = id + QStringLiteral("00");
    s.trashRootFolderId = QStringLiteral("0");
    return s;
}

// Receives the safe-list store's answer.
class Receiver : public QObject
{
public:
    // A list and not a single value, so that a missing answer and a doubled one can both be told
    // from exactly one.
    QList<Result<FileSafes>> results;
    void on_safes(const Result<FileSafes>& result) { results << result; }
};

} // namespace

class TestStoreInterfaces : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    OrbDatabase* db = nullptr;
    QString file;
    // Counts up in init() and goes into both the file name and the connection name, so no round
    // meets the rows or the connection of an earlier one.
    int round = 0;
    FakeSession session;
    User alice;
    User bob;
    // The provider found at the start, put back in cleanupTestCase().
    ISession::ThreadSessionProvider saved = nullptr;

    // Asks the sqlite3 tool and not the store's connection, so it sees only what has been
    // committed to the file.
    QString sql(const QString& statement) { return DbTestUtil::sqlite3(file, statement); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(DbTestUtil::sqlite3Available());
        saved = ISession::threadSessionProvider();
        fakeSession = &session;
    }
    void cleanupTestCase()
    {
        fakeSession = nullptr;
        ISession::setThreadSessionProvider(saved);
    }
    void init()
    {
        file = dir.filePath(QStringLiteral("stores%1.db3").arg(++round));
        db = new OrbDatabase(QStringLiteral("stores%1").arg(round), file);
        QVERIFY(db->init());
        UserDao users(db);
        alice = users.createOrUpdate(QStringLiteral("alice"), QStringLiteral("LT"), nullptr);
        bob = users.createOrUpdate(QStringLiteral("bob"), QStringLiteral("LT"), nullptr);
        // The ids must differ, or the checks that bob does not see alice's rows would prove
        // nothing.
        QVERIFY(alice.id() > 0 && bob.id() > alice.id());
        // The users have to be created first, as their ids come from the database of this round.
        session.user = alice;
        session.prefix = QStringLiteral("LT");
        // Installed again for each round because withoutASessionTheStoresServeNoUser() sets the
        // provider to null and does not restore it.
        ISession::setThreadSessionProvider(&fakeThreadSession);
    }
    void cleanup()
    {
        delete db;
        db = nullptr;
    }

    void storesScopeTheirRowsToTheSessionUser()
    {
        // No source is needed here: the list is handed straight to syncFileSafesNew() and nothing
        // is requested.
        FileSafeDao safes(db, nullptr);
        safes.syncFileSafesNew(list({ safe("1"), safe("2") }));
        // Two rows were written; DISTINCT reduces them to one line only if both carry the same
        // user id.
        QCOMPARE(sql("SELECT DISTINCT user_id FROM file_safe"), QString::number(alice.id()));
        SyncSettingsDao settings(db);
        SyncSetting setting;
        setting.setSafeId(QStringLiteral("2"));
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setRootFolderId(QStringLiteral("0"));
        setting.setLocalDir(dir.filePath(QStringLiteral("Safe 2")));
        QVERIFY(settings.add(setting));
        SyncHistoryDao history(db);
        const SyncHistory run = history.startSync();
        QVERIFY(run.id() > 0);
        QCOMPARE(
            sql(QStringLiteral("SELECT user_id FROM sync_history WHERE id = %1").arg(run.id())),
            QString::number(alice.id()));

        QCOMPARE(safes.getFileSafes().size(), 2);
        QCOMPARE(settings.getCurrentUserSettings().size(), 1);
        // The same store objects are used on, so this also shows that they ask for the user at
        // each call and do not keep the one they were created under.
        session.user = bob;
        QVERIFY(safes.getFileSafes().isEmpty());
        QVERIFY(settings.getCurrentUserSettings().isEmpty());
        session.user = alice;
        // Alice is back with her unchanged id, so an empty list now can only come from the
        // different server prefix.
        session.prefix = QStringLiteral("other");
        QVERIFY(settings.getCurrentUserSettings().isEmpty());
    }

    // A program without the server client has no session: the stores list nothing and do
    // not crash.
    void withoutASessionTheStoresServeNoUser()
    {
        // Rows are written while there still is a session. Otherwise the empty answers below could
        // simply mean empty tables.
        FileSafeDao(db, nullptr).syncFileSafesNew(list({ safe("1") }));
        // Each call uses a new store object, so the run is carried from start to finish by its id
        // and the database alone.
        SyncHistoryDao(db).finishSync(SyncHistoryDao(db).startSync().id());
        ISession::setThreadSessionProvider(nullptr);
        QCOMPARE(ISession::threadSession(), nullptr);
        QVERIFY(FileSafeDao(db, nullptr).getFileSafes().isEmpty());
        QVERIFY(SyncSettingsDao(db).getCurrentUserSettings().isEmpty());
        QVERIFY(SyncHistoryDao(db).latestFinishedSyncHistory().isEmpty());
    }

    void safeListIsFetchedThroughTheSource_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("rows");
        // Safes 1 and 2 are stored beforehand and the answer lists 3 and 1: 3 is added, 2 removed
        // and 1 kept, which leaves "1,3". A failed fetch must leave "1,2" alone, not treat the
        // missing list as an empty one.
        QTest::newRow("fetched") << 0 << QStringList { "1", "3" };
        QTest::newRow("fetch failed") << 4 << QStringList { "1", "2" };
    }
    void safeListIsFetchedThroughTheSource()
    {
        QFETCH(int, code);
        QFETCH(QStringList, rows);
        FakeSafeSource source;
        FileSafeDao dao(db, &source);
        dao.syncFileSafesNew(list({ safe("1"), safe("2") }));
        Receiver receiver;
        dao.requestSafesFromServer(Callback<FileSafes>(&receiver, &Receiver::on_safes));
        QCOMPARE(source.calls, 1);
        // The request only starts the fetch; nothing may be reported before the source has
        // answered.
        QVERIFY(receiver.results.isEmpty());
        source.pending(code == 0
                ? Result<FilesafesTO> { EC_OK, QString(), list({ safe("3"), safe("1") }) }
                : Result<FilesafesTO>::failure(ErrorCode(code), QStringLiteral("offline")));
        QCOMPARE(receiver.results.size(), 1);
        const Result<FileSafes>& result = receiver.results.first();
        QCOMPARE(int(result.code), code);
        if (code == 0) {
            QCOMPARE(result.value.newSafes.size(), 1);
            QCOMPARE(result.value.newSafes.first().safeId, QStringLiteral("3"));
            QCOMPARE(result.value.removedSafes.size(), 1);
            QCOMPARE(result.value.removedSafes.first().safeId, QStringLiteral("2"));
        } else {
            QCOMPARE(result.message, QStringLiteral("offline"));
            QVERIFY(result.value.safes.isEmpty());
        }
        // The inner query sorts the ids before they are joined, so the text does not depend on the
        // order in which the rows were written.
        QCOMPARE(sql("SELECT group_concat(safe_id) FROM (SELECT safe_id FROM file_safe ORDER BY "
                     "safe_id)"),
            rows.join(QLatin1Char(',')));
    }

    // The store is held weakly by the pending fetch: an answer after it is gone does nothing.
    void safeListAnswerAfterTheStoreIsGoneIsDropped()
    {
        FakeSafeSource source;
        Receiver receiver;
        // Created with new so that it can be destroyed between the request and the answer.
        auto* dao = new FileSafeDao(db, &source);
        dao->requestSafesFromServer(Callback<FileSafes>(&receiver, &Receiver::on_safes));
        delete dao;
        source.pending(Result<FilesafesTO> { EC_OK, QString(), list({ safe("5") }) });
        // The receiver is still alive, so its silence comes from the missing store and not from a
        // callback that lost its target.
        QVERIFY(receiver.results.isEmpty());
        QCOMPARE(sql("SELECT count(*) FROM file_safe"), QStringLiteral("0"));
    }

    void historyLineIsReadThroughTheActionInterface()
    {
        SyncHistoryDao history(db);
        const SyncHistory run = history.startSync();
        FakeHistoryAction step;
        step.rowId = history.storeSyncHistoryObject(&step, run.id());
        QVERIFY(step.rowId > 0);
        // The remote_dir column takes displayPath(), "Team: /docs/a.txt", and not fullPath(). The
        // numbers 11 and 8 come from status() and actionType(); the text of statusName(), which
        // names another status, plays no part.
        QCOMPARE(sql(QStringLiteral("SELECT local_dir || '|' || remote_dir || '|' || type || '|' "
                                    "|| state || '|' || action FROM sync_history_object WHERE id "
                                    "= %1")
                         .arg(step.rowId)),
            QStringLiteral("/home/me/Team/docs/a.txt|Team: /docs/a.txt|f|11|8"));
        // The same step object now reports an error, and its rowId leads the update to the line
        // stored above.
        step.actionStatus = SyncActionEnums::ERR_FILE_UPLOAD;
        QVERIFY(history.updateSyncHistoryObject(&step, run.id()));
        const QList<SyncHistoryObject> lines = history.load(
            QDateTime::currentDateTime().addSecs(-60), QDateTime::currentDateTime(), 10);
        // One line after a store and an update means that the existing row was changed and no
        // second one added.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().state(), SyncActionEnums::ERR_FILE_UPLOAD);
        QCOMPARE(lines.first().action(), SyncActionEnums::UploadFile);
        QCOMPARE(lines.first().localDir(), step.local);
    }
};

QTEST_GUILESS_MAIN(TestStoreInterfaces)
#include "tst_storeinterfaces.moc"
