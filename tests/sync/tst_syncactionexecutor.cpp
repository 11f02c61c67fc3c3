/*
 * Tests which actions SyncActionExecutor refuses before doing any work, and one update that it
 * does send. Each test builds a Bed, which sets up a temporary local folder and a fake server and
 * then constructs the executor over both. An action made by Bed::action goes through Bed::execute,
 * which returns the outcome and notes whether the completion callback ran. The table test compares
 * the action's final state with its row, and both sides with snapshots taken before the call. The
 * server holds its answers until releaseAll, so sending and completing can be checked apart.
 */
#include "fakefilesafe.h"
#include "synctestsupport.h"

#include "model/filesafeto.h"
#include "model/syncstate.h"
#include "sync/excludepatterns.h"
#include "sync/localfilesystem.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"
#include "sync/syncactionexecutor.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Outcome = SyncActionExecutor::Outcome;

namespace {

// At 129 characters this is expected to be too long both as a file name and as a folder name. With
// ".tmp" appended (133 characters) it also matches the exclude pattern, so one action can meet
// both skips.
const QString LongName = QString(129, QLatin1Char('n'));

// Describes what lies below root as sorted lines, so that two snapshots can be compared as a
// whole. A readable file gives its content too, as in "docs/a.txt=local"; a folder gives
// "docs/sub/", and a file that can't be opened also ends in a slash.
QStringList tree(const QString& root)
{
    QStringList out;
    // Hidden entries are included so that a leftover such as a dot-named temporary file would show
    // up as a difference.
    QDirIterator it(
        root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        QFile f(it.filePath());
        // isDir is asked first, so open is tried only on entries that are not folders, and readAll
        // runs only after a successful open.
        out << QDir(root).relativeFilePath(it.filePath())
                + (it.fileInfo().isDir() || !f.open(QIODevice::ReadOnly)
                        ? QStringLiteral("/")
                        : QLatin1Char('=') + QString::fromUtf8(f.readAll()));
    }
    // QDirIterator promises no order, so without the sort two equal trees could compare as
    // different.
    out.sort();
    return out;
}

// A synced folder with "docs/a.txt" on both sides and "docs/sub" locally, the server holding
// its answers, and an executor for the safe with the given access letters.
struct Bed
{
    explicit Bed(const QString& access, const ExcludePatterns& excludes = ExcludePatterns())
        : root(dir.path() + QLatin1Char('/'))
        , excludes(excludes)
    {
        SyncTest::writeFile(root + "docs/a.txt", "local");
        QDir().mkpath(root + "docs/sub");
        // With held answers a request stays pending after execute returns; its callback runs at
        // releaseAll.
        server.setDelivery(FakeFilesafe::Delivery::Held);
        server.putFile(QStringLiteral("docs/a.txt"), "remote");
        server.makeFolders(QStringLiteral("docs/sub"));
        setting = SyncTest::setting(root);
        // Runs before the ids are copied below, so that the safe and the setting name the same
        // safe and root folder.
        server.applyTo(setting);
        filesafe.safeId = setting.safeId();
        filesafe.safeType = setting.safeType();
        filesafe.rootFolderId = setting.rootFolderId();
        filesafe.hasTrash = true;
        filesafe.access = access;
        // The listing knows the folder, which receives the uploads.
        QHash<QString, FsObject> listed;
        listed.insert(QStringLiteral("docs"),
            FsObject(QString::number(server.idOf("docs")), QStringLiteral("docs"), 0, QDateTime(),
                QDateTime(), QStringLiteral("rwd"), FsObject::directoryType, QString(), QString()));
        remote = std::make_unique<SyncState>(std::move(listed));
        // this->excludes is the member. The plain name would mean the constructor's parameter,
        // which may be a default temporary that ends with the constructor call. The same empty
        // state is passed twice; only the remote one knows "docs".
        executor = std::make_unique<SyncActionExecutor>(
            fs, server, setting, filesafe, empty, empty, *remote, this->excludes, progress);
    }

