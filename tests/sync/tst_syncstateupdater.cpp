/*
 * Checks what a sync action leaves in the database once SyncStateUpdater has handled it. A typical
 * test stores fs_object rows through FileObjectDao, builds the local, last and remote snapshots by
 * hand, hands an action to updateSyncState() and compares the tables with literal lines. The
 * tables are read by a separate sqlite3 process on the same database file, so a write still
 * sitting in an open transaction would not be seen. init() gives every test function and data row
 * a new database file and a new history run. The sync setting and the session user are made once
 * in initTestCase() and shared, so a test must not change them.
 */
#include "../db/dbtestutil.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "model/syncstate.h"
#include "model/user.h"
#include "net/orbsession.h"
#include "sync/syncaction.h"
#include "sync/syncstateupdater.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using SyncTest::T;

// Times are milliseconds since the epoch, so at(T + 5000) lies five seconds after at(T).
QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// The defaults differ on purpose from what action() carries: size 3 and "sha256:old" here, size 5
// and "sha256:new" there. A row read back therefore shows whether its values came from a stored or
// scanned record or from the action.
FsObject file(
    const QString& path, const QString& id, qint64 size = 3, const QString& parentId = QString())
{
    return FsObject(id, path, size, at(T), at(T + 1000), QStringLiteral("crud"),
        QStringLiteral("f"), QStringLiteral("sha256:old"), parentId);
}

// A folder has size 0 and no checksum, which is why its expected row ends in an empty field, as in
// "docs|F1|100|0|".
FsObject folder(const QString& path, const QString& id, const QString& parentId = QString())
{
    return FsObject(id, path, 0, at(T), at(T), QStringLiteral("crud"), QStringLiteral("d"),
        QString(), parentId);
}

// Records are keyed by path, so a second record with the same path would silently replace the
// first.
SyncState state(const QList<FsObject>& records)
{
    QHash<QString, FsObject> hash;
    for (const FsObject& r : records)
        hash.insert(r.path(), r);
    return SyncState(std::move(hash));
}

} // namespace

// QTest::addColumn() and QFETCH carry their values through the meta-type system, so the
// data-driven tests below need both enums declared to it.
Q_DECLARE_METATYPE(SyncAction::ActionType)
Q_DECLARE_METATYPE(SyncAction::ActionStatus)

// The last-synced state and the history after each action, read back with the sqlite3 tool.
class TestSyncStateUpdater : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Numbers the database files within dir. Qt Test calls init() before each data row too, so
    // rows of the same test do not see each other's data.
    int round = 0;
    QString file_;
    // Declared before the DAOs, which are built on its raw pointer: members are destroyed in
    // reverse order, so the database outlives them even if cleanup() did not run.
    std::unique_ptr<OrbDatabase> db;
    std::unique_ptr<FileObjectDao> objects;
    std::unique_ptr<SyncHistoryDao> history;
    SyncSetting setting;
    // Id of the history run that init() starts. The updater files its lines under it and lines()
    // filters by it.
    qint64 run = 0;

    // fs_object rows of the setting: "path|object id|parent id|size|checksum", sorted by path.
    QStringList rows()
    {
        const QString out = DbTestUtil::sqlite3(file_,
            QStringLiteral("SELECT path, object_id, parent_id, size, checksum FROM fs_object "
                           "WHERE setting_id = %1 ORDER BY path, id;")
                .arg(setting.settingId()));
        // Splitting an empty string gives a list with one empty entry, so without this check an
        // empty table would look like one row and the isEmpty() checks would fail.
        return out.isEmpty() ? QStringList() : out.split('\n');
    }
    // History lines of the run: "action|state".
    QStringList lines()
    {
        // Both columns are the numeric enum values: a successful DownloadFile reads "6|1", a
        // successful UploadFile "8|1". Ordering by id keeps the lines in the order they were
        // inserted.
        const QString out = DbTestUtil::sqlite3(file_,
            QStringLiteral("SELECT action, state FROM sync_history_object WHERE "
                           "sync_history_id = %1 ORDER BY id;")
                .arg(run));
        return out.isEmpty() ? QStringList() : out.split('\n');
    }
    // Describes a file action with new content. Tests about folders must override the object type,
    // and also the size where the whole row is compared. Move tests add the old name and old
    // object id themselves.
    SyncAction action(SyncAction::ActionType type, SyncAction::ActionStatus status,
        const QString& path, const QString& objectId = QString())
    {
        SyncAction a;
        a.setFromSyncSetting(setting);
        a.setActionType(type);
        a.setStatus(status);
        // "docs/a.txt" is split into the path "docs" and the name "a.txt". For "b.txt" no slash is
        // found, so slash is -1: the path stays empty and mid(0) takes the whole string as the
        // name.
        const int slash = path.lastIndexOf('/');
        a.setPath(slash < 0 ? QString() : path.left(slash));
        a.setName(path.mid(slash + 1));
        a.setObjectId(objectId);
        a.setObjectType(QStringLiteral("f"));
        a.setLocalSize(5);
        a.setLocalMtime(at(T + 5000));
        a.setRemoteMtime(at(T + 6000));
        a.setLocalChecksum(QStringLiteral("sha256:new"));
        return a;
    }

