// The migration of a plain folder tree into a shadow folder under numbered names, its progress
// (counted per entry, reported to the database object) and its rollback, which must bring back
// every moved entry and leave nothing it made behind.

#include "crypto/crypto.h"
#include "crypto/pathencryptor.h"
#include "db/orbdatabase.h"
#include "legacysafefixture.h"
#include "model/syncsetting.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

const QByteArray Key
    = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");

SyncSetting makeSetting(const QString& root)
{
    SyncSetting setting = SyncSetting::create(7);
    setting.setLocalDir(root + QStringLiteral("/Safe"));
    setting.setEncryption(Crypto::ENCRYPTION_AES256_GCM);
    setting.setAESKey(Key);
    return setting;
}

bool write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A plain tree in name order: ".h", "a.txt", "b.txt", "sub" (with "c.txt" and "d.txt"), and a
// link, which the migration leaves where it is.
bool writePlainTree(const QString& plain)
{
    return write(plain + "/.h", "hidden") && write(plain + "/a.txt", "A")
        && write(plain + "/b.txt", "B") && write(plain + "/sub/c.txt", "C")
        && write(plain + "/sub/d.txt", "D")
        && QFile::link(QStringLiteral("a.txt"), plain + QStringLiteral("/link"));
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

// A setting whose local folder holds the plain tree, its empty shadow folder, and a snapshot
// of the plain tree.
struct PlainSafe
{
    PlainSafe()
        : setting(makeSetting(root.path()))
        , plain(setting.localDir())
        , shadow(QDir::cleanPath(setting.localShadowDir()))
    {
        ready = writePlainTree(plain) && QDir().mkpath(shadow);
        before = LegacySafe::snapshot(plain);
    }

    QTemporaryDir root;
    SyncSetting setting;
    QString plain;
    QString shadow;
    bool ready = false;
    QMap<QString, QString> before;
};

} // namespace

class TestPathEncryptorMigration : public QObject
{
    Q_OBJECT
private slots:
    void migratesUnderNumberedNamesAndRollsBack()
    {
        const PlainSafe safe;
        QVERIFY(safe.ready);

        // The database object receives the progress through the encryptor's interface.
        OrbDatabase database(QStringLiteral("migration_progress"));
        QSignalSpy progress(&database, &OrbDatabase::encryptDatabaseProgress);
        PathEncryptor encryptor(&database, safe.setting, 5, 9);
        PathEncryptor::Moves moves;
        encryptor.migrateFolder(QDir(safe.plain), QDir(safe.shadow), moves);

        QCOMPARE(encryptor.processedCount(), 11u);
        QCOMPARE(encryptor.secondCount(), 9u);
        QCOMPARE(progress.size(), 6);
        for (const QList<QVariant>& signal : std::as_const(progress))
            QCOMPARE(signal.at(0).toLongLong(), 1);

        // Numbers in the order the names were met, contents as they were.
        QMap<QString, QByteArray> numbered = LegacySafe::plainTree(safe.shadow);
        QVERIFY(numbered.remove(PathEncryptor::namesIVsFile) == 1);
        QCOMPARE(numbered,
            (QMap<QString, QByteArray> { { "1", "hidden" }, { "2", "A" }, { "3", "B" },
                { "4", "<dir>" }, { "4/5", "C" }, { "4/6", "D" } }));
        PathEncryptor reader(safe.setting);
        reader.readNameTable();
        QStringList names;
        for (int n = 1; n <= 6; ++n)
            names << reader.decodeOne(QString::number(n));
        QCOMPARE(names, QStringList({ ".h", "a.txt", "b.txt", "sub", "c.txt", "d.txt" }));

        // One move per entry, a folder after its contents.
        const auto pair = [&](const char* to, const char* from) {
            return qMakePair(safe.shadow + "/" + to, safe.plain + "/" + from);
        };
        QCOMPARE(moves,
            PathEncryptor::Moves({ pair("1", ".h"), pair("2", "a.txt"), pair("3", "b.txt"),
                pair("4/5", "sub/c.txt"), pair("4/6", "sub/d.txt"), pair("4", "sub") }));
        // Folders are made, not moved; the link stays.
        QCOMPARE(entries(safe.plain), QStringList({ "link", "sub" }));
        QCOMPARE(entries(safe.plain + "/sub"), QStringList());

        encryptor.migrationRollback(moves);
        QCOMPARE(LegacySafe::snapshot(safe.plain), safe.before);
        QCOMPARE(entries(safe.shadow), QStringList({ PathEncryptor::namesIVsFile }));
    }

