#include "crypto/scsetting.h"
#include "crypto/settingskeystore.h"

#include "cryptotesthelpers.h"

#include <QtTest>

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace CryptoTest;

namespace {
const QByteArray KnownKeyHex = "8f2c1a9e4b7d3065f1e2d3c4b5a6978812345678deadbeef0badc0de55aa33cc";
const QByteArray KnownIvHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

QStringList capturedLog;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    capturedLog << text;
}

bool writeFile(const QString& path, const QByteArray& content, int mode = 0600)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int fileMode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// An exclusive lock of a folder (flock), as another process holds it while it writes the key.
class HeldFolderLock
{
public:
    explicit HeldFolderLock(const QString& folder)
        : fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldFolderLock() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool held = false;

private:
    int fd = -1;
};

// Whether some process waits for a lock of the file (a "->" line of /proc/locks).
bool lockIsAwaited(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray inode = ':' + QByteArray::number(qulonglong(st.st_ino)) + ' ';
    for (const QByteArray& line : locks.readAll().split('\n')) {
        if (line.contains("->") && line.contains(inode))
            return true;
    }
    return false;
}

QString errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}
} // namespace

class TestScSetting : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> dir;
    QString keyFile() const { return dir->filePath(QStringLiteral("settings-value.key")); }
    void useKnownPair() { QVERIFY(writeFile(keyFile(), KnownKeyHex + '\n' + KnownIvHex + '\n')); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("OrbTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_scsetting"));
        if (SettingsKeyStore::hasBuildTimePair())
            QSKIP("this build carries a deployment pair: no key file is used");
    }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        SettingsKeyStore::setFolder(dir->path()); // a fresh start of the service each time
    }
    void cleanupTestCase() { SettingsKeyStore::setFolder(QString()); }

    void firstUseMakesOwnerOnlyKeyFileThatLaterStartsReuse()
    {
        QVERIFY(!QFile::exists(keyFile()));
        const QString encoded = Private::toScSetting(QStringLiteral("proxy password"));
        QVERIFY(QFile::exists(keyFile()));
        QCOMPARE(fileMode(keyFile()), 0600);
        const QList<QByteArray> lines = readFile(keyFile()).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0).size(), 64);
        QCOMPARE(lines.at(1).size(), 32);
        QVERIFY(
            QDir(dir->path()).entryList(QDir::Files | QDir::Hidden).size() == 1); // no leftovers

        SettingsKeyStore::setFolder(dir->path()); // next start
        QCOMPARE(Private::fromScSetting(encoded), QStringLiteral("proxy password"));
        QCOMPARE(Private::toScSetting(QStringLiteral("proxy password")), encoded);

        // Another installation makes its own pair and cannot read this value.
        QTemporaryDir other;
        SettingsKeyStore::setFolder(other.path());
        QVERIFY(Private::toScSetting(QStringLiteral("proxy password")) != encoded);
    }

    void defaultFolderIsTheConfigurationFolder()
    {
        SettingsKeyStore::setFolder(QString());
        const QString configFolder
            = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        QCOMPARE(SettingsKeyStore::keyFilePath(),
            QDir(configFolder).filePath(QStringLiteral("settings-value.key")));
        QVERIFY(!Private::toScSetting(QStringLiteral("x")).isEmpty());
        QCOMPARE(fileMode(SettingsKeyStore::keyFilePath()), 0600);
    }

    void encodingIsCbcOfTheUtf8BytesUnderTheStoredPair()
    {
        if (!haveOpenssl())
            QSKIP("openssl command line not installed");
        useKnownPair();
        const QString value = QStringLiteral("p\u00e4ss \u20ac");
        const QString encoded = Private::toScSetting(value);
        QByteArray expected;
        QVERIFY(runOpenssl({ "enc", "-aes-256-cbc", "-K", QString::fromLatin1(KnownKeyHex), "-iv",
                               QString::fromLatin1(KnownIvHex) },
            value.toUtf8(), expected));
        QCOMPARE(encoded, QString::fromLatin1(expected.toHex()));
    }

    void valuesRoundTripWithBlockSizedText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("digits");
        QTest::newRow("empty") << QString() << 0;
        QTest::newRow("empty non-null") << QStringLiteral("") << 0;
        QTest::newRow("1 byte") << QStringLiteral("a") << 32;
        QTest::newRow("15 bytes") << QStringLiteral("123456789012345") << 32;
        QTest::newRow("16 bytes") << QStringLiteral("1234567890123456") << 64;
        QTest::newRow("non-ascii") << QStringLiteral("\u00fc\u00df\u4e2d\U0001F600") << 32;
    }
    void valuesRoundTripWithBlockSizedText()
    {
        QFETCH(QString, value);
        QFETCH(int, digits);
        const QString encoded = Private::toScSetting(value);
        QCOMPARE(encoded.size(), digits);
        QCOMPARE(encoded, encoded.toLower());
        QCOMPARE(Private::toScSetting(value), encoded); // fixed key and IV
        QCOMPARE(Private::fromScSetting(encoded), value);
        QCOMPARE(Private::fromScSetting(encoded.toUpper()), value);
    }

    void undecodableTextsThrow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("31 digits") << QString(31, QLatin1Char('a'));
        QTest::newRow("stored in plain text") << QStringLiteral("hunter2");
        QTest::newRow("last two digits changed") << QStringLiteral("last");
    }
    void undecodableTextsThrow()
    {
        QFETCH(QString, text);
        useKnownPair();
        if (text == QLatin1String("last")) {
            text = Private::toScSetting(QStringLiteral("some value"));
            text.chop(2);
            text += QStringLiteral("00");
        }
        QCOMPARE(
            errorOf([&] { Private::fromScSetting(text); }), QStringLiteral("Unable to decrypt"));
    }

    void unusableKeyFileFailsAndIsNeverReplaced_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("symlink");
        QTest::addColumn<QString>("warning");
        QTest::newRow("garbage") << QByteArray("garbage\n") << false
                                 << "SettingsKeyStore::keyAndIv: the settings key file is damaged";
        QTest::newRow("short key") << KnownKeyHex.left(62) + '\n' + KnownIvHex
                + '\n' << false << "SettingsKeyStore::keyAndIv: the settings key file is damaged";
        QTest::newRow("not hex") << QByteArray(64, 'z') + '\n' + KnownIvHex
                + '\n' << false << "SettingsKeyStore::keyAndIv: the settings key file is damaged";
        QTest::newRow("a link") << KnownKeyHex + '\n' + KnownIvHex
                + '\n' << true << "SettingsKeyStore::keyAndIv: cannot open the settings key file: ";
    }
    void unusableKeyFileFailsAndIsNeverReplaced()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, symlink);
        QFETCH(QString, warning);
        const QString real = dir->filePath(QStringLiteral("elsewhere"));
        QVERIFY(writeFile(symlink ? real : keyFile(), content));
        if (symlink)
            QVERIFY(QFile::link(real, keyFile()));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        QCOMPARE(errorOf([] { Private::toScSetting(QStringLiteral("v")); }),
            QStringLiteral("Unable to encrypt"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        QCOMPARE(errorOf([] {
            Private::fromScSetting(QStringLiteral("00112233445566778899aabbccddeeff"));
        }),
            QStringLiteral("Unable to decrypt"));
        QCOMPARE(readFile(symlink ? real : keyFile()), content);
        QCOMPARE(QFileInfo(keyFile()).isSymLink(), symlink);
    }

    void keyFileOpenToOthersIsRestrictedToItsOwner()
    {
        QVERIFY(writeFile(keyFile(), KnownKeyHex + '\n' + KnownIvHex + '\n', 0644));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral(
                "^SettingsKeyStore::keyAndIv: the settings key file was open to other users")));
        QVERIFY(!Private::toScSetting(QStringLiteral("v")).isEmpty());
        QCOMPARE(fileMode(keyFile()), 0600);
    }

    void secretsNeverReachTheLog()
    {
        capturedLog.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
        const QString value = QStringLiteral("VerySecretValue123");
        const QString encoded = Private::toScSetting(value); // makes the key file
        Private::fromScSetting(encoded);
        errorOf([] { Private::fromScSetting(QStringLiteral("abcd")); });
        QVERIFY(writeFile(keyFile(), readFile(keyFile()), 0644)); // provoke the permission warning
        SettingsKeyStore::setFolder(dir->path());
        Private::toScSetting(value);
        qInstallMessageHandler(previous);

        const QList<QByteArray> lines = readFile(keyFile()).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(!capturedLog.isEmpty()); // the creation and permission lines were written
        for (const QString& line : qAsConst(capturedLog)) {
            QVERIFY2(!line.contains(QString::fromLatin1(lines.at(0)), Qt::CaseInsensitive),
                qPrintable(line));
            QVERIFY2(!line.contains(QString::fromLatin1(lines.at(1)), Qt::CaseInsensitive),
                qPrintable(line));
            QVERIFY2(!line.contains(value), qPrintable(line));
            QVERIFY2(!line.contains(encoded), qPrintable(line));
        }
    }

    void leftoverTemporaryKeyFilesAreRemovedAndNothingElse_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a temporary key file") << "settings-value.key.Ab3xZ9" << true;
        QTest::newRow("the key file") << "settings-value.key" << false;
        QTest::newRow("a backup of it") << "settings-value.key.bak" << false;
        QTest::newRow("seven characters") << "settings-value.key.Ab3xZ97" << false;
        QTest::newRow("no dot") << "settings-value.keyAb3xZ9" << false;
        QTest::newRow("another file's temporary") << "settings.ini.Ab3xZ9" << false;
    }
    void leftoverTemporaryKeyFilesAreRemovedAndNothingElse()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        QVERIFY(writeFile(dir->filePath(name), "x"));
        QCOMPARE(SettingsKeyStore::removeLeftovers(), removed ? 1 : 0);
        QCOMPARE(QFile::exists(dir->filePath(name)), !removed);
    }

    // A temporary key file exists only while its writer holds the folder's lock: one found
    // while another holds it may still be linked into place, and stays.
    void temporaryKeyFileOfALiveWriterStays()
    {
        const QString temporary = dir->filePath(QStringLiteral("settings-value.key.Ab3xZ9"));
        QVERIFY(writeFile(temporary, "in the making"));
        HeldFolderLock writer(dir->path());
        QVERIFY(writer.held);
        QCOMPARE(SettingsKeyStore::removeLeftovers(), 0);
        QVERIFY(QFile::exists(temporary));
        writer.release();
        QCOMPARE(SettingsKeyStore::removeLeftovers(), 1);
        QVERIFY(!QFile::exists(temporary));
    }

    void keyFileIsWrittenUnderTheFolderLock()
    {
        HeldFolderLock other(dir->path());
        QVERIFY(other.held);
        std::thread first([] { Private::toScSetting(QStringLiteral("v")); });
        // The first use waits for the lock before it writes anything.
        QDeadlineTimer deadline(60000);
        while (!lockIsAwaited(dir->path()) && !QFile::exists(keyFile()) && !deadline.hasExpired())
            QThread::msleep(5);
        const bool awaited = lockIsAwaited(dir->path());
        const QStringList before = QDir(dir->path()).entryList(QDir::Files | QDir::Hidden);
        other.release();
        first.join();
        QVERIFY(awaited);
        QCOMPARE(before, QStringList());
        QVERIFY(QFile::exists(keyFile()));
    }

    void concurrentFirstUseAgreesOnOnePair()
    {
        std::vector<QString> results(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back(
                [&results, i] { results[i] = Private::toScSetting(QStringLiteral("same")); });
        for (auto& t : threads)
            t.join();
        for (const QString& r : results)
            QCOMPARE(r, results.front());
        SettingsKeyStore::setFolder(dir->path());
        QCOMPARE(Private::fromScSetting(results.front()), QStringLiteral("same"));
    }
};

QTEST_GUILESS_MAIN(TestScSetting)
#include "tst_scsetting.moc"