    SyncAction action(SyncAction::ActionType type, const QString& name, bool folder = false)
    {
        SyncAction a;
        a.setActionType(type);
        a.setStatus(SyncAction::STATUS_TODO);
        a.setLocalDir(root);
        a.setPath(QStringLiteral("docs"));
        a.setName(name);
        a.setObjectType(folder ? QStringLiteral("d") : QStringLiteral("f"));
        a.setObjectId(QString::number(server.idOf("docs/" + name)));
        return a;
    }

    // Runs one action and sets *called when the callback runs or when bytes were counted as used.
    // It does not reset *called, so the caller starts with false. The callback keeps the pointer,
    // so the bool must live until held answers are released.
    Outcome execute(SyncAction& a, bool* called)
    {
        SyncRequester::Reply reply;
        qint64 usedBytes = 0;
        const Outcome outcome = executor->execute(
            a, [called](SyncAction*, const SyncRequester::Reply&) { *called = true; }, reply,
            usedBytes);
        if (usedBytes != 0)
            *called = true;
        return outcome;
    }

    // Members are built in this order and destroyed in reverse. The folder comes first, because
    // root is made from its path, and so it is removed last.
    QTemporaryDir dir;
    QString root;
    FakeFilesafe server;
    SyncSetting setting;
    FilesafeTO filesafe;
    const SyncState empty { QHash<QString, FsObject>() };
    std::unique_ptr<SyncState> remote;
    ExcludePatterns excludes;
    ProgressInfo progress;
    // Built from root, so it has to stay declared below it.
    LocalFileSystem fs { root };
    // Declared last, so that it is destroyed before the file system, server and states it was
    // built with.
    std::unique_ptr<SyncActionExecutor> executor;
};

} // namespace

