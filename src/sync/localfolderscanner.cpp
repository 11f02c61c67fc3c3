#include "sync/localfolderscanner.h"

#include "core/stringutil.h"
#include "sync/posixdirectorylister.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimeZone>

#include <deque>
#include <utility>
#include <vector>

namespace {

struct PendingDir
{
    QString absPath; // ends with "/"
    QString diskPrefix; // relative, ends with "/" unless empty
    QString keyPrefix; // relative in form C, ends with "/" unless empty
    int level; // level of the entries inside
    bool sameNames; // diskPrefix == keyPrefix
};

const char* kindText(DirEntry::Kind kind)
{
    switch (kind) {
    case DirEntry::Link:
        return "local entry is a symbolic link";
    case DirEntry::Special:
        return "local entry is a special file";
    case DirEntry::Undecodable:
        return "local name cannot be decoded";
    default:
        return "";
    }
}

} // namespace

LocalFolderScanner::LocalFolderScanner(IDirectoryLister* lister)
    : _lister(lister)
{
    if (!_lister) {
        _ownLister = std::make_unique<PosixDirectoryLister>();
        _lister = _ownLister.get();
    }
}

LocalFolderScanner::~LocalFolderScanner() = default;

QHash<QString, FsObject> LocalFolderScanner::scan(const QString& folderPath)
{
    _totalSize = 0;
    _blocked.clear();
    _diskPaths.clear();
    _rootBlocked.clear();
    QHash<QString, FsObject> map;
    if (!QDir(folderPath).exists()) {
        qCritical("SyncState::scan: Local base dir does not exist");
        qDebug("SyncState::scan: Local base dir %s does not exist",
            qUtf8Printable(StringUtil::quote(folderPath)));
        _rootBlocked = QStringLiteral("local folder does not exist");
        return map;
    }
    const QFileInfo info(folderPath);
    if (!(info.exists() && info.isDir() && info.isReadable())) {
        qWarning("LocalFolderScanner::scan: local folder cannot be read");
        _rootBlocked = QStringLiteral("local folder cannot be read");
        return map;
    }
    findLocalObjects(info.filePath(), map);
    return map;
}

void LocalFolderScanner::block(const QString& key, const QString& reason)
{
    if (key.isEmpty())
        _rootBlocked = reason;
    else
        _blocked.insert(key, reason);
}

