/*
 * Keeps saved logins by loading a whole record, changing a local copy and handing it back to the
 * keychain. Nothing is cached between calls, so a change counts only once store() has succeeded.
 * Biometric state sits in two places, a flag on the entries and the biometric fields of the
 * record. The application settings are written only when a user is removed while another login is
 * the biometric one.
 */
#include "db/usercredutil.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "crypto/scsetting.h"
#include "db/keychainexception.h"
#include "db/keychainutil.h"

#include <QtDebug>

#include <stdexcept>

namespace {

using LoginKey = SecureSettings::LoginKey;

} // namespace

// _settings stays null here, so settings() asks the configuration singleton at each call instead
// of fixing the object at construction.
UserCredUtil::UserCredUtil()
    : keychain(QSharedPointer<IKeychainUtil>(new KeychainUtil()))
{ }

// The settings object is held as a raw pointer and is not deleted here, so it has to outlive this
// object; the keychain is shared.
UserCredUtil::UserCredUtil(QSharedPointer<IKeychainUtil> keychain, IAppConfig* settings)
    : keychain(std::move(keychain))
    , _settings(settings)
{ }

QString UserCredUtil::keychainKey()
{
    OrbConfig* config = OrbConfig::instance();
    if (!config) {
        qCritical("UserCredUtil::keychainKey: no configuration, the keychain item is unknown");
        throw KeychainException(7, QStringLiteral("No configuration for the keychain item"));
    }
    return config->getKeychainKey();
}

// An injected object wins over the singleton's. The result can be null when neither exists, so a
// caller must test it, as removeUserCred does.
IAppConfig* UserCredUtil::settings() const
{
    if (_settings)
        return _settings;
    OrbConfig* config = OrbConfig::instance();
    return config ? config->appConfig() : nullptr;
}

// The account name goes only to the debug level, so an info-level log shows which server was used
// but not which user.
void UserCredUtil::logCall(const char* prefix, const QString& serverId, const QString& accountName)
{
    qInfo() << prefix << serverId;
    qDebug() << prefix << serverId << "user:" << accountName;
}

// Runs before the record is loaded, so an incomplete key can neither be looked up nor inserted. A
// null string counts as empty too.
void UserCredUtil::checkArguments(const QString& serverId, const QString& accountName)
{
    if (serverId.isEmpty())
        throw std::invalid_argument("serverId empty");
    if (accountName.isEmpty())
        throw std::invalid_argument("accountName is empty");
}

SecureSettings UserCredUtil::load()
{
    return keychain->load(keychainKey());
}

// Turns the back end's error code into a bool, 0 meaning success. Exceptions from keychainKey()
// are not caught, so a caller can see either a false result or a throw.
bool UserCredUtil::store(const char* operation, SecureSettings& record)
{
    const int code = keychain->store(keychainKey(), record, true);
    if (code != 0) {
        qWarning("UserCredUtil::%s: storing the credentials failed, error=%d; the change is lost",
            operation, code);
        return false;
    }
    return true;
}

