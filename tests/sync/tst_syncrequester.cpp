/*
 * Runs single sync actions through a SyncRequester against an in-memory server and a real
 * temporary folder, then checks the action, the reply, the counters and both trees. The init slot
 * rebuilds the shared fixture (folder, server, settings, counters) before each test row, so a test
 * starts from the same tree whatever ran before. A test builds an action as a snapshot of the two
 * trees, makes a requester on the server it wants, and passes both to run, which pumps the event
 * loop until a sent request is answered. Because the action is a snapshot, edits made after it
 * stand for changes since the scan, and the order of these steps matters. ReportingServer wraps
 * the same in-memory server where a test must see the download guard or act at an exact moment.
 */
#include "fakefilesafe.h"
#include "synctestsupport.h"

#include "core/fileutil.h"
#include "net/fileservice.h"
#include "sync/localfilesystem.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"
#include "sync/syncrequester.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

using Call = FakeFilesafe::Call;
using Delivery = FakeFilesafe::Delivery;

namespace {

// A file that cannot be opened gives "<missing>" and not empty bytes, so a comparison with
// expected content fails visibly and an absent file is not taken for an empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Gives the kind, a colon and 64 lowercase hex digits, the same text form that the actions and the
// download report carry, so the strings can be compared directly.
QString sha256(const QByteArray& content)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

// Splits milliseconds into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500 * 1000000 =
// 500000000 ns. The value must not be negative, because the remainder would then be a negative
// nanosecond count. Access time and modification time both get it.
void setMtime(const QString& path, qint64 ms)
{
    const struct timespec times[2]
        = { { ms / 1000, (ms % 1000) * 1000000 }, { ms / 1000, (ms % 1000) * 1000000 } };
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// A new QFileInfo for each call reads the time from the disk again, so a change made a moment
// earlier is seen.
qint64 mtimeMs(const QString& path)
{
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

// The fake server with the sink's report: a download answers what it wrote as the file sink
// does; a hook then runs between the rename and the answer (e.g. the user saves the file).
class ReportingServer : public IFilesafeRI
{
public:
    // Keeps a reference only, so the wrapped server has to outlive this object.
    explicit ReportingServer(FakeFilesafe& inner)
        : inner(inner)
    { }

    FakeFilesafe& inner;
    // The guard of the latest guarded download. Tests read it after the run to see which condition
    // and which size and time the requester asked for.
    DownloadGuard lastGuard;
    // When true, a guarded download is turned down before it reaches the inner server, so nothing
    // is written at the destination.
    bool refuse = false;
    std::function<void(const QString& destination)> afterRename;

    // Hands the transfer to the plain downloadFile of the inner server and adds what that call
    // lacks: the guard is recorded and, on success, the report in guard.written is filled in. The
    // guard's condition itself is not tested here; a refusal comes only from the refuse flag.
    void downloadFileGuarded(const FileIdTO& fileId, const QString& dest, qint64 expectedSize,
        const DownloadGuard& guard, const Callback<long long>& callback, Progress progress) override
    {
        // Stored before the refusal check, so the guard can be read after a refused download as
        // well.
        lastGuard = guard;
        if (refuse) {
            // The flag has to be set before the callback, since the callback runs inside this call
            // and its receiver looks at the report to tell a refusal from an ordinary transfer
            // error.
            guard.written->refused = true;
            callback(Result<long long>::failure(
                EC_TRANSFER, QStringLiteral("Destination changed since the scan, not replaced.")));
            return;
        }
        // A copy goes into the callback, so the hook in force when the download was requested is
        // the one that runs, even if the member changes before the answer.
        auto hook = afterRename;
        inner.downloadFile(
            fileId, dest, expectedSize,
            [guard, dest, hook, callback](const Result<long long>& result) {
                // A failed transfer skips both the report and the hook, and the error is passed on
                // as it came.
                if (result) {
                    // The report is taken before the hook runs, so it describes the downloaded
                    // bytes. Taken after the hook, it would describe the user's edit and
                    // downloadRecordsWhatWasWritten would prove nothing.
                    guard.written->valid = true;
                    guard.written->size = QFileInfo(dest).size();
                    guard.written->mtimeMs = mtimeMs(dest);
                    guard.written->checksum = sha256(readFile(dest));
                    if (hook)
                        hook(dest);
                }
                // Passed on last, so by the time the requester hears of the success the hook has
                // already changed the file.
                callback(result);
            },
            progress);
    }

    // A plain hand-over, as are the delete, create, move and rename calls further down: same
    // arguments, same callback, nothing recorded.
    void getFilesafeObjects(const QString& a, const QString& b, const QString& c, const QString& d,
        const Callback<FilesafeObjectsTO>& cb) override
    {
        inner.getFilesafeObjects(a, b, c, d, cb);
    }
    // The unguarded way: it leaves lastGuard alone and runs no hook.
    void downloadFile(const FileIdTO& id, const QString& dest, qint64 size,
        const Callback<long long>& cb, Progress p) override
    {
        inner.downloadFile(id, dest, size, cb, p);
    }
    // The upload by path runs the hook too but leaves contentUploads unchanged, so that counter
    // tells which of the two ways the requester took.
    bool uploadFile(const QString& id, const QString& path, const FolderId& folder,
        const Callback<FilesafeObjectsTO>& cb, Progress p) override
    {
        if (beforeUpload)
            beforeUpload();
        return inner.uploadFile(id, path, folder, cb, p);
    }
    // Sends the bytes given (through a copy under the same name elsewhere).
    bool uploadContent(const QString& id, const QString& path, const QByteArray& content,
        const FolderId& folder, const Callback<FilesafeObjectsTO>& cb) override
    {
        // Counted on entry, before the hook and before the copy is written, so it counts the
        // attempts.
        ++contentUploads;
        if (beforeUpload)
            beforeUpload();
        // The inner server takes a path, so the bytes need a file. It keeps the original file name
        // because the name on the server follows from the path, and it lies in another folder so
        // that edits to the original cannot reach it.
        const QString copy = sendDir.filePath(QFileInfo(path).fileName());
        // If the copy cannot be written, false is returned and the callback is not called.
        if (!SyncTest::writeFile(copy, content))
            return false;
        return inner.uploadFile(id, copy, folder, cb);
    }
    // Runs right before an upload is handed on (e.g. the user edits the file).
    std::function<void()> beforeUpload;
    int contentUploads = 0;
    // Belongs to the server object, so the copies remain on disk until that object goes, also for
    // an upload that is answered later.
    QTemporaryDir sendDir;
    void deleteFile(const QString& a, const QString& b, const QString& c, const QString& d,
        const QString& e, const Callback<Nothing>& cb) override
    {
        inner.deleteFile(a, b, c, d, e, cb);
    }
    void deleteDir(const QString& a, const QString& b, const QString& c, const QString& d,
        const QString& e, bool t, const Callback<Nothing>& cb) override
    {
        inner.deleteDir(a, b, c, d, e, t, cb);
    }
    void createDir(const QString& a, const QString& b, const QString& c, const QString& d,
        const QString& e, const Callback<FilesafeObjectsTO>& cb) override
    {
        inner.createDir(a, b, c, d, e, cb);
    }
    void moveFile(
        qint64 a, qint64 b, const SafeId& s, qint64 r, const Callback<Nothing>& cb) override
    {
        inner.moveFile(a, b, s, r, cb);
    }
    void moveDir(
        qint64 a, qint64 b, const SafeId& s, qint64 r, const Callback<Nothing>& cb) override
    {
        inner.moveDir(a, b, s, r, cb);
    }
    void renameFile(
        qint64 a, const QString& n, const SafeId& s, qint64 r, const Callback<Nothing>& cb) override
    {
        inner.renameFile(a, n, s, r, cb);
    }
    void renameDir(
        qint64 a, const QString& n, const SafeId& s, qint64 r, const Callback<Nothing>& cb) override
    {
        inner.renameDir(a, n, s, r, cb);
    }
    void abortRequests() override { inner.abortRequests(); }
};

} // namespace

// The requests of the execution against the in-memory server and a real temporary folder.
// Remote tree at the start: a/, b/, a/x.txt "hello", a/r.txt "remote!". Local folder: a/, b/,
// a/x.txt "hello", a/up.txt "upload me".
class TestSyncRequester : public QObject
{
    Q_OBJECT
private:
    // The folder and its contents are removed when this pointer is replaced by the next init or
    // destroyed with the fixture.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeFilesafe> fake;
    std::unique_ptr<LocalFileSystem> fs;
    // The settings for the temporary root, completed by the fake server. Actions and requesters
    // both take their ids from here.
    SyncSetting setting;
    FilesafeTO filesafe;
    // The requester gets a pointer to this object and counts in it. The tests compare exact
    // counts, which works because init resets it.
    ProgressInfo progress;
    // Set to false, the parent id lookup answers with an empty string for each path, as if no id
    // had been stored. The folder id lookup does not look at it.
    bool parentIdsKnown = true;

    // The synced root is a subfolder of the temporary one and exists only after init has made the
    // folders below it.
    QString root() const { return dir->path() + QStringLiteral("/safe"); }
    QString local(const QString& path) const { return root() + QLatin1Char('/') + path; }

    // Requests go to the given server while the id lookups ask the fake. The two agree because a
    // ReportingServer wraps that same fake. The requester also works on members of this fixture,
    // so it must be gone before init replaces them.
    std::unique_ptr<SyncRequester> makeRequester(IFilesafeRI& server)
    {
        auto requester = std::make_unique<SyncRequester>(server, *fs, setting, filesafe);
        // The lookup reads fake and parentIdsKnown each time it is asked, so a test may change
        // them after the requester was made. An unknown path gives an empty string, not "0", which
        // could be mistaken for an id.
        requester->setParentIdLookup([this](const QString& path) {
            const qint64 id = fake->idOf(path);
            return parentIdsKnown && id > 0 ? QString::number(id) : QString();
        });
        requester->setFolderIdLookup([this](const QString& path) {
            const qint64 id = fake->idOf(path);
            return id > 0 ? QString::number(id) : QString();
        });
        requester->setProgressInfo(&progress);
        return requester;
    }

    // The action of one path as the analysis hands it over (local and remote views).
    SyncAction action(SyncAction::ActionType type, const QString& fullPath,
        SyncAction::ActionStatus status = SyncAction::STATUS_TODO)
    {
        SyncAction a;
        a.setFromSyncSetting(setting);
        // "a/x.txt" has its last slash at 1 and gives the name "x.txt" and the path "a". "top.txt"
        // has none (-1), so the whole string is the name and the path stays empty, which means the
        // root.
        const int slash = fullPath.lastIndexOf(QLatin1Char('/'));
        a.setName(slash < 0 ? fullPath : fullPath.mid(slash + 1));
        a.setPath(slash < 0 ? QString() : fullPath.left(slash));
        a.setActionType(type);
        a.setStatus(status);
        // The three remote folder actions are the ones marked "d". Any other type passed in is
        // treated as a file.
        const bool folder = type == SyncAction::CreateRemoteDir
            || type == SyncAction::DeleteRemoteDir || type == SyncAction::MoveRenameRemoteDir;
        a.setObjectType(folder ? QStringLiteral("d") : QStringLiteral("f"));
        // The local view is read from the disk at this moment. Tests that want the action to know
        // of a change must write the file first; those that play an edit after the scan write it
        // later.
        const QFileInfo info(local(fullPath));
        if (info.exists() && !folder) {
            a.setLocalSize(info.size());
            a.setLocalMtime(info.lastModified());
            a.setLocalChecksum(sha256(readFile(info.filePath())));
        } else {
            // Size -1 stands for no file on this side. It is also used for folders, and time and
            // checksum then stay unset.
            a.setLocalSize(-1);
        }
        // An object on the server gives its id and size, with 0 for a folder. A path not found
        // there gets size -1 and no object id, as for a file about to be uploaded first.
        if (const FakeFilesafe::Node* node = fake->find(fullPath)) {
            a.setObjectId(QString::number(node->id));
            a.setRemoteSize(node->folder ? 0 : node->content.size());
        } else {
            a.setRemoteSize(-1);
        }
        return a;
    }

    // Builds the action for the new path and then adds the old one. For "a/x.txt" to "b/y.txt" the
    // name is "y.txt" in "b", and the old name is "x.txt" in "a".
    SyncAction move(SyncAction::ActionType type, const QString& from, const QString& to)
    {
        SyncAction a = action(type, to);
        const int slash = from.lastIndexOf(QLatin1Char('/'));
        a.setOldName(slash < 0 ? from : from.mid(slash + 1));
        a.setOldPath(slash < 0 ? QString() : from.left(slash));
        // Must follow the call of action, which looked for an object at the new path and normally
        // found none. The object to be moved still lies at the old path, so its id comes from
        // there.
        a.setObjectId(QString::number(fake->idOf(from)));
        a.setOldObjectId(a.objectId());
        return a;
    }

    // What one execution gave. For an outcome of Finished the reply was filled in by the call
    // itself; for Sent it comes with the done function.
    struct Run
    {
        SyncRequester::Outcome outcome = SyncRequester::Outcome::Sent;
        SyncRequester::Reply reply;
        // Counted and not just flagged, so that a second answer to the same request shows up as 2.
        int doneCalls = 0;
        bool answered = false;
    };

    // Executes one action; waits for the answer of a sent request.
    Run run(SyncRequester& requester, SyncAction& a)
    {
        // Shared with the done function, so an answer that arrives after the wait has ended still
        // finds its state alive.
        auto state = std::make_shared<Run>();
        state->outcome = requester.execute(
            a,
            [state, &a](SyncAction* done, const SyncRequester::Reply& reply) {
                // The answer must name the very object passed in, not a copy, because the caller
                // goes on reading the results from it. On a mismatch the lambda returns here and
                // the answer is not counted.
                QVERIFY(done == &a);
                ++state->doneCalls;
                state->reply = reply;
                state->answered = true;
            },
            &state->reply);
        // Only a sent request has an answer to wait for; with any other outcome the done function
        // is not expected, and waiting would last until the deadline.
        if (state->outcome == SyncRequester::Outcome::Sent) {
            // A limit of 60 seconds, so a lost answer makes the checks of the test fail and does
            // not hang the program.
            QDeadlineTimer deadline(60000);
            while (!state->answered && !deadline.hasExpired())
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        QCoreApplication::processEvents(); // a second answer would show up here
        return *state;
    }

private slots:
    // Qt Test calls this once, before the first init.
    void initTestCase() { syncTestInitResources(); }

    // Qt Test calls this before each test function and each data row. requestKinds also calls it
    // directly to get a fresh tree between its two passes.
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir().mkpath(local(QStringLiteral("a"))));
        QVERIFY(QDir().mkpath(local(QStringLiteral("b"))));
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("a/x.txt")), "hello"));
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("a/up.txt")), "upload me"));
        // A known time, so tests can require exactly T in the action and use T + 5000 for an edit
        // that is surely distinguishable.
        setMtime(local(QStringLiteral("a/up.txt")), SyncTest::T);
        fake = std::make_unique<FakeFilesafe>();
        fake->makeFolders(QStringLiteral("b"));
        fake->putFile(QStringLiteral("a/x.txt"), "hello");
        fake->putFile(QStringLiteral("a/r.txt"), "remote!");
        fs = std::make_unique<LocalFileSystem>(root());
        setting = SyncTest::setting(root());
        // Comes before the lines below, because the ids copied into filesafe must be those of the
        // settings after the fake has applied its own.
        fake->applyTo(setting);
        filesafe = FilesafeTO();
        filesafe.safeId = setting.safeId();
        filesafe.safeType = setting.safeType();
        filesafe.rootFolderId = setting.rootFolderId();
        filesafe.hasTrash = true;
        filesafe.access = QStringLiteral("crud");
        // Without the reset, the second pass of requestKinds would find a count of 2 where it
        // expects 1.
        progress = ProgressInfo();
        parentIdsKnown = true;
    }

    // One row per request kind and outcome; every row runs with answers from the event loop
    // and with answers given at once inside the call.
    void requestKinds_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("from"); // moves: the old path
        QTest::addColumn<QString>("path");
        // The server call that is made to fail, stored as an int so that -1 can mean that none
        // does.
        QTest::addColumn<int>("faultCall"); // -1: none
        QTest::addColumn<int>("faultCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // True where the failure concerns the whole run and not this one action. The action is
        // then expected to stay unexecuted.
        QTest::addColumn<bool>("endsRun");
        QTest::addColumn<QString>("remoteAfter"); // a path that must exist on the server after
        QTest::addColumn<QString>("remoteGone"); // a path that must not

        // One request kind with its expected good and bad end. The loop below turns each entry
        // into two rows.
        struct Kind
        {
            const char* name;
            SyncAction::ActionType type;
            const char* from;
            const char* path;
            // The call that fails in the error row. For "move and rename file" it is the move, the
            // first of the two steps, so the file must still be at its old path.
            Call call;
            // The ok fields describe the row without a fault, the fail fields the row with one. An
            // empty failGone means that no path has to be absent.
            int okStatus;
            const char* okAfter;
            const char* okGone;
            int failStatus;
            const char* failMessage;
            const char* failAfter;
            const char* failGone;
        };
        // On failure each kind has its own status and message, and the paths show that the server
        // tree did not change: a failed upload leaves "a/up.txt" absent, a failed delete leaves
        // "a/x.txt" in place.
        const Kind kinds[] = {
            { "download", SyncAction::DownloadFile, "", "a/r.txt", Call::Download,
                SyncAction::STATUS_OK, "a/r.txt", "", SyncAction::ERR_FILE_DOWNLOAD,
                "Failed to download file", "a/r.txt", "" },
            { "upload", SyncAction::UploadFile, "", "a/up.txt", Call::Upload, SyncAction::STATUS_OK,
                "a/up.txt", "", SyncAction::ERR_FILE_UPLOAD, "Failed to upload file", "a/x.txt",
                "a/up.txt" },
            { "update", SyncAction::UpdateRemoteFile, "", "a/x.txt", Call::Upload,
                SyncAction::STATUS_OK, "a/x.txt", "", SyncAction::ERR_FILE_UPLOAD,
                "Failed to upload file", "a/x.txt", "" },
            { "trash file", SyncAction::DeleteRemoteFile, "", "a/x.txt", Call::DeleteFile,
                SyncAction::STATUS_OK, "a/r.txt", "a/x.txt", SyncAction::ERR_REMOTE_FILE_DELETE,
                "Unable to delete file", "a/x.txt", "" },
            { "trash folder", SyncAction::DeleteRemoteDir, "", "b", Call::DeleteDir,
                SyncAction::STATUS_OK, "a", "b", SyncAction::ERR_REMOTE_DIR_DELETE,
                "Unable to delete remote folder", "b", "" },
            { "create folder", SyncAction::CreateRemoteDir, "", "a/new", Call::CreateDir,
                SyncAction::STATUS_OK, "a/new", "", SyncAction::ERR_REMOTE_DIR_CREATE,
                "Unable to create folder", "a", "a/new" },
            { "move file", SyncAction::MoveRenameRemoteFile, "a/x.txt", "b/x.txt", Call::MoveFile,
                SyncAction::STATUS_OK, "b/x.txt", "a/x.txt", SyncAction::ERR_MOVE_RENAME_FILE,
                "Unable to move file", "a/x.txt", "b/x.txt" },
            { "rename file", SyncAction::MoveRenameRemoteFile, "a/x.txt", "a/y.txt",
                Call::RenameFile, SyncAction::STATUS_OK, "a/y.txt", "a/x.txt",
                SyncAction::ERR_MOVE_RENAME_FILE, "Unable to move file", "a/x.txt", "a/y.txt" },
            { "move and rename file", SyncAction::MoveRenameRemoteFile, "a/x.txt", "b/y.txt",
                Call::MoveFile, SyncAction::STATUS_OK, "b/y.txt", "a/x.txt",
                SyncAction::ERR_MOVE_RENAME_FILE, "Unable to move file", "a/x.txt", "b/y.txt" },
            { "move folder", SyncAction::MoveRenameRemoteDir, "b", "a/b", Call::MoveDir,
                SyncAction::STATUS_OK, "a/b", "b", SyncAction::ERR_MOVE_RENAME_DIR,
                "Unable to move folder", "b", "a/b" },
            { "rename folder", SyncAction::MoveRenameRemoteDir, "b", "c", Call::RenameDir,
                SyncAction::STATUS_OK, "c", "b", SyncAction::ERR_MOVE_RENAME_DIR,
                "Unable to move folder", "b", "c" },
        };
        // Eleven kinds give 22 rows. With the eight special rows below there are 30, and each runs
        // once per delivery mode.
        for (const Kind& k : kinds) {
            QTest::newRow(qPrintable(QStringLiteral("%1 ok").arg(k.name)))
                << int(k.type) << k.from << k.path << -1 << 0 << k.okStatus << QString() << false
                << k.okAfter << k.okGone;
            QTest::newRow(qPrintable(QStringLiteral("%1 server error").arg(k.name)))
                << int(k.type) << k.from << k.path << int(k.call) << int(EC_SERVER) << k.failStatus
                << k.failMessage << false << k.failAfter << k.failGone;
        }
        // Network failures end the whole run, except in a move; the action stays as it was.
        QTest::newRow("trash file network error")
            << int(SyncAction::DeleteRemoteFile) << ""
            << "a/x.txt" << int(Call::DeleteFile) << int(EC_UNKNOWN_NETWORK)
            << int(SyncAction::STATUS_TODO) << "" << true << "a/x.txt"
            << "";
        // A server that asks for fewer requests counts like a lost connection: going on to the
        // next action would only meet the same answer, so the run is expected to end.
        QTest::newRow("download too many requests")
            << int(SyncAction::DownloadFile) << ""
            << "a/r.txt" << int(Call::Download) << int(EC_TOO_MANY_REQUESTS)
            << int(SyncAction::STATUS_TODO) << "" << true << "a/r.txt"
            << "";
        // The same sort of failure in a move is booked on the action: it is executed with an error
        // status and endsRun stays false.
        QTest::newRow("move file network error")
            << int(SyncAction::MoveRenameRemoteFile) << "a/x.txt"
            << "b/x.txt" << int(Call::MoveFile) << int(EC_NETWORK)
            << int(SyncAction::ERR_MOVE_RENAME_FILE) << "Unable to move file" << false << "a/x.txt"
            << "";
        // Server codes with a meaning of their own.
        QTest::newRow("rename file name taken")
            << int(SyncAction::MoveRenameRemoteFile) << "a/x.txt"
            << "a/y.txt" << int(Call::RenameFile) << int(EC_SERVER_10909)
            << int(SyncAction::ERR_FILE_ALREADY_EXISTS) << "The file already exists" << false
            << "a/x.txt"
            << "";
        // The code used for a taken file name above gives the folder status and wording here, so
        // the result depends on the kind of object as well as on the code.
        QTest::newRow("move folder name taken")
            << int(SyncAction::MoveRenameRemoteDir) << "b"
            << "a/b" << int(Call::MoveDir) << int(EC_SERVER_10909)
            << int(SyncAction::ERR_DIR_ALREADY_EXISTS) << "The directory already exists" << false
            << "b"
            << "";
        // This and the next two rows share one message and differ in the status alone, so the
        // status is what tells the reasons for a failed upload apart.
        QTest::newRow("upload quota")
            << int(SyncAction::UploadFile) << ""
            << "a/up.txt" << int(Call::Upload) << int(EC_SERVER_10907)
            << int(SyncAction::ERR_QUOTA_EXCEEDED) << "Failed to upload file" << false << "a/x.txt"
            << "";
        QTest::newRow("upload no module")
            << int(SyncAction::UploadFile) << ""
            << "a/up.txt" << int(Call::Upload) << int(EC_SERVER_10910)
            << int(SyncAction::ERR_NO_MODULE) << "Failed to upload file" << false << "a/x.txt"
            << "";
        QTest::newRow("upload destination gone")
            << int(SyncAction::UploadFile) << ""
            << "a/up.txt" << int(Call::Upload) << int(EC_SERVER_10911)
            << int(SyncAction::ERR_DEST_NOT_FOUND) << "Failed to upload file" << false << "a/x.txt"
            << "";
    }
    // Runs each row twice, with queued and with immediate answers, and expects the same action and
    // the same server tree from both. Only the outcome and the number of done calls may differ.
    void requestKinds()
    {
        QFETCH(int, type);
        QFETCH(QString, from);
        QFETCH(QString, path);
        QFETCH(int, faultCall);
        QFETCH(int, faultCode);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, endsRun);
        QFETCH(QString, remoteAfter);
        QFETCH(QString, remoteGone);

        for (const Delivery delivery : { Delivery::EventLoop, Delivery::Immediate }) {
            const QString mode = delivery == Delivery::EventLoop ? QStringLiteral("queued")
                                                                 : QStringLiteral("at once");
            // The first pass has changed the trees and set a fault. In "trash file ok", for
            // example, "a/x.txt" is gone from the server and could not be deleted a second time.
            init();
            fake->setDelivery(delivery);
            if (faultCall >= 0)
                fake->failCall(Call(faultCall), ErrorCode(faultCode));
            // Written before the action is built, so its local size and checksum are those of the
            // new content: 14 bytes against the 5 on the server.
            if (type == SyncAction::UpdateRemoteFile)
                QVERIFY(SyncTest::writeFile(local(path), "hello, changed"));
            const auto a0 = SyncAction::ActionType(type);
            // An empty old path marks a row that is not a move.
            SyncAction a = from.isEmpty() ? action(a0, path) : move(a0, from, path);
            // Taken before the run, so the expected details do not depend on anything the run
            // changes in the action.
            const QString remoteDetails = a.remoteFullPath();
            auto requester = makeRequester(*fake);
            // An announced message must also arrive or Qt Test fails the function, so this both
            // hides the warning and requires it. Failures that end the run are not announced, as
            // no warning is demanded for them.
            if (faultCode != 0 && !endsRun)
                QTest::ignoreMessage(QtWarningMsg,
                    QRegularExpression(
                        QStringLiteral("error"), QRegularExpression::CaseInsensitiveOption));
            const Run r = run(*requester, a);

            // At once: the outcome comes back from the call, the done function is not called
            // (a loop over the plan never nests); queued: exactly one call.
            if (delivery == Delivery::Immediate) {
                // Immediate delivery answers before execute returns, so there is nothing left to
                // wait for and the result is already in the action and the reply.
                QCOMPARE(int(r.outcome), int(SyncRequester::Outcome::Finished));
                QCOMPARE(r.doneCalls, 0);
            } else {
                QCOMPARE(int(r.outcome), int(SyncRequester::Outcome::Sent));
                QCOMPARE(r.doneCalls, 1);
            }
            QVERIFY2(int(a.status()) == status,
                qPrintable(mode + QStringLiteral(": status ") + a.statusName(true)));
            QCOMPARE(r.reply.endsRun, endsRun);
            // This groups as (not requested or endsRun) ? not requested : true. It therefore fails
            // only when the action is still marked as requested after an error that ended the run;
            // such an action must be free to be sent again.
            QVERIFY(!a.requested() || endsRun ? !a.requested() : true);
            if (endsRun) {
                // Not executed means still to be done, so a later run can take the action up
                // again.
                QVERIFY(!a.executed());
            } else {
                QVERIFY(a.executed());
                // In the rows without a fault the expected message is empty, so this also requires
                // that a success leaves no error text.
                QCOMPARE(a.execErrorMsg(), message);
                // a failed download's details also name its cause
                if (!message.isEmpty() && type == SyncAction::DownloadFile)
                    QVERIFY2(a.details().startsWith(remoteDetails + QStringLiteral(" (")),
                        qPrintable(a.details()));
                else if (!message.isEmpty())
                    QCOMPARE(a.details(), remoteDetails);
            }
            QVERIFY2(
                fake->find(remoteAfter), qPrintable(mode + QStringLiteral(": ") + remoteAfter));
            // Rows without such a path leave the column empty, and searching for an empty path
            // would say nothing about the result.
            if (!remoteGone.isEmpty())
                QVERIFY2(
                    !fake->find(remoteGone), qPrintable(mode + QStringLiteral(": ") + remoteGone));

            // What a success records in the action.
            if (faultCall < 0) {
                // Deletes, moves and renames have no case of their own, since the two path checks
                // above already cover their effect.
                switch (type) {
                case SyncAction::DownloadFile:
                    QCOMPARE(readFile(local(path)), QByteArray("remote!"));
                    // The checksum, the size and the added bytes must all describe the 7 bytes of
                    // "remote!", the content now on disk.
                    QCOMPARE(a.localChecksum(), sha256("remote!"));
                    QCOMPARE(a.localSize(), qint64(7));
                    QCOMPARE(r.reply.usedBytesAdded, qint64(7));
                    QCOMPARE(progress.filesDownloaded, 1);
                    break;
                case SyncAction::UploadFile:
                case SyncAction::UpdateRemoteFile:
                    // A first upload has no id before the call, so it must come from the reply. An
                    // update must end with the id of the same object.
                    QCOMPARE(a.objectId(), QString::number(fake->idOf(path)));
                    QCOMPARE(fake->find(path)->content, readFile(local(path)));
                    QCOMPARE(a.localChecksum(), sha256(readFile(local(path))));
                    // Local and remote view have to agree after an upload, or the next comparison
                    // would see a difference where there is none.
                    QCOMPARE(a.remoteSize(), QFileInfo(local(path)).size());
                    QVERIFY(a.remoteMtime().isValid());
                    QCOMPARE(progress.filesUploaded, 1);
                    break;
                case SyncAction::CreateRemoteDir:
                    // The id of the new folder has to reach the action, because files created
                    // inside it later need it as their parent.
                    QCOMPARE(a.objectId(), QString::number(fake->idOf(path)));
                    QCOMPARE(progress.remoteDirsCreated, 1);
                    break;
                default:
                    break;
                }
            }
        }
    }

    // Changes only the local file, updates, and compares the server id before and after. A new
    // object in place of an overwrite would show as another id.
    void updateSendsTheObjectIdAsOverwriteId()
    {
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("a/x.txt")), "hello again"));
        SyncAction a = action(SyncAction::UpdateRemoteFile, QStringLiteral("a/x.txt"));
        // Read before the run, since afterwards there would be nothing to compare with.
        const qint64 id = fake->idOf(QStringLiteral("a/x.txt"));
        auto requester = makeRequester(*fake);
        QVERIFY(run(*requester, a).reply.code == EC_OK);
        QCOMPARE(fake->idOf(QStringLiteral("a/x.txt")), id); // overwritten, not a new file
        QCOMPARE(fake->find(QStringLiteral("a/x.txt"))->content, QByteArray("hello again"));
    }

    void uploadIntoTheRootUsesTheRootFolder()
    {
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("top.txt")), "top"));
        // With this switched off the parent lookup answers empty, so the upload can succeed only
        // if the root folder id comes from elsewhere than that lookup.
        parentIdsKnown = false; // the root needs no stored parent
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("top.txt"));
        auto requester = makeRequester(*fake);
        QCOMPARE(run(*requester, a).reply.code, EC_OK);
        QCOMPARE(fake->find(QStringLiteral("top.txt"))->content, QByteArray("top"));
    }

    // The server must hold what was sent; an empty checksum (the facade's) is no mismatch.
    void uploadReplyIsChecked_data()
    {
        // Added to the size in the reply: 0 is an honest answer, while 1 and -1 check that a
        // difference is noticed in both directions.
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<QString>("checksum"); // "=": the right one
        QTest::addColumn<bool>("ok");
        QTest::newRow("as sent, no checksum") << qint64(0) << QString() << true;
        QTest::newRow("as sent, same checksum") << qint64(0) << QStringLiteral("=") << true;
        QTest::newRow("one byte more") << qint64(1) << QString() << false;
        QTest::newRow("one byte less") << qint64(-1) << QString() << false;
        // 64 zeros have the right form and the same kind as the checksum sent, so only the value
        // differs and the upload must fail.
        QTest::newRow("other checksum")
            << qint64(0) << QStringLiteral("sha256:%1").arg(QString(64, QLatin1Char('0'))) << false;
        // The prefix names another kind of checksum. Two kinds cannot be compared, so the matching
        // size decides and the upload counts as good.
        QTest::newRow("checksum of another kind, not compared")
            << qint64(0) << QStringLiteral("md5:00000000000000000000000000000000") << true;
    }
    // Falsifies only the server's reply. On a mismatch the action must fail as a whole and take
    // over nothing, neither the id nor the count.
    void uploadReplyIsChecked()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(QString, checksum);
        QFETCH(bool, ok);
        fake->setUploadReplyHook([&](FilesafeObjectTO& o) {
            o.size += sizeDelta;
            // The "=" of the data row is replaced by the true checksum here; other values, the
            // empty one included, go into the reply as they are.
            o.checksum = checksum == QLatin1String("=") ? sha256("upload me") : checksum;
        });
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("a/up.txt"));
        // "a/up.txt" is not on the server when the action is built, so this is the object id from
        // before any upload.
        const QString before = a.objectId();
        auto requester = makeRequester(*fake);
        const Run r = run(*requester, a);
        QCOMPARE(a.execOk(), ok);
        if (!ok) {
            QCOMPARE(int(a.status()), int(SyncAction::ERR_FILE_UPLOAD));
            QCOMPARE(a.execErrorMsg(), QStringLiteral("Failed to upload file"));
            QVERIFY(r.reply.code != EC_OK);
            QCOMPARE(a.objectId(), before); // nothing of the reply is taken
            QCOMPARE(progress.filesUploaded, 0);
        }
    }

    // An edit made while the upload runs is not recorded as synced: the action keeps what was
    // sent, so the next run sees the edit and uploads it.
    void uploadRecordsWhatWasSent()
    {
        const QString path = local(QStringLiteral("a/up.txt"));
        // The edit is made while the upload is being answered, after the bytes were read. Other
        // calls are ignored, so the file changes only for the upload.
        fake->setOnDeliver([&](Call call, const QString&) {
            if (call != Call::Upload)
                return;
            SyncTest::writeFile(path, "edited while sending");
            // The new time is 5 seconds later, so an action that read the file again after the
            // answer would fail the time check as well as the size check.
            setMtime(path, SyncTest::T + 5000);
        });
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("a/up.txt"));
        auto requester = makeRequester(*fake);
        run(*requester, a);
        QVERIFY(a.execOk());
        QCOMPARE(fake->find(QStringLiteral("a/up.txt"))->content, QByteArray("upload me"));
        QCOMPARE(a.localChecksum(), sha256("upload me"));
        // "upload me" has 9 bytes and the edit has 20, so the size alone shows which of the two
        // was recorded.
        QCOMPARE(a.localSize(), qint64(9));
        QCOMPARE(a.localMtime().toMSecsSinceEpoch(), SyncTest::T);
        QCOMPARE(readFile(path), QByteArray("edited while sending")); // untouched
    }

    // What is sent is exactly what the checksum was made of: an edit made between the reading
    // and the sending is not mixed in (the next run sees it and uploads it).
    void uploadSendsTheBytesItRead()
    {
        ReportingServer server(*fake);
        const QString path = local(QStringLiteral("a/up.txt"));
        // Runs when the upload reaches the server object, after the requester has handed over its
        // bytes but before they are passed on. An upload that read the path at this point would
        // send the edited text.
        server.beforeUpload = [&] {
            SyncTest::writeFile(path, "edited before sending");
            setMtime(path, SyncTest::T + 5000);
        };
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("a/up.txt"));
        auto requester = makeRequester(server);
        run(*requester, a);
        QVERIFY2(a.execOk(), qPrintable(a.execErrorMsg()));
        // Exactly one upload went out as bytes. An upload by path would leave this at 0.
        QCOMPARE(server.contentUploads, 1);
        QCOMPARE(fake->find(QStringLiteral("a/up.txt"))->content, QByteArray("upload me"));
        QCOMPARE(a.localChecksum(), sha256("upload me"));
        QCOMPARE(a.localSize(), qint64(9));
        QCOMPARE(a.localMtime().toMSecsSinceEpoch(), SyncTest::T);
    }

    // An upload sent ahead of its turn is one request; its turn takes the answer, whether it
    // came before the turn (the outcome of execute) or after it (done), and records what was
    // sent, not what the file holds by its turn. A refusal is the turn's result the same way.
    void uploadSentAheadIsTakenInItsTurn_data()
    {
        // Whether the answer is there before the action's turn; it selects the delivery mode of
        // the server.
        QTest::addColumn<bool>("answeredFirst");
        QTest::addColumn<int>("refusal"); // 0: stored
        QTest::newRow("stored, answered before its turn") << true << 0;
        QTest::newRow("stored, answered after its turn") << false << 0;
        QTest::newRow("quota refused, answered before its turn") << true << int(EC_SERVER_10907);
        QTest::newRow("quota refused, answered after its turn") << false << int(EC_SERVER_10907);
    }
    void uploadSentAheadIsTakenInItsTurn()
    {
        QFETCH(bool, answeredFirst);
        QFETCH(int, refusal);
        // With immediate delivery the answer comes inside sendAhead. With the event loop it stays
        // pending, because nothing here processes events between sendAhead and the turn in run.
        fake->setDelivery(answeredFirst ? Delivery::Immediate : Delivery::EventLoop);
        // The fault is tied to this upload and this path, and it has to be set before sendAhead,
        // which is where the one request leaves.
        if (refusal)
            fake->failPath(Call::Upload, QStringLiteral("a/up.txt"), ErrorCode(refusal));
        SyncAction a = action(SyncAction::UploadFile, QStringLiteral("a/up.txt"));
        auto requester = makeRequester(*fake);
        requester->sendAhead(a);
        // The request has already left, while the action itself shows no trace of it yet.
        QCOMPARE(fake->callCount(Call::Upload), 1);
        QVERIFY(!a.requested() && !a.executed()); // the action is its turn's
        const QString path = local(QStringLiteral("a/up.txt"));
        // The edit comes after the sending but before the turn. If the turn read the file again,
        // it would record the wrong checksum, size and time.
        QVERIFY(SyncTest::writeFile(path, "edited after it was sent"));
        setMtime(path, SyncTest::T + 5000);

        const Run r = run(*requester, a);
        // An answer that was already waiting makes the turn finish within the call; otherwise the
        // turn waits for it like any sent request.
        QCOMPARE(int(r.outcome),
            int(answeredFirst ? SyncRequester::Outcome::Finished : SyncRequester::Outcome::Sent));
        QCOMPARE(r.doneCalls, answeredFirst ? 0 : 1);
        // Still one upload: the turn took the request already on its way and sent none of its own.
        QCOMPARE(fake->callCount(Call::Upload), 1);
        // A refusal received ahead must end like one received in the turn: status and code are
        // set, nothing is stored and nothing is counted.
        if (refusal) {
            QCOMPARE(int(a.status()), int(SyncAction::ERR_QUOTA_EXCEEDED));
            QCOMPARE(int(r.reply.code), refusal);
            QVERIFY(!fake->find(QStringLiteral("a/up.txt")));
            QCOMPARE(progress.filesUploaded, 0);
            return;
        }
        QVERIFY2(a.execOk(), qPrintable(a.execErrorMsg()));
        QCOMPARE(fake->find(QStringLiteral("a/up.txt"))->content, QByteArray("upload me"));
        QCOMPARE(a.localChecksum(), sha256("upload me"));
        QCOMPARE(a.localSize(), qint64(9));
        QCOMPARE(a.localMtime().toMSecsSinceEpoch(), SyncTest::T);
        QCOMPARE(a.objectId(), QString::number(fake->idOf(QStringLiteral("a/up.txt"))));
        QCOMPARE(progress.filesUploaded, 1);
    }

    // What cannot go ahead (a file over AHEAD_MAX_BYTES, a file gone, anything but an
    // upload) is left to its turn without a word.
    void uploadsThatCannotGoAheadAreLeftToTheirTurn()
    {
        // Held answers keep any request that does go out from being completed, so the checks see
        // the state right after sendAhead.
        fake->setDelivery(Delivery::Held);
        auto requester = makeRequester(*fake);
        // One byte over the limit, the smallest size that must be left to its turn.
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("a/big.bin")),
            QByteArray(SyncRequester::AHEAD_MAX_BYTES + 1, 'b')));
        const SyncAction big = action(SyncAction::UploadFile, QStringLiteral("a/big.bin"));
        // This file was never written, so the snapshot has the local size -1 and there is nothing
        // to read.
        const SyncAction missing = action(SyncAction::UploadFile, QStringLiteral("a/gone.txt"));
        const SyncAction download = action(SyncAction::DownloadFile, QStringLiteral("a/r.txt"));
        const SyncAction folder = action(SyncAction::CreateRemoteDir, QStringLiteral("a/new"));
        // From here on any warning fails the test. It is set after the files and actions are
        // prepared, so it covers only the sendAhead calls.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        for (const SyncAction& a : { big, missing, download, folder }) {
            requester->sendAhead(a);
            // No call of any kind was recorded, which is stricter than counting uploads, since a
            // download or a new folder must not start early either.
            QVERIFY2(fake->records().isEmpty(), qPrintable(a.fullPath()));
            QCOMPARE(a.status(), SyncAction::STATUS_TODO);
            QVERIFY(!a.executed());
        }
    }

    // At most AHEAD_DEPTH uploads are ahead; once their turns took them there is room again.
    void uploadsAheadAreBounded()
    {
        fake->setDelivery(Delivery::Held);
        auto requester = makeRequester(*fake);
        QList<SyncAction> small;
        // Two more files than may be ahead. If the depth were 4, files 0 to 5 would be made, 0 to
        // 3 sent, and 4 and 5 left to their turns.
        for (int i = 0; i < SyncRequester::AHEAD_DEPTH + 2; ++i) {
            const QString path = QStringLiteral("a/s%1.txt").arg(i);
            QVERIFY(SyncTest::writeFile(local(path), QByteArray::number(i)));
            small << action(SyncAction::UploadFile, path);
        }
        for (const SyncAction& a : std::as_const(small))
            requester->sendAhead(a);
        requester->sendAhead(small.first()); // already ahead
        // The two files beyond the limit and the repeated first one added no request.
        QCOMPARE(fake->callCount(Call::Upload), SyncRequester::AHEAD_DEPTH);

        // Their turns take them in any order, without another request.
        for (int i = SyncRequester::AHEAD_DEPTH - 1; i >= 0; --i) {
            // The results are written into the list element passed here once the answer comes, so
            // the list must not grow or be copied over before the answers are released.
            const auto outcome
                = requester->execute(small[i], [](SyncAction*, const SyncRequester::Reply&) {});
            QCOMPARE(int(outcome), int(SyncRequester::Outcome::Sent));
        }
        QCOMPARE(fake->callCount(Call::Upload), SyncRequester::AHEAD_DEPTH);
        // The last file was turned away before. It is accepted now although no answer has arrived:
        // a request taken by its turn no longer counts as ahead.
        requester->sendAhead(small.last());
        QCOMPARE(fake->callCount(Call::Upload), SyncRequester::AHEAD_DEPTH + 1);
        // Answers the taken requests and the new one together. The loop below then checks only
        // those whose turn has come.
        fake->releaseAll();
        QCoreApplication::processEvents();
        for (int i = 0; i < SyncRequester::AHEAD_DEPTH; ++i)
            QVERIFY2(small[i].execOk(), qPrintable(small[i].fullPath()));
        QVERIFY(!small.last().executed()); // its turn has not come
    }

    // Uploads ahead that no turn took: their answers reach no one once they are let go.
    void droppedUploadsAheadReachNoOne()
    {
        fake->setDelivery(Delivery::Held);
        auto requester = makeRequester(*fake);
        QList<SyncAction> actions;
        for (int i = 0; i < 2; ++i) {
            const QString path = QStringLiteral("a/d%1.txt").arg(i);
            QVERIFY(SyncTest::writeFile(local(path), "ahead"));
            actions << action(SyncAction::UploadFile, path);
        }
        for (const SyncAction& a : std::as_const(actions))
            requester->sendAhead(a);
        QCOMPARE(fake->callCount(Call::Upload), 2);
        // Must come before releaseAll, so that the answers arrive when no one is registered for
        // them any more.
        requester->dropPrefetched();
        fake->releaseAll();
        QCoreApplication::processEvents();
        for (const SyncAction& a : std::as_const(actions)) {
            QVERIFY(!a.executed());
            QCOMPARE(a.status(), SyncAction::STATUS_TODO);
        }
        // the server stored them: a later run finds them on both sides
        QVERIFY(fake->find(QStringLiteral("a/d0.txt")) && fake->find(QStringLiteral("a/d1.txt")));
    }

    // The user's edit follows directly on the rename, before the requester hears of the success.
    // The action must take the values of the download report, since the file on disk already holds
    // other content.
    void downloadRecordsWhatWasWritten()
    {
        ReportingServer server(*fake);
        const QString path = local(QStringLiteral("a/r.txt"));
        server.afterRename = [](const QString& destination) {
            SyncTest::writeFile(destination, "the user's edit right after");
            setMtime(destination, SyncTest::T + 9000);
        };
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("a/r.txt"));
        auto requester = makeRequester(server);
        run(*requester, a);
        QVERIFY(a.execOk());
        QCOMPARE(a.localChecksum(), sha256("remote!"));
        QCOMPARE(a.localSize(), qint64(7));
        // Recording the time of the edit would make the edited file look synced, and the next run
        // would miss it.
        QVERIFY(a.localMtime().toMSecsSinceEpoch() != SyncTest::T + 9000);
        QCOMPARE(readFile(path), QByteArray("the user's edit right after"));
    }

    // Downloads placed later: each turn writes its file and counts it done, and nothing is at
    // its destination until placeDownloads puts the given ones there together; one whose
    // destination appeared meanwhile fails with its local view as before its turn. A file
    // larger than the limit is put in place in its own turn; files let go leave nothing.
    void downloadsPlacedLaterTakeTheirPlacesTogether_data()
    {
        QTest::addColumn<int>("ending");
        QTest::newRow("placed together") << 0;
        QTest::newRow("a destination appeared meanwhile") << 1;
        QTest::newRow("placed one batch after the other") << 2;
        QTest::newRow("let go when the run ends") << 3;
    }
    void downloadsPlacedLaterTakeTheirPlacesTogether()
    {
        QFETCH(int, ending);
        // One byte over the limit, so this file is not held back, while the 7 and 6 bytes of the
        // other two are.
        const QByteArray large(int(SyncRequester::PLACE_LATER_MAX_BYTES) + 1, 'L');
        fake->putFile(QStringLiteral("b/s.txt"), "second");
        fake->putFile(QStringLiteral("b/large.bin"), large);
        SyncAction r = action(SyncAction::DownloadFile, QStringLiteral("a/r.txt"));
        SyncAction s = action(SyncAction::DownloadFile, QStringLiteral("b/s.txt"));
        SyncAction big = action(SyncAction::DownloadFile, QStringLiteral("b/large.bin"));
        // There is no local "b/s.txt", so this is -1. The value must last until the file is in
        // place, and also when placing it fails.
        const qint64 sizeSeen = s.localSize(); // the scan's view: no file
        auto requester = makeRequester(*fake);
        // Set before the first download, since each turn decides then whether its file waits.
        requester->setPlaceDownloadsLater(true);
        QVERIFY(requester->placesLater(r));
        QVERIFY(!requester->placesLater(big));
        // Pointers, because the requester keeps track of these very objects and placeDownloads
        // later takes and returns them by address.
        for (SyncAction* a : { &r, &s, &big }) {
            run(*requester, *a);
            QVERIFY(a->execOk());
        }
        QCOMPARE(s.localSize(), sizeSeen); // what was written: once in place
        // All three count as downloaded after their turns, although two of them are not yet at
        // their destinations.
        QCOMPARE(progress.filesDownloaded, 3);
        // Collects the temporary files of both folders from the disk on each call, so it shows the
        // current state at each point of the test.
        const auto temporaries = [this]() {
            QStringList found;
            for (const QString& folder : { QStringLiteral("a"), QStringLiteral("b") }) {
                for (const QString& name : QDir(local(folder)).entryList(QDir::Files)) {
                    if (FileService::isTemporaryName(name))
                        found.append(folder + QLatin1Char('/') + name);
                }
            }
            return found;
        };
        // One each for "a/r.txt" and "b/s.txt". The large file went to its place in its own turn
        // and left no temporary file.
        QCOMPARE(temporaries().size(), 2);
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("a/r.txt"))));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("b/s.txt"))));
        QCOMPARE(readFile(local(QStringLiteral("b/large.bin"))), large);

        switch (ending) {
        case 0:
            // The large file is passed along although it was placed long before. It must be
            // accepted without being reported as failed; the returned list holds only failures.
            QVERIFY(requester->placeDownloads({ &big, &r, &s }).isEmpty());
            break;
        case 1: {
            // The scan saw no file here, so this one must not be replaced when the download is put
            // in place.
            QVERIFY(SyncTest::writeFile(local(QStringLiteral("b/s.txt")), "mine"));
            // Both warnings are required: one names the file that appeared, the other gives the
            // general reason.
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral(".*s.txt appeared since.*")));
            QTest::ignoreMessage(
                QtWarningMsg, QRegularExpression(QStringLiteral(".*changed since the scan.*")));
            // Only the failed action comes back. The other one in the same call is still placed,
            // so one conflict does not hold up the rest.
            QCOMPARE(requester->placeDownloads({ &r, &s }), QList<SyncAction*>({ &s }));
            QCOMPARE(int(s.status()), int(SyncAction::WARN_SKIPPED));
            QCOMPARE(s.localSize(), sizeSeen);
            // The failed download was counted in its turn and is taken out again, from 3 to 2.
            QCOMPARE(progress.filesDownloaded, 2);
            break;
        }
        case 2:
            QVERIFY(requester->placeDownloads({ &r }).isEmpty());
            // Placing one file leaves the other waiting untouched, so one temporary file remains
            // and its destination is still free.
            QCOMPARE(temporaries().size(), 1);
            QVERIFY(!QFileInfo::exists(local(QStringLiteral("b/s.txt"))));
            QVERIFY(requester->placeDownloads({ &s }).isEmpty());
            break;
        default:
            // Letting the files go removes the temporary ones without filling a destination.
            requester->dropUnplaced();
            QVERIFY(!QFileInfo::exists(local(QStringLiteral("a/r.txt"))));
            QVERIFY(!QFileInfo::exists(local(QStringLiteral("b/s.txt"))));
            break;
        }
        QVERIFY2(temporaries().isEmpty(), qPrintable(temporaries().join(QLatin1Char(','))));
        // The checksum enters the action with the placing, so it is checked only for the endings
        // in which this file was placed.
        if (ending == 0 || ending == 2)
            QCOMPARE(s.localChecksum(), sha256("second"));
        // Endings 0 to 2 all place "a/r.txt", also the one in which the other file fails.
        if (ending < 3)
            QCOMPARE(readFile(local(QStringLiteral("a/r.txt"))), QByteArray("remote!"));
        if (ending == 0 || ending == 2)
            QCOMPARE(readFile(local(QStringLiteral("b/s.txt"))), QByteArray("second"));
        if (ending == 1)
            QCOMPARE(readFile(local(QStringLiteral("b/s.txt"))), QByteArray("mine"));
        QVERIFY(requester->placeDownloads({ &r, &s }).isEmpty()); // nothing waits any more
    }

    // What the scan saw at the destination goes to the final rename.
    void downloadGuardFollowsTheScan_data()
    {
        // The action type and the presence of a local file together decide the expected guard. The
        // third row has a file at scan time that is moved away before the download.
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("localFile");
        QTest::addColumn<int>("mode");
        QTest::newRow("new file") << int(SyncAction::DownloadFile) << false
                                  << int(DownloadGuard::NoReplace);
        QTest::newRow("changed remote file")
            << int(SyncAction::DownloadFile) << true << int(DownloadGuard::IfUnchanged);
        QTest::newRow("after the conflict copy")
            << int(SyncAction::BackupDownloadFile) << true << int(DownloadGuard::NoReplace);
    }
    void downloadGuardFollowsTheScan()
    {
        QFETCH(int, type);
        QFETCH(bool, localFile);
        QFETCH(int, mode);
        const QString path = QStringLiteral("a/r.txt");
        if (localFile) {
            // Seven bytes, as many as the "remote!" on the server, so size alone would not tell
            // the two contents apart.
            QVERIFY(SyncTest::writeFile(local(path), "local!!"));
            // The extra 123 ms make a guard that keeps only whole seconds fail the comparison
            // below.
            setMtime(local(path), SyncTest::T + 123);
        }
        ReportingServer server(*fake);
        SyncAction a = action(SyncAction::ActionType(type), path);
        // Comes after the action was built, so the action still carries the old local size and
        // time. The destination is free now, and therefore the guard must forbid replacing
        // anything that turns up there.
        if (type == SyncAction::BackupDownloadFile)
            QVERIFY(QFile::rename(local(path), local(QStringLiteral("a/copy.txt"))));
        auto requester = makeRequester(server);
        run(*requester, a);
        QCOMPARE(int(server.lastGuard.mode), mode);
        // Size and time matter only in this mode. They must be the ones from the scan, because the
        // final rename compares the file with them.
        if (mode == DownloadGuard::IfUnchanged) {
            QCOMPARE(server.lastGuard.size, qint64(7));
            QCOMPARE(server.lastGuard.mtimeMs, SyncTest::T + 123);
        }
        QCOMPARE(int(a.status()),
            int(type == SyncAction::BackupDownloadFile ? SyncAction::WARN_AUTO_RESOLVED
                                                       : SyncAction::STATUS_OK));
    }

    // A refused download is not an error of the run: the action ends as skipped with a warning,
    // the run goes on and the local file stays as it is.
    void refusedDownloadIsSkippedAndKeepsTheUserFile()
    {
        ReportingServer server(*fake);
        server.refuse = true;
        QVERIFY(SyncTest::writeFile(local(QStringLiteral("a/r.txt")), "mine"));
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("a/r.txt"));
        auto requester = makeRequester(server);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*changed since.*")));
        const Run r = run(*requester, a);
        QCOMPARE(int(a.status()), int(SyncAction::WARN_SKIPPED));
        QVERIFY(a.executed());
        QVERIFY(!r.reply.endsRun);
        QCOMPARE(readFile(local(QStringLiteral("a/r.txt"))), QByteArray("mine"));
    }

    // A download reaches its file by its name on disk and never writes through a link.
    void downloadReplacesTheFileUnderItsNameOnDisk()
    {
        // The two names look the same but differ in their characters: the first has one é
        // (U+00E9), the second an e followed by a combining accent (U+0301).
        const QString composed = QStringLiteral("a/caf\u00e9.txt");
        const QString decomposed = QStringLiteral("a/cafe\u0301.txt");
        fake->putFile(composed, "server");
        QVERIFY(SyncTest::writeFile(local(decomposed), "disk"));
        SyncAction a = action(SyncAction::DownloadFile, composed);
        // Set by hand, because action looked for the composed name and finds no file under it
        // where the file system keeps the two forms apart. "disk" has 4 bytes.
        a.setLocalSize(4);
        a.setLocalMtime(QFileInfo(local(decomposed)).lastModified());
        ReportingServer server(*fake);
        auto requester = makeRequester(server);
        run(*requester, a);
        QVERIFY(a.execOk());
        // Exactly one match shows that the existing file was replaced. Writing under the server's
        // spelling could leave two files that look alike.
        const QStringList names
            = QDir(local(QStringLiteral("a"))).entryList({ QStringLiteral("caf*") }, QDir::Files);
        QVERIFY2(names.size() == 1, qPrintable(names.join(QLatin1Char('|'))));
        QCOMPARE(readFile(local(QStringLiteral("a/")) + names.first()), QByteArray("server"));
    }

    void downloadIntoALinkedFolderFails()
    {
        QTemporaryDir outside;
        QVERIFY(QDir(local(QStringLiteral("b"))).removeRecursively());
        // The folder inside the synced root is now a link to one outside it, so a download that
        // follows it would write outside the root.
        QVERIFY(QFile::link(outside.path(), local(QStringLiteral("b"))));
        fake->putFile(QStringLiteral("b/in.txt"), "server");
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("b/in.txt"));
        auto requester = makeRequester(*fake);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not reachable")));
        const Run r = run(*requester, a);
        // Finished, though answers are queued here: the request is turned down locally before
        // anything is sent.
        QCOMPARE(int(r.outcome), int(SyncRequester::Outcome::Finished));
        QCOMPARE(int(a.status()), int(SyncAction::ERR_FILE_DOWNLOAD));
        // Both sides are checked: nothing was written through the link, and below, the server was
        // not even asked.
        QVERIFY(QDir(outside.path()).isEmpty());
        QVERIFY(fake->records().isEmpty());
    }

    // A parent folder without a stored id is never sent as folder 0.
    void missingParentIdFails_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        // Without a parent id an upload reports a missing destination, while the other three kinds
        // use their general error status.
        QTest::newRow("upload") << int(SyncAction::UploadFile) << QString() << "a/up.txt"
                                << int(SyncAction::ERR_DEST_NOT_FOUND);
        QTest::newRow("create folder") << int(SyncAction::CreateRemoteDir) << QString() << "a/new"
                                       << int(SyncAction::ERR_REMOTE_DIR_CREATE);
        QTest::newRow("move file") << int(SyncAction::MoveRenameRemoteFile) << "a/x.txt"
                                   << "b/x.txt" << int(SyncAction::ERR_MOVE_RENAME_FILE);
        QTest::newRow("move folder") << int(SyncAction::MoveRenameRemoteDir) << "b"
                                     << "a/b" << int(SyncAction::ERR_MOVE_RENAME_DIR);
    }
    // The folders exist on both sides; only the stored id is withheld. The action must fail on the
    // spot with an error code in its reply and no done call.
    void missingParentIdFails()
    {
        QFETCH(int, type);
        QFETCH(QString, from);
        QFETCH(QString, path);
        QFETCH(int, status);
        // Has to be set before the run. The actions below still get their own object ids, since
        // those come from the fake directly.
        parentIdsKnown = false;
        const auto t = SyncAction::ActionType(type);
        SyncAction a = from.isEmpty() ? action(t, path) : move(t, from, path);
        auto requester = makeRequester(*fake);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
        const Run r = run(*requester, a);
        QCOMPARE(int(r.outcome), int(SyncRequester::Outcome::Finished));
        QCOMPARE(r.doneCalls, 0);
        QCOMPARE(int(a.status()), int(status));
        QVERIFY(a.executed());
        QVERIFY(r.reply.code != EC_OK);
        QVERIFY(fake->records().isEmpty()); // nothing was sent
    }

    // The server moved the file but refused the new name: the action tells where the file is
    // now, so the stored state follows the server and the next run only renames it.
    void moveWhoseRenameFailsReportsWhereTheObjectIs()
    {
        // Only the second step fails. The move from "a/x.txt" to "b/x.txt" succeeds, and the
        // rename to "b/y.txt" is refused.
        fake->failCall(Call::RenameFile, EC_SERVER);
        SyncAction a = move(
            SyncAction::MoveRenameRemoteFile, QStringLiteral("a/x.txt"), QStringLiteral("b/y.txt"));
        auto requester = makeRequester(*fake);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*move error.*")));
        const Run r = run(*requester, a);
        QVERIFY(fake->find(QStringLiteral("b/x.txt")));
        // The flag tells the caller that the object has its new folder but still its old name.
        QVERIFY(r.reply.renamePending);
        // The action's target is changed from "b/y.txt" to where the object really lies, and the
        // old path still names its origin. Left at "b/y.txt", the stored state would name a file
        // that the server does not have.
        QCOMPARE(a.fullPath(), QStringLiteral("b/x.txt"));
        QCOMPARE(a.oldFullPath(), QStringLiteral("a/x.txt"));
        // The status is OK because the move did take place. The name still to be given is kept in
        // the message only.
        QCOMPARE(int(a.status()), int(SyncAction::STATUS_OK));
        QVERIFY(a.execErrorMsg().contains(QStringLiteral("y.txt")));
    }

    // A long run of answers given inside the call never grows the stack: each comes back as
    // the call's outcome.
    void immediateAnswersComeBackAsTheOutcome()
    {
        fake->setDelivery(Delivery::Immediate);
        auto requester = makeRequester(*fake);
        QList<SyncAction> actions;
        // All actions are built before the first execute, so the list does not grow while the
        // requester works with its elements.
        for (int i = 0; i < 300; ++i)
            actions << action(SyncAction::CreateRemoteDir, QStringLiteral("a/f%1").arg(i));
        int nested = 0;
        for (SyncAction& a : actions) {
            const auto outcome = requester->execute(
                a, [&nested](SyncAction*, const SyncRequester::Reply&) { ++nested; });
            // Each answer must be complete when execute returns. If the done function started the
            // next action instead, 300 actions would nest as many calls.
            QCOMPARE(int(outcome), int(SyncRequester::Outcome::Finished));
            QVERIFY(a.execOk());
        }
        QCOMPARE(nested, 0);
        // The pattern matches only "a/f" followed by digits, so "a" and "b" are not counted and
        // the number must be exactly 300.
        QCOMPARE(
            fake->folders().filter(QRegularExpression(QStringLiteral("^a/f\\d+$"))).size(), 300);
    }

    void abortedRequestLeavesTheAction()
    {
        // The answer is held back, so the abort meets a request that is surely still open.
        fake->setDelivery(Delivery::Held);
        SyncAction a = action(SyncAction::DownloadFile, QStringLiteral("a/r.txt"));
        auto requester = makeRequester(*fake);
        int calls = 0;
        SyncRequester::Reply reply;
        QCOMPARE(int(requester->execute(a,
                     [&](SyncAction*, const SyncRequester::Reply& r) {
                         ++calls;
                         reply = r;
                     })),
            int(SyncRequester::Outcome::Sent));
        QVERIFY(a.requested());
        fake->abortRequests();
        QCoreApplication::processEvents();
        // An aborted request still gets its one done call, so a caller that counts open requests
        // does not wait forever.
        QCOMPARE(calls, 1);
        // The flag sets an abort apart from a failure: the action is not executed, keeps its
        // status, and no file appears locally.
        QVERIFY(reply.aborted);
        QVERIFY(!a.executed());
        QCOMPARE(int(a.status()), int(SyncAction::STATUS_TODO));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("a/r.txt"))));
    }

    // Deletes the requester while its request is open. The server still answers, but neither the
    // done function nor the action may be touched then.
    void requesterGoneDropsTheAnswer()
    {
        SyncAction a = action(SyncAction::DeleteRemoteFile, QStringLiteral("a/x.txt"));
        int calls = 0;
        {
            // The requester ends with this block, before any event is processed, so the queued
            // answer is certain to arrive later than that.
            auto requester = makeRequester(*fake);
            QCOMPARE(int(requester->execute(
                         a, [&](SyncAction*, const SyncRequester::Reply&) { ++calls; })),
                int(SyncRequester::Outcome::Sent));
        }
        // The fake has answered; the answer reached no one.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // A record whose code is still -1 has no answer yet. Waiting for another value
                // makes sure the answer was really given; otherwise a count of 0 could just mean
                // that it was too early.
                const QList<FakeFilesafe::Record> records = fake->records();
                return !records.isEmpty() && records.last().code != -1;
            },
            60000));
        // One more round, so that a call queued by the answer itself would also be seen.
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);
        QVERIFY(!a.executed());
    }
};

// Starts the tests with a QCoreApplication and no window system, which provides the event loop
// that queued answers need. The moc file is included below because the Q_OBJECT class is defined
// in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncRequester)
#include "tst_syncrequester.moc"
