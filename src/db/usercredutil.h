#ifndef ORB_DB_USERCREDUTIL_H
#define ORB_DB_USERCREDUTIL_H

#include "db/ikeychainutil.h"

#include <QSharedPointer>
#include <QString>

class IAppConfig;

// The biometric user of the saved credentials.
struct BiometricSettings
{
    QString accountName;
    QString serverId;
    bool enabled = false;
};

// The credential API: saves, reads and clears the password and the second-factor value of a
// login (server id, account name), marks one login as the biometric user and forgets a user.
// Every operation loads the whole saved-credentials record from the keychain item
// OrbConfig::getKeychainKey(); the changing ones store it back with a fresh time stamp.
// Passwords and second-factor values are kept in the record only in the settings-value
// encoding, and never reach the log.
//
// Failures: an empty server id or account name throws std::invalid_argument where documented;
// a failed load throws KeychainException; the settings-value encoding may throw
// std::runtime_error. A failed store is logged and reported by a false result (the change is
// then lost). Operations run on the caller's thread; do not run them on several threads at once.
class UserCredUtil
{
public:
    // Uses its own KeychainUtil and the application settings of the configuration singleton.
    UserCredUtil();
    // Uses the given back end; settings null means the configuration singleton's settings.
    explicit UserCredUtil(QSharedPointer<IKeychainUtil> keychain, IAppConfig* settings = nullptr);

    QString retrievePassword(const QString& serverId, const QString& accountName);
    // True when the record was stored.
    bool storePassword(
        const QString& serverId, const QString& accountName, const QString& password);
    // True when the record was stored or there was nothing to clear.
    bool clearPassword(const QString& serverId, const QString& accountName);

    // An empty server id or account name gives an empty text without reaching the keychain.
    QString retrieveDoubleSecValue(const QString& serverId, const QString& accountName);
    bool storeDoubleSecValue(
        const QString& serverId, const QString& accountName, const QString& value);
    bool clearDoubleSecValue(const QString& serverId, const QString& accountName);

    // One biometric user at a time: enabling a login clears the flag of the previous one.
    bool setBiometric(const QString& serverId, const QString& accountName, bool enable);
    BiometricSettings retrieveBiometricSettings();

    // Forgets the login; when another login is the biometric user, that user is offered for the
    // next login through the settings "account/save_username", "account/saved_username" and
    // "account/save_password". True when stored or nothing needed storing.
    bool removeUserCred(const QString& serverId, const QString& accountName);

private:
    static QString keychainKey();
    static void logCall(const char* prefix, const QString& serverId, const QString& accountName);
    static void checkArguments(const QString& serverId, const QString& accountName);
    SecureSettings load();
    bool store(const char* operation, SecureSettings& record);
    IAppConfig* settings() const;

    QSharedPointer<IKeychainUtil> keychain;
    IAppConfig* _settings = nullptr;
};

#endif // ORB_DB_USERCREDUTIL_H
