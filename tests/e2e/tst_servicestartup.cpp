// The whole service start: version check against the local test gateway, the loopback TLS
// WebSocket server and its update notice.

#include "../app/serviceprocess.h"
#include "../net/gatewayfixture.h"
#include "core/orbresources.h"
#include "verifyingclient.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSslKey>
#include <QTemporaryFile>
#include <QTest>

namespace {

// Runs the openssl tool with input on its standard input; its output, or empty on failure.
QByteArray openssl(const QStringList& arguments, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(60000))
        return QByteArray();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

QByteArray resource(const QString& name)
{
    OrbResources::init();
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The local addresses of listening TCP sockets on a port, as /proc/net/tcp and tcp6 show them.
QStringList listeningAddresses(quint16 port)
{
    QStringList result;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines.mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 4 || fields.at(3) != "0A")
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            if (local.size() == 2 && local.at(1).toUInt(nullptr, 16) == port)
                result << QString::fromLatin1(local.at(0));
        }
    }
    return result;
}

} // namespace

class TestServiceStartup : public QObject
{
    Q_OBJECT

private:
    GatewayFixture gateway;

    void prepare(ServiceHome& home)
    {
        home.writeSetting("net/server", "CUSTOM");
        home.writeSetting("net/custom_server_url", gateway.baseUrl());
        home.setEnv("ORB_EXTRA_CA_FILE", gateway.caFile());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(gateway.start(), qPrintable(gateway.errorText()));
        QVERIFY(!builtInCertificate().isNull());
    }
    void init() { gateway.reset(); }

    void builtInIdentityNamesTheLoopbackHost()
    {
        const QSslCertificate certificate = builtInCertificate();
        const auto names = certificate.subjectAlternativeNames();
        QVERIFY(names.values(QSsl::DnsEntry).contains("localhost"));
        QVERIFY(names.values(QSsl::IpAddressEntry).contains("127.0.0.1"));
    }

    // The certificate's own fields, read by the openssl tool; nothing here depends on the day
    // the test runs.
    void builtInCertificateFields()
    {
        const QByteArray pem = resource(":/res/cert/localhost.cer");
        const QByteArray text = openssl({ "x509", "-noout", "-text" }, pem);
        QVERIFY2(!text.isEmpty(), "openssl reads the built-in certificate");
        QVERIFY2(text.contains("Issuer: CN = localhost\n"), text.constData());
        QVERIFY2(text.contains("Subject: CN = localhost\n"), text.constData());
        QVERIFY(text.contains("Public Key Algorithm: rsaEncryption"));
        QVERIFY(text.contains("Public-Key: (2048 bit)"));
        QVERIFY(text.contains("Exponent: 65537 (0x10001)"));
        QVERIFY(text.contains("Signature Algorithm: sha256WithRSAEncryption"));
        QVERIFY(text.contains("DNS:localhost, IP Address:127.0.0.1"));

        // Self-signed: it verifies against itself alone (its dates aside).
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(pem);
        file.flush();
        const QByteArray verified
            = openssl({ "verify", "-no_check_time", "-CAfile", file.fileName(), file.fileName() });
        QVERIFY2(verified.trimmed().endsWith(": OK"), verified.constData());

        // Valid for at least a year from its own start.
        const QSslCertificate certificate(pem, QSsl::Pem);
        QVERIFY(certificate.effectiveDate().isValid());
        QVERIFY(certificate.effectiveDate().addDays(365) <= certificate.expiryDate());
    }

    void builtInKeyIsTheCertificatesUnencryptedPkcs8Key()
    {
        const QByteArray key = resource(":/res/cert/localhost.ky");
        QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----\n"));
        QVERIFY(key.trimmed().endsWith("-----END PRIVATE KEY-----"));
        QCOMPARE(key.trimmed().count('\n') + 1, 28);
        QVERIFY(!QSslKey(key, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey).isNull());
        const QByteArray fromKey = openssl({ "pkey", "-pubout" }, key);
        const QByteArray fromCertificate
            = openssl({ "x509", "-noout", "-pubkey" }, resource(":/res/cert/localhost.cer"));
        QVERIFY(!fromKey.isEmpty());
        QCOMPARE(fromKey, fromCertificate);
    }

