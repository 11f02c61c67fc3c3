// The sync-setting store's guard on the local folder: a setting is stored only with an absolute
// folder that is not the root folder, whether it is added or moved.

#include "dbtestutil.h"

#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Each data row gets its own database file with one user and one safe. The DAO does the writing,
// while the sqlite3 tool reads the file from outside, so the checks do not depend on the DAO's own
// view.
class TestSyncSettingsDao : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Needed beside m_db because the sqlite3 tool opens the file by path.
    QString m_file;
    OrbDatabase* m_db = nullptr;
    int m_round = 0;

    QString sql(const QString& statement) { return DbTestUtil::sqlite3(m_file, statement); }

    // Safe id 1 and root folder 100 are those of the safe stored by init(), so the local folder
    // alone decides whether a setting is accepted.
    SyncSetting settingOfSafe1(const QString& localDir)
    {
        SyncSetting setting;
        setting.setSafeId(QStringLiteral("1"));
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setRootFolderId(QStringLiteral("100"));
        setting.setLocalDir(localDir);
        return setting;
    }

private slots:
    // A failure here stops the whole run, as each check reads through this tool.
    void initTestCase() { QVERIFY2(DbTestUtil::sqlite3Available(), "the sqlite3 tool is needed"); }
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void init()
    {
        m_file = m_dir.filePath(QStringLiteral("settings%1.db3").arg(++m_round));
        m_db = new OrbDatabase(QStringLiteral("settings%1").arg(m_round), m_file);
        QVERIFY(m_db->init());
        // The session is a process-wide singleton; dropping it keeps the user of the previous
        // round out of this one.
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(m_db);
        const User alice
            = users.createOrUpdate(QStringLiteral("alice"), QStringLiteral("LT"), nullptr);
        // Guards the setup: without a stored user the later results would say nothing about the
        // folder rule.
        QVERIFY(alice.id() > 0);
        OrbSession::instance()->setUser(alice);
        FilesafeTO safe;
        safe.safeId = QStringLiteral("1");
        safe.safeName = QStringLiteral("Safe 1");
        safe.rootFolderId = QStringLiteral("100");
        QVERIFY(FileSafeDao(m_db, nullptr).addFileSafe(safe));
    }
    void cleanup()
    {
        delete m_db;
        m_db = nullptr;
    }

    void localFolderMustBeAnAbsoluteFolderBelowTheRoot_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("accepted");
        // The refused rows include "//" and "/home/..", which only turn out to be the root folder
        // once the path is cleaned, so comparing with "/" alone would not do.
        QTest::newRow("empty (no free name was found)") << "" << false;
        QTest::newRow("relative") << "Safes/Team" << false;
        QTest::newRow("relative with dot") << "./Team" << false;
        QTest::newRow("the root folder") << "/" << false;
        QTest::newRow("the root folder twice") << "//" << false;
        QTest::newRow("back to the root folder") << "/home/.." << false;
        QTest::newRow("absolute") << "/home/u/Safes/Team" << true;
        QTest::newRow("absolute with a closing slash") << "/home/u/Safes/Team/" << true;
    }
    void localFolderMustBeAnAbsoluteFolderBelowTheRoot()
    {
        QFETCH(QString, folder);
        QFETCH(bool, accepted);
        SyncSettingsDao dao(m_db);
        // The spies must exist before the calls. They show that a refused change is not announced
        // either.
        QSignalSpy added(&dao, &SyncSettingsDao::settingAdded);
        QSignalSpy changed(&dao, &SyncSettingsDao::settingChanged);

        SyncSetting setting = settingOfSafe1(folder);
        QCOMPARE(dao.add(setting), accepted);
        QCOMPARE(added.count(), accepted ? 1 : 0);
        QCOMPARE(sql(QStringLiteral("SELECT count(*) FROM sync_setting")),
            accepted ? QStringLiteral("1") : QStringLiteral("0"));

        // Moving a stored setting is held to the same rule.
        SyncSetting stored = settingOfSafe1(QStringLiteral("/home/u/Safes/Stored"));
        // This folder is valid in each data row, so there is a setting to move even when the first
        // add was refused.
        QVERIFY(dao.add(stored));
        // In the accepted rows the first setting already has this very folder, and the move still
        // succeeds.
        QCOMPARE(dao.updateLocalDir(stored, folder), accepted);
        QCOMPARE(changed.count(), accepted ? 1 : 0);
        // Folders are stored with a closing slash: "/home/u/Safes/Team" becomes
        // "/home/u/Safes/Team/", and one that already ends in a slash stays as it is. After a
        // refusal the old folder must still be there.
        const QString expected = accepted
            ? (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'))
            : QStringLiteral("/home/u/Safes/Stored/");
        QCOMPARE(sql(QStringLiteral("SELECT local_dir FROM sync_setting WHERE id = %1")
                         .arg(stored.settingId())),
            expected);
    }
};

// No display is needed, since only a QCoreApplication is created.
QTEST_GUILESS_MAIN(TestSyncSettingsDao)
#include "tst_syncsettingsdao.moc"
