// A download's byte progress reaches the desktop app, end to end through the real service
// and the gateway; and a desktop app that stops reading during a download grows neither the
// service's memory nor stops the sync: it is caught up when it reads again, or closed when it
// has read nothing for the stall time, while other clients keep being answered.

#include "procmemory.h"
#include "readerclient.h"
#include "servicebed.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kBigSize = 64 * kMiB;
// The pieces of the trickled download, 110 ms apart.
constexpr int kPieces = 128;
// The test's outbox cap and kernel send buffer: small, so that a stalled client is behind
// after a few dozen records.
constexpr qint64 kTestCap = 8192;
constexpr int kTestSendBuffer = 4096;
// Resident memory the service may gain during the download beyond the cap.
constexpr qint64 kHeadroomKb = 6 * 1024;

// The body length of a download of n bytes: the content encrypted with AES-CBC and padding.
qint64 bodyLength(qint64 n)
{
    return (n / 16 + 1) * 16;
}

struct Frame
{
    QString type;
    QJsonObject payload;
    qint64 size = 0;
};

QList<Frame> parse(const QStringList& texts)
{
    QList<Frame> out;
    for (const QString& text : texts) {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        out.append({ object.value("type").toString(), object.value("payload").toObject(),
            qint64(text.toUtf8().size()) });
    }
    return out;
}

// A byte-progress record of the download of name: "Downloading ..." before its result.
bool isDownloadRecord(const Frame& frame, const QString& name)
{
    if (frame.type != QLatin1String("syncProgress"))
        return false;
    const QJsonObject info = frame.payload.value("progressInfo").toObject();
    return info.value("description").toString() == QLatin1String("Downloading ...")
        && info.value("objectName").toString() == name;
}

int executedIndex(const QList<Frame>& frames, const QString& name)
{
    for (int i = 0; i < frames.size(); ++i) {
        if (frames.at(i).type == QLatin1String("syncExecutedOne")
            && frames.at(i).payload.value("syncAction").toObject().value("name").toString() == name)
            return i;
    }
    return -1;
}

// The index of the first frame of the type; -1 when none came.
int typeIndex(const QList<Frame>& frames, const QString& type)
{
    for (int i = 0; i < frames.size(); ++i) {
        if (frames.at(i).type == type)
            return i;
    }
    return -1;
}

// The end of the sync came and carries the file's action, executed.
bool finishedWith(const QList<Frame>& frames, const QString& name)
{
    const int end = typeIndex(frames, QStringLiteral("syncFinished"));
    if (end < 0)
        return false;
    for (const QJsonValue& action : frames.at(end).payload.value("executedSyncActions").toArray()) {
        if (action.toObject().value("name").toString() == name)
            return action.toObject().value("executed").toBool();
    }
    return false;
}

} // namespace

class TestTransferProgress : public QObject
{
    Q_OBJECT

    ServiceBed bed;
    int m_user = 0;

    // A new user with a team safe holding one file of `size` bytes, added to the synced
    // safes through a client that is closed afterwards; the user's name.
    QString prepare(qint64 size)
    {
        const QString user = QStringLiteral("mover%1").arg(++m_user);
        const qint64 safeId = bed.addSafe(user, "Media", "TEAM", {});
        bed.gateway.control("POST", "/files",
            QJsonObject { { "safeId", safeId }, { "path", "/big.bin" }, { "contentSize", size } });
        return bed.addToSynced(user, safeId, "TEAM") ? user : QString();
    }

    bool startWithSmallOutbox(int stallMs)
    {
        QString why;
        const bool started = bed.startService(&why, {},
            { { "ORB_WS_OUTBOX_CAP", QString::number(kTestCap) },
                { "ORB_WS_SEND_BUFFER", QString::number(kTestSendBuffer) },
                { "ORB_WS_STALL_TIMEOUT_MS", QString::number(stallMs) } });
        if (!started)
            qWarning("%s", qPrintable(why));
        return started;
    }

    // A reader authenticated as the user (the current client), which then starts a sync and
    // reads nothing more.
    std::unique_ptr<ReaderClient> stalledSync(const QString& user)
    {
        auto reader = std::make_unique<ReaderClient>(bed.port, 4096);
        if (!reader->waitForLine("ready"))
            return nullptr;
        reader->send("auth", ServiceBed::authPayload(bed.webSession(user)));
        reader->command("until authResponse");
        if (!reader->waitForLine("found authResponse"))
            return nullptr;
        reader->send("syncAll", {});
        return reader;
    }

