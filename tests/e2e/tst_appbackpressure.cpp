// A desktop app that falls behind during a first sync of a few thousand small files, end to end
// through the real service and the gateway: what waits for one that reads nothing, one that
// reads in bursts seconds apart and one that takes a little often never passes the bound
// (lowered here) and its margin, whatever its timing, and costs the service no more memory than
// one that reads everything; one that reads is not taken for a dead one; each gets the end of
// the sync with every action; and one that keeps up gets every event as it always did.

#include "procmemory.h"
#include "readerclient.h"
#include "servicebed.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>

namespace {

constexpr int kFiles = 4000;
constexpr int kFolders = 20;
// What may wait for one app: small, so that a few thousand results pass it.
constexpr qint64 kBound = 64 * 1024;
// What may wait at any instant: the bound and a margin of at most a quarter of it.
constexpr qint64 kCeiling = kBound + kBound / 4;
// What the service may hold in front of the end of the sync beyond what waits (the socket's
// buffers and the kernel's queue).
constexpr qint64 kMostInFront = 1024 * 1024;
// Resident memory the service may use beyond the same sync with an app that reads everything.
constexpr qint64 kMarginKb = 4 * 1024;
constexpr int kSyncTimeoutMs = 240000;
// The stall time of the apps that read: far shorter than the sync.
constexpr int kStallMs = 10000;

struct Frame
{
    QString type;
    QJsonObject payload;
};

QList<Frame> parse(const QStringList& texts)
{
    QList<Frame> out;
    for (const QString& text : texts) {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        out.append({ object.value("type").toString(), object.value("payload").toObject() });
    }
    return out;
}

// The types of the frames that are never dropped, in order.
QString keptTypes(const QList<Frame>& frames)
{
    QStringList types;
    for (const Frame& frame : frames) {
        if (frame.type != QLatin1String("syncProgress")
            && frame.type != QLatin1String("syncExecutedOne") && frame.type != "update")
            types << frame.type;
    }
    return types.join(' ');
}

} // namespace

class TestAppBackpressure : public QObject
{
    Q_OBJECT

    ServiceBed bed;
    int m_user = 0;
    // The service's resident memory the sync with an app that reads everything added, in kB.
    qint64 m_keptUpGrowthKb = -1;

    bool start(const QHash<QString, QString>& environment)
    {
        QString why;
        QHash<QString, QString> env = environment;
        env.insert("ORB_WS_OUTBOX_BOUND", QString::number(kBound));
        // The outbox's line for each frame queued is a debug line: on, whatever the rules of
        // the environment the test runs in.
        env.insert("QT_LOGGING_RULES", "default.debug=true");
        const bool started = bed.startService(&why, {}, env);
        if (!started)
            qWarning("%s", qPrintable(why));
        return started;
    }

    // A new user with a team safe of kFiles small files, added to the synced safes; the
    // user's name.
    QString prepare()
    {
        const QString user = QStringLiteral("reader%1").arg(++m_user);
        const qint64 safeId = bed.addSafe(user, "Many", "TEAM", {});
        QJsonArray batch;
        for (int i = 0; i < kFiles; ++i) {
            batch.append(QJsonObject {
                { "path",
                    QStringLiteral("/d%1/a file with a name as long as many are, or longer, such "
                                   "as the names of photos, reports and their copies %2.txt")
                        .arg(i % kFolders)
                        .arg(i) },
                { "content", QStringLiteral("content of file %1\n").arg(i) } });
            if (batch.size() == 500 || i + 1 == kFiles) {
                bed.gateway.control(
                    "POST", "/files", QJsonObject { { "safeId", safeId }, { "files", batch } });
                batch = QJsonArray();
            }
        }
        return bed.addToSynced(user, safeId, "TEAM") ? user : QString();
    }

    // An app with the receive buffer given (0: the system's own), authenticated as the user
    // (the current client).
    std::unique_ptr<ReaderClient> app(const QString& user, int receiveBuffer)
    {
        auto reader = std::make_unique<ReaderClient>(bed.port, receiveBuffer);
        if (!reader->waitForLine("ready"))
            return nullptr;
        reader->send("auth", ServiceBed::authPayload(bed.webSession(user)));
        reader->command("until authResponse");
        if (!reader->waitForLine("found authResponse"))
            return nullptr;
        return reader;
    }

    // Waits for a line of the service's log, with the event loop running (the app's output is
    // read meanwhile); the first match of the pattern at or after the offset. The log is long: it
    // is searched every 100 ms, not on every turn of the event loop.
    QRegularExpressionMatch waitForLog(
        const QString& pattern, int timeoutMs = kSyncTimeoutMs, qsizetype from = 0)
    {
        const QRegularExpression expression(pattern);
        QRegularExpressionMatch match;
        QElapsedTimer sinceSearch;
        const bool found = QTest::qWaitFor(
            [&]() {
                if (sinceSearch.isValid() && sinceSearch.elapsed() < 100)
                    return false;
                sinceSearch.start();
                match = expression.match(bed.service->output(), from);
                return match.hasMatch();
            },
            timeoutMs);
        if (!found)
            qWarning("no \"%s\" in the service's log", qPrintable(pattern));
        return match;
    }

