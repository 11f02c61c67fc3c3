// A test tool: one sync of one safe in a process of its own, so that tests can kill it at any
// point. It opens the database, sets up the server session against the given server and runs
// the analysis and the execution of the safe of one sync setting.
//
//   syncdriver DBFILE SETTINGID BASEURL SESSIONID XSRFTOKEN TRANSPORTKEY [--analyze-only]
//       [--hold-before-commit N | --hold-after-commit N | --hold-at-action |
//        --cut-after-commit N | --cut-after-placed NAME] [--count-analysis] [--no-space-reserve]
//       [--sync-whole | --sync-each]
//
// Prints (on stdout; the log goes to stderr) "planned <action> <path>" per planned action,
// "executing" when the execution starts, "failed <action> <path>: <message> [<details>]" per
// action that failed and, after them, "done <total> <done> <failed>"; at its end "state
// commits <n>" (the state commits below, of the execution; with --count-analysis of the whole
// run, the analysis's records of what it found in place included). Exit codes:
// 0 success (--analyze-only: the analysis succeeded), 1 actions failed, 2 the analysis failed, 3
// the sync failed, 4 bad arguments or set-up.
//
// The hold options stop the process at a point of its progress that a test picked, so that it
// can be killed exactly there. A hold prints "holding <what>" and then waits for a line on stdin
// (or its end) before it goes on.
//   --hold-before-commit N  in the N-th state commit (one that changes the stored state of the
//                           synced objects) of the database connection after the execution
//                           started, before it is written ("holding before state commit N")
//   --hold-after-commit N   right after the N-th such commit is written ("holding after state
//                           commit N")
//   --hold-at-action        after the plan, prints "reported <M>" (the planned actions whose
//                           execution is reported one by one) and reads K (1..M) from stdin; holds
//                           when the K-th of them has been reported ("holding at action K <action>
//                           <path>")
//
// --no-space-reserve: the free space that the engine keeps on a volume is not kept (for a small
// file system of a test's own); what the files need must still fit.
//
// --sync-whole, --sync-each: every file system is taken as one that one syncfs makes durable as
// a whole, or as one synced entry by entry, whatever its kind.
//
// A power cut: --cut-after-commit N shuts down the file system of the synced folder (an ext4
// file system, without writing its journal out) right after the N-th state commit is written,
// prints "cut after state commit N" and kills itself with SIGKILL; when the file system cannot
// be shut down it prints "cut failed <error>" and exits with 5. --cut-after-placed NAME does the
// same right after the download of NAME (a path in the synced folder) has been put in place on
// its own and its folder synced, before anything later syncs the file system ("cut after
// placed NAME").

#include "../../common/powercut.h"

#include "core/fileutil.h"
#include "core/orbresources.h"
#include "core/storageutil.h"
#include "crypto/downloadfile.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"
#include "sync/isyncher.h"
#include "sync/syncactionexecutor.h"
#include "sync/syncherfactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStorageInfo>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <utility>

