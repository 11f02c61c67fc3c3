#include "crypto/passwordhashstorage.h"
#include "crypto/pbkdf2.h"
#include "crypto/randomnumbergenerator.h"

#include "cryptotesthelpers.h"

#include <QtTest>

using namespace CryptoTest;

namespace {
QByteArray derive(
    const QByteArray& password, const QByteArray& salt, unsigned iterations, int* result = nullptr)
{
    QByteArray out(32, '\x5a');
    const int r
        = pbkdf2_iterations(password, salt.constData(), int(salt.size()), iterations, out.data());
    if (result)
        *result = r;
    return out;
}
} // namespace

class TestKeyDerivation : public QObject
{
    Q_OBJECT
private slots:
    void pbkdf2MatchesRfc7914_data()
    {
        // RFC 7914 section 11, PBKDF2-HMAC-SHA256: the first 32 bytes of each 64-byte result.
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<uint>("iterations");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("passwd/salt/1")
            << QByteArray("passwd") << QByteArray("salt") << 1u
            << QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
        QTest::newRow("Password/NaCl/80000")
            << QByteArray("Password") << QByteArray("NaCl") << 80000u
            << QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    }
    void pbkdf2MatchesRfc7914()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(uint, iterations);
        QFETCH(QByteArray, expected);
        int result = 0;
        QCOMPARE(derive(password, salt, iterations, &result).toHex(), expected);
        QCOMPARE(result, 1);
    }

    void pbkdf2AgreesWithOpensslKdfCommandLine_data()
    {
        QTest::addColumn<uint>("iterations");
        QTest::newRow("2") << 2u;
        QTest::newRow("1000") << 1000u;
        QTest::newRow("100000") << 100000u;
    }
    void pbkdf2AgreesWithOpensslKdfCommandLine()
    {
        if (!haveOpenssl())
            QSKIP("openssl command line not installed");
        QFETCH(uint, iterations);
        const QByteArray password = "p\xc3\xa4ssw\xc3\xb6rd with spaces";
        const QByteArray salt = RandomNumberGenerator::generateRandomBytes(64);
        QCOMPARE(salt.size(), 64);
        QByteArray output;
        QVERIFY(runOpenssl({ "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "hexpass:" + QString::fromLatin1(password.toHex()), "-kdfopt",
                               "hexsalt:" + QString::fromLatin1(salt.toHex()), "-kdfopt",
                               "iter:" + QString::number(iterations), "PBKDF2" },
            QByteArray(), output));
        const QByteArray expected = output.trimmed().replace(':', "").toLower();
        QCOMPARE(derive(password, salt, iterations).toHex(), expected);
    }

    void pbkdf2RefusesArgumentsThatCannotGiveAKey()
    {
        QByteArray out(32, '\x5a');
        const QByteArray untouched = out;
        // 0 iterations would give the same key for every password.
        QCOMPARE(pbkdf2_iterations("pw", "salt", 4, 0, out.data()), 0);
        QCOMPARE(pbkdf2_iterations("pw", "salt", -1, 1, out.data()), 0);
        QCOMPARE(pbkdf2_iterations("pw", nullptr, 4, 1, out.data()), 0);
        QCOMPARE(pbkdf2_iterations("pw", "salt", 4, 0x80000000u, out.data()), 0);
        QCOMPARE(pbkdf2_iterations("pw", "salt", 4, 1, nullptr), 0);
        QCOMPARE(out, untouched);
        // An empty salt is allowed.
        QCOMPARE(pbkdf2_iterations("pw", nullptr, 0, 1, out.data()), 1);
        QVERIFY(out != untouched);
    }

    void passwordHashValidatesOnlyTheSavedPassword()
    {
        PasswordHashStorage storage;
        QVERIFY(!storage.validatePasswordHash(QString()));
        QVERIFY(!storage.validatePasswordHash(QStringLiteral("secret")));
        QVERIFY(storage.savePasswordHash(QStringLiteral("s\u00e9cret")));
        QVERIFY(storage.validatePasswordHash(QStringLiteral("s\u00e9cret")));
        QVERIFY(!storage.validatePasswordHash(QStringLiteral("secret")));
        QVERIFY(!storage.validatePasswordHash(QString()));
        QVERIFY(storage.savePasswordHash(QStringLiteral("other")));
        QVERIFY(!storage.validatePasswordHash(QStringLiteral("s\u00e9cret")));
        QVERIFY(storage.validatePasswordHash(QStringLiteral("other")));
    }

    void generatorFailureIsReportedNeverZeroBytes()
    {
        const QByteArray a = RandomNumberGenerator::generateRandomBytes(32);
        const QByteArray b = RandomNumberGenerator::generateRandomBytes(32);
        QCOMPARE(a.size(), 32);
        QVERIFY(a != b);
        QVERIFY(a != QByteArray(32, '\0'));
        QCOMPARE(RandomNumberGenerator::generateRandomBytes(-1).size(), 0);

        RandomNumberGenerator::setFailForTesting(true);
        QTest::ignoreMessage(
            QtCriticalMsg, "RandomNumberGenerator::generateRandomBytes: random generator failed");
        const QByteArray failed = RandomNumberGenerator::generateRandomBytes(32);
        unsigned char buf[16] = {};
        const bool filled = RandomNumberGenerator::generateRandomBytes(buf, 16);
        PasswordHashStorage storage;
        QTest::ignoreMessage(
            QtCriticalMsg, "RandomNumberGenerator::generateRandomBytes: random generator failed");
        const bool saved = storage.savePasswordHash(QStringLiteral("pw"));
        RandomNumberGenerator::setFailForTesting(false);
        QVERIFY(failed.isEmpty());
        QVERIFY(!filled);
        QVERIFY(!saved);
        QVERIFY(!storage.validatePasswordHash(QStringLiteral("pw")));
    }
};

QTEST_APPLESS_MAIN(TestKeyDerivation)
#include "tst_keyderivation.moc"
