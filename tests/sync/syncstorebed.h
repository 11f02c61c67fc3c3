#pragma once

#include "fakefilesafe.h"

#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "net/orbsession.h"

#include <QtTest>

// The stores of one safe for tests of the sync engine: a database with a signed-in user, the
// in-memory server, the safe added to the store and a setting that syncs the safe's root into
// a local folder. openStores/closeStores run around each test.
class SyncStoreBed
{
public:
    OrbDatabase* db = nullptr;
    FakeFilesafe* server = nullptr;
    FileSafeDao* safes = nullptr;
    SyncSettingsDao* settings = nullptr;
    FileObjectDao* objects = nullptr;
    SyncHistoryDao* history = nullptr;
    SyncSetting setting;

    // The setting's access is set only when one is given. A failure fails the test; the caller
    // checks QTest::currentTestFailed() before going on.
    void openStores(const QString& connection, const QString& dbFile, const QString& localDir,
        const QString& access = QString())
    {
        db = new OrbDatabase(connection, dbFile);
        QVERIFY(db->init());
        OrbSession::destroyInstance();
        ServerInfo info("LT", "test", "gateway", "https://localhost:1", "", true);
        OrbSession::instance()->setServer(&info);
        UserDao users(db);
        bool created = false;
        const User alice = users.createOrUpdate("alice", "LT", &created);
        QVERIFY(alice.id() > 0);
        OrbSession::instance()->setUser(alice);

        server = new FakeFilesafe;
        safes = new FileSafeDao(db, nullptr);
        settings = new SyncSettingsDao(db);
        objects = new FileObjectDao(db);
        history = new SyncHistoryDao(db);

        FilesafeTO safe;
        setting = SyncSetting();
        server->applyTo(setting);
        safe.safeId = setting.safeId();
        safe.safeType = setting.safeType();
        safe.safeName = QStringLiteral("Team");
        safe.displayName = safe.safeName;
        safe.access = QStringLiteral("crud");
        safe.rootFolderId = setting.rootFolderId();
        safe.trashRootFolderId = QString::number(server->safe().trashRootFolderId);
        safe.hasTrash = true;
        QVERIFY(safes->addFileSafe(safe));
        setting.setSafeName(safe.safeName);
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setLocalDir(localDir);
        if (!access.isEmpty())
            setting.setAccess(access);
        QVERIFY(settings->add(setting));
        QVERIFY(setting.settingId() > 0);
        setting = settings->get(setting.settingId());
    }

    void closeStores()
    {
        delete history;
        delete objects;
        delete settings;
        delete safes;
        delete server;
        delete db;
        history = nullptr;
        objects = nullptr;
        settings = nullptr;
        safes = nullptr;
        server = nullptr;
        db = nullptr;
    }
};
