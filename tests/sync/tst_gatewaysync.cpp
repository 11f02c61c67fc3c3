/*
 * Drives whole syncs from a QtTest main thread and compares three views of the result: the local
 * folder, the gateway's tree and the stored records. init builds a fresh folder, safe, database
 * and facade for every test; a test then sets up both sides, calls sync, lets applyChanges edit
 * either side from a small text script, and syncs again. sync turns the engine's signals into a
 * plain Run value by spinning the event loop until an answer, a failure or a deadline.
 * verifyConverged is the closing check and itself runs one more analysis, so it has to come after
 * the executed sync it judges.
 */
#include "gatewaysafe.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"
#include "sync/isyncher.h"
#include "sync/localfilesystem.h"
#include "sync/syncher.h"
#include "sync/syncherfactory.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Whole syncs of one safe through the real facade against the local test gateway: real stores
// in a temporary database and a real temporary local folder. The remote side is read through
// the gateway's control API, independent of the facade.
namespace {

// Fixed time for the files of the base tree. applyChanges stamps its edits ten seconds later, so a
// written file differs from its first version in time, however fast the test runs.
const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// Sets a file's modification time and returns false when the open or the change fails.
// QFile::setFileTime needs an open file, and ReadWrite opens it without truncating, so the content
// stays. ReadWrite would also create a missing file, so call this after writing.
bool setMtime(const QString& path, const QDateTime& time)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.setFileTime(time, QFileDevice::FileModificationTime);
}

// A conflict copy's name with the machine and the day left out.
QString neutral(QString entry)
{
    // Matches only the bracketed part with a host name and an optional number, and is compiled
    // once. "f(mymac's conflicted copy 2026-03-05).txt" becomes "f(CONFLICT).txt", and the same
    // name with " 1" before the bracket gives the same result, so expected trees depend on neither
    // machine nor day.
    static const QRegularExpression copy(
        QStringLiteral("\\([^()]*'s conflicted copy \\d{4}-\\d{2}-\\d{2}( \\d+)?\\)"));
    return entry.replace(copy, QStringLiteral("(CONFLICT)"));
}

// Turns a callback-style call into a blocking one: start receives the callback and must begin the
// request, then the loop runs until the callback has stored a result. T appears only in the return
// type and the callback, so callers have to name it, as in await<Nothing>.
template <typename T, typename Start> Result<T> await(Start start)
{
    // Shared with the callback, because an answer may arrive after the deadline when this function
    // has already returned. The callback's own reference keeps the slot alive, where a captured
    // local would be written after its end.
    auto result = std::make_shared<std::optional<Result<T>>>();
    start(Callback<T>([result](const Result<T>& r) { *result = r; }));
    QDeadlineTimer deadline(20000);
    while (!result->has_value() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // The outer optional tells "no answer yet" from an answered failure. A real failure is passed
    // through with its own code, and only silence for 20 seconds becomes EC_TIMEOUT.
    return result->has_value() ? **result
                               : Result<T>::failure(EC_TIMEOUT, QStringLiteral("no answer"));
}

} // namespace

// Holds the state one test needs; init replaces it and cleanup tears it down, while the gateway
// and the temporary folder serve the whole run. The helpers use QVERIFY and QFAIL, which return
// only from the helper itself, so a test that depends on a helper's effect checks
// currentTestFailed before going on.
class TestGatewaySync : public QObject
{
    Q_OBJECT

    GatewayFixture gateway;
    // Set once in initTestCase and read in init, so each test reports a gateway that did not
    // start, together with its error text.
    bool gatewayUp = false;
    QTemporaryDir tmp;
    // Kept with a trailing slash, as is trashDir: the code appends relative paths to both by plain
    // concatenation.
    QString localDir;
    QString trashDir;
    // Owned by hand, and passed as a raw pointer to the four data access objects below. They have
    // to go before it, which is the order cleanup keeps.
    OrbDatabase* db = nullptr;
    std::unique_ptr<FilesafeRI> facade;
    std::unique_ptr<FileSafeDao> safes;
    std::unique_ptr<SyncSettingsDao> settings;
    std::unique_ptr<FileObjectDao> objects;
    std::unique_ptr<SyncHistoryDao> history;
    GatewaySafe::Safe safe;
    SyncSetting setting;
    // Numbers the folders, the safe and the database of each test, so that tests sharing one
    // gateway and one temporary folder do not meet each other's leftovers.
    int round = 0;

