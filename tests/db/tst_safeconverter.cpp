// The safe converter over folders written by an independent writer (Python's cryptography):
// a conversion puts the plain tree in place, records it and keeps the shadow folder aside;
// every failure leaves the safe as it was, still encrypted, and loses no file.

#include "childrun.h"
#include "core/fileutil.h"
#include "core/storageutil.h"
#include "crypto/crypto.h"
#include "crypto/pathencryptor.h"
#include "db/ifileobjectdao.h"
#include "db/isyncsettingsdao.h"
#include "db/safeconverter.h"
#include "db/safedecrypter.h"
#include "legacysafefixture.h"
#include "syncfault.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

using halvard::daemon::KeyTextMapping;

namespace {

// 64 hex digits give 32 bytes, the key length of AES-256. Builders encrypt with it, and
// makeSetting() hands the same key to the converter.
const QByteArray Key
    = QByteArray::fromHex("c0ffee00deadbeef0123456789abcdeffedcba9876543210aabbccddeeff0011");

// Settings store in memory. It records what the converter asks for and can refuse the one update
// that turns a safe into a plain folder.
class FakeSettings : public ISyncSettingsDao
{
public:
    bool updateLocalDir(const SyncSetting& setting, const QString& path) override
    {
        localDirs.append(qMakePair(setting.settingId(), path));
        return true;
    }
    void* reservedHandle() const override { return nullptr; }
    // The order matters: the attempt is recorded first, then the hook changes the world, and only
    // then does the store answer. A refused update thus appears in attempts but not in stored.
    bool updateLocalEncryption(const SyncSetting& setting) override
    {
        attempts.append(setting);
        if (duringUpdate)
            duringUpdate();
        if (failEncryptionUpdate)
            return false;
        stored.append(setting);
        return true;
    }
    QList<SyncSetting> getCurrentUserSettings() const override { return {}; }
    QList<SyncSetting> getCurrentUserAutoSyncSettings() const override { return {}; }
    QList<SyncSetting> getCurrentUserEncryptedSettings() const override { return {}; }
    // The list in which the converter can see that another setting syncs a folder it would
    // otherwise clear away.
    QList<SyncSetting> getAllSettings() const override { return all; }
    void updateRemoteState(int, SyncSetting::RemoteState) override { }
    void updateRootFolderId(int, const QString&) override { }
    bool setSynced(int) override { return true; }
    void setIvListWarningShown(int, bool) override { }
    SyncSetting get(int) const override { return {}; }
    bool add(SyncSetting&) override { return false; }

    bool failEncryptionUpdate = false;
    // Runs inside updateLocalEncryption(), at a moment when the plain tree is already in place but
    // not yet recorded.
    std::function<void()> duringUpdate;
    QList<SyncSetting> all;
    QList<SyncSetting> attempts;
    QList<SyncSetting> stored;
    QList<QPair<int, QString>> localDirs;
};

// Knows no object: each lookup gives a default FsObject.
class FakeObjects : public IFileObjectDao
{
public:
    FsObject loadObject(const QString&, const SyncSetting&) override { return FsObject(); }
};

// Setting 7 describes an encrypted folder "Safe" below root. Nothing is created on disk; tests
// make the shadow folder, a hidden sibling named ".Safe-encrypted", themselves.
SyncSetting makeSetting(const QString& root)
{
    SyncSetting setting = SyncSetting::create(7);
    setting.setLocalDir(root + QStringLiteral("/Safe"));
    setting.setEncryption(Crypto::ENCRYPTION_AES256_CBC);
    setting.setAESKey(Key);
    return setting;
}

// Each value is one way to make a conversion fail. failedConversionLosesNothing() arranges it
// through the fake store, the file operations, the disk space answer or the folders on disk.
enum class Fault {
    FailingStore,
    FailingStoreAndMoveBack,
    DiskFullRemembered,
    DiskFullMeasured,
    StrayEntry,
    WrongKey,
    ExistingLocalFolder,
    ShortRead,
    NoFreeTemporaryName,
};

// Shared by the parent, which passes it to the child, and main(), which recognises it.
const char* const SyncTreeFlag = "--sync-tree";

// The converter's sync of a written tree, for a child of this test.
class TreeSyncer : public SafeDecrypter
{
public:
    using SafeConverter::syncTree;
};

} // namespace

