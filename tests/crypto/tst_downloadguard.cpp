#include "crypto/downloadfile.h"
#include "crypto/transportencryptionservice.h"

#include "cryptotesthelpers.h"

#include <QCryptographicHash>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace CryptoTest;

// The final rename of a download as the sync engine guards it: what the scan saw at the
// destination decides whether the finished file may take its place.
namespace {
QByteArray secret()
{
    return hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
}
QByteArray ivBytes()
{
    return hex("000102030405060708090a0b0c0d0e0f");
}

QByteArray encrypted(const QByteArray& plain)
{
    TransportEncryptionService::Encrypted enc;
    QString error;
    if (!TransportEncryptionService::encryptWithExistingIV(plain, secret(), ivBytes(), enc, error))
        return QByteArray();
    return enc.data;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

qint64 mtimeMs(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1000000;
}
} // namespace

class TestDownloadGuard : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString temporary() const { return dir.filePath(QStringLiteral("~$$orb_guard.orb")); }
    QString destination() const { return dir.filePath(QStringLiteral("notes.txt")); }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        QFile::remove(temporary());
        QFile::remove(destination());
    }

    // The scan's view of the destination, what happens to it during the transfer, and whether
    // the finished download may replace it.
    void renameFollowsTheScan_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("scanSawFile");
        // 0: nothing, 1: content edited (other size), 2: touched (same size, other time),
        // 3: created (where the scan saw none), 4: removed
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("renamed");

        QTest::newRow("no file seen, none there")
            << int(DownloadGuard::NoReplace) << false << 0 << true;
        QTest::newRow("no file seen, one created meanwhile")
            << int(DownloadGuard::NoReplace) << false << 3 << false;
        QTest::newRow("file seen, unchanged")
            << int(DownloadGuard::IfUnchanged) << true << 0 << true;
        QTest::newRow("file seen, edited to another size")
            << int(DownloadGuard::IfUnchanged) << true << 1 << false;
        QTest::newRow("file seen, same size, new time")
            << int(DownloadGuard::IfUnchanged) << true << 2 << false;
        QTest::newRow("file seen, removed meanwhile")
            << int(DownloadGuard::IfUnchanged) << true << 4 << true;
        QTest::newRow("unguarded replaces an edit")
            << int(DownloadGuard::Replace) << true << 1 << true;
    }
    void renameFollowsTheScan()
    {
        QFETCH(int, mode);
        QFETCH(bool, scanSawFile);
        QFETCH(int, change);
        QFETCH(bool, renamed);

        DownloadGuard guard;
        guard.mode = DownloadGuard::Mode(mode);
        if (scanSawFile) {
            QVERIFY(writeFile(destination(), "seen by the scan"));
            guard.size = QFileInfo(destination()).size();
            guard.mtimeMs = mtimeMs(destination());
        }

        const QByteArray plain("the server's version");
        DownloadFile sink(temporary(), secret());
        sink.setGuard(guard);
        QVERIFY(sink.start(ivBytes().toBase64()));
        QVERIFY(sink.update(encrypted(plain)));
        QVERIFY(sink.finish());

        QByteArray userContent = readFile(destination());
        switch (change) {
        case 1:
            userContent = "the user's edit, made while the download ran";
            QVERIFY(writeFile(destination(), userContent));
            break;
        case 2: {
            userContent = "seen BY the scan";
            QVERIFY(writeFile(destination(), userContent));
            const qint64 later = guard.mtimeMs + 2000;
            const struct timespec times[2] = { { later / 1000, 0 }, { later / 1000, 0 } };
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(destination()).constData(), times,
                         AT_SYMLINK_NOFOLLOW),
                0);
            break;
        }
        case 3:
            userContent = "created by the user while the download ran";
            QVERIFY(writeFile(destination(), userContent));
            break;
        case 4:
            QVERIFY(QFile::remove(destination()));
            break;
        default:
            break;
        }

        if (!renamed)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^DownloadFile::rename: .* not replaced$")));
        QCOMPARE(sink.rename(destination()), renamed);
        QCOMPARE(sink.refusedByGuard(), !renamed);
        QCOMPARE(guard.written->refused, !renamed);
        QCOMPARE(readFile(destination()), renamed ? plain : userContent);
        QVERIFY(!QFileInfo::exists(temporary())); // moved or removed, never left behind

        // What was written, whatever became of it: the bytes' size, hash and time.
        QVERIFY(guard.written->valid);
        QCOMPARE(guard.written->size, qint64(plain.size()));
        QCOMPARE(guard.written->checksum,
            QStringLiteral("sha256:")
                + QString::fromLatin1(
                    QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex()));
        if (renamed)
            QCOMPARE(guard.written->mtimeMs, mtimeMs(destination()));
    }

    void refusedRenameKeepsALinkAtTheDestination()
    {
        // A link put at the destination is neither followed nor replaced.
        const QString target = dir.filePath(QStringLiteral("outside.txt"));
        QVERIFY(writeFile(target, "outside"));
        QVERIFY(writeFile(destination(), "seen"));
        DownloadGuard guard;
        guard.mode = DownloadGuard::IfUnchanged;
        guard.size = 4;
        guard.mtimeMs = mtimeMs(destination());
        QVERIFY(QFile::remove(destination()));
        QVERIFY(QFile::link(target, destination()));

        DownloadFile sink(temporary(), secret());
        sink.setGuard(guard);
        QVERIFY(sink.start(ivBytes().toBase64()));
        QVERIFY(sink.update(encrypted("new")));
        QVERIFY(sink.finish());
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^DownloadFile::rename: .* not replaced$")));
        QVERIFY(!sink.rename(destination()));
        QVERIFY(QFileInfo(destination()).isSymLink());
        QCOMPARE(readFile(target), QByteArray("outside"));
    }
};

QTEST_GUILESS_MAIN(TestDownloadGuard)
#include "tst_downloadguard.moc"