    // What one sync reported, collected from the engine's signals. analyzed says that an answer
    // came and ok what it was, so a refused sync has analyzed true and ok false, with the reason
    // in message and executed still false.
    struct Run
    {
        bool analyzed = false;
        bool ok = false;
        QString message;
        QList<SyncAction> plan;
        bool executed = false;
        QList<ErrorCode> failures;
        QStringList failedActions;
        QHash<QString, int> statuses; // of every executed action, by path
    };

    // One sync by an engine of the factory: the analysis and, when asked, the execution.
    Run sync(bool execute = true)
    {
        SyncherFactory factory;
        // A QPointer turns null when the engine is destroyed. The wait loops spin events during
        // which that could happen, so they test it on each turn instead of using a dangling
        // pointer.
        QPointer<ISyncher> e(factory.createSyncher(
            objects.get(), history.get(), safes.get(), facade.get(), settings.get(), nullptr));
        if (auto* engine = qobject_cast<Syncher*>(e.data())) {
            // Swaps in a file system whose trash is a plain rename into this test's trash folder.
            // Tests can then look at what was thrown away, and nothing reaches the desktop's real
            // trash.
            engine->setFileSystemFactory([this](const QString& root) {
                return std::make_unique<LocalFileSystem>(root, [this](const QString& path) {
                    // One counter for all syncs of the process, so a trashed entry gets a number
                    // as its whole name and two entries of the same name cannot collide.
                    static int n = 0;
                    return QFile::rename(path, trashDir + QString::number(++n));
                });
            });
        }
        Run run;
        // The slots write into the local run by reference. That holds because the engine is
        // deleted before run is returned. They are connected before syncAnalyze so that a signal
        // emitted during that call is not lost.
        connect(e, &ISyncher::syncAnalyzed, this,
            [&](bool ok, const QString& message, const QList<SyncAction>& plan) {
                run.analyzed = true;
                run.ok = ok;
                run.message = message;
                run.plan = plan;
            });
        connect(e, &ISyncher::syncFailed, this, [&](ErrorCode code) { run.failures << code; });
        connect(e, &ISyncher::syncExecutedOne, this,
            [&](bool ok, const QString& msg, const SyncAction& a) {
                // Keyed by path, so when two actions of one sync share a path, the later one
                // replaces the status of the earlier.
                run.statuses.insert(a.fullPath(), int(a.status()));
                // The text starts with the action's name, as in "Name path: message". The
                // scenarios test relies on that prefix to sort out conflict reports.
                if (!ok)
                    run.failedActions << a.actionName(true) + QLatin1Char(' ') + a.fullPath()
                            + QStringLiteral(": ") + msg;
            });
        connect(e, &ISyncher::syncExecutedAll, this,
            [&](int, int, int, const QList<SyncAction*>&, qint64) { run.executed = true; });
        e->syncAnalyze(setting);
        // One budget of 30 seconds for analysis and execution together; the second loop goes on
        // with what the first left over.
        QDeadlineTimer deadline(30000);
        while (!run.analyzed && run.failures.isEmpty() && !deadline.hasExpired() && e)
            QCoreApplication::processEvents(
                QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // A refused analysis is never executed, even when the caller asked for it. This is why the
        // tests of refusals may call plain sync() and still find executed false.
        if (execute && run.analyzed && run.ok && e) {
            e->syncExecute(run.plan);
            while (!run.executed && run.failures.isEmpty() && !deadline.hasExpired() && e)
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        // Delivers what is still queued while run and the engine exist. After the delete, objects
        // waiting for a deferred deletion are flushed too, so nothing of this sync runs into the
        // next one.
        QCoreApplication::processEvents();
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return run;
    }

    // Names the actions that matter in a plan. An action of type NoAction is left out unless it
    // carries a warning or an error, so an empty list means that the sync had nothing to do and
    // nothing to report.
    static QStringList planned(const Run& run)
    {
        QStringList out;
        for (const SyncAction& a : run.plan) {
            if (a.actionType() != SyncAction::NoAction || a.statusIsWarn() || a.statusIsError())
                out << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
        }
        return out;
    }

    QStringList storedPaths() const { return SyncTest::storedPaths(*objects, setting); }
    static QStringList withoutContent(const QStringList& tree)
    {
        return SyncTest::withoutContent(tree);
    }

    // local (conflict copies aside) == remote == stored, and a further sync plans nothing.
    void verifyConverged()
    {
        // Conflict copies stay on the local side only, so they are taken out before the
        // comparison. The filter looks at the whole "path=content" entry, so test contents should
        // not hold the words "conflicted copy".
        QStringList local = GatewaySafe::localTree(localDir);
        local.removeIf(
            [](const QString& entry) { return entry.contains(QLatin1String("conflicted copy")); });
        QCOMPARE(local, GatewaySafe::remoteTree(gateway, safe.safeId));
        QCOMPARE(storedPaths(), withoutContent(local));
        // Analysis only: executing here would repair a difference instead of showing it.
        const Run again = sync(false);
        QVERIFY(again.analyzed && again.ok);
        QCOMPARE(planned(again), QStringList());
    }

    void putRemote(const QString& path, const QByteArray& content, const QDateTime& time)
    {
        // Writes through the control API, not the facade, so the change looks like one made by
        // another client. The API wants a path with a leading slash and the content as base64
        // text; a positive id in the answer is the proof that the file was stored.
        const QJsonObject node = gateway.control("POST", "/files",
            QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + path },
                { "contentBase64", QString::fromLatin1(content.toBase64()) },
                { "uploadDate", time.toUTC().toString(Qt::ISODateWithMs) } });
        QVERIFY2(node.value("id").toInteger() > 0, qPrintable(path));
    }

