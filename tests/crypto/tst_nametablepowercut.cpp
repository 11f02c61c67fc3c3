// The compaction of an oversized name table under a power cut. The shadow folder lies on an ext4
// image mounted through a loop device with commit=60, so that only the compaction's own syncs
// make anything durable there; its table (written by the independent writer, Python's
// cryptography) holds the names in use and 40,000 more. Every cut starts from the same image;
// after it the file system is mounted again (its journal replayed). Then the table holds every
// record the compaction kept (exactly those once the compaction has put it in place), and the
// shadow folder reverts into its plain tree with every name.

#include "crypto/crypto.h"
#include "crypto/pathencryptor.h"
#include "cuttableimages.h"
#include "legacysafefixture.h"
#include "loopmount.h"
#include "model/syncsetting.h"
#include "powercut.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using halvard::daemon::KeyTextMapping;

namespace {

QString g_cannotRun;

const QByteArray Key
    = QByteArray::fromHex("5e1f00d1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081928374655");

// Where the power goes.
enum class Cut {
    AfterCompaction, // right after tryToCleanup returns
    AsFormerTableGoes, // as the table set aside is about to be removed
    BetweenRenames, // the table set aside and that made durable, the compacted one not in place
};

// The 8th padding name of the writer, used by a file of the shadow folder.
QString paddingName()
{
    return QStringLiteral("n000000007").leftJustified(200, QLatin1Char('z'));
}

// The standard operations, with a power cut of the shadow folder's file system at one point.
class CuttingOperations : public SafeFileOperations
{
public:
    CuttingOperations(Cut cut, const QString& mount)
        : cut(cut)
        , mount(QFile::encodeName(mount))
    { }

    bool renameNoReplace(const QString& from, const QString& to) override
    {
        const bool renamed = SafeFileOperations::renameNoReplace(from, to);
        if (cut == Cut::BetweenRenames && renamed && to.endsWith(QLatin1String("-backup"))) {
            // A file system that wrote this rename out, and nothing after it.
            const int fd = ::open(mount.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                ::syncfs(fd);
                ::close(fd);
            }
            cutError = PowerCut::cut(mount.constData());
            done = true;
        }
        return renamed;
    }
    bool removeFile(const QString& path) override
    {
        if (cut == Cut::AsFormerTableGoes && path.endsWith(QLatin1String("-backup"))) {
            cutError = PowerCut::cut(mount.constData());
            done = true;
        }
        return SafeFileOperations::removeFile(path);
    }

    const Cut cut;
    const QByteArray mount;
    bool done = false;
    int cutError = -1;
};

} // namespace

Q_DECLARE_METATYPE(Cut)

class TestNameTablePowerCut : public QObject
{
    Q_OBJECT

    CuttableImages images { 1, 40 << 20 }; // the shadow folder's file system
    SyncSetting setting;
    int recordsBefore = 0;
    QMap<QString, QByteArray> plainTree;

    QString table() const { return setting.localShadowDir() + PathEncryptor::namesIVsFile; }

private slots:
    void initTestCase()
    {
        CUTTABLE_IMAGES_SET_UP(images, g_cannotRun);

        setting = SyncSetting::create(7);
        setting.setLocalDir(images.mountPoint() + QStringLiteral("/Safe"));
        setting.setEncryption(Crypto::ENCRYPTION_AES256_GCM);
        setting.setAESKey(Key);
        // In use: docs/report.txt and the 8th padding name; not in use: photo.bin and the
        // other 39,999 padding names (over 10 MB of records: a table to compact).
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        const QByteArray report = LegacySafe::pattern(2500, 1);
        const QByteArray padded = LegacySafe::pattern(70000, 2);
        builder.dir(QStringLiteral("1"), 1, QStringLiteral("docs"))
            .file(QStringLiteral("1/2"), 2, QStringLiteral("report.txt"), report)
            .record(3, QStringLiteral("photo.bin"))
            .fileOnly(QStringLiteral("1000007"), padded)
            .pad(40000, 200);
        QString error;
        QVERIFY2(builder.write(&error), qPrintable(error));
        plainTree = { { QStringLiteral("docs"), QByteArray("<dir>") },
            { QStringLiteral("docs/report.txt"), report }, { paddingName(), padded } };
        recordsBefore = int(PathEncryptor(setting).loadNameEncryptionData().size());
        QCOMPARE(recordsBefore, 40003);
        QVERIFY(QFileInfo(table()).size() > 10000001);
        QString why;
        QVERIFY2(images.keepPristine(&why), qPrintable(why));
    }

    void cutKeepsEveryRecord_data()
    {
        QTest::addColumn<Cut>("cut");
        QTest::addColumn<bool>("compacted"); // the table in place must be the compacted one
        QTest::newRow("after the compaction") << Cut::AfterCompaction << true;
        QTest::newRow("as the former table is removed") << Cut::AsFormerTableGoes << true;
        QTest::newRow("between the renames, the first one on disk") << Cut::BetweenRenames << false;
    }

    void cutKeepsEveryRecord()
    {
        QFETCH(Cut, cut);
        QFETCH(bool, compacted);
        QString why;
        QVERIFY2(images.restorePristine(&why), qPrintable(why));
        {
            CuttingOperations ops(cut, images.mountPoint());
            PathEncryptor encryptor(setting, KeyTextMapping::Legacy, &ops);
            encryptor.tryToCleanup({ QStringLiteral("docs/report.txt"), paddingName() });
            if (cut == Cut::AfterCompaction) {
                ops.cutError = images.cut();
                ops.done = true;
            }
            QVERIFY(ops.done);
            QCOMPARE(ops.cutError, 0);
        }
        QVERIFY2(images.remountAll(&why), qPrintable(why));
        if (cut == Cut::BetweenRenames)
            QVERIFY(!QFileInfo::exists(table()));

        PathEncryptor encryptor(setting);
        QList<quint32> numbers;
        for (const PathEncryptor::NameRecord& record : encryptor.loadNameEncryptionData())
            numbers.append(record.number);
        if (compacted)
            QCOMPARE(numbers, QList<quint32>({ 1, 2, 1000007 }));
        else
            QCOMPARE(numbers.size(), recordsBefore);
        encryptor.readNameTable();
        QCOMPARE(encryptor.decodeOne(QStringLiteral("1")), QStringLiteral("docs"));
        QCOMPARE(encryptor.decodeOne(QStringLiteral("2")), QStringLiteral("report.txt"));
        QCOMPARE(encryptor.decodeOne(QStringLiteral("1000007")), paddingName());

        // The revert reads the same table and passes over the compaction's own files.
        QVERIFY(encryptor.revert(images.mountPoint() + QStringLiteral("/Safe_2")));
        QCOMPARE(LegacySafe::plainTree(setting.localDir()), plainTree);
    }
};

int main(int argc, char** argv)
{
    return LoopMount::testMain<TestNameTablePowerCut>(argc, argv, g_cannotRun);
}

#include "tst_nametablepowercut.moc"
