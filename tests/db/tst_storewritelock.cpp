// The stores while another process holds the database's write lock: opening still works, and
// every write that cannot begin its transaction stops there, reports failure and leaves the
// file exactly as it was; once the lock is free, a retry makes the change once.
//
// The other process is Debian's Python with its sqlite3 module, holding BEGIN IMMEDIATE. The
// lock is released the moment a write's begin has failed (seen in the log), so that a write
// going on outside a transaction would really reach the file.

#include "dbtestutil.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// How long a connection of the test waits for the lock before it gives up.
constexpr int shortBusyTimeoutMs = 150;

// With isolation_level=None Python opens no transactions by itself, so the lock is held exactly
// from BEGIN IMMEDIATE to ROLLBACK. The rollback has nothing to undo and leaves the file as it
// was. Each answer is flushed because output to a pipe is buffered, and command() would otherwise
// wait for a line still inside the script. The loop ends when its input is closed.
const char* const holderScript = R"(
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
for line in sys.stdin:
    command = line.strip()
    if command == 'lock':
        connection.execute('BEGIN IMMEDIATE')
        print('locked', flush=True)
    elif command == 'release':
        connection.execute('ROLLBACK')
        print('released', flush=True)
)";

// A second process that takes and releases the write lock of a database file on demand.
class WriteLockHolder
{
public:
    // True means only that the process runs. Whether the script has opened the database shows in
    // the answer to the first lock().
    bool start(const QString& file)
    {
        // Python's error messages go to the test's own error output, which keeps them out of the
        // channel that command() reads answers from.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"), QString::fromLatin1(holderScript), file });
        return m_process.waitForStarted(60000);
    }
    // Closing the input ends the script's loop, and the exit drops its connection and any lock
    // still held. This also covers a test that returned early from a failed check. The last wait
    // reaps a killed process, as a QProcess should not be destroyed while its process runs; after
    // a normal exit it has nothing to wait for.
    ~WriteLockHolder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(60000))
            m_process.kill();
        m_process.waitForFinished(60000);
    }
    bool lock() { return command("lock", "locked", true); }
    // Releases a held lock; nothing when none is held.
    bool release() { return !m_locked || command("release", "released", false); }
    bool locked() const { return m_locked; }

private:
    // Sends one command and blocks until its answer line is there, so when lock() returns true the
    // lock is really held. A timeout, an ended process or another answer gives false and leaves
    // m_locked at its last confirmed value.
    bool command(const char* text, const char* answer, bool lockedAfter)
    {
        m_process.write(QByteArray(text) + '\n');
        m_process.waitForBytesWritten(60000);
        // Data may arrive in pieces, so it waits for a complete line and not just for the first
        // bytes.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60000))
                return false;
        }
        if (m_process.readLine().trimmed() != answer)
            return false;
        m_locked = lockedAfter;
        return true;
    }

    QProcess m_process;
    bool m_locked = false;
};

// Set only while a test wants the lock freed by the failure itself. While null, failed begins are
// counted and the lock stays.
WriteLockHolder* releaseOnFailedBegin = nullptr;
// Runs on through all tests and is not reset, so tests compare it with a value taken just before.
int failedBegins = 0;
QtMessageHandler previousHandler = nullptr;

// Called synchronously from the logging statement, so the lock is already free when the store's
// method goes on after its failed begin. It recognises the failure by the start of the warning's
// text: if that wording changes, nothing is counted or released, and the test of the single writes
// fails on its count.
void releasingHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("OrbDatabase::begin:"))) {
        ++failedBegins;
        // Going on with the lock still held would hide a write outside a transaction, the very
        // thing to be found, so the program ends here. release() does nothing if an earlier
        // failure has already freed the lock.
        if (releaseOnFailedBegin && !releaseOnFailedBegin->release())
            qFatal("the write lock could not be released");
    }
    // Passes every message on, so the test's log output stays complete.
    previousHandler(type, context, text);
}

// The root folder is the id times 100: safe "1" gets "100", the same root folder that init() gives
// to m_setting.
FilesafeTO safe(const QString& id)
{
    FilesafeTO s;
    s.safeId = id;
    s.safeType = QStringLiteral("TEAMSAFE");
    s.safeName = QStringLiteral("Safe ") + id;
    s.displayName = s.safeName;
    s.access = QStringLiteral("crud");
    s.rootFolderId = QString::number(id.toInt() * 100);
    return s;
}