    // Moves a remote object to the trash through the facade.
    void trashRemote(const QString& path)
    {
        const qint64 id = GatewaySafe::remoteId(gateway, safe.safeId, path);
        QVERIFY2(id > 0, qPrintable(path));
        const QString s = QString::number(safe.safeId);
        const QString root = QString::number(safe.rootFolderId);
        const QString trash = QString::number(safe.trashRootFolderId);
        // The tree writes folders with a trailing slash, so "d/" is found for the folder d while a
        // file "f.txt" has no such entry. The two kinds need different facade calls.
        const bool isDir = GatewaySafe::remoteTree(gateway, safe.safeId, false)
                               .contains(path + QLatin1Char('/'));
        // The lambda may capture locals by reference because await calls it at once, before it
        // starts waiting. Its parameter is generic so that it takes whatever callback type await
        // builds.
        const Result<Nothing> r = await<Nothing>([&](auto cb) {
            if (isDir)
                facade->deleteDir(QString::number(id), s, "TEAMSAFE", root, trash, true, cb);
            else
                facade->deleteFile(QString::number(id), s, "TEAMSAFE", root, trash, cb);
        });
        QVERIFY2(r, qPrintable(r.message));
    }

    // Runs a small script, one change per string: L is the local side and R the remote one, +
    // writes, - deletes, D makes a folder, and LM renames from one path to another. Changes run in
    // the given order, so a folder needed by a later move has to come first.
    void applyChanges(const QStringList& changes)
    {
        const QDateTime later = BASE.addSecs(10);
        for (const QString& change : changes) {
            const QStringList p = change.split(QLatin1Char(' '));
            const QString& op = p.at(0);
            // A written file's path runs to its content, the last word, and may hold blanks.
            const bool written = op == QLatin1String("L+") || op == QLatin1String("R+");
            // For "L+ f(mymac's conflicted copy 2026-03-05).txt abc" the split gives six words:
            // words two to five are joined again to the path and the sixth is the content. The
            // other operations take single words, so their paths cannot hold blanks, and no
            // written content can.
            const QString target
                = written ? p.mid(1, p.size() - 2).join(QLatin1Char(' ')) : p.at(1);
            const QString local = localDir + target;
            if (op == QLatin1String("L+")) {
                QVERIFY(SyncTest::writeFile(local, p.last().toUtf8()));
                QVERIFY(setMtime(local, later));
            } else if (op == QLatin1String("L-")) {
                // A local deletion goes straight to the disk and not to the trash folder, so
                // whatever is found in trashDir was put there by the engine.
                QVERIFY(QFileInfo(local).isDir() ? QDir(local).removeRecursively()
                                                 : QFile::remove(local));
            } else if (op == QLatin1String("LD")) {
                QVERIFY(QDir().mkpath(local));
            } else if (op == QLatin1String("LM")) {
                QVERIFY(QDir().rename(local, localDir + p.at(2)));
            } else if (op == QLatin1String("R+")) {
                putRemote(target, p.last().toUtf8(), later);
            } else if (op == QLatin1String("R-")) {
                trashRemote(target);
            } else if (op == QLatin1String("RD")) {
                gateway.control("POST", "/folders",
                    QJsonObject {
                        { "safeId", safe.safeId }, { "path", QLatin1Char('/') + target } });
            } else {
                // An unknown operation fails the test instead of being skipped, since a mistyped
                // row would otherwise test nothing.
                QFAIL(qPrintable(change));
            }
        }
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        gatewayUp = gateway.startTrusted();
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL(qPrintable("the local test gateway is not running: " + gateway.errorText()));
        // Advanced before any name is built, so the folder, safe and database of one test carry
        // the same number, for example local3/, Team3 and orb3.db3.
        ++round;
        localDir = tmp.filePath(QStringLiteral("local%1/").arg(round));
        trashDir = tmp.filePath(QStringLiteral("trash%1/").arg(round));
        QVERIFY(QDir().mkpath(localDir));
        QVERIFY(QDir().mkpath(trashDir));
        const QJsonObject web = gateway.freshWebSession("alice");
        facade = std::make_unique<FilesafeRI>(gateway.threadSession(web));
        safe = GatewaySafe::create(gateway, QStringLiteral("Team%1").arg(round));
        QVERIFY(safe.safeId > 0);
        db = new OrbDatabase(QStringLiteral("gateway%1").arg(round),
            tmp.filePath(QStringLiteral("orb%1.db3").arg(round)));
        QVERIFY(db->init());
        // Needs the initialised database and the safe already made on the gateway, and yields the
        // setting that ties that safe to localDir. Its id is what later reads from the database go
        // by.
        setting = GatewaySafe::addToDatabase(db, safe, localDir);
        QVERIFY(setting.settingId() > 0);
        safes = std::make_unique<FileSafeDao>(db, nullptr);
        settings = std::make_unique<SyncSettingsDao>(db);
        objects = std::make_unique<FileObjectDao>(db);
        history = std::make_unique<SyncHistoryDao>(db);
    }