    // The counts of the first "caught up" line at or after the offset: dropped frames and the
    // most bytes that waited.
    QPair<qint64, qint64> caughtUp(qsizetype from)
    {
        const QRegularExpressionMatch line = waitForLog(
            "caught up; \\d+ progress records replaced, (\\d+) frames dropped so far; at most "
            "(\\d+) bytes waited",
            60000, from);
        return { line.captured(1).toLongLong(), line.captured(2).toLongLong() };
    }

    // The bytes that waited for the app after a frame was queued behind it, each time they
    // passed every figure before (as the outbox logs them), in order: after every frame what
    // waited is at most the last of them.
    QList<qint64> mostsWaitingAfterAFrame()
    {
        QList<qint64> samples;
        QRegularExpressionMatchIterator line
            = QRegularExpression("ClientOutbox::enqueue: Client \\S+: \\d+ frames wait \\((\\d+) "
                                 "bytes counted by the bound\\), the most so far")
                  .globalMatch(bed.service->output());
        while (line.hasNext())
            samples << line.next().captured(1).toLongLong();
        return samples;
    }

    // The lines of the outbox that say the margin forced a drop.
    qint64 marginLines()
    {
        return bed.service->output().count(
            QRegularExpression("ClientOutbox::holdBound: Client \\S+ used up the margin of "
                + QString::number(kCeiling - kBound) + " bytes"));
    }