// The time is fixed, so an object built again for the retry equals the one of the first attempt.
FsObject fileObject(const QString& id, const QString& path)
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1600000000000);
    return FsObject(id, path, 42, time, time, QString(), FsObject::fileType,
        QStringLiteral("md5:abc"), QStringLiteral("R"));
}

} // namespace

// Each test function and data row starts from the same small content: one user, one safe, one
// setting, two file objects and one history run that is not finished. The expected values in the
// data rows count on exactly these rows, so a change to init() has to be matched there.
class TestStoreWriteLock : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_file;
    OrbDatabase* m_db = nullptr;
    SyncSetting m_setting; // of safe 1, with the file objects a.txt and b.txt
    int m_round = 0;

    QString sql(const QString& statement) { return DbTestUtil::sqlite3(m_file, statement); }
    // The whole file as SQL text, one statement a line.
    QStringList dump() { return sql(QStringLiteral(".dump")).split(QLatin1Char('\n')); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(DbTestUtil::sqlite3Available(), "the sqlite3 tool is needed");
        QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/python3")), "python3 is needed");
        // Keeps the handler that was active, both to forward messages to it and to restore it at
        // the end.
        previousHandler = qInstallMessageHandler(releasingHandler);
    }
    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
        OrbSession::destroyInstance();
    }

    void init()
    {
        m_file = m_dir.filePath(QStringLiteral("locked%1.db3").arg(++m_round));
        m_db = new OrbDatabase(QStringLiteral("locked%1").arg(m_round), m_file);
        // Set before init(), so that opening the database already works with the short wait.
        m_db->setBusyTimeout(shortBusyTimeoutMs);
        QVERIFY(m_db->init());
        // The session outlives a round. Destroying it makes the next instance() start without the
        // user of the previous database.
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(m_db);
        const User alice
            = users.createOrUpdate(QStringLiteral("alice"), QStringLiteral("LT"), nullptr);
        QVERIFY(alice.id() > 0);
        // The user's id exists only after the insert above, and the stores used below write their
        // rows for the session's user, so this has to come between the two.
        OrbSession::instance()->setUser(alice);

        FileSafeDao safes(m_db, nullptr);
        QVERIFY(safes.addFileSafe(safe(QStringLiteral("1"))));
        SyncSettingsDao settings(m_db);
        // Starts from an empty setting, so no id from the previous round is carried along. The
        // tests later read settingId() from this object after add() has stored it.
        m_setting = SyncSetting();
        m_setting.setSafeId(QStringLiteral("1"));
        m_setting.setRemoteDir(QStringLiteral("/"));
        m_setting.setRootFolderId(QStringLiteral("100"));
        m_setting.setLocalDir(m_dir.filePath(QStringLiteral("Safe 1")));
        QVERIFY(settings.add(m_setting));
        FileObjectDao objects(m_db);
        QVERIFY(objects.store(fileObject(QStringLiteral("A"), QStringLiteral("a.txt")),
            QStringLiteral("R"), m_setting));
        // The second argument is the parent: b.txt is stored below object A, which gives the
        // parent-id row something to change.
        QVERIFY(objects.store(fileObject(QStringLiteral("B"), QStringLiteral("b.txt")),
            QStringLiteral("A"), m_setting));
        SyncHistoryDao history(m_db, OrbSession::instance());
        // This run is left open on purpose for the row that finishes it, and it is the first of
        // the two that the history start row counts.
        QVERIFY(history.startSync().id() > 0);
    }
    void cleanup()
    {
        delete m_db;
        m_db = nullptr;
    }

    void openingDoesNotWaitForAnotherConnectionsWrite()
    {
        WriteLockHolder holder;
        QVERIFY(holder.start(m_file));
        QVERIFY(holder.lock());
        OrbDatabase second(QStringLiteral("second"), m_file);
        second.setBusyTimeout(shortBusyTimeoutMs);
        // The handler has no holder to release in this test, so the lock stays until the explicit
        // release below.
        const int beginsBefore = failedBegins;
        QVERIFY(second.init());
        // Opening succeeded under the lock, and without any begin that failed and was merely
        // ignored.
        QCOMPARE(failedBegins, beginsBefore);
        // It reads what is committed; its writes wait for the lock and then give up.
        SyncSettingsDao settings(&second);
        QCOMPARE(settings.get(m_setting.settingId()).safeId(), QStringLiteral("1"));
        QVERIFY(!settings.setSynced(m_setting.settingId()));
        QVERIFY(holder.release());
        // The same store object succeeds once the lock is free, so the failed attempt has not left
        // its connection unusable.
        QVERIFY(settings.setSynced(m_setting.settingId()));
    }

    // Each row names a write by a text that the lambda in the test maps to a store call, then
    // gives a query and its expected output as the sqlite3 tool prints it, with a newline between
    // result rows. init() runs for each row, so no write sees the effect of another.
    void writeUnderAHeldLockChangesNothingAndARetryWritesOnce_data()
    {
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("check"); // a query on the file after the successful retry
        QTest::addColumn<QString>("expected");
        QTest::newRow("file object store") << "objects.store"
                                           << "SELECT count(*) FROM fs_object WHERE path = 'c.txt'"
                                           << "1";
        QTest::newRow("file object remove") << "objects.remove"
                                            << "SELECT count(*) FROM fs_object WHERE path = 'a.txt'"
                                            << "0";
        // Object A becomes A2 at the new path while B is untouched. Sorted by path, "b.txt" comes
        // before "moved/a.txt".
        QTest::newRow("file object move")
            << "objects.move"
            << "SELECT object_id || ' ' || path FROM fs_object ORDER BY path"
            << "B b.txt\nA2 moved/a.txt";
        // Object b.txt starts with parent A; replacing that id by A2 must reach the child's row.
        QTest::newRow("file object parent ids")
            << "objects.updateParentId"
            << "SELECT parent_id FROM fs_object WHERE path = 'b.txt'"
            << "A2";
        QTest::newRow("safe add") << "safes.add"
                                  << "SELECT count(*) FROM file_safe WHERE safe_id = '7'"
                                  << "1";
        QTest::newRow("safe update") << "safes.update"
                                     << "SELECT safe_name FROM file_safe WHERE safe_id = '1'"
                                     << "Renamed";
        // Deleting the safe removes both file objects but keeps the setting, whose remote_state
        // becomes 1. Without a setting row the query would print nothing instead of "0 1".
        QTest::newRow("safe delete")
            << "safes.delete"
            << "SELECT (SELECT count(*) FROM fs_object) || ' ' || remote_state FROM sync_setting"
            << "0 1";
        // The folder is passed without a slash at its end, but the pattern expects the stored path
        // to have one.
        QTest::newRow("setting add")
            << "settings.add"
            << "SELECT count(*) FROM sync_setting WHERE local_dir LIKE '%/Other/'"
            << "1";
        // count(*) gives a row even for an empty table, so success prints "0 0" and cannot be
        // confused with a query that returned nothing.
        QTest::newRow("setting remove with its objects")
            << "settings.remove"
            << "SELECT (SELECT count(*) FROM fs_object) || ' ' || count(*) FROM sync_setting"
            << "0 0";
        QTest::newRow("setting local folder")
            << "settings.updateLocalDir"
            << "SELECT local_dir LIKE '%/Moved/' FROM sync_setting"
            << "1";
        QTest::newRow("setting synced") << "settings.setSynced"
                                        << "SELECT last_sync > 0 FROM sync_setting"
                                        << "1";
        QTest::newRow("history start") << "history.startSync"
                                       << "SELECT count(*) FROM sync_history"
                                       << "2";
        QTest::newRow("history finish") << "history.finishSync"
                                        << "SELECT state FROM sync_history"
                                        << "3";
        QTest::newRow("user create") << "users.createOrUpdate"
                                     << "SELECT count(*) FROM user WHERE account_name = 'bob'"
                                     << "1";
        QTest::newRow("user remove") << "users.remove"
                                     << "SELECT count(*) FROM user"
                                     << "0";
    }
    void writeUnderAHeldLockChangesNothingAndARetryWritesOnce()
    {
        QFETCH(QString, write);
        QFETCH(QString, check);
        QFETCH(QString, expected);

        FileObjectDao objects(m_db);
        FileSafeDao safes(m_db, nullptr);
        SyncSettingsDao settings(m_db);
        SyncHistoryDao history(m_db, OrbSession::instance());
        UserDao users(m_db);
        // Read before the lock is taken. init() started exactly one run, so the output is a single
        // id.
        const QString historyId = sql(QStringLiteral("SELECT id FROM sync_history"));
        // Called twice, first under the lock and then as the retry, with the same arguments. True
        // must mean that the store reported success; calls that return an object count as
        // successful when its id is above 0.
        const std::function<bool()> run = [&]() -> bool {
            if (write == QLatin1String("objects.store"))
                return objects.store(fileObject(QStringLiteral("C"), QStringLiteral("c.txt")),
                    QStringLiteral("R"), m_setting);
            if (write == QLatin1String("objects.remove"))
                return objects.remove(QStringLiteral("a.txt"), m_setting);
            if (write == QLatin1String("objects.move"))
                return objects.move(QStringLiteral("A2"), QStringLiteral("A"),
                    QStringLiteral("a.txt"), QStringLiteral("moved/a.txt"), QStringLiteral("M"),
                    m_setting);
            if (write == QLatin1String("objects.updateParentId"))
                return objects.updateParentId(QStringLiteral("A2"), QStringLiteral("A"), m_setting);
            if (write == QLatin1String("safes.add"))
                return safes.addFileSafe(safe(QStringLiteral("7")));
            if (write == QLatin1String("safes.update")) {
                FilesafeTO renamed = safe(QStringLiteral("1"));
                renamed.safeName = QStringLiteral("Renamed");
                return safes.updateFileSafe(renamed);
            }
            if (write == QLatin1String("safes.delete"))
                return safes.deleteFileSafe(safe(QStringLiteral("1")));
            if (write == QLatin1String("settings.add")) {
                // Works on a copy, so a failed add cannot alter m_setting, and the retry starts
                // again from the same values.
                SyncSetting other = m_setting;
                other.setLocalDir(m_dir.filePath(QStringLiteral("Other")));
                return settings.add(other);
            }
            if (write == QLatin1String("settings.remove"))
                return settings.remove(m_setting);
            if (write == QLatin1String("settings.updateLocalDir"))
                return settings.updateLocalDir(m_setting, m_dir.filePath(QStringLiteral("Moved")));
            if (write == QLatin1String("settings.setSynced"))
                return settings.setSynced(m_setting.settingId());
            if (write == QLatin1String("history.startSync"))
                return history.startSync().id() > 0;
            if (write == QLatin1String("history.finishSync"))
                return history.finishSync(historyId.toLongLong());
            if (write == QLatin1String("users.createOrUpdate"))
                return users.createOrUpdate(QStringLiteral("bob"), QStringLiteral("LT"), nullptr)
                           .id()
                    > 0;
            if (write == QLatin1String("users.remove"))
                return users.remove(OrbSession::instance()->getUser());
            // Reached when a data row names a write without a branch above. Ending the program
            // keeps a mistyped name from passing as a write that merely failed.
            qFatal("unknown write");
        };

        const QStringList before = dump();
        // Guards the comparison below: if the tool failed and gave no text, both dumps would be
        // empty and equal.
        QVERIFY(before.size() > 10);
        {
            WriteLockHolder holder;
            QVERIFY(holder.start(m_file));
            QVERIFY(holder.lock());
            // From here the first failed begin frees the lock. If the store then carried on
            // without its transaction, its statements would succeed and show up in the second
            // dump.
            releaseOnFailedBegin = &holder;
            const int beginsBefore = failedBegins;
            const bool written = run();
            // Cleared before the checks, because a failing check returns from the function and
            // destroys the holder, which would leave the pointer dangling.
            releaseOnFailedBegin = nullptr;
            QVERIFY(holder.release());
            // Exactly one begin must have failed. No increase would mean that the write never met
            // the lock, and the unchanged file would then prove nothing about it.
            QCOMPARE(failedBegins, beginsBefore + 1);
            QVERIFY(!written);
        }
        // Compared as text over the whole database, so a stray change in a table the write is not
        // meant to touch is found too.
        QCOMPARE(dump(), before);

        // The retry uses the same store objects, so it also fails if the first attempt left a
        // transaction open or a store in a bad state.
        QVERIFY(run());
        QCOMPARE(sql(check), expected);
    }
};

QTEST_GUILESS_MAIN(TestStoreWriteLock)
#include "tst_storewritelock.moc"