namespace {

// Waits for a line on stdin (or its end): a hold that the test ends by killing the process.
void hold(QTextStream& out, const QString& what)
{
    out << "holding " << what << Qt::endl;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') { }
}

// Cuts the power of the synced folder's file system and ends the process at once: nothing of
// it runs between the cut and its end.
[[noreturn]] void cutPower(QTextStream& out, const QByteArray& folder, const QString& after)
{
    if (const int error = PowerCut::cut(folder.constData())) {
        out << "cut failed " << std::strerror(error) << Qt::endl;
        std::_Exit(5);
    }
    out << "cut after " << after << Qt::endl;
    std::raise(SIGKILL);
    std::_Exit(9);
}

// The state commits of the driver's connection (those that change rows of fs_object, the
// stored state of the synced objects), counted from the start of the execution.
struct CommitHolds
{
    QTextStream* out = nullptr;
    bool counting = false;
    int before = 0; // hold in this state commit, before it is written (0: never)
    int after = 0; // hold once this state commit is written (0: never)
    int cut = 0; // cut the power once this state commit is written (0: never)
    QByteArray folder; // the synced folder, on the file system that the cut shuts down
    bool stateChanged = false; // the open transaction changed the state
    bool stateCommitted = false; // the commit that was just written was a state commit
    int begun = 0;
    int written = 0;
};

// SQLite calls it for every row that a statement of the connection changes.
void onRowChange(void* context, int, const char*, const char* table, sqlite3_int64)
{
    if (qstrcmp(table, "fs_object") == 0)
        static_cast<CommitHolds*>(context)->stateChanged = true;
}

// SQLite calls it in every commit of the connection, before the commit is written.
int onCommit(void* context)
{
    auto* holds = static_cast<CommitHolds*>(context);
    holds->stateCommitted = std::exchange(holds->stateChanged, false) && holds->counting;
    if (holds->stateCommitted && ++holds->begun == holds->before)
        hold(*holds->out, QStringLiteral("before state commit %1").arg(holds->begun));
    return 0; // the commit goes on
}

void onRollback(void* context)
{
    auto* holds = static_cast<CommitHolds*>(context);
    holds->stateChanged = false;
    holds->stateCommitted = false;
}

// SQLite calls it (in WAL mode) after every commit of the connection has been written. It
// replaces the connection's default hook, whose automatic checkpoint it does itself.
int onWalCommit(void* context, sqlite3* connection, const char* name, int frames)
{
    auto* holds = static_cast<CommitHolds*>(context);
    if (frames >= 1000)
        sqlite3_wal_checkpoint_v2(connection, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (!std::exchange(holds->stateCommitted, false))
        return SQLITE_OK;
    ++holds->written;
    if (holds->written == holds->after)
        hold(*holds->out, QStringLiteral("after state commit %1").arg(holds->written));
    if (holds->written == holds->cut)
        cutPower(*holds->out, holds->folder, QStringLiteral("state commit %1").arg(holds->written));
    return SQLITE_OK;
}

sqlite3* sqliteHandle(const QString& connectionName)
{
    const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// The value after option name in args (0 when absent or not a positive number).
int optionValue(const QStringList& args, const QString& name)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? qMax(0, args.at(at + 1).toInt()) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 7) {
        std::fprintf(stderr,
            "usage: syncdriver DBFILE SETTINGID BASEURL SESSIONID XSRFTOKEN TRANSPORTKEY "
            "[--analyze-only]\n");
        return 4;
    }
    const bool analyzeOnly = args.contains(QStringLiteral("--analyze-only"));
    const bool holdAtAction = args.contains(QStringLiteral("--hold-at-action"));
    CommitHolds commits;
    commits.before = optionValue(args, QStringLiteral("--hold-before-commit"));
    commits.after = optionValue(args, QStringLiteral("--hold-after-commit"));
    commits.cut = optionValue(args, QStringLiteral("--cut-after-commit"));
    commits.counting = args.contains(QStringLiteral("--count-analysis"));
    const qsizetype placedAt = args.indexOf(QStringLiteral("--cut-after-placed"));
    const QString cutPlaced
        = placedAt > 0 && placedAt + 1 < args.size() ? args.at(placedAt + 1) : QString();
    OrbResources::init();
    if (args.contains(QStringLiteral("--sync-whole"))
        || args.contains(QStringLiteral("--sync-each"))) {
        const bool whole = args.contains(QStringLiteral("--sync-whole"));
        FileUtil::setSyncsWholeFileSystem([whole](int) { return whole; });
    }
    if (args.contains(QStringLiteral("--no-space-reserve"))) {
        StorageUtil::setAvailableBytesProvider([](const QString& path) {
            QStorageInfo volume(path);
            volume.refresh();
            return volume.bytesAvailable() + StorageUtil::RESERVE_BYTES;
        });
    }

    OrbDatabase db(QStringLiteral("syncdriver"), args.at(1));
    if (!db.init()) {
        std::fprintf(stderr, "syncdriver: the database does not open\n");
        return 4;
    }
    OrbSession* session = OrbSession::instance();
    ServerInfo info("LT", "test", "gateway", args.at(3), "", true);
    session->setServer(&info);
    session->setupSession(args.at(4), args.at(5), args.at(6));
    UserDao users(&db);
    bool created = false;
    const User user = users.createOrUpdate(QStringLiteral("alice"), QStringLiteral("LT"), &created);
    if (user.id() <= 0) {
        std::fprintf(stderr, "syncdriver: no user\n");
        return 4;
    }
    session->setUser(user);

    FileSafeDao safes(&db, nullptr);
    SyncSettingsDao settings(&db);
    FileObjectDao objects(&db);
    SyncHistoryDao history(&db);
    const SyncSetting setting = settings.get(args.at(2).toInt());
    if (setting.settingId() <= 0) {
        std::fprintf(stderr, "syncdriver: no sync setting %s\n", qPrintable(args.at(2)));
        return 4;
    }
    FilesafeRI facade(session);
    SyncherFactory factory;
    ISyncher* engine
        = factory.createSyncher(&objects, &history, &safes, &facade, &settings, nullptr);

    QTextStream out(stdout);
    commits.out = &out;
    commits.folder = QFile::encodeName(setting.localDir());
    sqlite3* connection = sqliteHandle(db.connectionName());
    if (!connection) {
        std::fprintf(stderr, "syncdriver: no SQLite handle for the commit holds\n");
        return 4;
    }
    if (!cutPlaced.isEmpty()) {
        // A download put in place on its own has its folder synced right after its rename.
        const QFileInfo placed(QDir(setting.localDir()).filePath(cutPlaced));
        DownloadFile::setFolderSync([placed, &out, &commits](const QString& folder) {
            const int error = FileUtil::syncFolderAt(folder);
            if (!error && QFileInfo(folder).absoluteFilePath() == placed.absolutePath()
                && QFileInfo::exists(placed.absoluteFilePath()))
                cutPower(out, commits.folder, "placed " + placed.fileName());
            return error;
        });
    }
    sqlite3_update_hook(connection, onRowChange, &commits);
    sqlite3_commit_hook(connection, onCommit, &commits);
    sqlite3_rollback_hook(connection, onRollback, &commits);
    sqlite3_wal_hook(connection, onWalCommit, &commits);
    int exitCode = 0;
    int holdAt = 0; // --hold-at-action: the reported action to hold at
    int reported = 0;
    QObject::connect(engine, &ISyncher::syncAnalyzed,
        [&](bool ok, const QString& msg, const QList<SyncAction>& plan) {
            if (!ok) {
                out << "analysis failed " << msg << Qt::endl;
                app.exit(2);
                return;
            }
            int toReport = 0;
            for (const SyncAction& a : plan) {
                if (a.actionType() != SyncAction::NoAction || a.statusIsWarn() || a.statusIsError())
                    out << "planned " << a.actionName(true) << ' ' << a.fullPath() << Qt::endl;
                if (SyncActionExecutor::needsExecution(a))
                    ++toReport;
            }
            if (analyzeOnly) {
                app.exit(0);
                return;
            }
            if (holdAtAction) {
                out << "reported " << toReport << Qt::endl;
                char line[32] = {};
                holdAt = std::fgets(line, sizeof line, stdin) ? std::atoi(line) : 0;
            }
            QTimer::singleShot(0, engine, [engine, plan, &out, &commits] {
                out << "executing" << Qt::endl;
                commits.counting = true;
                engine->syncExecute(plan);
            });
        });
    QObject::connect(
        engine, &ISyncher::syncExecutedOne, [&](bool ok, const QString& msg, const SyncAction& a) {
            if (!ok)
                out << "failed " << a.actionName(true) << ' ' << a.fullPath() << ": " << msg << " ["
                    << a.details() << ']' << Qt::endl;
            if (++reported == holdAt)
                hold(out,
                    QStringLiteral("at action %1 %2 %3")
                        .arg(reported)
                        .arg(a.actionName(true), a.fullPath()));
        });
    QObject::connect(engine, &ISyncher::syncExecutedAll,
        [&](int total, int done, int failed, const QList<SyncAction*>&, qint64) {
            out << "done " << total << ' ' << done << ' ' << failed << Qt::endl;
            app.exit(failed > 0 ? 1 : 0);
        });
    QObject::connect(engine, &ISyncher::syncFailed, [&](ErrorCode code) {
        out << "sync failed " << int(code) << Qt::endl;
        app.exit(3);
    });
    engine->syncAnalyze(setting);
    exitCode = app.exec();
    delete engine;
    out << "state commits " << commits.written << Qt::endl;
    OrbSession::destroyInstance();
    return exitCode;
}
