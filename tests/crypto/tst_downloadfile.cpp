/*
 * Tests a download sink that decrypts an encrypted body piece by piece into a temporary file and
 * then renames that file over the destination. The normal path is start with the Base64 IV, update
 * for each piece, finish, then rename; other tests break this path at one step and check that the
 * steps after it refuse. Before each row, init removes the temporary file and writes known content
 * to the destination, which is how an untouched destination is recognised. Many tests hold the
 * sink in an inner scope, because its destruction is what must clear away the temporary file
 * before the checks that follow.
 */
#include "crypto/ciphercalculator.h"
#include "crypto/downloadfile.h"
#include "crypto/transportencryptionservice.h"

#include "cryptotesthelpers.h"

#include <QCryptographicHash>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace CryptoTest;

namespace {
QByteArray secret()
{
    return hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
}
QByteArray ivBytes()
{
    return hex("000102030405060708090a0b0c0d0e0f");
}
// The sink takes the IV as Base64 text, while the encrypting side takes the raw bytes; both forms
// come from the same source so that they match.
QByteArray ivBase64()
{
    return ivBytes().toBase64();
}

// The second term shifts the pattern by one every 256 bytes: byte 0 is 0 and byte 256 is 1.
// Without it the data would repeat every 256 bytes, and a piece written twice or out of place
// could go unnoticed.
QByteArray sample(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 256) & 0xff);
    return data;
}

// An empty result means failure. It cannot be mistaken for encrypted empty data, which still has
// one padding block of 16 bytes.
QByteArray encrypted(const QByteArray& plain)
{
    TransportEncryptionService::Encrypted enc;
    QString error;
    if (!TransportEncryptionService::encryptWithExistingIV(plain, secret(), ivBytes(), enc, error))
        return QByteArray();
    return enc.data;
}

// The marker keeps a file that cannot be opened apart from one that is empty, which matters for
// the row with 0 bytes of plaintext.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Must be called before the rename it belongs to. Qt Test also fails the test if the announced
// message never arrives, so this checks the warning as well as silencing it.
void expectRenameRefused()
{
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^DownloadFile::rename: download of .* is not complete")));
}

// Stops at the first refused piece. An empty body leads to no update call at all, so the sink then
// goes straight from start to finish.
bool feed(DownloadFile& sink, const QByteArray& body, qsizetype piece)
{
    for (qsizetype at = 0; at < body.size(); at += piece) {
        if (!sink.update(body.mid(at, piece)))
            return false;
    }
    return true;
}

// Reads one figure from a line such as "VmRSS:   1234 kB", giving 1234. The colon is part of the
// match, so a field cannot match a longer name that begins the same way. A missing file or field
// gives -1.
qint64 statusKib(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Lowers the file size limit of this process for one scope (writes beyond it fail with EFBIG).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default this signal ends the process when a write passes the limit. Ignoring it lets
        // the write return an error that the sink can report.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lowered = old;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        lowered.rlim_cur = bytes;
        ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit is restored before the signal handler, so no write can meet the low limit
        // while the default action is back in force.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    bool ok = false;

private:
    rlimit old {};
    void (*oldHandler)(int) = nullptr;
};
} // namespace

class TestDownloadFile : public QObject
{
    Q_OBJECT
private:
    // One folder serves all the tests of the class. Files other than the two that init resets stay
    // until the object is destroyed, so tests use names of their own for them.
    QTemporaryDir dir;
    // The X characters are not filled in when this path is given to the sink; the tests look for
    // the file under exactly this name.
    QString temporary() const { return dir.filePath(QStringLiteral("~$$orb_XXXXXX.orb")); }
    QString destination() const { return dir.filePath(QStringLiteral("report.pdf")); }

private slots:
    // Runs before every test function and every row. The results of the removals are ignored
    // because the files are often absent.
    void init()
    {
        QVERIFY(dir.isValid());
        QFile::remove(temporary());
        QFile::remove(destination());
        QVERIFY(writeFile(destination(), "previous content"));
    }

