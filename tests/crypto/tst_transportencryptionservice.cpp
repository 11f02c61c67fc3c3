/*
 * Encrypts byte arrays with AES-256-CBC and decrypts them again, checking sizes, exact error texts
 * and that a failed call leaves empty outputs. An Encrypted object carries data and IV from one
 * call to the next; the IV is not contained in the data, so decryption needs both. The openssl
 * tool serves as an independent reference in both directions. The tests share no state except the
 * generator's failure switch, which has to be turned off again by the test that sets it.
 */
#include "crypto/randomnumbergenerator.h"
#include "crypto/transportencryptionservice.h"

#include "cryptotesthelpers.h"

#include <QtTest>

using namespace CryptoTest;

namespace {
// 64 hex digits give the 32 bytes the service asks for; other lengths are derived from this value
// in the failure test.
QByteArray secret()
{
    return hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
}

// The same size gives the same bytes, so a test can call it again instead of keeping a copy. The
// values run 7, 38, 69 and so on modulo 256; as 31 is odd they repeat only after 256 bytes, and
// swapped or lost blocks show up.
QByteArray sample(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + 7) & 0xff);
    return data;
}
} // namespace

class TestTransportEncryptionService : public QObject
{
    Q_OBJECT
private slots:
    void encryptThenDecryptGivesThePlaintextBack_data()
    {
        QTest::addColumn<int>("size");
        // Sizes on both sides of the 16 byte block border, where the padding changes, plus the
        // empty input and one of a megabyte.
        for (int size : { 0, 1, 15, 16, 17, 4096, 1 << 20 })
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void encryptThenDecryptGivesThePlaintextBack()
    {
        QFETCH(int, size);
        const QByteArray plain = sample(size);
        TransportEncryptionService::Encrypted enc;
        // Starts with old text to show that a successful call clears the error, so callers may
        // reuse one string.
        QString error = QStringLiteral("stale");
        QVERIFY(TransportEncryptionService::encrypt(plain, secret(), enc, error));
        QVERIFY(error.isNull());
        QCOMPARE(enc.iv.size(), 16);
        // Padding adds 1 to 16 bytes: 0 gives 16, 15 gives 16, 16 gives 32 and 17 gives 32.
        QCOMPARE(enc.data.size(), (size / 16 + 1) * 16);

        // Old content must be replaced and not appended to; for size 0 the result has to become
        // empty.
        QByteArray back("stale");
        QVERIFY(TransportEncryptionService::decrypt(enc.data, enc.iv, secret(), back, error));
        QVERIFY(error.isNull());
        QCOMPARE(back, plain);
    }

    void ciphertextIsStandardCbcReadableByOpenssl()
    {
        if (!haveOpenssl())
            QSKIP("openssl command line not installed");
        const QByteArray plain = "{\"safeId\":{\"type\":\"TEAM\",\"id\":42},\"fileId\":7}";
        TransportEncryptionService::Encrypted enc;
        QString error;
        QVERIFY(TransportEncryptionService::encrypt(plain, secret(), enc, error));
        const QStringList args = { "enc", "-d", "-aes-256-cbc", "-K",
            QString::fromLatin1(secret().toHex()), "-iv", QString::fromLatin1(enc.iv.toHex()) };
        QByteArray fromTool;
        QVERIFY(runOpenssl(args, enc.data, fromTool));
        QCOMPARE(fromTool, plain);

        // And the other way round: a body the tool encrypted decrypts here.
        QByteArray toolCipher;
        QStringList encArgs = args;
        // Without "-d" the tool encrypts, with key and IV unchanged. That is why enc.iv is also
        // the right IV for decrypting toolCipher.
        encArgs.removeAll(QStringLiteral("-d"));
        QVERIFY(runOpenssl(encArgs, plain, toolCipher));
        QByteArray back;
        QVERIFY(TransportEncryptionService::decrypt(toolCipher, enc.iv, secret(), back, error));
        QCOMPARE(back, plain);
    }

    void twoEncryptionsOfTheSameTextUseDifferentIvs()
    {
        TransportEncryptionService::Encrypted a;
        TransportEncryptionService::Encrypted b;
        QString error;
        // An empty text still yields one block of padding. Text and key are equal in both calls,
        // so a difference in the data can only come from the IV.
        QVERIFY(TransportEncryptionService::encrypt(QByteArray(), secret(), a, error));
        QVERIFY(TransportEncryptionService::encrypt(QByteArray(), secret(), b, error));
        QCOMPARE(a.data.size(), 16);
        QVERIFY(a.iv != b.iv);
        QVERIFY(a.data != b.data);
        // Would catch an IV buffer that was never filled.
        QVERIFY(a.iv != QByteArray(16, '\0'));
    }

    void existingIvIsUsedAsGiven()
    {
        // The two parts of one multipart upload share one IV.
        TransportEncryptionService::Encrypted json;
        TransportEncryptionService::Encrypted file;
        QString error;
        QVERIFY(TransportEncryptionService::encrypt("{\"name\":\"a\"}", secret(), json, error));
        QVERIFY(TransportEncryptionService::encryptWithExistingIV(
            sample(1000), secret(), json.iv, file, error));
        // The given IV is also copied to the output, so the result is complete for a later
        // decryption.
        QCOMPARE(file.iv, json.iv);
        QByteArray back;
        QVERIFY(TransportEncryptionService::decrypt(file.data, json.iv, secret(), back, error));
        QCOMPARE(back, sample(1000));
    }

    void failuresGiveTheirExactTextAndEmptyOutputs_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("ivLength");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        const QString key31 = QStringLiteral("Invalid sharedSecret length: 31 (expected 32)");
        const QString key33 = QStringLiteral("Invalid sharedSecret length: 33 (expected 32)");
        // The IV length is 0 in the encrypt rows because that call makes its own IV and the value
        // is not used.
        QTest::newRow("encrypt key 31") << "encrypt" << 31 << 0 << sample(5) << key31;
        QTest::newRow("encrypt key 33") << "encrypt" << 33 << 0 << sample(5) << key33;
        QTest::newRow("encrypt key 0")
            << "encrypt" << 0 << 0 << sample(5) << "Invalid sharedSecret length: 0 (expected 32)";
        QTest::newRow("existing iv key 31") << "existing" << 31 << 16 << sample(5) << key31;
        QTest::newRow("existing iv 12") << "existing" << 32 << 12 << sample(5)
                                        << "AES encryptData failed (ivLen=12, keyLen=32)";
        QTest::newRow("existing iv 0")
            << "existing" << 32 << 0 << sample(5) << "AES encryptData failed (ivLen=0, keyLen=32)";
        QTest::newRow("existing iv 17") << "existing" << 32 << 17 << sample(5)
                                        << "AES encryptData failed (ivLen=17, keyLen=32)";
        QTest::newRow("decrypt key 31") << "decrypt" << 31 << 16 << sample(32) << key31;
        // With both lengths wrong the key's message is expected, which fixes the order of the two
        // checks.
        QTest::newRow("decrypt key and iv wrong: key reported")
            << "decrypt" << 33 << 15 << sample(32) << key33;
        QTest::newRow("decrypt iv 15")
            << "decrypt" << 32 << 15 << sample(32) << "Invalid IV length: 15 (expected 16)";
        QTest::newRow("decrypt iv 17")
            << "decrypt" << 32 << 17 << sample(32) << "Invalid IV length: 17 (expected 16)";
        // Ciphertext has at least one whole block, even for an empty text, so neither 0 nor 31
        // bytes can be valid.
        QTest::newRow("decrypt empty")
            << "decrypt" << 32 << 16 << QByteArray() << "AES decryptData failed";
        QTest::newRow("decrypt partial block")
            << "decrypt" << 32 << 16 << sample(31) << "AES decryptData failed";
    }
    void failuresGiveTheirExactTextAndEmptyOutputs()
    {
        QFETCH(QString, operation);
        QFETCH(int, keyLength);
        QFETCH(int, ivLength);
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        // The last argument allows cutting: 31 drops the final byte, 33 appends one 'k', 0 gives
        // an empty key. The check for the key in the message leaves out the empty key, since every
        // string contains the empty string.
        const QByteArray key = secret().leftJustified(keyLength, 'k', true);
        const QByteArray iv(ivLength, 'i');
        QString error;
        // Outputs start filled, so that an empty one afterwards proves the failed call cleared it.
        TransportEncryptionService::Encrypted out { QByteArray("stale iv"), QByteArray("stale") };
        QByteArray plain("stale");
        bool ok = true;
        if (operation == QLatin1String("encrypt"))
            ok = TransportEncryptionService::encrypt(input, key, out, error);
        else if (operation == QLatin1String("existing"))
            ok = TransportEncryptionService::encryptWithExistingIV(input, key, iv, out, error);
        else
            ok = TransportEncryptionService::decrypt(input, iv, key, plain, error);
        QVERIFY(!ok);
        QCOMPARE(error, expected);
        // Each operation writes either out or plain. The one it does not get keeps its old content
        // and is left out of the check.
        QVERIFY(out.iv.isEmpty() || operation == QLatin1String("decrypt"));
        QVERIFY(out.data.isEmpty() || operation == QLatin1String("decrypt"));
        QVERIFY(plain.isEmpty() || operation != QLatin1String("decrypt"));
        // The key never shows in a message.
        QVERIFY(key.isEmpty() || !error.contains(QString::fromLatin1(key.toHex())));
    }