    void cleanup()
    {
        // The data access objects and the facade go first, because the former were built on db and
        // must not outlive it.
        history.reset();
        objects.reset();
        settings.reset();
        safes.reset();
        facade.reset();
        delete db;
        db = nullptr;
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // The base tree (f.txt, d/, d/g.txt and a remote r.txt) after a first sync, then the
    // changes of a row on either side, the syncs it takes, and the converged local tree.
    void scenarios_data()
    {
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("tree");

        const QStringList base { "d/", "d/g.txt=g1", "f.txt=abc", "r.txt=remote" };
        // Sorts the expected tree so that rows can append to the base in any order; the check
        // compares the lists entry by entry.
        const auto row = [&](const char* name, const QStringList& changes, QStringList tree) {
            tree.sort();
            QTest::newRow(name) << changes << tree;
        };
        row("unchanged", {}, base);
        row("new local file", { "L+ n.txt new" }, base + QStringList { "n.txt=new" });
        row("new remote file", { "R+ n.txt new" }, base + QStringList { "n.txt=new" });
        // "longer" differs from "abc" in size as well as in time.
        row("changed locally", { "L+ f.txt longer" },
            { "d/", "d/g.txt=g1", "f.txt=longer", "r.txt=remote" });
        row("changed remotely", { "R+ d/g.txt longer" },
            { "d/", "d/g.txt=longer", "f.txt=abc", "r.txt=remote" });
        // Both sides write with the same time, so neither is newer. The server's version keeps the
        // name f.txt, and the local one survives in the copy.
        row("changed on both", { "L+ f.txt longer", "R+ f.txt longest" },
            { "d/", "d/g.txt=g1", "f(CONFLICT).txt=longer", "f.txt=longest", "r.txt=remote" });
        row("deleted locally", { "L- f.txt" }, { "d/", "d/g.txt=g1", "r.txt=remote" });
        row("deleted remotely", { "R- r.txt" }, { "d/", "d/g.txt=g1", "f.txt=abc" });
        row("folder deleted remotely", { "R- d" }, { "f.txt=abc", "r.txt=remote" });
        // The synced d/g.txt goes with the remote deletion, but d stays for the sake of the new
        // file and the new folder in it. As the converged check follows, d has to exist on the
        // server again.
        row("folder deleted remotely, new and changed local files in it",
            { "R- d", "L+ d/n.txt new", "LD d/e" },
            { "d/", "d/e/", "d/n.txt=new", "f.txt=abc", "r.txt=remote" });
        row("new local folders with files", { "LD e/h", "L+ e/x.txt x", "L+ e/h/y.txt y" },
            base + QStringList { "e/", "e/h/", "e/h/y.txt=y", "e/x.txt=x" });
        // what a download killed with its process leaves behind: removed by the next run
        row("leftover download temporary",
            { "L+ d/~$$tst_gatewaysync_Ab12Cd.tst_gatewaysync partial" }, base);
        // The empty folder e/k shows that folders come down on their own account and not merely as
        // parents of files.
        row("new remote folders with files", { "R+ e/x.txt x", "R+ e/h/y.txt y", "RD e/k" },
            base + QStringList { "e/", "e/h/", "e/h/y.txt=y", "e/k/", "e/x.txt=x" });
    }

    // The server's refusals reach the engine with their codes: each gives its action the
    // status the engine maps it to, and the next sync converges.
    void refusalsGiveTheirStatuses_data()
    {
        // Each row names the call to be refused, the code it is refused with, the edit that leads
        // to this call, and the status expected at path. After a rename or move, path is the new
        // one.
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("serverStatus");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("upload over the quota")
            << "uploadFile" << 10907 << QStringList { "L+ n.txt new" } << "n.txt"
            << int(SyncAction::ERR_QUOTA_EXCEEDED);
        QTest::newRow("upload without the module")
            << "uploadFile" << 10910 << QStringList { "L+ n.txt new" } << "n.txt"
            << int(SyncAction::ERR_NO_MODULE);
        QTest::newRow("upload to a destination not found")
            << "uploadFile" << 10911 << QStringList { "L+ d/n.txt new" } << "d/n.txt"
            << int(SyncAction::ERR_DEST_NOT_FOUND);
        QTest::newRow("file renamed onto a taken name (409)")
            << "updateFile" << 409 << QStringList { "LM f.txt h.txt" } << "h.txt"
            << int(SyncAction::ERR_FILE_ALREADY_EXISTS);
        QTest::newRow("file renamed onto a taken name (10909)")
            << "updateFile" << 10909 << QStringList { "LM f.txt h.txt" } << "h.txt"
            << int(SyncAction::ERR_FILE_ALREADY_EXISTS);
        QTest::newRow("folder renamed onto a taken name")
            << "updateFolder" << 409 << QStringList { "LM d e" } << "e"
            << int(SyncAction::ERR_DIR_ALREADY_EXISTS);
        // The folder e is made first, as the move needs a target. Its own upload is not refused,
        // so the move is the one failing action of the sync.
        QTest::newRow("file moved onto a taken name")
            << "moveFile" << 409 << QStringList { "LD e", "LM f.txt e/f.txt" } << "e/f.txt"
            << int(SyncAction::ERR_FILE_ALREADY_EXISTS);
    }

    // Brings a small tree in sync, edits it, and plants one refusal for the next matching call.
    // The sync that meets it has to finish, with the failure limited to one action, and the sync
    // after it has to succeed without help.
    void refusalsGiveTheirStatuses()
    {
        QFETCH(QString, call);
        QFETCH(int, serverStatus);
        QFETCH(QStringList, changes);
        QFETCH(QString, path);
        QFETCH(int, status);
        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(SyncTest::writeFile(localDir + "d/g.txt", "g1"));
        QVERIFY(setMtime(localDir + "f.txt", BASE));
        QVERIFY(setMtime(localDir + "d/g.txt", BASE));
        const Run first = sync();
        QVERIFY(first.executed);
        verifyConverged();

        applyChanges(changes);
        // Without this, a change that could not be made would show up as a confusing wrong status
        // further down.
        if (QTest::currentTestFailed())
            return;
        // Limited to one use, so the following sync makes the same call and gets through.
        gateway.addFault(
            QJsonObject { { "call", call }, { "times", 1 }, { "envelopeStatus", serverStatus } });
        const Run refused = sync();
        QVERIFY(refused.executed);
        // Checked on its own because value() gives 0 for a path that is absent, which would hide
        // that the action never ran.
        QVERIFY2(refused.statuses.contains(path),
            qPrintable(QStringList(refused.statuses.keys()).join(',')));
        QCOMPARE(refused.statuses.value(path), status);
        QCOMPARE(refused.failedActions.size(), 1);

        const Run again = sync();
        QVERIFY(again.executed);
        QVERIFY2(again.failedActions.isEmpty(), qPrintable(again.failedActions.join(", ")));
        verifyConverged();
    }

    // A listing the server refuses as not found: the safe is gone on the server, which the
    // analysis reports (and stores) instead of a failed listing.
    void listingOfAGoneSafeMarksItDeleted()
    {
        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(sync().executed);
        // Planted after a good first sync, so the safe was known and the refusal meets the listing
        // of the analysis below.
        gateway.addFault(QJsonObject {
            { "call", "getFoldersAndFiles" }, { "times", 1 }, { "envelopeStatus", 10904 } });
        const Run run = sync(false);
        QVERIFY(run.analyzed);
        QVERIFY(!run.ok);
        QCOMPARE(run.plan.size(), 1);
        QCOMPARE(run.plan.first().actionType(), SyncAction::Resolve);
        QCOMPARE(run.plan.first().status(), SyncAction::ERR_GET_FILESFE_OBJECTS);
        // Read back from the database, since the setting member is this test's own copy from init.
        // The local file has to outlive the loss of the safe, as the next check shows.
        QCOMPARE(settings->get(setting.settingId()).getRemoteState(), SyncSetting::Deleted);
        QVERIFY(QFile::exists(localDir + "f.txt"));
    }

    // Every file of a synced safe deleted on one side: the safe is refused and nothing changes
    // on either side. Doing what the refusal offers (deleting them on the other side too)
    // brings it in sync: the run ends without a failure, the records are gone, nothing is
    // deleted (folders and entries that are not synced stay), the next run plans nothing but
    // what it finds, and a file added later on either side syncs as usual.
    void emptiedSafeFollowsTheStepOfItsRefusal_data()
    {
        QTest::addColumn<QString>("first"); // the side emptied first
        QTest::addColumn<QStringList>("server"); // the deletions on the server
        QTest::addColumn<QStringList>("local"); // the deletions (and leftovers) locally
        QTest::addColumn<QString>("step"); // what the refusal offers
        QTest::addColumn<QStringList>("left"); // the local tree once in sync
        QTest::addColumn<QStringList>("leftRemote"); // the remote tree once in sync
        QTest::addColumn<QStringList>("next"); // what the next run plans
        QTest::addColumn<QString>("added"); // a file added at the end
        QTest::addColumn<QStringList>("end"); // the local tree at the end
        // Both lists remove the same two top entries, f.txt and the folder d with its file. Which
        // list is applied first decides which step the refusal has to offer.
        const QStringList server { "R- f.txt", "R- d" };
        const QStringList local { "L- f.txt", "L- d" };
        QTest::newRow("deleted on the server, then locally")
            << "server" << server << local
            << "If you deleted them on purpose, delete the local files too" << QStringList()
            << QStringList() << QStringList() << "R+ n.txt new" << QStringList { "n.txt=new" };
        QTest::newRow("deleted locally, then on the server")
            << "local" << server << local
            << "If you deleted them on purpose, delete them on the server too" << QStringList()
            << QStringList() << QStringList() << "L+ n.txt new" << QStringList { "n.txt=new" };
        const QString copy = QStringLiteral("f(mymac's conflicted copy 2026-03-05).txt");
        // The folder d remains on both sides and the copy on the local one, but neither counts as
        // a synced file. The records are emptied all the same, so the next run finds d on both
        // sides without a record and plans just to record it.
        QTest::newRow("deleted locally but a folder and a conflict copy, then on the server but "
                      "the folder")
            << "local" << QStringList { "R- f.txt", "R- d/g.txt" }
            << QStringList { "L- f.txt", "L- d/g.txt", "L+ " + copy + " abc" }
            << "If you deleted them on purpose, delete them on the server too"
            << QStringList { "d/", copy + "=abc" } << QStringList { "d/" }
            << QStringList { "UpdateSyncState[1] d" } << "L+ n.txt new"
            << QStringList { "d/", copy + "=abc", "n.txt=new" };
    }

    // Goes through four stages: sync, empty one side and be refused, empty the other side and be
    // in sync, then add a file. Each stage starts from the state the one before it left.
    void emptiedSafeFollowsTheStepOfItsRefusal()
    {
        QFETCH(QString, first);
        QFETCH(QStringList, server);
        QFETCH(QStringList, local);
        QFETCH(QString, step);
        QFETCH(QStringList, left);
        QFETCH(QStringList, leftRemote);
        QFETCH(QStringList, next);
        QFETCH(QString, added);
        QFETCH(QStringList, end);
        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(SyncTest::writeFile(localDir + "d/g.txt", "g1"));
        QVERIFY(sync().executed);
        verifyConverged();
        const QStringList synced = storedPaths();
        QCOMPARE(synced, QStringList({ "d/", "d/g.txt", "f.txt" }));
        applyChanges(first == QLatin1String("server") ? server : local);
        if (QTest::currentTestFailed())
            return;
        // Taken after the test's own deletions and before the sync, so the comparisons below show
        // what the refused sync itself did.
        const QStringList localBefore = GatewaySafe::localTree(localDir);
        const QStringList remoteBefore = GatewaySafe::remoteTree(gateway, safe.safeId);

        const Run refused = sync();
        QVERIFY(refused.failures.isEmpty());
        QVERIFY(refused.analyzed && !refused.ok && !refused.executed);
        QCOMPARE(refused.plan.size(), 1);
        QCOMPARE(refused.plan.first().actionType(), SyncAction::Resolve);
        QVERIFY2(refused.message.contains(step), qPrintable(refused.message));
        QCOMPARE(GatewaySafe::localTree(localDir), localBefore);
        QCOMPARE(GatewaySafe::remoteTree(gateway, safe.safeId), remoteBefore);
        QCOMPARE(storedPaths(), synced);

        applyChanges(first == QLatin1String("server") ? local : server);
        if (QTest::currentTestFailed())
            return;
        const Run inSync = sync();
        QVERIFY(inSync.failures.isEmpty());
        QVERIFY(inSync.analyzed && inSync.ok && inSync.executed);
        QVERIFY2(inSync.failedActions.isEmpty(), qPrintable(inSync.failedActions.join(", ")));
        QCOMPARE(storedPaths(), QStringList());
        QVERIFY(QFileInfo(localDir).isDir());
        QCOMPARE(GatewaySafe::localTree(localDir), left);
        QCOMPARE(GatewaySafe::remoteTree(gateway, safe.safeId), leftRemote);
        // Together with the unchanged trees this shows that the engine only dropped its records: a
        // deletion by the engine would have left an entry here.
        QVERIFY(QDir(trashDir).isEmpty());
        const Run again = sync(false);
        QVERIFY(again.analyzed && again.ok);
        QCOMPARE(planned(again), next);

        applyChanges({ added });
        if (QTest::currentTestFailed())
            return;
        const Run later = sync();
        QVERIFY(later.executed);
        QVERIFY2(later.failedActions.isEmpty(), qPrintable(later.failedActions.join(", ")));
        QCOMPARE(GatewaySafe::localTree(localDir), end);
        verifyConverged();
    }

    // Starts each row from the same synced tree. r.txt is put on the server alone, so the first
    // sync has to upload and download before the row's changes are made.
    void scenarios()
    {
        QFETCH(QStringList, changes);
        QFETCH(QStringList, tree);

        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(SyncTest::writeFile(localDir + "d/g.txt", "g1"));
        QVERIFY(setMtime(localDir + "f.txt", BASE));
        QVERIFY(setMtime(localDir + "d/g.txt", BASE));
        putRemote("r.txt", "remote", BASE);
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY2(first.failedActions.isEmpty(), qPrintable(first.failedActions.join(", ")));
        verifyConverged();

        applyChanges(changes);
        if (QTest::currentTestFailed())
            return;
        const Run run = sync();
        QVERIFY(run.executed);
        // A conflict is reported (auto-resolved with a copy), not an error of the run.
        QStringList failed = run.failedActions;
        // The report of a conflict comes through the same signal with ok false, so these entries
        // are dropped by their action name before asking for no failures.
        failed.removeIf(
            [](const QString& a) { return a.startsWith(QLatin1String("BackupDownloadFile")); });
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(", ")));
        QStringList local;
        for (const QString& entry : GatewaySafe::localTree(localDir))
            local << neutral(entry);
        // Compared before verifyConverged, which leaves conflict copies out; this line is what
        // proves that the copy exists and holds the local version.
        QCOMPARE(local, tree);
        verifyConverged();
    }
};

// A core application without a GUI, which supplies the event loop that sync and await spin.
QTEST_GUILESS_MAIN(TestGatewaySync)
#include "tst_gatewaysync.moc"
