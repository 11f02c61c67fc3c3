// Sync benchmark: N files (default 10,000) of 1-16 KiB in 100 folders, synced up through the
// real engine (Syncher with the SQLite stores and FilesafeRI) against the local test gateway;
// then a re-sync with nothing changed; then the same uploads sent by a minimal sequential
// Python client (bench_sync_client.py, one keep-alive connection) to the same gateway; and, for
// reference, "rclone copy --transfers 1 --checkers 1" to a loopback WebDAV server. Prints
// files/s of each, the database rows written by the unchanged re-sync, whether it read any
// file content, the peak resident memory over the idle size (and per tracked file), and as
// its last line "ratio <x>" = our first-sync time / the minimal client's. Before that last line
// come the plan figures (syncplanbench.h): the analysis of a folder of 50,000 files renamed
// locally, which must reach the server as one folder move, and of 10,000 deletes beside 10,000
// new files of the same size.
//
// Usage: bench_sync [number of files, default 10000]
//        bench_sync --plans-only   (the plan figures alone, without the gateway)
//        bench_sync --download [MiB, default 1024]
//          one file of that size downloaded by the plain facade and synced down by the engine
//          with its events relayed, as the service relays them, through the client outbox to a
//          WebSocket client reading in a thread of its own; twice each, alternated, the better
//          of two counting. Prints both speeds, the progress events per GiB, the most bytes the
//          outbox left unsent in the socket, and as its last line "ratio <x>" = the engine's
//          speed / the plain download's; exits 1 when the ratio is under the printed limit.
// Environment: BENCH_SYNC_REQUESTS=1 prints the first sync's requests per call and the number
// of connections they used (the gateway's record holds every body: use a small count).
// rclone's figure is skipped with a note when rclone is not installed, or when
// BENCH_SYNC_NO_RCLONE=1 is set (its copy takes minutes); BENCH_SYNC_NO_PLANS=1 leaves out the
// plan figures.

#define ORB_TEST_GATEWAY ORB_SOURCE_DIR "/tests/gateway/gateway.py"
#include "../tests/common/procmemory.h"
#include "../tests/net/gatewayfixture.h"
#include "readwatch.h"
#include "syncplanbench.h"

#include "control/clientoutbox.h"
#include "control/synceventjson.h"
#include "core/localtimezone.h"
#include "core/orbresources.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/fileidto.h"
#include "model/filesafeto.h"
#include "model/serverinfo.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"
#include "sync/isyncher.h"
#include "sync/syncherfactory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int FOLDERS = 100;
constexpr int RENAMED_FILES = 50000;
constexpr int DELETED_FILES = 10000;

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_sync: %s\n", qPrintable(text));
    std::exit(1);
}

double perSecond(qint64 n, qint64 ms)
{
    return ms > 0 ? double(n) / (double(ms) / 1000.0) : 0.0;
}

// Rows changed by the connection so far (inserts, updates and deletes of every statement).
qint64 totalChanges(const QString& connectionName)
{
    QSqlQuery query(QSqlDatabase::database(connectionName, false));
    if (!query.exec(QStringLiteral("SELECT total_changes()")) || !query.next())
        die("cannot read total_changes()");
    return query.value(0).toLongLong();
}

struct Run
{
    bool analyzed = false;
    bool ok = false;
    QString message;
    // The plan is held only until it is handed to the execution, as the service's runner
    // does; what the report needs of it is counted on arrival.
    QList<SyncAction> plan;
    int plannedWork = 0;
    bool executed = false;
    int failedActions = 0;
    QString firstFailure;
    QList<ErrorCode> failures;
};