QString UserCredUtil::retrievePassword(const QString& serverId, const QString& accountName)
{
    logCall("UserCredUtil::retrievePassword: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    const SecureSettings record = load();
    const auto it = record.credentials.constFind(LoginKey(serverId, accountName));
    if (it == record.credentials.constEnd())
        return QString();
    return Private::fromScSetting(it->pw());
}

bool UserCredUtil::storePassword(
    const QString& serverId, const QString& accountName, const QString& password)
{
    logCall("UserCredUtil::storePassword: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    // Encoding comes before the load, so if it throws, the keychain has not been touched.
    const QString encoded = Private::toScSetting(password);
    SecureSettings record = load();
    auto it = record.credentials.find(LoginKey(serverId, accountName));
    // An existing entry is changed in place, which keeps its second-factor value and biometric
    // flag; replacing it with a fresh one would lose both.
    if (it != record.credentials.end())
        it->setPW(encoded);
    else
        record.credentials.insert(LoginKey(serverId, accountName),
            LoginCredentials(serverId, accountName, encoded, QString()));
    return store("storePassword", record);
}

// Empties the password but keeps the entry, since the second-factor value and the biometric flag
// live in the same one. removeUserCred is the method that drops it.
bool UserCredUtil::clearPassword(const QString& serverId, const QString& accountName)
{
    logCall("UserCredUtil::clearPassword: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    SecureSettings record = load();
    auto it = record.credentials.find(LoginKey(serverId, accountName));
    if (it == record.credentials.end())
        return true;
    it->setPW(QString());
    return store("clearPassword", record);
}

QString UserCredUtil::retrieveDoubleSecValue(const QString& serverId, const QString& accountName)
{
    logCall("UserCredUtil::retrieveDoubleSecValue: server:", serverId, accountName);
    if (serverId.isEmpty() || accountName.isEmpty())
        return QString();
    const SecureSettings record = load();
    const auto it = record.credentials.constFind(LoginKey(serverId, accountName));
    if (it == record.credentials.constEnd())
        return QString();
    return Private::fromScSetting(it->doubleSecValue());
}

bool UserCredUtil::storeDoubleSecValue(
    const QString& serverId, const QString& accountName, const QString& value)
{
    logCall("UserCredUtil::storeDoubleSecValue: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    const QString encoded = Private::toScSetting(value);
    SecureSettings record = load();
    auto it = record.credentials.find(LoginKey(serverId, accountName));
    if (it != record.credentials.end())
        it->setDoubleSecValue(encoded);
    else
        record.credentials.insert(LoginKey(serverId, accountName),
            LoginCredentials(serverId, accountName, QString(), encoded));
    return store("storeDoubleSecValue", record);
}

bool UserCredUtil::clearDoubleSecValue(const QString& serverId, const QString& accountName)
{
    logCall("UserCredUtil::clearDoubleSecValue: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    SecureSettings record = load();
    auto it = record.credentials.find(LoginKey(serverId, accountName));
    if (it == record.credentials.end())
        return true;
    it->setDoubleSecValue(QString());
    return store("clearDoubleSecValue", record);
}

bool UserCredUtil::setBiometric(const QString& serverId, const QString& accountName, bool enable)
{
    const char* onOff = enable ? "on" : "off";
    qInfo() << "UserCredUtil::setBiometric: server:" << serverId << "biometric:" << onOff;
    qDebug() << "UserCredUtil::setBiometric: server:" << serverId << "user:" << accountName
             << "biometric:" << onOff;
    SecureSettings record = load();
    // The old holder is unmarked before the new one is marked. The order matters when the same
    // login is enabled again: its flag goes to false here and back to true below, whereas the
    // reverse order would leave it off.
    if (enable && record.biometricEnabled) {
        qInfo() << "UserCredUtil::setBiometric: deactivate biometric for server:"
                << record.biometricServerId;
        qDebug() << "UserCredUtil::setBiometric: deactivate biometric for server:"
                 << record.biometricServerId << "user:" << record.biometricAccountName;
        auto previous = record.credentials.find(
            LoginKey(record.biometricServerId, record.biometricAccountName));
        if (previous != record.credentials.end())
            previous->setBiometric(false);
        else
            qCritical("UserCredUtil::setBiometric: missing credentials for biometric deactivation");
    }
    auto it = record.credentials.find(LoginKey(serverId, accountName));
    // The flag needs an entry to sit on, so a login not yet saved gets one with an empty password
    // and second-factor value.
    if (it == record.credentials.end()) {
        qInfo("UserCredUtil::setBiometric: missing credentials for biometric activation - "
              "creating new record");
        it = record.credentials.insert(LoginKey(serverId, accountName),
            LoginCredentials(serverId, accountName, QString(), QString()));
    }
    it->setBiometric(enable);
    return store("setBiometric", record);
}

BiometricSettings UserCredUtil::retrieveBiometricSettings()
{
    const SecureSettings record = load();
    BiometricSettings result;
    result.accountName = record.biometricAccountName;
    result.serverId = record.biometricServerId;
    result.enabled = record.biometricEnabled;
    return result;
}

bool UserCredUtil::removeUserCred(const QString& serverId, const QString& accountName)
{
    logCall("UserCredUtil::removeUserCred: server:", serverId, accountName);
    checkArguments(serverId, accountName);
    SecureSettings record = load();
    bool changed = false;
    if (record.biometricEnabled) {
        // Example with (s1, ann) as the enabled biometric user: removing (s1, ann) resets the
        // three biometric fields, while removing (s1, bob) leaves them and puts ann into the
        // settings.
        if (record.biometricAccountName == accountName && record.biometricServerId == serverId) {
            record.biometricEnabled = false;
            record.biometricAccountName.clear();
            record.biometricServerId.clear();
            changed = true;
        } else if (IAppConfig* config = settings()) {
            config->setProperty(QStringLiteral("account/save_username"), true);
            config->setProperty(
                QStringLiteral("account/saved_username"), record.biometricAccountName);
            // Password saving is switched on only if the biometric user still has an entry in the
            // record.
            if (record.credentials.contains(
                    LoginKey(record.biometricServerId, record.biometricAccountName)))
                config->setProperty(QStringLiteral("account/save_password"), true);
        } else {
            qWarning("UserCredUtil::removeUserCred: no application settings; the biometric user "
                     "is not offered for the next login");
        }
    }
    const bool removed = record.credentials.remove(LoginKey(serverId, accountName)) > 0;
    // The changed flag covers a biometric user without an entry: remove() then deletes nothing,
    // yet the reset fields must still be stored.
    if (!removed && !changed)
        return true;
    qInfo("UserCredUtil::removeUserCred: storing");
    return store("removeUserCred", record);
}
