#pragma once

#include "core/orbresources.h"
#include "db/fileobjectdao.h"
#include "model/fsobject.h"
#include "model/syncsetting.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Records of one path as a test table writes them: empty type = absent.
struct Rec
{
    QString type;
    qint64 size = 0;
    qint64 localMs = 0; // 0: null time
    qint64 remoteMs = 0; // 0: null time
    QString id;
    QString checksum;
    int localNs = -1; // nanoseconds past localMs; -1: not known
    bool racy = false; // a stored record taken too close to its file's time
};
Q_DECLARE_METATYPE(Rec)

namespace SyncTest {

// A fixed second boundary, so that +200 ms and +900 ms stay inside one second.
constexpr qint64 T = Q_INT64_C(1700000000000);

// Published test vectors of "abc".
inline QString sha256Abc()
{
    return QStringLiteral(
        "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
inline QString md5Abc()
{
    return QStringLiteral("md5:900150983cd24fb0d6963f7d28e17f72");
}

inline Rec none()
{
    return Rec();
}
inline Rec file(qint64 size, qint64 localMs, qint64 remoteMs, const QString& id = QString(),
    const QString& checksum = QString())
{
    return Rec { QStringLiteral("f"), size, localMs, remoteMs, id, checksum };
}
// The record with its local time known to the nanosecond (ns past localMs).
inline Rec withNs(Rec r, int ns)
{
    r.localNs = ns;
    return r;
}
// A stored record taken while its file could still change without its size or time changing.
inline Rec racy(Rec r)
{
    r.racy = true;
    return r;
}
inline Rec dir(const QString& id = QString())
{
    return Rec { QStringLiteral("d"), 4096, T, T, id, QString() };
}
inline Rec typed(const QString& type)
{
    return Rec { type, 1, T, T, QStringLiteral("1"), QString() };
}

inline QDateTime at(qint64 ms)
{
    return ms == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms);
}

inline FsObject make(const Rec& r, const QString& path)
{
    if (r.type.isEmpty())
        return FsObject();
    FsObject object(r.id, path, r.size, at(r.localMs), at(r.remoteMs), QStringLiteral("rwd"),
        r.type, r.checksum, QString());
    if (r.localNs >= 0)
        object.setLocalMtimeNsPart(r.localNs);
    if (r.racy)
        object.setLocalRacy(true);
    return object;
}

inline SyncSetting setting(const QString& localDir)
{
    SyncSetting s;
    s.setSettingId(7);
    s.setSafeId(QStringLiteral("4711"));
    s.setSafeName(QStringLiteral("Team"));
    s.setSafeType(QStringLiteral("TEAM"));
    s.setRemoteDir(QStringLiteral("/"));
    s.setLocalDir(localDir.endsWith(QLatin1Char('/')) ? localDir : localDir + QLatin1Char('/'));
    return s;
}

inline bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

// The stored paths of a setting in the form of the test trees, without contents: "path" or
// "path/".
inline QStringList storedPaths(FileObjectDao& objects, const SyncSetting& setting)
{
    QStringList out;
    const QHash<QString, FsObject> rows = objects.load(setting);
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        out << it.key() + (it.value().isDir() ? QStringLiteral("/") : QString());
    out.sort();
    return out;
}

// A test tree ("path=content" entries) without its contents, sorted.
inline QStringList withoutContent(const QStringList& tree)
{
    QStringList out;
    for (const QString& entry : tree)
        out << entry.section(QLatin1Char('='), 0, 0);
    out.sort();
    return out;
}

} // namespace SyncTest

// Registers the embedded resources, the exclude lists among them.
inline void syncTestInitResources()
{
    OrbResources::init();
}
