#include "driverprocess.h"
#include "gatewaysafe.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <iterator>
#include <memory>

// The engine's process killed with SIGKILL at planned points of a first sync of a few hundred
// files, restarted each time, and finally let run to its end: local and remote converge, every
// file of either side is still there with its content, and no download temporary of ours is
// left in the safe's folder. The engine runs in the test tool syncdriver against the local test
// gateway. Each kill lands at a point of progress that the test holds the driver at: a listing
// call held by the gateway during the analysis, a download whose body stalls once its temporary
// exists, an upload held by the gateway while later uploads sent beside it are stored, just
// before and just after a commit of the driver's database connection, and the k-th reported
// action of a run, k drawn from a fixed seed among the actions that run planned.
namespace {

const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
constexpr int LOCAL_FILES = 150;
constexpr int REMOTE_FILES = 150;

enum class Kill { InAnalysis, InDownload, InUploads, BeforeCommit, AfterCommit, AtAction };

const char* killName(Kill kill)
{
    switch (kill) {
    case Kill::InAnalysis:
        return "during the analysis (listing held)";
    case Kill::InDownload:
        return "during a download (body stalled, temporary on disk)";
    case Kill::InUploads:
        return "with several uploads out (one held, later ones stored)";
    case Kill::BeforeCommit:
        return "just before a state commit";
    case Kill::AfterCommit:
        return "just after a state commit";
    case Kill::AtAction:
        return "at the k-th reported action";
    }
    return "";
}

// The runs that are killed, in this order; a last run then goes to the end.
const Kill KILLS[] = { Kill::InAnalysis, Kill::InUploads, Kill::InDownload, Kill::BeforeCommit,
    Kill::AfterCommit, Kill::AtAction, Kill::AtAction, Kill::AtAction };

struct DriverRun
{
    int exitCode = -1;
    bool killed = false; // killed while it held at the planned point
    QString point; // what the planned point was, for the messages
    QString output;
};

// An entry "path=content" of a local tree whose file name is a download temporary of ours.
bool isOurTemporary(const QString& entry)
{
    return entry.section(QLatin1Char('='), 0, 0)
        .section(QLatin1Char('/'), -1)
        .startsWith(QLatin1String("~$$"));
}

QStringList ourTemporaries(const QString& root)
{
    QStringList entries = GatewaySafe::localTree(root);
    entries.removeIf([](const QString& e) { return !isOurTemporary(e); });
    for (QString& e : entries)
        e = e.section(QLatin1Char('='), 0, 0);
    return entries;
}

} // namespace

class TestSyncKill : public QObject
{
    Q_OBJECT

    GatewayFixture gateway;
    bool gatewayUp = false;
    QTemporaryDir tmp;
    QJsonObject web;
    QString dbFile;
    QString localDir;
    int settingId = 0;

    QStringList driverArgs() const
    {
        return { dbFile, QString::number(settingId), gateway.baseUrl(),
            web.value("sessionId").toString(), web.value("xsrfToken").toString(),
            web.value("transportKey").toString() };
    }

    // One run of the driver to its end, its log in logFile.
    DriverRun runToEnd(const QString& logFile, bool analyzeOnly = false)
    {
        DriverRun run;
        QProcess p;
        p.setStandardErrorFile(logFile);
        QStringList args = driverArgs();
        if (analyzeOnly)
            args << QStringLiteral("--analyze-only");
        p.start(QStringLiteral(ORB_SYNC_DRIVER), args);
        if (!p.waitForStarted(10000))
            return run;
        p.closeWriteChannel();
        p.waitForFinished(240000);
        run.output = QString::fromUtf8(p.readAllStandardOutput());
        run.exitCode = p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit
            ? p.exitCode()
            : -1;
        return run;
    }

    // Whether the gateway recorded a call of the given name with the given outcome.
    bool gatewayRecorded(const QString& call, const QString& outcome)
    {
        for (const QJsonValue& r : gateway.requests(call)) {
            if (r.toObject().value("outcome").toString() == outcome)
                return true;
        }
        return false;
    }

