#include "crypto/transportencryptionservice.h"
#include "net/encryptedreply.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QtTest>

#include <utility>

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
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void decryptsAndLogsTheCiphertextWhole_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small") << 40;
        QTest::newRow("a large listing") << 3 * 1024 * 1024;
    }
    void decryptsAndLogsTheCiphertextWhole()
    {
        QFETCH(int, size);
        QByteArray plaintext(size, Qt::Uninitialized);
        for (char& c : plaintext)
            c = char('a' + QRandomGenerator::global()->bounded(26));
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
