// The service's loopback TLS WebSocket server under abuse, as a real process: stalled
// connections, a huge frame, 1 MB messages nested deep, clients of another user and their
// connect flood, and running out of file descriptors.
// After each, a normal client connects and is answered (a ping gets its pong) and the service's
// resident memory stays bounded. Where the point is that the door stays open while the abuse
// lasts, the answer must come before the abuse ends: before the service drops a stalled
// connection for its handshake deadline, or while the flood still runs.

#include "../app/serviceprocess.h"
#include "verifyingclient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {

// An upper bound only, for a service that has stopped answering; it decides nothing else.
constexpr int kAnswerMs = 60000;
const QString kDeadlineDrop = QStringLiteral("Handshake not finished in time");
constexpr qint64 kMemoryHeadroomKb = 64 * 1024;

QString abuseScript()
{
    QFile file(QStringLiteral(ORB_TEST_SOURCE_DIR "/tests/e2e/wsabuse.py"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The abuse client of wsabuse.py, optionally run as another user; the script goes as the
// program text, so that no file of the tree needs to be readable for that user.
class AbuseClient
{
public:
    AbuseClient(const QStringList& arguments, bool asNobody = false)
    {
        QStringList all { QStringLiteral("-c"), abuseScript() };
        all << arguments;
        QString program = QStringLiteral("/usr/bin/python3");
        if (asNobody) {
            all.prepend(program);
            all = QStringList { "--reuid=65534", "--regid=65534", "--clear-groups" } + all;
            program = QStringLiteral("setpriv");
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, all);
    }
    ~AbuseClient()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(60000);
        }
    }
    // The first line the client prints ("ready", "ok", "closed 1009 sent 0", ...).
    QString result(int timeoutMs = 60000)
    {
        if (!QTest::qWaitFor([&]() { return m_process.canReadLine(); }, timeoutMs)) {
            m_process.waitForReadyRead(100);
            if (!m_process.canReadLine())
                return QString();
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    bool hasLine() { return m_process.canReadLine(); }
    // Lets a holding or flooding client finish; release() also waits for its end.
    void letGo() { m_process.closeWriteChannel(); }
    bool release()
    {
        letGo();
        return m_process.waitForFinished(60000);
    }

private:
    QProcess m_process;
};

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User and system time of a process so far, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

QStringList openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
}

// The lowest descriptor number a process does not use now: with its limit there, the next
// descriptor it opens fails, unless it closes one meanwhile.
int lowestFreeDescriptor(qint64 pid)
{
    QSet<int> used;
    for (const QString& entry : openDescriptors(pid))
        used.insert(entry.toInt());
    int free = 0;
    while (used.contains(free))
        ++free;
    return free;
}

// The soft limit of open files of a process, as /proc shows it ("unlimited" or a number).
QString openFileLimit(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return QString::fromLatin1(line.mid(14).simplified().split(' ').value(0));
    }
    return QString();
}

bool setOpenFileLimit(qint64 pid, const QString& soft)
{
    return QProcess::execute(QStringLiteral("prlimit"),
               { QStringLiteral("--pid"), QString::number(pid),
                   QStringLiteral("--nofile=%1:").arg(soft) })
        == 0;
}

} // namespace

class TestWebSocketDoor : public QObject
{
    Q_OBJECT

private:
    ServiceHome m_home;
    std::unique_ptr<ServiceProcess> m_service;
    quint16 m_port = 0;
    qint64 m_baselineKb = 0;

    QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(m_port); }
    QString port() const { return QString::number(m_port); }

    // A normal client connects and gets its pong.
    bool normalClientIsAnswered(QString* why)
    {
        VerifyingClient client;
        qint64 elapsed = 0;
        const bool answered = client.connectAndPing(url(), kAnswerMs, &elapsed);
        *why = QStringLiteral("no answer within %1 ms (%2 ms); TLS errors: %3")
                   .arg(kAnswerMs)
                   .arg(elapsed)
                   .arg(client.errors.size());
        return answered && client.errors.isEmpty();
    }
    bool memoryBounded(QString* why)
    {
        const qint64 resident = residentKb(m_service->pid());
        *why = QStringLiteral("resident %1 kB, at start %2 kB").arg(resident).arg(m_baselineKb);
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer keeps freed memory in quarantine: no bound to check.
        return resident > 0;
#else
        return resident > 0 && resident < m_baselineKb + kMemoryHeadroomKb;
#endif
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!abuseScript().isEmpty());
        // No provider server: the version check fails at once and stays out of the way.
        m_home.writeSetting("net/server", "CUSTOM");
        m_home.writeSetting("net/custom_server_url", "https://127.0.0.1:1");
        m_port = freeLoopbackPort();
        m_service = std::make_unique<ServiceProcess>(m_home);
        QVERIFY(m_service->start({ "-port", port() }));
        QVERIFY2(m_service->waitForOutput(kStartedLine), qPrintable(m_service->output()));
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
        m_baselineKb = residentKb(m_service->pid());
        QVERIFY(m_baselineKb > 0);
    }
    void cleanup()
    {
        QVERIFY2(
            m_service->process().state() == QProcess::Running, qPrintable(m_service->output()));
    }

    void stalledConnectionsLeaveTheDoorOpen_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("count");
        QTest::newRow("idle TCP connections") << "idle" << 60;
        QTest::newRow("abandoned TLS handshakes") << "stalled-tls" << 40;
        QTest::newRow("abandoned WebSocket upgrades") << "stalled-upgrade" << 40;
        QTest::newRow("idle TCP connections and one abandoned TLS handshake") << "mixed" << 40;
    }
    void stalledConnectionsLeaveTheDoorOpen()
    {
        QFETCH(QString, mode);
        QFETCH(int, count);
        std::vector<std::unique_ptr<AbuseClient>> abusers;
        if (mode == "mixed") {
            abusers.push_back(std::make_unique<AbuseClient>(
                QStringList { "idle", port(), QString::number(count) }));
            abusers.push_back(
                std::make_unique<AbuseClient>(QStringList { "stalled-tls", port(), "1" }));
        } else {
            abusers.push_back(std::make_unique<AbuseClient>(
                QStringList { mode, port(), QString::number(count) }));
        }
        const int logBefore = int(m_service->output().size());
        for (auto& abuser : abusers)
            QCOMPARE(abuser->result(), QStringLiteral("ready"));
        // While the stalled connections are still open: the answer comes before the service
        // lets any of them go for its handshake deadline, so it did not wait for that.
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
        const QString meanwhile = m_service->output().mid(logBefore);
        QVERIFY2(!meanwhile.contains(kDeadlineDrop), qPrintable(meanwhile));
        QVERIFY2(memoryBounded(&why), qPrintable(why));
        // And after they have gone.
        for (auto& abuser : abusers)
            QVERIFY(abuser->release());
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }

    void hugeFrameIsRefusedWithoutGrowingTheProcess()
    {
        AbuseClient big({ "bigframe", port(), QString::number(400LL * 1024 * 1024) });
        const QString result = big.result();
        QString why;
        QVERIFY2(memoryBounded(&why), qPrintable(why));
        QVERIFY2(result.startsWith("closed 1009 "), qPrintable(result));
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }

    void clientOfAnotherUserIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("running a client as another user needs root");
        {
            AbuseClient other({ "probe", port() }, true);
            const QString result = other.result();
            QVERIFY2(result.startsWith("refused: "), qPrintable(result));
        }
        QVERIFY(m_service->waitForOutput("belongs to user 65534"));
        AbuseClient ours({ "probe", port() });
        QCOMPARE(ours.result(), QStringLiteral("ok"));
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }

    // A 1 MB message nested as deep as allowed would make an indented echo tens of times its
    // size; deeper ones are refused before they are parsed. Each gets an error frame, and the
    // service's resident memory grows by less than 16 MiB.
    void nestedMessageGetsAnErrorWithoutGrowingTheProcess_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("reply");
        QTest::newRow("wide at the deepest allowed level") << 16 << "wide"
                                                           << "messageTooLarge";
        QTest::newRow("one level deeper") << 17 << "wide"
                                          << "parseError";
        QTest::newRow("chains as deep as the parser goes") << 1000 << "chains"
                                                           << "parseError";
    }
    void nestedMessageGetsAnErrorWithoutGrowingTheProcess()
    {
        QFETCH(int, depth);
        QFETCH(QString, shape);
        QFETCH(QString, reply);
        const qint64 before = residentKb(m_service->pid());
        AbuseClient client(
            { "nested", port(), QString::number(1048576), QString::number(depth), shape });
        QCOMPARE(client.result(), QStringLiteral("reply error %1").arg(reply));
        const qint64 grown = residentKb(m_service->pid()) - before;
        qInfo("resident memory grew by %lld kB", static_cast<long long>(grown));
#if !defined(__SANITIZE_ADDRESS__)
        QVERIFY2(grown < 16 * 1024,
            qPrintable(QStringLiteral("resident memory grew by %1 kB").arg(grown)));
#endif
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }

    // Another user's connect loop: each connection is refused at a small cost, the refusals
    // are logged as a few summary lines, and our own client is served meanwhile.
    void connectFloodOfAnotherUserLeavesTheDoorOpen()
    {
        if (::geteuid() != 0)
            QSKIP("running a client as another user needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is not installed");
        constexpr int kConnects = 2000;
        const qint64 pid = m_service->pid();
        const int logBefore = int(m_service->output().size());
        const qint64 ticksBefore = cpuTicks(pid);
        QElapsedTimer flooding;
        flooding.start();
        AbuseClient flood({ "flood", port(), QString::number(kConnects) }, true);
        QCOMPARE(flood.result(), QStringLiteral("started"));

        // Meanwhile our client connects and asks for the status. The flood goes on until it
        // is let go, so a reply that comes at all comes while the flood runs.
        QElapsedTimer timer;
        timer.start();
        VerifyingClient ours;
        QVERIFY(ours.open(url(), kAnswerMs));
        ours.socket.sendTextMessage(QStringLiteral(R"({"type":"status","payload":{}})"));
        QVERIFY2(QTest::qWaitFor([&] { return !ours.messages.isEmpty(); }, kAnswerMs),
            qPrintable(QStringLiteral("no status reply after %1 ms").arg(timer.elapsed())));
        QVERIFY2(!flood.hasLine(), "the flood ended before the status reply");
        QVERIFY(ours.messages.first().contains(QLatin1String("statusResponse")));
        const qint64 answeredMs = timer.elapsed();
        flood.letGo();

        const QStringList done = flood.result(300000).split(' ');
        QCOMPARE(done.value(0), QStringLiteral("done"));
        const int connected = done.value(1).toInt();
        const qint64 floodMs = flooding.elapsed();
        QVERIFY2(connected >= kConnects * 9 / 10, qPrintable(done.join(' ')));

        // Every connection is counted in the log: the first of an interval on a line of its
        // own, the others in the interval's summary line.
        QStringList lines;
        const auto counted = [&] {
            lines.clear();
            int refused = 0;
            const QStringList all = m_service->output().mid(logBefore).split('\n');
            for (const QString& line : all) {
                if (line.contains(QLatin1String("RefusalLog::refused: Connection refused:"))) {
                    lines << line;
                    ++refused;
                }
                const int more = int(line.indexOf(QLatin1String("RefusalLog::endInterval: ")));
                if (more >= 0) {
                    lines << line;
                    refused += line.mid(more + 25).section(' ', 0, 0).toInt();
                }
            }
            return refused;
        };
        QVERIFY2(QTest::qWaitFor([&] { return counted() >= connected; }, 60000),
            qPrintable(QStringLiteral("%1 refusals logged of %2").arg(counted()).arg(connected)));
        const qint64 usedMs = (cpuTicks(pid) - ticksBefore) * 1000 / ::sysconf(_SC_CLK_TCK);
        QVERIFY2(usedMs <= connected,
            qPrintable(QStringLiteral("%1 ms of CPU for %2 refused connections")
                           .arg(usedMs)
                           .arg(connected)));
        // The first line at once, then at most one a second.
        QVERIFY2(lines.size() <= floodMs / 1000 + 3, qPrintable(lines.join('\n')));
        QVERIFY(lines.join('\n').contains(QLatin1String("belongs to user 65534"))
            || lines.join('\n').contains(QLatin1String("has no known owner")));
        qInfo("%d connections refused in %lld ms, %lld ms of service CPU, %lld log lines; "
              "our status answered in %lld ms",
            connected, floodMs, usedMs, static_cast<long long>(lines.size()), answeredMs);
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }

    void runningOutOfDescriptorsPausesAcceptingInsteadOfSpinning()
    {
        const qint64 pid = m_service->pid();
        const QString limit = openFileLimit(pid);
        QVERIFY(!limit.isEmpty());
        // The limit is the lowest free descriptor; one that the service frees afterwards (a
        // connection of an earlier test that ends late) lets the probe in. Then the probe's
        // answer comes instead of further refusals, and the round starts anew with a new
        // limit; each such round needs a descriptor of the service to close, so few rounds
        // are ever needed.
        // The queued connection is not spun on: the service tries again after its retry
        // interval, and in between it uses next to no CPU. Measured from its second failure
        // to its fifth, as a share of the time that passed.
        const QString acceptFailed = QStringLiteral("SslWsServer::onAcceptError: Accept failed");
        std::unique_ptr<AbuseClient> waiting;
        int logBefore = 0;
        const auto failures
            = [&] { return int(m_service->output().mid(logBefore).count(acceptFailed)); };
        const auto failedOrLetIn = [&](int n) {
            return QTest::qWaitFor([&] { return waiting->hasLine() || failures() >= n; }, 60000)
                && failures() >= n;
        };
        bool measured = false;
        qint64 usedMs = 0;
        qint64 elapsedMs = 0;
        for (int round = 0; round < 20 && !measured; ++round) {
            if (waiting) {
                QVERIFY(setOpenFileLimit(pid, limit));
                waiting->result();
            }
            logBefore = int(m_service->output().size());
            QVERIFY(setOpenFileLimit(pid, QString::number(lowestFreeDescriptor(pid))));
            waiting = std::make_unique<AbuseClient>(QStringList { "probe", port() });
            if (!failedOrLetIn(2))
                continue;
            QElapsedTimer timer;
            timer.start();
            const qint64 before = cpuTicks(pid);
            if (!failedOrLetIn(5))
                continue;
            usedMs = (cpuTicks(pid) - before) * 1000 / ::sysconf(_SC_CLK_TCK);
            elapsedMs = qMax<qint64>(1, timer.elapsed());
            measured = true;
        }
        QVERIFY2(measured,
            qPrintable("the service never stayed out of descriptors: "
                + m_service->output().mid(logBefore)));
        QVERIFY2(usedMs * 5 < elapsedMs,
            qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(usedMs).arg(elapsedMs)));

        QVERIFY(setOpenFileLimit(pid, limit));
        // The queued client is either let in once descriptors are free again, or dropped if
        // the service took it while it still lacked descriptors for its TLS set-up; it is
        // never left hanging.
        const QString waited = waiting->result();
        QVERIFY2(waited == QLatin1String("ok") || waited.startsWith(QLatin1String("refused")),
            qPrintable(waited));
        QString why;
        QVERIFY2(normalClientIsAnswered(&why), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestWebSocketDoor)
#include "tst_websocketdoor.moc"
