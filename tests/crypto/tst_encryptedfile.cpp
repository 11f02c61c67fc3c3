// The plaintext view of files of locally encrypted safe folders, against files written by an
// independent writer (Python's cryptography) under both key-text mappings.

#include "crypto/aesencryptorfactory.h"
#include "crypto/encryptedfile.h"
#include "crypto/streamfile.h"
#include "legacysafefixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace halvard::daemon;

class TestEncryptedFile : public QObject
{
    Q_OBJECT

private:
    // A key whose hex text has letters in every byte, so the two mappings differ.
    const QByteArray key
        = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90fedcba98765432100123456789abcdef");
    QTemporaryDir dir;

    QString encrypt(const QString& mapping, const QByteArray& plain, const QString& name)
    {
        LegacySafe::Builder builder(key, mapping, dir.path());
        builder.noTable().fileOnly(name, plain);
        QString error;
        if (!builder.write(&error))
            qWarning("%s", qUtf8Printable(error));
        return dir.filePath(name);
    }

    static KeyTextMapping mappingOf(const QString& name)
    {
        return name == QLatin1String("legacy") ? KeyTextMapping::Legacy
                                               : KeyTextMapping::StandardHex;
    }

    static QByteArray readAt(EncryptedFile& file, qint64 offset, qint64 len)
    {
        QByteArray out(int(len), '\0');
        const auto n = file.read(out.data(), len, offset);
        out.resize(int(n));
        return out;
    }

private slots:
    void readsAtAnyOffset_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::newRow("legacy mapping") << QStringLiteral("legacy");
        QTest::newRow("standard hex") << QStringLiteral("standard");
    }

    void readsAtAnyOffset()
    {
        QFETCH(QString, mapping);
        const QByteArray plain = LegacySafe::pattern(150000, 7);
        const QString path = encrypt(mapping, plain, QStringLiteral("f_") + mapping);
        const auto factory = AesEncryptorFactory::CreateAesEncryptorFactory(
            key.toHex().toStdString(), mappingOf(mapping));
        EncryptedFile file(factory, new StreamFile(path.toStdString(), StreamFile::Default));
        QCOMPARE(file.currentSize(), 150000ULL);

        // Whole file in one read: 65536-byte pieces inside, one answer.
        QCOMPARE(readAt(file, 0, 150000), plain);
        // Sequential pieces of 1024 and of 1000 bytes.
        for (const int piece : { 1024, 1000 }) {
            QByteArray joined;
            for (qint64 off = 0; off < plain.size(); off += piece)
                joined += readAt(file, off, piece);
            QCOMPARE(joined, plain);
        }
        QCOMPARE(readAt(file, 5, 100), plain.mid(5, 100));
        QCOMPARE(readAt(file, 88, 17), plain.mid(88, 17)); // a jump backwards
        QCOMPARE(readAt(file, 21, 40), readAt(file, 16, 45).mid(5));
        QCOMPARE(readAt(file, 70001, 100000), plain.mid(70001));
        QCOMPARE(readAt(file, 150000, 10), QByteArray());
        QCOMPARE(readAt(file, 149990, 100), plain.right(10));
    }

    void wrongMappingReadsWrongBytesWithoutError()
    {
        const QByteArray plain = LegacySafe::pattern(1000, 3);
        const QString path = encrypt(QStringLiteral("legacy"), plain, QStringLiteral("w"));
        const auto factory = AesEncryptorFactory::CreateAesEncryptorFactory(
            key.toHex().toStdString(), KeyTextMapping::StandardHex);
        EncryptedFile file(factory, new StreamFile(path.toStdString(), StreamFile::Default));
        const QByteArray got = readAt(file, 0, 1000);
        QCOMPARE(got.size(), 1000);
        QVERIFY(got != plain);
    }

    void truncatedFileReadsAsShorterOne()
    {
        // No length field, no tag: a file cut short is a valid shorter file.
        const QByteArray plain = LegacySafe::pattern(3000, 4);
        const QString path = encrypt(QStringLiteral("legacy"), plain, QStringLiteral("t"));
        QVERIFY(QFile::resize(path, 8 + 1234));
        const auto factory
            = AesEncryptorFactory::CreateAesEncryptorFactory(key.toHex().toStdString());
        EncryptedFile file(factory, new StreamFile(path.toStdString(), StreamFile::Default));
        QCOMPARE(file.currentSize(), 1234ULL);
        QCOMPARE(readAt(file, 0, 3000), plain.left(1234));
    }

    void filesWithoutContents_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("header only") << 8;
        QTest::newRow("cut header") << 5;
        QTest::newRow("empty") << 0;
    }

    void filesWithoutContents()
    {
        QFETCH(int, bytes);
        const QString path = dir.filePath(QStringLiteral("short%1").arg(bytes));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
        f.close();
        const auto factory
            = AesEncryptorFactory::CreateAesEncryptorFactory(key.toHex().toStdString());
        EncryptedFile file(factory, new StreamFile(path.toStdString(), StreamFile::Default));
        QCOMPARE(file.currentSize(), 0ULL);
        char buf[16];
        QCOMPARE(file.read(buf, 16, 0), 0ULL);
    }

    void openingMissingFileThrows()
    {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
            StreamFile(dir.filePath(QStringLiteral("missing")).toStdString(), StreamFile::Default));
    }

    void keyText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QByteArray>("bytes"); // empty: refused
        QTest::newRow("digits") << "0912" << true << QByteArray::fromHex("0912");
        QTest::newRow("legacy letters a-f are 0-5") << "af" << true << QByteArray("\x05", 1);
        QTest::newRow("legacy upper case") << "Fa" << true << QByteArray("\x50", 1);
        QTest::newRow("legacy G and back quote") << "G`" << true << QByteArray("\x7f", 1);
        QTest::newRow("legacy pair modulo 256") << "``" << true << QByteArray("\x0f", 1);
        QTest::newRow("standard letters") << "aF" << false << QByteArray::fromHex("af");
        QTest::newRow("blanks skipped") << " 0 1\t23\n" << true << QByteArray::fromHex("0123");
        QTest::newRow("odd last ignored") << "123" << true << QByteArray::fromHex("12");
        QTest::newRow("legacy refuses g") << "0g" << true << QByteArray();
        QTest::newRow("standard refuses G") << "0G" << false << QByteArray();
        QTest::newRow("refuses brace") << "{0" << true << QByteArray();
    }

    void keyText()
    {
        QFETCH(QString, text);
        QFETCH(bool, legacy);
        QFETCH(QByteArray, bytes);
        const KeyTextMapping mapping
            = legacy ? KeyTextMapping::Legacy : KeyTextMapping::StandardHex;
        if (bytes.isEmpty()) {
            try {
                buildKeyFromHex(text.toStdString(), mapping);
                QFAIL("accepted");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()),
                    QStringLiteral("Encryption key contains non-hexadecimal character"));
            }
            return;
        }
        const auto key = buildKeyFromHex(text.toStdString(), mapping);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())), bytes);
    }

    void factoryWantsThirtyTwoBytes()
    {
        try {
            AesEncryptorFactory::CreateAesEncryptorFactory(std::string(63, '1'));
            QFAIL("accepted");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                QStringLiteral("Invalid key size, expected 32 bytes got 31!"));
        }
    }
};

QTEST_GUILESS_MAIN(TestEncryptedFile)
#include "tst_encryptedfile.moc"
