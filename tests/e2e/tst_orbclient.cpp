// Our desktop-app client (tools/orbclient.py), as the README's run command uses it: against
// the gateway with its demo seed and the real service, it takes the demo session from the
// gateway's ready file, adds a safe, syncs it and shows the synced folder.

#include "servicebed.h"

#include <QRegularExpression>
#include <QTemporaryDir>

class TestOrbClient : public QObject
{
    Q_OBJECT

private:
    ServiceBed bed;
    QTemporaryDir m_dir;

    QString readyFile() const { return m_dir.filePath("gateway-ready.json"); }

    // Runs the client; its exit code (-1 when it did not end in time) and output.
    int runClient(const QStringList& extra, QString* output)
    {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("/usr/bin/python3",
            QStringList { QStringLiteral(ORB_TEST_SOURCE_DIR "/tools/orbclient.py"), "--ready-file",
                readyFile(), "--port", QString::number(bed.port), "--env", ServiceBed::env(),
                "--timeout", "60", "--wait", "20" }
                + extra);
        // The event loop runs meanwhile, so that the service's console output is drained.
        const bool ended
            = QTest::qWaitFor([&]() { return client.state() == QProcess::NotRunning; }, 90000);
        *output = QString::fromUtf8(client.readAll());
        if (!ended) {
            client.kill();
            client.waitForFinished(60000);
            return -1;
        }
        return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString why;
        QVERIFY2(bed.startGateway(&why, { "--seed", "demo", "--ready-file", readyFile() }),
            qPrintable(why));
        QVERIFY2(bed.startService(&why), qPrintable(why));
    }

    void clientAddsASafeAndSyncsIt()
    {
        QString output;
        const int code = runClient({ "--safe", "Team Alpha" }, &output);
        QVERIFY2(code == 0, qPrintable(output + "\n" + bed.service->output().right(3000)));
        // What a newcomer reads: the listing, the added safe, the events and the folder.
        for (const char* line : { "Authenticated as demo", "Safes not synced yet:", "Personal",
                 "Adding Team Alpha (TEAM)", "event syncStarted", "event startSyncSafe",
                 "event syncExecutedOne", "event syncFinished", "Shared/plan.txt",
                 "Sync finished." }) {
            QVERIFY2(output.contains(QLatin1String(line)), qPrintable(line + ("\n" + output)));
        }
        QFile plan(bed.syncRoot() + "/Team Alpha/Shared/plan.txt");
        QVERIFY(plan.open(QIODevice::ReadOnly));
        QCOMPARE(plan.readAll(), QByteArray("1. plan\n2. build\n3. ship\n"));
        // The session values stay off the client's output.
        QFile ready(readyFile());
        QVERIFY(ready.open(QIODevice::ReadOnly));
        const QJsonObject demo
            = QJsonDocument::fromJson(ready.readAll()).object().value("demoSession").toObject();
        for (const char* key : { "sessionId", "xsrfToken", "transportKey" })
            QVERIFY(!output.contains(demo.value(key).toString()));
    }

    void secondRunSyncsTheAddedSafesAgain()
    {
        // The next run adds the next safe, which holds a large file, and syncs both; the
        // download's bytes are shown even with the progress left out.
        qint64 personal = 0;
        for (const QJsonValue& safe :
            bed.gateway.control("GET", "/tree").value("safes").toArray()) {
            if (safe.toObject().value("name").toString() == QLatin1String("Personal"))
                personal = safe.toObject().value("safeId").toInteger();
        }
        QVERIFY(personal > 0);
        bed.gateway.control("POST", "/files",
            QJsonObject { { "safeId", personal }, { "path", "/Documents/video.bin" },
                { "contentSize", 16 * 1024 * 1024 } });
        QString output;
        const int code = runClient({ "--quiet-progress" }, &output);
        QVERIFY2(code == 0, qPrintable(output + "\n" + bed.service->output().right(6000)));
        QVERIFY(output.contains("Adding Personal (PERSONAL)"));
        QVERIFY2(output.contains(QRegularExpression(
                     "download Documents/video\\.bin  [0-9.]+ of 16\\.0 MiB \\([0-9]+%\\)")),
            qPrintable(output));
        QVERIFY2(!output.contains("event syncProgress"), qPrintable(output));
        QCOMPARE(QFileInfo(bed.syncRoot() + "/Personal/Documents/video.bin").size(),
            qint64(16 * 1024 * 1024));
        QVERIFY(QFileInfo(bed.syncRoot() + "/Personal/Documents/readme.txt").isFile());
        QVERIFY(QFileInfo(bed.syncRoot() + "/Team Alpha/Shared/plan.txt").isFile());
    }

    void refusedSessionIsReported()
    {
        // A server the service does not know: the client stops with code 2 and says why.
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("/usr/bin/python3",
            { QStringLiteral(ORB_TEST_SOURCE_DIR "/tools/orbclient.py"), "--ready-file",
                readyFile(), "--port", QString::number(bed.port), "--env", "NO-SUCH-SERVER",
                "--wait", "20" });
        QVERIFY(QTest::qWaitFor([&]() { return client.state() == QProcess::NotRunning; }, 60000));
        const QString output = QString::fromUtf8(client.readAll());
        QCOMPARE(client.exitCode(), 2);
        QVERIFY2(output.contains("auth refused"), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestOrbClient)
#include "tst_orbclient.moc"