// One sync of the setting: the analysis and the execution of its plan.
Run sync(ISyncherFactory& factory, FileObjectDao* objects, SyncHistoryDao* history,
    FileSafeDao* safes, IFilesafeRI* facade, SyncSettingsDao* settings, const SyncSetting& setting,
    const std::function<void(ISyncher*)>& attach = {})
{
    QPointer<ISyncher> e(factory.createSyncher(objects, history, safes, facade, settings, nullptr));
    if (attach)
        attach(e);
    Run run;
    QObject::connect(e, &ISyncher::syncAnalyzed,
        [&](bool ok, const QString& msg, const QList<SyncAction>& plan) {
            run.analyzed = true;
            run.ok = ok;
            run.message = msg;
            run.plan = plan;
            for (const SyncAction& a : plan)
                run.plannedWork += a.actionType() != SyncAction::NoAction ? 1 : 0;
        });
    QObject::connect(e, &ISyncher::syncFailed, [&](ErrorCode code) { run.failures << code; });
    QObject::connect(
        e, &ISyncher::syncExecutedOne, [&](bool ok, const QString& msg, const SyncAction& a) {
            if (!ok && ++run.failedActions == 1)
                run.firstFailure = a.actionName(true) + ' ' + a.fullPath() + ": " + msg;
        });
    QObject::connect(e, &ISyncher::syncExecutedAll,
        [&](int, int, int, const QList<SyncAction*>&, qint64) { run.executed = true; });
    // Waits in an event loop, as the service does (processEvents() in a loop would spin: it
    // does not wait for events), looking at the conditions on every signal and every 20 ms.
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(e, &ISyncher::syncAnalyzed, &loop, &QEventLoop::quit);
    QObject::connect(e, &ISyncher::syncFailed, &loop, &QEventLoop::quit);
    QObject::connect(e, &ISyncher::syncExecutedAll, &loop, &QEventLoop::quit);
    tick.start();
    e->syncAnalyze(setting);
    while (!run.analyzed && run.failures.isEmpty() && e)
        loop.exec();
    if (run.analyzed && run.ok && e) {
        e->syncExecute(std::exchange(run.plan, QList<SyncAction>()));
        while (!run.executed && run.failures.isEmpty() && e)
            loop.exec();
    }
    tick.stop();
    QCoreApplication::processEvents();
    delete e.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return run;
}

// Counts the files of a gateway tree node (folders recursively).
int countFiles(const QJsonObject& node)
{
    int n = 0;
    for (const QJsonValue& c : node.value("children").toArray()) {
        const QJsonObject o = c.toObject();
        if (o.contains("children"))
            n += countFiles(o);
        else
            ++n;
    }
    return n;
}

QJsonObject gatewaySafe(GatewayFixture& gateway, qint64 safeId)
{
    for (const QJsonValue& s : gateway.control("GET", "/tree").value("safes").toArray()) {
        if (s.toObject().value("safeId").toInteger() == safeId)
            return s.toObject();
    }
    return {};
}

// CPU seconds (user + system) of this process, all its threads.
double ownCpuSeconds()
{
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of this process's child running the gateway; -1 if not found.
double gatewayCpuSeconds()
{
    for (const QString& task :
        QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children("/proc/self/task/" + task + "/children");
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().simplified().split(' ')) {
            QFile cmdline("/proc/" + QString::fromLatin1(pid) + "/cmdline");
            if (pid.isEmpty() || !cmdline.open(QIODevice::ReadOnly)
                || !cmdline.readAll().contains("gateway.py"))
                continue;
            return cpuSeconds(pid.toLongLong());
        }
    }
    return -1;
}

int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

bool waitForPort(int port, QProcess& process)
{
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// rclone copy of the tree to a loopback WebDAV server; ms, or -1 with a note.
qint64 rcloneCopy(const QString& rclone, const QString& source, const QString& work, QString& note)
{
    const QString target = work + "/webdav";
    QDir().mkpath(target);
    const int port = freePort();
    const QString config = work + "/rclone.conf";
    QFile(config).open(QIODevice::WriteOnly);
    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(rclone,
        { "--config", config, "serve", "webdav", "--addr", QString("127.0.0.1:%1").arg(port),
            target });
    if (!server.waitForStarted(10000) || !waitForPort(port, server)) {
        note = "rclone serve webdav did not come up";
        return -1;
    }
    QProcess copy;
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    copy.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    copy.start(rclone,
        { "--config", config, "copy", "--transfers", "1", "--checkers", "1", source,
            QString(":webdav,url='http://127.0.0.1:%1':").arg(port) });
    copy.waitForFinished(-1);
    const qint64 ms = timer.elapsed();
    server.terminate();
    server.waitForFinished(5000);
    if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0) {
        note = QString("rclone copy failed (exit %1)").arg(copy.exitCode());
        return -1;
    }
    return ms;
}

