/*
 * Turns settings values into hex text and back under a key and IV read from a key file, and checks
 * how that file is made, reused, refused and locked. Before each test init() points the key store
 * at a new temporary folder. Calling setFolder() again with the same path stands for a restart,
 * after which the pair has to come from the file. The lock tests let an outside process hold the
 * folder, run writers on other threads and follow them through the collected log. Folder and lock
 * wait are set through static calls and shared by the tests, so a test joins its threads before it
 * ends.
 */
#include "crypto/scsetting.h"
#include "crypto/settingskeystore.h"

#include "cryptotesthelpers.h"
#include "logcollector.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace CryptoTest;

namespace {
// 64 and 32 hex digits, so a 32 byte key and a 16 byte IV. They are in lower case because one test
// compares them directly with the output of toHex().
const QByteArray KnownKeyHex = "8f2c1a9e4b7d3065f1e2d3c4b5a6978812345678deadbeef0badc0de55aa33cc";
const QByteArray KnownIvHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Global because qInstallMessageHandler() takes a plain function pointer, which cannot carry a
// reference to a list of the test.
QStringList capturedLog;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    capturedLog << text;
}

// Gives false when the file cannot be opened, is written short or cannot be given its mode. The
// mode is set explicitly after writing, since the one a new file gets depends on the umask: 0644
// has to be exactly 0644 for the permission tests.
bool writeFile(const QString& path, const QByteArray& content, int mode = 0600)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A missing file and an empty one both give an empty array, so compare the result with content
// that is not empty.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Follows links and keeps only the nine permission bits. The -1 for a failed stat() equals no real
// mode, so a missing file cannot pass a comparison with 0600.
int fileMode(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// An exclusive lock of a folder held by another process (flock(1) of util-linux), until
// release() or the end of the object.
class LockingProcess
{
public:
    explicit LockingProcess(const QString& folder)
    {
        // flock runs the shell command only once it has the lock, so the line "held" proves that
        // the lock is taken. After that cat blocks on its open input and keeps the lock until the
        // write channel is closed.
        process.start(QStringLiteral("flock"),
            { QStringLiteral("-x"), folder, QStringLiteral("-c"),
                QStringLiteral("echo held; cat") });
        // Stays false when flock cannot be started or does not get the lock in time. Tests check
        // it first, because without the lock their writers would not wait and would prove nothing.
        held = process.waitForStarted(30000)
            && QTest::qWaitFor([this] { return process.canReadLine(); }, 60000)
            && process.readLine() == "held\n";
    }
    ~LockingProcess() { release(); }
    // May be called twice, by the test and again by the destructor; the second call finds the
    // process ended and returns.
    void release()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel(); // cat ends, and flock with it
        if (!process.waitForFinished(30000))
            process.kill();
        // After a kill this waits for the process to be gone, so that the QProcess is not
        // destroyed while it still runs.
        process.waitForFinished(30000);
    }
    // Tells whether the lock was obtained at the start; release() does not reset it.
    bool held = false;

private:
    QProcess process;
};