    // Waits for a line of the service's log.
    bool waitForLog(const QString& text, int timeoutMs = 60000)
    {
        if (bed.service->waitForOutput(text, timeoutMs))
            return true;
        qWarning("no \"%s\" in the service's log", qPrintable(text));
        return false;
    }

    qint64 localSize() const { return QFileInfo(bed.syncRoot() + "/Media/big.bin").size(); }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(bed.startGateway(&why), qPrintable(why));
    }
    void init() { bed.gateway.reset(); }
    void cleanup()
    {
        bed.keepLogOfFailure("tst_transferprogress");
        bed.stopService();
    }

    void downloadProgressReachesTheApp()
    {
        QString why;
        QVERIFY2(bed.startService(&why), qPrintable(why));
        const QString user = prepare(kBigSize);
        QVERIFY(!user.isEmpty());
        std::unique_ptr<ServiceClient> client = bed.authenticated(user);
        QVERIFY(client);
        const int start = client->messages.size();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(client->request("syncAll", {}, "syncAllResponse").value("status").toString(),
            QStringLiteral("SYNC_STARTED"));
        QVERIFY2(!client->next("syncFinished", 180000).isEmpty(),
            qPrintable(bed.service->output().right(8000)));
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(localSize(), kBigSize);

        const QList<Frame> frames = parse(client->messages.mid(start));
        const int executed = executedIndex(frames, "big.bin");
        QVERIFY(executed > 0);
        QList<QJsonObject> records;
        for (int i = 0; i < frames.size(); ++i) {
            if (!isDownloadRecord(frames.at(i), "big.bin"))
                continue;
            QVERIFY2(i < executed, "a progress record after the file's syncExecutedOne");
            records << frames.at(i).payload.value("progressInfo").toObject();
        }
        // Byte progress, then the result's record.
        QVERIFY2(records.size() >= 3, qPrintable(QString::number(records.size())));
        qint64 previous = -1;
        for (int i = 0; i + 1 < records.size(); ++i) {
            const QJsonObject& info = records.at(i);
            const qint64 current = info.value("currentFileBytesValue").toInteger();
            QVERIFY2(current > previous, qPrintable(QString::number(current)));
            previous = current;
            QCOMPARE(info.value("maxFileBytesValue").toInteger(), bodyLength(kBigSize));
            QCOMPARE(info.value("activity").toString(),
                QStringLiteral("Activity_ProcessSyncActions_Progress[41]"));
        }
        QCOMPARE(records.at(records.size() - 2).value("currentFileBytesValue").toInteger(),
            bodyLength(kBigSize));
        QCOMPARE(records.last().value("currentFileBytesValue").toInteger(), kBigSize);
        // At most one report per MiB or per 100 ms, plus the last one and the result.
        const qint64 bound = kBigSize / kMiB + elapsed / 100 + 2;
        QVERIFY2(records.size() <= bound,
            qPrintable(QStringLiteral("%1 records, bound %2").arg(records.size()).arg(bound)));
        qInfo("%lld byte-progress records for %lld MiB in %lld ms", qint64(records.size()),
            kBigSize / kMiB, elapsed);
    }

    // The client stops reading during a download: the service keeps what it holds for it
    // within the cap (newer byte progress replaces older), answers another client, and
    // catches the client up with every event but the replaced records when it reads again.
    void stalledClientIsCaughtUp()
    {
        QVERIFY(startWithSmallOutbox(600000));
        const QString user = prepare(kBigSize);
        QVERIFY(!user.isEmpty());
        // 128 pieces of 512 KiB, 110 ms apart: about one report per piece.
        bed.gateway.addFault(
            { { "call", "getContent" }, { "trickleMs", 110 }, { "trickleChunks", kPieces } });
        const qint64 pid = bed.service->pid();
        const qint64 before = statusKb(pid, "VmRSS:");
        QVERIFY(before > 0);
        const bool peakReset = resetPeak(pid);
        std::unique_ptr<ReaderClient> reader = stalledSync(user);
        QVERIFY(reader);
        QVERIFY(waitForLog("reads slowly: frames wait", 60000));

        // Another client that only asks for the status is answered meanwhile.
        std::unique_ptr<ServiceClient> other = bed.connect();
        QVERIFY(other);
        QVERIFY(
            !other->request("status", {}, "statusResponse").value("status").toString().isEmpty());
        QVERIFY2(localSize() < kBigSize, "the download ended before the check");

        // The sync goes on to its end without the client reading.
        QVERIFY(QTest::qWaitFor([&]() { return localSize() == kBigSize; }, 120000));
        QVERIFY(waitForLog("Syncher::executeNextAction: no more actions to execute", 60000));
        const qint64 peak = statusKb(pid, peakReset ? "VmHWM:" : "VmRSS:");
        qInfo("resident before %lld kB, peak %lld kB (%s)", before, peak,
            peakReset ? "peak reset before the sync" : "peak not resettable: current");
        QVERIFY2(peak - before <= kTestCap / 1024 + kHeadroomKb,
            qPrintable(QStringLiteral("grew by %1 kB").arg(peak - before)));

        reader->command("drain syncFinished");
        QVERIFY(reader->waitForLine("found syncFinished", 120000));
        QVERIFY(waitForLog("caught up;", 20000));
        const QList<Frame> frames = parse(reader->messages());
        // The file's result: its own frame, or, where it still waited when the end of the sync
        // came behind it, in the end of the sync, which carries every action (the frames it
        // supersedes go at once).
        int executed = executedIndex(frames, "big.bin");
        if (executed > 0) {
            QCOMPARE(frames.at(executed).payload.value("ok").toBool(), true);
        } else {
            QVERIFY2(bed.service->output().contains(QRegularExpression(
                         "caught up; \\d+ progress records replaced, [1-9]\\d* frames dropped")),
                "the file's result is missing, and nothing was dropped");
            executed = typeIndex(frames, "endSyncSafe");
            QVERIFY(executed > 0);
        }
        QVERIFY(finishedWith(frames, "big.bin"));
        qint64 smallest = std::numeric_limits<qint64>::max();
        int records = 0;
        for (int i = 0; i < frames.size(); ++i) {
            if (!isDownloadRecord(frames.at(i), "big.bin"))
                continue;
            QVERIFY(i < executed);
            ++records;
            smallest = qMin(smallest, frames.at(i).size);
        }
        QVERIFY(records > 0);
        // The trickle's pieces come 110 ms apart, so the download reports about once per piece
        // (the transfer and Qt report at most every 100 ms); counting only half of them,
        // without the cap the service would have queued more than the cap for the client.
        const qint64 reports = kPieces / 2;
        QVERIFY2(reports * smallest > kTestCap,
            qPrintable(QStringLiteral("%1 x %2").arg(reports).arg(smallest)));
        // Records were replaced while the client did not read, and it got fewer than were sent.
        const QRegularExpression replacedLine("caught up; (\\d+) progress records replaced");
        const qint64 replaced = replacedLine.match(bed.service->output()).captured(1).toLongLong();
        QVERIFY2(replaced > 0, qPrintable(QString::number(replaced)));
        QVERIFY2(records < kPieces, qPrintable(QString::number(records)));
        // Every other event came, in order: the sync's start, the file, the end.
        QStringList types;
        for (const Frame& frame : frames) {
            if (frame.type != QLatin1String("syncProgress") && frame.type != "update"
                && frame.type != "syncExecutedOne")
                types << frame.type;
        }
        QCOMPARE(types.join(' '),
            QStringLiteral(
                "authResponse syncAllResponse syncStarted startSyncSafe endSyncSafe syncFinished"));
    }

    // A client that reads nothing for the stall time is closed; the sync goes on.
    void stalledClientIsClosed()
    {
        QVERIFY(startWithSmallOutbox(1500));
        const QString user = prepare(kBigSize);
        QVERIFY(!user.isEmpty());
        bed.gateway.addFault(
            { { "call", "getContent" }, { "trickleMs", 110 }, { "trickleChunks", kPieces } });
        std::unique_ptr<ReaderClient> reader = stalledSync(user);
        QVERIFY(reader);
        QVERIFY(waitForLog("has read nothing for", 60000));
        QVERIFY2(localSize() < kBigSize, "the download ended before the client was closed");
        QVERIFY(QTest::qWaitFor([&]() { return localSize() == kBigSize; }, 120000));
        QVERIFY(waitForLog("Syncher::executeNextAction: no more actions to execute", 60000));
        reader->command("drain syncFinished");
        QVERIFY(reader->waitForLine("closed", 60000));
        QVERIFY(bed.serviceRunning());
        // A new client is served as before.
        std::unique_ptr<ServiceClient> other = bed.connect();
        QVERIFY(other);
        QVERIFY(
            !other->request("status", {}, "statusResponse").value("status").toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTransferProgress)
#include "tst_transferprogress.moc"
