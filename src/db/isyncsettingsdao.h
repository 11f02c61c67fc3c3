/*
 * Pure interface over the stored sync settings: reads are const and return by value, while changes
 * go through separate calls that name a setting by id or by SyncSetting. The void updates give
 * their caller no result to check.
 */
#pragma once

#include "model/syncsetting.h"

#include <QList>
#include <QObject>
#include <QString>

// The synced safes as the sync engine and the control service read and change them.
class ISyncSettingsDao : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ISyncSettingsDao() override = default;

    virtual bool updateLocalDir(const SyncSetting& setting, const QString& localPath) = 0;
    virtual void* reservedHandle() const = 0;
    virtual bool updateLocalEncryption(const SyncSetting& setting) = 0;
    virtual QList<SyncSetting> getCurrentUserSettings() const = 0;
    virtual QList<SyncSetting> getCurrentUserAutoSyncSettings() const = 0;
    virtual QList<SyncSetting> getCurrentUserEncryptedSettings() const = 0;
    virtual QList<SyncSetting> getAllSettings() const = 0;
    virtual void updateRemoteState(int settingId, SyncSetting::RemoteState state) = 0;
    virtual void updateRootFolderId(int settingId, const QString& rootFolderId) = 0;
    virtual bool setSynced(int settingId) = 0;
    // The default comes from the static type of the call, so an override should repeat it.
    virtual void setIvListWarningShown(int settingId, bool shown = true) = 0;
    virtual SyncSetting get(int settingId) const = 0;
    // The non-const reference lets an implementation write back into the caller's object.
    virtual bool add(SyncSetting& setting) = 0;
};
