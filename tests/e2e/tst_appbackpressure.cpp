// A desktop app that falls behind during a first sync of a few thousand small files, end to end
// through the real service and the gateway: one that reads nothing costs the service no more
// than one that reads everything (what waits for it stays within the bound, lowered here), one
// that reads a few frames a second is not taken for a dead one and gets the end of the sync
// soon after with every action, and one that keeps up gets every event as it always did.

#include "procmemory.h"
#include "readerclient.h"
#include "servicebed.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

constexpr int kFiles = 4000;
constexpr int kFolders = 20;
// What may wait for one app: small, so that a few thousand results pass it.
constexpr qint64 kBound = 64 * 1024;
// What the service may hold in front of the end of the sync beyond what waits (the socket's
// buffers and the kernel's queue).
constexpr qint64 kMostInFront = 1024 * 1024;
// Resident memory the service may use beyond the same sync with an app that reads everything.
constexpr qint64 kMarginKb = 4 * 1024;
constexpr int kSyncTimeoutMs = 240000;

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
    // read meanwhile); the first match of the pattern.
    QRegularExpressionMatch waitForLog(const QString& pattern, int timeoutMs = kSyncTimeoutMs)
    {
        const QRegularExpression expression(pattern);
        QRegularExpressionMatch match;
        const bool found = QTest::qWaitFor(
            [&]() {
                match = expression.match(bed.service->output());
                return match.hasMatch();
            },
            timeoutMs);
        if (!found)
            qWarning("no \"%s\" in the service's log", qPrintable(pattern));
        return match;
    }

    // The "caught up" line's counts: dropped frames and the most bytes that waited.
    QPair<qint64, qint64> caughtUp()
    {
        const QRegularExpressionMatch line = waitForLog(
            "caught up; \\d+ progress records replaced, (\\d+) frames dropped so far; at most "
            "(\\d+) bytes waited",
            60000);
        return { line.captured(1).toLongLong(), line.captured(2).toLongLong() };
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

    // An app that reads nothing until the sync has ended: what waits for it stays within the
    // bound (no grace here, so the bound holds from the first frame on), the service's memory
    // within a small margin of the same sync with an app that reads everything, and when it
    // reads at last it gets every frame that must not go, in order, and the end of the sync
    // with every action.
    void appThatReadsNothingCostsBoundedMemory()
    {
        QVERIFY(start({ { "ORB_WS_DROP_GRACE_MS", "0" },
            { "ORB_WS_STALL_TIMEOUT_MS", QString::number(kSyncTimeoutMs * 2) } }));
        const QString user = prepare();
        QVERIFY(!user.isEmpty());
        std::unique_ptr<ReaderClient> reader = app(user, 4096);
        QVERIFY(reader);
        const qint64 pid = bed.service->pid();
        const qint64 before = statusKb(pid, "VmRSS:");
        const bool peakReset = resetPeak(pid);
        reader->send("syncAll", {});
        QVERIFY(waitForLog("the terminal frame follows").hasMatch());
        const qint64 peak = statusKb(pid, peakReset ? "VmHWM:" : "VmRSS:");
        qInfo("resident before %lld kB, peak %lld kB; with an app that reads everything %lld kB "
              "more",
            before, peak, m_keptUpGrowthKb);
        if (m_keptUpGrowthKb >= 0) {
            QVERIFY2(peak - before <= m_keptUpGrowthKb + kMarginKb,
                qPrintable(QStringLiteral("grew by %1 kB").arg(peak - before)));
        }

        reader->command("drain syncFinished");
        QVERIFY(reader->waitForLine("found syncFinished", kSyncTimeoutMs));
        const auto [dropped, mostWaited] = caughtUp();
        QVERIFY2(dropped > 0, "the bound was never reached");
        QVERIFY2(mostWaited <= kBound, qPrintable(QString::number(mostWaited)));
        const QList<Frame> frames = parse(reader->messages());
        QVERIFY(hasEveryAction(frames));
        QCOMPARE(keptTypes(frames),
            QStringLiteral("authResponse syncAllResponse syncStarted startSyncSafe endSyncSafe "
                           "syncFinished"));
    }

    // An app that reads ten frames a second with a small receive buffer: the kernel's queue
    // moves a TLS record at a time, every few seconds, so it is not closed for two stall times
    // after the sync has ended; little is in front of the end of the sync; it gets the end
    // with every action.
    void slowAppStaysAndGetsTheEnd()
    {
        constexpr int stallMs = 10000;
        QVERIFY(start({ { "ORB_WS_STALL_TIMEOUT_MS", QString::number(stallMs) } }));
        const QString user = prepare();
        QVERIFY(!user.isEmpty());
        std::unique_ptr<ReaderClient> reader = app(user, 4096);
        QVERIFY(reader);
        reader->send("syncAll", {});
        reader->command("slowly syncFinished 10");
        const QRegularExpressionMatch end = waitForLog(
            "the terminal frame follows (\\d+) waiting frames \\((\\d+) bytes\\), (\\d+) bytes in "
            "the socket and (-?\\d+) in the kernel's queue");
        QVERIFY(end.hasMatch());
        const qint64 waiting = end.captured(2).toLongLong();
        const qint64 inFront = end.captured(3).toLongLong() + end.captured(4).toLongLong();
        qInfo("in front of the end: %lld bytes waiting, %lld in the socket and the kernel", waiting,
            inFront);
        QVERIFY2(waiting <= kBound, qPrintable(QString::number(waiting)));
        QVERIFY2(inFront <= kMostInFront, qPrintable(QString::number(inFront)));
        // Two hundred more frames at ten a second: two stall times at least.
        const qsizetype read = reader->messages().size();
        QVERIFY(QTest::qWaitFor(
            [&]() { return reader->messages().size() >= read + 200; }, kSyncTimeoutMs));
        QVERIFY(!bed.service->output().contains("has read nothing for"));
        reader->command("fast");
        QVERIFY(reader->waitForLine("found syncFinished", kSyncTimeoutMs));
        const auto [dropped, mostWaited] = caughtUp();
        Q_UNUSED(mostWaited);
        QVERIFY2(dropped > 0, "the bound was never reached");
        const QList<Frame> frames = parse(reader->messages());
        QVERIFY(hasEveryAction(frames));
        QCOMPARE(keptTypes(frames),
            QStringLiteral("authResponse syncAllResponse syncStarted startSyncSafe endSyncSafe "
                           "syncFinished"));
    }
};

QTEST_GUILESS_MAIN(TestAppBackpressure)
#include "tst_appbackpressure.moc"
