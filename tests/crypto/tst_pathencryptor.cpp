// The name table and the revert of locally encrypted safe folders, against folders written by
// an independent writer (Python's cryptography) under both key-text mappings. Every failure
// must leave the folders as they were: no file lost, nothing written outside.

#include "crypto/crypto.h"
#include "crypto/pathencryptor.h"
#include "crypto/randomnumbergenerator.h"
#include "legacysafefixture.h"
#include "model/syncsetting.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using halvard::daemon::KeyTextMapping;

namespace {

// The key is 32 bytes long, so other[31] in the wrong-key case is its last byte and Key.left(16)
// gives the half used for kind 1. The tests for a wrong key flip one bit of a copy, which keeps
// the length valid and leaves only the value wrong.
const QByteArray Key
    = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");

// Puts the plain folder at root/Safe, which makes the shadow folder root/.Safe-encrypted. The
// tests spell out both names (writeOversizedTable and the check of the folder set aside), so a
// change of "Safe" here has to be carried over there.
SyncSetting makeSetting(const QString& root, const QByteArray& key = Key,
    Crypto::Encryption kind = Crypto::ENCRYPTION_AES256_GCM)
{
    SyncSetting setting = SyncSetting::create(7);
    setting.setLocalDir(root + QStringLiteral("/Safe"));
    setting.setEncryption(kind);
    setting.setAESKey(key);
    return setting;
}

// One value for each row of failedRevertLosesNothing. That test applies a fault at one of four
// points: in the key and kind before the folder is written, in the writer's records and files, in
// the file operations, or on disk after the writing. A new value needs a row and a place at the
// right point; without the latter it ends in the default branch and the revert simply succeeds,
// which fails the test.
enum class Fault {
    UnknownNumber,
    LeadingZero,
    NumberWithSuffix,
    NumberBeyond32Bits,
    StrayLink,
    EmptyName,
    DotName,
    DotDotName,
    EscapingName,
    AbsoluteName,
    SlashName,
    DuplicateFiles,
    DuplicateFolderAndFile,
    WrongKey,
    TamperedChecksum,
    ExistingLocalFolder,
    TargetNotEmpty,
    UnwritableTarget,
    FullDisk,
    ShortRead,
    RenameIntoPlaceFails,
    KindOneContentKey,
};

} // namespace

// Lets Fault be a column type for addColumn and QFETCH. The macro specialises a template of Qt's
// global namespace, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

