// Service benchmark: the first sync as users run it. Starts the built service binary
// (CorvaleFiles) with a home of its own and the local test gateway, and drives it over its
// loopback TLS WebSocket as the desktop app does: auth, the safes not synced yet, add the safe,
// "syncAll", every event read until "syncFinished". Per N (number of files of 1-16 KiB in 100
// folders by default) and per console sink it times three phases:
//   download  the first sync of a safe holding N files;
//   resync    "syncAll" again with nothing changed (must send one listing request and read no
//             file: the reads are watched through inotify);
//   rename    1,000 of the files (all of them when N is smaller) renamed on the server in their
//             folders, then "syncAll": each is renamed on disk, its folder synced, and recorded
//             (must send one listing request and no other: no transfer, no change on the
//             server);
//   found     the safe removed from the synced ones and added again with its local folder
//             as it is (holding every file the server has, none recorded): "syncAll" records
//             each file as it finds it, once its bytes and names are on disk (must send one
//             listing request and no other);
//   upload    N new files (in as many new folders) written into the synced folder, then
//             "syncAll".
// In the same run the minimal sequential client (bench_sync_client.py, one keep-alive
// connection) downloads the same N files and uploads the same N new files to the same gateway.
// Per phase it prints the wall time, the service's CPU, the requests per call, the frames the
// app received and the service's resident-memory peak in the phase.
//
// The service logs as shipped: its log file at the shipped level, and its standard output (the
// console sink) either to /dev/null or to a file. Which one the desktop app gives it is not
// known here, so both are measured unless BENCH_SERVICE_CONSOLE=null or =file picks one.
//
// Usage: bench_service [N ...]   (default: 2000 10000)
// BENCH_SERVICE_FOLDERS=<count> spreads the files over that many folders instead of 100.
// BENCH_SERVICE_DURABLE_CLIENT=1 also times the minimal client putting each download in place
// as the service does (temporary file, fsync, rename), for reference; the ratio stays the one
// against the plain client.
// BENCH_SERVICE_PERF=<prefix> records each phase of the service with "perf record -g" into
// <prefix>-<N>-<console>-<phase>.data. BENCH_SERVICE_KEEP=<folder> copies the service's home
// (its log, database and console file) there at the end of each run. BENCH_SERVICE_WRAP=<command>
// starts the service under that command (e.g. "heaptrack -o FILE"); the process figures are then
// the wrapper's, and a wrapper that does not pass on the end (heaptrack's script) leaves the
// service running: end it by hand.
// The last lines: "memory slope <KiB per file>" (download peak at the largest N less the peak
// at the smallest, over the difference of N) against "memory limit 3 KiB", then "ratio X", the
// worse of the two directions over every N and console (service wall / client wall), and
// "ratio limit 1.3". Exits 1 when a limit is exceeded or the re-sync sent more than one
// listing request or read a file, or the rename or found phase sent another request, 2 when
// something failed.

#include "../tests/app/serviceprocess.h"
#include "../tests/net/gatewayfixture.h"
#include "procmemory.h"
#include "readwatch.h"
#include "verifyingclient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The files of a phase are spread over this many folders (BENCH_SERVICE_FOLDERS picks another
// number, e.g. one folder a file to measure what each folder costs).
int folderCount()
{
    static const int count = [] {
        const int chosen = qEnvironmentVariableIntValue("BENCH_SERVICE_FOLDERS");
        return chosen > 0 ? chosen : 100;
    }();
    return count;
}
constexpr double RATIO_LIMIT = 1.3;
constexpr double SLOPE_LIMIT_KIB = 3.0;
constexpr int BATCH = 500;
constexpr int RENAMES = 1000;
constexpr int SYNC_TIMEOUT_MS = 30 * 60 * 1000;

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_service: %s\n", qPrintable(text));
    std::fflush(stderr);
    std::exit(2);
}

// The desktop app's side of the WebSocket: every frame parsed once, counted by type, the last
// payload of each type kept.
class AppClient
{
public:
    VerifyingClient ws;
    QHash<QString, int> counts;
    QHash<QString, QJsonObject> last;
    int frames = 0;

