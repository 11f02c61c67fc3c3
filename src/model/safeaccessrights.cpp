/*
 * Answers whether a role may perform an operation by looking the role up in a constant matrix of
 * operation lists. Callers with a display name go through userRoleByName first, which searches the
 * same translated name table that userRoleName reads. Unknown names, bogus role values and
 * operations not listed for a role all end in a refusal.
 */
#include "model/safeaccessrights.h"

#include <QDebug>

namespace {

using Op = SafeAccessRights::Operations;
using Role = SafeAccessRights::UserRole;

// Relies on the operation values running without a gap from OPERATION_MIN to OPERATION_MAX, now 0
// to 13. A new operation above 13 must move OPERATION_MAX, or the roles built from this list will
// not get it.
QList<Op> allOperations()
{
    QList<Op> ops;
    for (int i = int(Op::OPERATION_MIN); i <= int(Op::OPERATION_MAX); ++i)
        ops << Op(i);
    return ops;
}

QList<Op> allBut(std::initializer_list<Op> excluded)
{
    QList<Op> ops = allOperations();
    for (Op op : excluded)
        ops.removeAll(op);
    return ops;
}

} // namespace

// The viewer rows name what is granted, so a new operation stays refused there until it is added;
// the rows built from allOperations() or allBut() gain it automatically. Viewer differs from
// RestrictedViewer only by EXPORT_PASSWORDS.
const QHash<SafeAccessRights::UserRole, QList<SafeAccessRights::Operations>>
    SafeAccessRights::_safeAccessRightsMatrix = {
        {Role::PrivateOrMailInUser, allOperations()},
        {Role::Administrator, allOperations()},
        {Role::Editor, allOperations()},
        {Role::RestrictedViewer,
            {Op::COPY_LOGIN_TO_CLIPBOARD, Op::COPY_PASSWORD_TO_CLIPBOARD, Op::VIEW_ACTIVITY_LOG,
                Op::DISPLAY_PASSWORD, Op::OPEN_URL}},
        {Role::Viewer,
            {Op::COPY_LOGIN_TO_CLIPBOARD, Op::COPY_PASSWORD_TO_CLIPBOARD, Op::EXPORT_PASSWORDS,
                Op::VIEW_ACTIVITY_LOG, Op::DISPLAY_PASSWORD, Op::OPEN_URL}},
        {Role::Archiver, allBut({Op::EDIT_PASSWORD, Op::DELETE_PASSWORD})},
        {Role::Updater, allOperations()},
        {Role::Invalid, {}},
    };

SafeAccessRights::SafeAccessRights(QObject* parent)
    : QObject(parent)
{
}

const QMap<SafeAccessRights::UserRole, QString>& SafeAccessRights::init()
{
    // A function-local static: filled exactly once, safely even when the first calls
    // come from several threads at once.
    static const QMap<UserRole, QString> userRoleNames = [] {
        // The names are looked up in the "QObject" translation context, not in one named after
        // this class, so translation entries must stand there.
        const QMetaObject& ctx = QObject::staticMetaObject;
        const auto tr = [&ctx](const char* text) { return ctx.tr(text, nullptr, -1); };
        QMap<UserRole, QString> names;
        names.insert(Role::PrivateOrMailInUser, QString());
        names.insert(Role::Administrator, tr("Administrator"));
        names.insert(Role::Editor, tr("Editor"));
        names.insert(Role::RestrictedViewer, tr("Restricted Viewer"));
        names.insert(Role::Viewer, tr("Viewer"));
        names.insert(Role::Archiver, tr("Archivist"));
        names.insert(Role::Updater, tr("Updater"));
        return names;
    }();
    return userRoleNames;
}

bool SafeAccessRights::isValidRole(UserRole role)
{
    const int value = int(role);
    return value == -1 || (value >= 1 && value <= 6);
}

QString SafeAccessRights::userRoleName(UserRole role)
{
    return init().value(role);
}

SafeAccessRights::UserRole SafeAccessRights::userRoleByName(const QString& name)
{
    const QMap<UserRole, QString>& names = init();
    // QMap iterates in ascending key order, so the lowest role wins.
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        // Compares with the translated text, letter case included, so a name matches only in the
        // language the table was filled in.
        if (it.value() == name)
            return it.key();
    }
    return Role::Invalid;
}

bool SafeAccessRights::isOperationAllowed(Operations operation, UserRole role)
{
    const int value = int(role);
    // Refuses Undefined (0) and Invalid (7) along with values outside the enum, so the matrix row
    // of Invalid is not reached from here.
    if (value == 0 || value < -1 || value > 6) {
        qCritical("SafeAccessRights::isOperationAllowed: not allowed as user role is bogus: %d",
            value);
        return false;
    }
    const auto it = _safeAccessRightsMatrix.constFind(role);
    if (it == _safeAccessRightsMatrix.constEnd())
        return false;
    // Operations::UNDEFINED is in no row, so it is refused for every role.
    return it.value().contains(operation);
}

bool SafeAccessRights::isOperationAllowed(Operations operation, const QString& roleName)
{
    const UserRole role = userRoleByName(roleName);
    // Stops here because the other overload would report Invalid as a bogus value at critical
    // level, while an unknown name merits just a warning.
    if (role == Role::Invalid) {
        qWarning() << "SafeAccessRights::isOperationAllowed: no role is named" << roleName
                   << "- nothing allowed";
        return false;
    }
    return isOperationAllowed(operation, role);
}
