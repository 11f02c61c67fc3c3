/*
 * Runs SslUtil's certificate functions on real certificates, which initTestCase() makes with the
 * openssl command line in a temporary directory. The tests name a certificate by its file name:
 * cert() loads it, and labelsOf() turns a resulting list back into names for comparison. Much of
 * the behaviour is checked through the log, so init() empties the collected lines before each test
 * and the tests take what was added since. The last test makes a TLS connection between a server
 * and a client in this process and reads the tracer's lines.
 */
#include "core/orbresources.h"
#include "net/sslutil.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslCertificateExtension>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QtTest>

#include "logcollector.h"

namespace {

using testsupport::takeLog;

// Settings for "openssl ca", with paths relative to the temporary directory. unique_subject = no
// lets several certificates carry the same subject, which the name and filter tests need. The
// policy makes each listed name field optional, so subjects without a common name or organization
// pass. No extensions are set by default; ca_ext applies only when make() asks for it.
const char* const kCaConfig = "[ ca ]\n"
                              "default_ca = test_ca\n"
                              "[ test_ca ]\n"
                              "database = index.txt\n"
                              "new_certs_dir = issued\n"
                              "serial = serial\n"
                              "default_md = sha256\n"
                              "policy = any\n"
                              "unique_subject = no\n"
                              "email_in_dn = yes\n"
                              "[ any ]\n"
                              "organizationName = optional\n"
                              "commonName = optional\n"
                              "localityName = optional\n"
                              "organizationalUnitName = optional\n"
                              "stateOrProvinceName = optional\n"
                              "countryName = optional\n"
                              "emailAddress = optional\n"
                              "[ ca_ext ]\n"
                              "basicConstraints = critical,CA:TRUE\n";

} // namespace

// Certificates made with the openssl command line at test time.
class TestSslUtilCertificates : public QObject
{
    Q_OBJECT
private:
    // Holds the keys, requests, certificates and the CA's database; the directory is deleted
    // together with the test object.
    QTemporaryDir dir;
    // True only when every certificate was made; initTestCase() fails otherwise.
    bool opensslOk = false;

    QString path(const QString& name) const { return dir.filePath(name); }