class TestPathEncryptor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The oversized tables of the clean-up tests are written once per mapping.
        for (const QString& mapping : { QStringLiteral("legacy"), QStringLiteral("standard") }) {
            // Each mapping gets a parent folder of its own, such as tables/legacy with
            // .Safe-encrypted inside, and writeOversizedTable builds the same path again when it
            // copies the table out.
            SyncSetting setting = makeSetting(tables.path() + QLatin1Char('/') + mapping);
            QVERIFY(QDir().mkpath(tables.path() + QLatin1Char('/') + mapping));
            LegacySafe::Builder builder(Key, mapping, setting.localShadowDir());
            // The 18,200 padding names of 500 characters make 9,100,000 bytes of names. A record
            // takes 52 bytes more than its name (57 for a 5-byte one, see encodedNamesRoundTrip),
            // which gives 18,200 * 552 = 10,046,400 bytes, just above the 10,000,001 that
            // cleanupCompactsToNamesInUse asks for. Fewer or shorter names would leave the table
            // too small to be compacted.
            builder.record(1, QStringLiteral("docs"))
                .record(2, QStringLiteral("report.txt"))
                .record(3, QStringLiteral("photo.bin"))
                .pad(18200, 500);
            QVERIFY(builder.write());
        }
    }

    void numberNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("number");
        QTest::newRow("3") << "3" << true;
        QTest::newRow("0") << "0" << true;
        // This is 2^32 - 1, the highest number a record can carry; the row "beyond 32 bits" is the
        // one right after it.
        QTest::newRow("max") << "4294967295" << true;
        QTest::newRow("leading zero") << "03" << false;
        QTest::newRow("copy suffix") << "3 copy" << false;
        QTest::newRow("beyond 32 bits") << "4294967296" << false;
        // 4294967299 is 2^32 + 3: a parser that cuts the value to 32 bits would read it as 3 and
        // take the entry for another one's number.
        QTest::newRow("wraps to 3") << "4294967299" << false;
        QTest::newRow("sign") << "+3" << false;
        QTest::newRow("blank") << " 3" << false;
        QTest::newRow("empty") << "" << false;
        // The table lies among the numbered entries of the shadow folder, so its own name must not
        // pass for a number.
        QTest::newRow("name table") << ".iv_list" << false;
    }

    void numberNames()
    {
        QFETCH(QString, text);
        QFETCH(bool, number);
        QCOMPARE(PathEncryptor::isNumberName(text), number);
    }

    // Loading and decoding treat a repeated number differently: loadNameEncryptionData returns
    // each record as it stands, while decodeOne answers with the last one written. The table can
    // therefore be appended to without rewriting earlier records.
    void decodesNamesOfTheTable()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        builder.record(1, QStringLiteral("first"))
            .record(2, QStringLiteral("old"))
            .record(2, QStringLiteral("new"));
        QVERIFY(builder.write());
        PathEncryptor encryptor(setting);
        // Both records of number 2 are counted here, although only "new" can be decoded below.
        QCOMPARE(encryptor.loadNameEncryptionData().size(), 3);
        encryptor.readNameTable();
        QCOMPARE(encryptor.decodeOne(QStringLiteral("1")), QStringLiteral("first"));
        QCOMPARE(encryptor.decodeOne(QStringLiteral("2")), QStringLiteral("new"));
        // A try block and not the macro used below, because the text of the exception is compared
        // too, with the number that was not found.
        try {
            encryptor.decodeOne(QStringLiteral("9"));
            QFAIL("unknown number decoded");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                QStringLiteral("PathEncryptor::decodeOne: Failed to find: 9"));
        }
        // A name that is no number gives invalid_argument, a number without a record
        // runtime_error. The first derives from logic_error, so a handler for runtime_error does
        // not catch it; callers have to tell the two cases apart.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument, encryptor.decodeOne(QStringLiteral(".DS_Store")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, encryptor.decodeOne(QStringLiteral("01")));
    }

    // Reading a table with the wrong key raises nothing: readNameTable returns normally and the
    // mismatch only shows when a name is decoded. Code that needs to know whether the key fits
    // must decode a name, not just load the table.
    void wrongKeyIsDetectedByTheChecksum()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        builder.record(1, QStringLiteral("first"));
        QVERIFY(builder.write());
        QByteArray other = Key;
        other[0] = char(other[0] ^ 1);
        const SyncSetting wrong = makeSetting(root.path(), other);
        PathEncryptor encryptor(wrong);
        encryptor.readNameTable();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, encryptor.decodeOne(QStringLiteral("1")));
    }

    void encodedNamesRoundTrip()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        QVERIFY(QDir().mkpath(setting.localShadowDir()));
        {
            PathEncryptor encryptor(setting);
            QCOMPARE(encryptor.encodeOne(QStringLiteral("hello")), QStringLiteral("1"));
            // The second call finds the name already encoded and returns its number without
            // another record; otherwise "world" would get 3 and the table would hold 171 bytes in
            // place of 114.
            QCOMPARE(encryptor.encodeOne(QStringLiteral("hello")), QStringLiteral("1"));
            QCOMPARE(encryptor.encodeOne(QStringLiteral("world")), QStringLiteral("2"));
        }
        // Written into the shadow folder's table, one 57-byte record per 5-byte name.
        QCOMPARE(QFileInfo(setting.localShadowDir() + PathEncryptor::namesIVsFile).size(), 114);
        // A second object has nothing in memory from the first, so what it decodes can only come
        // from the table on disk.
        PathEncryptor reader(setting);
        reader.readNameTable();
        QCOMPARE(reader.decodeOne(QStringLiteral("2")), QStringLiteral("world"));
    }

    // A name whose encoding fails (no random IV, or its record cannot be appended to the
    // table) is recorded nowhere: encoding it again gives it the next number, with its record.
    void failedEncodingRecordsNothing_data()
    {
        QTest::addColumn<bool>("randomFails");
        QTest::newRow("the random source fails") << true;
        QTest::newRow("the append fails") << false;
    }
    void failedEncodingRecordsNothing()
    {
        QFETCH(bool, randomFails);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        QVERIFY(QDir().mkpath(setting.localShadowDir()));
        const QString table = setting.localShadowDir() + PathEncryptor::namesIVsFile;
        const QString aside = table + QStringLiteral(".aside");
        PathEncryptor encryptor(setting);
        QCOMPARE(encryptor.encodeOne(QStringLiteral("first")), QStringLiteral("1"));
        {
            // The fault lasts for one call.
            const auto undo = qScopeGuard([&] {
                RandomNumberGenerator::setFailForTesting(false);
                if (QFileInfo(table).isDir())
                    QDir().rmdir(table);
                // When the random source was the fault, nothing was moved to aside; the rename
                // then finds no source, fails, and leaves the table as it is.
                QFile::rename(aside, table);
            });
            if (randomFails)
                RandomNumberGenerator::setFailForTesting(true);
            else // a folder where the table is: nothing can be appended
                QVERIFY(QFile::rename(table, aside) && QDir().mkdir(table));
            QVERIFY_THROWS_EXCEPTION(
                std::runtime_error, encryptor.encodeOne(QStringLiteral("hello")));
        }
        // Only the record of "first" is there, so the failed call left no partial bytes behind. A
        // partial record would shift every record appended after it.
        QCOMPARE(QFileInfo(table).size(), 57);
        // The number is 2 and not 3: the failed attempt used up no number. The repeated call then
        // shows that the name is remembered from the successful attempt on.
        QCOMPARE(encryptor.encodeOne(QStringLiteral("hello")), QStringLiteral("2"));
        QCOMPARE(encryptor.encodeOne(QStringLiteral("hello")), QStringLiteral("2"));
        QCOMPARE(QFileInfo(table).size(), 114);
        PathEncryptor reader(setting);
        reader.readNameTable();
        QCOMPARE(reader.decodeOne(QStringLiteral("1")), QStringLiteral("first"));
        QCOMPARE(reader.decodeOne(QStringLiteral("2")), QStringLiteral("hello"));
    }

    void truncatedRecordIsDropped()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        builder.record(1, QStringLiteral("first")).record(2, QStringLiteral("second"));
        QVERIFY(builder.write());
        const QString table = setting.localShadowDir() + PathEncryptor::namesIVsFile;
        // One byte less leaves the second record incomplete, as an interrupted append would. The
        // first record must still load, since a broken tail is no reason to give up the names
        // before it.
        QVERIFY(QFile::resize(table, QFileInfo(table).size() - 1));
        PathEncryptor encryptor(setting);
        QCOMPARE(encryptor.loadNameEncryptionData().size(), 1);
    }

    void splitsPaths()
    {
        // Leading, doubled and trailing slashes yield no empty parts, so a path splits the same
        // way however it was joined.
        QCOMPARE(PathEncryptor::splitPath(QStringLiteral("//a//b/c/")),
            QList<QString>({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
        QVERIFY(PathEncryptor::splitPath(QString()).isEmpty());
    }

    void revertsFolder_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::newRow("legacy mapping") << QStringLiteral("legacy");
        QTest::newRow("standard hex") << QStringLiteral("standard");
    }

    void revertsFolder()
    {
        QFETCH(QString, mapping);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, mapping, setting.localShadowDir());
        const auto expected = LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto shadowBefore = LegacySafe::snapshot(setting.localShadowDir());

        // The mapping has to match the one the writer used.
        PathEncryptor encryptor(setting,
            mapping == QLatin1String("legacy") ? KeyTextMapping::Legacy
                                               : KeyTextMapping::StandardHex);
        // The tree is first built in Safe_2 and then renamed to the local folder, which is why
        // Safe_2 must be gone after a success.
        QVERIFY(encryptor.revert(root.filePath(QStringLiteral("Safe_2"))));
        QCOMPARE(LegacySafe::plainTree(setting.localDir()), expected);
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("Safe_2"))));
        QCOMPARE(encryptor.foundCount(), 8u);
        // No encrypted original is removed by the revert.
        QCOMPARE(LegacySafe::snapshot(setting.localShadowDir()), shadowBefore);

        QString aside;
        // A separate step, taken only after revert has returned true: the revert leaves the
        // encrypted folder in place, and this renames it, contents unchanged, to a name next to
        // the plain folder.
        QVERIFY(encryptor.setShadowFolderAside(&aside));
        QCOMPARE(aside, root.filePath(QStringLiteral(".Safe-encrypted.reverted")));
        QVERIFY(!QFileInfo::exists(setting.localShadowDir()));
        QCOMPARE(LegacySafe::snapshot(aside), shadowBefore);
    }

    // Files that desktop systems drop into folders have no record in the table. The revert has to
    // pass over them before it decodes names, because decodeOne throws on ".DS_Store". Other names
    // that are no numbers, such as "20 copy", make the revert fail instead.
    void revertsFolderWithOnlySkippedNames()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        builder.raw(QStringLiteral(".DS_Store"), "x").raw(QStringLiteral("Icon\r"), "");
        QVERIFY(builder.write());
        PathEncryptor encryptor(setting);
        QVERIFY(encryptor.revert(root.filePath(QStringLiteral("tmp"))));
        QVERIFY(QFileInfo(setting.localDir()).isDir());
        // The filter includes hidden entries because QDir::isEmpty leaves them out by default, and
        // a .DS_Store carried over would go unnoticed.
        QVERIFY(QDir(setting.localDir())
                    .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void decryptFileNeverWritesOverAFile()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        builder.fileOnly(QStringLiteral("1"), LegacySafe::pattern(3000, 9));
        QVERIFY(builder.write());
        const QString existing = root.filePath(QStringLiteral("existing"));
        QFile f(existing);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
        f.close();
        PathEncryptor encryptor(setting);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
            encryptor.decryptFile(
                setting.localShadowDir() + QStringLiteral("1"), setting, existing));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep me"));
        f.close();
        const QString fresh = root.filePath(QStringLiteral("fresh"));
        // The same source decrypts to a new path, which shows that the exception above came from
        // the existing file and not from the key or the content.
        encryptor.decryptFile(setting.localShadowDir() + QStringLiteral("1"), setting, fresh);
        QCOMPARE(LegacySafe::plainTree(root.path()).value(QStringLiteral("fresh")),
            LegacySafe::pattern(3000, 9));
    }

    void failedRevertLosesNothing_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("unknown number") << Fault::UnknownNumber;
        QTest::newRow("leading zero") << Fault::LeadingZero;
        QTest::newRow("number with suffix") << Fault::NumberWithSuffix;
        QTest::newRow("number beyond 32 bits") << Fault::NumberBeyond32Bits;
        QTest::newRow("stray link") << Fault::StrayLink;
        QTest::newRow("empty name") << Fault::EmptyName;
        QTest::newRow("dot") << Fault::DotName;
        QTest::newRow("dot dot") << Fault::DotDotName;
        QTest::newRow("escaping name") << Fault::EscapingName;
        QTest::newRow("absolute name") << Fault::AbsoluteName;
        QTest::newRow("name with slash") << Fault::SlashName;
        QTest::newRow("two files, one name") << Fault::DuplicateFiles;
        QTest::newRow("folder and file, one name") << Fault::DuplicateFolderAndFile;
        QTest::newRow("wrong key") << Fault::WrongKey;
        QTest::newRow("tampered checksum") << Fault::TamperedChecksum;
        QTest::newRow("existing empty local folder") << Fault::ExistingLocalFolder;
        QTest::newRow("target not empty") << Fault::TargetNotEmpty;
        QTest::newRow("unwritable target") << Fault::UnwritableTarget;
        QTest::newRow("full disk") << Fault::FullDisk;
        QTest::newRow("short read") << Fault::ShortRead;
        QTest::newRow("rename into place fails") << Fault::RenameIntoPlaceFails;
        QTest::newRow("kind 1 content key") << Fault::KindOneContentKey;
    }

    void failedRevertLosesNothing()
    {
        QFETCH(Fault, fault);
        QTemporaryDir root;
        QByteArray key = Key;
        Crypto::Encryption kind = Crypto::ENCRYPTION_AES256_GCM;
        // The kind and the shorter key are chosen before the setting is made, since it is const
        // and the writer takes its paths from it.
        if (fault == Fault::KindOneContentKey) {
            key = Key.left(16);
            kind = Crypto::ENCRYPTION_KIND_1;
        }
        const SyncSetting setting = makeSetting(root.path(), key, kind);
        // The writer's name key for kind 1 is the 16-byte key twice.
        LegacySafe::Builder builder(fault == Fault::KindOneContentKey ? key + key : key,
            QStringLiteral("legacy"), setting.localShadowDir());
        LegacySafe::addStandardTree(builder);
        LegacySafe::FaultyOperations ops;
        const QString target = root.filePath(QStringLiteral("Safe_2"));
        const QString outside = root.filePath(QStringLiteral("escape"));
        switch (fault) {
        case Fault::UnknownNumber:
            builder.fileOnly(QStringLiteral("9"), "no record");
            break;
        // Number 20 has a valid record in this and the next two cases, so what must stop the
        // revert is the spelling of the file name, not a missing record.
        case Fault::LeadingZero:
            // Read leniently, these would decode to a name of their own and be written.
            builder.record(20, QStringLiteral("extra")).fileOnly(QStringLiteral("020"), "x");
            break;
        case Fault::NumberWithSuffix:
            builder.record(20, QStringLiteral("extra")).fileOnly(QStringLiteral("20 copy"), "x");
            break;
        case Fault::NumberBeyond32Bits:
            // 4294967316 - 4294967296 = 20, so a cut to 32 bits would find the record of number
            // 20.
            builder.record(20, QStringLiteral("extra"))
                .fileOnly(QStringLiteral("4294967316"), "x"); // wraps to 20
            break;
        case Fault::StrayLink:
            break;
        case Fault::EmptyName:
            builder.file(QStringLiteral("20"), 20, QString(), "e");
            break;
        case Fault::DotName:
            builder.file(QStringLiteral("20"), 20, QStringLiteral("."), "e");
            break;
        case Fault::DotDotName:
            // Placed inside folder 6, ".." leads back to the target itself and not out of it. The
            // check on the outside path could not notice that; the name has to be refused for what
            // it is.
            builder.dir(QStringLiteral("6/20"), 20, QStringLiteral(".."));
            break;
        case Fault::EscapingName:
            // Joined to Safe_2, "../escape" is root/escape, the path held in outside; the next
            // case names the same path absolutely. Both are checked at the end by its absence.
            builder.file(QStringLiteral("20"), 20, QStringLiteral("../escape"), "e");
            break;
        case Fault::AbsoluteName:
            builder.file(QStringLiteral("20"), 20, outside, "e");
            break;
        case Fault::SlashName:
            // This would stay within the target, in the tree's own folder sub, but one record
            // stands for one path component, so a slash is refused wherever it leads.
            builder.file(QStringLiteral("20"), 20, QStringLiteral("sub/x"), "e");
            break;
        case Fault::DuplicateFiles:
            builder.file(QStringLiteral("20"), 20, QStringLiteral("photo.bin"), "other");
            break;
        case Fault::DuplicateFolderAndFile:
            builder.file(QStringLiteral("20"), 20, QStringLiteral("sub"), "other");
            break;
        case Fault::TamperedChecksum:
            // The last record of a number is the one decoded, so this one, with its checksum
            // spoilt, takes the place of any earlier record of number 4.
            builder.record(4, QStringLiteral("photo.bin"), false);
            break;
        case Fault::UnwritableTarget:
            // From here on the encrypted folder is intact and the operations handed to the
            // encryptor fail instead, after part of the work may be done. These cases test the
            // removal of what was already written.
            ops.failCreateFrom = 2;
            break;
        case Fault::FullDisk:
            ops.diskLimit = 3000;
            break;
        case Fault::ShortRead:
            ops.shortReadSuffix = QStringLiteral("/4");
            ops.shortReadLimit = 8 + 5000;
            break;
        case Fault::RenameIntoPlaceFails:
            // Only the rename onto the local folder fails. By then the whole plain tree stands in
            // the target, and the revert must take it away again for the snapshots to agree.
            ops.failRename
                = [&](const QString&, const QString& to) { return to == setting.localDir(); };
            break;
        default:
            break;
        }
        QVERIFY(builder.write());
        // Made after the writer has created the shadow folder. The link has a valid number for a
        // name and points to the root, which contains the shadow folder itself, so following it
        // would lead out of the folder and round in a circle.
        if (fault == Fault::StrayLink)
            QVERIFY(QFile::link(root.path(), setting.localShadowDir() + QStringLiteral("21")));
        // Even an empty folder must stop the revert. A plain POSIX rename of a folder silently
        // replaces an empty one, so the rename alone does not guard against this.
        if (fault == Fault::ExistingLocalFolder)
            QVERIFY(QDir().mkdir(setting.localDir()));
        // The file has a name that the tree uses too. It must survive, so a failed revert may not
        // clear a target that it found already filled.
        if (fault == Fault::TargetNotEmpty) {
            QVERIFY(QDir().mkdir(target));
            QFile f(target + QStringLiteral("/photo.bin"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("someone else's");
        }
        // Taken after the whole setup, so that it includes the link, the existing folder or the
        // foreign file of the cases above, and over the root, so that it covers shadow, local and
        // target folders at once.
        const auto before = LegacySafe::snapshot(root.path());

        // The folder was written with the right key; only the encryptor is given the changed one.
        SyncSetting used = setting;
        if (fault == Fault::WrongKey) {
            QByteArray other = Key;
            other[31] = char(other[31] ^ 0x80);
            used.setAESKey(other);
        }
        PathEncryptor encryptor(used, KeyTextMapping::Legacy, &ops);
        QVERIFY(!encryptor.revert(target));
        QCOMPARE(LegacySafe::snapshot(root.path()), before);
        QVERIFY(!QFileInfo::exists(outside));
        // The snapshots compare only the end states. The list kept by the operations also shows
        // something made outside the target and removed again.
        QVERIFY2(ops.madeOnlyIn(target), qPrintable(ops.created.join(QLatin1Char(' '))));
    }

    void cleanupCompactsToNamesInUse_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::newRow("legacy mapping") << QStringLiteral("legacy");
        QTest::newRow("standard hex") << QStringLiteral("standard");
    }

    void cleanupCompactsToNamesInUse()
    {
        QFETCH(QString, mapping);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        const QString table = setting.localShadowDir() + PathEncryptor::namesIVsFile;
        writeOversizedTable(setting, mapping);
        const qint64 sizeBefore = QFileInfo(table).size();
        QVERIFY(sizeBefore > 10000001);

        // The mapping is not passed on, unlike in revertsFolder: the compaction must give the same
        // result for a table written under either one.
        PathEncryptor encryptor(setting);
        const QString padName = QStringLiteral("n000000007").leftJustified(500, QLatin1Char('z'));
        // Paths count by their components: docs, report.txt and the padding name keep records 1, 2
        // and 1000007. photo.bin (3) is in no path and goes. "deep", "other" and "Docs" have no
        // record of that spelling and get none, as a compaction only drops records.
        encryptor.tryToCleanup({ QStringLiteral("docs/report.txt"),
            QStringLiteral("deep/") + padName, QStringLiteral("other/Docs") });

        QVERIFY(QFileInfo(table).size() < sizeBefore);
        QStringList names;
        for (const auto& record : encryptor.loadNameEncryptionData())
            names.append(QString::number(record.number));
        QCOMPARE(names,
            QStringList({ QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1000007") }));
        encryptor.readNameTable();
        QCOMPARE(encryptor.decodeOne(QStringLiteral("1000007")), padName);
        QCOMPARE(leftovers(setting), QStringList());
    }

    // With a wrong key no name in the table can be read, so every record would look unused and a
    // compaction would throw them all away. One that does not match must leave the whole root
    // unchanged.
    void cleanupNeverRunsOnAnUnverifiedKey()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        writeOversizedTable(setting, QStringLiteral("legacy"));
        const auto before = LegacySafe::snapshot(root.path());
        QByteArray other = Key;
        other[5] = char(other[5] ^ 0x10);
        const SyncSetting wrong = makeSetting(root.path(), other);
        PathEncryptor encryptor(wrong);
        encryptor.tryToCleanup({ QStringLiteral("docs/report.txt") });
        QCOMPARE(LegacySafe::snapshot(root.path()), before);
    }

    void cleanupFailuresKeepTheTable_data()
    {
        QTest::addColumn<bool>("restoreFails");
        QTest::newRow("new table cannot be put in place") << false;
        QTest::newRow("old table cannot be put back either") << true;
    }

    void cleanupFailuresKeepTheTable()
    {
        QFETCH(bool, restoreFails);
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        const QString table = setting.localShadowDir() + PathEncryptor::namesIVsFile;
        writeOversizedTable(setting, QStringLiteral("legacy"));
        const auto before
            = LegacySafe::snapshot(setting.localShadowDir()).value(PathEncryptor::namesIVsFile);
        LegacySafe::FaultyOperations ops;
        // The compaction renames the table to a name ending in "-backup", then the new one into
        // its place. This fails renames onto the table: with restoreFails all of them, otherwise
        // those whose source is not the backup, so that the way back stays open.
        ops.failRename = [&](const QString& from, const QString& to) {
            return to == table && (restoreFails || !from.endsWith(QLatin1String("-backup")));
        };
        PathEncryptor encryptor(setting, KeyTextMapping::Legacy, &ops);
        encryptor.tryToCleanup({ QStringLiteral("docs/report.txt") });
        if (!restoreFails) {
            QCOMPARE(
                LegacySafe::snapshot(setting.localShadowDir()).value(PathEncryptor::namesIVsFile),
                before);
            QCOMPARE(leftovers(setting), QStringList());
        } else {
            // The backup is the only complete table: it stays, the partial one goes.
            const QStringList left = leftovers(setting);
            QCOMPARE(left.size(), 1);
            QVERIFY(left.first().endsWith(QLatin1String("-backup")));
            QCOMPARE(LegacySafe::snapshot(setting.localShadowDir()).value(left.first()), before);
        }
    }

    void smallTableIsLeftAlone()
    {
        QTemporaryDir root;
        const SyncSetting setting = makeSetting(root.path());
        LegacySafe::Builder builder(Key, QStringLiteral("legacy"), setting.localShadowDir());
        LegacySafe::addStandardTree(builder);
        QVERIFY(builder.write());
        const auto before = LegacySafe::snapshot(root.path());
        PathEncryptor encryptor(setting);
        // No name is in use, so a compaction would empty the table; the size is what holds it
        // back. An empty list must not cost a small table its records.
        encryptor.tryToCleanup({});
        QCOMPARE(LegacySafe::snapshot(root.path()), before);
    }

private:
    // Holds the two tables written by initTestCase. As a member it lasts as long as the test
    // object, and its folder is removed with it.
    QTemporaryDir tables;

    // Copies the prepared table into a fresh shadow folder, so that each test may change its own.
    // QFile::copy refuses an existing destination, so the folder must not have a table yet.
    void writeOversizedTable(const SyncSetting& setting, const QString& mapping)
    {
        QVERIFY(QDir().mkpath(setting.localShadowDir()));
        QVERIFY(QFile::copy(tables.path() + QLatin1Char('/') + mapping
                + QStringLiteral("/.Safe-encrypted/") + PathEncryptor::namesIVsFile,
            setting.localShadowDir() + PathEncryptor::namesIVsFile));
    }

    // Names in the shadow folder other than the table.
    static QStringList leftovers(const SyncSetting& setting)
    {
        // Hidden entries are asked for because a leftover whose name begins with a dot would
        // otherwise be missed and the check for no leftovers would pass wrongly.
        QStringList names = QDir(setting.localShadowDir())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(PathEncryptor::namesIVsFile);
        return names;
    }
};

// Gives the tests a QCoreApplication only, so they run without a display.
QTEST_GUILESS_MAIN(TestPathEncryptor)
#include "tst_pathencryptor.moc"
