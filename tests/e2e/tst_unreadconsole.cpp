// The real service whose standard output is a pipe that nobody reads, as an app may start it:
// during a sync of a few thousand files (far more log than the pipe and the console's backlog
// hold) a connected client gets every reply and the sync's end, and another client is answered
// all the while.

#include "servicebed.h"

#include <QDirIterator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kFiles = 6000;
constexpr int kFolders = 60;
constexpr int kBatch = 500;
// The console sink's backlog and the pipe together: the sync must log more than this.
constexpr qint64 kConsoleHolds = 1024 * 1024 + 64 * 1024;

} // namespace

class TestUnreadConsole : public QObject
{
    Q_OBJECT

    ServiceBed bed;
    int m_pipe[2] = { -1, -1 };

    // The service's log file under its cache folder; empty while there is none.
    QString logFile() const
    {
        QDirIterator it(bed.home->path() + "/.cache", { "corvale-files.log" }, QDir::Files,
            QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }
    bool logContains(const QString& text) const
    {
        const QString path = logFile();
        QFile file(path);
        return !path.isEmpty() && file.open(QIODevice::ReadOnly)
            && file.readAll().contains(text.toUtf8());
    }

    // Starts the service with the pipe's write end as its standard output (standard error to
    // a file); true once its start is in the log file.
    bool startWithUnreadConsole()
    {
        bed.home = std::make_unique<ServiceHome>();
        bed.home->writeSetting("net/server", "CUSTOM");
        bed.home->writeSetting("net/custom_server_url", bed.gateway.baseUrl());
        bed.home->setEnv("ORB_EXTRA_CA_FILE", bed.gateway.caFile());
        bed.port = freeLoopbackPort();
        bed.service = std::make_unique<ServiceProcess>(*bed.home);
        QProcess& process = bed.service->process();
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(bed.home->path() + "/stderr.txt");
        const int console = m_pipe[1];
        process.setChildProcessModifier([console] { ::dup2(console, STDOUT_FILENO); });
        if (!bed.service->start({ "-port", QString::number(bed.port) }))
            return false;
        ::close(m_pipe[1]);
        m_pipe[1] = -1;
        return QTest::qWaitFor([&] { return logContains(kStartedLine); }, 60000);
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
        QCOMPARE(::pipe2(m_pipe, O_CLOEXEC), 0);
    }
    void cleanupTestCase()
    {
        // Its output is not the test's to read.
        if (bed.serviceRunning()) {
            bed.service->process().terminate();
            bed.service->process().waitForFinished(60000);
        }
        for (int fd : m_pipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void syncGoesOnWithAConsoleNobodyReads()
    {
        const QString user = QStringLiteral("quiet");
        const QJsonObject safe = bed.gateway.control("POST", "/safes",
            QJsonObject { { "name", "Bulk" }, { "type", "TEAM" },
                { "members", QJsonObject { { user, "ADMIN" } } } });
        QJsonArray batch;
        for (int i = 0; i < kFiles; ++i) {
            batch.append(QJsonObject {
                { "path", QStringLiteral("/d%1/file%2.txt").arg(i % kFolders).arg(i) },
                { "content", QStringLiteral("content of file %1\n").arg(i) } });
            if (batch.size() == kBatch || i == kFiles - 1) {
                QCOMPARE(
                    bed.gateway
                        .control("POST", "/files",
                            QJsonObject { { "safeId", safe.value("safeId") }, { "files", batch } })
                        .value("count")
                        .toInt(),
                    int(batch.size()));
                batch = QJsonArray();
            }
        }
        QVERIFY(startWithUnreadConsole());

        std::unique_ptr<ServiceClient> client = bed.authenticated(user);
        QVERIFY(client);
        QCOMPARE(client->request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("GET_NOT_SYNCED_SAFES_STARTED"));
        QVERIFY(!client->next("getNotSyncedSafesMessage").isEmpty());
        QCOMPARE(client
                     ->request("addSafeToSync",
                         { { "safeId",
                             QJsonObject { { "id", safe.value("safeId") }, { "type", "TEAM" } } } },
                         "AddSafeToSyncResponse")
                     .value("status")
                     .toString(),
            QStringLiteral("ADD_SAFE_TO_SYNC_STARTED"));
        QVERIFY(client->next("addSafeToSyncMessage")
                    .value("payload")
                    .toObject()
                    .value("finished")
                    .toBool());
        QCOMPARE(client->request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));

        // Another client asks for the status again and again until the sync has ended: each
        // request is answered.
        std::unique_ptr<ServiceClient> other = bed.connect();
        QVERIFY(other);
        int answered = 0;
        while (client->indexOf("syncFinished") < 0) {
            const QJsonObject status = other->request("status", {}, "statusResponse");
            QVERIFY2(!status.value("status").toString().isEmpty(),
                qPrintable(QStringLiteral("status request %1 got no reply").arg(answered + 1)));
            ++answered;
        }
        QVERIFY(!client->next("syncFinished", 60000).isEmpty());
        QCOMPARE(localFiles(bed.syncRoot() + "/Bulk").size(), kFiles);
        // The client that synced is still answered.
        QVERIFY(
            !client->request("status", {}, "statusResponse").value("status").toString().isEmpty());
        QVERIFY(bed.serviceRunning());

        // The console was full all along: its pipe has no page left for another write (a
        // write of a whole page from a second write end is refused), and the sync logged far
        // more than the console can keep. The pages are not all filled to the last byte (the
        // console writes whole lines, up to a page at a time, and a write that does not fit
        // the last page takes a new one), but two pages next to each other hold more than one
        // page: a full pipe holds more than half its size.
        const int probe = ::open(qPrintable(QStringLiteral("/proc/self/fd/%1").arg(m_pipe[0])),
            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY2(probe >= 0, std::strerror(errno));
        const QByteArray page(PIPE_BUF, 'x');
        const ssize_t taken = ::write(probe, page.constData(), size_t(page.size()));
        const int refused = errno;
        ::close(probe);
        QVERIFY2(taken < 0 && refused == EAGAIN,
            qPrintable(QStringLiteral("the pipe took %1 more bytes").arg(taken)));
        int inPipe = 0;
        QCOMPARE(::ioctl(m_pipe[0], FIONREAD, &inPipe), 0);
        const int pipeSize = ::fcntl(m_pipe[0], F_GETPIPE_SZ);
        QVERIFY2(inPipe > pipeSize / 2,
            qPrintable(QStringLiteral("%1 of %2 bytes").arg(inPipe).arg(pipeSize)));
        const qint64 logged = QFileInfo(logFile()).size();
        QVERIFY2(logged > 2 * kConsoleHolds, qPrintable(QString::number(logged)));
        qInfo("%d status replies during the sync; %lld bytes logged; %d in the unread pipe",
            answered, logged, inPipe);
    }
};

QTEST_GUILESS_MAIN(TestUnreadConsole)
#include "tst_unreadconsole.moc"
