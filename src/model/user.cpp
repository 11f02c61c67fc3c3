/*
 * Constructs user values; a default one has id 0 and no login time.
 */
#include "model/user.h"

#include <utility>

User::User()
    : _id(0)
{
}

User::User(qint64 id, QString accountName, QString serverId, QDateTime lastLogin)
    : _id(id)
    , _accountName(std::move(accountName))
    , _serverId(std::move(serverId))
    , _lastLogin(std::move(lastLogin))
{
}