    void versionCheckRunsXsrfThenVersionsAndThenNotifiesClients_data()
    {
        QTest::addColumn<QString>("compatible");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("notice");
        QTest::newRow("no newer version")
            << "1.0.0"
            << "2.26.0"
            << R"({"payload":{"available":false,"force":false},"type":"update"})";
        QTest::newRow("newer version")
            << "1.0.0"
            << "2.30.0"
            << R"({"payload":{"available":true,"force":false},"type":"update"})";
        QTest::newRow("version no longer supported")
            << "3.0.0"
            << "3.1.0"
            << R"({"payload":{"available":true,"force":true},"type":"update"})";
    }
    void versionCheckRunsXsrfThenVersionsAndThenNotifiesClients()
    {
        QFETCH(QString, compatible);
        QFETCH(QString, latest);
        QFETCH(QString, notice);
        const QJsonObject versions { { "compatibleVersion", compatible },
            { "latestVersion", latest } };
        gateway.control("POST", "/config",
            QJsonObject { { "clientVersions", QJsonObject { { "sync_mac", versions } } } });
        // A first client connects before the check has answered: it gets its notice later.
        gateway.addFault(
            QJsonObject { { "call", "getClientVersions" }, { "hang", true }, { "times", 1 } });

        ServiceHome home;
        prepare(home);
        const quint16 port = freeLoopbackPort();
        ServiceProcess service(home);
        QVERIFY(service.start({ "-port", QString::number(port) }));
        QVERIFY(service.waitForOutput(kStartedLine));

        VerifyingClient early;
        QVERIFY(early.open(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
        QVERIFY2(early.errors.isEmpty(), "the built-in identity verifies for 127.0.0.1");
        // Connected while the check waits at the gateway; then it is answered.
        QVERIFY(QTest::qWaitFor(
            [&] { return !gateway.requests("getClientVersions").isEmpty(); }, 60000));
        gateway.control("POST", "/release", QJsonObject {});
        QVERIFY2(early.waitForMessage(), qPrintable(service.output()));
        QCOMPARE(early.messages, QStringList { notice });

        // A later client, by host name, gets the same notice at once.
        VerifyingClient late;
        QVERIFY(late.open(QStringLiteral("wss://localhost:%1").arg(port)));
        QVERIFY(late.errors.isEmpty());
        QVERIFY(late.waitForMessage());
        QCOMPARE(late.messages, QStringList { notice });

        // The order on the wire and in the log: XSRF token first, then the client versions.
        const QJsonArray requests = gateway.requests();
        QStringList calls;
        for (const QJsonValue& entry : requests)
            calls << entry.toObject().value("call").toString();
        QCOMPARE(
            calls.mid(0, 2), (QStringList { "getXsrfInitializationData", "getClientVersions" }));
        const QString out = service.output();
        const int xsrf = out.indexOf("/api/mobile/4/public/getXsrfInitializationData");
        const int versionsLine
            = out.indexOf("OrbApplication::on_getClientVersion: current: 2.26.0");
        QVERIFY2(xsrf >= 0 && versionsLine > xsrf, qPrintable(out));
        QVERIFY(home.readSetting("app/last_version").toString() == "2.26.0");
    }

    void webSocketServerListensOnTheLoopbackAddressOnly()
    {
        ServiceHome home;
        prepare(home);
        const quint16 port = freeLoopbackPort();
        ServiceProcess service(home);
        QVERIFY(service.start({ "-port", QString::number(port) }));
        QVERIFY(service.waitForOutput(kStartedLine));
        QCOMPARE(listeningAddresses(port), QStringList { "0100007F" });
    }

    // What the first read of the settings file says comes before the log exists; the log file
    // has it all the same, and the start keeps the entry it cannot read.
    void settingsFileWarningReachesTheLogFile()
    {
        ServiceHome home;
        prepare(home);
        const QByteArray entry = R"("gui/future": {"type": "color2",  "value": [1, 2.50]})";
        {
            QFile file(home.settingsFile());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            const qsizetype values = bytes.indexOf("\"values\": {");
            QVERIFY(values > 0);
            bytes.insert(values + 11, entry + ',');
            QVERIFY(file.resize(0));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        ServiceProcess service(home);
        QVERIFY(service.start({ "-port", QString::number(freeLoopbackPort()) }));
        QVERIFY(service.waitForOutput(kStartedLine));
        const QString said = QStringLiteral("OrbSettings::readSettings: the entry gui/future of ")
            + home.settingsFile() + QStringLiteral(" cannot be read by this build");
        QFile log(home.path() + QStringLiteral("/.cache/Halvard/corvale-files/corvale-files.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(log.readAll()).count(said), 1);
        QVERIFY(
            QTest::qWaitFor([&]() { return home.readSetting("app/last_start").isValid(); }, 60000));
        QFile settings(home.settingsFile());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(settings.readAll().contains(entry));
    }

    void failedVersionCheckSendsNoNotice()
    {
        gateway.addFault(
            QJsonObject { { "call", "getXsrfInitializationData" }, { "httpStatus", 503 } });
        ServiceHome home;
        prepare(home);
        const quint16 port = freeLoopbackPort();
        ServiceProcess service(home);
        QVERIFY(service.start({ "-port", QString::number(port) }));
        QVERIFY(service.waitForOutput("failed to get remote version info"));
        VerifyingClient client;
        QVERIFY(client.open(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
        // A status request is answered first: nothing was sent to the client before it.
        client.socket.sendTextMessage(QStringLiteral(R"({"type":"status","payload":{}})"));
        QVERIFY(QTest::qWaitFor([&]() { return !client.messages.isEmpty(); }, 60000));
        QVERIFY2(client.messages.first().contains(QLatin1String("statusResponse")),
            qPrintable(client.messages.first()));
        QVERIFY(!home.readSetting("app/last_version").isValid());
        QCOMPARE(gateway.requests("getClientVersions").size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceStartup)
#include "tst_servicestartup.moc"