void LocalFolderScanner::findLocalObjects(const QString& basePath, QHash<QString, FsObject>& map)
{
    QString base = basePath;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');

    QElapsedTimer sinceEvents;
    sinceEvents.start();
    const bool haveApp = QCoreApplication::instance() != nullptr;

    std::vector<PendingDir> stack;
    stack.push_back(PendingDir { base, QString(), QString(), 0, true });
    // The records are gathered first and put into the map at the end, in the order found, so
    // that the map is sized once instead of rehashing every key at each growth. A deque never
    // moves what it holds.
    std::deque<std::pair<QString, FsObject>> found;
    QList<DirEntry> entries;
    QHash<QString, int> byKey;
    std::vector<QString> keys;
    std::vector<bool> clashing;

    while (!stack.empty()) {
        const PendingDir dir = std::move(stack.back());
        stack.pop_back();

        QString error;
        if (!_lister->list(dir.absPath, entries, &error)) {
            const QString key = dir.keyPrefix.isEmpty() ? QString() : dir.keyPrefix.chopped(1);
            qWarning("LocalFolderScanner::findLocalObjects: cannot list folder '%s': %s; "
                     "nothing below it is synced",
                qUtf8Printable(StringUtil::quote(key.isEmpty() ? base : key)),
                qUtf8Printable(error));
            block(key, QStringLiteral("local folder cannot be read"));
            continue;
        }

        // Keys in form C; two names of the folder with one key are both left out. Names are
        // distinct, so a clash needs a name that is not in form C already.
        keys.assign(size_t(entries.size()), QString());
        clashing.assign(size_t(entries.size()), false);
        bool anyChanged = false;
        for (int i = 0; i < entries.size(); ++i) {
            keys[size_t(i)] = entries.at(i).name.normalized(QString::NormalizationForm_C);
            anyChanged = anyChanged || keys[size_t(i)] != entries.at(i).name;
        }
        if (anyChanged) {
            byKey.clear();
            for (int i = 0; i < entries.size(); ++i) {
                const auto it = byKey.constFind(keys[size_t(i)]);
                if (it == byKey.constEnd()) {
                    byKey.insert(keys[size_t(i)], i);
                    continue;
                }
                clashing[size_t(i)] = true;
                clashing[size_t(it.value())] = true;
                qWarning("LocalFolderScanner::findLocalObjects: the names '%s' and '%s' in "
                         "'%s' are the same name in different Unicode forms; neither is synced",
                    qUtf8Printable(StringUtil::quote(entries.at(it.value()).name)),
                    qUtf8Printable(StringUtil::quote(entries.at(i).name)),
                    qUtf8Printable(StringUtil::quote(dir.diskPrefix)));
            }
        }

        for (int i = 0; i < entries.size(); ++i) {
            const DirEntry& entry = entries.at(i);
            QString key = dir.keyPrefix + keys[size_t(i)];
            if (clashing[size_t(i)]) {
                block(key, QStringLiteral("two local names differ only in their Unicode form"));
                continue;
            }
            if (entry.kind != DirEntry::File && entry.kind != DirEntry::Dir) {
                qInfo("LocalFolderScanner::findLocalObjects: not synced, %s: '%s'",
                    kindText(entry.kind),
                    qUtf8Printable(StringUtil::quote(dir.diskPrefix + entry.name)));
                block(key, QString::fromLatin1(kindText(entry.kind)));
                continue;
            }
            // The on-disk path differs from the key only where a name on the way does.
            const bool sameNames = dir.sameNames && keys[size_t(i)] == entry.name;
            const QString diskRel = sameNames ? key : dir.diskPrefix + entry.name;
            if (dir.level < MAX_FOLDER_LEVEL) {
                const bool isFile = entry.kind == DirEntry::File;
                found.emplace_back(key,
                    FsObject(QString(), key, entry.size,
                        QDateTime::fromMSecsSinceEpoch(entry.mtimeMs, Qt::UTC), QDateTime(),
                        QString(), isFile ? FsObject::fileType : FsObject::directoryType, QString(),
                        QString()));
                _totalSize += entry.size;
                if (!sameNames && diskRel != key)
                    _diskPaths.insert(key, diskRel);
                if (haveApp && sinceEvents.elapsed() >= EVENT_INTERVAL_MS) {
                    QCoreApplication::processEvents();
                    sinceEvents.restart();
                }
            } else {
                qWarning("Maximum folder depth of %d was achieved", MAX_FOLDER_LEVEL);
                qDebug("Maximum folder depth of %d was achieved for %s", MAX_FOLDER_LEVEL,
                    qUtf8Printable(StringUtil::quote(key)));
            }
            if (entry.kind == DirEntry::Dir) {
                key += QLatin1Char('/');
                stack.push_back(PendingDir { dir.absPath + entry.name + QLatin1Char('/'),
                    sameNames ? key : diskRel + QLatin1Char('/'), key, dir.level + 1,
                    sameNames });
            }
        }
    }

    map.reserve(map.size() + qsizetype(found.size()));
    for (auto& record : found)
        map.emplace(std::move(record.first), std::move(record.second));
}

QString LocalFolderScanner::blockedReason(const QString& path) const
{
    if (!_rootBlocked.isEmpty())
        return _rootBlocked;
    if (_blocked.isEmpty())
        return QString();
    int from = 0;
    for (;;) {
        const int slash = path.indexOf(QLatin1Char('/'), from);
        const QString prefix = slash < 0 ? path : path.left(slash);
        const auto it = _blocked.constFind(prefix);
        if (it != _blocked.constEnd())
            return it.value();
        if (slash < 0)
            return QString();
        from = slash + 1;
    }
}