    AppClient()
    {
        QObject::connect(&ws.socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
            const QJsonObject frame = QJsonDocument::fromJson(t.toUtf8()).object();
            const QString type = frame.value("type").toString();
            ++frames;
            ++counts[type];
            last.insert(type, frame.value("payload").toObject());
            ws.messages.clear(); // counted and kept by type only
        });
    }
    void send(const QString& type, const QJsonObject& payload = {})
    {
        ws.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(
            QJsonObject { { "type", type },
                { "payload", payload } }).toJson(QJsonDocument::Compact)));
    }
    // Sends and waits for the reply type; its payload (empty when none came in time).
    QJsonObject request(const QString& type, const QJsonObject& payload, const QString& reply,
        int timeoutMs = 60000)
    {
        const int before = counts.value(reply);
        send(type, payload);
        if (!QTest::qWaitFor([&]() { return counts.value(reply) > before; }, timeoutMs))
            return QJsonObject();
        return last.value(reply);
    }
};

QByteArray content(QRandomGenerator& random)
{
    QByteArray data(int(1024 + random.bounded(15 * 1024 + 1)), Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    for (int i = data.size() / 4 * 4; i < data.size(); ++i)
        data[i] = char(random.bounded(256));
    return data;
}

QString fileName(const QString& prefix, int i)
{
    return QStringLiteral("%1%2/f%3.bin")
        .arg(prefix)
        .arg(i % folderCount(), 2, 10, QLatin1Char('0'))
        .arg(i, 5, 10, QLatin1Char('0'));
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

struct Phase
{
    qint64 wallMs = 0;
    double cpu = 0;
    QJsonObject requests;
    int frames = 0;
    qint64 peakKb = -1;
    qint64 reads = -1;
    qint64 opens = -1;
};

QString callsText(const QJsonObject& summary)
{
    QStringList parts;
    const QJsonObject calls = summary.value("calls").toObject();
    for (auto it = calls.constBegin(); it != calls.constEnd(); ++it)
        parts << QStringLiteral("%1 %2").arg(it.key().isEmpty() ? "?" : it.key()).arg(it->toInt());
    return QStringLiteral("%1 (%2)").arg(summary.value("total").toInt()).arg(parts.join(", "));
}

void printPhase(const char* name, const Phase& p)
{
    std::printf("  %-9s wall %7lld ms  service CPU %6.2f s  peak RSS %7lld KiB  frames %6d  "
                "requests %s\n",
        name, static_cast<long long>(p.wallMs), p.cpu, static_cast<long long>(p.peakKb), p.frames,
        qPrintable(callsText(p.requests)));
}

// Runs the minimal client; its seconds.
double runClient(const QString& settings, const QString& folder, const char* mode, int expected)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start("/usr/bin/python3",
        { QStringLiteral(ORB_SOURCE_DIR "/bench/bench_sync_client.py"), settings, folder,
            QString::fromLatin1(mode) });
    if (!client.waitForStarted(10000))
        die("the minimal client did not start");
    client.waitForFinished(-1);
    const QList<QByteArray> out = client.readAllStandardOutput().trimmed().split(' ');
    if (client.exitCode() != 0 || out.size() != 4 || out.at(1).toInt() != expected)
        die(QStringLiteral("the minimal client (%1) failed: %2")
                .arg(QString::fromLatin1(mode), QString::fromUtf8(out.join(' '))));
    return out.at(3).toDouble();
}

struct RunResult
{
    Phase download, resync, rename, found, upload;
    int renamed = 0;
    bool foundOk = false;
    double clientDownload = 0, clientUpload = 0, clientDurable = 0;
    bool resyncOk = false;
    bool renameOk = false;
};

class ServiceRun
{
public:
    ServiceRun(int n, const QString& console)
        : m_n(n)
        , m_console(console)
    { }

    RunResult run()
    {
        RunResult r;
        if (!m_gateway.start({ "--record-limit", "0" }))
            die("gateway: " + m_gateway.errorText());
        const QJsonObject serviceWeb = m_gateway.createSession({ { "username", "alice" } });
        const QJsonObject clientWeb = m_gateway.createSession({ { "username", "alice" } });
        const QJsonObject safe = addSafe("Bench");
        const QJsonObject clientSafe = addSafe("Bench client");

        // The safe's N files, in batches.
        QRandomGenerator random { quint32(m_n) };
        QJsonArray batch;
        for (int i = 0; i < m_n; ++i) {
            batch.append(QJsonObject { { "path", "/" + fileName("d", i) },
                { "contentBase64", QString::fromLatin1(content(random).toBase64()) } });
            if (batch.size() == BATCH || i == m_n - 1) {
                const QJsonObject answer = m_gateway.control("POST", "/files",
                    QJsonObject { { "safeId", safe.value("safeId") }, { "files", batch } });
                if (answer.value("count").toInt() != batch.size())
                    die("the gateway did not store the files");
                batch = QJsonArray();
            }
        }

        startService();
        AppClient app;
        connectApp(app);
        const QJsonObject auth = app.request("auth",
            { { "env", "CUSTOM" }, { "username", "alice" },
                { "jsessionid", serviceWeb.value("sessionId") },
                { "sessionKey", serviceWeb.value("transportKey") },
                { "xsrf", serviceWeb.value("xsrfToken") } },
            "authResponse");
        if (auth.value("status").toString() != QLatin1String("AUTHENTICATED"))
            die("auth refused");
        const int listed = app.counts.value("getNotSyncedSafesMessage");
        app.send("getNotSyncedSafes");
        if (!QTest::qWaitFor(
                [&]() { return app.counts.value("getNotSyncedSafesMessage") > listed; }, 60000))
            die("no safe list");
        if (!safeOperation(app, "addSafeToSync", safe))
            die("adding the safe failed");

        // ---- the first sync: download ----
        r.download = syncPhase(app, "download");
        const QString local = app.last.value("startSyncSafe").value("localPath").toString();
        if (local.isEmpty() || countFiles(local) != m_n)
            die(QStringLiteral("the first sync left %1 files in '%2', not %3")
                    .arg(countFiles(local))
                    .arg(local)
                    .arg(m_n));

        // ---- the minimal client: the same download ----
        const QString clientDown = m_work.path() + "/clientdown";
        QDir().mkpath(clientDown);
        r.clientDownload
            = runClient(writeSettings(clientWeb, safe, "down.json"), clientDown, "download", m_n);
        if (qEnvironmentVariableIntValue("BENCH_SERVICE_DURABLE_CLIENT") == 1) {
            const QString durable = m_work.path() + "/clientdurable";
            QDir().mkpath(durable);
            r.clientDurable
                = runClient(m_work.path() + "/down.json", durable, "download-durable", m_n);
            QDir(durable).removeRecursively();
        }
        QDir(clientDown).removeRecursively();

        // ---- the unchanged re-sync ----
        {
            ReadWatch watch(local, true);
            if (!watch.ok())
                die("cannot watch the synced folder");
            const QString markerName = QStringLiteral("f00000.bin");
            const QString marker = local + "/" + fileName("d", 0);
            readOneByte(marker);
            if (!watch.drainUntil(markerName))
                die("the read watch saw no marker");
            watch.reads = watch.opens = 0;
            r.resync = syncPhase(app, "resync");
            readOneByte(marker);
            if (!watch.drainUntil(markerName))
                die("the read watch saw no marker after the re-sync");
            if (watch.overflow)
                die("the read watch overflowed");
            r.resync.reads = watch.reads;
            r.resync.opens = watch.opens;
            const QJsonObject calls = r.resync.requests.value("calls").toObject();
            r.resyncOk = calls.value("getFoldersAndFiles").toInt() == 1 && watch.reads == 0;
        }

        // ---- files renamed on the server, each in its folder ----
        r.renamed = std::min(m_n, RENAMES);
        const auto renamedName = [](int i) {
            return fileName("d", i).replace(QStringLiteral("/f"), QStringLiteral("/r"));
        };
        for (int i = 0; i < r.renamed; ++i) {
            const QString from = fileName("d", i);
            const QString to = renamedName(i);
            const QJsonObject moved = m_gateway.control("POST", "/move",
                QJsonObject { { "safeId", safe.value("safeId") }, { "path", "/" + from },
                    { "to", "/" + to } });
            if (moved.value("path").toString() != "/" + to)
                die("the gateway did not rename " + from);
        }
        r.rename = syncPhase(app, "rename");
        {
            const QJsonObject calls = r.rename.requests.value("calls").toObject();
            r.renameOk = calls.size() == 1 && calls.value("getFoldersAndFiles").toInt() == 1
                && countFiles(local) == m_n
                && QFileInfo::exists(local + "/" + renamedName(r.renamed - 1));
        }

        // ---- the safe added again with its folder full: every file found in place ----
        {
            if (!safeOperation(app, "removeSafeFromSync", safe))
                die("removing the safe failed");
            // The setting made again gets a new, empty folder at the same place (the old one is
            // moved away first); the old one takes its place before the sync.
            const QString folder = QDir::cleanPath(local);
            const QString kept = folder + QStringLiteral(".kept");
            if (!QDir().rename(folder, kept))
                die("the synced folder could not be moved away");
            if (!safeOperation(app, "addSafeToSync", safe))
                die("adding the safe again failed");
            if (!QDir().rmdir(folder) || !QDir().rename(kept, folder))
                die("the kept folder did not take the new folder's place");
            ::sync();
            r.found = syncPhase(app, "found");
            const QJsonObject calls = r.found.requests.value("calls").toObject();
            r.foundOk = calls.size() == 1 && calls.value("getFoldersAndFiles").toInt() == 1
                && countFiles(local) == m_n;
        }

        // ---- upload: N new files in new folders, and the same for the minimal client ----
        const QString clientUp = m_work.path() + "/clientup";
        QRandomGenerator upRandom { quint32(m_n) + 1 };
        for (int i = 0; i < m_n; ++i) {
            const QByteArray data = content(upRandom);
            if (!writeFile(local + "/" + fileName("u", i), data)
                || !writeFile(clientUp + "/" + fileName("u", i), data))
                die("cannot write the files to upload");
        }
        ::sync();
        r.upload = syncPhase(app, "upload");
        r.clientUpload
            = runClient(writeSettings(clientWeb, clientSafe, "up.json"), clientUp, "upload", m_n);

        m_service.terminate();
        if (!m_service.waitForFinished(20000)) {
            m_service.kill();
            m_service.waitForFinished(5000);
        }
        const QString keep = qEnvironmentVariable("BENCH_SERVICE_KEEP");
        if (!keep.isEmpty()) {
            const QString to = QStringLiteral("%1/%2-%3").arg(keep).arg(m_n).arg(m_console);
            QProcess::execute("rm", { "-rf", to });
            QDir().mkpath(to);
            QProcess::execute("cp", { "-a", m_home.path() + "/.", m_work.path() + "/.", to });
            QProcess::execute(
                "rm", { "-rf", to + "/Corvale Files", to + "/clientdown", to + "/clientup" });
        }
        m_gateway.stop();
        return r;
    }

private:
    QJsonObject addSafe(const QString& name)
    {
        const QJsonObject safe = m_gateway.control("POST", "/safes",
            QJsonObject { { "name", name }, { "type", "PERSONAL" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        if (safe.value("safeId").toInteger() <= 0)
            die("the gateway gave no safe");
        return safe;
    }

    void startService()
    {
        m_home.writeSetting("net/server", "CUSTOM");
        m_home.writeSetting("net/custom_server_url", m_gateway.baseUrl());
        m_home.setEnv("ORB_EXTRA_CA_FILE", m_gateway.caFile());
        m_port = freeLoopbackPort();
        m_service.setProcessEnvironment(m_home.environment());
        m_service.setWorkingDirectory(m_home.path());
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.setStandardOutputFile(m_console == QLatin1String("file")
                ? m_work.path() + "/console.log"
                : QProcess::nullDevice());
        QStringList command = QProcess::splitCommand(qEnvironmentVariable("BENCH_SERVICE_WRAP"));
        command << QStringLiteral(ORB_BINARY_DIR "/CorvaleFiles") << "-port"
                << QString::number(m_port);
        m_service.start(command.takeFirst(), command);
        if (!m_service.waitForStarted(10000))
            die("the service did not start");
    }

    void connectApp(AppClient& app)
    {
        QDeadlineTimer deadline(60000);
        const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(m_port);
        while (!app.ws.open(url, 2000)) {
            if (deadline.hasExpired() || m_service.state() != QProcess::Running)
                die("no connection to the service");
            app.ws.socket.abort();
            QTest::qWait(100);
        }
    }

    Phase syncPhase(AppClient& app, const char* name)
    {
        Phase p;
        const qint64 pid = m_service.processId();
        QProcess perf;
        const QString perfPrefix = qEnvironmentVariable("BENCH_SERVICE_PERF");
        if (!perfPrefix.isEmpty()) {
            perf.setProcessChannelMode(QProcess::MergedChannels);
            perf.setStandardOutputFile(QProcess::nullDevice());
            perf.start("perf",
                { "record", "--call-graph", qEnvironmentVariable("BENCH_SERVICE_PERF_GRAPH", "fp"),
                    "-p", QString::number(pid), "-o",
                    QStringLiteral("%1-%2-%3-%4.data")
                        .arg(perfPrefix)
                        .arg(m_n)
                        .arg(m_console, QString::fromLatin1(name)) });
            if (!perf.waitForStarted(10000))
                die("perf did not start");
            QTest::qWait(1000); // perf attaches to every thread
        }
        m_gateway.control("DELETE", "/requests");
        resetPeak(pid);
        const double cpu0 = cpuSeconds(pid);
        const int frames0 = app.frames;
        const int ends0 = app.counts.value("syncFinished") + app.counts.value("syncCanceled")
            + app.counts.value("syncFailed");
        QElapsedTimer timer;
        timer.start();
        const QJsonObject reply = app.request("syncAll", {}, "syncAllResponse");
        if (reply.value("status").toString() != QLatin1String("SYNC_STARTED"))
            die("syncAll refused");
        if (!QTest::qWaitFor(
                [&]() {
                    return app.counts.value("syncFinished") + app.counts.value("syncCanceled")
                        + app.counts.value("syncFailed")
                        > ends0;
                },
                SYNC_TIMEOUT_MS))
            die("the sync did not end in time");
        p.wallMs = timer.elapsed();
        p.cpu = cpuSeconds(pid) - cpu0;
        p.peakKb = statusKb(pid, "VmHWM:");
        p.frames = app.frames - frames0;
        p.requests = m_gateway.control("GET", "/requests?summary=1");
        if (perf.state() != QProcess::NotRunning) {
            ::kill(pid_t(perf.processId()), SIGINT);
            perf.waitForFinished(60000);
        }
        const QJsonObject finished = app.last.value("syncFinished");
        if (app.counts.value("syncFinished") == 0 || finished.value("nFailed").toInt() != 0)
            die("the sync ended with failures");
        return p;
    }

    // "addSafeToSync" or "removeSafeFromSync" of the safe, to its end; whether it succeeded.
    static bool safeOperation(AppClient& app, const QString& operation, const QJsonObject& safe)
    {
        const QString reply = operation + QStringLiteral("Message");
        const int before = app.counts.value(reply);
        app.send(operation,
            { { "safeId",
                QJsonObject { { "id", safe.value("safeId") }, { "type", "PERSONAL" } } } });
        return QTest::qWaitFor([&]() { return app.counts.value(reply) > before; }, 60000)
            && app.last.value(reply).value("finished") == QJsonValue(true);
    }

    QString writeSettings(const QJsonObject& web, const QJsonObject& safe, const QString& name)
    {
        const QString path = m_work.path() + "/" + name;
        QFile f(path);
        const QJsonObject s { { "port", m_gateway.port() }, { "caFile", m_gateway.caFile() },
            { "sessionId", web.value("sessionId") }, { "xsrfToken", web.value("xsrfToken") },
            { "transportKey", web.value("transportKey") }, { "safeId", safe.value("safeId") },
            { "safeType", "PERSONAL" }, { "rootFolderId", safe.value("rootFolderId") } };
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(s).toJson()) <= 0)
            die("cannot write the client's settings");
        return path;
    }

    static int countFiles(const QString& folder)
    {
        if (folder.isEmpty())
            return 0;
        int n = 0;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }

    static void readOneByte(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die("cannot open " + path);
        char c;
        if (::read(fd, &c, 1) != 1)
            die("cannot read " + path);
        ::close(fd);
    }

    int m_n;
    QString m_console;
    GatewayFixture m_gateway;
    ServiceHome m_home;
    QProcess m_service;
    QTemporaryDir m_work;
    quint16 m_port = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        const int n = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || n < folderCount())
            die(QStringLiteral("the number of files must be at least %1").arg(folderCount()));
        counts << n;
    }
    if (counts.isEmpty())
        counts = { 2000, 10000 };
    std::sort(counts.begin(), counts.end());
    QStringList consoles { "null", "file" };
    const QString chosen = qEnvironmentVariable("BENCH_SERVICE_CONSOLE");
    if (!chosen.isEmpty()) {
        if (!consoles.contains(chosen))
            die("BENCH_SERVICE_CONSOLE is null or file");
        consoles = { chosen };
    }

    double worst = 0;
    bool phasesOk = true; // the re-sync and the renames sent and read only what they must
    bool slopeOk = true;
    for (const QString& console : consoles) {
        QHash<int, qint64> peaks;
        for (const int n : counts) {
            ServiceRun run(n, console);
            const RunResult r = run.run();
            const double down = double(r.download.wallMs) / 1000.0 / r.clientDownload;
            const double up = double(r.upload.wallMs) / 1000.0 / r.clientUpload;
            worst = std::max({ worst, down, up });
            phasesOk = phasesOk && r.resyncOk && r.renameOk && r.foundOk;
            peaks.insert(n, r.download.peakKb);
            std::printf("N %d, console %s:\n", n, qPrintable(console));
            printPhase("download", r.download);
            std::printf("  client    wall %7.0f ms  (download)  ratio %.3f\n",
                r.clientDownload * 1000.0, down);
            if (r.clientDurable > 0)
                std::printf("  client    wall %7.0f ms  (download with fsync and rename, for "
                            "reference)  ratio %.3f\n",
                    r.clientDurable * 1000.0, double(r.download.wallMs) / 1000.0 / r.clientDurable);
            printPhase("resync", r.resync);
            std::printf("  resync    file reads %lld, opens %lld: %s\n",
                static_cast<long long>(r.resync.reads), static_cast<long long>(r.resync.opens),
                r.resyncOk ? "ok" : "FAILED (one listing request and no read expected)");
            printPhase("rename", r.rename);
            std::printf("  rename    %d files renamed on the server: %s\n", r.renamed,
                r.renameOk ? "ok" : "FAILED (one listing request and nothing else expected)");
            printPhase("found", r.found);
            std::printf("  found     %d files found in place and recorded: %s\n", n,
                r.foundOk ? "ok" : "FAILED (one listing request and nothing else expected)");
            printPhase("upload", r.upload);
            std::printf(
                "  client    wall %7.0f ms  (upload)    ratio %.3f\n", r.clientUpload * 1000.0, up);
            std::fflush(stdout);
        }
        if (counts.size() > 1) {
            const int lo = counts.first();
            const int hi = counts.last();
            const double slope = double(peaks.value(hi) - peaks.value(lo)) / double(hi - lo);
            slopeOk = slopeOk && slope <= SLOPE_LIMIT_KIB;
            std::printf("memory slope %.3f KiB per file (console %s: peak %lld KiB at %d, %lld "
                        "KiB at %d)\n",
                slope, qPrintable(console), static_cast<long long>(peaks.value(lo)), lo,
                static_cast<long long>(peaks.value(hi)), hi);
        }
    }
    std::printf("memory limit %.0f KiB\n", SLOPE_LIMIT_KIB);
    std::printf("ratio limit %.1f\n", RATIO_LIMIT);
    std::printf("ratio %.3f\n", worst);
    return worst <= RATIO_LIMIT && phasesOk && slopeOk ? 0 : 1;
}