// The plan figures, one line each; a plan other than the expected one is printed as a failure.
void printPlanFigures(const QString& work)
{
    // The plans are built with debug output off (nothing but critical lines is printed here):
    // debug lines that are built only on demand are not built. The figures are the analysis's
    // own; at its default level the service also writes its debug lines, which for a folder
    // rename are several per moved file (their cost is the log's: time them with the service's
    // log installed).
    QLoggingCategory* log = QLoggingCategory::defaultCategory();
    const bool debugWasOn = log->isDebugEnabled();
    log->setEnabled(QtDebugMsg, false);
    const SyncPlanBench::Figure rename
        = SyncPlanBench::folderRename(work + "/plan-rename", RENAMED_FILES);
    if (rename.ok)
        std::printf("plan rename %d files: %.3f s\n", RENAMED_FILES, rename.seconds);
    else
        std::printf("plan rename %d files: FAILED (%.3f s): %s\n", RENAMED_FILES, rename.seconds,
            qPrintable(rename.failure));
    const SyncPlanBench::Figure deletes
        = SyncPlanBench::deletesBesideUploads(work + "/plan-delete", DELETED_FILES);
    if (deletes.ok)
        std::printf(
            "plan delete %d + upload %d: %.3f s\n", DELETED_FILES, DELETED_FILES, deletes.seconds);
    else
        std::printf("plan delete %d + upload %d: FAILED (%.3f s): %s\n", DELETED_FILES,
            DELETED_FILES, deletes.seconds, qPrintable(deletes.failure));
    // The machine may be shared: the processor time of the analyses shows their own cost.
    std::printf("plan figures processor time: rename %.3f s, delete + upload %.3f s\n",
        rename.cpuSeconds, deletes.cpuSeconds);
    std::fflush(stdout);
    log->setEnabled(QtDebugMsg, debugWasOn);
}

// The desktop app of the download benchmark: a WebSocket client in a thread of its own that
// reads every frame and counts them.
class RelayClient : public QObject
{
public:
    void open(const QUrl& url)
    {
        m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            ++frames;
            bytes += text.size();
            if (text.contains(QLatin1String("\"type\":\"syncProgress\"")))
                ++progress;
            if (text.contains(QLatin1String("\"type\":\"benchEnd\"")))
                ended = true;
        });
        m_socket->open(url);
    }
    std::atomic<qint64> frames { 0 };
    std::atomic<qint64> bytes { 0 };
    std::atomic<qint64> progress { 0 };
    std::atomic<bool> ended { false };

private:
    QWebSocket* m_socket = nullptr;
};

// Waits in an event loop until the condition holds (checked every 10 ms) or time runs out.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start(10);
    while (!condition() && !deadline.hasExpired())
        loop.exec();
    return condition();
}