    // One run of the driver killed with SIGKILL at the planned point of its progress, drawn
    // (where the kind leaves a choice) from rng. run.killed: the point was reached and the
    // driver killed there.
    DriverRun killDriver(const QString& logFile, Kill kill, QRandomGenerator& rng)
    {
        DriverRun run;
        QStringList args = driverArgs();
        std::function<bool()> reached;
        QString holding;
        int commit = 0;
        switch (kill) {
        case Kill::InAnalysis:
            gateway.addFault(QJsonObject { { "call", "getFoldersAndFiles" }, { "hang", true } });
            run.point = QStringLiteral("listing held");
            reached = [&] { return gatewayRecorded("getFoldersAndFiles", "hanging"); };
            break;
        case Kill::InDownload: {
            gateway.addFault(
                QJsonObject { { "call", "getContent" }, { "stall", true }, { "times", 1 } });
            const QStringList earlier = ourTemporaries(localDir);
            run.point = QStringLiteral("download stalled with its temporary on disk");
            reached = [this, earlier] {
                if (!gatewayRecorded("getContent", "stalled"))
                    return false;
                for (const QString& t : ourTemporaries(localDir)) {
                    if (!earlier.contains(t))
                        return true;
                }
                return false;
            };
            break;
        }
        case Kill::InUploads:
            // the first upload of the run held; the ones sent after it stored, not recorded
            gateway.addFault(
                QJsonObject { { "call", "uploadFile" }, { "hang", true }, { "times", 1 } });
            run.point = QStringLiteral("an upload held, two later ones stored");
            reached = [this] {
                qint64 held = -1;
                int storedAfter = 0;
                for (const QJsonValue& r : gateway.requests("uploadFile")) {
                    const QJsonObject o = r.toObject();
                    if (o.value("outcome").toString() == QLatin1String("hanging"))
                        held = o.value("seq").toInteger();
                    else if (held >= 0 && o.value("seq").toInteger() > held
                        && o.value("outcome").toString() == QLatin1String("replied 200"))
                        ++storedAfter;
                }
                return storedAfter >= 2;
            };
            break;
        case Kill::BeforeCommit:
        case Kill::AfterCommit: {
            commit = 1 + int(rng.bounded(3));
            const bool before = kill == Kill::BeforeCommit;
            args << (before ? QStringLiteral("--hold-before-commit")
                            : QStringLiteral("--hold-after-commit"))
                 << QString::number(commit);
            holding = QStringLiteral("holding %1 state commit %2\n")
                          .arg(before ? QStringLiteral("before") : QStringLiteral("after"))
                          .arg(commit);
            run.point = holding.trimmed();
            reached = [&] { return run.output.contains(holding); };
            break;
        }
        case Kill::AtAction:
            args << QStringLiteral("--hold-at-action");
            run.point = QStringLiteral("action not drawn");
            break;
        }

        QProcess p;
        p.setStandardErrorFile(logFile);
        p.start(QStringLiteral(ORB_SYNC_DRIVER), args);
        if (!p.waitForStarted(10000))
            return run;
        if (kill == Kill::AtAction) {
            // the driver names how many of its planned actions it reports; k is drawn among them
            static const QRegularExpression reportedLine(QStringLiteral("(^|\n)reported (\\d+)\n"));
            QRegularExpressionMatch m;
            if (!DriverProcess::waitUntil(p, run.output, [&] {
                    m = reportedLine.match(run.output);
                    return m.hasMatch();
                })) {
                p.kill();
                p.waitForFinished(10000);
                return run;
            }
            const int planned = m.captured(2).toInt();
            if (planned < 1) {
                run.point = QStringLiteral("no action planned");
                p.kill();
                p.waitForFinished(10000);
                return run;
            }
            const int k = 1 + int(rng.bounded(planned));
            p.write(QByteArray::number(k) + '\n');
            holding = QStringLiteral("holding at action %1 ").arg(k);
            run.point = QStringLiteral("action %1 of %2").arg(k).arg(planned);
            reached = [&] { return run.output.contains(holding); };
        }
        const bool atPoint = DriverProcess::waitUntil(p, run.output, reached);
        const bool running = p.state() == QProcess::Running;
        p.kill(); // SIGKILL
        p.waitForFinished(10000);
        run.output += QString::fromUtf8(p.readAllStandardOutput());
        run.killed = atPoint && running;
        // the held request ends, the rule goes
        gateway.reset();
        return run;
    }

