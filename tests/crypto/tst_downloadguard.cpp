#include "crypto/downloadfile.h"
#include "crypto/downloadplacement.h"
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

    // A folder template on a file system that a flusher syncs as a whole: the temporary
    // folder's, or else the shared memory's (tmpfs); empty when neither is.
    static QString syncedAsAWhole()
    {
        for (const QString& place : { QDir::tempPath(), QStringLiteral("/dev/shm") }) {
            QTemporaryFile probe(place + "/probe-XXXXXX");
            if (probe.open() && DownloadFlusher().add(probe.handle(), place))
                return place + "/XXXXXX";
        }
        return QString();
    }

    // A finished download of "content of <name>" into folder, handed over to be placed later.
    static std::shared_ptr<DownloadPlacement> handedOver(
        const QTemporaryDir& folder, const QString& name)
    {
        DownloadGuard guard;
        guard.mode = DownloadGuard::NoReplace;
        guard.placeLater = true;
        DownloadFile sink(folder.filePath(QStringLiteral("~$$orb_") + name), secret());
        sink.setGuard(guard);
        if (!sink.start(ivBytes().toBase64())
            || !sink.update(encrypted("content of " + name.toUtf8())) || !sink.finish())
            return nullptr;
        return sink.handOver(folder.filePath(name));
    } // the sink goes, its file stays with the placement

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
        // 3: created (where the scan saw none), 4: removed, 5: edited (same size, the time one
        // nanosecond off within its millisecond)
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("renamed");

        QTest::addColumn<bool>("later");

        struct Row
        {
            const char* name;
            DownloadGuard::Mode mode;
            bool scanSawFile;
            int change;
            bool renamed;
        };
        const Row rows[] = {
            { "no file seen, none there", DownloadGuard::NoReplace, false, 0, true },
            { "no file seen, one created meanwhile", DownloadGuard::NoReplace, false, 3, false },
            { "file seen, unchanged", DownloadGuard::IfUnchanged, true, 0, true },
            { "file seen, edited to another size", DownloadGuard::IfUnchanged, true, 1, false },
            { "file seen, same size, new time", DownloadGuard::IfUnchanged, true, 2, false },
            { "file seen, same size, time off by a nanosecond", DownloadGuard::IfUnchanged, true, 5,
                false },
            { "file seen, removed meanwhile", DownloadGuard::IfUnchanged, true, 4, true },
            { "unguarded replaces an edit", DownloadGuard::Replace, true, 1, true },
        };
        // in its own rename, and handed over to be placed later with others
        for (const bool later : { false, true }) {
            for (const Row& row : rows)
                QTest::addRow("%s%s", row.name, later ? ", placed later" : "")
                    << int(row.mode) << row.scanSawFile << row.change << row.renamed << later;
        }
    }

    void renameFollowsTheScan()
    {
        QFETCH(int, mode);
        QFETCH(bool, scanSawFile);
        QFETCH(int, change);
        QFETCH(bool, renamed);
        QFETCH(bool, later);

        DownloadGuard guard;
        guard.mode = DownloadGuard::Mode(mode);
        guard.placeLater = later;
        if (scanSawFile) {
            QVERIFY(writeFile(destination(), "seen by the scan"));
            guard.size = QFileInfo(destination()).size();
            struct stat seen;
            QCOMPARE(::lstat(QFile::encodeName(destination()).constData(), &seen), 0);
            guard.mtimeMs = FileStamp::of(seen).mtimeMs();
            guard.mtimeNsPart = FileStamp::of(seen).mtimeNsPart();
        }

        const QByteArray plain("the server's version");
        DownloadFile sink(temporary(), secret());
        sink.setGuard(guard);
        QVERIFY(sink.start(ivBytes().toBase64()));
        QVERIFY(sink.update(encrypted(plain)));
        QVERIFY(sink.finish());

        QByteArray userContent = readFile(destination());
        std::shared_ptr<DownloadPlacement> placement;
        if (later) {
            // Handed over: nothing at the destination yet, the sink no longer owns the file.
            placement = sink.handOver(destination());
            QVERIFY(placement);
            QCOMPARE(guard.written->placement, placement);
            QCOMPARE(placement->state(), DownloadPlacement::State::Waiting);
            QVERIFY(QFileInfo::exists(temporary()));
            QCOMPARE(readFile(destination()), userContent);
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^DownloadFile::rename: .* not complete")));
            QVERIFY(!sink.rename(destination()));
        }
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
        case 5: {
            userContent = "seen BY the scan";
            struct stat seen;
            QCOMPARE(::lstat(QFile::encodeName(destination()).constData(), &seen), 0);
            QVERIFY(writeFile(destination(), userContent));
            struct timespec times[2] = { seen.st_mtim, seen.st_mtim };
            times[1].tv_nsec += times[1].tv_nsec % 1000000 < 999999 ? 1 : -1;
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
        if (later) {
            DownloadPlacement::placeAll({ placement });
            QCOMPARE(placement->state(),
                renamed ? DownloadPlacement::State::Placed : DownloadPlacement::State::Refused);
        } else {
            QCOMPARE(sink.rename(destination()), renamed);
            QCOMPARE(sink.refusedByGuard(), !renamed);
        }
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

    // Whether what was written can be trusted by size and time once in place: the look right
    // after the move must find the file as written, with the clock past its time (here the
    // written time is set an hour back or ahead, as the sink's own look would have seen it).
    void placedFileIsSettledWhenItsTimeIsBehindTheClock_data()
    {
        QTest::addColumn<qint64>("offsetSecs");
        QTest::addColumn<bool>("changedAfterTheLook");
        QTest::addColumn<bool>("later");
        QTest::addColumn<bool>("settled");
        for (const bool later : { false, true }) {
            const char* how = later ? ", placed later" : "";
            QTest::addRow("time an hour back%s", how) << qint64(-3600) << false << later << true;
            QTest::addRow("time an hour ahead%s", how) << qint64(3600) << false << later << false;
            QTest::addRow("changed after the sink's look%s", how)
                << qint64(-3600) << true << later << false;
        }
    }
    void placedFileIsSettledWhenItsTimeIsBehindTheClock()
    {
        QFETCH(qint64, offsetSecs);
        QFETCH(bool, changedAfterTheLook);
        QFETCH(bool, later);
        QFETCH(bool, settled);
        DownloadGuard guard;
        guard.mode = DownloadGuard::NoReplace;
        guard.placeLater = later;
        DownloadFile sink(temporary(), secret());
        sink.setGuard(guard);
        QVERIFY(sink.start(ivBytes().toBase64()));
        QVERIFY(sink.update(encrypted("the server's version")));
        QVERIFY(sink.finish());
        const qint64 secs = QDateTime::currentSecsSinceEpoch() + offsetSecs;
        const struct timespec times[2] = { { time_t(secs), 250 }, { time_t(secs), 250 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(temporary()).constData(), times, 0), 0);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(temporary()).constData(), &info), 0);
        guard.written->stamp = FileStamp::of(info);
        if (changedAfterTheLook)
            QVERIFY(writeFile(temporary(), "the server's VERSION"));
        if (later) {
            const std::shared_ptr<DownloadPlacement> placement = sink.handOver(destination());
            QVERIFY(placement);
            DownloadPlacement::placeAll({ placement });
            QCOMPARE(placement->state(), DownloadPlacement::State::Placed);
        } else {
            QVERIFY(sink.rename(destination()));
        }
        QCOMPARE(guard.written->settled, settled);
    }

    void withoutItsRecordAFileIsRenamedInItsTurn()
    {
        // Handed over, the file would reach no one without the shared record: it is flushed
        // and renamed as without placeLater.
        DownloadGuard guard;
        guard.placeLater = true;
        guard.written = nullptr;
        DownloadFile sink(temporary(), secret());
        sink.setGuard(guard);
        QVERIFY(sink.start(ivBytes().toBase64()));
        QVERIFY(sink.update(encrypted("in its turn")));
        QVERIFY(sink.finish());
        QVERIFY(!sink.handOver(destination()));
        QVERIFY(sink.rename(destination()));
        QCOMPARE(readFile(destination()), QByteArray("in its turn"));
        QVERIFY(!QFileInfo::exists(temporary()));
    }

    void aBatchTakesItsPlacesTogether_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("flushed by the batch") << false;
        QTest::newRow("flushed in the background") << true;
    }

    void aBatchTakesItsPlacesTogether()
    {
        // Three downloads handed over to be placed later: none is at its destination before
        // the batch is placed, then each takes its place as its guard allows; one let go
        // before leaves nothing behind. In the background, the files go to disk once a sync is
        // asked for, and still only the batch moves them.
        QFETCH(bool, background);
        const QString place = background ? syncedAsAWhole() : QDir::tempPath() + "/XXXXXX";
        if (place.isEmpty())
            QSKIP("no file system here is synced as a whole (temporary folder, /dev/shm)");
        QTemporaryDir folder(place);
        QVERIFY(folder.isValid());
        const auto flusher = background ? std::make_shared<DownloadFlusher>() : nullptr;
        QList<std::shared_ptr<DownloadPlacement>> placements;
        for (const QString name : { "a.txt", "b.txt", "c.txt" }) {
            placements.append(handedOver(folder, name));
            QVERIFY(placements.last());
            placements.last()->flushIn(flusher);
            QCOMPARE(placements.last()->flushing(), background);
            QVERIFY(!placements.last()->onDisk()); // no sync asked for yet
        }
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
            QStringList({ "~$$orb_a.txt", "~$$orb_b.txt", "~$$orb_c.txt" }));

        if (flusher) {
            flusher->flush();
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(placements.cbegin(), placements.cend(),
                                         [](const auto& file) { return file->onDisk(); }),
                60000);
            QCOMPARE(placements.at(0)->state(), DownloadPlacement::State::Waiting);
            QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
                QStringList({ "~$$orb_a.txt", "~$$orb_b.txt", "~$$orb_c.txt" }));
        }
        QVERIFY(writeFile(folder.filePath("b.txt"), "the user's own b"));
        placements.takeLast(); // c: let go
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^DownloadFile::rename: .*b.txt appeared since")));
        DownloadPlacement::placeAll(placements);

        QCOMPARE(placements.at(0)->state(), DownloadPlacement::State::Placed);
        QCOMPARE(placements.at(1)->state(), DownloadPlacement::State::Refused);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList({ "a.txt", "b.txt" }));
        QCOMPARE(readFile(folder.filePath("a.txt")), QByteArray("content of a.txt"));
        QCOMPARE(readFile(folder.filePath("b.txt")), QByteArray("the user's own b"));
        // Placed again, nothing changes.
        DownloadPlacement::placeAll(placements);
        QCOMPARE(placements.at(0)->state(), DownloadPlacement::State::Placed);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList({ "a.txt", "b.txt" }));
    }

    void aFlusherSyncsWhatItWasGivenWhenAsked()
    {
        // A file handed in after the last sync asked for waits for the next one; placing it asks
        // for that sync itself. What is not on a file system synced as a whole is not taken.
        const QString place = syncedAsAWhole();
        if (place.isEmpty())
            QSKIP("no file system here is synced as a whole (temporary folder, /dev/shm)");
        QTemporaryDir folder(place);
        QVERIFY(folder.isValid());
        const auto flusher = std::make_shared<DownloadFlusher>();
        const auto first = handedOver(folder, QStringLiteral("first.txt"));
        QVERIFY(first);
        first->flushIn(flusher);
        flusher->flush();
        QTRY_VERIFY_WITH_TIMEOUT(first->onDisk(), 60000);
        const auto second = handedOver(folder, QStringLiteral("second.txt"));
        QVERIFY(second);
        second->flushIn(flusher);
        QVERIFY(second->flushing());
        QVERIFY(!second->onDisk());
        DownloadPlacement::placeAll({ second });
        QCOMPARE(second->state(), DownloadPlacement::State::Placed);
        QCOMPARE(readFile(folder.filePath("second.txt")), QByteArray("content of second.txt"));
        QCOMPARE(first->state(), DownloadPlacement::State::Waiting); // not in that batch

        QFile proc(QStringLiteral("/proc/self/stat"));
        QVERIFY(proc.open(QIODevice::ReadOnly));
        QVERIFY(!flusher->add(proc.handle(), QStringLiteral("/proc/self")));
        QCOMPARE(flusher->wait(DownloadFlusher::Ticket { 1, 99 }), EINVAL);
    }
};

QTEST_GUILESS_MAIN(TestDownloadGuard)
#include "tst_downloadguard.moc"
