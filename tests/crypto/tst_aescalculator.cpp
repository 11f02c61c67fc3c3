/*
 * Checks whole-buffer AES-256 encryption in CBC and GCM mode, and the piecewise cipher class
 * beneath such work, against published vectors, the openssl command line and single blocks worked
 * out by hand. A slot ending in _data supplies the rows, and the slot of the same name runs once
 * per row with its values fetched by column name. Tests of refused input fill the output with a
 * marker first, so that both the return value and the unchanged output are checked. Each test
 * builds its own calculators, so no cipher state passes from one test to the next and their order
 * is free.
 */
#include "crypto/aescbccalculator.h"
#include "crypto/aesgcmcalculator.h"
#include "crypto/ciphercalculator.h"
#include "crypto/crypto.h"

#include "cryptotesthelpers.h"

#include <QtTest>

#include <algorithm>

#include <sys/mman.h>

using namespace CryptoTest;

namespace {
// NIST SP 800-38A, F.2.5 / F.2.6 (CBC-AES256).
const char* NistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* NistIv = "000102030405060708090a0b0c0d0e0f";
const char* NistPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* NistCipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// Row builders and test bodies both call this, so a block encrypted while the rows are made
// decrypts under the same key in the test. Give both sides the same change if a row ever needs
// another key.
QByteArray key32()
{
    return QByteArray(32, '\x42');
}
// The hand-made CBC blocks are XORed with this value before encryption, so the tests that decrypt
// them have to pass the same one.
QByteArray iv16()
{
    return QByteArray(16, '\x24');
}
} // namespace

// Qt Test finds the tests through the meta-object: a function runs only if it is a private slot,
// and a _data slot is paired with its test by name alone. Renaming one without the other leaves
// the test without rows.
class TestAesCalculator : public QObject
{
    Q_OBJECT
private slots:
    void lengthTablesGiveEveryKindAndZeroForUnknown_data()
    {
        // The kind travels as a plain int and is cast in the test, which lets a row hold 5, a
        // number with no entry in the tables.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("ivLength");
        QTest::newRow("0 none") << 0 << 0 << 0;
        QTest::newRow("1") << 1 << 16 << 16;
        QTest::newRow("2") << 2 << 32 << 16;
        QTest::newRow("3 cbc") << 3 << 32 << 16;
        QTest::newRow("4 gcm") << 4 << 32 << 12;
        // Kinds 0 and 5 both expect 0 for both lengths, so a caller that sees length 0 cannot tell
        // "none" from an unknown kind.
        QTest::newRow("5 unknown") << 5 << 0 << 0;
    }
    void lengthTablesGiveEveryKindAndZeroForUnknown()
    {
        QFETCH(int, kind);
        QFETCH(int, keyLength);
        QFETCH(int, ivLength);
        QCOMPARE(Crypto::AES_KEY_LENGTH.value(Crypto::Encryption(kind)), keyLength);
        QCOMPARE(Crypto::AES_IV_LENGTH.value(Crypto::Encryption(kind)), ivLength);
    }

    // The published vectors carry no padding while the calculator adds it, so the extra block is
    // worked out separately: 64 bytes of plaintext give 64 + 16 = 80 bytes of output.
    void cbcMatchesNistVectors()
    {
        const AESCBCCalculator cbc(hex(NistKey));
        QByteArray out;
        QVERIFY(cbc.encryptData(hex(NistPlain), out, hex(NistIv)));
        // The four vector blocks, then one whole PKCS#7 padding block.
        QCOMPARE(out.size(), 80);
        QCOMPARE(out.left(64).toHex(), QByteArray(NistCipher));
        // In CBC each plaintext block is XORed with the ciphertext block before it and then
        // encrypted. Here the plaintext is sixteen bytes of 0x10, and the block before it is bytes
        // 48 to 63 of the output.
        const QByteArray paddingBlock
            = aes256Block(hex(NistKey), xorBytes(QByteArray(16, '\x10'), out.mid(48, 16)), true);
        QCOMPARE(out.mid(64).toHex(), paddingBlock.toHex());

        QByteArray plain;
        // The padding block has to be appended for decryption. Without it the last plaintext block
        // would be read as padding: it ends in 0x10, which calls for sixteen such bytes, and the
        // other fifteen do not match.
        QVERIFY(cbc.decryptData(hex(NistCipher) + paddingBlock, plain, hex(NistIv)));
        QCOMPARE(plain.toHex(), QByteArray(NistPlain));
    }

