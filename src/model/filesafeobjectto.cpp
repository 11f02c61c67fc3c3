/*
 * Reads and writes one listed file or folder, turns it into an FsObject and answers questions
 * about its place in the tree. The shorter toFsObject() overloads pass through to the longest one,
 * adding first the object's own path and then the parsed mtime. The path tests split both paths
 * with components() and compare them part by part in startsWithComponents(), so "a/bc" does not
 * count as lying below "a/b".
 */
#include "model/filesafeobjectto.h"

#include "core/jsonutil.h"
#include "core/stringutil.h"
#include "model/remotepathcheck.h"

#include <QStringList>

namespace {

QStringList components(const QString& path)
{
    // "/a//b/" and "a/b" both give the parts a and b, so leading, doubled and trailing slashes
    // make no difference to the path tests.
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// this starts with all of prefix's components, and has exactly extra more (or at least
// extra more when exact is false).
bool startsWithComponents(const QStringList& mine, const QStringList& prefix, int extra,
    bool exact)
{
    // An empty path lies below nothing. Without this line it would count as a descendant of
    // another empty path, as 0 parts satisfy a minimum of 0.
    if (mine.isEmpty())
        return false;
    // With a prefix of 2 parts and extra 1, exact asks for 3 parts and otherwise 3 or more will
    // do. This also keeps mine.at(i) in the loop below within range.
    if (exact ? mine.size() != prefix.size() + extra : mine.size() < prefix.size() + extra)
        return false;
    for (int i = 0; i < prefix.size(); ++i) {
        if (mine.at(i) != prefix.at(i))
            return false;
    }
    return true;
}

} // namespace

bool FilesafeObjectTO::loadFromJsonObject(const QJsonObject& json)
{
    bool ok = false;
    const QString id = JsonUtil::getString(json, QStringLiteral("object_id"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString p = JsonUtil::getString(json, QStringLiteral("path"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const qint64 s = JsonUtil::getInt64(json, QStringLiteral("size"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString m = JsonUtil::getString(json, QStringLiteral("mtime"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString a = JsonUtil::getString(json, QStringLiteral("access"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString t = JsonUtil::getString(json, QStringLiteral("type"), true, ok, _errorMsg);
    if (!ok)
        return false;
    const QString c = JsonUtil::getString(json, QStringLiteral("checksum"), true, ok, _errorMsg);
    if (!ok)
        return false;
    // Reached only with all seven members read; assigning them earlier, one by one, could leave a
    // mix of old and new values after a failure.
    objectId = id;
    path = p;
    size = s;
    mtime = m;
    access = a;
    type = t;
    checksum = c;
    return true;
}

QJsonObject FilesafeObjectTO::toJsonObject() const
{
    return QJsonObject{
        {QStringLiteral("object_id"), objectId},
        {QStringLiteral("path"), path},
        {QStringLiteral("size"), size},
        {QStringLiteral("mtime"), mtime},
        {QStringLiteral("access"), access},
        {QStringLiteral("type"), type},
        {QStringLiteral("checksum"), checksum},
    };
}

QString FilesafeObjectTO::toString() const
{
    return QStringLiteral("{objectId:'") + objectId + QStringLiteral("',path:'") + path
           + QStringLiteral("',size:'") + QString::number(size) + QStringLiteral("',mtime:'")
           + mtime + QStringLiteral("',access:'") + access + QStringLiteral("',type:'") + type
           + QStringLiteral("',checksum:'") + checksum + QStringLiteral("'}");
}

FsObject FilesafeObjectTO::toFsObject() const
{
    return toFsObject(path);
}

FsObject FilesafeObjectTO::toFsObject(QString recordPath) const
{
    return toFsObject(std::move(recordPath), StringUtil::parseDateTime2(mtime));
}

FsObject FilesafeObjectTO::toFsObject(QString recordPath, QDateTime remoteMtime) const
{
    // The empty QDateTime stands for the local time and the last empty text for the parent id,
    // neither of which a listing entry has.
    return FsObject(objectId, std::move(recordPath), size, QDateTime(), std::move(remoteMtime),
        access, type, checksum, QString());
}

bool FilesafeObjectTO::hasSafePath() const
{
    return RemotePathCheck::isSafePath(path);
}

QString FilesafeObjectTO::name() const
{
    const QStringList parts = components(path);
    // last() needs a non-empty list, so a path such as "" or "/" gives an empty name.
    return parts.isEmpty() ? QString() : parts.last();
}

bool FilesafeObjectTO::isDescendantOf(const QString& other) const
{
    // With extra 0 a path also counts as a descendant of itself, and an empty other or "/" matches
    // every path that has at least one part.
    return startsWithComponents(components(path), components(other), 0, false);
}

bool FilesafeObjectTO::isChildOf(const QString& other) const
{
    // Exactly one part more: "a/b/c" is a child of "a/b" but not of "a".
    return startsWithComponents(components(path), components(other), 1, true);
}
