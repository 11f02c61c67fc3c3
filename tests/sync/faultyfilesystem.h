#pragma once

#include "sync/ilocalfilesystem.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <functional>

// A synced folder whose steps fail on demand: passes every call to the real one unless a
// fault names the call (and, when given, its path: the source or target of a rename); a hook
// runs before each call, e.g. to swap a link in right before a rename. Tests run as root in
// CI, where permissions never make a step fail.
class FaultyFileSystem : public ILocalFileSystem
{
public:
    enum Op {
        Stat,
        List,
        DiskPath,
        MakeDir,
        Rename,
        Trash,
        RemoveEmptyDir,
        SyncFolder,
        SyncEntries
    };

    struct Fault
    {
        Op op;
        QString path; // empty: every path
        int error;
        int count = -1; // calls it spoils; -1: every one
    };

    explicit FaultyFileSystem(ILocalFileSystem& inner)
        : _inner(inner)
    { }

    void fail(Op op, const QString& path, int error, int count = -1)
    {
        _faults.append(Fault { op, path, error, count });
    }
    void clear() { _faults.clear(); }
    // A rename onto a name that differs from the source only in letter case finds the target
    // taken, as on a case-insensitive file system (where the target is the source itself).
    void setCaseInsensitive(bool on) { _caseInsensitive = on; }
    void setBefore(std::function<void(Op, const QString&)> hook) { _before = std::move(hook); }
    // Every call made, as "op path" (rename: "op from -> to").
    const QStringList& calls() const { return _calls; }

    QString rootPath() const override { return _inner.rootPath(); }
    int stat(const QString& path, DirEntry& entry) override
    {
        return run(Stat, path, QString(), [&] { return _inner.stat(path, entry); });
    }
    int list(const QString& folder, QList<DirEntry>& entries) override
    {
        return run(List, folder, QString(), [&] { return _inner.list(folder, entries); });
    }
    int diskPath(const QString& path, QString& absolutePath) override
    {
        return run(DiskPath, path, QString(), [&] { return _inner.diskPath(path, absolutePath); });
    }
    int makeDir(const QString& path) override
    {
        return run(MakeDir, path, QString(), [&] { return _inner.makeDir(path); });
    }
    int rename(const QString& from, const QString& to) override
    {
        return run(Rename, from, to, [&] {
            if (_caseInsensitive && from != to
                && QString::compare(from, to, Qt::CaseInsensitive) == 0)
                return EEXIST;
            return _inner.rename(from, to);
        });
    }
    int syncFolder(const QString& folder) override
    {
        return run(SyncFolder, folder, QString(), [&] { return _inner.syncFolder(folder); });
    }
    // A fault of SyncEntries names one of the entries, which then fails with its error (an
    // empty path: every entry); the others are synced by the real call. The call is recorded as
    // "syncEntries" and the entries joined by ",".
    QHash<QString, int> syncEntries(const QStringList& paths) override
    {
        const QString joined = paths.join(QLatin1Char(','));
        _calls << QStringLiteral("syncEntries %1").arg(joined);
        if (_before)
            _before(SyncEntries, joined);
        QHash<QString, int> failed = _inner.syncEntries(paths);
        for (int i = 0; i < _faults.size(); ++i) {
            Fault& f = _faults[i];
            if (f.op != SyncEntries || (!f.path.isEmpty() && !paths.contains(f.path)))
                continue;
            for (const QString& path : paths) {
                if (f.path.isEmpty() || path == f.path)
                    failed.insert(path, f.error);
            }
            if (f.count > 0 && --f.count == 0)
                _faults.removeAt(i--);
        }
        return failed;
    }
    int moveToTrash(const QString& path) override
    {
        return run(Trash, path, QString(), [&] { return _inner.moveToTrash(path); });
    }
    int removeEmptyDir(const QString& path) override
    {
        return run(RemoveEmptyDir, path, QString(), [&] { return _inner.removeEmptyDir(path); });
    }

private:
    template <typename F> int run(Op op, const QString& path, const QString& to, F call)
    {
        static const char* const names[] = { "stat", "list", "diskPath", "makeDir", "rename",
            "trash", "removeEmptyDir", "syncFolder", "syncEntries" };
        _calls << (to.isNull()
                ? QStringLiteral("%1 %2").arg(QLatin1String(names[op]), path)
                : QStringLiteral("%1 %2 -> %3").arg(QLatin1String(names[op]), path, to));
        if (_before)
            _before(op, path);
        for (int i = 0; i < _faults.size(); ++i) {
            Fault& f = _faults[i];
            if (f.op != op || (!f.path.isEmpty() && f.path != path && f.path != to))
                continue;
            const int error = f.error;
            if (f.count > 0 && --f.count == 0)
                _faults.removeAt(i);
            return error;
        }
        return call();
    }

    ILocalFileSystem& _inner;
    QList<Fault> _faults;
    std::function<void(Op, const QString&)> _before;
    QStringList _calls;
    bool _caseInsensitive = false;
};
