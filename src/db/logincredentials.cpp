/*
 * Converts one set of login credentials to and from a JSON object. Loading reads the values one by
 * one and stops at the first that JsonUtil rejects, keeping its error text in _errorMsg. Both
 * directions spell out the same keys, so a renamed key must change in both.
 */
#include "db/logincredentials.h"

#include "core/jsonutil.h"

LoginCredentials::LoginCredentials(const QString& serverId, const QString& accountName,
    const QString& pw, const QString& doubleSecValue)
    : _serverId(serverId)
    , _accountName(accountName)
    , _pw(pw)
    , _doubleSecValue(doubleSecValue)
{ }

bool LoginCredentials::loadJsonObject(const QJsonObject& object)
{
    bool ok = false;
    QString error;
    const QString server = JsonUtil::getString(object, QStringLiteral("server"), true, ok, error);
    if (!ok) {
        _errorMsg = error;
        return false;
    }
    const QString name = JsonUtil::getString(object, QStringLiteral("name"), true, ok, error);
    if (!ok) {
        _errorMsg = error;
        return false;
    }
    const QString pw = JsonUtil::getString(object, QStringLiteral("pw"), true, ok, error);
    if (!ok) {
        _errorMsg = error;
        return false;
    }
    const QString dsec = JsonUtil::getString(object, QStringLiteral("dsec"), false, ok, error);
    if (!ok) {
        _errorMsg = error;
        return false;
    }
    const bool biometric
        = JsonUtil::getBoolean(object, QStringLiteral("biometric"), false, ok, error);
    if (!ok) {
        _errorMsg = error;
        return false;
    }
    // Assigned only after all five reads succeeded, so a failed load keeps the earlier credentials
    // and changes nothing but _errorMsg.
    _serverId = server;
    _accountName = name;
    _pw = pw;
    _doubleSecValue = dsec;
    _biometric = biometric;
    _errorMsg.clear();
    return true;
}

QJsonObject LoginCredentials::toJsonObject() const
{
    QJsonObject object;
    object.insert(QStringLiteral("server"), _serverId);
    object.insert(QStringLiteral("name"), _accountName);
    object.insert(QStringLiteral("pw"), _pw);
    // An empty value leaves the key out, giving four keys instead of five; biometric is written
    // even when false.
    if (!_doubleSecValue.isEmpty())
        object.insert(QStringLiteral("dsec"), _doubleSecValue);
    object.insert(QStringLiteral("biometric"), _biometric);
    return object;
}