    // An entry counts once its name is encoded, also when its move then fails; the migration
    // stops there, and the rollback brings back what was moved and removes the folders made.
    void failedMoveStillCountsAndRollsBack_data()
    {
        QTest::addColumn<bool>("withDatabase");
        QTest::addColumn<QString>("failing"); // the entry whose move fails
        QTest::addColumn<QString>("number"); // its new name below the shadow folder
        QTest::addColumn<bool>("taken"); // its new name is taken; else the rename is refused
        QTest::addColumn<int>("processed");
        QTest::addColumn<int>("recorded"); // moves recorded when it failed
        QTest::newRow("name taken, with database") << true << "a.txt"
                                                   << "2" << true << 2 << 1;
        QTest::newRow("name taken, without database") << false << "a.txt"
                                                      << "2" << true << 2 << 1;
        QTest::newRow("name taken in a folder") << true << "sub/d.txt"
                                                << "4/6" << true << 6 << 5;
        // The folder made for "sub" is recorded too, so that the rollback removes it.
        QTest::newRow("refused in a new folder") << false << "sub/c.txt"
                                                 << "4/5" << false << 5 << 4;
    }

    void failedMoveStillCountsAndRollsBack()
    {
        QFETCH(bool, withDatabase);
        QFETCH(QString, failing);
        QFETCH(QString, number);
        QFETCH(bool, taken);
        QFETCH(int, processed);
        QFETCH(int, recorded);
        const PlainSafe safe;
        QVERIFY(safe.ready);
        const QString target = safe.shadow + "/" + number;
        if (taken)
            QVERIFY(write(target, "taken"));
        const auto shadowBefore = LegacySafe::snapshot(safe.shadow);

        OrbDatabase database(QStringLiteral("migration_failure"));
        QSignalSpy progress(&database, &OrbDatabase::encryptDatabaseProgress);
        LegacySafe::FaultyOperations refusing;
        refusing.failRename
            = [&](const QString&, const QString& to) { return !taken && to == target; };
        std::unique_ptr<PathEncryptor> encryptor = withDatabase
            ? std::make_unique<PathEncryptor>(&database, safe.setting, 0, 0)
            : std::make_unique<PathEncryptor>(
                safe.setting, halvard::daemon::KeyTextMapping::Legacy, &refusing);
        PathEncryptor::Moves moves;
        try {
            encryptor->migrateFolder(QDir(safe.plain), QDir(safe.shadow), moves);
            QFAIL("the migration went on past a failed move");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                "PathEncryptor::migrateFolder: failed to rename file to:" + target);
        }
        QCOMPARE(int(encryptor->processedCount()), processed);
        QCOMPARE(int(progress.size()), withDatabase ? processed : 0);
        QVERIFY(QFile::exists(safe.plain + "/" + failing));
        QCOMPARE(moves.size(), recorded);

        encryptor->migrationRollback(moves);
        QCOMPARE(LegacySafe::snapshot(safe.plain), safe.before);
        // The shadow folder holds what it held before, and the name table.
        auto after = LegacySafe::snapshot(safe.shadow);
        QVERIFY(after.remove(PathEncryptor::namesIVsFile) == 1);
        QCOMPARE(after, shadowBefore);
    }

    // The rollback renames back in list order and gives up at the first rename that fails.
    void rollbackStopsAtTheFirstFailure()
    {
        QTemporaryDir root;
        const QString from = root.filePath("from");
        const QString to = root.filePath("to");
        for (const char* name : { "x", "y", "z" })
            QVERIFY(write(to + "/" + name, name));
        QVERIFY(QDir().mkpath(from));
        QVERIFY(write(from + "/y", "in the way"));
        const PathEncryptor::Moves moves { { to + "/x", from + "/x" }, { to + "/y", from + "/y" },
            { to + "/z", from + "/z" } };
        const SyncSetting setting = makeSetting(root.path());
        PathEncryptor encryptor(setting);

        const auto untouched = LegacySafe::snapshot(root.path());
        encryptor.migrationRollback({});
        QCOMPARE(LegacySafe::snapshot(root.path()), untouched);

        QTest::ignoreMessage(QtCriticalMsg,
            qPrintable("PathEncryptor::migrationRollback Failed to rollback file (giving up): " + to
                + "/y"));
        encryptor.migrationRollback(moves);
        QCOMPARE(entries(from), QStringList({ "x", "y" }));
        QCOMPARE(entries(to), QStringList({ "y", "z" }));
        QCOMPARE(LegacySafe::plainTree(from).value("y"), QByteArray("in the way"));
    }
};

QTEST_GUILESS_MAIN(TestPathEncryptorMigration)
#include "tst_pathencryptormigration.moc"
