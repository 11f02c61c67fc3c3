#include "sync/localfolderscanner.h"

#include "core/filestamp.h"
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

// One open folder on the scan's current path, with the entries not looked at yet.
struct Frame
{
    int handle = -1;
    QList<DirEntry> entries;
    std::vector<QString> keys; // the entries' names in form C
    std::vector<bool> clashing; // two names of the folder with one key
    qsizetype next = 0; // the next entry to look at
    QString diskPrefix; // relative, ends with "/" unless empty
    QString keyPrefix; // relative in form C, ends with "/" unless empty
    int level = 0; // level of the entries inside
    bool sameNames = true; // diskPrefix == keyPrefix
    qint64 listedAt = 0; // the real-time clock before the entries were looked at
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
    case DirEntry::Vanished:
        return "local entry vanished during the scan";
    default:
        return "";
    }
}

const char* openFailureText(IDirectoryLister::OpenFailure failure)
{
    switch (failure) {
    case IDirectoryLister::OpenFailure::Vanished:
        return "local folder vanished during the scan";
    case IDirectoryLister::OpenFailure::NotAFolder:
        return "local folder was replaced during the scan";
    default:
        return "local folder cannot be read";
    }
}

// The keys of a listed folder's entries in form C; two names of the folder with one key are
// both marked. Names are distinct, so a clash needs a name that is not in form C already.
void computeKeys(Frame& dir, QHash<QString, int>& byKey)
{
    const QList<DirEntry>& entries = dir.entries;
    dir.keys.assign(size_t(entries.size()), QString());
    dir.clashing.assign(size_t(entries.size()), false);
    bool anyChanged = false;
    for (int i = 0; i < entries.size(); ++i) {
        dir.keys[size_t(i)] = entries.at(i).name.normalized(QString::NormalizationForm_C);
        anyChanged = anyChanged || dir.keys[size_t(i)] != entries.at(i).name;
    }
    if (!anyChanged)
        return;
    byKey.clear();
    for (int i = 0; i < entries.size(); ++i) {
        const auto it = byKey.constFind(dir.keys[size_t(i)]);
        if (it == byKey.constEnd()) {
            byKey.insert(dir.keys[size_t(i)], i);
            continue;
        }
        dir.clashing[size_t(i)] = true;
        dir.clashing[size_t(it.value())] = true;
        qWarning("LocalFolderScanner::findLocalObjects: the names '%s' and '%s' in "
                 "'%s' are the same name in different Unicode forms; neither is synced",
            qUtf8Printable(StringUtil::quote(entries.at(it.value()).name)),
            qUtf8Printable(StringUtil::quote(entries.at(i).name)),
            qUtf8Printable(StringUtil::quote(dir.diskPrefix)));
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
    QHash<QString, int> byKey;

    // Depth first, one open folder per level of the current path: every folder below the root
    // is opened by its name inside its open parent, never through a link, so a folder swapped
    // for a link after its parent was listed is refused, not followed.
    std::vector<Frame> frames;
    {
        IDirectoryLister::OpenFailure failure = IDirectoryLister::OpenFailure::None;
        QString error;
        Frame root;
        root.handle = _lister->openRoot(base, &failure, &error);
        root.listedAt = FileStamp::clockNs();
        if (root.handle < 0 || !_lister->list(root.handle, root.entries, &error)) {
            qWarning("LocalFolderScanner::findLocalObjects: cannot list folder '%s': %s; "
                     "nothing below it is synced",
                qUtf8Printable(StringUtil::quote(base)), qUtf8Printable(error));
            if (root.handle >= 0)
                _lister->close(root.handle);
            block(QString(), QStringLiteral("local folder cannot be read"));
            return;
        }
        computeKeys(root, byKey);
        frames.push_back(std::move(root));
    }
    // The records are gathered first and put into the map at the end, in the order found, so
    // that the map is sized once instead of rehashing every key at each growth. A deque never
    // moves what it holds.
    std::deque<std::pair<QString, FsObject>> found;

    while (!frames.empty()) {
        Frame& dir = frames.back();
        if (dir.next >= dir.entries.size()) {
            _lister->close(dir.handle);
            frames.pop_back();
            continue;
        }
        const qsizetype i = dir.next++;
        const DirEntry& entry = dir.entries.at(i);
        QString key = dir.keyPrefix + dir.keys[size_t(i)];
        if (dir.clashing[size_t(i)]) {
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
        const bool sameNames = dir.sameNames && dir.keys[size_t(i)] == entry.name;
        const QString diskRel = sameNames ? key : dir.diskPrefix + entry.name;
        if (dir.level < MAX_FOLDER_LEVEL) {
            const bool isFile = entry.kind == DirEntry::File;
            FsObject record(QString(), key, entry.size,
                QDateTime::fromMSecsSinceEpoch(entry.mtimeMs, Qt::UTC), QDateTime(), QString(),
                isFile ? FsObject::fileType : FsObject::directoryType, QString(), QString());
            // A file's time to the nanosecond, and whether this look can vouch for its content
            // later (what a record taken from it says).
            if (isFile && entry.stamp.mtimeNs != 0) {
                record.setLocalMtimeNsPart(entry.stamp.mtimeNsPart());
                record.setLocalRacy(!entry.stamp.settled(dir.listedAt));
            }
            found.emplace_back(key, std::move(record));
            _totalSize += entry.size;
            if (!sameNames && diskRel != key)
                _diskPaths.insert(key, diskRel);
            if (haveApp && sinceEvents.elapsed() >= EVENT_INTERVAL_MS) {
                // The engine's worker thread: a stop request or a result of its own requests
                // may arrive. The scanner is not a QObject and belongs to the scan's caller,
                // which checks afterwards whether the engine is still there.
                QCoreApplication::processEvents();
                sinceEvents.restart();
            }
        } else {
            qWarning("Maximum folder depth of %d was achieved", MAX_FOLDER_LEVEL);
            qDebug("Maximum folder depth of %d was achieved for %s", MAX_FOLDER_LEVEL,
                qUtf8Printable(StringUtil::quote(key)));
        }
        if (entry.kind != DirEntry::Dir)
            continue;
        if (int(frames.size()) >= MAX_OPEN_FOLDERS) {
            // Far below the depth limit: nothing in it would be recorded, and the decision
            // excludes every path this deep whatever the records say.
            qWarning("LocalFolderScanner::findLocalObjects: folders nested deeper than %d "
                     "levels are not walked: '%s'",
                MAX_OPEN_FOLDERS, qUtf8Printable(StringUtil::quote(diskRel)));
            continue;
        }
        IDirectoryLister::OpenFailure failure = IDirectoryLister::OpenFailure::None;
        QString error;
        Frame child;
        child.handle = _lister->openChild(dir.handle, entry.name, &failure, &error);
        if (child.handle < 0) {
            const char* reason = openFailureText(failure);
            qWarning("LocalFolderScanner::findLocalObjects: cannot open folder '%s': %s (%s); "
                     "nothing below it is synced",
                qUtf8Printable(StringUtil::quote(diskRel)), reason, qUtf8Printable(error));
            block(key, QString::fromLatin1(reason));
            continue;
        }
        child.listedAt = FileStamp::clockNs();
        if (!_lister->list(child.handle, child.entries, &error)) {
            qWarning("LocalFolderScanner::findLocalObjects: cannot list folder '%s': %s; "
                     "nothing below it is synced",
                qUtf8Printable(StringUtil::quote(diskRel)), qUtf8Printable(error));
            _lister->close(child.handle);
            block(key, QStringLiteral("local folder cannot be read"));
            continue;
        }
        key += QLatin1Char('/');
        child.diskPrefix = sameNames ? key : diskRel + QLatin1Char('/');
        child.keyPrefix = std::move(key);
        child.level = dir.level + 1;
        child.sameNames = sameNames;
        computeKeys(child, byKey);
        // Invalidates dir and entry; neither is used after this.
        frames.push_back(std::move(child));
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
