#pragma once

#include "model/user.h"

#include <QHash>
#include <QList>
#include <QObject>

// The local accounts of this installation (table user).
class IUserDao : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IUserDao() override = default;

    // Appends every stored user to list; false when the query did not run.
    virtual bool loadAllUsers(QList<User>& list) = 0;
    // map[account name] = number of that user's sync settings with local encryption.
    virtual bool loadUsersWithEncryptedSafes(QHash<QString, unsigned int>& map) = 0;
    // The user of this account and server, made when missing, with last login now. *created
    // tells whether a new row was made; an empty User (id 0) when nothing could be read back.
    virtual User createOrUpdate(const QString& accountName, const QString& serverId,
                                bool* created)
        = 0;
    // True when the lookup gave a clear answer (no row, or exactly one).
    virtual bool loadUser(const QString& accountName, const QString& serverId, User& user,
                          bool& found)
        = 0;
    // Deletes the user's row; true when that was committed.
    virtual bool remove(const User& user) = 0;
};
