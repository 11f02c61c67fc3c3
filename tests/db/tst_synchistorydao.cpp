/*
 * Checks how sync runs and their lines are written, updated, closed and listed, with a fresh
 * SQLite file for each test and data row. init() opens the database, builds the DAO on it and
 * makes user 5 the session user; cleanup() takes both objects down. The tests call the DAO and
 * look behind it with plain SQL on the same connection, to plant rows or unfit tables and to read
 * what was really stored. The session user is process-wide, so a test that switches it relies on
 * the next init() to set it back.
 */
#include "logcollector.h"

#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "model/user.h"
#include "net/orbsession.h"
#include "sync/syncaction.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds a file action with status OK and fixed folders, so a test varies only type and name. The
// texts expected later follow from these parts: local dir "/home/me/Team/", path "docs" and name
// "a.txt" give "/home/me/Team/docs/a.txt", and the safe name with the same path and name gives
// "Team: docs/a.txt".
SyncAction action(SyncAction::ActionType type, const QString& name)
{
    SyncAction a;
    a.setActionType(type);
    a.setStatus(SyncAction::STATUS_OK);
    a.setObjectType(QStringLiteral("f"));
    a.setSafeName(QStringLiteral("Team"));
    a.setLocalDir(QStringLiteral("/home/me/Team/"));
    a.setRemoteDir(QStringLiteral("/"));
    a.setPath(QStringLiteral("docs"));
    a.setName(name);
    return a;
}

} // namespace

// The sync history: runs and their lines for the session user, by range and limit.
class TestSyncHistoryDao : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    OrbDatabase* m_db = nullptr;
    SyncHistoryDao* m_dao = nullptr;
    // Counted up before use, so the files are h1.db3, h2.db3 and so on. No test meets rows or
    // altered tables left by an earlier one.
    int m_case = 0;

    // Runs one statement on the DAO's own connection, found by its name. The result is false when
    // SQLite refuses it, so callers wrap it in QVERIFY to be sure their setup took effect.
    bool sql(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        return q.exec(statement);
    }
    // Gives the first column of the first row as text. A failed statement, an empty result and a
    // NULL all come back as an empty string, so compare with a non-empty text to prove that a row
    // exists.
    QString one(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        q.exec(statement);
        return q.next() ? q.value(0).toString() : QString();
    }
    // Makes a user with this id the session user; id 5 becomes "u5" on server "srv". The DAO takes
    // no user argument in these tests and goes by the session instead.
    void setUser(qint64 id)
    {
        OrbSession::instance()->setUser(User(id, QStringLiteral("u%1").arg(id),
            QStringLiteral("srv"), QDateTime::currentDateTime()));
    }

