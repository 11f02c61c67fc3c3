/*
 * Tests the setting that ties a local folder to a remote safe: where its shadow folder lies, how
 * encryption keys are made and checked, and when the setting counts as enabled, available or in
 * need of a warning. Encryption kinds are passed as plain numbers cast to Crypto::Encryption. Most
 * tests work on values in memory; those about readability create temporary folders, because the
 * answers depend on what exists on disk.
 */
#include "crypto/crypto.h"
#include "model/syncsetting.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestSyncSetting : public QObject
{
    Q_OBJECT

private slots:
    void newSettingIsEmpty()
    {
        const SyncSetting setting;
        QVERIFY(setting.isEmpty());
        QCOMPARE(setting.userId(), qint64(0));
        QCOMPARE(setting.mode(), SyncSetting::Auto);
        QCOMPARE(setting.getRemoteState(), SyncSetting::Available);
        QCOMPARE(int(setting.encryption()), 0);
        QVERIFY(setting.AESKey().isEmpty());
        QVERIFY(setting.syncTS().isNull());
        // An id alone is enough to make a setting non-empty.
        QVERIFY(!SyncSetting::create(4).isEmpty());
        QCOMPARE(SyncSetting::create(4).settingId(), 4);
    }

    // The last path component gets a leading dot and the suffix, and one trailing slash is dropped
    // first. With two slashes one remains, so the last component is empty and "/x/Safe//" becomes
    // "/x/Safe/.-encrypted/".
    void shadowLocation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shadow");
        QTest::newRow("folder") << "/x/Safe" << "/x/.Safe-encrypted/";
        QTest::newRow("trailing slash") << "/x/Safe/" << "/x/.Safe-encrypted/";
        QTest::newRow("bare name") << "Safe" << ".Safe-encrypted/";
        QTest::newRow("empty") << "" << ".-encrypted/";
        QTest::newRow("two trailing slashes") << "/x/Safe//" << "/x/Safe/.-encrypted/";
    }

    void shadowLocation()
    {
        QFETCH(QString, path);
        QFETCH(QString, shadow);
        // Rewrites the string it is given, so path holds the result afterwards.
        SyncSetting::getShadowLocation(&path);
        QCOMPARE(path, shadow);
    }

    void localDirSetsShadow()
    {
        SyncSetting setting;
        setting.setLocalDir(QStringLiteral("/x/Safe"));
        QCOMPARE(setting.localDir(), QStringLiteral("/x/Safe"));
        QCOMPARE(setting.localShadowDir(), QStringLiteral("/x/.Safe-encrypted/"));
        // An empty local folder clears the shadow folder as well. Passing true as the second
        // argument has the shadow path derived even so, which gives ".-encrypted/".
        setting.setLocalDir(QString());
        QCOMPARE(setting.localDir(), QString());
        QCOMPARE(setting.localShadowDir(), QString());
        setting.setLocalDir(QString(), true);
        QCOMPARE(setting.localShadowDir(), QStringLiteral(".-encrypted/"));
    }

    void keyLengthsAgreeWithCryptoTable()
    {
        // Runs past the table on purpose: kinds it does not hold, such as -1, must have length 0
        // in both places.
        for (int kind = -1; kind <= 6; ++kind) {
            const auto k = Crypto::Encryption(kind);
            QCOMPARE(SyncSetting::keyLengthOf(k), Crypto::AES_KEY_LENGTH.value(k, 0));
        }
    }

    // Kind 0 means no encryption: an empty key is then the valid one. Kind 3 takes 32 bytes and
    // kind 1 takes 16, while the unknown kind 9 leaves the key empty.
    void generatedKeys()
    {
        SyncSetting setting;
        setting.setEncryptionAndGenerateKey(Crypto::Encryption(0));
        QVERIFY(setting.AESKey().isEmpty());
        QVERIFY(setting.isKeyValid());
        QVERIFY(!setting.encrypted());
        setting.setEncryptionAndGenerateKey(Crypto::Encryption(3));
        const QByteArray first = setting.AESKey();
        QCOMPARE(first.size(), 32);
        QVERIFY(setting.isKeyValid());
        QVERIFY(setting.encrypted());
        // The same kind again must give a different key, so the earlier one is neither kept nor
        // derived from the kind.
        setting.setEncryptionAndGenerateKey(Crypto::Encryption(3));
        QVERIFY(setting.AESKey() != first);
        QVERIFY(setting.AESKey() != QByteArray(32, '\0'));
        // Changes the kind without making a key, so what is held no longer fits the 16 bytes
        // needed. Generating again for the same kind puts this right.
        setting.setEncryption(Crypto::Encryption(1));
        QVERIFY(!setting.isKeyValid());
        setting.setEncryptionAndGenerateKey(Crypto::Encryption(1));
        QCOMPARE(setting.AESKey().size(), 16);
        setting.setEncryptionAndGenerateKey(Crypto::Encryption(9));
        QVERIFY(setting.AESKey().isEmpty());
    }

    void wrongSizedKeyIsKeptAndLogged()
    {
        SyncSetting setting;
        setting.setSafeName(QStringLiteral("Team"));
        setting.setSafeId(QStringLiteral("17"));
        setting.setEncryption(Crypto::Encryption(3));
        // The size is logged in bits: 16 bytes are 128, where kind 3 needs 256. The key is stored
        // all the same, and isKeyValid() is what tells the caller that it cannot be used.
        QTest::ignoreMessage(QtCriticalMsg,
            "SyncSetting::setAESKey: loaded encryption key of wrong size for safe Team (17): 128");
        setting.setAESKey(QByteArray(16, 'k'));
        QCOMPARE(setting.AESKey(), QByteArray(16, 'k'));
        QVERIFY(!setting.isKeyValid());
    }

    // Each row breaks in a narrower type: 2^32 + 5 would shrink to 5 in 32 bits, 2^31 would turn
    // negative in a signed int, and 2^53 + 1 would be rounded by a double.
    void userIdKeepsAll64Bits_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::newRow("2^32 + 5") << (qint64(1) << 32) + 5;
        QTest::newRow("2^31") << (qint64(1) << 31);
        QTest::newRow("2^53 + 1") << qint64(9007199254740993LL);
        QTest::newRow("-1") << qint64(-1);
    }

    void userIdKeepsAll64Bits()
    {
        QFETCH(qint64, id);
        SyncSetting setting;
        setting.setUserId(id);
        QCOMPARE(setting.userId(), id);
        const SyncSetting copy = setting;
        QCOMPARE(copy.userId(), id);
    }

    // Read access, a lower-case "r", is what counts: "cud" lacks it and "R" is not accepted. A
    // deleted remote safe makes the setting unavailable but leaves it enabled, so the two answers
    // must not be used for each other.
    void availabilityAndEnabling()
    {
        QTemporaryDir dir;
        SyncSetting setting;
        setting.setLocalDir(dir.path());
        setting.setAccess(QStringLiteral("cud"));
        QVERIFY(!setting.isSafeAvailableForUser());
        QVERIFY(!setting.enabled());
        setting.setAccess(QStringLiteral("r"));
        setting.setRemoteSate(SyncSetting::Deleted);
        QVERIFY(setting.enabled());
        QVERIFY(!setting.isSafeAvailableForUser());
        setting.setRemoteSate(SyncSetting::Available);
        QVERIFY(setting.isSafeAvailableForUser());
        setting.setAccess(QStringLiteral("R"));
        QVERIFY(!setting.isSafeAvailableForUser());
    }

    void emptyLocalFolderIsNeverEnabled()
    {
        // QDir("") is the working folder; a setting without a local folder must not pass.
        SyncSetting setting;
        setting.setAccess(QStringLiteral("crud"));
        QVERIFY(!setting.enabled());
        QVERIFY(!setting.isLocalDirReadable());
        QVERIFY(setting.inWarningState());
    }

    void warningStateLooksAtTheFolderOfItsKind()
    {
        QTemporaryDir root;
        const QString local = root.filePath(QStringLiteral("Safe"));
        SyncSetting setting;
        setting.setLocalDir(local);
        // Creates only the shadow folder. The local folder beside it stays missing, so the two
        // readability checks give different answers.
        QVERIFY(QDir().mkpath(setting.localShadowDir()));
        setting.setEncryption(Crypto::Encryption(3));
        // Shadow folder readable, local folder missing, available: no warning.
        QVERIFY(setting.isShadowDirReadable());
        QVERIFY(!setting.isLocalDirReadable());
        QVERIFY(!setting.inWarningState());
        setting.setRemoteSate(SyncSetting::Deleted);
        QVERIFY(setting.inWarningState());
        setting.setRemoteSate(SyncSetting::Available);
        // With encryption off, the local folder is the one that matters. It is missing, so the
        // warning appears although the remote safe is available again.
        setting.setEncryption(Crypto::Encryption(0));
        QVERIFY(setting.inWarningState());
        QVERIFY(!setting.isLocked());
    }

    // The remote folder is appended to the safe's display name, except for the root "/" and the
    // empty path, which add nothing.
    void displayText()
    {
        SyncSetting setting;
        setting.setSafeDisplayName(QStringLiteral("Team"));
        setting.setRemoteDir(QStringLiteral("/"));
        QCOMPARE(setting.viewDisplayText(), QStringLiteral("Team"));
        setting.setRemoteDir(QStringLiteral("/Docs"));
        QCOMPARE(setting.viewDisplayText(), QStringLiteral("Team/Docs"));
        setting.setRemoteDir(QString());
        QCOMPARE(setting.viewDisplayText(), QStringLiteral("Team"));
        setting.setUserRole(SafeAccessRights::UserRole::Archiver);
        QCOMPARE(setting.userRoleAsString(), QStringLiteral("Archivist"));
    }

    // A copy has the same key, and changing the local folder alone is enough to change it.
    void keyHashDependsOnIdentity()
    {
        SyncSetting a;
        a.setServerId(QStringLiteral("PROD"));
        a.setSafeId(QStringLiteral("1"));
        SyncSetting b = a;
        QCOMPARE(a.key(), b.key());
        b.setLocalDir(QStringLiteral("/elsewhere"));
        QVERIFY(a.key() != b.key());
    }
};

// Runs without an application object, so a test added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestSyncSetting)
#include "tst_syncsetting.moc"
