#ifndef ORB_DB_SECURESETTINGS_H
#define ORB_DB_SECURESETTINGS_H

#include "db/logincredentials.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>

// What the keychain access exchanges with the record: the item's data (the compact JSON) and
// extra entries (text key -> bytes; empty in the form the service stores).
using KeychainItem = QPair<QByteArray, QHash<QString, QByteArray>>;

// The whole saved-credentials keychain item: the saved logins by (server id, account name),
// the local keys of sync settings by sync-setting id, and the time stamp of the last store.
//
// JSON (compact, UTF-8): {"ts": n, "version": 2, "uclist": [login...], "localKeys":
// [{"id": n, "key": "..."}...]}. The biometric fields are derived on load from the logins'
// flags and are not written.
class SecureSettings
{
public:
    using LoginKey = QPair<QString, QString>; // (server id, account name)

    static constexpr qint64 CURRENT_VERSION = 2;
    // Set once the version warning has been logged; never reset during the process run.
    static std::atomic<bool> version_mismatch_reported;

    QMap<LoginKey, LoginCredentials> credentials;
    QMap<int, QString> localKeys;
    // Seconds since the Unix epoch of the last store that asked for a fresh time stamp; 0 when
    // never set. 64-bit, so it does not overflow in 2038.
    qint64 ts = 0;
    bool biometricEnabled = false;
    QString biometricAccountName;
    QString biometricServerId;
    bool valid = true;

    static SecureSettings fromKeychainItem(const KeychainItem& item, bool separateLocalKeys);
    static KeychainItem toKeychainItem(const SecureSettings& record, bool separateLocalKeys);

    // Adds the logins and local keys of the object to the record; false (with one warning
    // "Failed to parse JSON: ..." logged) when the object is unusable. Repairs a broken or
    // missing biometric flag where the data allows.
    bool loadJsonObject(const QJsonObject& object);
    QJsonObject toJsonObject(bool separateLocalKeys) const;

    bool isEmpty() const { return credentials.isEmpty() && localKeys.isEmpty(); }
    bool isValid() const { return valid; }

    // Both records end with the union of their local keys; for an id that both hold, the text
    // of the newer record (greater ts; the first argument on equal ts) wins.
    static void merge(SecureSettings& a, SecureSettings& b);
};

#endif // ORB_DB_SECURESETTINGS_H