// The checks of one execution step that skip or deny an action before anything is done: the
// shown exclude list, the name length, the planned size and folder statuses, the quota and the
// safe's access letters. A checked action touches neither the local folder nor the server.
class TestSyncActionExecutor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { syncTestInitResources(); }

    // Each row gives an action, the access letters and the status set before execution, then the
    // state expected afterwards. The test derives the expected skipped() from the reasons column:
    // a row with an empty text expects false.
    void checksBeforeDispatch_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name"); // in the folder "docs"
        QTest::addColumn<QString>("access");
        QTest::addColumn<int>("planned"); // the status the plan gave
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reasons");
        QTest::addColumn<bool>("executed");

        using A = SyncAction;
        const QString all = QStringLiteral("crud");
        const int todo = A::STATUS_TODO;
        const QString none;

        // Skips: the shown exclude list (here "*.tmp") and the name length.
        QTest::newRow("exclude, download") << int(A::DownloadFile) << "a.tmp" << all << todo
                                           << int(A::WARN_EXCLUDED_BY_NAME) << "Download skipped"
                                           << "(X) skip (exclude)" << true;
        QTest::newRow("exclude, folder create")
            << int(A::CreateRemoteDir) << "b.tmp" << all << todo << int(A::WARN_EXCLUDED_BY_NAME)
            << "Create folder skipped"
            << "(X) skip (exclude)" << true;
        QTest::newRow("name size, upload") << int(A::UploadFile) << LongName << all << todo
                                           << int(A::WARN_FILE_NAME_TOO_LONG) << "Upload skipped"
                                           << "(X) skip (name size)" << true;
        QTest::newRow("name size, folder create")
            << int(A::CreateLocalDir) << LongName << all << todo << int(A::WARN_DIR_NAME_TOO_LONG)
            << "Create folder skipped"
            << "(X) skip (name size)" << true;
        QTest::newRow("name size, file move")
            << int(A::MoveRenameRemoteFile) << LongName << all << todo
            << int(A::WARN_FILE_NAME_TOO_LONG) << "Move file skipped"
            << "(X) skip (name size)" << true;
        // Both reasons are listed, joined by a comma, but the status and message are those of the
        // exclude check.
        QTest::newRow("exclude and name size")
            << int(A::DeleteRemoteDir) << LongName + ".tmp" << all << todo
            << int(A::WARN_EXCLUDED_BY_NAME) << "Delete folder skipped"
            << "(X) skip (exclude),(X) skip (name size)" << true;
        // A skip comes before the access letters.
        QTest::newRow("exclude before denial")
            << int(A::DeleteRemoteFile) << "a.tmp"
            << "cur" << todo << int(A::WARN_EXCLUDED_BY_NAME) << "Delete file skipped"
            << "(X) skip (exclude)" << true;

        // Denials by the safe's access letters (case-sensitive).
        QTest::newRow("download without r") << int(A::DownloadFile) << "a.txt"
                                            << "cud" << todo << int(A::ERR_FILE_DOWNLOAD_DENIED)
                                            << "Download denied" << none << true;
        QTest::newRow("download with R only") << int(A::DownloadFile) << "a.txt"
                                              << "cuRd" << todo << int(A::ERR_FILE_DOWNLOAD_DENIED)
                                              << "Download denied" << none << true;
        // The planned conflict status does not survive: the denial replaces it.
        QTest::newRow("conflict copy without r")
            << int(A::BackupDownloadFile) << "a.txt"
            << "cud" << int(A::ERR_FILE_ATTR_CONFLICT) << int(A::ERR_FILE_DOWNLOAD_DENIED)
            << "Download denied" << none << true;
        QTest::newRow("upload without c")
            << int(A::UploadFile) << "a.txt"
            << "urd" << todo << int(A::ERR_FILE_UPLOAD_DENIED) << "Upload denied" << none << true;
        QTest::newRow("update without u")
            << int(A::UpdateRemoteFile) << "a.txt"
            << "crd" << todo << int(A::ERR_FILE_UPLOAD_DENIED) << "Upload denied" << none << true;
        QTest::newRow("remote file delete without d")
            << int(A::DeleteRemoteFile) << "a.txt"
            << "cur" << todo << int(A::ERR_REMOTE_FILE_DELETE_DENIED) << "Delete file denied"
            << none << true;
        QTest::newRow("remote folder create without c")
            << int(A::CreateRemoteDir) << "new"
            << "urd" << todo << int(A::ERR_REMOTE_DIR_CREATE_DENIED) << "Create folder denied"
            << none << true;
        QTest::newRow("remote folder delete without d")
            << int(A::DeleteRemoteDir) << "sub"
            << "cur" << todo << int(A::ERR_REMOTE_DIR_DELETE_DENIED) << "Delete folder denied"
            << none << true;
        // A folder move needs both d and c, and each missing letter gives its own message under
        // the same status.
        QTest::newRow("folder move without d") << int(A::MoveRenameRemoteDir) << "sub"
                                               << "cur" << todo << int(A::ERR_REMOTE_MOVE_DENIED)
                                               << "Delete folder denied" << none << true;
        QTest::newRow("folder move without c") << int(A::MoveRenameRemoteDir) << "sub"
                                               << "urd" << todo << int(A::ERR_REMOTE_MOVE_DENIED)
                                               << "Create folder denied" << none << true;
        QTest::newRow("file move without d") << int(A::MoveRenameRemoteFile) << "a.txt"
                                             << "cur" << todo << int(A::ERR_REMOTE_MOVE_DENIED)
                                             << "Delete file denied" << none << true;
        QTest::newRow("file move without c") << int(A::MoveRenameRemoteFile) << "a.txt"
                                             << "urd" << todo << int(A::ERR_REMOTE_MOVE_DENIED)
                                             << "Create file denied" << none << true;
        // With both letters missing the message is the one for d, so that denial takes precedence
        // over the one for c.
        QTest::newRow("file move with neither") << int(A::MoveRenameRemoteFile) << "a.txt"
                                                << "ur" << todo << int(A::ERR_REMOTE_MOVE_DENIED)
                                                << "Delete file denied" << none << true;

        // Statuses of the decision and the plan checks.
        QTest::newRow("upload into a removed folder")
            << int(A::UploadFile) << "a.txt" << all << int(A::ERR_PARENT_DIR_MISSING)
            << int(A::ERR_PARENT_DIR_MISSING) << "Upload to a folder removed on the remote side"
            << "Upload to a folder removed on the remote side" << true;
        // The refusal comes from the planned status: the local file holds only the five bytes
        // "local".
        QTest::newRow("upload too big")
            << int(A::UploadFile) << "a.txt" << all << int(A::WARN_FILE_TOO_BIG)
            << int(A::WARN_FILE_TOO_BIG) << "Upload skipped"
            << "(S) skip (file size)" << true;
        // Here too only the status says empty; the server's file holds the six bytes "remote".
        QTest::newRow("empty download")
            << int(A::DownloadFile) << "a.txt" << all << int(A::WARN_FILE_EMPTY)
            << int(A::WARN_FILE_EMPTY) << "Download skipped"
            << "(S) skip (file size)" << true;
        // The one row that leaves executed() false and the message empty; the reason text alone
        // tells of the quota.
        QTest::newRow("over quota")
            << int(A::UploadFile) << "a.txt" << all << int(A::ERR_QUOTA_EXCEEDED)
            << int(A::ERR_QUOTA_EXCEEDED) << none << "Quota exceeded" << false;
    }

    void checksBeforeDispatch()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QFETCH(QString, access);
        QFETCH(int, planned);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, reasons);
        QFETCH(bool, executed);

        Bed bed(access, ExcludePatterns({ QRegularExpression("^.*\\.tmp$") }));
        // The object type has to fit the action type, so the folder actions among the rows are
        // named here; the rest are built as files.
        const bool folder = type == SyncAction::CreateRemoteDir
            || type == SyncAction::CreateLocalDir || type == SyncAction::DeleteRemoteDir
            || type == SyncAction::MoveRenameRemoteDir;
        SyncAction action = bed.action(SyncAction::ActionType(type), name, folder);
        action.setStatus(SyncAction::ActionStatus(planned));
        // Gives the move rows a source, "docs/sub/" plus the same name. The other rows carry it
        // too.
        action.setOldPath(QStringLiteral("docs/sub"));
        action.setOldName(name);

        const QStringList localBefore = tree(bed.root);
        const QMap<QString, QByteArray> remoteBefore = bed.server.files();
        const QStringList foldersBefore = bed.server.folders();
        bool called = false;
        // Skips end as Failed just as denials do; status, message and reasons tell them apart.
        QCOMPARE(bed.execute(action, &called), Outcome::Failed);
        QCOMPARE(int(action.status()), status);
        QCOMPARE(action.execErrorMsg(), message);
        QCOMPARE(action.reasons(), reasons);
        QCOMPARE(action.executed(), executed);
        QVERIFY(!action.requested());
        QCOMPARE(action.skipped(), !reasons.isEmpty());
        // Nothing was done anywhere.
        QVERIFY(!called);
        QCOMPARE(bed.server.records().size(), 0);
        QCOMPARE(tree(bed.root), localBefore);
        QCOMPARE(bed.server.files(), remoteBefore);
        QCOMPARE(bed.server.folders(), foldersBefore);
    }

    // The letter an update of a remote file needs is "u", not "c": with "u" alone it is sent.
    void updateNeedsUpdateLetterOnly()
    {
        Bed bed(QStringLiteral("u"));
        SyncAction action = bed.action(SyncAction::UpdateRemoteFile, QStringLiteral("a.txt"));
        bool called = false;
        QCOMPARE(bed.execute(action, &called), Outcome::Sent);
        // The call is already recorded at the server while its answer is still held.
        QCOMPARE(bed.server.callCount(FakeFilesafe::Upload), 1);
        QVERIFY(action.requested());
        // Delivers the held answer. The bool that the callback writes to is still alive here,
        // which it has to be.
        bed.server.releaseAll();
        QVERIFY(called);
        QCOMPARE(bed.server.files().value("docs/a.txt"), QByteArray("local"));
    }
};

// Supplies a main with a QCoreApplication and no GUI. The .moc include below is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSyncActionExecutor)
#include "tst_syncactionexecutor.moc"
