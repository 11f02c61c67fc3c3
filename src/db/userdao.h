/*
 * Declares the Qt SQL access to the user table behind the IUserDao interface, with load,
 * create-or-update and remove calls that share one OrbDatabase.
 */
#pragma once

#include "db/iuserdao.h"

class OrbDatabase;
class QSqlDatabase;
class QSqlQuery;

class UserDao : public IUserDao
{
    Q_OBJECT
public:
    // The common head of the user SELECTs (it ends with a space).
    static const QString cursorQuery;

    UserDao(OrbDatabase* database, QObject* parent = nullptr);

    bool loadAllUsers(QList<User>& list) override;
    bool loadUsersWithEncryptedSafes(QHash<QString, unsigned int>& map) override;
    User createOrUpdate(const QString& accountName, const QString& serverId,
                        bool* created) override;
    bool loadUser(const QString& accountName, const QString& serverId, User& user,
                  bool& found) override;
    bool remove(const User& user) override;

    // Needs a query that stands on a row and whose first four columns are those of cursorQuery, in
    // that order.
    static User buildFromCursor(QSqlQuery& query);

private:
    bool connection(QSqlDatabase& db, const char* method) const;
    User selectUser(QSqlDatabase& db, const QString& accountName, const QString& serverId,
                    const char* prepareFailed, const char* queryFailed, bool* found);

    // Not deleted by this class, so it has to outlive the calls.
    OrbDatabase* m_database;
};
