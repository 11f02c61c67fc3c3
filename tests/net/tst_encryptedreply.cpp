#include "core/applicationlog.h"
#include "core/applogger.h"
#include "core/configmanager.h"
#include "crypto/transportencryptionservice.h"
#include "net/encryptedreply.h"
#include "procmemory.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Every message of the test, kept (not printed: a listing's line is megabytes long).
QStringList& messages()
{
    static QStringList list;
    return list;
}
void keep(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages() << text;
}
QStringList takeLog()
{
    return std::exchange(messages(), {});
}

} // namespace

// The reader of an encrypted reply logs the outcome and the reply's ciphertext text whole (a
// listing's can be megabytes), but never the plaintext.
class TestEncryptedReply : public QObject
{
    Q_OBJECT
private:
    QByteArray m_key = QByteArray(32, '\x5a');

    static QByteArray randomLetters(int size)
    {
        QByteArray text(size, Qt::Uninitialized);
        for (char& c : text)
            c = char('a' + QRandomGenerator::global()->bounded(26));
        return text;
    }

    // A reply body for the plaintext; its IV header value in ivHeader, its "data" in data.
    QByteArray replyFor(const QByteArray& plaintext, QByteArray& ivHeader, QString& data)
    {
        TransportEncryptionService::Encrypted encrypted;
        QString error;
        if (!TransportEncryptionService::encrypt(plaintext, m_key, encrypted, error))
            return QByteArray();
        ivHeader = encrypted.iv.toBase64();
        data = QString::fromLatin1(encrypted.data.toBase64());
        return QJsonDocument(QJsonObject { { "data", data } }).toJson(QJsonDocument::Compact);
    }

private slots:
    void initTestCase() { qInstallMessageHandler(keep); }
    void cleanup()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(keep);
    }

    void decryptsAndLogsTheCiphertextWhole_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small") << 40;
        QTest::newRow("a large listing") << 3 * 1024 * 1024;
    }
    void decryptsAndLogsTheCiphertextWhole()
    {
        QFETCH(int, size);
        const QByteArray plaintext = randomLetters(size);
        QByteArray iv;
        QString data;
        const QByteArray body = replyFor(plaintext, iv, data);
        QVERIFY(!body.isEmpty());
        (void)takeLog();

        QByteArray decrypted;
        QString error;
        QVERIFY(EncryptedReply::decrypt(iv, body, m_key, decrypted, error));
        QCOMPARE(decrypted, plaintext);
        QVERIFY(error.isEmpty());
        const QStringList log = takeLog();
        QCOMPARE(log,
            QStringList({ "EncryptedRequest::execute: ok",
                "[EncryptedRequest] RESPONSE encrypted (base64): " + data,
                "[EncryptedRequest] RESPONSE IV (base64): " + QString::fromLatin1(iv) }));
    }

    // The lines are info messages of the default category: its filter drops them all alike.
    void infoFilterOfTheDefaultCategoryDropsTheLines()
    {
        QByteArray iv;
        QString data;
        const QByteArray body = replyFor("{\"status\":200}", iv, data);
        QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
        (void)takeLog();
        QByteArray decrypted;
        QString error;
        QVERIFY(EncryptedReply::decrypt(iv, body, m_key, decrypted, error));
        qWarning("Test::marker");
        QCOMPARE(takeLog(), QStringList { "Test::marker" });
    }

    // Through the service's installed log the line reaches the log file whole, and the reply
    // is held as text only while it is read: the process grows by less than four times the
    // reply's body (a text copy of it alone is twice the body).
    void theInstalledLogWritesTheLineWithoutTextCopies()
    {
        QByteArray iv;
        QString data;
        const QByteArray body = replyFor(randomLetters(24 * 1024 * 1024), iv, data);
        QVERIFY(!body.isEmpty());
        const QByteArray expected
            = "[EncryptedRequest] RESPONSE encrypted (base64): " + data.toLatin1();
        data = QString();

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString logFile = dir.filePath("corvale-files.log");
        ConfigManager tree;
        // The console sink writes to standard output: not the megabytes of this line.
        const int console = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        QVERIFY(console >= 0 && null >= 0);
        std::fflush(stdout);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        auto restoreConsole = qScopeGuard([console] {
            std::fflush(stdout);
            ::dup2(console, STDOUT_FILENO);
            ::close(console);
        });
        {
            ApplicationLog log(tree, logFile);
            log.install(1024UL * 1024 * 1024, 2);
            QByteArray decrypted;
            QString error;
            QVERIFY(resetPeak());
            const qint64 before = statusKb("VmRSS:");
            QVERIFY(EncryptedReply::decrypt(iv, body, m_key, decrypted, error));
            const qint64 growthKb = statusKb("VmHWM:") - before;
            QVERIFY(!decrypted.isEmpty());
            QVERIFY2(growthKb < 4 * body.size() / 1024,
                qPrintable(QStringLiteral("grew %1 kB for a body of %2 kB")
                               .arg(growthKb)
                               .arg(body.size() / 1024)));
            AppLogger::flush();
        }
        QFile file(logFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        int found = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype at = line.indexOf("[EncryptedRequest] RESPONSE encrypted");
            if (at < 0)
                continue;
            ++found;
            QVERIFY(line.mid(at) == expected);
            QVERIFY(line.contains(" info  "));
        }
        QCOMPARE(found, 1);
    }

    void failuresKeepTheirTexts()
    {
        QByteArray iv;
        QString data;
        const QByteArray body = replyFor("{\"status\":200}", iv, data);
        QByteArray decrypted;
        QString error;
        QVERIFY(!EncryptedReply::decrypt(QByteArray(), body, m_key, decrypted, error));
        QCOMPARE(error, QStringLiteral("Missing X-Transport-IV"));
        QVERIFY(!EncryptedReply::decrypt(iv, "{\"data\":\"\"}", m_key, decrypted, error));
        QVERIFY(decrypted.isEmpty());
        QVERIFY(!error.isEmpty());
        const QStringList log = takeLog();
        QVERIFY(log.contains("[EncryptedRequest] RESPONSE encrypted (base64): "));
    }
};

QTEST_GUILESS_MAIN(TestEncryptedReply)
#include "tst_encryptedreply.moc"
