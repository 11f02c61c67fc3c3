#pragma once

#include "model/safeaccessrights.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The local encryption kind of a synced safe belongs to the cryptography layer, which sits
// above the model; the model names the type through this opaque declaration only (its
// underlying type must stay int) and never includes the cryptography headers.
namespace Crypto {
enum Encryption : int;
} // namespace Crypto

// One synced safe: account and server, safe and remote folder, local folder and its hidden
// shadow folder, mode, remote state, role and access letters, local encryption and quota.
// A plain value, copied wherever it goes.
class SyncSetting
{
public:
    enum SyncMode : int {
        Auto = 0,
        Added = 1,
    };

    enum RemoteState : int {
        Available = 0,
        Deleted = 1,
    };

    SyncSetting();
    static SyncSetting create(int settingId);

    bool isEmpty() const { return _settingId == 0; }
    // A 32-bit hash of serverId, accountName, safeId, remoteDir and localDir.
    quint32 key() const;

    int settingId() const { return _settingId; }
    void setSettingId(int settingId) { _settingId = settingId; }
    QString serverId() const { return _serverId; }
    void setServerId(const QString& serverId) { _serverId = serverId; }
    QString accountName() const { return _accountName; }
    void setAccountName(const QString& accountName) { _accountName = accountName; }
    QString safeId() const { return _safeId; }
    void setSafeId(const QString& safeId) { _safeId = safeId; }
    QString safeName() const { return _safeName; }
    void setSafeName(const QString& safeName) { _safeName = safeName; }
    QString safeDisplayName() const { return _safeDisplayName; }
    void setSafeDisplayName(const QString& name) { _safeDisplayName = name; }
    QString safeType() const { return _safeType; }
    void setSafeType(const QString& safeType) { _safeType = safeType; }
    QString rootFolderId() const { return _rootFolderId; }
    void setRootFolderId(const QString& id) { _rootFolderId = id; }
    QString trashRootFolderId() const { return _trashRootFolderId; }
    void setTrashRootFolderId(const QString& id) { _trashRootFolderId = id; }
    QString remoteDir() const { return _remoteDir; }
    void setRemoteDir(const QString& remoteDir) { _remoteDir = remoteDir; }

    QString localDir() const { return _localDir; }
    QString localShadowDir() const { return _localShadowDir; }
    // Sets the local folder and, when path is not empty or force is true, its shadow folder.
    void setLocalDir(const QString& path, bool force = false);

    SyncMode mode() const { return _mode; }
    void setMode(SyncMode mode) { _mode = mode; }
    QDateTime syncTS() const { return _syncTS; }
    void setSyncTS(const QDateTime& syncTS) { _syncTS = syncTS; }
    RemoteState getRemoteState() const { return _remoteState; }
    void setRemoteSate(const RemoteState& remoteState) { _remoteState = remoteState; }
    SafeAccessRights::UserRole userRole() const { return _userRole; }
    void setUserRole(SafeAccessRights::UserRole userRole) { _userRole = userRole; }
    QString syncedLastEvent() const { return _syncedLastEvent; }
    void setSyncedLastEvent(const QString& event) { _syncedLastEvent = event; }
    QString access() const { return _access; }
    void setAccess(const QString& access) { _access = access; }

    Crypto::Encryption encryption() const { return _encryption; }
    void setEncryption(Crypto::Encryption encryption) { _encryption = encryption; }
    QByteArray AESKey() const { return _AESKey; }
    // Sets the kind and a fresh random key of the kind's length (empty for kind 0).
    void setEncryptionAndGenerateKey(Crypto::Encryption kind);
    // Stores the key whatever its length; a length that does not fit the kind is logged.
    void setAESKey(QByteArray key);
    bool isKeyValid() const;
    // Key length in bytes of a local encryption kind: 0 -> 0, 1 -> 16, 2 to 4 -> 32, any
    // other kind 0. Agrees with the cryptography layer's key-length table.
    static int keyLengthOf(Crypto::Encryption kind);

    // The user's database id, kept in 64 bits.
    qint64 userId() const { return _userId; }
    void setUserId(qint64 userId) { _userId = userId; }
    qint64 getQuota() const { return _quota; }
    void setQuota(qint64 quota) { _quota = quota; }
    qint64 getUsedBytes() const { return _usedBytes; }
    void setUsedBytes(qint64 usedBytes) { _usedBytes = usedBytes; }
    bool ivListWarningShown() const { return _ivListWarningShown; }
    void setIvListWarningShown(bool shown) { _ivListWarningShown = shown; }
    bool quotaExceeded() const { return _quotaExceeded; }
    void setQuotaExceeded(bool exceeded) { _quotaExceeded = exceeded; }

    // Rewrites *path into its hidden shadow folder: /x/Safe and /x/Safe/ give
    // /x/.Safe-encrypted/.
    static void getShadowLocation(QString* path);

    bool encrypted() const;
    bool isSafeAvailableForUser() const;
    bool enabled() const;
    bool isLocalDirReadable() const;
    bool isShadowDirReadable() const;
    bool inWarningState() const;
    bool isLocked() const { return false; }
    QString userRoleAsString() const;
    QString viewDisplayText() const;

private:
    int _settingId;
    QString _serverId;
    QString _accountName;
    QString _safeId;
    QString _safeName;
    QString _safeDisplayName;
    QString _safeType;
    QString _rootFolderId;
    QString _trashRootFolderId;
    QString _remoteDir;
    QString _localDir;
    QString _localShadowDir;
    SyncMode _mode;
    QDateTime _syncTS;
    RemoteState _remoteState;
    SafeAccessRights::UserRole _userRole;
    QString _syncedLastEvent;
    QString _access;
    Crypto::Encryption _encryption;
    QByteArray _AESKey;
    qint64 _userId;
    qint64 _quota;
    qint64 _usedBytes;
    bool _ivListWarningShown;
    bool _quotaExceeded;
};