    // Runs the tool inside the temporary directory, so arguments can use bare file names. Gives
    // false when the tool does not start, takes longer than 60 seconds or exits with a code other
    // than 0.
    bool openssl(const QStringList& args)
    {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        // The tool writes its errors to stderr; merging the channels brings them into the warning
        // below.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("openssl", args);
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            qWarning(
                "openssl %s failed: %s", qPrintable(args.join(' ')), process.readAll().constData());
            return false;
        }
        return true;
    }

    // A certificate (PEM in <name>.pem, DER in <name>.der) with the subject and dates
    // (YYYYMMDDHHMMSSZ), signed by itself or by the certificate <issuer>.
    bool make(const QString& name, const QString& subject, const QString& start, const QString& end,
        const QString& issuer = QString(), bool caExtensions = false)
    {
        // The "ca" command is used because it accepts explicit start and end dates, which allows
        // certificates that are already expired or not yet effective. -batch suppresses the
        // questions, and -preserveDN keeps the subject's fields in the order of the request
        // instead of the policy's order.
        QStringList args = { "ca", "-batch", "-config", "ca.cnf", "-in", name + ".csr",
            "-startdate", start, "-enddate", end, "-preserveDN", "-notext", "-out", name + ".pem" };
        // Self-signed certificates use their own key. Otherwise the issuer's .pem and .key must
        // already exist, so an issuer has to be made before what it signs.
        if (issuer.isEmpty())
            args << "-selfsign"
                 << "-keyfile" << name + ".key";
        else
            args << "-cert" << issuer + ".pem"
                 << "-keyfile" << issuer + ".key";
        if (caExtensions)
            args << "-extensions"
                 << "ca_ext";
        // The order matters: the first command writes the key and the request, the second signs
        // that request, and the third converts the result to the DER file that cert() reads. A
        // failure stops the chain.
        return openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                   "-out", name + ".csr", "-subj", subject })
            && openssl(args)
            && openssl({ "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der" });
    }

    // Gives a null certificate when there is no such file; the date test relies on this with the
    // name "missing".
    QSslCertificate cert(const QString& name) const
    {
        QFile file(path(name + ".der"));
        if (!file.open(QIODevice::ReadOnly))
            return QSslCertificate();
        return QSslCertificate(file.readAll(), QSsl::Der);
    }

    // Takes standard output only, unlike openssl(), because the text is compared and must not be
    // mixed with messages.
    QString opensslOutput(const QStringList& args)
    {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start("openssl", args);
        process.waitForFinished(60000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The labels of the certificates in the list, by identity.
    QStringList labelsOf(const QList<QSslCertificate>& list)
    {
        // The labels follow the order of the list, so a comparison checks order as well as
        // content. Whole certificates are compared, not subjects: "valid" and "valid2" share a
        // subject but get different labels. A certificate outside these five names adds no label.
        QStringList labels;
        for (const QSslCertificate& c : list) {
            for (const char* name : { "valid", "valid2", "expired", "future", "other" }) {
                if (c == cert(name))
                    labels << name;
            }
        }
        return labels;
    }

private slots:
    void initTestCase()
    {
        testsupport::installLogCollector();
        QVERIFY(dir.isValid());
        QFile config(path("ca.cnf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(kCaConfig);
        config.close();
        // The database must exist before the first signing, but may be empty. The temporary QFile
        // creates it and closes it at the end of the statement.
        QFile(path("index.txt")).open(QIODevice::WriteOnly);
        QFile serial(path("serial"));
        QVERIFY(serial.open(QIODevice::WriteOnly));
        // The first serial number, in hexadecimal; the tool counts on from it. The file is closed
        // before the tool runs so that the text has reached the disk.
        serial.write("1000\n");
        serial.close();
        QDir(dir.path()).mkdir("issued");

        // "valid", "valid2" and "expired" have the same subject with different keys and dates.
        // "lower" differs from them only in letter case, and "swapped" differs from "named" only
        // in the order of its two OU values. "other" is expired but has a name of its own. "ca"
        // comes before "leaf", which it signs.
        opensslOk = make("named", "/O=A/L=B/OU=C/OU=D", "20200101000000Z", "20990101000000Z")
            && make("valid", "/O=Org/CN=Root", "20200101000000Z", "20990101000000Z")
            && make("valid2", "/O=Org/CN=Root", "20210101000000Z", "20980101000000Z")
            && make("expired", "/O=Org/CN=Root", "20100101000000Z", "20200101000000Z")
            && make("future", "/O=Org/CN=Later", "20900101000000Z", "20950101000000Z")
            && make("other", "/O=Org/CN=Other", "20100101000000Z", "20200101000000Z")
            && make("lower", "/O=org/CN=Root", "20200101000000Z", "20990101000000Z")
            && make("swapped", "/O=A/L=B/OU=D/OU=C", "20200101000000Z", "20990101000000Z")
            && make("ca", "/O=Test CA/CN=Test Root", "20200101000000Z", "20990101000000Z",
                QString(), true)
            && make("leaf", "/O=Test/CN=127.0.0.1", "20200101000000Z", "20980101000000Z", "ca");
        QVERIFY2(opensslOk, "the openssl command line could not make the test certificates");
    }

    // Drops the lines left by earlier tests and by the set-up, so a test sees only its own.
    void init() { takeLog(); }

    void nameSkipsEmptyAttributesAndJoinsValues()
    {
        // "named" has O=A, L=B and two OU values but no common name: values of one attribute are
        // joined by a comma, attributes by a slash, and the absent one leaves no empty part
        // between slashes.
        QCOMPARE(SslUtil::certificateName(cert("named")), QString("A/B/C,D"));
        QCOMPARE(SslUtil::certificateName(cert("valid")), QString("Org/Root"));
        QCOMPARE(SslUtil::certificateName(QSslCertificate()), QString());
    }

    void sameName_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("same subject, other key and dates") << "valid"
                                                           << "expired" << true;
        QTest::newRow("other common name") << "valid"
                                           << "other" << false;
        QTest::newRow("letter case counts") << "valid"
                                            << "lower" << false;
        QTest::newRow("order of values counts") << "named"
                                                << "swapped" << false;
    }
    void sameName()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(SslUtil::isCertificateSameName(cert(a), cert(b)), same);
        // The result must not depend on which certificate comes first.
        QCOMPARE(SslUtil::isCertificateSameName(cert(b), cert(a)), same);
    }

    void dateValidity_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("now inside") << "valid" << true;
        QTest::newRow("expired") << "expired" << false;
        QTest::newRow("not yet effective") << "future" << false;
        // No file has this name, so cert() hands over a null certificate, which must count as not
        // valid.
        QTest::newRow("null certificate") << "missing" << false;
    }
    void dateValidity()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(SslUtil::isCertificateDateValid(cert(name)), valid);
    }

    // The rows pin the rule of the filter: a certificate outside its dates is dropped only when
    // one of the same name has already been kept. The filter looks back, never ahead, so the order
    // of the input decides.
    void caFilter_data()
    {
        QTest::addColumn<QStringList>("in");
        QTest::addColumn<QStringList>("out");
        QTest::newRow("expired with a unique name stays")
            << QStringList({ "valid", "other" }) << QStringList({ "valid", "other" });
        QTest::newRow("expired after a kept one of the same name goes")
            << QStringList({ "valid", "expired" }) << QStringList({ "valid" });
        QTest::newRow("two valid with one name stay")
            << QStringList({ "valid", "valid2" }) << QStringList({ "valid", "valid2" });
        // When "expired" is looked at, nothing named Org/Root has been kept yet, so it stays; the
        // valid one that follows does not remove it.
        QTest::newRow("expired before a valid one of the same name stays")
            << QStringList({ "expired", "valid" }) << QStringList({ "expired", "valid" });
        // The first three are outside their dates but have three different names, Org/Later,
        // Org/Other and Org/Root, so each is the first of its name and stays.
        QTest::newRow("not yet effective counts as invalid")
            << QStringList({ "future", "other", "expired", "valid" })
            << QStringList({ "future", "other", "expired", "valid" });
    }
    void caFilter()
    {
        QFETCH(QStringList, in);
        QFETCH(QStringList, out);
        QList<QSslCertificate> certificates;
        for (const QString& name : in)
            certificates << cert(name);
        QCOMPARE(labelsOf(SslUtil::fixedCaCertificates(certificates)), out);
        const QStringList log = takeLog();
        // For the row "valid", "expired" the log must report 2 in and 1 out.
        QVERIFY(log.contains(QString("OpenSslFix::fixCaCertificates: number of certificates in: %1")
                                 .arg(in.size())));
        QVERIFY(
            log.contains(QString("OpenSslFix::fixCaCertificates: number of certificates out: %1")
                             .arg(out.size())));
    }

    void caFilterLogsEachDecision()
    {
        // The three certificates take one path each: "valid" is added, "expired" is reported as
        // invalid and left out because Org/Root is already there, and "other" is invalid but added
        // since its name is new. The returned list is not needed here.
        SslUtil::fixedCaCertificates({ cert("valid"), cert("expired"), cert("other") });
        const QStringList log = takeLog();
        QVERIFY(log.contains("SslUtil::fixCaCertificates: add valid: Org/Root"));
        QVERIFY(log.contains("SslUtil::fixCaCertificates: invalid: Org/Root"));
        QVERIFY(log.contains("SslUtil::fixCaCertificates: no add invalid: Org/Root"));
        QVERIFY(log.contains("SslUtil::fixCaCertificates: add invalid: Org/Other"));
    }

    void fixCaCertificatesFiltersTheDefaultConfiguration()
    {
        // The default configuration belongs to the whole process, and the TLS test below starts
        // from it too, so it is put back at the end.
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration conf = saved;
        conf.setCaCertificates({ cert("valid"), cert("expired"), cert("other") });
        QSslConfiguration::setDefaultConfiguration(conf);
        // Without arguments the function reads its input from the default configuration and stores
        // the filtered list there.
        SslUtil::fixCaCertificates();
        QCOMPARE(labelsOf(QSslConfiguration::defaultConfiguration().caCertificates()),
            QStringList({ "valid", "other" }));
        QSslConfiguration::setDefaultConfiguration(saved);
    }

    void loadReadsEveryDerCertificate()
    {
        QFile both(path("both.der"));
        QVERIFY(both.open(QIODevice::WriteOnly));
        QFile a(path("valid.der")), b(path("other.der"));
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        // Two DER certificates directly behind each other, with nothing between them: the loader
        // has to go on reading after the first. Closing the file writes the bytes out before it is
        // loaded.
        both.write(a.readAll() + b.readAll());
        both.close();
        const QList<QSslCertificate> loaded = SslUtil::loadCertificate(path("both.der"));
        QCOMPARE(labelsOf(loaded), QStringList({ "valid", "other" }));
        // The position in the log equals the file size, which shows that the file was read to its
        // end.
        QVERIFY(takeLog().contains(QString("Loaded certs from %1 : 2 (pos: %2)")
                                       .arg(path("both.der"))
                                       .arg(QFileInfo(path("both.der")).size())));

        QVERIFY(SslUtil::loadCertificate(path("valid.pem")).isEmpty()); // PEM is not DER
        // The pattern leaves the directory open and fixes the file name and the count 0; exactly
        // one such line may appear.
        QVERIFY(takeLog().filter(QRegularExpression("^Loaded certs from .*valid.pem : 0 ")).size()
            == 1);

        QVERIFY(SslUtil::loadCertificate(path("absent.der")).isEmpty());
        QVERIFY(takeLog().contains(QString("Unable to open %1 (error: No such file or directory)")
                                       .arg(path("absent.der"))));
    }

    void embeddedCaIsReadFromTheResource()
    {
        // Comes before the CA is read, since that certificate is taken from a resource and not
        // from a file in the test's directory.
        OrbResources::init();
        const QList<QSslCertificate> ca = SslUtil::buildCaFromResources();
        QCOMPARE(ca.size(), 1);
        QVERIFY(!ca.first().isNull());
        QVERIFY(ca.first().isSelfSigned()); // a root certificate
    }

    void dumpMatchesTheOpensslTool()
    {
        SslUtil util;
        // A null certificate gives the single line "null" instead of the usual block.
        QCOMPARE(util.dumpCertificate(QSslCertificate()), QStringList({ "null" }));
        const QSslCertificate c = cert("named");
        const QStringList lines = util.dumpCertificate(c);
        // The tests below rely on fixed positions: the subject starts at 0, the issuer at 6, and
        // the serial number is at 12. "named" is self-signed, so its issuer repeats its subject.
        QCOMPARE(lines.size(), 18); // a certificate without extensions
        QCOMPARE(lines.at(0), QString("subject:   O: 'A'"));
        QCOMPARE(lines.at(1), QString("subject:  CN: ''"));
        QCOMPARE(lines.at(2), QString("subject:  OU: 'C,D'"));
        QCOMPARE(lines.at(6), QString("issuer:    O: 'A'"));
        // The tool prints a label, "=" and upper-case pairs with colons. The text after "=" is
        // reduced to plain lower-case digits, so "AB:CD" becomes "abcd", the form of the dump.
        auto fingerprint = [&](const char* digest) {
            QString text = opensslOutput(
                { "x509", "-in", "named.pem", "-noout", "-fingerprint", QString("-") + digest });
            return text.mid(text.indexOf('=') + 1).remove(':').toLower();
        };
        QCOMPARE(lines.at(16), "md5:  '" + fingerprint("md5") + "'");
        QCOMPARE(lines.at(17), "sha1: '" + fingerprint("sha1") + "'");
        QCOMPARE(lines.at(13), "eff:  '" + c.effectiveDate().toString(Qt::TextDate) + "'");
        // The line above compares the dump with Qt's own date; this one ties that date to the
        // start time given to make().
        QCOMPARE(c.effectiveDate().toUTC(), QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
        // Extensions need version 3 of the format, and this certificate has none, so version 1 is
        // expected.
        QCOMPARE(lines.at(15), QString("ver:  '1'"));
        QCOMPARE(lines.at(12), "snr:  '" + QString::fromLatin1(c.serialNumber().toHex()) + "'");

        // One line per extension after the 18; the CA's basic constraints are critical.
        const QStringList withExtensions = util.dumpCertificate(cert("ca"));
        // Makes sure that the sum below really covers at least one extension line.
        QVERIFY(cert("ca").extensions().size() >= 1);
        QCOMPARE(withExtensions.size(), 18 + cert("ca").extensions().size());
        const QStringList basic = withExtensions.filter(
            QRegularExpression("^ext: oid:'2\\.5\\.29\\.19' name:'basicConstraints' value:'.*' "
                               "crit:1 supp:1$"));
        QVERIFY2(basic.size() == 1, qPrintable(withExtensions.mid(18).join('\n')));
    }

    void socketSlotsWithoutSocket()
    {
        // No watch() call is made, so each slot has to cope without a socket.
        SslUtil util;
        util.setLogPrefix("t: ");
        // 7 lies past the last socket state and 5 past the last mode; both must give an
        // "Undefined" name.
        util.sslSocketStateChanged(QAbstractSocket::SocketState(7));
        util.sslSocketStateChanged(QAbstractSocket::ConnectedState);
        util.sslSocketModeChanged(QSslSocket::SslMode(5));
        util.sslSocketEncrypted();
        util.sslSocketDisconnected();
        util.sslReadPeerCertificateChain("r: ");
        // The whole log is compared, so order counts and extra lines fail. Reading the chain uses
        // the prefix from its argument, "r: ", instead of the stored one, and writes START and END
        // even when there is nothing to read.
        QCOMPARE(takeLog(),
            QStringList({ "t: state_changed: UndefinedState", "t: state_changed: ConnectedState",
                "t: mode_changed: UndefinedMode", "t: encrypted", "t: no watched socket",
                "t: disconnected", "t: no watched socket", "r: read peer certificate chain: START",
                "r: no watched socket", "r: read peer certificate chain: END" }));
    }

    // A real TLS connection on the loopback address whose server sends leaf and CA: the tracer
    // numbers the chain's dump lines and reports the verification errors (untrusted test CA).
    void tracerReportsThePeerChain()
    {
        // make() creates keys without a passphrase, so the file can be read directly.
        QFile keyFile(path("leaf.key"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslKey key(keyFile.readAll(), QSsl::Rsa);
        QVERIFY(!key.isNull());

        QSslServer server;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // The server's own certificate has to come first, followed by its issuer; the positions
        // 1of2 and 2of2 below follow from this.
        conf.setLocalCertificateChain({ cert("leaf"), cert("ca") });
        conf.setPrivateKey(key);
        // The server asks the client for no certificate.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(conf);
        // No port is given, so the system picks a free one, which the client gets from
        // serverPort().
        QVERIFY(server.listen(QHostAddress::LocalHost));

        QSslSocket client;
        SslUtil tracer;
        // The tracer is attached before connecting, so it also sees the earliest signals.
        tracer.watch(&client, "tls: ");
        // The client does not know the test CA, so verification fails. Ignoring the errors inside
        // the slot lets the handshake finish; otherwise the connection would be dropped and the
        // "encrypted" lines would never appear.
        connect(&client, &QSslSocket::sslErrors, &client,
            [&](const QList<QSslError>&) { client.ignoreSslErrors(); });
        client.connectToHostEncrypted("127.0.0.1", server.serverPort());
        // Server and client share this thread. The macro runs the event loop between its checks,
        // which lets both sides progress, for at most 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            takeLogContains("tls: encrypted: read peer certificate chain: END"), 20000);
        const QStringList log = seen;
        QVERIFY(log.contains("tls: encrypted: peer certificate chain size: 2"));
        QVERIFY(log.contains(
            "tls: encrypted: peer certificate chain[1of2]: subject:  CN: '127.0.0.1'"));
        QVERIFY(log.contains(
            "tls: encrypted: peer certificate chain[2of2]: subject:  CN: 'Test Root'"));
        // The count must start with a digit from 1 to 9, so "0 errors" does not match.
        QVERIFY(
            !log.filter(QRegularExpression(
                            "^tls: encrypted: verify peer certificate chain: [1-9]\\d* errors$"))
                 .isEmpty());
        QVERIFY(
            !log.filter("tls: encrypted: verify peer certificate chain: ssl_errors[").isEmpty());
        QVERIFY(log.contains("tls: encrypted: peer certificate: subject:  CN: '127.0.0.1'"));
        // This prefix lacks "encrypted: ", so the errors found in the check above cannot satisfy
        // it.
        QVERIFY(!log.filter("tls: ssl_errors[").isEmpty());
        QVERIFY(
            !log.filter(QRegularExpression("^tls: encrypted: session cipher: .+\\[")).isEmpty());
    }

private:
    // Taking the log empties it, and the wait above polls many times, so the lines are gathered
    // here and stay available for the checks after the wait.
    QStringList seen;
    bool takeLogContains(const QString& line)
    {
        seen << takeLog();
        return seen.contains(line);
    }
};

// Sets up an application without a GUI, which still provides the event loop that the TLS test
// needs.
QTEST_GUILESS_MAIN(TestSslUtilCertificates)
#include "tst_sslutilcertificates.moc"
