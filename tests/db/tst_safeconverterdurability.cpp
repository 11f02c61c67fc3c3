// The safe converter under a power cut and a kill. The safe's folders lie on an ext4 image
// mounted through a loop device with commit=60, so that only the converter's own syncs make
// anything durable there; the state database lies on another file system, which the cut does not
// touch: the worst case, where everything recorded survives. The shadow folder (24 files, 4.8 MB,
// written by the independent writer, Python's cryptography) and the database are put back before
// each case.
//
// After a cut (the file system mounted again, its journal replayed) the database says the safe is
// plain and every file of the plain tree has its size and content, or it says the safe is
// encrypted and the shadow folder is as it was. A conversion killed at a point of its own
// (this test program, started again as a child, kills itself there) or cut before its record
// ends converted when it runs again, with every file, the shadow folder set aside and nothing
// else left beside the safe.

#include "safesettingfixture.h"

#include "childrun.h"
#include "core/storageutil.h"
#include "crypto/crypto.h"
#include "crypto/safefileoperations.h"
#include "cuttableimages.h"
#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "db/safeconverter.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "legacysafefixture.h"
#include "loopmount.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"
#include "powercut.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

QString g_cannotRun;

const char* const ChildFlag = "--conversion-child";

const QByteArray Key
    = QByteArray::fromHex("c0ffee00deadbeef0123456789abcdeffedcba9876543210aabbccddeeff0011");

// Where the power goes.
enum class Cut {
    BeforeRecord, // the plain tree in place, the record not yet made
    AfterRecord, // right after the record, before the shadow folder is set aside
    AfterConversion, // right after the conversion returns
};

void plentyOfRoom()
{
    // The small file system is below the free space kept on a real disk.
    StorageUtil::setAvailableBytesProvider([](const QString&) { return qint64(1) << 40; });
}

// The store of sync settings, with a power cut of the safe's file system at its record.
class CuttingSettings : public SyncSettingsDao
{
public:
    CuttingSettings(OrbDatabase* database, Cut cut, const QString& mount)
        : SyncSettingsDao(database)
        , cut(cut)
        , mount(QFile::encodeName(mount))
    { }

    bool updateLocalEncryption(const SyncSetting& setting) override
    {
        if (cut == Cut::BeforeRecord) {
            // Nothing after the cut reaches the database.
            cutError = PowerCut::cut(mount.constData());
            return false;
        }
        const bool recorded = SyncSettingsDao::updateLocalEncryption(setting);
        if (recorded && cut == Cut::AfterRecord)
            cutError = PowerCut::cut(mount.constData());
        return recorded;
    }

    const Cut cut;
    const QByteArray mount;
    int cutError = -1;
};

// A new file that kills its process once limit bytes of it are written.
class KillingFile : public QFile
{
public:
    KillingFile(const QString& path, qint64 limit)
        : QFile(path)
        , limit(limit)
    { }

protected:
    qint64 writeData(const char* data, qint64 len) override
    {
        const qint64 n = QFile::writeData(data, len);
        written += n > 0 ? n : 0;
        if (written >= limit)
            std::raise(SIGKILL);
        return n;
    }

private:
    const qint64 limit;
    qint64 written = 0;
};

// The standard operations, killing the process at one point of a conversion: "write" in the
// middle of the first file over 100,000 bytes, "move" right after the plain tree is renamed into
// the local folder's place, "remove:N" before the Nth file removal.
class KillingOperations : public SafeFileOperations
{
public:
    KillingOperations(const QString& kill, const QString& local)
        : kill(kill)
        , local(QDir::cleanPath(local))
    { }