    void cbcAgreesWithOpensslCommandLine_data()
    {
        QTest::addColumn<int>("size");
        // The sizes lie on and around block borders: 15, 16 and 17 surround one block, and 65537
        // is 4096 blocks and one byte.
        for (int size : { 0, 1, 15, 16, 17, 1000, 65537 })
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void cbcAgreesWithOpensslCommandLine()
    {
        // The skip applies to the current row and leaves the function, so nothing below runs
        // without the tool.
        if (!haveOpenssl())
            QSKIP("openssl command line not installed");
        QFETCH(int, size);
        QByteArray plain(size, '\0');
        // Since 7 is odd, the pattern repeats only after 256 bytes. Neighbouring 16-byte blocks
        // therefore differ, and a lost or swapped block shows up in the comparison.
        for (int i = 0; i < size; ++i)
            plain[i] = char(i * 7 + 3);
        const QByteArray key = hex(NistKey);
        const QByteArray iv = hex(NistIv);
        const QStringList args = { "enc", "-aes-256-cbc", "-K", QString::fromLatin1(key.toHex()),
            "-iv", QString::fromLatin1(iv.toHex()) };
        QByteArray expected;
        QVERIFY(runOpenssl(args, plain, expected));
        QByteArray ours;
        QVERIFY(AESCBCCalculator(key).encryptData(plain, ours, iv));
        // Padding adds 1 to 16 bytes, never 0: size 15 gives 16, size 16 gives 32, and size 0
        // still gives one block.
        QCOMPARE(ours.size(), (size / 16 + 1) * 16);
        QCOMPARE(ours, expected);
        QByteArray back;
        // Appending the decrypt switch to a copy of the same arguments keeps key and IV identical,
        // so the tool must also accept our padding and take it off.
        QVERIFY(runOpenssl(QStringList(args) << "-d", ours, back));
        QCOMPARE(back, plain);
    }

    void cbcDecryptRejectsBadInputAndLeavesOutputUntouched_data()
    {
        QTest::addColumn<QByteArray>("ciphertext");
        const QByteArray key = key32();
        // Encrypts a chosen plaintext block directly, going round the padding that encryptData
        // would add. The XOR with the IV makes it the first CBC block. The other fifteen bytes are
        // 0x01, so an ending of 0x01 would be valid padding and is no use as a bad row.
        auto blockEndingIn = [&](char last) {
            QByteArray plain(16, '\x01');
            plain[15] = last;
            return aes256Block(key, xorBytes(plain, iv16()), true); // one CBC block
        };
        QTest::newRow("15 bytes") << QByteArray(15, 'x');
        // Empty ciphertext is refused although empty plaintext is allowed, because even that
        // encrypts to 16 bytes.
        QTest::newRow("empty") << QByteArray();
        // Valid padding bytes run from 1 to 16, so 0 and 17 sit just outside the range. The value
        // 255 becomes -1 if it is read as a signed char.
        QTest::newRow("padding byte 0") << blockEndingIn('\x00');
        QTest::newRow("padding byte 17") << blockEndingIn('\x11');
        QTest::newRow("padding byte 255") << blockEndingIn('\xff');
        // A last byte of 3 promises three bytes of 3, but the block ends in 01 01 03. The length
        // is in range, so only comparing the bytes themselves finds it.
        QTest::newRow("inconsistent padding") << blockEndingIn('\x03'); // ...01 01 03
    }
    void cbcDecryptRejectsBadInputAndLeavesOutputUntouched()
    {
        QFETCH(QByteArray, ciphertext);
        QByteArray out("untouched");
        QVERIFY(!AESCBCCalculator(key32()).decryptData(ciphertext, out, iv16()));
        QCOMPARE(out, QByteArray("untouched"));
    }

    void wrongIvOrKeyLengthFailsBeforeAnyCipherWork_data()
    {
        QTest::addColumn<bool>("gcm");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("ivLength");
        QTest::newRow("cbc iv 15") << false << 32 << 15;
        QTest::newRow("cbc iv 17") << false << 32 << 17;
        QTest::newRow("cbc iv 12") << false << 32 << 12;
        QTest::newRow("cbc iv 0") << false << 32 << 0;
        QTest::newRow("cbc key 31") << false << 31 << 16;
        QTest::newRow("cbc key 16") << false << 16 << 16;
        QTest::newRow("cbc key 0") << false << 0 << 16;
        QTest::newRow("cbc key 33") << false << 33 << 16;
        // A 16-byte IV is right for CBC and refused for GCM, just as 12 is refused for CBC above;
        // each mode accepts its own length only.
        QTest::newRow("gcm iv 16") << true << 32 << 16;
        QTest::newRow("gcm iv 11") << true << 32 << 11;
        QTest::newRow("gcm iv 0") << true << 32 << 0;
        QTest::newRow("gcm key 31") << true << 31 << 12;
        QTest::newRow("gcm key 0") << true << 0 << 12;
    }
    void wrongIvOrKeyLengthFailsBeforeAnyCipherWork()
    {
        QFETCH(bool, gcm);
        QFETCH(int, keyLength);
        QFETCH(int, ivLength);
        const QByteArray key(keyLength, 'k');
        const QByteArray iv(ivLength, 'i');
        // Constructing with a key of the wrong length reports nothing here; the refusal comes from
        // each later call. Both calculators are built for every row, though only one is used.
        AESCBCCalculator cbc(key);
        AESGCMCalculator gcmCalc(key);
        // The cast gives the conditional a common type. The two calculators are siblings, and
        // without it neither could be converted to the other.
        const AESCalculator& calc = gcm ? static_cast<const AESCalculator&>(gcmCalc) : cbc;
        QByteArray out("untouched");
        // The data is 32 bytes, and the hex text below stands for 16, so a block-length check on
        // the data cannot be what makes these calls fail.
        QVERIFY(!calc.encryptData(QByteArray(32, 'p'), out, iv));
        QCOMPARE(out, QByteArray("untouched"));
        QVERIFY(!calc.decryptData(QByteArray(32, 'c'), out, iv));
        QCOMPARE(out, QByteArray("untouched"));
        QString text = QStringLiteral("untouched");
        QVERIFY(!calc.encryptHexString(QStringLiteral("abc"), text, iv));
        QVERIFY(
            !calc.decryptHexString(QStringLiteral("00112233445566778899aabbccddeeff"), text, iv));
        QCOMPARE(text, QStringLiteral("untouched"));
    }

    void cbcOutputIsInputRoundedUpToNextBlock_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("expected");
        QTest::newRow("0") << 0 << 16;
        QTest::newRow("1") << 1 << 16;
        QTest::newRow("15") << 15 << 16;
        QTest::newRow("16") << 16 << 32;
        QTest::newRow("31") << 31 << 32;
        QTest::newRow("32") << 32 << 48;
    }
    void cbcOutputIsInputRoundedUpToNextBlock()
    {
        QFETCH(int, size);
        QFETCH(int, expected);
        const AESCBCCalculator cbc(key32());
        const QByteArray plain(size, 'a');
        QByteArray out;
        QVERIFY(cbc.encryptData(plain, out, iv16()));
        QCOMPARE(out.size(), expected);
        QByteArray back;
        QVERIFY(cbc.decryptData(out, back, iv16()));
        QCOMPARE(back, plain);
    }

