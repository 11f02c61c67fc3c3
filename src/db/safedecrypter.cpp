/*
 * Makes and undoes the folders of a conversion from an encrypted safe to a plain one. Two flags
 * track where the plain tree stands: tempCreated for the temporary folder, revertedInPlace for the
 * local folder. prepareFolderAndDriver sets the first, and recoverFailedCopy reads both to pick
 * its steps. recoverInterruptedCopy sets them itself for each leftover it accepts, so that the
 * same removal code serves an earlier run's tree.
 */
#include "db/safedecrypter.h"

#include "crypto/pathencryptor.h"
#include "crypto/safefileoperations.h"
#include "db/isyncsettingsdao.h"

#include <QDir>

#include <memory>
#include <stdexcept>

SafeDecrypter::SafeDecrypter(
    ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao, QPointer<QObject> parent)
    : SafeConverter(settingsDao, fileObjectDao, parent)
{ }

void SafeDecrypter::prepareFolderAndDriver(
    const SyncSetting&, const SyncSetting&, const QString&, const QString& tempPath)
{
    setState(ADD_NEW_DIR);
    // A new folder of this run: the create fails when anything is at the path already.
    if (!ops().makeDir(QDir::cleanPath(tempPath)))
        throw std::runtime_error("failed to create new temp folder");
    // Set only after the create succeeded, so recoverFailedCopy leaves alone a folder that was at
    // this path before.
    tempCreated = true;
}

bool SafeDecrypter::recoverAddDriver(const SyncSetting&, const QString&, const QString&)
{
    qCritical("SafeDecrypter::recoverAddDriver should never be called!");
    return false;
}

bool SafeDecrypter::recoverFailedCopy(
    const SyncSetting& setting, const QString& localPath, const QString& tempPath)
{
    // With neither flag set there is no plain tree to undo, which counts as success.
    if (!tempCreated && !revertedInPlace)
        return true;
    const QString temp = QDir::cleanPath(tempPath);
    // The copy may be the only one left when the shadow folder is not complete: keep it.
    if (!setting.isShadowDirReadable()) {
        qCritical("SafeDecrypter::recoverFailedCopy the shadow folder is missing, the plain copy "
                  "is kept");
        return false;
    }
    if (revertedInPlace) {
        if (!ops().renameNoReplace(QDir::cleanPath(localPath), temp)) {
            qCritical("SafeDecrypter::recoverFailedCopy the plain tree cannot be moved back, it "
                      "is kept at %s",
                qUtf8Printable(localPath));
            return false;
        }
        // The flags change only after the rename succeeded, so a failed move still records the
        // tree as lying in the local folder.
        revertedInPlace = false;
        tempCreated = true;
    }
    // When removeWritten fails, the || below skips removeEmptyDir and tempCreated stays set;
    // without an encryptor only an empty folder can go.
    bool ok = !encryptor || encryptor->removeWritten(temp);
    if (!ok || !ops().removeEmptyDir(temp)) {
        qCritical("SafeDecrypter::recoverFailedCopy failed to remove the temp folder");
        return false;
    }
    tempCreated = false;
    return true;
}

bool SafeDecrypter::recoverRemoveDriver(const SyncSetting& setting, const QString& tempPath)
{
    // Changes the database only: tempPath becomes the setting's local folder, and no file is
    // moved.
    if (!settingsDao.updateLocalDir(setting, tempPath)) {
        qCritical("SafeDecrypter::recoverRemoveDriver updateLocalDir failed, possible location "
                  "mismatch with the DB");
        return false;
    }
    return true;
}

void SafeDecrypter::recoverInterruptedCopy(const SyncSetting& setting, const QString& localPath)
{
    if (!setting.encrypted() || !setting.isShadowDirReadable())
        return;
    const QString local = QDir::cleanPath(localPath);
    const QStringList candidates = takenTemporaryPaths(localPath);
    if (candidates.isEmpty())
        return;
    // A folder that another setting syncs, or one that holds such a folder, is not ours.
    QStringList synced;
    // The setting's own folder is left out, since the local folder can itself be a candidate.
    for (const SyncSetting& other : settingsDao.getAllSettings()) {
        if (other.settingId() != setting.settingId() && !other.localDir().isEmpty())
            synced.append(QDir::cleanPath(other.localDir()));
    }
    const auto holdsSynced = [&synced](const QString& candidate) {
        for (const QString& folder : synced) {
            // The added slash keeps siblings apart: for candidate /a/b, /a/b/c matches and /a/bc
            // does not.
            if (folder == candidate || folder.startsWith(candidate + QLatin1Char('/')))
                return true;
        }
        return false;
    };
    encryptorSetting = setting;
    encryptor = std::make_unique<PathEncryptor>(
        encryptorSetting, options.mapping, options.fileOperations);
    for (const QString& candidate : candidates) {
        if (holdsSynced(candidate) || !encryptor->takeLeftover(candidate))
            continue;
        qWarning("SafeDecrypter::recoverInterruptedCopy: an interrupted conversion left %s, it is "
                 "removed",
            qUtf8Printable(candidate));
        if (candidate == local) {
            // Moved back beside the local folder first, as a failed run's plain tree is.
            const QString temp = getTemporaryPath(local);
            if (temp.isEmpty()) {
                qCritical("SafeDecrypter::recoverInterruptedCopy no free temporary folder, %s "
                          "stays",
                    qUtf8Printable(local));
                continue;
            }
            revertedInPlace = true;
            recoverFailedCopy(setting, local, temp);
        } else {
            tempCreated = true;
            recoverFailedCopy(setting, local, candidate);
        }
        // Cleared whatever the outcome, so the next candidate does not start with this one's
        // state.
        revertedInPlace = false;
        tempCreated = false;
    }
    encryptor.reset();
}
