#pragma once

#include <QDateTime>
#include <QString>

// One local account: database id, account name, server id and last login. A user is
// identified by the pair (account name, server id); a changed user is a new value.
class User
{
public:
    User();
    User(qint64 id, QString accountName, QString serverId, QDateTime lastLogin);

    qint64 id() const { return _id; }
    QString accountName() const { return _accountName; }
    QString serverId() const { return _serverId; }
    QDateTime lastLogin() const { return _lastLogin; }

private:
    qint64 _id;
    QString _accountName;
    QString _serverId;
    QDateTime _lastLogin;
};