    std::unique_ptr<QIODevice> createNewFile(const QString& path) override
    {
        if (kill != QLatin1String("write"))
            return SafeFileOperations::createNewFile(path);
        auto file = std::make_unique<KillingFile>(path, 100000);
        if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return nullptr;
        return file;
    }
    bool renameNoReplace(const QString& from, const QString& to) override
    {
        const bool renamed = SafeFileOperations::renameNoReplace(from, to);
        if (renamed && kill == QLatin1String("move") && QDir::cleanPath(to) == local)
            std::raise(SIGKILL);
        return renamed;
    }
    bool removeFile(const QString& path) override
    {
        if (kill.startsWith(QLatin1String("remove:"))
            && ++removals == kill.section(QLatin1Char(':'), 1).toInt())
            std::raise(SIGKILL);
        return SafeFileOperations::removeFile(path);
    }

private:
    const QString kill;
    const QString local;
    int removals = 0;
};

// A child run: converts the setting of the database (arguments: database file, setting id, kill
// point or "none") and says "converted <id>"; exit code 0 when it converted.
int childMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    plentyOfRoom();
    OrbDatabase db(QStringLiteral("child"), QString::fromLocal8Bit(argv[0]));
    if (!db.init())
        return 3;
    SyncSettingsDao settings(&db);
    FileObjectDao objects(&db);
    SyncSetting setting = settings.get(QString::fromLatin1(argv[1]).toInt());
    setting.setAESKey(Key);
    KillingOperations ops(QString::fromLatin1(argv[2]), setting.localDir());
    SafeConverter::Options options;
    options.fileOperations = &ops;
    QObject owner;
    const unsigned int id = SafeConverter::convert(settings, objects, setting, &owner, options);
    std::printf("converted %u\n", id);
    return id == 0 ? 1 : 0;
}

} // namespace

Q_DECLARE_METATYPE(Cut)

