/*
 * Keeps the settings of one synced safe and derives further values from them: a hash key, the
 * shadow folder, the key length and the availability checks. The encryption kind decides both the
 * expected key length and which folder inWarningState() looks at. The kind must therefore be set
 * before setAESKey(), which checks the key against it.
 */
#include "model/syncsetting.h"

#include <QDir>
#include <QHash>
#include <QRandomGenerator>

#include <openssl/rand.h>

namespace {

// Fresh random bytes from the OpenSSL generator; the system generator steps in should it
// ever fail.
QByteArray randomBytes(int n)
{
    QByteArray bytes(n, '\0');
    if (n <= 0)
        return bytes;
    // RAND_bytes returns 1 only on success; 0 and -1 both lead to the fallback.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) {
        qWarning("SyncSetting::setEncryptionAndGenerateKey: OpenSSL random generator failed, "
                 "using the system generator");
        QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    }
    return bytes;
}

// An empty folder text is not readable: QDir would take it for the working folder.
bool isReadableDir(const QString& path)
{
    return !path.isEmpty() && QDir(path).isReadable();
}

} // namespace

SyncSetting::SyncSetting()
    : _settingId(0)
    , _mode(Auto)
    , _remoteState(Available)
    , _userRole(SafeAccessRights::UserRole::Undefined)
    , _encryption(Crypto::Encryption(0))
    , _userId(0)
    , _quota(0)
    , _usedBytes(0)
    , _ivListWarningShown(false)
    , _quotaExceeded(false)
{
}

SyncSetting SyncSetting::create(int settingId)
{
    SyncSetting setting;
    setting.setSettingId(settingId);
    return setting;
}

quint32 SyncSetting::key() const
{
    // Each hash seeds the next, so the order of the fields matters. The start seed is a fixed 0,
    // not the random one QHash uses per process.
    size_t h = qHash(_serverId, size_t(0));
    h = qHash(_accountName, size_t(quint32(h)));
    h = qHash(_safeId, size_t(quint32(h)));
    h = qHash(_remoteDir, size_t(quint32(h)));
    h = qHash(_localDir, size_t(quint32(h)));
    return quint32(h);
}

// An empty path without force clears both folders; with force the shadow folder becomes
// ".-encrypted/".
void SyncSetting::setLocalDir(const QString& path, bool force)
{
    _localDir = path;
    _localShadowDir = path;
    if (!path.isEmpty() || force)
        getShadowLocation(&_localShadowDir);
}

void SyncSetting::getShadowLocation(QString* path)
{
    if (!path)
        return;
    QString p = QDir::toNativeSeparators(*path);
    // With the slash left on, the dot would go after it: /x/Safe/ would become
    // /x/Safe/.-encrypted/.
    if (!p.isEmpty() && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    // Without a slash the index is -1, so the dot goes to position 0: Safe gives .Safe-encrypted/.
    p.insert(slash + 1, QLatin1Char('.'));
    p += QStringLiteral("-encrypted/");
    *path = p;
}

int SyncSetting::keyLengthOf(Crypto::Encryption kind)
{
    // The opaque declaration brings no enumerator names, so the kinds are compared as numbers.
    switch (int(kind)) {
    case 1:
        return 16;
    case 2:
    case 3:
    case 4:
        return 32;
    default:
        return 0;
    }
}

void SyncSetting::setEncryptionAndGenerateKey(Crypto::Encryption kind)
{
    _encryption = kind;
    _AESKey = randomBytes(keyLengthOf(kind));
}

void SyncSetting::setAESKey(QByteArray key)
{
    _AESKey = std::move(key);
    const int expected = keyLengthOf(_encryption);
    if (_AESKey.size() != expected) {
        // The size is logged in bits: a 16-byte key under kind 2 is reported as 128.
        qCritical("SyncSetting::setAESKey: loaded encryption key of wrong size for safe %s (%s): "
                  "%lld",
            _safeName.toLocal8Bit().constData(), _safeId.toLocal8Bit().constData(),
            static_cast<long long>(_AESKey.size()) * 8);
    }
}

// For kind 0 an empty key is the valid one.
bool SyncSetting::isKeyValid() const
{
    return _AESKey.size() == keyLengthOf(_encryption);
}

bool SyncSetting::encrypted() const
{
    return int(_encryption) != 0;
}

bool SyncSetting::isSafeAvailableForUser() const
{
    return _access.contains(QLatin1Char('r')) && _remoteState == Available;
}

// Unlike isSafeAvailableForUser(), this ignores the remote state but needs a readable local
// folder.
bool SyncSetting::enabled() const
{
    return isReadableDir(_localDir) && _access.contains(QLatin1Char('r'));
}

bool SyncSetting::isLocalDirReadable() const
{
    return isReadableDir(_localDir);
}

bool SyncSetting::isShadowDirReadable() const
{
    return isReadableDir(_localShadowDir);
}

bool SyncSetting::inWarningState() const
{
    // An encrypted safe is judged by its shadow folder alone, so an unreadable local folder raises
    // no warning here.
    const bool folderReadable = encrypted() ? isShadowDirReadable() : isLocalDirReadable();
    if (!folderReadable)
        return true;
    return _remoteState != Available;
}

QString SyncSetting::userRoleAsString() const
{
    return SafeAccessRights::userRoleName(_userRole);
}

QString SyncSetting::viewDisplayText() const
{
    if (_remoteDir == QLatin1String("/"))
        return _safeDisplayName;
    // No separator is added, so remoteDir has to bring its own slash: "Safe" and "/Docs" give
    // "Safe/Docs".
    return _safeDisplayName + _remoteDir;
}
