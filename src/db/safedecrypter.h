#pragma once

#include "db/safeconverter.h"

// The conversion of a locally encrypted safe into a plain one: the revert of the shadow
// folder into a new temporary sibling that then takes the local folder's place.
class SafeDecrypter : public SafeConverter
{
    Q_OBJECT
public:
    SafeDecrypter(
        ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao, QPointer<QObject> parent);

    // Creates the temporary folder; it must not exist. Throws "failed to create new temp folder".
    void prepareFolderAndDriver(const SyncSetting& setting, const SyncSetting& newSetting,
        const QString& localPath, const QString& tempPath) override;
    bool recoverAddDriver(const SyncSetting&, const QString&, const QString&) override;
    // Undoes this run's copy: moves its plain tree back from the local folder when it got
    // there, removes only what the run wrote and then the temporary folder when it is empty.
    // Does nothing while the shadow folder is not complete and readable.
    bool recoverFailedCopy(
        const SyncSetting& setting, const QString& localPath, const QString& tempPath) override;
    bool recoverRemoveDriver(const SyncSetting& setting, const QString& tempPath) override;
    // A plain tree of an interrupted conversion at the local folder (killed after the rename
    // into place) or in a sibling that getTemporaryPath tried (killed in the revert) is removed
    // as recoverFailedCopy removes this run's: only when every entry in it is a copy of the
    // shadow folder's, every file the decrypted original or a first part of it. A folder with
    // anything else in it, or one that another setting syncs, stays as it is.
    void recoverInterruptedCopy(const SyncSetting& setting, const QString& localPath) override;
};
