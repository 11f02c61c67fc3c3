#pragma once

#include "db/isyncsettingsdao.h"

#include <QStringList>

class OrbDatabase;
class QSqlDatabase;
class QSqlQuery;

// The synced safes (table sync_setting joined with file_safe and user). Lists read the
// calling thread's session user where they filter by user. A write reports success only when
// all its statements ran and the commit succeeded; otherwise nothing of it is kept (also when
// its transaction cannot begin because another connection holds the write lock). A local
// folder that is empty, relative or the root folder is refused by add and updateLocalDir.
class SyncSettingsDao : public ISyncSettingsDao
{
    Q_OBJECT
public:
    SyncSettingsDao(OrbDatabase* database, QObject* parent = nullptr);

    SyncSetting get(int settingId) const override;
    QList<SyncSetting> getCurrentUserSettings() const override;
    QList<SyncSetting> getCurrentUserAutoSyncSettings() const override;
    QList<SyncSetting> getCurrentUserEncryptedSettings() const override;
    QList<SyncSetting> getAllSettings() const override;
    QList<SyncSetting> getDuplicatedSynchedPaths(const QString& localPath);
    QList<SyncSetting> getListInternal(bool currentUser, bool autoSync, bool encrypted,
        const QString& overlappingPath, int settingId) const;
    SyncSetting buildFromCursor(QSqlQuery& query) const;

    bool add(SyncSetting& setting) override;
    bool remove(const SyncSetting& setting);
    bool updateLocalDir(const SyncSetting& setting, const QString& localPath) override;
    bool updateLocalEncryption(const SyncSetting& setting) override;
    void updateRemoteState(int settingId, SyncSetting::RemoteState state) override;
    void updateRootFolderId(int settingId, const QString& rootFolderId) override;
    // Sets last_sync to now; synced_last_event keeps its value.
    bool setSynced(int settingId) override;
    void setIvListWarningShown(int settingId, bool shown = true) override;
    void updateMode(int settingId, SyncSetting::SyncMode mode);
    QStringList getAllSyncedPaths();
    QStringList getAllSyncedPathsByUser();
    void* reservedHandle() const override { return m_reserved; }

signals:
    void remoteStateChanged(int settingId, SyncSetting::RemoteState remoteState);
    void settingAdded(const SyncSetting& setting, bool newSetting);
    void settingChanged(const SyncSetting& setting);

private:
    bool connection(QSqlDatabase& db, const char* method) const;
    // One UPDATE of one setting's row in its own transaction; true when committed.
    bool updateColumn(const char* method, const QString& sql, const QString& placeholder,
        const QVariant& value, int settingId);
    void backup(const char* method);

    OrbDatabase* m_database;
    void* m_reserved = nullptr;
};