private slots:
    // Installed once before the first test, because the tests that call takeLog() depend on it.
    void initTestCase() { testsupport::installLogCollector(); }

    void init()
    {
        // The connection name is the same in each round and only the file changes, so the previous
        // database object has to be gone by now.
        m_db = new OrbDatabase(QStringLiteral("history"),
            m_dir.filePath(QStringLiteral("h%1.db3").arg(++m_case)), this);
        QVERIFY(m_db->init());
        m_dao = new SyncHistoryDao(m_db, this);
        setUser(5);
    }
    void cleanup()
    {
        // The DAO goes first, as it was built on the database and must not outlive it.
        delete m_dao;
        delete m_db;
    }

    void runsAndLinesAreRecordedAndListedForTheCurrentUser()
    {
        const SyncHistory run = m_dao->startSync();
        QVERIFY(run.id() > 0);
        QCOMPARE(run.state(), SyncHistory::Running);
        SyncAction up = action(SyncAction::UploadFile, QStringLiteral("a.txt"));
        const qint64 row = m_dao->storeSyncHistoryObject(&up, run.id());
        QVERIFY(row > 0);
        // This line is stored and gets a row id like the other one, but load() leaves its action
        // type out. That is why one line, not two, is expected below.
        SyncAction quiet = action(SyncAction::UpdateSyncState, QStringLiteral("b.txt"));
        QVERIFY(m_dao->storeSyncHistoryObject(&quiet, run.id()) > 0);
        m_dao->finishSync(run.id());

        // The end of the range is read after both stores, so the lines just written fall inside
        // it.
        const QList<SyncHistoryObject> lines = m_dao->load(
            QDateTime::currentDateTime().addSecs(-60), QDateTime::currentDateTime(), 10);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().id(), row);
        QCOMPARE(lines.first().histId(), run.id());
        QCOMPARE(lines.first().localDir(), QStringLiteral("/home/me/Team/docs/a.txt"));
        QCOMPARE(lines.first().remoteDir(), QStringLiteral("Team: docs/a.txt"));
        QCOMPARE(lines.first().action(), SyncAction::UploadFile);
        QCOMPARE(lines.first().state(), SyncAction::STATUS_OK);

        const SyncHistory finished = m_dao->latestFinishedSyncHistory();
        QCOMPARE(finished.id(), run.id());
        QVERIFY(finished.end().isValid());

        // Another user sees none of it.
        setUser(6);
        // The widest range and no limit (-1) are used here, so an empty result can only come from
        // the change of user.
        QVERIFY(m_dao->load(QDateTime::fromMSecsSinceEpoch(1), QDateTime::currentDateTime(), -1)
                    .isEmpty());
        QVERIFY(m_dao->latestFinishedSyncHistory().isEmpty());
    }

    void loadHonoursRangeLimitAndHiddenTypes()
    {
        // Run 1 belongs to user 5, the session user, and run 2 to user 9.
        QVERIFY(sql("INSERT INTO sync_history (id, start_time, end_time, state, user_id) VALUES "
                    "(1, 1000, 2000, 3, 5), (2, 1000, 2000, 3, 9)"));
        // Each remote_dir carries its own timestamp, so a result shows at once which rows were
        // picked. The row "other" hangs on the foreign run 2 and "orphan" on run 77, which does
        // not exist; both lie inside the range and must still stay out.
        QVERIFY(sql("INSERT INTO sync_history_object (sync_history_id, local_dir, remote_dir, "
                    "type, state, action, timestamp) VALUES "
                    "(1, 'l', 'r100', 'f', 1, 6, 100), (1, 'l', 'r200', 'f', 1, 8, 200), "
                    "(1, 'l', 'r300', 'f', 1, 0, 300), (1, 'l', 'r301', 'f', 1, 1, 301), "
                    "(1, 'l', 'r302', 'f', 1, 2, 302), (1, 'l', 'r400', 'f', 1, 41, 400), "
                    "(1, 'l', 'r500', 'f', 1, 3, 500), (2, 'l', 'other', 'f', 1, 6, 250), "
                    "(77, 'l', 'orphan', 'f', 1, 6, 260)"));
        // Reduces a load to its remote folders in the order delivered, so one comparison covers
        // both selection and sorting.
        const auto remotes = [this](qint64 from, qint64 to, int limit) {
            QStringList out;
            for (const SyncHistoryObject& o : m_dao->load(QDateTime::fromMSecsSinceEpoch(from),
                     QDateTime::fromMSecsSinceEpoch(to), limit))
                out << o.remoteDir();
            return out;
        };
        // Newest first. The rows at 300, 301, 302 and 400 have the action types 0, 1, 2 and 41,
        // which are not listed.
        QCOMPARE(remotes(100, 500, 10), QStringList({ "r500", "r200", "r100" }));
        // Hidden rows must not use up the limit. If the limit were applied first, the two newest
        // rows would be r500 and r400, and only r500 would be left.
        QCOMPARE(remotes(100, 500, 2), QStringList({ "r500", "r200" }));
        // One millisecond inside each end drops r100 and r500.
        QCOMPARE(remotes(101, 499, -1), QStringList({ "r200" }));
        // Both ends of the range are inclusive, so a range of a single instant still finds its
        // row.
        QCOMPARE(remotes(200, 200, -1), QStringList({ "r200" }));
    }

    void updateRewritesTheMatchingRowOnly()
    {
        const SyncHistory run = m_dao->startSync();
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("a.txt"));
        a.setStatus(SyncAction::STATUS_TODO);
        // The row id has to be put into the action by hand, since the later update finds its row
        // through it.
        a.setHistoryObjectId(m_dao->storeSyncHistoryObject(&a, run.id()));
        // Sets the outcome on the action in memory; the row changes only with the update that
        // follows. ERR_FILE_DOWNLOAD is stored as 302.
        a.setExecuted(SyncAction::ERR_FILE_DOWNLOAD);
        QVERIFY(m_dao->updateSyncHistoryObject(&a, run.id()));
        QCOMPARE(one(QStringLiteral("SELECT state FROM sync_history_object WHERE id = %1")
                         .arg(a.historyObjectId())),
            QStringLiteral("302"));
        // No row changed: reported as a failure.
        SyncAction missing = a;
        missing.setHistoryObjectId(a.historyObjectId() + 100);
        QVERIFY(!m_dao->updateSyncHistoryObject(&missing, run.id()));
        // The id is right here but the name differs, so the update must match on the file's place
        // as well as on the id.
        SyncAction moved = a;
        moved.setName(QStringLiteral("other.txt"));
        QVERIFY(!m_dao->updateSyncHistoryObject(&moved, run.id()));
    }

    void failedInsertGivesMinusOne()
    {
        QVERIFY(sql("DROP TABLE sync_history_object"));
        QVERIFY(sql("DROP TABLE sync_history"));
        // A failed insert gives a run with id -1, which differs from the empty run returned for an
        // unusable connection.
        QCOMPARE(m_dao->startSync().id(), qint64(-1));
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("a.txt"));
        QCOMPARE(m_dao->storeSyncHistoryObject(&a, 1), qint64(-1));
        QVERIFY(!m_dao->updateSyncHistoryObject(&a, 1));
    }

    // The update reads the run's row and checks what it would match before it writes; a
    // table that fails either read is left untouched, with the read's own lines.
    void updateStopsAtAFailedRead_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("expected");
        // This table has no iv column, so the first read cannot be prepared.
        QTest::newRow("row read") << "CREATE TABLE sync_history_object (id INTEGER PRIMARY KEY, "
                                     "sync_history_id INTEGER, local_dir TEXT, remote_dir TEXT, "
                                     "type TEXT, state INTEGER, action INTEGER, timestamp INTEGER)"
                                  << QStringList { "SyncHistoryDao::updateSyncHistoryObject: "
                                                   "prepare #1 failed",
                                         "SyncHistoryDao::updateSyncHistoryObject missing IV" };
        // This one has iv, so the first read passes, but it lacks local_dir, remote_dir and type,
        // which the second read needs.
        QTest::newRow("row check")
            << "CREATE TABLE sync_history_object (id INTEGER PRIMARY KEY, sync_history_id "
               "INTEGER, state INTEGER, action INTEGER, timestamp INTEGER, iv BLOB)"
            << QStringList { "SyncHistoryDao::updateSyncHistoryObject: prepare #2 failed",
                   "SyncHistoryDao::updateSyncHistoryObject: select #2 failed" };
    }

    void updateStopsAtAFailedRead()
    {
        QFETCH(QString, table);
        QFETCH(QStringList, expected);
        // The run is started before the table is swapped. Its own row lives in sync_history, so
        // the id stays valid.
        const SyncHistory run = m_dao->startSync();
        QVERIFY(sql("DROP TABLE sync_history_object"));
        QVERIFY(sql(table));
        // Names only columns that both replacement tables have, so one insert serves both data
        // rows.
        QVERIFY(sql(QStringLiteral("INSERT INTO sync_history_object (id, sync_history_id, state, "
                                   "action, timestamp) VALUES (1, %1, 10, 6, 5)")
                        .arg(run.id())));
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("a.txt"));
        a.setHistoryObjectId(1);
        a.setExecuted(SyncAction::ERR_FILE_DOWNLOAD);
        // Discards what was logged so far, so the comparison below sees only the lines of the
        // update.
        testsupport::takeLog();
        QVERIFY(!m_dao->updateSyncHistoryObject(&a, run.id()));
        const QStringList lines = testsupport::takeLog().filter("updateSyncHistoryObject");
        QCOMPARE(lines, expected);
        // Joins the three values into one text; "10,6,5" is what was inserted, so nothing was
        // written.
        QCOMPARE(one(QStringLiteral("SELECT state || ',' || action || ',' || timestamp FROM "
                                    "sync_history_object WHERE id = 1")),
            QStringLiteral("10,6,5"));
    }

    // Closing a run: the stop and the finish name their failed step each in their own words,
    // and the run keeps its state.
    void closingARunReportsItsFailedStep_data()
    {
        // Two ways of closing times two faults: "prepare" breaks the table, "exec" lets the
        // statement compile and stops it when it runs.
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("stop, prepare")
            << true << "prepare"
            << QStringList { "SyncHistoryDao::stopSync: prepare update failed",
                   "SyncHistoryDao::stopSync: query failed" };
        QTest::newRow("stop, exec") << true << "exec"
                                    << QStringList { "SyncHistoryDao::stopSync: exec update failed",
                                           "SyncHistoryDao::stopSync: query failed" };
        QTest::newRow("finish, prepare")
            << false << "prepare"
            << QStringList { "SyncHistoryDao::finishSync: prepare failed",
                   "SyncHistoryDao::finishSync: query failed" };
        QTest::newRow("finish, exec") << false << "exec"
                                      << QStringList { "SyncHistoryDao::finishSync: exec failed",
                                             "SyncHistoryDao::finishSync: query failed" };
    }

    void closingARunReportsItsFailedStep()
    {
        QFETCH(bool, stop);
        QFETCH(QString, fault);
        QFETCH(QStringList, expected);
        const SyncHistory run = m_dao->startSync();
        if (fault == "prepare") {
            // A table without the end time: the statement cannot be prepared.
            QVERIFY(sql("DROP TABLE sync_history"));
            QVERIFY(sql("CREATE TABLE sync_history (id INTEGER PRIMARY KEY, state INTEGER, "
                        "user_id INTEGER)"));
            // Puts the run back under its old id with state 1, because dropping the table removed
            // its row.
            QVERIFY(
                sql(QStringLiteral("INSERT INTO sync_history VALUES (%1, 1, 5)").arg(run.id())));
        } else {
            // The table keeps its columns, so the update prepares normally; the trigger then
            // aborts it, and SQLite undoes the statement.
            QVERIFY(sql("CREATE TRIGGER no_end BEFORE UPDATE ON sync_history BEGIN SELECT "
                        "RAISE(ABORT, 'refused'); END"));
        }
        testsupport::takeLog();
        QVERIFY(!(stop ? m_dao->stopSync(run.id()) : m_dao->finishSync(run.id())));
        const QStringList lines
            = testsupport::takeLog().filter(QRegularExpression("^SyncHistoryDao::"));
        QCOMPARE(lines, expected);
        // State 1 is that of a running run: a failed close must not leave it half closed.
        QCOMPARE(one(QStringLiteral("SELECT state FROM sync_history WHERE id = %1").arg(run.id())),
            QStringLiteral("1"));
    }

    void stoppedAndRunningRunsAreNotFinished()
    {
        const SyncHistory stopped = m_dao->startSync();
        m_dao->stopSync(stopped.id());
        // Leaves a second run open, so the user has one stopped and one running run but no
        // finished one.
        m_dao->startSync();
        QCOMPARE(
            one(QStringLiteral("SELECT state FROM sync_history WHERE id = %1").arg(stopped.id())),
            QStringLiteral("2"));
        // Having no finished run is not an error; the answer is a run with id 0 and state None.
        const SyncHistory none = m_dao->latestFinishedSyncHistory();
        QCOMPARE(none.id(), qint64(0));
        QCOMPARE(none.state(), SyncHistory::None);
    }

    void unusableConnection()
    {
        // init() is left out on purpose, so the connection was never opened. The DAO is declared
        // after the database and is therefore destroyed before it.
        OrbDatabase closed(QStringLiteral("never_opened"), m_dir.filePath("x.db3"));
        SyncHistoryDao dao(&closed);
        // Has to come before the call. Qt Test fails the test if the announced message does not
        // appear, so this also checks the text.
        QTest::ignoreMessage(QtCriticalMsg, "SyncHistoryDao::startSync: not valid: never_opened");
        QVERIFY(dao.startSync().isEmpty());
        SyncAction a;
        QTest::ignoreMessage(
            QtCriticalMsg, "SyncHistoryDao::storeSyncHistoryObject: not valid: never_opened");
        QCOMPARE(dao.storeSyncHistoryObject(&a, 1), qint64(-1));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSyncHistoryDao)
#include "tst_synchistorydao.moc"
