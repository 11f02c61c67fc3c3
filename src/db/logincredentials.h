#ifndef ORB_DB_LOGINCREDENTIALS_H
#define ORB_DB_LOGINCREDENTIALS_H

#include <QJsonObject>
#include <QString>

// One saved login of the credentials keychain item, identified by (server id, account name).
// The password and the second-factor value are kept exactly as stored, in the settings-value
// encoding; this type never encodes or decodes them and never logs them.
class LoginCredentials
{
public:
    LoginCredentials() = default;
    LoginCredentials(const QString& serverId, const QString& accountName, const QString& pw,
        const QString& doubleSecValue);
    LoginCredentials(const LoginCredentials&) = default;
    LoginCredentials& operator=(const LoginCredentials&) = default;

    QString serverId() const { return _serverId; }
    QString accountName() const { return _accountName; }
    QString pw() const { return _pw; }
    void setPW(const QString& pw) { _pw = pw; }
    QString doubleSecValue() const { return _doubleSecValue; }
    void setDoubleSecValue(const QString& value) { _doubleSecValue = value; }
    bool biometric() const { return _biometric; }
    void setBiometric(bool biometric) { _biometric = biometric; }
    // The error text of the last loadJsonObject; empty after a success.
    QString errorMsg() const { return _errorMsg; }

    bool isValid() const { return !_serverId.isEmpty() && !_accountName.isEmpty(); }

    // Fills the record from one login object ("server", "name", "pw" required strings, "dsec"
    // optional string, "biometric" optional boolean). All or nothing: on the first failing
    // member only the error text changes and the result is false.
    bool loadJsonObject(const QJsonObject& object);
    // "server", "name", "pw" (also when empty), "dsec" only when non-empty, "biometric".
    QJsonObject toJsonObject() const;

private:
    QString _serverId;
    QString _accountName;
    QString _pw;
    QString _doubleSecValue;
    bool _biometric = false;
    QString _errorMsg;
};

#endif // ORB_DB_LOGINCREDENTIALS_H
