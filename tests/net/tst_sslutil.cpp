/*
 * Checks the text that SslUtil makes from Qt's TLS types: names of enumeration values, option
 * lists, cipher descriptions, the library version and the dump of a configuration. The enumeration
 * tests pass numbers with and without a name, so they pin the fallback text as well as the names.
 * Tests that depend on a certain cipher or on the openssl tool skip themselves when it is not
 * there. The tests share no state and can run in any order.
 */
#include "net/sslutil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestSslUtil : public QObject
{
    Q_OBJECT
private slots:
    // The column holds plain integers so that a row can carry a number outside the known names; 0
    // and 13 must come out with the number in brackets.
    void protocolNames_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("name");
        QTest::newRow("-1") << -1 << "UnknownProtocol";
        QTest::newRow("0") << 0 << "Unknown(0)";
        QTest::newRow("2") << 2 << "TlsV1_2";
        QTest::newRow("4") << 4 << "SecureProtocols";
        QTest::newRow("7") << 7 << "TlsV1_2OrLater";
        QTest::newRow("12") << 12 << "TlsV1_3";
        QTest::newRow("13") << 13 << "Unknown(13)";
    }
    void protocolNames()
    {
        QFETCH(int, value);
        QFETCH(QString, name);
        QCOMPARE(SslUtil::sslProtocolName(QSsl::SslProtocol(value)), name);
    }

    void enumerationFallbacks()
    {
        // Errors and protocols fall back to "Unknown(n)", while the verify and socket modes below
        // fall back to "Undefined[n]".
        QCOMPARE(SslUtil::sslErrorName(QSslError::SslError(25)), QStringLiteral("Unknown(25)"));
        QCOMPARE(
            SslUtil::sslErrorName(QSslError::UnspecifiedError), QStringLiteral("UnspecifiedError"));
        QCOMPARE(
            SslUtil::sslErrorName(QSslError::HostNameMismatch), QStringLiteral("HostNameMismatch"));
        QCOMPARE(SslUtil::sslErrorName(QSslError::CertificateBlacklisted),
            QStringLiteral("CertificateBlacklisted"));
        QCOMPARE(SslUtil::sslPeerVerifyModeName(QSslSocket::PeerVerifyMode(4)),
            QStringLiteral("Undefined[4]"));
        QCOMPARE(
            SslUtil::sslSocketModeName(QSslSocket::SslMode(4)), QStringLiteral("Undefined[4]"));
        QCOMPARE(
            SslUtil::sslPeerVerifyModeName(QSslSocket::VerifyPeer), QStringLiteral("VerifyPeer"));
        // This overload takes a whole configuration; a default-constructed one gives an empty
        // string, not a protocol name.
        QCOMPARE(SslUtil::sslProtocolName(QSslConfiguration()), QString());
    }

    void optionNamesInTableOrder()
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // The default configuration already has some options on, so the eight bits 0x01 to 0x80
        // are cleared first; otherwise those names would show up in the result.
        for (int bit = 0x01; bit <= 0x80; bit <<= 1)
            conf.setSslOption(QSsl::SslOption(bit), false);
        // Set in the reverse of the expected order, which shows that the order of the calls does
        // not matter.
        conf.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
        conf.setSslOption(QSsl::SslOptionDisableEmptyFragments, true);
        QCOMPARE(SslUtil::sslOptionNames(conf),
            QStringLiteral("SslOptionDisableEmptyFragments,SslOptionDisableSessionPersistence"));
        conf.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        conf.setSslOption(QSsl::SslOptionDisableEmptyFragments, false);
        // A bit without a name in the list adds nothing, not even a number.
        conf.setSslOption(QSsl::SslOption(0x80), true);
        QCOMPARE(SslUtil::sslOptionNames(conf), QString());
    }

    void nullCipherHasNoDescription() { QCOMPARE(SslUtil::sslCypherName(QSslCipher()), QString()); }

    void cipherDescriptionHasAllParts()
    {
        // Qt looks the name up among the supported ciphers and leaves the object null when it
        // finds none.
        QSslCipher cipher("ECDHE-RSA-AES256-GCM-SHA384");
        if (cipher.isNull())
            QSKIP("cipher not offered by this TLS back end");
        const QString text = SslUtil::sslCypherName(cipher);
        // The four middle parts may hold any text without a comma, since their wording is up to
        // the TLS library; only the name and the key bits are fixed.
        QVERIFY2(
            QRegularExpression("^ECDHE-RSA-AES256-GCM-SHA384\\[protocol:[^,]*,keyexcmeth:[^,]*,"
                               "authmeth:[^,]*,encmeth:[^,]*,suppbits:256,usedbits:256\\]$")
                .match(text)
                .hasMatch(),
            qPrintable(text));
    }

    // The version text before " [" is the library's own version text, the same as the
    // command line tool prints.
    void versionTextStartsWithTheLibraryVersion()
    {
        const QString text = SslUtil::opensslVersionString();
        QString head = text;
        head.remove(QRegularExpression(" \\[.*$"));
        QVERIFY(head.startsWith("OpenSSL "));
        QProcess openssl;
        openssl.start("openssl", { "version" });
        // waitForFinished also returns false when the program cannot be started, so a missing tool
        // leads to the skip.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            QSKIP("openssl command line tool not available");
        const QString cli = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
        // "OpenSSL 3.0.x 1 Nov 2022 (Library: OpenSSL 3.0.x ...)": the first two words agree.
        QCOMPARE(head.split(' ').mid(0, 2), cli.split(' ').mid(0, 2));
    }

    void configurationDumpWithoutCiphersWritesFiveLines()
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Without ciphers only the fixed lines remain, which makes the count of five independent
        // of the library.
        conf.setCiphers(QList<QSslCipher>());
        QStringList lines;
        // A message handler is a plain function pointer, so the lambda cannot capture the list and
        // reaches it through this static pointer.
        static QStringList* sink = nullptr;
        sink = &lines;
        QtMessageHandler old = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& msg) { *sink << msg; });
        SslUtil::qDebugSslConfiguration("T: ", conf);
        // Put back before the comparisons: they can leave the function early, and the handler must
        // not outlive the list it writes to.
        qInstallMessageHandler(old);
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.at(0).startsWith("T: current protocol: "));
        QCOMPARE(
            lines.at(4), QStringLiteral("T: peer verify depth: %1").arg(conf.peerVerifyDepth()));
    }
};

QTEST_GUILESS_MAIN(TestSslUtil)
#include "tst_sslutil.moc"