    void decryptWithWrongKeyFailsOrGivesOtherBytes()
    {
        TransportEncryptionService::Encrypted enc;
        QString error;
        const QByteArray plain = sample(100);
        QVERIFY(TransportEncryptionService::encrypt(plain, secret(), enc, error));
        QByteArray wrongKey = secret();
        // Flips a single bit, the smallest possible difference between two keys.
        wrongKey[0] = char(wrongKey.at(0) ^ 1);
        QByteArray back;
        // CBC does not authenticate, so a wrong key is noticed only by bad padding, and about one
        // time in 256 the padding looks valid by chance. The IV is new in each run, so both
        // outcomes have to be accepted.
        if (TransportEncryptionService::decrypt(enc.data, enc.iv, wrongKey, back, error))
            QVERIFY(back != plain); // the wrong last block happened to end in valid padding
        else
            QCOMPARE(error, QStringLiteral("AES decryptData failed"));
    }

    void generatorFailureFailsTheEncryption()
    {
        TransportEncryptionService::Encrypted out;
        QString error;
        RandomNumberGenerator::setFailForTesting(true);
        const bool ok = TransportEncryptionService::encrypt(sample(10), secret(), out, error);
        // Turned off before the first check, because a failing QVERIFY returns at once and would
        // leave the generator failing for the tests that follow.
        RandomNumberGenerator::setFailForTesting(false);
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("RAND_bytes failed while generating IV"));
        QVERIFY(out.iv.isEmpty());
        QVERIFY(out.data.isEmpty());
    }

    void outputMayBeTheInputObject()
    {
        QString error;
        QByteArray buffer = sample(40);
        TransportEncryptionService::Encrypted enc;
        enc.data = buffer;
        // Input and output are the same array here, so the result must not overwrite or clear the
        // input before it has been read. The 40 bytes become 48, which also makes the array grow.
        QVERIFY(TransportEncryptionService::encrypt(enc.data, secret(), enc, error));
        QVERIFY(TransportEncryptionService::decrypt(enc.data, enc.iv, secret(), enc.data, error));
        // buffer shared its bytes with enc.data at first, but Qt copies on writing, so it still
        // holds the original text.
        QCOMPARE(enc.data, buffer);
    }
};

// No application object is created, so a test that needs an event loop cannot simply be added
// here.
QTEST_APPLESS_MAIN(TestTransportEncryptionService)
#include "tst_transportencryptionservice.moc"