    static bool setMtime(const QString& path, const QDateTime& time)
    {
        QFile f(path);
        return f.open(QIODevice::ReadWrite)
            && f.setFileTime(time, QFileDevice::FileModificationTime);
    }

    // A file stored on the gateway; empty when it was, else the gateway's answer.
    QString addRemote(qint64 safeId, const QString& path, const QByteArray& bytes)
    {
        const QJsonObject node = gateway.control("POST", "/files",
            QJsonObject { { "safeId", safeId }, { "path", QLatin1Char('/') + path },
                { "contentBase64", QString::fromLatin1(bytes.toBase64()) },
                { "uploadDate", BASE.toString(Qt::ISODateWithMs) } });
        return node.value("id").toInteger() > 0
            ? QString()
            : QStringLiteral("%1: %2").arg(
                path, QString::fromUtf8(QJsonDocument(node).toJson(QJsonDocument::Compact)));
    }

    // Printable, of a random length between 20 and 2000 bytes, unique by its head.
    static QByteArray content(QRandomGenerator& rng, const QString& head)
    {
        QByteArray bytes = head.toUtf8() + ' ';
        const int n = 20 + int(rng.bounded(1980));
        while (bytes.size() < n)
            bytes += char('a' + rng.bounded(26));
        return bytes;
    }

private slots:
    void initTestCase()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
        gatewayUp = gateway.startTrusted();
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void killedFirstSyncConverges()
    {
        if (!gatewayUp)
            QFAIL(qPrintable("the local test gateway is not running: " + gateway.errorText()));
        web = gateway.freshWebSession("alice");
        const GatewaySafe::Safe safe = GatewaySafe::create(gateway, QStringLiteral("Team"));
        QVERIFY(safe.safeId > 0);
        localDir = tmp.filePath(QStringLiteral("local/"));
        QVERIFY(QDir().mkpath(localDir));
        dbFile = tmp.filePath(QStringLiteral("orb.db3"));
        {
            OrbDatabase db(QStringLiteral("setup"), dbFile);
            QVERIFY(db.init());
            settingId = GatewaySafe::addToDatabase(&db, safe, localDir).settingId();
            QVERIFY(settingId > 0);
        }

        // the files before: half local, half remote, in folders of either side
        QRandomGenerator rng(20261216);
        QMap<QString, QByteArray> before;
        for (int i = 0; i < LOCAL_FILES; ++i) {
            const QString path = QStringLiteral("l%1/f%2.txt").arg(i % 10).arg(i);
            const QByteArray bytes = content(rng, path);
            QVERIFY(SyncTest::writeFile(localDir + path, bytes));
            QVERIFY(setMtime(localDir + path, BASE));
            before.insert(path, bytes);
        }
        for (int i = 0; i < REMOTE_FILES; ++i) {
            const QString path = QStringLiteral("r%1/g%2.txt").arg(i % 10).arg(i);
            const QByteArray bytes = content(rng, path);
            const QString error = addRemote(safe.safeId, path, bytes);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            before.insert(path, bytes);
        }
        // a file of the user's that looks like a temporary: never synced, never removed
        QVERIFY(SyncTest::writeFile(localDir + "~$own.txt", "mine"));

        // killed at planned points, restarted each time; before each later run one more file
        // on either side, so that every run has actions to kill at
        QStringList missed;
        int added = 0;
        for (int k = 0; k < int(std::size(KILLS)); ++k) {
            if (k > 0) {
                const QString localPath = QStringLiteral("l%1/n%2.txt").arg(k % 10).arg(k);
                const QByteArray localBytes = content(rng, localPath);
                QVERIFY(SyncTest::writeFile(localDir + localPath, localBytes));
                QVERIFY(setMtime(localDir + localPath, BASE));
                before.insert(localPath, localBytes);
                const QString remotePath = QStringLiteral("r%1/m%2.txt").arg(k % 10).arg(k);
                const QByteArray remoteBytes = content(rng, remotePath);
                const QString error = addRemote(safe.safeId, remotePath, remoteBytes);
                QVERIFY2(error.isEmpty(), qPrintable(error));
                before.insert(remotePath, remoteBytes);
                added += 2;
            }
            const DriverRun run
                = killDriver(tmp.filePath(QStringLiteral("driver%1.log").arg(k)), KILLS[k], rng);
            qInfo("run %d: %s %s (%s)", k, run.killed ? "killed" : "NOT killed", killName(KILLS[k]),
                qUtf8Printable(run.point));
            if (!run.killed)
                missed << QStringLiteral("run %1 %2 (%3): %4")
                              .arg(k)
                              .arg(QLatin1String(killName(KILLS[k])), run.point,
                                  run.output.right(1500));
        }
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QLatin1String("\n"))));

        // the database the kills left is whole
        {
            QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "integrity");
            check.setDatabaseName(dbFile);
            QVERIFY(check.open());
            QSqlQuery query(check);
            QVERIFY(query.exec("PRAGMA integrity_check") && query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
            query.finish();
            check.close();
        }
        QSqlDatabase::removeDatabase("integrity");

        QStringList left = GatewaySafe::localTree(localDir);
        left.removeIf([](const QString& e) { return !isOurTemporary(e); });
        qInfo("download temporaries left by the kills: %d", int(left.size()));
        // and one as a kill during a download leaves it, whatever the kills above hit
        QVERIFY(SyncTest::writeFile(localDir + "l3/~$$syncdriver_Plant1.syncdriver", "partial"));

        // the converging run, then nothing left to do
        const DriverRun last = runToEnd(tmp.filePath(QStringLiteral("last.log")));
        QVERIFY2(last.exitCode == 0, qPrintable(last.output.right(3000)));
        const DriverRun check = runToEnd(tmp.filePath(QStringLiteral("check.log")), true);
        QVERIFY2(check.exitCode == 0, qPrintable(check.output.right(3000)));
        QVERIFY2(!check.output.contains(QLatin1String("planned ")),
            qPrintable(check.output.right(3000)));

        const QStringList local = GatewaySafe::localTree(localDir);
        // no download temporary of ours left behind; the user's own file is still there
        QStringList temporaries = local;
        temporaries.removeIf([](const QString& e) { return !isOurTemporary(e); });
        QCOMPARE(temporaries, QStringList());
        QVERIFY(local.contains(QStringLiteral("~$own.txt=mine")));

        // converged: local (the user's file and conflict copies aside) == remote == stored
        QStringList synced = local;
        synced.removeIf([](const QString& e) {
            return e.startsWith(QLatin1String("~$own.txt"))
                || e.contains(QLatin1String("conflicted copy"));
        });
        const QStringList remote = GatewaySafe::remoteTree(gateway, safe.safeId);
        QStringList onlyLocal = synced;
        onlyLocal.removeIf([&](const QString& e) { return remote.contains(e); });
        QStringList onlyRemote = remote;
        onlyRemote.removeIf([&](const QString& e) { return synced.contains(e); });
        QVERIFY2(onlyLocal.isEmpty() && onlyRemote.isEmpty(),
            qPrintable(
                "only local: " + onlyLocal.join(", ") + "\nonly remote: " + onlyRemote.join(", ")));
        {
            OrbDatabase db(QStringLiteral("verify"), dbFile);
            QVERIFY(db.init());
            SyncSettingsDao settings(&db);
            FileObjectDao objects(&db);
            const QHash<QString, FsObject> rows = objects.load(settings.get(settingId));
            QStringList stored;
            for (auto it = rows.cbegin(); it != rows.cend(); ++it)
                stored << it.key() + (it.value().isDir() ? QStringLiteral("/") : QString());
            stored.sort();
            QStringList paths;
            for (const QString& e : synced)
                paths << e.section(QLatin1Char('='), 0, 0);
            QCOMPARE(stored, paths);
        }

        // nothing lost: every file of either side is there with its content
        QStringList missing;
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!local.contains(it.key() + QLatin1Char('=') + QString::fromUtf8(it.value())))
                missing << it.key();
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestSyncKill)
#include "tst_synckill.moc"
