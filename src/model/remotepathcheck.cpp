/*
 * Judges remote names and paths by giving a reason text, where an empty text means acceptable.
 * unsafePathReason cuts a full path into parent and name and hands both to unsafeReason, which
 * holds the rules. The accept methods turn that reason into a bool and log a warning on refusal.
 * The caller's path is never altered.
 */
#include "model/remotepathcheck.h"

#include "core/stringutil.h"

#include <QStringList>

namespace {

const QChar NUL(QChar::Null);

} // namespace

QString RemotePathCheck::unsafeReason(const QString& parentPath, const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("name is '.' or '..'");
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("name holds '/'");
    if (name.contains(NUL))
        return QStringLiteral("name holds a NUL character");
    if (parentPath.contains(NUL))
        return QStringLiteral("parent path holds a NUL character");
    // Splitting keeps empty parts, so "/a//b" gives "", "a", "", "b" and passes. Whole components
    // are compared: "a/../b" is refused, "a/..b" is not.
    const QStringList parts = parentPath.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("parent path holds a '.' or '..' component");
    }
    return QString();
}

QString RemotePathCheck::unsafePathReason(const QString& path)
{
    QString rest = path;
    if (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    // One slash at most goes from each end: "/a/b/" becomes parent "a" and name "b", while "a//"
    // becomes "a/" and fails with an empty name.
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const qsizetype slash = rest.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash < 0 ? QString() : rest.left(slash);
    const QString name = slash < 0 ? rest : rest.mid(slash + 1);
    return unsafeReason(parent, name);
}

QString RemotePathCheck::describe(const QString& parentPath, const QString& name)
{
    // Without a parent the name stands alone, with no "/" in front that would suggest the root.
    if (parentPath.isEmpty())
        return StringUtil::quote(name);
    if (parentPath.endsWith(QLatin1Char('/')))
        return StringUtil::quote(parentPath + name);
    return StringUtil::quote(parentPath + QLatin1Char('/') + name);
}

bool RemotePathCheck::acceptObject(const char* origin, const QString& parentPath,
    const QString& name)
{
    const QString reason = unsafeReason(parentPath, name);
    if (reason.isEmpty())
        return true;
    qWarning("%s: leaving out remote object with unsafe name or path '%s': %s", origin,
        qUtf8Printable(describe(parentPath, name)), qUtf8Printable(reason));
    return false;
}

bool RemotePathCheck::acceptPath(const char* origin, const QString& path)
{
    const QString reason = unsafePathReason(path);
    if (reason.isEmpty())
        return true;
    qWarning("%s: leaving out remote object with unsafe name or path '%s': %s", origin,
        qUtf8Printable(StringUtil::quote(path)), qUtf8Printable(reason));
    return false;
}