    void pieceSizesGiveIdenticalOutput_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<int>("piece");
        for (int plainSize : { 0, 1, 16, 100003 }) {
            for (int piece : { 1, 7, 4099, 65536, 1 << 30 }) {
                if (piece == 1 && plainSize > 20000)
                    continue; // one-byte pieces of a short body prove the same
                // The shift binds tighter than the comparison, so this tests whether piece equals
                // 1 << 30, a piece larger than any body here, and names it "whole".
                QTest::newRow(qPrintable(
                    QStringLiteral("%1 bytes in pieces of %2")
                        .arg(plainSize)
                        .arg(piece == 1 << 30 ? QStringLiteral("whole") : QString::number(piece))))
                    << plainSize << piece;
            }
        }
        QTest::newRow("20000 bytes in pieces of 1") << 20000 << 1;
    }
    void pieceSizesGiveIdenticalOutput()
    {
        QFETCH(int, plainSize);
        QFETCH(int, piece);
        const QByteArray plain = sample(plainSize);
        const QByteArray body = encrypted(plain);
        // Declared outside the inner scope so that what the sink recorded through it can still be
        // read once the sink is gone.
        DownloadGuard guard;
        {
            DownloadFile sink(temporary(), secret());
            sink.setGuard(guard);
            QVERIFY(!sink.isStarted());
            QVERIFY(sink.start(ivBase64()));
            QVERIFY(sink.isStarted());
            QVERIFY(feed(sink, body, piece));
            QVERIFY(sink.finish());
            // The size counts decrypted bytes, not the body received: for 16 bytes of plaintext
            // the body is 32 bytes and the size is 16.
            QCOMPARE(sink.getSize(), qint64(plainSize));
            // Finishing must not touch the destination yet; only the rename below replaces it.
            QCOMPARE(readFile(destination()), QByteArray("previous content"));
            QVERIFY(sink.rename(destination()));
        }
        QCOMPARE(readFile(destination()), plain);
        QVERIFY(!QFile::exists(temporary()));
        // The checksum of the bytes written, whatever the pieces were.
        QVERIFY(guard.written->valid);
        QCOMPARE(guard.written->checksum,
            QStringLiteral("sha256:")
                + QString::fromLatin1(
                    QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex()));
    }

    void badBodiesFailAndLeaveDestinationUntouched_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("key");
        const QByteArray good = encrypted(sample(1000)); // 1008 bytes
        QByteArray badPadding = good;
        // In CBC, a changed ciphertext bit flips the same bit in the next plaintext block. Byte
        // 991 is the last of the block before the final one, so the padding byte 0x08 becomes
        // 0x48, or 72, far above the maximum of 16.
        badPadding[good.size() - 17] = char(badPadding.at(good.size() - 17) ^ 0x40);
        QByteArray otherKey = secret();
        // One flipped key bit turns every block into noise. The data is fixed, so the padding
        // check gives the same outcome on each run.
        otherKey[5] = char(otherKey.at(5) ^ 1);
        // The 992 bytes left are whole blocks, so the length looks right. The last byte is then
        // sample byte 991, which is 0x20 and too large to be padding.
        QTest::newRow("last block cut off") << good.left(good.size() - 16) << secret();
        QTest::newRow("last 5 bytes cut off") << good.left(good.size() - 5) << secret();
        QTest::newRow("bad padding") << badPadding << secret();
        QTest::newRow("empty body") << QByteArray() << secret();
        QTest::newRow("wrong key") << good << otherKey;
    }
    void badBodiesFailAndLeaveDestinationUntouched()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, key);
        {
            DownloadFile sink(temporary(), key);
            QVERIFY(sink.start(ivBase64()));
            // Every piece is accepted even when the body is bad, because the padding can only be
            // judged once the end is known. The error therefore appears in finish.
            QVERIFY(feed(sink, body, 100));
            QVERIFY(!sink.finish());
            expectRenameRefused();
            QVERIFY(!sink.rename(destination()));
        }
        QVERIFY(!QFile::exists(temporary()));
        QCOMPARE(readFile(destination()), QByteArray("previous content"));
    }

    void startRefusesBadIvOrKeyAndCreatesNothing_data()
    {
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("iv of 15") << QByteArray(15, 'i').toBase64() << secret();
        QTest::newRow("iv of 17") << QByteArray(17, 'i').toBase64() << secret();
        QTest::newRow("no iv header") << QByteArray() << secret();
        QTest::newRow("not base64") << QByteArray("!!!!") << secret();
        // Here the IV is good and the key is not: start checks both, although the key was already
        // handed to the constructor.
        QTest::newRow("key of 31") << ivBase64() << secret().left(31);
        QTest::newRow("key of 16") << ivBase64() << secret().left(16);
        QTest::newRow("no key") << ivBase64() << QByteArray();
    }
    void startRefusesBadIvOrKeyAndCreatesNothing()
    {
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, key);
        {
            DownloadFile sink(temporary(), key);
            QVERIFY(!sink.start(iv));
            QVERIFY(!sink.isStarted());
            // Checked while the sink still exists. After its destruction a file that was created
            // and then removed would look the same as one never created.
            QVERIFY(!QFile::exists(temporary()));
            // After a failed start the object stays unusable, and each later step has to refuse by
            // itself.
            QVERIFY(!sink.update(encrypted("abc")));
            QVERIFY(!sink.finish());
            expectRenameRefused();
            QVERIFY(!sink.rename(destination()));
        }
        QVERIFY(!QFile::exists(temporary()));
        QCOMPARE(readFile(destination()), QByteArray("previous content"));
    }

    void startFailsWhenTheFileCannotBeCreated()
    {
        // The parent folders do not exist and the sink must not create them, so opening the
        // temporary file fails even though key and IV are valid.
        DownloadFile sink(dir.filePath(QStringLiteral("missing/folder/~$$tmp")), secret());
        QVERIFY(!sink.start(ivBase64()));
        QVERIFY(!sink.isStarted());
    }

    void renameReplacesTheDestinationAtomically()
    {
        // A reader that has the old file open keeps reading the old bytes: the destination was
        // replaced by a rename, never truncated or deleted first.
        QFile reader(destination());
        QVERIFY(reader.open(QIODevice::ReadOnly));
        DownloadFile sink(temporary(), secret());
        QVERIFY(sink.start(ivBase64()));
        QVERIFY(sink.update(encrypted("new content")));
        QVERIFY(sink.finish());
        struct stat before;
        // The inode number is taken before the rename and compared after it. A rename keeps the
        // inode, while a copy to the destination would show another number.
        QCOMPARE(::stat(QFile::encodeName(temporary()).constData(), &before), 0);
        QVERIFY(sink.rename(destination()));
        struct stat after;
        QCOMPARE(::stat(QFile::encodeName(destination()).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(readFile(destination()), QByteArray("new content"));
        // The reader reads its first bytes only now, after the replacement, so the old content
        // comes from the old file it still holds open.
        QCOMPARE(reader.readAll(), QByteArray("previous content"));
        QVERIFY(!QFile::exists(temporary()));
    }

    // A download placed on its own succeeds only once its folder is synced after the rename
    // (else a crash could lose the new name of a file already recorded); when that sync fails
    // the file stays where it was put, but the download counts as failed.
    void renameSucceedsOnlyOnceItsFolderIsSynced_data()
    {
        QTest::addColumn<int>("syncError");
        QTest::newRow("folder synced") << 0;
        QTest::newRow("folder sync fails") << EIO;
    }
    void renameSucceedsOnlyOnceItsFolderIsSynced()
    {
        QFETCH(int, syncError);
        QStringList synced;
        // Replaces the folder sync for every DownloadFile, not just one object. The function
        // records each folder and returns an error number, with 0 for success.
        DownloadFile::setFolderSync([&](const QString& folder) {
            // the rename is done when the folder is synced
            synced << folder + (QFile::exists(temporary()) ? " (before the rename)" : "");
            return syncError;
        });
        DownloadFile sink(temporary(), secret());
        QVERIFY(sink.start(ivBase64()));
        QVERIFY(sink.update(encrypted("new content")));
        QVERIFY(sink.finish());
        const bool renamed = sink.rename(destination());
        // Cleared before the comparisons below, since a failed one returns at once and the
        // function refers to local variables of this test.
        DownloadFile::setFolderSync({});
        QCOMPARE(renamed, syncError == 0);
        // Exactly one sync of the destination's own folder is expected. A sync made too early
        // would carry the suffix and fail this comparison.
        QCOMPARE(synced, QStringList { QFileInfo(destination()).absolutePath() });
        QCOMPARE(readFile(destination()), QByteArray("new content"));
        QVERIFY(!QFile::exists(temporary()));
    }

    void renameFailureLeavesDestinationUntouchedAndRemovesTemporary_data()
    {
        QTest::addColumn<bool>("otherFileSystem");
        QTest::newRow("destination is a folder") << false;
        QTest::newRow("destination file on another file system") << true;
    }
    void renameFailureLeavesDestinationUntouchedAndRemovesTemporary()
    {
        QFETCH(bool, otherFileSystem);
        // Either a folder with a file in it, which rename(2) refuses to replace, or an existing
        // file that rename(2) cannot reach.
        QString target;
        QString kept;
        // Kept in a pointer because only one row needs it, and declared at this level so that the
        // second folder lasts until the final check has read the file in it.
        std::unique_ptr<QTemporaryDir> elsewhere;
        if (otherFileSystem) {
            elsewhere = std::make_unique<QTemporaryDir>(
                QStringLiteral("/dev/shm/tst_downloadfile-XXXXXX"));
            struct stat here;
            struct stat there;
            // The device numbers must differ. On the same device the rename would simply succeed
            // and the row would test nothing.
            if (!elsewhere->isValid()
                || ::stat(QFile::encodeName(dir.path()).constData(), &here) != 0
                || ::stat(QFile::encodeName(elsewhere->path()).constData(), &there) != 0
                || here.st_dev == there.st_dev)
                QSKIP("no second file system at hand");
            target = kept = elsewhere->filePath(QStringLiteral("report.pdf"));
        } else {
            target = dir.filePath(QStringLiteral("occupied"));
            QVERIFY(QDir().mkpath(target));
            kept = target + QStringLiteral("/inside.txt");
        }
        QVERIFY(writeFile(kept, "keep me"));
        DownloadFile sink(temporary(), secret());
        QVERIFY(sink.start(ivBase64()));
        QVERIFY(sink.update(encrypted("new content")));
        QVERIFY(sink.finish());
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^DownloadFile::rename: Could not move ")));
        QVERIFY(!sink.rename(target));
        QVERIFY(!QFile::exists(temporary())); // removed at once, not only when the sink goes
        QCOMPARE(readFile(kept), QByteArray("keep me"));
    }

    void renameBeforeASuccessfulFinishIsRefused()
    {
        {
            DownloadFile sink(temporary(), secret());
            QVERIFY(sink.start(ivBase64()));
            // 100 bytes encrypt to 112, and the first 64 are four whole blocks. The data so far is
            // well formed, and only the missing finish makes the rename fail.
            QVERIFY(sink.update(encrypted(sample(100)).left(64)));
            expectRenameRefused();
            QVERIFY(!sink.rename(destination()));
            QVERIFY(!sink.start(ivBase64())); // started once only
        }
        QVERIFY(!QFile::exists(temporary()));
        QCOMPARE(readFile(destination()), QByteArray("previous content"));
    }

    void shortWritesFailWithTheirLogLines_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<QString>("where");
        // With a 4096-byte limit: the one update writes 4096 of 8192 bytes...
        QTest::newRow("update") << 8192 << "update";
        // ...or the update writes exactly 4096 and the final 10 bytes do not fit.
        QTest::newRow("finish") << 4106 << "finish";
    }
    void shortWritesFailWithTheirLogLines()
    {
        QFETCH(int, plainSize);
        QFETCH(QString, where);
        const QByteArray body = encrypted(sample(plainSize));
        {
            DownloadFile sink(temporary(), secret());
            QVERIFY(sink.start(ivBase64()));
            // Set only after start has created the file. Being declared after the sink, it is
            // destroyed first, so the sink cleans up under the normal limit.
            FileSizeLimit limit(4096);
            QVERIFY(limit.ok);
            const QString prefix = QStringLiteral("^DownloadFile::%1: Invalid write").arg(where);
            // The returned value may be negative or a short count, so the pattern allows both. It
            // is anchored at both ends and leaves no room for the path, which is expected in the
            // debug message instead.
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(
                    prefix + QStringLiteral(": return value -?\\d+, expected \\d+$")));
            QTest::ignoreMessage(
                QtDebugMsg, QRegularExpression(prefix + QStringLiteral(" to .*~\\$\\$orb")));
            if (where == QLatin1String("update")) {
                QVERIFY(!sink.update(body));
            } else {
                QVERIFY(sink.update(body));
                QVERIFY(!sink.finish());
            }
        }
        QVERIFY(!QFile::exists(temporary()));
        QCOMPARE(readFile(destination()), QByteArray("previous content"));
    }

    void leftoverTemporaryIsReplacedWithoutFollowingALink()
    {
        const QString outside = dir.filePath(QStringLiteral("outside.txt"));
        QVERIFY(writeFile(outside, "not yours"));
        // The temporary name is now a link to another file. Opening it for writing as it stands
        // would empty that file, so the link itself has to be replaced.
        QVERIFY(QFile::link(outside, temporary()));
        DownloadFile sink(temporary(), secret());
        QVERIFY(sink.start(ivBase64()));
        QVERIFY(sink.update(encrypted("fresh")));
        QVERIFY(sink.finish());
        // No rename takes place here, and the sink still exists, so these checks see the temporary
        // file itself, complete on disk after finish.
        QVERIFY(!QFileInfo(temporary()).isSymLink());
        QCOMPARE(readFile(temporary()), QByteArray("fresh"));
        QCOMPARE(readFile(outside), QByteArray("not yours"));
    }

    void temporaryNameStartsWithTheExcludedPrefix()
    {
        // The temporary file goes in the folder of its destination, which keeps the later rename
        // within one file system. The given name is used twice, in the prefix and as the
        // extension.
        QCOMPARE(DownloadFile::temporaryPathFor(
                     QStringLiteral("/data/safe/docs/a.txt"), QStringLiteral("orbsync")),
            QStringLiteral("/data/safe/docs/~$$orbsync_XXXXXX.orbsync"));
    }

    // 64 MiB streamed in 64 KiB pieces: the peak memory of the process stays far below the size
    // of the file, so the sink never holds the whole body.
    void memoryStaysBoundedWhateverTheFileSize()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer keeps freed memory in quarantine");