// Lets QVariant carry the enum, which addColumn() and QFETCH need. The macro has to stand outside
// the namespace.
Q_DECLARE_METATYPE(Fault)

class TestSafeConverter : public QObject
{
    Q_OBJECT

    FakeSettings settings;
    FakeObjects objects;
    // The parent object the converter demands; it refuses to start without one.
    QObject owner;

private slots:
    // Qt Test calls this before each test function and each data row. The fakes live as long as
    // the test object and StorageUtil keeps its state for the whole process, so without the reset
    // a remembered size or a faked free space would reach the next row.
    void init()
    {
        settings.failEncryptionUpdate = false;
        settings.duringUpdate = nullptr;
        settings.attempts.clear();
        settings.stored.clear();
        settings.localDirs.clear();
        settings.all.clear();
        StorageUtil::resetLocalSizeMemory();
        StorageUtil::setAvailableBytesProvider({});
    }

    // Runs after a failed test too. It drops the duringUpdate hook, whose captures refer to locals
    // of the test function that has just ended.
    void cleanup() { init(); }

    void convertsSafe_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::newRow("legacy mapping") << QStringLiteral("legacy");
        QTest::newRow("standard hex") << QStringLiteral("standard");
    }

    // Takes the two steps of a conversion one by one, so that the state can be read afterwards;
    // other tests go through convert().
    void convertsSafe()
    {
        QFETCH(QString, mapping);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, mapping, setting.localShadowDir());
        const auto expected = LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto shadowBefore = LegacySafe::snapshot(setting.localShadowDir());

        SafeDecrypter decrypter(settings, objects, &owner);
        SafeConverter::Options options;
        // The decrypter must use the mapping the builder wrote with, or the key text would not be
        // the same on both sides.
        options.mapping = mapping == QLatin1String("legacy") ? KeyTextMapping::Legacy
                                                             : KeyTextMapping::StandardHex;
        decrypter.setOptions(options);
        QVERIFY(decrypter.initialise(setting));
        // Counts the entries of the standard tree, files and folders alike. The leftover test
        // expects the same 7.
        QCOMPARE(decrypter.convertImplementation(setting), 7u);
        QCOMPARE(decrypter.state(), SafeConverter::FINISHED);

        QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
        // The temporary folder was moved into place, not copied, so nothing remains of it.
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("Safe_2"))));
        QVERIFY(!QFileInfo::exists(setting.localShadowDir()));
        // The encrypted original is only renamed. Equal snapshots show that its contents were not
        // touched.
        QCOMPARE(LegacySafe::snapshot(root.filePath(QStringLiteral(".Safe-encrypted.reverted"))),
            shadowBefore);
        QCOMPARE(settings.stored.size(), 1);
        // The stored setting is the plain one: encryption is 0, the key is gone and the id is
        // unchanged.
        QCOMPARE(int(settings.stored.first().encryption()), 0);
        QVERIFY(settings.stored.first().AESKey().isEmpty());
        QCOMPARE(settings.stored.first().settingId(), 7);
    }

    // A setting that is not encrypted is a mistake of the caller and raises an exception, unlike
    // the other refusals, which return 0.
    void convertRefusesPlainSetting()
    {
        QTemporaryDir root;
        SyncSetting setting = makeSetting(root.path());
        setting.setEncryptionAndGenerateKey(Crypto::ENCRYPTION_NONE);
        try {
            SafeConverter::convert(settings, objects, setting, &owner);
            QFAIL("converted a plain setting");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Only decrypting!"));
        }
    }

    void convertNeedsParentAndShadowFolder()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        // Has to be registered before the call. The test also fails if the expected warning never
        // comes.
        QTest::ignoreMessage(
            QtWarningMsg, "SafeConverter::initialise: safe folder missing, local readable:false");
        QCOMPARE(SafeConverter::convert(settings, objects, setting, &owner), 0u);

        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto before = LegacySafe::snapshot(root.path());
        // A QPointer turns null when its object is destroyed, so this is an owner that went away
        // before the conversion began.
        QPointer<QObject> gone;
        {
            QObject temporary;
            gone = &temporary;
        }
        QTest::ignoreMessage(QtWarningMsg, "SafeConverter::initialise: parent is null");
        QCOMPARE(SafeConverter::convert(settings, objects, setting, gone), 0u);
        // The refusal comes before any work: nothing changed on disk and the store was not even
        // asked.
        QCOMPARE(LegacySafe::snapshot(root.path()), before);
        QVERIFY(settings.attempts.isEmpty());
    }

    // The search tries the suffixes _2 to _99 and returns the first free one with a slash at the
    // end, whether or not the given path had one.
    void temporaryPathIsFreeSibling()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        QVERIFY(QDir().mkpath(setting.localShadowDir()));
        SafeDecrypter decrypter(settings, objects, &owner);
        const QString local = root.filePath(QStringLiteral("Safe"));
        QCOMPARE(decrypter.getTemporaryPath(local), local + QStringLiteral("_2/"));
        QCOMPARE(
            decrypter.getTemporaryPath(local + QLatin1Char('/')), local + QStringLiteral("_2/"));
        // "Safe_2" itself is free, but its shadow name is taken. Both have to be free, so the
        // search moves on to _3.
        QVERIFY(QDir().mkdir(root.filePath(QStringLiteral(".Safe_2-encrypted"))));
        QCOMPARE(decrypter.getTemporaryPath(local), local + QStringLiteral("_3/"));
        // Takes 3 to 99. With 2 still blocked by the shadow name, no candidate is left.
        for (int i = 3; i < 100; ++i)
            QVERIFY(QDir().mkdir(local + QStringLiteral("_%1").arg(i)));
        QCOMPARE(decrypter.getTemporaryPath(local), QString());
    }

    // The folder itself counts as one: top, sub, a and b make 4. The .DS_Store and "Icon\r"
    // directly in it are skipped.
    void countsElements()
    {
        QTemporaryDir root;
        const QString top = root.filePath(QStringLiteral("top"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/sub")));
        for (const QString& name : { QStringLiteral("a"), QStringLiteral("b"),
                 QStringLiteral(".DS_Store"), QStringLiteral("Icon\r") }) {
            QFile f(top + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        SafeDecrypter decrypter(settings, objects, &owner);
        QCOMPARE(decrypter.countElements(top), 4u);
        // "Icon\r" is skipped only at the top level; in a subfolder it is an ordinary file and
        // raises the count to 5.
        QFile icon(top + QStringLiteral("/sub/Icon\r"));
        QVERIFY(icon.open(QIODevice::WriteOnly));
        QCOMPARE(decrypter.countElements(top), 5u);
        // A missing folder still counts as one.
        QCOMPARE(decrypter.countElements(root.filePath(QStringLiteral("missing"))), 1u);
    }

    // The copy must follow the same skipping rules as the count and must also take hidden files,
    // empty files and nested folders.
    void copyingWalkCopiesTreeWithoutSkippedNames()
    {
        QTemporaryDir root;
        const QString source = root.filePath(QStringLiteral("source"));
        const QString target = root.filePath(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sub/deeper")));
        QVERIFY(QDir().mkdir(target));
        const QMap<QString, QByteArray> files { { QStringLiteral("a"),
                                                    LegacySafe::pattern(5000, 1) },
            { QStringLiteral(".hidden"), QByteArray("h") },
            { QStringLiteral("sub/b"), LegacySafe::pattern(10, 2) },
            { QStringLiteral("sub/Icon\r"), QByteArray() },
            { QStringLiteral("sub/deeper/c"), QByteArray() } };
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile f(source + QLatin1Char('/') + it.key());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(it.value());
        }
        // One "Icon\r" at the top and one .DS_Store further down; neither may arrive in the
        // target.
        for (const QString& skipped :
            { QStringLiteral("Icon\r"), QStringLiteral("sub/.DS_Store") }) {
            QFile f(source + QLatin1Char('/') + skipped);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        SafeDecrypter decrypter(settings, objects, &owner);
        // Five files and two folders make 7. Here the source folder itself is not counted, unlike
        // in countElements().
        QCOMPARE(
            decrypter.copyElements_r(source, target + QLatin1Char('/'), QDir::AllEntries, 0, false),
            7u);
        // plainTree() lists folders as well, with "<dir>" in place of contents, so they are added
        // to the expected map.
        auto expected = files;
        expected.insert(QStringLiteral("sub"), QByteArray("<dir>"));
        expected.insert(QStringLiteral("sub/deeper"), QByteArray("<dir>"));
        QCOMPARE(LegacySafe::plainTree(target), expected);
    }

    void failedConversionLosesNothing_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("failing store") << Fault::FailingStore;
        QTest::newRow("failing store, move back fails") << Fault::FailingStoreAndMoveBack;
        QTest::newRow("disk full, remembered size") << Fault::DiskFullRemembered;
        QTest::newRow("disk full, size unknown") << Fault::DiskFullMeasured;
        QTest::newRow("stray entry") << Fault::StrayEntry;
        QTest::newRow("wrong key") << Fault::WrongKey;
        QTest::newRow("existing local folder") << Fault::ExistingLocalFolder;
        QTest::newRow("short read") << Fault::ShortRead;
        QTest::newRow("no free temporary name") << Fault::NoFreeTemporaryName;
    }

    // All rows follow one pattern: arrange the fault, take a snapshot of the whole root, convert,
    // and compare. A result of 0 and an empty stored list mean that the safe still counts as
    // encrypted.
    void failedConversionLosesNothing()
    {
        QFETCH(Fault, fault);
        QTemporaryDir root;
        SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        const auto expected = LegacySafe::addStandardTree(builder);
        LegacySafe::FaultyOperations ops;
        switch (fault) {
        case Fault::FailingStore:
            settings.failEncryptionUpdate = true;
            break;
        case Fault::FailingStoreAndMoveBack:
            settings.failEncryptionUpdate = true;
            // Refuses only renames that start at the local folder, so the plain tree can be moved
            // in but not back out. cleanPath() drops a trailing slash, which lets both spellings
            // match.
            ops.failRename = [&](const QString& from, const QString&) {
                return QDir::cleanPath(from) == QDir::cleanPath(setting.localDir());
            };
            break;
        case Fault::DiskFullRemembered:
            // 5,000,000 bytes remembered for setting 7 against 104,000,000 free would leave
            // 99,000,000, which the check takes as too little because it keeps a reserve.
            StorageUtil::setLocalSize(7, 5000000);
            StorageUtil::setAvailableBytesProvider([](const QString&) { return 104000000; });
            QTest::ignoreMessage(QtWarningMsg,
                "SafeConverter::recover CHECK_DISK_SPACE SafeConverter::checkDiskSpace not enough "
                "disk space to allocate 5000000 bytes");
            break;
        case Fault::DiskFullMeasured:
            // Nothing remembered: the shadow folder's 72 kB do not fit in 50 kB.
            StorageUtil::setAvailableBytesProvider(
                [](const QString&) { return StorageUtil::RESERVE_BYTES + 50000; });
            break;
        case Fault::StrayEntry:
            // An extra entry in the shadow tree that has no counterpart in the expected plain
            // tree. The conversion has to give up instead of setting it aside unnoticed.
            builder.raw(QStringLiteral("6/08"), "copy");
            break;
        case Fault::ShortRead:
            // Reads of the shadow file whose path ends in /1/2 stop after 1032 bytes. A plain file
            // cut short in this way must never be taken for a complete one.
            ops.shortReadSuffix = QStringLiteral("/1/2");
            ops.shortReadLimit = 8 + 1024;
            break;
        // The three remaining faults are arranged below, once the builder has written the shadow
        // folder.
        default:
            break;
        }
        QVERIFY(builder.write());
        // The folder is empty, yet the conversion must neither fill nor replace it.
        if (fault == Fault::ExistingLocalFolder)
            QVERIFY(QDir().mkdir(setting.localDir()));
        if (fault == Fault::NoFreeTemporaryName) {
            // Occupies Safe_2 to Safe_99, all 98 names the search would try.
            for (int i = 2; i < 100; ++i)
                QVERIFY(QDir().mkdir(root.filePath(QStringLiteral("Safe_%1").arg(i))));
        }
        // Flips one bit of byte 9 in the setting's key only. The shadow folder was written with
        // the unchanged key, so it cannot be decrypted.
        if (fault == Fault::WrongKey) {
            QByteArray other = Key;
            other[9] = char(other[9] ^ 4);
            setting.setAESKey(other);
        }
        // Taken after the whole setup, so the obstacles created above have to survive as well.
        const auto before = LegacySafe::snapshot(root.path());

        SafeConverter::Options options;
        // The options hold a pointer, so ops has to outlive the conversion.
        options.fileOperations = &ops;
        QCOMPARE(SafeConverter::convert(settings, objects, setting, &owner, options), 0u);
        QVERIFY(settings.stored.isEmpty());
        if (fault == Fault::FailingStoreAndMoveBack) {
            // The plain tree cannot go back: it stays in place, the shadow folder complete.
            auto after = LegacySafe::snapshot(root.path());
            QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
            // Checks one direction only: each earlier entry is still there unchanged, while the
            // plain tree may come on top.
            for (auto it = before.cbegin(); it != before.cend(); ++it)
                QCOMPARE(after.value(it.key()), it.value());
            return;
        }
        // Equality of the whole root covers everything at once: no temporary folder, no plain
        // tree, and the shadow folder under its old name.
        QCOMPARE(LegacySafe::snapshot(root.path()), before);
    }

    // "Safe" stands for a conversion stopped after the move into place, "Safe_2" for one stopped
    // before it. The last column says whether the leftover may be deleted and the conversion then
    // succeeds as usual.
    void leftoverOfInterruptedConversion_data()
    {
        QTest::addColumn<QString>("folder"); // where the interrupted conversion wrote
        QTest::addColumn<QString>("change"); // what became of its plain tree since
        QTest::addColumn<bool>("removed");
        QTest::newRow("whole, in place")
            << QStringLiteral("Safe") << QStringLiteral("none") << true;
        QTest::newRow("cut short, in place")
            << QStringLiteral("Safe") << QStringLiteral("cut short") << true;
        QTest::newRow("cut short, in the temporary folder")
            << QStringLiteral("Safe_2") << QStringLiteral("cut short") << true;
        QTest::newRow("a file edited, in place")
            << QStringLiteral("Safe") << QStringLiteral("edited") << false;
        QTest::newRow("a file longer, in the temporary folder")
            << QStringLiteral("Safe_2") << QStringLiteral("longer") << false;
        QTest::newRow("a file of another, in place")
            << QStringLiteral("Safe") << QStringLiteral("another file") << false;
        QTest::newRow("a file where a folder was, in the temporary folder")
            << QStringLiteral("Safe_2") << QStringLiteral("file for folder") << false;
        QTest::newRow("whole, in a folder another setting syncs")
            << QStringLiteral("Safe_2") << QStringLiteral("synced") << false;
    }

    // A killed conversion's plain tree goes only where the shadow folder holds all of it: every
    // entry decodes from it, every file is its decrypted original or a first part of it.
    // Anything else keeps the whole folder as it is.
    void leftoverOfInterruptedConversion()
    {
        QFETCH(QString, folder);
        QFETCH(QString, change);
        QFETCH(bool, removed);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        const auto expected = LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto shadowBefore = LegacySafe::snapshot(setting.localShadowDir());
        const QString left = root.filePath(folder);
        // The map is sorted by path, so "docs" comes before "docs/report.txt" and each folder
        // exists before its files are written.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QString path = left + QLatin1Char('/') + it.key();
            if (it.value() == "<dir>") {
                QVERIFY(QDir().mkpath(path));
                continue;
            }
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray bytes = it.value();
            // 30000 bytes of the photo and none of the report: both are first parts of their
            // originals, as a stopped write leaves them.
            if (change == QLatin1String("cut short") && it.key() == QLatin1String("photo.bin"))
                bytes.truncate(30000);
            if (change == QLatin1String("cut short")
                && it.key() == QLatin1String("docs/report.txt"))
                bytes.clear();
            // One flipped bit at the same length, so comparing sizes would not notice it. Only the
            // contents tell that this file was edited.
            if (change == QLatin1String("edited") && it.key() == QLatin1String("photo.bin"))
                bytes[40000] = char(bytes.at(40000) ^ 1);
            // The file starts with the whole original but has one byte more, which the shadow
            // folder could not give back.
            if (change == QLatin1String("longer") && it.key() == QLatin1String("docs/report.txt"))
                bytes += 'x';
            QCOMPARE(f.write(bytes), bytes.size());
        }
        // Entries that are missing do no harm, since the shadow folder still has them.
        if (change == QLatin1String("cut short"))
            QVERIFY(QDir(left + QStringLiteral("/sub")).removeRecursively());
        // A file with no encrypted counterpart would be lost for good if the folder were removed.
        if (change == QLatin1String("another file")) {
            QFile mine(left + QStringLiteral("/docs/mine.txt"));
            QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
        }
        // The name is known to the shadow folder, but as a folder. The type has to match too, or
        // this file would be deleted.
        if (change == QLatin1String("file for folder")) {
            const QString deeper = left + QStringLiteral("/sub/deeper");
            QVERIFY(QDir(deeper).removeRecursively());
            QFile mine(deeper);
            QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
        }
        // The tree itself is intact, and only the setting with id 8 protects it. Its path ends in
        // a slash, which must not hide the match.
        if (change == QLatin1String("synced")) {
            SyncSetting other = SyncSetting::create(8);
            other.setLocalDir(left + QLatin1Char('/'));
            settings.all = { setting, other };
        }
        const auto leftBefore = LegacySafe::snapshot(left);

        const unsigned int converted = SafeConverter::convert(settings, objects, setting, &owner);
        // The leftover was cleared first and the same call then converted normally, with the usual
        // end state.
        if (removed) {
            QCOMPARE(converted, 7u);
            QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
            QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("Safe_2"))));
            QCOMPARE(
                LegacySafe::snapshot(root.filePath(QStringLiteral(".Safe-encrypted.reverted"))),
                shadowBefore);
            return;
        }
        // Holds for every kept leftover, even where the conversion itself goes on: one foreign
        // entry protects the whole folder.
        QCOMPARE(LegacySafe::snapshot(left), leftBefore);
        if (folder == QLatin1String("Safe")) {
            // The local folder is taken: nothing is converted.
            QCOMPARE(converted, 0u);
            QVERIFY(settings.stored.isEmpty());
            QCOMPARE(LegacySafe::snapshot(setting.localShadowDir()), shadowBefore);
        } else {
            // A kept Safe_2 only occupies one temporary name. The conversion takes another and
            // still finishes in Safe.
            QCOMPARE(converted, 7u);
            QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
        }
    }

    void recoveryKeepsOnlyCopy()
    {
        // The shadow folder disappears (another process) while the store fails: the plain
        // tree is then the only copy and stays where it is.
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        const auto expected = LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        settings.failEncryptionUpdate = true;
        // Deletes the shadow folder just before the store refuses. Undoing the conversion as usual
        // would now destroy the last copy of the data.
        settings.duringUpdate
            = [&] { QVERIFY(QDir(setting.localShadowDir()).removeRecursively()); };
        QCOMPARE(SafeConverter::convert(settings, objects, setting, &owner), 0u);
        QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
    }

    // Recovery may remove only a temporary folder that this conversion created, not one that
    // merely has the chosen name.
    void racingTemporaryFolderIsNotRemoved()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto before = LegacySafe::snapshot(root.path());
        const QString temp = root.filePath(QStringLiteral("Safe_2"));
        LegacySafe::FaultyOperations ops;
        // Another process takes the free name between the search and the create.
        ops.failMakeDir = [&](const QString& path) {
            // Other folders are created normally; only the chosen temporary name is lost to the
            // race.
            if (path != temp)
                return false;
            QDir().mkdir(temp);
            QFile f(temp + QStringLiteral("/theirs"));
            f.open(QIODevice::WriteOnly);
            f.write("not ours");
            // Reports the create as failed although the folder now exists, just as a real mkdir
            // does when the name is already taken.
            return true;
        };
        SafeConverter::Options options;
        options.fileOperations = &ops;
        QCOMPARE(SafeConverter::convert(settings, objects, setting, &owner, options), 0u);
        auto after = LegacySafe::snapshot(root.path());
        QVERIFY(after.contains(QStringLiteral("Safe_2/theirs")));
        // Without the two entries of the other process, the root must equal its state before the
        // call.
        after.remove(QStringLiteral("Safe_2"));
        after.remove(QStringLiteral("Safe_2/theirs"));
        QCOMPARE(after, before);
    }

    // What makes a written plain tree durable: one sync of its file system where that writes
    // out everything, else an fsync of each file and folder and of the folder holding it. Each
    // row syncs a tree in a child whose syncs below it fail as asked (the preloaded library
    // syncfault), with the file system taken as synced as a whole or not.
    void syncTreeAnswersWhatTheSyncsAnswer_data() { SyncFault::addOutcomeRows(); }

    // The faults are loaded into a child process, so the syncs of this test process stay
    // unaffected.
    void syncTreeAnswersWhatTheSyncsAnswer()
    {
        QFETCH(bool, whole);
        QFETCH(QString, folders);
        QFETCH(QString, files);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("plain"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
        QFile file(tree + QStringLiteral("/sub/a.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("a") == 1);
        // Closing flushes Qt's buffer, so the child finds the complete file.
        file.close();
        // the folder holding the tree is synced too: the faults reach it
        const ChildRun::Result child
            = ChildRun::run({ SyncTreeFlag, tree, whole ? "whole" : "each" },
                SyncFault::environment(dir.path(), folders, files));
        QVERIFY2(!child.killed && child.exitCode == 0, qPrintable(child.output));
        // Only the last line is compared, so anything printed earlier does not disturb the result.
        QCOMPARE(child.output.trimmed().section(QLatin1Char('\n'), -1),
            QStringLiteral("syncTree %1").arg(error));
    }
};

// The program plays two roles. With the flag, a tree and a mode it is the child of the sync test
// and leaves before any Qt application exists; otherwise it runs the tests.
int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], SyncTreeFlag) == 0) {
        // the child: syncTree of argv[2], its file system synced as a whole or not (argv[3])
        const bool whole = std::strcmp(argv[3], "whole") == 0;
        // Replaces the question about the real file system with a fixed answer, so both ways of
        // syncing can be tested on any machine.
        FileUtil::setSyncsWholeFileSystem([whole](int) { return whole; });
        std::printf("syncTree %d\n", TreeSyncer::syncTree(QFile::decodeName(argv[2])));
        // The sync's result travels in the printed line. The exit code only says that the child
        // got this far, which the parent checks separately.
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestSafeConverter test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_safeconverter.moc"
