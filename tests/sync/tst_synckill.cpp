#include "gatewaysafe.h"
#include "synctestsupport.h"

#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The engine's process killed with SIGKILL at random points of a first sync of a few hundred
// files, restarted each time, and finally let run to its end: local and remote converge, every
// file of either side is still there with its content, and no download temporary of ours is
// left in the safe's folder. The engine runs in the test tool syncdriver against the local test
// gateway; the random delays come from a fixed seed.
namespace {

const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
constexpr int LOCAL_FILES = 150;
constexpr int REMOTE_FILES = 150;
constexpr int KILLS = 6;

struct DriverRun
{
    int exitCode = -1;
    bool killed = false;
    QString output;
};

// An entry "path=content" of a local tree whose file name is a download temporary of ours.
bool isOurTemporary(const QString& entry)
{
    return entry.section(QLatin1Char('='), 0, 0)
        .section(QLatin1Char('/'), -1)
        .startsWith(QLatin1String("~$$"));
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
    int settingId = 0;

    // One run of the driver, its log in logFile. killAfterMs < 0: it runs to its end; else it
    // is killed with SIGKILL killAfterMs after it started (fromStart) or after its execution
    // started, unless it ended before.
    DriverRun runDriver(const QString& logFile, int killAfterMs = -1, bool fromStart = false,
        bool analyzeOnly = false)
    {
        DriverRun run;
        QProcess p;
        p.setStandardErrorFile(logFile);
        QStringList args { dbFile, QString::number(settingId), gateway.baseUrl(),
            web.value("sessionId").toString(), web.value("xsrfToken").toString(),
            web.value("transportKey").toString() };
        if (analyzeOnly)
            args << QStringLiteral("--analyze-only");
        p.start(QStringLiteral(ORB_SYNC_DRIVER), args);
        if (!p.waitForStarted(10000))
            return run;
        if (killAfterMs >= 0) {
            if (!fromStart) {
                QDeadlineTimer deadline(30000);
                while (!run.output.contains(QLatin1String("executing\n"))
                    && p.state() == QProcess::Running && !deadline.hasExpired()) {
                    p.waitForReadyRead(50);
                    run.output += QString::fromUtf8(p.readAllStandardOutput());
                }
            }
            if (!p.waitForFinished(killAfterMs)) {
                p.kill(); // SIGKILL
                p.waitForFinished(10000);
                run.killed = true;
            }
        } else {
            p.waitForFinished(60000);
        }
        run.output += QString::fromUtf8(p.readAllStandardOutput());
        run.exitCode = run.killed || p.exitStatus() != QProcess::NormalExit ? -1 : p.exitCode();
        return run;
    }

    static bool setMtime(const QString& path, const QDateTime& time)
    {
        QFile f(path);
        return f.open(QIODevice::ReadWrite)
            && f.setFileTime(time, QFileDevice::FileModificationTime);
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
        const QString localDir = tmp.filePath(QStringLiteral("local/"));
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
            const QJsonObject node = gateway.control("POST", "/files",
                QJsonObject { { "safeId", safe.safeId }, { "path", QLatin1Char('/') + path },
                    { "contentBase64", QString::fromLatin1(bytes.toBase64()) },
                    { "uploadDate", BASE.toString(Qt::ISODateWithMs) } });
            QVERIFY(node.value("id").toInteger() > 0);
            before.insert(path, bytes);
        }
        // a file of the user's that looks like a temporary: never synced, never removed
        QVERIFY(SyncTest::writeFile(localDir + "~$own.txt", "mine"));

        // killed at random points, restarted each time
        int interrupted = 0;
        for (int k = 0; k < KILLS; ++k) {
            // every third run dies before or during its analysis, the others during execution
            const bool fromStart = k % 3 == 2;
            const int delay = int(rng.bounded(fromStart ? 300 : 400));
            const DriverRun run
                = runDriver(tmp.filePath(QStringLiteral("driver%1.log").arg(k)), delay, fromStart);
            qInfo("run %d: %s %d ms after its %s", k, run.killed ? "killed" : "ended", delay,
                fromStart ? "start" : "execution began");
            if (run.killed)
                ++interrupted;
        }
        QVERIFY2(interrupted >= KILLS / 2, "too few runs were killed before their end");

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
        const DriverRun last = runDriver(tmp.filePath(QStringLiteral("last.log")));
        QVERIFY2(last.exitCode == 0, qPrintable(last.output.right(3000)));
        const DriverRun check
            = runDriver(tmp.filePath(QStringLiteral("check.log")), -1, false, true);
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
