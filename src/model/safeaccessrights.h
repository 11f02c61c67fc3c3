#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

// A user's role in a safe, the operations a role may perform and the fixed matrix that
// allows them. All operations are static; no object is needed.
class SafeAccessRights : public QObject
{
    Q_OBJECT

public:
    enum class UserRole : int {
        PrivateOrMailInUser = -1,
        USER_ROLE_MIN = PrivateOrMailInUser,
        Undefined = 0,
        Administrator = 1,
        Editor = 2,
        RestrictedViewer = 3,
        Viewer = 4,
        Archiver = 5,
        Updater = 6,
        USER_ROLE_MAX = Updater,
        Invalid = 7,
    };
    Q_ENUM(UserRole)

    enum class Operations : int {
        UNDEFINED = -1,
        COPY_LOGIN_TO_CLIPBOARD = 0,
        OPERATION_MIN = COPY_LOGIN_TO_CLIPBOARD,
        COPY_PASSWORD_TO_CLIPBOARD = 1,
        EXPORT_PASSWORDS = 2,
        IMPORT_PASSWORDS = 3,
        VIEW_ACTIVITY_LOG = 4,
        ADD_PASSWORD = 5,
        EDIT_PASSWORD = 6,
        DELETE_PASSWORD = 7,
        GENERATE_NEW_PASSWORD = 8,
        DISPLAY_PASSWORD = 9,
        CREATE_PASSWORD_CATEGORY = 10,
        CHANGE_PASSWORD_CATEGORY = 11,
        REMOVE_PASSWORD_CATEGORY = 12,
        OPEN_URL = 13,
        OPERATION_MAX = OPEN_URL,
    };
    Q_ENUM(Operations)

    explicit SafeAccessRights(QObject* parent = nullptr);

    // True for -1 and 1 to 6.
    static bool isValidRole(UserRole role);
    // The role's display name; the empty text for a role without one.
    static QString userRoleName(UserRole role);
    // The role whose display name equals name exactly (lowest value first, so the empty
    // name gives PrivateOrMailInUser); a name that no role bears gives Invalid.
    static UserRole userRoleByName(const QString& name);
    static bool isOperationAllowed(Operations operation, UserRole role);
    // A name that no role bears allows nothing.
    static bool isOperationAllowed(Operations operation, const QString& roleName);

private:
    // Fills the display-name table once (names translated at that moment).
    static const QMap<UserRole, QString>& init();

    static const QHash<UserRole, QList<Operations>> _safeAccessRightsMatrix;
};