// The engine's download against the plain facade's (see the usage above).
int downloadBench(GatewayFixture& gateway, FilesafeRI& facade, ISyncherFactory& factory,
    FileObjectDao& objects, SyncHistoryDao& history, FileSafeDao& safes, SyncSettingsDao& settings,
    const SyncSetting& setting, const QJsonObject& safe, const QString& local, const QString& work,
    qint64 mib)
{
    constexpr double LIMIT = 0.9;
    const qint64 size = mib * 1024 * 1024;
    const qint64 safeId = safe.value("safeId").toInteger();
    const qint64 root = safe.value("rootFolderId").toInteger();
    const QJsonObject node = gateway.control("POST", "/files",
        QJsonObject { { "safeId", safeId }, { "path", "/big.bin" }, { "contentSize", size } });
    qint64 fileId = node.value("id").toInteger();
    // A large file takes the gateway longer than a control call waits: its tree shows it once
    // it is stored.
    QDeadlineTimer stored(600000);
    while (fileId <= 0 && !stored.hasExpired()) {
        for (const QJsonValue& child :
            gatewaySafe(gateway, safeId).value("root").toObject().value("children").toArray()) {
            if (child.toObject().value("name").toString() == QLatin1String("big.bin"))
                fileId = child.toObject().value("id").toInteger();
        }
        if (fileId <= 0)
            QThread::msleep(500);
    }
    if (fileId <= 0)
        die("the gateway did not store the file");

    // ---- the plain facade download ----
    const QString plain = work + "/plain.bin";
    const auto plainDownload = [&]() {
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        Result<long long> result;
        facade.downloadFile(FileIdTO(SafeId(safeId, SafeType::Personal), root, fileId), plain, size,
            [&](const Result<long long>& r) {
                result = r;
                done = true;
            });
        spinUntil([&] { return done; }, 3600 * 1000);
        const qint64 ms = clock.elapsed();
        if (!result || result.value != size)
            die("the plain download failed: " + result.message);
        QFile::remove(plain);
        return ms;
    };

    // ---- the engine, its events relayed to a WebSocket client ----
    QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0))
        die("no WebSocket server");
    QThread clientThread;
    auto* client = new RelayClient;
    client->moveToThread(&clientThread);
    QObject::connect(&clientThread, &QThread::finished, client, &QObject::deleteLater);
    clientThread.start();
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()));
    QMetaObject::invokeMethod(client, [client, url] { client->open(url); });
    if (!spinUntil([&] { return server.hasPendingConnections(); }, 10000))
        die("the WebSocket client did not connect");
    QWebSocket* app = server.nextPendingConnection();
    qint64 sentProgress = 0;
    const auto send = [app](const QString& type, const QJsonObject& payload) {
        const QJsonObject frame { { QStringLiteral("payload"), payload },
            { QStringLiteral("type"), type } };
        ClientOutbox::send(app,
            QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)),
            ClientOutbox::kindOf(type, payload));
    };
    const auto attach = [&](ISyncher* engine) {
        QObject::connect(engine, &ISyncher::syncProgress, [&](bool ok, const ProgressInfo& pi) {
            ++sentProgress;
            send(QStringLiteral("syncProgress"),
                { { QStringLiteral("ok"), ok },
                    { QStringLiteral("progressInfo"), SyncEventJson::progressInfoToJson(pi) } });
        });
        QObject::connect(engine, &ISyncher::syncExecutedOne,
            [&](bool ok, const QString& message, const SyncAction& action) {
                send(QStringLiteral("syncExecutedOne"),
                    { { QStringLiteral("ok"), ok }, { QStringLiteral("message"), message },
                        { QStringLiteral("syncAction"),
                            SyncEventJson::syncActionToJson(action) } });
            });
    };
    // One sync down of the file (the stored state forgotten first, so that each run
    // downloads it); ms until the client has every event.
    int round = 0;
    const auto engineDownload = [&]() {
        QFile::remove(local + "/big.bin");
        objects.remove(QStringLiteral("big.bin"), setting);
        client->ended = false;
        const qint64 sentBefore = sentProgress;
        QElapsedTimer clock;
        clock.start();
        const Run run
            = sync(factory, &objects, &history, &safes, &facade, &settings, setting, attach);
        send(QStringLiteral("benchEnd"), {});
        if (!spinUntil([&] { return client->ended.load(); }, 600000))
            die("the WebSocket client did not get every event");
        const qint64 ms = clock.elapsed();
        if (!run.executed || run.failedActions > 0 || QFileInfo(local + "/big.bin").size() != size)
            die("the engine's download failed: " + run.firstFailure);
        std::printf("  engine run %d: %lld ms, %lld progress events\n", ++round, ms,
            sentProgress - sentBefore);
        return ms;
    };

    // Alternated, so that a change of the machine's load hits both; the better of two each.
    const qint64 plainFirstMs = plainDownload();
    const qint64 engineFirstMs = engineDownload();
    const qint64 plainSecondMs = plainDownload();
    const qint64 engineSecondMs = engineDownload();
    const qint64 plainMs = qMin(plainFirstMs, plainSecondMs);
    const qint64 caughtUpMs = qMin(engineFirstMs, engineSecondMs);
    const ClientOutbox* outbox = ClientOutbox::of(app);
    const qint64 replaced = outbox ? outbox->replacedCount() : 0;
    const qint64 peakInSocket = outbox ? outbox->peakBytesInSocket() : 0;
    clientThread.quit();
    clientThread.wait();

    const double plainRate = double(size) / 1e6 / (double(plainMs) / 1000.0);
    const double engineRate = double(size) / 1e6 / (double(caughtUpMs) / 1000.0);
    const double perGiB = double(sentProgress) / 2.0 * 1024.0 / double(mib);
    std::printf("file %lld MiB\n", mib);
    std::printf("plain facade download     %8.1f MB/s  (best of %lld and %lld ms)\n", plainRate,
        plainFirstMs, plainSecondMs);
    std::printf("engine, events relayed    %8.1f MB/s  (best of %lld and %lld ms)\n", engineRate,
        engineFirstMs, engineSecondMs);
    std::printf(
        "progress events sent %lld in two runs (%.0f per GiB), received %lld of %lld frames "
        "(%lld bytes), replaced %lld\n",
        sentProgress, perGiB, client->progress.load(), client->frames.load(), client->bytes.load(),
        replaced);
    std::printf("outbox: at most %lld bytes unsent in the socket (cap %lld)\n", peakInSocket,
        ClientOutbox::cap());
    const double ratio = plainRate > 0 ? engineRate / plainRate : 0.0;
    std::printf("limit %.2f\n", LIMIT);
    std::printf("ratio %.3f\n", ratio);
    QDir(work).removeRecursively();
    return ratio >= LIMIT ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // As the service does at its start.
    LocalTimeZone::pinForProcess();
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));
    const bool plansOnly = argc > 1 && QByteArray(argv[1]) == "--plans-only";
    const bool downloadMode = argc > 1 && QByteArray(argv[1]) == "--download";
    const qint64 downloadMib = downloadMode && argc > 2 ? QByteArray(argv[2]).toLongLong() : 1024;
    if (downloadMode && downloadMib <= 0)
        die("bad size");
    const int count = argc > 1 && !plansOnly && !downloadMode ? QByteArray(argv[1]).toInt() : 10000;
    // The download benchmark syncs one file down into an empty folder.
    const int treeCount = downloadMode ? 0 : count;
    if (count <= 0)
        die("bad file count");
    OrbResources::init();
    if (plansOnly) {
        const QString work = QCoreApplication::applicationDirPath() + "/sync-data";
        qputenv("HOME", (work + "/home").toLocal8Bit());
        printPlanFigures(work);
        QDir(work).removeRecursively();
        return 0;
    }

    // The data lives beside the benchmark in the build folder (a real disk, not tmpfs).
    const QString work = QCoreApplication::applicationDirPath() + "/sync-data";
    QDir(work).removeRecursively();
    const QString local = work + "/local";
    if (!QDir().mkpath(local))
        die("cannot create " + local);
    qputenv("HOME", work.toLocal8Bit()); // the engine's trash and settings stay inside

    // ---- the tree: count files of 1-16 KiB in 100 folders ----
    QRandomGenerator random(14);
    const int folders = qMin(FOLDERS, treeCount);
    qint64 totalBytes = 0;
    for (int d = 0; d < folders; ++d) {
        if (!QDir().mkpath(QString("%1/d%2").arg(local).arg(d, 3, 10, QChar('0'))))
            die("cannot create a folder");
    }
    for (int i = 0; i < treeCount; ++i) {
        const int size = int(random.bounded(1024, 16 * 1024 + 1));
        QByteArray content(size, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(content.data()), size / 4);
        QFile f(QString("%1/d%2/f%3.bin")
                    .arg(local)
                    .arg(i % folders, 3, 10, QChar('0'))
                    .arg(i, 5, 10, QChar('0')));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != size)
            die("cannot write a file");
        totalBytes += size;
    }

    // ---- gateway, session, stores ----
    GatewayFixture gateway;
    if (!gateway.startTrusted())
        die("gateway: " + gateway.errorText());
    const QJsonObject web = gateway.createSession({ { "username", "alice" } });
    auto makeSafe = [&](const QString& name) {
        const QJsonObject s = gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", "PERSONAL" },
                { "quota", 64LL * 1024 * 1024 * 1024 }, { "withTrash", true },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        if (s.value("safeId").toInteger() <= 0)
            die("gateway gave no safe");
        return s;
    };
    const QJsonObject safe = makeSafe("Bench");

    OrbDatabase db(QStringLiteral("bench_sync"), work + "/orb.db3");
    if (!db.init())
        die("cannot open the database");
    OrbSession* session = OrbSession::instance();
    ServerInfo info("LT", "test", "gateway", gateway.baseUrl(), "", true);
    session->setServer(&info);
    UserDao users(&db);
    bool created = false;
    const User alice = users.createOrUpdate("alice", "LT", &created);
    if (alice.id() <= 0)
        die("cannot store the user");
    session->setUser(alice);
    session->setupSession(web.value("sessionId").toString(), web.value("xsrfToken").toString(),
        web.value("transportKey").toString());
    FilesafeRI facade(session);

    FileSafeDao safes(&db, nullptr);
    SyncSettingsDao settings(&db);
    FileObjectDao objects(&db);
    SyncHistoryDao history(&db);
    FilesafeTO to;
    to.safeId = QString::number(safe.value("safeId").toInteger());
    to.safeType = FilesafeTO::SAFE_TYPE_PRIVATE_NAME;
    to.safeName = "Bench";
    to.displayName = to.safeName;
    to.access = "crud";
    to.rootFolderId = QString::number(safe.value("rootFolderId").toInteger());
    to.trashRootFolderId = QString::number(safe.value("trashRootFolderId").toInteger());
    to.hasTrash = true;
    if (!safes.addFileSafe(to))
        die("cannot store the safe");
    SyncSetting setting;
    setting.setSafeId(to.safeId);
    setting.setSafeType(to.safeType);
    setting.setSafeName(to.safeName);
    setting.setRootFolderId(to.rootFolderId);
    setting.setTrashRootFolderId(to.trashRootFolderId);
    setting.setRemoteDir("/");
    setting.setLocalDir(local + '/');
    if (!settings.add(setting))
        die("cannot store the setting");
    setting = settings.get(setting.settingId());
    SyncherFactory factory;
    if (downloadMode)
        return downloadBench(gateway, facade, factory, objects, history, safes, settings, setting,
            safe, local, work, downloadMib);

    // ---- ours: first sync up ----
    const bool peakResets = resetPeak();
    const qint64 idleKb = statusKb("VmRSS:");
    const double gwCpu0 = gatewayCpuSeconds();
    const double ownCpu0 = ownCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    const Run first = sync(factory, &objects, &history, &safes, &facade, &settings, setting);
    const qint64 firstMs = timer.elapsed();
    const qint64 firstPeakKb = statusKb("VmHWM:");
    const double gwCpuFirst = gatewayCpuSeconds() - gwCpu0;
    const double ownCpuFirst = ownCpuSeconds() - ownCpu0;
    if (!first.analyzed || !first.ok || !first.executed || first.failedActions > 0)
        die(QString("first sync failed: %1 %2 (%3 failed actions)")
                .arg(first.message, first.firstFailure)
                .arg(first.failedActions));
    // BENCH_SYNC_REQUESTS=1: the first sync's requests per call and the connections they used
    // (the record holds every body: use a small file count).
    if (qEnvironmentVariableIsSet("BENCH_SYNC_REQUESTS")) {
        QMap<QString, int> calls;
        QSet<int> ports;
        QSet<QString> versions;
        for (const QJsonValue& r : gateway.requests()) {
            calls[r.toObject().value("call").toString()]++;
            ports.insert(r.toObject().value("clientPort").toInt());
            versions.insert(r.toObject().value("httpVersion").toString());
        }
        for (auto it = calls.cbegin(); it != calls.cend(); ++it)
            std::printf("first sync requests %-24s %d\n", qPrintable(it.key()), it.value());
        std::printf("first sync connections %lld, HTTP %s\n", static_cast<long long>(ports.size()),
            qPrintable(QStringList(versions.values()).join(',')));
    }

    // ---- ours: re-sync with nothing changed ----
    ReadWatch watch(local, false);
    if (peakResets)
        resetPeak();
    const qint64 beforeResyncKb = statusKb("VmRSS:");
    const qint64 changesBefore = totalChanges(db.connectionName());
    timer.restart();
    const Run again = sync(factory, &objects, &history, &safes, &facade, &settings, setting);
    const qint64 againMs = timer.elapsed();
    const qint64 againPeakKb = statusKb("VmHWM:");
    const qint64 resyncWrites = totalChanges(db.connectionName()) - changesBefore;
    watch.drain();
    if (!again.analyzed || !again.ok || again.failedActions > 0)
        die("re-sync failed: " + again.message + ' ' + again.firstFailure);
    // The gateway's tree is read only now: its whole JSON in this process would count as the
    // re-sync's memory. A file the first sync left out would show as planned re-sync work.
    const int uploaded = countFiles(
        gatewaySafe(gateway, safe.value("safeId").toInteger()).value("root").toObject());
    if (uploaded != count)
        die(QString("the gateway holds %1 files, not %2").arg(uploaded).arg(count));

    // ---- the minimal client: same uploads, one keep-alive connection ----
    const QJsonObject other = makeSafe("Client");
    const QString clientSettings = work + "/client.json";
    {
        QFile f(clientSettings);
        const QJsonObject s { { "port", gateway.port() }, { "caFile", gateway.caFile() },
            { "sessionId", web.value("sessionId") }, { "xsrfToken", web.value("xsrfToken") },
            { "transportKey", web.value("transportKey") }, { "safeId", other.value("safeId") },
            { "safeType", other.value("type") }, { "rootFolderId", other.value("rootFolderId") } };
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(s).toJson()) < 0)
            die("cannot write the client's settings");
    }
    const double gwCpu1 = gatewayCpuSeconds();
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start("/usr/bin/python3",
        { QStringLiteral(ORB_SOURCE_DIR "/bench/bench_sync_client.py"), clientSettings, local });
    if (!client.waitForStarted(10000))
        die("the minimal client did not start");
    client.waitForFinished(-1);
    const QList<QByteArray> clientOut = client.readAllStandardOutput().trimmed().split(' ');
    if (client.exitCode() != 0 || clientOut.size() != 4 || clientOut.at(1).toInt() != count)
        die("the minimal client failed: " + QString::fromUtf8(clientOut.join(' ')));
    const qint64 clientMs = qint64(clientOut.at(3).toDouble() * 1000.0);
    const double gwCpuClient = gatewayCpuSeconds() - gwCpu1;
    gateway.stop();

    // ---- rclone to a loopback WebDAV server, for reference ----
    const bool skipRclone = qEnvironmentVariableIsSet("BENCH_SYNC_NO_RCLONE");
    const QString rclone = skipRclone ? QString() : QStandardPaths::findExecutable("rclone");
    QString rcloneNote = skipRclone ? "skipped (BENCH_SYNC_NO_RCLONE)"
                                    : "rclone not installed (apt-get install rclone): skipped";
    const qint64 rcloneMs = rclone.isEmpty() ? -1 : rcloneCopy(rclone, local, work, rcloneNote);

    const qint64 growthKb = qMax(firstPeakKb, againPeakKb) - idleKb;
    std::printf(
        "files %d in %d folders, %.1f MiB\n", count, folders, double(totalBytes) / 1024.0 / 1024.0);
    std::printf("ours first sync     %8.1f files/s  (%lld ms)\n", perSecond(count, firstMs),
        static_cast<long long>(firstMs));
    std::printf("ours re-sync        %8.1f files/s  (%lld ms, %d actions planned)\n",
        perSecond(count, againMs), static_cast<long long>(againMs), again.plannedWork);
    std::printf("minimal client      %8.1f files/s  (%lld ms)\n", perSecond(count, clientMs),
        static_cast<long long>(clientMs));
    if (rcloneMs >= 0)
        std::printf("rclone webdav       %8.1f files/s  (%lld ms)\n", perSecond(count, rcloneMs),
            static_cast<long long>(rcloneMs));
    else
        std::printf("rclone webdav       %s\n", qPrintable(rcloneNote));
    std::printf("gateway CPU: %.1f s during our first sync, %.1f s during the minimal client\n",
        gwCpuFirst, gwCpuClient);
    std::printf("our CPU during the first sync: %.1f s\n", ownCpuFirst);
    std::printf("re-sync database writes: %lld rows\n", static_cast<long long>(resyncWrites));
    if (watch.ok())
        std::printf("re-sync file content read: %s (%lld reads, %lld opens of files)\n",
            watch.overflow || watch.reads > 0 ? "yes" : "no", static_cast<long long>(watch.reads),
            static_cast<long long>(watch.opens));
    else
        std::printf("re-sync file content read: unknown (no inotify watch)\n");
    std::printf("idle resident %lld kB; peak growth first sync %lld kB, re-sync %lld kB "
                "(from %lld kB above idle at its start); %.2f kB per tracked file (limit 4)%s\n",
        static_cast<long long>(idleKb), static_cast<long long>(firstPeakKb - idleKb),
        static_cast<long long>(againPeakKb - idleKb),
        static_cast<long long>(beforeResyncKb - idleKb), double(growthKb) / double(count),
        peakResets ? "" : " [peak not resettable]");
    if (!qEnvironmentVariableIsSet("BENCH_SYNC_NO_PLANS"))
        printPlanFigures(work);
    QDir(work).removeRecursively();
    std::printf("ratio %.3f\n", clientMs > 0 ? double(firstMs) / double(clientMs) : 0.0);
    return 0;
}