    // The end of the sync has every action, all done.
    static bool hasEveryAction(const QList<Frame>& frames)
    {
        for (const Frame& frame : frames) {
            if (frame.type == QLatin1String("syncFinished")) {
                return frame.payload.value("executedSyncActions").toArray().size() >= kFiles
                    && frame.payload.value("nDone").toInt() >= kFiles
                    && frame.payload.value("nFailed").toInt() == 0;
            }
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
    }
    void init() { bed.gateway.reset(); }
    void cleanup()
    {
        bed.keepLogOfFailure("tst_appbackpressure");
        bed.stopService();
    }

    // An app that reads everything as it comes gets every result, as it always did, even
    // where many come at once; and it sets the memory mark for the next test.
    void appThatKeepsUpGetsEveryAction()
    {
        QVERIFY(start({}));
        const QString user = prepare();
        QVERIFY(!user.isEmpty());
        std::unique_ptr<ReaderClient> reader = app(user, 0);
        QVERIFY(reader);
        const qint64 pid = bed.service->pid();
        const qint64 before = statusKb(pid, "VmRSS:");
        const bool peakReset = resetPeak(pid);
        QElapsedTimer clock;
        clock.start();
        reader->send("syncAll", {});
        reader->command("drain syncFinished");
        QVERIFY(reader->waitForLine("found syncFinished", kSyncTimeoutMs));
        const qint64 peak = statusKb(pid, peakReset ? "VmHWM:" : "VmRSS:");
        m_keptUpGrowthKb = peak - before;
        qInfo("%d files in %lld ms; resident before %lld kB, peak %lld kB", kFiles, clock.elapsed(),
            before, peak);

        const QList<Frame> frames = parse(reader->messages());
        QStringList results;
        QStringList actions;
        for (const Frame& frame : frames) {
            if (frame.type == QLatin1String("syncExecutedOne")) {
                QVERIFY(frame.payload.value("ok").toBool());
                results << frame.payload.value("syncAction").toObject().value("name").toString();
            }
            if (frame.type == QLatin1String("syncFinished")) {
                for (const QJsonValue& action :
                    frame.payload.value("executedSyncActions").toArray())
                    actions << action.toObject().value("name").toString();
            }
        }
        // One result for every action, in the order of execution.
        QCOMPARE(results.size(), kFiles + kFolders);
        QCOMPARE(results, actions);
        QVERIFY(hasEveryAction(frames));
        QCOMPARE(keptTypes(frames),
            QStringLiteral("authResponse syncAllResponse syncStarted startSyncSafe endSyncSafe "
                           "syncFinished"));
        const QString log = bed.service->output();
        QVERIFY2(!log.contains(QRegularExpression("[1-9]\\d* frames dropped")),
            "frames were dropped for an app that keeps up");
    }

    // The three ways an app falls behind during the sync: it reads nothing until the sync has
    // ended; it reads a hundred frames at once every four seconds; or it takes a few frames
    // every 200 ms, so that its socket keeps reporting bytes written (its kernel send buffer
    // small) while it falls further behind. For each, what waits for it never passes the
    // ceiling: not after any frame queued for it (the outbox's own figure), not at the most the
    // outbox logs, not in front of the end of the sync; little more is in front of the end; the
    // service's memory grows by little more than with an app that reads everything; an app
    // that reads is not taken for a dead one and reads on at its pace after the end of the sync
    // has been queued; and at last it gets every frame that must not go, in order, and the end
    // of the sync with every action.
    void appThatFallsBehindStaysWithinTheCeiling_data()
    {
        // The app's reading command during the sync (none: it reads nothing).
        QTest::addColumn<QString>("reading");
        // The service's kernel send buffer of the connection (0: its default).
        QTest::addColumn<int>("sendBuffer");
        QTest::addColumn<int>("stallMs");
        QTest::newRow("reads nothing") << QString() << 0 << kSyncTimeoutMs * 2;
        QTest::newRow("reads in bursts seconds apart")
            << QStringLiteral("paced syncFinished 100 4") << 0 << kStallMs;
        QTest::newRow("takes a little often")
            << QStringLiteral("paced syncFinished 4 0.2") << 4096 << kStallMs;
    }
    void appThatFallsBehindStaysWithinTheCeiling()
    {
        QFETCH(QString, reading);
        QFETCH(int, sendBuffer);
        QFETCH(int, stallMs);
        QHash<QString, QString> environment { { "ORB_WS_STALL_TIMEOUT_MS",
            QString::number(stallMs) } };
        if (sendBuffer > 0)
            environment.insert("ORB_WS_SEND_BUFFER", QString::number(sendBuffer));
        QVERIFY(start(environment));
        const QString user = prepare();
        QVERIFY(!user.isEmpty());
        std::unique_ptr<ReaderClient> reader = app(user, 4096);
        QVERIFY(reader);
        const qint64 pid = bed.service->pid();
        const qint64 before = statusKb(pid, "VmRSS:");
        const bool peakReset = resetPeak(pid);
        reader->send("syncAll", {});
        if (!reading.isEmpty())
            reader->command(reading);
        const QRegularExpressionMatch end = waitForLog(
            "the terminal frame follows (\\d+) waiting frames \\((\\d+) bytes\\), (\\d+) bytes in "
            "the socket and (-?\\d+) in the kernel's queue");
        QVERIFY(end.hasMatch());
        const qint64 peak = statusKb(pid, peakReset ? "VmHWM:" : "VmRSS:");
        const qint64 waiting = end.captured(2).toLongLong();
        const qint64 inFront = end.captured(3).toLongLong() + end.captured(4).toLongLong();
        qInfo("in front of the end: %lld bytes waiting, %lld in the socket and the kernel; "
              "resident before %lld kB, peak %lld kB; with an app that reads everything %lld kB "
              "more",
            waiting, inFront, before, peak, m_keptUpGrowthKb);
        QVERIFY2(waiting <= kCeiling, qPrintable(QString::number(waiting)));
        QVERIFY2(inFront <= kMostInFront, qPrintable(QString::number(inFront)));
        if (m_keptUpGrowthKb >= 0) {
            QVERIFY2(peak - before <= m_keptUpGrowthKb + kMarginKb,
                qPrintable(QStringLiteral("grew by %1 kB").arg(peak - before)));
        }
        if (reading.isEmpty()) {
            reader->command("drain syncFinished");
        } else {
            // It reads on at its pace: two hundred more frames, or the end of the sync.
            const qsizetype read = reader->messageCount();
            QVERIFY(QTest::qWaitFor(
                [&]() {
                    return reader->messageCount() >= read + 200
                        || reader->hasLine("found syncFinished");
                },
                kSyncTimeoutMs));
            reader->command("fast");
        }
        QVERIFY(reader->waitForLine("found syncFinished", kSyncTimeoutMs));
        const auto [dropped, mostWaited] = caughtUp(end.capturedEnd());
        QVERIFY2(dropped > 0, "the bound was never reached");
        QVERIFY2(mostWaited <= kCeiling, qPrintable(QString::number(mostWaited)));

        // What waited after every frame queued for the app.
        const QList<qint64> samples = mostsWaitingAfterAFrame();
        QVERIFY2(!samples.isEmpty(), "no frame waited");
        const auto most = std::max_element(samples.begin(), samples.end());
        qInfo("%lld new mosts of what waited for the app, %lld dropped, %lld margin lines; at most "
              "%lld "
              "bytes waited, logged %lld",
            qint64(samples.size()), dropped, marginLines(), *most, mostWaited);
        QVERIFY2(*most <= kCeiling,
            qPrintable(QStringLiteral("%1 bytes at new most %2 of %3")
                           .arg(*most)
                           .arg(most - samples.begin())
                           .arg(samples.size())));
        QVERIFY(!bed.service->output().contains("has read nothing for"));
        const QList<Frame> frames = parse(reader->messages());
        QVERIFY(hasEveryAction(frames));
        QCOMPARE(keptTypes(frames),
            QStringLiteral("authResponse syncAllResponse syncStarted startSyncSafe endSyncSafe "
                           "syncFinished"));
    }
};

QTEST_GUILESS_MAIN(TestAppBackpressure)
#include "tst_appbackpressure.moc"