    void gcmMatchesPublishedVectors_data()
    {
        // AES-256 test cases 14 to 16 of the GCM specification, ciphertext part.
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("cipher");
        const QByteArray k15
            = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
        const QByteArray p15
            = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                  "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
        const QByteArray c15
            = hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                  "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
        // With no data, success must still leave an empty result, which is why the test starts
        // from buffers holding "x": old content has to be replaced, not appended to.
        QTest::newRow("case 13 empty")
            << QByteArray(32, '\0') << QByteArray(12, '\0') << QByteArray() << QByteArray();
        QTest::newRow("case 14") << QByteArray(32, '\0') << QByteArray(12, '\0')
                                 << QByteArray(16, '\0') << hex("cea7403d4d606b6e074ec5d3baf39d18");
        QTest::newRow("case 15") << k15 << hex("cafebabefacedbaddecaf888") << p15 << c15;
        // The 60 bytes end in a partial block of 12. GCM adds no padding, so with the same key and
        // IV the ciphertext is simply the start of case 15.
        QTest::newRow("case 16 (60 bytes)")
            << k15 << hex("cafebabefacedbaddecaf888") << p15.left(60) << c15.left(60);
    }
    void gcmMatchesPublishedVectors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, cipher);
        const AESGCMCalculator gcm(key);
        QByteArray out("x");
        QVERIFY(gcm.encryptData(plain, out, iv));
        QCOMPARE(out.toHex(), cipher.toHex());
        QByteArray back("x");
        QVERIFY(gcm.decryptData(cipher, back, iv));
        QCOMPARE(back.toHex(), plain.toHex());
        // A stream cipher: encrypting the ciphertext again gives the plaintext back.
        QVERIFY(gcm.encryptData(cipher, back, iv));
        QCOMPARE(back.toHex(), plain.toHex());
    }

    void hexStringsRoundTripAndHaveBlockLength_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("digits");
        QTest::newRow("3 bytes") << QStringLiteral("abc") << 32;
        // Sixteen characters become 16 bytes, then 32 with padding, then 64 digits. An encoding
        // with two bytes per character would give 96.
        QTest::newRow("16 bytes") << QStringLiteral("0123456789abcdef") << 64;
        QTest::newRow("non-ascii 3 bytes") << QStringLiteral("\u00e4b") << 32;
        QTest::newRow("emoji") << QStringLiteral("\U0001F511 key") << 32;
    }
    void hexStringsRoundTripAndHaveBlockLength()
    {
        QFETCH(QString, text);
        QFETCH(int, digits);
        const AESCBCCalculator cbc(key32());
        QString hexText;
        QVERIFY(cbc.encryptHexString(text, hexText, iv16()));
        QCOMPARE(hexText.size(), digits);
        QCOMPARE(hexText, hexText.toLower());
        QString back;
        QVERIFY(cbc.decryptHexString(hexText, back, iv16()));
        QCOMPARE(back, text);
        // Lenient decoding: upper case and separators are accepted.
        QString spaced;
        // Builds "A1 B2 " from "a1b2", with a trailing space, so separators at the very end have
        // to be tolerated too.
        for (int i = 0; i < hexText.size(); i += 2)
            spaced += hexText.mid(i, 2).toUpper() + QLatin1Char(' ');
        QVERIFY(cbc.decryptHexString(spaced, back, iv16()));
        QCOMPARE(back, text);
    }

    void cipherCalculatorGivesSameOutputWhateverThePieces_data()
    {
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("consumeBetween");
        // Pieces of 1 and 7 leave blocks half filled between calls, 4099 shifts the cut within a
        // block each time, and 100000 splits the input into one large piece and a small rest.
        for (int piece : { 1, 7, 16, 4099, 100000 }) {
            QTest::newRow(qPrintable(QStringLiteral("%1 consume").arg(piece))) << piece << true;
            QTest::newRow(qPrintable(QStringLiteral("%1 gather").arg(piece))) << piece << false;
        }
    }
    void cipherCalculatorGivesSameOutputWhateverThePieces()
    {
        QFETCH(int, piece);
        QFETCH(bool, consumeBetween);
        QByteArray plain(100003, '\0');
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = char(i % 251);
        QByteArray whole;
        QVERIFY(AESCBCCalculator(key32()).encryptData(plain, whole, iv16()));

        // The decrypting pass takes the one-shot ciphertext as its input, so piecewise and whole
        // processing must agree in both directions.
        for (bool encrypt : { true, false }) {
            const QByteArray& input = encrypt ? plain : whole;
            CipherCalculator calc;
            QVERIFY(encrypt ? calc.encryptInit(EVP_aes_256_cbc(), key32(), iv16())
                            : calc.decryptInit(EVP_aes_256_cbc(), key32(), iv16()));
            QByteArray gathered;
            for (qsizetype at = 0; at < input.size(); at += piece) {
                const QByteArray part = input.mid(at, piece);
                QVERIFY(encrypt ? calc.encryptUpdate(part) : calc.decryptUpdate(part));
                // When gathering, output piles up inside the calculator and the single consume
                // after the final call returns all of it. Otherwise each piece is drained as it
                // appears.
                if (consumeBetween)
                    gathered += calc.consume();
            }
            // The final call must come before the last consume: it produces the padding block when
            // encrypting, and checks and strips the padding when decrypting.
            QVERIFY(encrypt ? calc.encryptFinal() : calc.decryptFinal());
            gathered += calc.consume();
            QCOMPARE(gathered, encrypt ? whole : plain);
        }
    }

    // All steps share one calculator and build on the state the previous ones left, so their order
    // matters.
    void cipherCalculatorRefusesMisuse()
    {
        CipherCalculator calc;
        QVERIFY(!calc.encryptUpdate("abc")); // not initialised
        QVERIFY(!calc.decryptFinal());
        QVERIFY(!calc.encryptInit(nullptr, key32(), iv16()));
        QVERIFY(!calc.encryptInit(EVP_aes_256_cbc(), QByteArray(16, 'k'), iv16()));
        QVERIFY(!calc.encryptInit(EVP_aes_256_cbc(), QByteArray(), iv16())); // null key
        QVERIFY(!calc.encryptInit(EVP_aes_256_cbc(), key32(), QByteArray()));
        QVERIFY(!calc.encryptUpdate("abc")); // failed init leaves it unusable
        QVERIFY(calc.encryptInit(EVP_aes_256_cbc(), key32(), iv16()));
        QVERIFY(!calc.decryptUpdate("abc")); // wrong direction
        // The refused call in the wrong direction did no lasting harm: the encryption begun above
        // carries on.
        QVERIFY(calc.encryptUpdate("abc"));
        QVERIFY(calc.encryptFinal());
        QVERIFY(!calc.encryptUpdate("abc")); // finished
        // Three bytes pad to one block of 16, which shows that the refused calls added no output.
        // Consuming empties the buffer, so the second call returns nothing.
        QCOMPARE(calc.consume().size(), 16);
        QCOMPARE(calc.consume().size(), 0);
    }

    // Data of 2 GiB and more passes in several OpenSSL calls; nothing overflows on the way.
    void dataBeyondTwoGibibytesIsHandledWhole()
    {
        // This is above the largest 32-bit int, and 17 bytes past 2 GiB leave one byte beyond a
        // whole block, so the last block mixes data and padding.
        const qint64 size = (qint64(1) << 31) + 17;
        // Two real buffers exist together, ciphertext and decrypted text, with 1 GiB to spare;
        // that comes to about 5 GiB.
        if (availableMemory() < 2 * size + (qint64(1) << 30))
            QSKIP("not enough free memory for 2 GiB buffers");
        const QByteArray key = key32();
        // The zeros to encrypt: untouched anonymous memory reads as zeros and costs nothing.
        void* zeros = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(zeros != MAP_FAILED);
        QByteArray cipher;
        // The byte array only refers to the mapping, so the mapping must outlast this call. The
        // result is kept in a variable because a failing QVERIFY returns at once and would skip
        // the unmapping.
        const bool encrypted = AESCBCCalculator(key).encryptData(
            QByteArray::fromRawData(static_cast<const char*>(zeros), size), cipher, iv16());
        ::munmap(zeros, size_t(size));
        QVERIFY(encrypted);
        QCOMPARE(cipher.size(), (size / 16 + 1) * 16);

        // The last block chains from the one before it: one zero byte, 15 padding bytes of 15.
        QByteArray lastPlain(16, '\x0f');
        lastPlain[0] = '\0';
        const qint64 n = cipher.size();
        QCOMPARE(cipher.mid(n - 16).toHex(),
            aes256Block(key, xorBytes(lastPlain, cipher.mid(n - 32, 16)), true).toHex());
        // The block after the first 1 GiB piece chains correctly across the piece border.
        const qint64 border = CipherCalculator::MaxUpdateLength;
        // The plaintext here is all zeros, so the XOR changes nothing and the expected block is
        // just the encryption of the ciphertext block before it.
        QCOMPARE(cipher.mid(border, 16).toHex(),
            aes256Block(key, cipher.mid(border - 16, 16), true).toHex());

        QByteArray plain;
        QVERIFY(AESCBCCalculator(key).decryptData(cipher, plain, iv16()));
        cipher = QByteArray();
        QCOMPARE(plain.size(), size);
        // The size was compared first because all_of is true for an empty range and would accept
        // missing output.
        QVERIFY(std::all_of(plain.cbegin(), plain.cend(), [](char c) { return c == '\0'; }));
    }
};

// This main creates no application object, so a test that needs an event loop would call for
// another macro. The moc include after it is required because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestAesCalculator)
#include "tst_aescalculator.moc"