private slots:
    void initTestCase()
    {
        // When initTestCase() fails, Qt Test runs none of the test functions, so a machine without
        // the tool reports one clear failure instead of many misleading row mismatches.
        QVERIFY(DbTestUtil::sqlite3Available());
        OrbSession::instance()->setUser(
            User(5, QStringLiteral("u5"), QStringLiteral("srv"), QDateTime::currentDateTime()));
        setting = SyncTest::setting(dir.filePath("local"));
        // This id is what entries directly below the sync root get as their parent, hence the
        // "100" in the expected rows.
        setting.setRootFolderId(QStringLiteral("100"));
    }

    void init()
    {
        // The counter is raised before use, so the first file is s1.db3, and no test reopens the
        // file of an earlier one.
        file_ = dir.filePath(QStringLiteral("s%1.db3").arg(++round));
        db = std::make_unique<OrbDatabase>(QStringLiteral("updater"), file_);
        QVERIFY(db->init());
        objects = std::make_unique<FileObjectDao>(db.get());
        history = std::make_unique<SyncHistoryDao>(db.get());
        // The run must exist before an updater is built, because its id is a constructor argument.
        run = history->startSync().id();
        QVERIFY(run > 0);
    }

    void cleanup()
    {
        // The DAOs hold the raw pointer of the database, so they have to go before it does.
        history.reset();
        objects.reset();
        db.reset();
    }

    // The session is a process-wide singleton that initTestCase() gave a user, so it is not tied
    // to the lifetime of this object.
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // A new file below a stored folder and one in the root: one row each, the parent's id.
    void downloadStoresWhatTheActionHolds()
    {
        // The parent "docs" is known to the database and to the last state but not to the local
        // scan, so its id F1 has to be found without the scan.
        objects->store(folder("docs", "F1", "100"), "100", setting);
        SyncState local = state({});
        SyncState last = state({ folder("docs", "F1", "100") });
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::DownloadFile, SyncAction::STATUS_OK, "docs/a.txt", "11");
        updater.updateSyncState(a);
        SyncAction b = action(SyncAction::DownloadFile, SyncAction::STATUS_OK, "b.txt", "12");
        updater.updateSyncState(b);
        // "docs/a.txt" gets F1 from its folder, while "b.txt" has no folder part and falls back to
        // the root folder id 100. Size and checksum are the action's.
        QCOMPARE(rows(),
            QStringList({ "b.txt|12|100|5|sha256:new", "docs|F1|100|0|",
                "docs/a.txt|11|F1|5|sha256:new" }));
        // rows() does not select the times, so they are read through the DAO.
        const FsObject stored = objects->loadObject("docs/a.txt", setting);
        QCOMPARE(stored.localMtime(), at(T + 5000));
        QCOMPARE(stored.remoteMtime(), at(T + 6000));
        // The updater writes the id of the new history line back into the action, which is how a
        // later update of the same action finds its line again.
        QVERIFY(a.historyObjectId() > 0);
        QCOMPARE(lines(), QStringList({ "6|1", "6|1" }));
    }

    // One row per path: a replaced record removes the path's row, also when the local scan
    // had no record there (the file was restored by a download).
    void replaceKeepsOneRowPerPath_data()
    {
        QTest::addColumn<bool>("scanned");
        QTest::newRow("the scan saw the file") << true;
        QTest::newRow("the scan did not see it") << false;
    }

    void replaceKeepsOneRowPerPath()
    {
        QFETCH(bool, scanned);
        objects->store(file("a.txt", "5"), "100", setting);
        // The scanned record has no object id. The id 5 is known only from the last state, the
        // listing and the stored row.
        SyncState local
            = state(scanned ? QList<FsObject> { file("a.txt", "") } : QList<FsObject> {});
        SyncState last = state({ file("a.txt", "5") });
        SyncState remote = state({ file("a.txt", "5") });
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::UploadFile, SyncAction::STATUS_OK, "a.txt", "9");
        updater.updateSyncState(a);
        // The row changes from id 5 to id 9. A leftover row for id 5 would show up as a second
        // entry, since the query does not merge equal paths.
        QCOMPARE(rows(), QStringList({ "a.txt|9|100|5|sha256:new" }));
    }

    // A skipped, denied or failed action leaves the state as it was and gets a history line.
    void unsuccessfulActionsKeepTheState_data()
    {
        QTest::addColumn<SyncAction::ActionType>("type");
        QTest::addColumn<SyncAction::ActionStatus>("status");
        QTest::newRow("download excluded")
            << SyncAction::DownloadFile << SyncAction::WARN_EXCLUDED_BY_NAME;
        QTest::newRow("upload failed") << SyncAction::UploadFile << SyncAction::ERR_FILE_UPLOAD;
        QTest::newRow("upload denied")
            << SyncAction::UpdateRemoteFile << SyncAction::ERR_FILE_UPLOAD_DENIED;
        QTest::newRow("local delete skipped, file changed")
            << SyncAction::DeleteLocalFile << SyncAction::WARN_SKIPPED;
        QTest::newRow("local delete failed")
            << SyncAction::DeleteLocalFile << SyncAction::ERR_LOCAL_FILE_DELETE;
        QTest::newRow("remote delete failed")
            << SyncAction::DeleteRemoteFile << SyncAction::ERR_REMOTE_FILE_DELETE;
        QTest::newRow("conflict copy, download failed")
            << SyncAction::BackupDownloadFile << SyncAction::ERR_FILE_DOWNLOAD;
        QTest::newRow("move onto an existing file")
            << SyncAction::MoveRenameLocalFile << SyncAction::ERR_FILE_ALREADY_EXISTS;
        QTest::newRow("remote move failed")
            << SyncAction::MoveRenameRemoteFile << SyncAction::ERR_MOVE_RENAME_FILE;
        // UpdateSyncState is carried out by the updater itself and is expected to arrive as
        // STATUS_TODO, as in the folder test below. Arriving as STATUS_OK, it must not touch the
        // state.
        QTest::newRow("update state, unexpected status")
            << SyncAction::UpdateSyncState << SyncAction::STATUS_OK;
    }

    void unsuccessfulActionsKeepTheState()
    {
        QFETCH(SyncAction::ActionType, type);
        QFETCH(SyncAction::ActionStatus, status);
        objects->store(file("a.txt", "5"), "100", setting);
        const QStringList before = rows();
        SyncState local = state({ file("a.txt", "") });
        SyncState last = state({ file("a.txt", "5") });
        SyncState remote = state({ file("a.txt", "5") });
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(type, status, "a.txt", "9");
        // The move rows need a source to move from. It is set for every row, so the other types
        // also show that a filled-in old name does not disturb the stored state.
        a.setOldPath(QString());
        a.setOldName(QStringLiteral("old.txt"));
        a.setOldObjectId(QStringLiteral("5"));
        updater.updateSyncState(a);
        // The action carries id 9, size 5 and a new checksum, so any write made from it would show
        // against the stored id 5, size 3 and old checksum.
        QCOMPARE(rows(), before);
        QCOMPARE(lines(), QStringList { QStringLiteral("%1|%2").arg(int(type)).arg(int(status)) });
    }

    void removals_data()
    {
        QTest::addColumn<SyncAction::ActionType>("type");
        QTest::addColumn<SyncAction::ActionStatus>("status");
        // Removing only the state involves no file operation that could have succeeded before, so
        // this action arrives as STATUS_TODO, while the deletes arrive already done.
        QTest::newRow("state only") << SyncAction::RemoveSyncState << SyncAction::STATUS_TODO;
        QTest::newRow("local delete") << SyncAction::DeleteLocalFile << SyncAction::STATUS_OK;
        QTest::newRow("remote delete") << SyncAction::DeleteRemoteFile << SyncAction::STATUS_OK;
        QTest::newRow("local folder") << SyncAction::DeleteLocalDir << SyncAction::STATUS_OK;
        QTest::newRow("remote folder") << SyncAction::DeleteRemoteDir << SyncAction::STATUS_OK;
    }

    void removals()
    {
        QFETCH(SyncAction::ActionType, type);
        QFETCH(SyncAction::ActionStatus, status);
        objects->store(file("a.txt", "5"), "100", setting);
        objects->store(file("b.txt", "6"), "100", setting);
        SyncState local = state({});
        SyncState last = state({ file("a.txt", "5"), file("b.txt", "6") });
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(type, status, "a.txt", "5");
        updater.updateSyncState(a);
        // The second file shows that the removal is limited to the path of the action.
        QCOMPARE(rows(), QStringList({ "b.txt|6|100|3|sha256:old" }));
        QCOMPARE(lines().size(), 1);
    }

    // A folder whose id changed: its row takes the new id and its children follow.
    void updateSyncStateRewritesTheChildrenOfAFolder()
    {
        objects->store(folder("d", "7", "100"), "100", setting);
        // The child refers to its folder by id 7. Once the folder becomes 9, this reference would
        // point at nothing unless it is rewritten too.
        objects->store(file("d/a.txt", "8", 3, "7"), "7", setting);
        SyncState local = state({ folder("d", "") });
        SyncState last = state({ folder("d", "7", "100"), file("d/a.txt", "8", 3, "7") });
        SyncState remote = state({ folder("d", "9") });
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::UpdateSyncState, SyncAction::STATUS_TODO, "d", "9");
        a.setObjectType(QStringLiteral("d"));
        a.setLocalSize(0);
        updater.updateSyncState(a);
        // The action came in as STATUS_TODO, so it is the updater that marks it executed and sets
        // the final status, which is also what the history line records.
        QVERIFY(a.executed());
        QCOMPARE(a.status(), SyncAction::STATUS_OK);
        // The folder row shows "sha256:new" only because action() sets a checksum on everything.
        // In the child's row just the parent id changes, from 7 to 9; its own id, size and
        // checksum stay.
        QCOMPARE(rows(), QStringList({ "d|9|100|0|sha256:new", "d/a.txt|8|9|3|sha256:old" }));
        QCOMPARE(lines(), QStringList { "1|1" });
    }

    // A folder created on the server: its scan record gets the new id, which later moves of
    // the same run look up.
    void createdRemoteFolderGivesTheScanItsId()
    {
        SyncState local = state({ folder("new", "") });
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::CreateRemoteDir, SyncAction::STATUS_OK, "new", "42");
        a.setObjectType(QStringLiteral("d"));
        updater.updateSyncState(a);
        // The updater works on the caller's local snapshot, not on a private copy: the record
        // started with an empty id and now answers with 42.
        QCOMPARE(local.findObjectId("new"), QStringLiteral("42"));
        QCOMPARE(local.findFsObject("new").parentId(), QStringLiteral("100"));
        QCOMPARE(rows().size(), 1);
        // Only path, id and parent matter here; the size and checksum that action() fills in are
        // left out of the comparison.
        QVERIFY(rows().first().startsWith("new|42|100|"));
        // The lookup takes the path of an entry and returns the id of the folder that contains it,
        // so "new/x.txt" asks for "new". The file itself need not exist.
        QCOMPARE(updater.parentFolderId("new/x.txt"), QStringLiteral("42"));
    }

    void remoteMoveTakesItsTimeFromTheListing()
    {
        objects->store(file("a.txt", "5"), "100", setting);
        objects->store(folder("e", "50", "100"), "100", setting);
        // The scan already has the file at its new place, while the last state and the listing
        // still know it as "a.txt". The two sides are joined through the old name and the id 5.
        SyncState local = state({ file("e/b.txt", ""), folder("e", "") });
        SyncState last = state({ file("a.txt", "5"), folder("e", "50") });
        FsObject listed = file("a.txt", "5");
        listed.setRemoteMtime(at(T + 77000));
        SyncState remote = state({ listed, folder("e", "50") });
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a
            = action(SyncAction::MoveRenameRemoteFile, SyncAction::STATUS_OK, "e/b.txt", "5");
        // Without a remote time in the action, the updater must take one from the listing's
        // record. T + 77000 occurs nowhere else, so the check below proves where the time came
        // from.
        a.setRemoteMtime(QDateTime());
        a.setOldName(QStringLiteral("a.txt"));
        a.setOldObjectId(QStringLiteral("5"));
        updater.updateSyncState(a);
        QCOMPARE(a.remoteMtime(), at(T + 77000));
        // The row keeps size 3 and "sha256:old" instead of the action's 5 and "sha256:new": a move
        // changes path and parent, here from 100 to 50, but not the recorded content.
        QCOMPARE(rows(), QStringList({ "e|50|100|0|", "e/b.txt|5|50|3|sha256:old" }));
    }

    void localFolderMoveTakesItsSubtree()
    {
        objects->store(folder("d", "7", "100"), "100", setting);
        objects->store(file("d/a.txt", "8", 3, "7"), "7", setting);
        objects->store(folder("e", "50", "100"), "100", setting);
        SyncState local = state({ folder("d", ""), file("d/a.txt", ""), folder("e", "") });
        // With last and remote empty and no ids in the scan, the parent id 50 of the moved folder
        // can only come from the stored rows.
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::MoveRenameLocalDir, SyncAction::STATUS_OK, "e/d2", "7");
        a.setObjectType(QStringLiteral("d"));
        a.setOldName(QStringLiteral("d"));
        a.setOldObjectId(QStringLiteral("7"));
        updater.updateSyncState(a);
        // The prefix "d" becomes "e/d2" in the child's path as well. The child's parent stays 7,
        // because the folder keeps its id when it moves.
        QCOMPARE(
            rows(), QStringList({ "e|50|100|0|", "e/d2|7|50|0|", "e/d2/a.txt|8|7|3|sha256:old" }));
    }

    // The folder ids read for parents follow the rows this run writes: after a folder move the
    // old path has no id any more and the new one has the folder's.
    void parentIdsFollowAFolderMove()
    {
        objects->store(folder("d", "7", "100"), "100", setting);
        objects->store(folder("e", "50", "100"), "100", setting);
        SyncState local = state({ folder("d", ""), folder("e", "") });
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        // Both lookups are made before the move on purpose, one that finds an id and one that
        // finds none. An answer remembered from here and not refreshed would make the checks after
        // the move fail.
        QCOMPARE(updater.parentFolderId("d/a.txt"), QStringLiteral("7"));
        QCOMPARE(updater.parentFolderId("e/d2/a.txt"), QString());
        SyncAction a = action(SyncAction::MoveRenameLocalDir, SyncAction::STATUS_OK, "e/d2", "7");
        a.setObjectType(QStringLiteral("d"));
        a.setOldName(QStringLiteral("d"));
        a.setOldObjectId(QStringLiteral("7"));
        updater.updateSyncState(a);
        QCOMPARE(updater.parentFolderId("d/a.txt"), QString());
        QCOMPARE(updater.parentFolderId("e/d2/a.txt"), QStringLiteral("7"));
        // A file stored meanwhile takes the moved folder as its parent.
        SyncAction b = action(SyncAction::UploadFile, SyncAction::STATUS_OK, "e/d2/b.txt", "9");
        updater.updateSyncState(b);
        QVERIFY(rows().contains(QStringLiteral("e/d2/b.txt|9|7|5|sha256:new")));
    }

    // The state and the history line are written in one transaction, but a history line the
    // database refuses costs the path neither its new state nor later writes.
    void aRefusedHistoryLineKeepsTheState()
    {
        bool ok = false;
        // RAISE(ABORT) undoes only the refused insert and leaves the surrounding transaction open,
        // so the fs_object write made in it can still be committed.
        DbTestUtil::sqlite3(file_,
            QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON sync_history_object BEGIN "
                           "SELECT RAISE(ABORT, 'refused'); END;"),
            &ok);
        QVERIFY(ok);
        SyncState local = state({});
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::UploadFile, SyncAction::STATUS_OK, "a.txt", "9");
        updater.updateSyncState(a);
        QCOMPARE(rows(), QStringList({ "a.txt|9|100|5|sha256:new" }));
        QVERIFY(lines().isEmpty());
        // No transaction was left open: a forgotten path is gone for another process at once.
        updater.forgetPath("a.txt");
        QVERIFY(rows().isEmpty());
    }

    void historyLines_data()
    {
        QTest::addColumn<SyncAction::ActionType>("type");
        QTest::addColumn<SyncAction::ActionStatus>("status");
        QTest::addColumn<int>("expected");
        // An action that did nothing is worth a line only if it ended in an error. A warning gives
        // none, and neither does a real action whose status was never set.
        QTest::newRow("no action, warning")
            << SyncAction::NoAction << SyncAction::WARN_PATH_TOO_LONG << 0;
        QTest::newRow("no action, error")
            << SyncAction::NoAction << SyncAction::ERR_FILE_BAD_NAME << 1;
        QTest::newRow("resolve, error")
            << SyncAction::Resolve << SyncAction::ERR_GET_FILESFE_OBJECTS << 1;
        QTest::newRow("status undefined")
            << SyncAction::DownloadFile << SyncAction::STATUS_UNDEFINED << 0;
    }

    void historyLines()
    {
        QFETCH(SyncAction::ActionType, type);
        QFETCH(SyncAction::ActionStatus, status);
        QFETCH(int, expected);
        SyncState local = state({});
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(type, status, "a.txt");
        updater.updateSyncState(a);
        QCOMPARE(lines().size(), expected);
        QVERIFY(rows().isEmpty());
    }

    // The same action updated again rewrites its line instead of adding one.
    void aSecondUpdateRewritesTheLine()
    {
        SyncState local = state({});
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::UploadFile, SyncAction::ERR_QUOTA_EXCEEDED, "a.txt");
        updater.updateSyncState(a);
        const qint64 line = a.historyObjectId();
        QVERIFY(line > 0);
        // Plays a retry that succeeds after the quota error. The action keeps its history id, so
        // the second update can address the existing line.
        a.setExecuted(SyncAction::STATUS_OK);
        updater.updateSyncState(a);
        QCOMPARE(a.historyObjectId(), line);
        // One line remains and its status is now 1; the quota error has been overwritten, not kept
        // beside it.
        QCOMPARE(lines(), QStringList { "8|1" });
    }

    // Forgetting a path is committed at once: another process reads it gone.
    void forgetPathIsCommittedAtOnce()
    {
        objects->store(file("a.txt", "5"), "100", setting);
        SyncState local = state({});
        SyncState last = state({});
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        updater.forgetPath("a.txt");
        QVERIFY(rows().isEmpty());
    }

    // A file record the store would refuse (no remote time) never costs the path its row.
    void aRecordWithoutRemoteTimeKeepsTheRow()
    {
        objects->store(file("a.txt", "5"), "100", setting);
        SyncState local = state({ file("a.txt", "") });
        SyncState last = state({ file("a.txt", "5") });
        SyncState remote = state({});
        SyncStateUpdater updater(*objects, *history, setting, run, local, last, remote);
        SyncAction a = action(SyncAction::UploadFile, SyncAction::STATUS_OK, "a.txt", "9");
        // The remote snapshot is empty too, so unlike in the move test no listing can supply the
        // missing time.
        a.setRemoteMtime(QDateTime());
        updater.updateSyncState(a);
        // The old row must survive complete. Deleting it first and then failing to store the new
        // record would leave the path without any state.
        QCOMPARE(rows(), QStringList({ "a.txt|5|100|3|sha256:old" }));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include that follows
// is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSyncStateUpdater)
#include "tst_syncstateupdater.moc"