// The files of a folder, hidden ones included.
QStringList filesIn(const QString& folder)
{
    // The name order makes the list comparable as a whole. Hidden matters here because a writer's
    // temporary file begins with a dot and would otherwise go unnoticed.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Gives the message of a std::runtime_error, or a null string when the call returns normally.
// Other exception types pass through and fail the test.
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
    // Replacing it in init() deletes the folder of the test before, with the key file in it.
    std::unique_ptr<QTemporaryDir> dir;
    // Collects what takeLog() hands out, so that lines fetched by writerWaits() can still be found
    // by writerEnded().
    QStringList log;
    // Whether a writer said it waits for the folder's lock (the log since the last look).
    bool writerWaits()
    {
        log += testsupport::takeLog();
        return log.filter(QStringLiteral("is locked by another process, waiting")).size() > 0;
    }
    // Whether a waiting writer has ended: made the key file or gave up.
    bool writerEnded()
    {
        log += testsupport::takeLog();
        return log.filter(QStringLiteral("made a new settings key file")).size() > 0
            || log.filter(QStringLiteral("stayed locked")).size() > 0;
    }
    QString keyFile() const { return dir->filePath(QStringLiteral("settings-value.key")); }
    // The form of the key file: the key in hex on the first line, the IV on the second. Write it
    // before the call that is meant to read it, since a first use without a file makes a random
    // pair.
    void useKnownPair() { QVERIFY(writeFile(keyFile(), KnownKeyHex + '\n' + KnownIvHex + '\n')); }

private slots:
    void initTestCase()
    {
        testsupport::installLogCollector();
        // Test mode moves the standard locations away from the user's own, so the test of the
        // default folder does not touch a real configuration. The two names set next are part of
        // that folder's path.
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("OrbTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_scsetting"));
        // A skip in initTestCase() skips the whole class, as its tests all build on the key file.
        if (SettingsKeyStore::hasBuildTimePair())
            QSKIP("this build carries a deployment pair: no key file is used");
    }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        SettingsKeyStore::setFolder(dir->path()); // a fresh start of the service each time
        // Undoes the wait set by an earlier test, such as the short bound of 200.
        SettingsKeyStore::setLockWait(-1);
        // Drops lines left by earlier tests; an old "waiting" line would make writerWaits() true
        // before the writer has reached the lock.
        testsupport::takeLog();
        log.clear();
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
        // Key and IV are fixed, so equal text encodes equally only under the same pair. This shows
        // that the restart read the old pair and did not make a new one.
        QCOMPARE(Private::toScSetting(QStringLiteral("proxy password")), encoded);

        // Another installation makes its own pair and cannot read this value.
        QTemporaryDir other;
        SettingsKeyStore::setFolder(other.path());
        QVERIFY(Private::toScSetting(QStringLiteral("proxy password")) != encoded);
    }

    // The folder may still hold a key file from an earlier run, so the test asks for a usable file
    // with the right mode and not for a newly made one.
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
        // Six characters but nine bytes in UTF-8 (1+2+1+1+1+3). The euro sign has no Latin-1 form,
        // so an encoding by any such route would differ from what openssl gets.
        const QString value = QStringLiteral("p\u00e4ss \u20ac");
        const QString encoded = Private::toScSetting(value);
        QByteArray expected;
        // The tool pads in the same way by default, so the nine bytes give one block of 16 and 32
        // hex digits on both sides.
        QVERIFY(runOpenssl({ "enc", "-aes-256-cbc", "-K", QString::fromLatin1(KnownKeyHex), "-iv",
                               QString::fromLatin1(KnownIvHex) },
            value.toUtf8(), expected));
        QCOMPARE(encoded, QString::fromLatin1(expected.toHex()));
    }

    // An empty value stays empty. Others take (bytes / 16 + 1) * 32 digits, because padding is
    // always added: 15 bytes give 32 digits, 16 bytes fill a block and need a second one, so 64.
    // The non-ascii row has 2+2+3+4 = 11 bytes and gives 32.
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
        // Output is in lower case, but decoding must take upper case digits as well.
        QCOMPARE(Private::fromScSetting(encoded.toUpper()), value);
    }

    void undecodableTextsThrow_data()
    {
        QTest::addColumn<QString>("text");
        // An odd number of digits cannot be whole bytes.
        QTest::newRow("31 digits") << QString(31, QLatin1Char('a'));
        QTest::newRow("stored in plain text") << QStringLiteral("hunter2");
        // Only a marker: the data function runs before init() has set the folder, so the real text
        // is made in the test itself.
        QTest::newRow("last two digits changed") << QStringLiteral("last");
    }
    void undecodableTextsThrow()
    {
        QFETCH(QString, text);
        // With a fixed pair the changed text decrypts the same way in each run. Under a random
        // pair the damaged block would now and then end in valid padding and decode without an
        // error.
        useKnownPair();
        if (text == QLatin1String("last")) {
            // "some value" has 10 bytes, so 32 digits; replacing the last two changes the final
            // byte of the only block, and with it the padding that decryption checks.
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
        // The first three rows fail by content: no pair at all, a key of 62 digits (31 bytes), and
        // 64 characters that are not hex. The link row points to a well-formed pair, so there only
        // the link itself can be the reason.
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
        // One expectation covers one message, and an expected message that does not come fails the
        // test. Setting it before both calls therefore checks that encoding and decoding each
        // report the bad file. Only the start is matched, as more text may follow it.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        QCOMPARE(errorOf([] { Private::toScSetting(QStringLiteral("v")); }),
            QStringLiteral("Unable to encrypt"));
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(warning)));
        QCOMPARE(errorOf([] {
            // 32 valid digits make a whole block, so the text cannot be blamed for the failure.
            Private::fromScSetting(QStringLiteral("00112233445566778899aabbccddeeff"));
        }),
            QStringLiteral("Unable to decrypt"));
        // The bytes must be unchanged and a link must still be a link: replacing the file would
        // make values stored under its pair unreadable for good.
        QCOMPARE(readFile(symlink ? real : keyFile()), content);
        QCOMPARE(QFileInfo(keyFile()).isSymLink(), symlink);
    }

    // Unlike a damaged file, one with too wide a mode is still used: the call warns, sets the mode
    // to 0600 and succeeds.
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
        // Takes the place of the log collector for this test, so that lines from all calls up to
        // the restoring one land in capturedLog.
        const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
        const QString value = QStringLiteral("VerySecretValue123");
        const QString encoded = Private::toScSetting(value); // makes the key file
        Private::fromScSetting(encoded);
        errorOf([] { Private::fromScSetting(QStringLiteral("abcd")); });
        // The inner readFile() runs before writeFile() empties the file, so the same pair is
        // written back and only the mode changes.
        QVERIFY(writeFile(keyFile(), readFile(keyFile()), 0644)); // provoke the permission warning
        // Makes the store open the file again; with the pair still known, the wide mode would not
        // be noticed.
        SettingsKeyStore::setFolder(dir->path());
        Private::toScSetting(value);
        qInstallMessageHandler(previous);

        const QList<QByteArray> lines = readFile(keyFile()).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Without this the loop below would pass on an empty log and check nothing.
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

    // Only the temporary files a writer makes are removed; a person's copies of the key file
    // beside it (whatever their name) stay, as does anything else.
    void leftoverTemporaryKeyFilesAreRemovedAndNothingElse_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        // The removable form is a dot, the key file's name, ".writing-" and exactly six characters
        // up to the end of the name. Each row after the first breaks one part of it or is a file
        // to keep.
        QTest::newRow("a temporary key file") << ".settings-value.key.writing-Ab3xZ9" << true;
        QTest::newRow("the key file") << "settings-value.key" << false;
        QTest::newRow("a person's backup") << "settings-value.key.backup" << false;
        QTest::newRow("a person's dated copy") << "settings-value.key.2024v1" << false;
        QTest::newRow("a copy with six letters") << "settings-value.key.Ab3xZ9" << false;
        QTest::newRow("seven characters") << ".settings-value.key.writing-Ab3xZ97" << false;
        QTest::newRow("five characters") << ".settings-value.key.writing-Ab3xZ" << false;
        QTest::newRow("not hidden") << "settings-value.key.writing-Ab3xZ9" << false;
        QTest::newRow("another marker") << ".settings-value.key.copy-Ab3xZ9" << false;
        QTest::newRow("another file's temporary") << ".settings.ini.writing-Ab3xZ9" << false;
        // In many regular expressions "$" also matches before a final line feed; a pattern ended
        // that way would wrongly take this name.
        QTest::newRow("a line feed after it") << ".settings-value.key.writing-Ab3xZ9\n" << false;
        QTest::newRow("a space after it") << ".settings-value.key.writing-Ab3xZ9 " << false;
    }
    void leftoverTemporaryKeyFilesAreRemovedAndNothingElse()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        QVERIFY(writeFile(dir->filePath(name), "x"));
        QCOMPARE(SettingsKeyStore::removeLeftovers(), removed ? 1 : 0);
        QCOMPARE(QFile::exists(dir->filePath(name)), !removed);
    }

    // What a writer makes is a name of the form that is removed: every name created in the
    // folder while the key file is made (inotify) is the key file's or a leftover's.
    void theWritersTemporaryFileIsNamedAsALeftover()
    {
        // Non-blocking, so that the read loop below ends with an error once the queued events are
        // used up instead of waiting for more. The watch must be in place before the first
        // encoding.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(
            ::inotify_add_watch(watch, QFile::encodeName(dir->path()).constData(), IN_CREATE) >= 0);
        QVERIFY(!Private::toScSetting(QStringLiteral("v")).isEmpty());
        QStringList created;
        // Aligned for inotify_event, because the bytes are read through a pointer to that struct.
        alignas(struct inotify_event) char buffer[8192];
        ssize_t n = 0;
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
            // One read may return several events of different lengths. Each is a fixed header plus
            // len bytes of name, zero padding included, so the step to the next one has to add
            // both.
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(p);
                if (event->len > 0)
                    created << QFile::decodeName(event->name);
                p += sizeof(struct inotify_event) + event->len;
            }
        }
        ::close(watch);
        // The temporary file comes first, then the key file. A rename into place would be reported
        // as a move, not as a creation, and would leave only one name here.
        QCOMPARE(created.size(), 2);
        QVERIFY2(SettingsKeyStore::isLeftoverName(created.at(0)), qPrintable(created.at(0)));
        QCOMPARE(created.at(1), QStringLiteral("settings-value.key"));
        QCOMPARE(filesIn(dir->path()), QStringList { "settings-value.key" });
    }

    // A temporary key file exists only while its writer holds the folder's lock: one found
    // while another holds it may still be linked into place, and stays.
    void temporaryKeyFileOfALiveWriterStays()
    {
        const QString temporary
            = dir->filePath(QStringLiteral(".settings-value.key.writing-Ab3xZ9"));
        QVERIFY(writeFile(temporary, "in the making"));
        LockingProcess writer(dir->path());
        QVERIFY(writer.held);
        // While the lock is held nothing is removed and the count is 0; the same file goes in the
        // second call, once the lock is free.
        QCOMPARE(SettingsKeyStore::removeLeftovers(), 0);
        QVERIFY(QFile::exists(temporary));
        writer.release();
        QCOMPARE(SettingsKeyStore::removeLeftovers(), 1);
        QVERIFY(!QFile::exists(temporary));
    }

    // The first use waits for the lock before it writes anything, and other threads are not
    // held up meanwhile once a pair is known.
    void keyFileIsWrittenUnderTheFolderLock()
    {
        LockingProcess other(dir->path());
        QVERIFY(other.held);
        SettingsKeyStore::setLockWait(600000); // the writer waits for as long as the test needs
        std::thread first([] { Private::toScSetting(QStringLiteral("v")); });
        const bool awaited = QTest::qWaitFor([this] { return writerWaits(); }, 60000);
        // Taken while the writer is known to wait and before the lock is freed; later the list
        // would contain the finished key file.
        const QStringList before = filesIn(dir->path());
        other.release();
        // Release and join come before the checks: a failed QVERIFY returns from the test, and
        // destroying a thread that is not joined ends the whole program.
        first.join();
        QVERIFY(awaited);
        QCOMPARE(before, QStringList());
        QVERIFY(QFile::exists(keyFile()));
    }

    // A lock that another process keeps past the bound (a holder that is stopped or stuck)
    // neither holds the writer up for longer nor leaves a key file, whole or in part: the call
    // fails with the reason, and the next one, once the lock is free, makes the file.
    void lockHeldPastTheBoundFailsAndWritesNothing()
    {
        LockingProcess stuck(dir->path());
        QVERIFY(stuck.held);
        SettingsKeyStore::setLockWait(200);
        QByteArray key;
        QByteArray iv;
        QString error;
        // Atomic because this thread polls it while the writer runs. The plain variables ok, key,
        // iv and error are read only after join().
        std::atomic<bool> returned { false };
        bool ok = true;
        std::thread writer([&] {
            ok = SettingsKeyStore::keyAndIv(key, iv, error);
            returned = true;
        });
        const bool ended = QTest::qWaitFor([&] { return returned.load(); }, 60000);
        if (!ended)
            stuck.release(); // let a writer that does not give up end, for the join
        writer.join();
        QVERIFY2(ended, "the writer waited for the lock past its bound");
        QVERIFY(!ok);
        QVERIFY2(error.contains(QLatin1String("locked by another process")), qPrintable(error));
        QCOMPARE(filesIn(dir->path()), QStringList());
        // A second try under the same lock fails too, this time through the encoding call, which
        // turns the failure into an exception.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Private::toScSetting(QStringLiteral("v")));
        QCOMPARE(filesIn(dir->path()), QStringList());

        stuck.release();
        // Works without a restart, so the failed attempts were not remembered.
        const QString encoded = Private::toScSetting(QStringLiteral("v"));
        QCOMPARE(filesIn(dir->path()), QStringList { "settings-value.key" });
        QCOMPARE(readFile(keyFile()).trimmed().split('\n').size(), 2);
        SettingsKeyStore::setFolder(dir->path()); // next start
        QCOMPARE(Private::fromScSetting(encoded), QStringLiteral("v"));
    }

    // While one thread waits for the folder's lock, another whose folder holds a key reads it
    // at once: no thread waits behind another's lock.
    void aWaitingWriterHoldsNoOtherThreadUp()
    {
        LockingProcess other(dir->path());
        QVERIFY(other.held);
        SettingsKeyStore::setLockWait(600000);
        std::thread first([] {
            QByteArray key;
            QByteArray iv;
            QString error;
            SettingsKeyStore::keyAndIv(key, iv, error);
        });
        const bool awaited = QTest::qWaitFor([this] { return writerWaits(); }, 60000);
        // meanwhile the file appears (written by someone else, outside the lock)
        useKnownPair();
        QByteArray key;
        QByteArray iv;
        QString error;
        std::atomic<bool> returned { false };
        std::thread second([&] {
            SettingsKeyStore::keyAndIv(key, iv, error);
            returned = true;
        });
        const bool quick = QTest::qWaitFor([&] { return returned.load(); }, 60000);
        // Must be looked at before the release, since freeing the lock lets the first writer
        // finish.
        const bool stillWaiting = !writerEnded();
        other.release();
        second.join();
        first.join();
        QVERIFY(awaited);
        QVERIFY(quick);
        QVERIFY(stillWaiting);
        // The known pair shows that the second thread read the file that had appeared, and did not
        // make a pair of its own.
        QCOMPARE(key.toHex(), KnownKeyHex);
        QCOMPARE(iv.toHex(), KnownIvHex);
    }

    void concurrentFirstUseAgreesOnOnePair()
    {
        // Sized before the threads start, so that no element moves; each thread writes only its
        // own element, which needs no lock.
        std::vector<QString> results(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back(
                [&results, i] { results[i] = Private::toScSetting(QStringLiteral("same")); });
        for (auto& t : threads)
            t.join();
        for (const QString& r : results)
            QCOMPARE(r, results.front());
        // After the restart the pair comes from the file. Decoding then fails if the threads had
        // agreed on a pair other than the stored one.
        SettingsKeyStore::setFolder(dir->path());
        QCOMPARE(Private::fromScSetting(results.front()), QStringLiteral("same"));
    }
};

// Creates a QCoreApplication without a GUI; the event handling in qWaitFor() and QProcess relies
// on it.
QTEST_GUILESS_MAIN(TestScSetting)
#include "tst_scsetting.moc"