#endif
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
            QSKIP("cannot reset the peak memory figure here");
        // The byte may still sit in the file buffer after write; closing passes it to the kernel
        // before the figures are read.
        clearRefs.close();
        const qint64 rssBefore = statusKib("VmRSS");
        const qint64 total = qint64(64) << 20;
        const QByteArray zeros(65536, '\0');
        // The ciphertext is made piece by piece as well. A whole encrypted body held by the test
        // would itself count towards the peak being measured.
        CipherCalculator source;
        QVERIFY(source.encryptInit(EVP_aes_256_cbc(), secret(), ivBytes()));
        {
            DownloadFile sink(temporary(), secret());
            QVERIFY(sink.start(ivBase64()));
            // 1024 rounds of 65536 bytes make 64 MiB. Each round consumes what the source
            // produced, so neither side gathers output.
            for (qint64 done = 0; done < total; done += zeros.size()) {
                QVERIFY(source.encryptUpdate(zeros));
                QVERIFY(sink.update(source.consume()));
            }
            // The total is a whole number of blocks, so this yields one full padding block of 16
            // bytes, without which the sink's finish would fail.
            QVERIFY(source.encryptFinal());
            QVERIFY(sink.update(source.consume()));
            QVERIFY(sink.finish());
            QCOMPARE(sink.getSize(), total);
        }
        const qint64 peak = statusKib("VmHWM");
        // Both figures are in KiB, so the limit is 16 MiB, a quarter of the file. Holding the
        // whole body would add at least 64 MiB.
        QVERIFY2(peak - rssBefore < 16 * 1024,
            qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peak - rssBefore)));
    }
};

QTEST_GUILESS_MAIN(TestDownloadFile)
#include "tst_downloadfile.moc"