class TestSafeConverterDurability : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    CuttableImages images { 1, 32 << 20 }; // the safe's file system
    QString dbFile; // on another file system than the safe
    QString pristineDb;
    int settingId = 0;
    int connections = 0;
    QString localDir;
    QString shadowDir;
    QMap<QString, QByteArray> plainTree;
    QMap<QString, QString> shadowBefore;

    // The image and the database as before any conversion, and the image mounted.
    bool prepare(QString* why)
    {
        if (!images.restorePristine(why))
            return false;
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(dbFile + QLatin1String(suffix));
        if (!QFile::copy(pristineDb, dbFile)) {
            *why = QStringLiteral("database not put back");
            return false;
        }
        return true;
    }

    SyncSetting storedSetting()
    {
        OrbDatabase db(QStringLiteral("verify%1").arg(++connections), dbFile);
        if (!db.init())
            return SyncSetting();
        SyncSetting setting = SyncSettingsDao(&db).get(settingId);
        if (setting.encrypted())
            setting.setAESKey(Key);
        return setting;
    }

    // The conversion in this process; the setting id, 0 on failure.
    unsigned int convert(ISyncSettingsDao& settings, OrbDatabase& db, const SyncSetting& setting)
    {
        FileObjectDao objects(&db);
        QObject owner;
        return SafeConverter::convert(settings, objects, setting, &owner);
    }

    // What the local folder lacks of the plain tree: entries missing, or of another size or
    // content; entries it should not hold.
    QStringList plainTreeProblems()
    {
        QStringList problems;
        const QMap<QString, QByteArray> onDisk = LegacySafe::plainTree(localDir);
        for (auto it = plainTree.cbegin(); it != plainTree.cend(); ++it) {
            const auto found = onDisk.constFind(it.key());
            if (found == onDisk.cend())
                problems << it.key() + ": not on disk";
            else if (found->size() != it->size())
                problems << QStringLiteral("%1: %2 bytes on disk, %3 written")
                                .arg(it.key())
                                .arg(found->size())
                                .arg(it->size());
            else if (*found != *it)
                problems << it.key() + ": other content on disk";
        }
        for (auto it = onDisk.cbegin(); it != onDisk.cend(); ++it) {
            if (!plainTree.contains(it.key()))
                problems << it.key() + ": not the safe's";
        }
        return problems;
    }

    // Converted: recorded, every file of the plain tree with its content, the shadow folder
    // set aside whole, and nothing else beside the safe.
    QStringList convertedWithEveryFile()
    {
        QStringList problems = plainTreeProblems();
        if (storedSetting().encrypted())
            problems << "the conversion is not recorded";
        const QString mnt = images.mountPoint();
        if (LegacySafe::snapshot(mnt + QStringLiteral("/.Safe-encrypted.reverted")) != shadowBefore)
            problems << "the shadow folder is not set aside whole";
        const QStringList beside = QDir(mnt).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        if (beside
            != QStringList({ QStringLiteral(".Safe-encrypted.reverted"), QStringLiteral("Safe"),
                QStringLiteral("lost+found") }))
            problems << "beside the safe: " + beside.join(QLatin1String(", "));
        return problems;
    }

    // The conversion in a child, which kills itself at the kill point.
    ChildRun::Result runChild(const QString& kill)
    {
        return ChildRun::run(
            { QString::fromLatin1(ChildFlag), dbFile, QString::number(settingId), kill });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        CUTTABLE_IMAGES_SET_UP(images, g_cannotRun);
        plentyOfRoom();

        localDir = images.mountPoint() + QStringLiteral("/Safe");
        dbFile = tmp.filePath(QStringLiteral("orb.db3"));
        pristineDb = tmp.filePath(QStringLiteral("pristine.db3"));
        {
            OrbDatabase db(QStringLiteral("setup"), dbFile);
            QVERIFY(db.init());
            ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
            OrbSession::instance()->setServer(&info);
            const User alice = UserDao(&db).createOrUpdate(
                QStringLiteral("alice"), QStringLiteral("LT"), nullptr);
            QVERIFY(alice.id() > 0);
            OrbSession::instance()->setUser(alice);
            SyncSetting setting = SafeSettingFixture::add(&db, QStringLiteral("1"),
                QStringLiteral("TEAMSAFE"), QStringLiteral("crud"), QStringLiteral("100"),
                QStringLiteral("Safe"), localDir);
            QVERIFY(setting.settingId() > 0);
            QVERIFY(QDir().rmdir(localDir));
            setting.setEncryption(Crypto::ENCRYPTION_AES256_CBC);
            QVERIFY(SyncSettingsDao(&db).updateLocalEncryption(setting));
            settingId = setting.settingId();
        }
        OrbSession::destroyInstance();
        QVERIFY(!QFileInfo::exists(dbFile + "-wal") || QFileInfo(dbFile + "-wal").size() == 0);
        QVERIFY(QFile::copy(dbFile, pristineDb));
        const SyncSetting setting = storedSetting();
        QVERIFY(setting.encrypted());
        QCOMPARE(QDir::cleanPath(setting.localDir()), localDir);
        shadowDir = setting.localShadowDir();

        // 24 files of 0 to 582 kB, 4.8 MB in all, in three folders.
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), shadowDir);
        builder.dir(QStringLiteral("1"), 1, QStringLiteral("docs"))
            .dir(QStringLiteral("1/2"), 2, QStringLiteral("deep"));
        plainTree = { { QStringLiteral("docs"), QByteArray("<dir>") },
            { QStringLiteral("docs/deep"), QByteArray("<dir>") } };
        const QStringList folders { QString(), QStringLiteral("docs"),
            QStringLiteral("docs/deep") };
        const QStringList shadowFolders { QString(), QStringLiteral("1/"), QStringLiteral("1/2/") };
        for (int i = 0; i < 24; ++i) {
            QString name = QStringLiteral("file%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            if (i == 5)
                name = QStringLiteral("ünï cödé.txt");
            else if (i == 7)
                name = QStringLiteral(".hidden");
            const QByteArray content = LegacySafe::pattern(i * i * 1100 + i, i);
            builder.file(
                shadowFolders.at(i % 3) + QString::number(10 + i), quint32(10 + i), name, content);
            plainTree.insert(
                folders.at(i % 3).isEmpty() ? name : folders.at(i % 3) + QLatin1Char('/') + name,
                content);
        }
        QString error;
        QVERIFY2(builder.write(&error), qPrintable(error));
        shadowBefore = LegacySafe::snapshot(shadowDir);
        QString why;
        QVERIFY2(images.keepPristine(&why), qPrintable(why));
    }

    void cleanupTestCase() { StorageUtil::setAvailableBytesProvider({}); }

    void cutLosesNothing_data()
    {
        QTest::addColumn<Cut>("cut");
        QTest::addColumn<bool>("recorded"); // whether the conversion is recorded at the cut
        QTest::newRow("before the record") << Cut::BeforeRecord << false;
        QTest::newRow("right after the record") << Cut::AfterRecord << true;
        QTest::newRow("after the conversion") << Cut::AfterConversion << true;
    }

    void cutLosesNothing()
    {
        QFETCH(Cut, cut);
        QFETCH(bool, recorded);
        QString why;
        QVERIFY2(prepare(&why), qPrintable(why));
        {
            OrbDatabase db(QStringLiteral("cut%1").arg(++connections), dbFile);
            QVERIFY(db.init());
            CuttingSettings settings(&db, cut, images.mountPoint());
            const unsigned int converted = convert(settings, db, storedSetting());
            if (cut == Cut::AfterConversion) {
                QCOMPARE(converted, unsigned(settingId));
                settings.cutError = images.cut();
            }
            QCOMPARE(settings.cutError, 0);
        }
        QVERIFY2(images.remountAll(&why), qPrintable(why));

        const SyncSetting stored = storedSetting();
        QCOMPARE(!stored.encrypted(), recorded);
        if (recorded) {
            const QStringList problems = plainTreeProblems();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
            // The shadow folder is kept, where it was or set aside.
            const auto aside = LegacySafe::snapshot(
                images.mountPoint() + QStringLiteral("/.Safe-encrypted.reverted"));
            QVERIFY(LegacySafe::snapshot(shadowDir) == shadowBefore || aside == shadowBefore);
            return;
        }
        QCOMPARE(LegacySafe::snapshot(shadowDir), shadowBefore);
        OrbDatabase db(QStringLiteral("retry%1").arg(++connections), dbFile);
        QVERIFY(db.init());
        SyncSettingsDao settings(&db);
        QCOMPARE(convert(settings, db, stored), unsigned(settingId));
        const QStringList problems = convertedWithEveryFile();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
    }

    void killedConversionEndsOnRetry_data()
    {
        QTest::addColumn<QStringList>("kills"); // the kill point of each run before the last
        QTest::newRow("while a plain file is written") << QStringList { QStringLiteral("write") };
        QTest::newRow("after the move into place") << QStringList { QStringLiteral("move") };
        QTest::newRow("after the move, then in the removal of what it left")
            << QStringList { QStringLiteral("move"), QStringLiteral("remove:5") };
    }

    void killedConversionEndsOnRetry()
    {
        QFETCH(QStringList, kills);
        QString why;
        QVERIFY2(prepare(&why), qPrintable(why));
        for (const QString& kill : kills) {
            const ChildRun::Result run = runChild(kill);
            QVERIFY2(run.killed, qPrintable(kill + ": " + run.output.right(3000)));
            QVERIFY(storedSetting().encrypted());
            QCOMPARE(LegacySafe::snapshot(shadowDir), shadowBefore);
        }
        const ChildRun::Result last = runChild(QStringLiteral("none"));
        QVERIFY2(last.exitCode == 0, qPrintable(last.output.right(3000)));
        const QStringList problems = convertedWithEveryFile();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
    }
};

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], ChildFlag) == 0)
        return childMain(argc - 2, argv + 2);
    return LoopMount::testMain<TestSafeConverterDurability>(argc, argv, g_cannotRun);
}

#include "tst_safeconverterdurability.moc"
