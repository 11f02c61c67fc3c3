#include "sync/syncher.h"

#include "core/stringutil.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/isyncsettingsdao.h"
#include "db/synchistorydao.h"
#include "net/fileservice.h"
#include "net/ifilesaferi.h"
#include "sync/localfileoperations.h"
#include "sync/localfilesystem.h"
#include "sync/localfolderscanner.h"
#include "sync/moverename.h"
#include "sync/syncactionexecutor.h"
#include "sync/syncactionfactory.h"
#include "sync/syncactionlistutil.h"
#include "sync/synchronizedfile.h"
#include "sync/syncstateupdater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

ExcludePatterns Syncher::_excludePatterns;
ExcludePatterns Syncher::_silentlyExcludePatterns;

namespace {

// Download temporaries of ours that a killed process left behind are removed (their download
// is planned again from the server's copy) and are no part of the local state; one that cannot
// be removed stays, excluded from the sync like every "~$" file.
void removeLeftoverTemporaries(const QString& folder, QHash<QString, FsObject>& local)
{
    std::unique_ptr<LocalFileSystem> disk;
    for (auto it = local.begin(); it != local.end();) {
        if (!it.value().isFile()
            || !FileService::isTemporaryName(it.key().section(QLatin1Char('/'), -1))) {
            ++it;
            continue;
        }
        if (!disk)
            disk = std::make_unique<LocalFileSystem>(folder);
        const int error = disk->removeFile(it.key());
        if (error != 0 && error != ENOENT) {
            qWarning().noquote() << "Syncher::removeLeftoverTemporaries: cannot remove" << it.key()
                                 << "errno" << error;
            ++it;
            continue;
        }
        qInfo().noquote() << "Syncher::removeLeftoverTemporaries: removed" << it.key();
        it = local.erase(it);
    }
}

QByteArray q(const QString& text)
{
    return StringUtil::quote(text).toUtf8();
}

QByteArray type4(const QString& type)
{
    return type.left(4).toUtf8();
}

// The key form of every path of the analysis: "/"-separated, relative to the synced folder,
// no leading, trailing or doubled "/", Unicode form C. A remote path is cleaned below a
// leading "/" (the safe's root), so "x", "/x" and "//x/" are one path.
QString cleanRemotePath(const QString& path)
{
    return QDir::cleanPath(QLatin1Char('/') + path).normalized(QString::NormalizationForm_C);
}

// A safe's run frees its states and actions as many small blocks among longer-lived ones (the
// database's page cache); glibc keeps such freed heap in the process for good. It is handed
// back to the system at the end of a run, so the next run starts near the idle size instead
// of on top of the last run's peak.
void returnFreedHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// glibc raises its mmap threshold up to 32 MiB whenever a large block is freed, so after the
// first run the large transient buffers of a listing (reply, decrypted text, parsed document)
// and of a plan come from the heap, between small blocks that outlive them, and the heap
// stays at the peak. A fixed threshold keeps every block of 128 KiB or more in its own
// mapping, handed back when freed. Process-wide; set once, by the first engine.
void fixLargeBlockThreshold()
{
#ifdef __GLIBC__
    static const bool set = [] {
        const bool ok = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
        if (!ok)
            qWarning("Syncher::fixLargeBlockThreshold: the allocator refused the threshold");
        return ok;
    }();
    Q_UNUSED(set);
#endif
}

// Owns actions until the event loop has run once more: queued signals may still carry them.
class ActionRelease : public QObject
{
public:
    explicit ActionRelease(QList<SyncAction*> actions)
        : _actions(std::move(actions))
    { }
    ~ActionRelease() override
    {
        qDeleteAll(_actions);
        returnFreedHeap();
    }

private:
    QList<SyncAction*> _actions;
};

bool isUploadType(SyncAction::ActionType type)
{
    return type == SyncAction::UploadFile || type == SyncAction::UpdateRemoteFile;
}

// Calls visit(folder) for each folder above path, the nearest first, until visit returns false.
template <typename Visit> void forEachParentFolder(const QString& path, Visit visit)
{
    for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (!visit(path.left(slash)))
            return;
    }
}

// A download, plain or of a conflict's backup copy.
bool isDownloadType(SyncAction::ActionType type)
{
    return type == SyncAction::DownloadFile || type == SyncAction::BackupDownloadFile;
}

// An upload or a plain download: its path's row is read by no other action of the run.
bool isTransfer(const SyncAction& action)
{
    return isUploadType(action.actionType()) || action.actionType() == SyncAction::DownloadFile;
}

} // namespace

Syncher::Syncher(FileObjectDao* fileObjectDao, SyncHistoryDao* syncHistoryDao,
    FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI, ISyncSettingsDao* syncSettingsDao,
    QObject* parent)
    : ISyncher(parent)
    , _fileObjectDao(fileObjectDao)
    , _syncHistoryDao(syncHistoryDao)
    , _filesafeRI(filesafeRI)
    , _fileSafeDao(fileSafeDao)
    , _localState(QHash<QString, FsObject>())
    , _lastState(QHash<QString, FsObject>())
    , _remoteState(QHash<QString, FsObject>())
    , _syncSettingsDao(syncSettingsDao)
{
    qInfo("Syncher::init %p", static_cast<void*>(this));
    fixLargeBlockThreshold();
    if (_excludePatterns.isEmpty())
        _excludePatterns = ExcludePatterns::notifiedList();
    if (_silentlyExcludePatterns.isEmpty())
        _silentlyExcludePatterns = ExcludePatterns::silentList();
    if (ISession* session = ISession::threadSession())
        connect(session, &ISession::sessionError, this, &Syncher::on_sessionError);
}

Syncher::~Syncher()
{
    releaseLater(_syncActions);
    _syncActions.clear();
    _executionList.clear();
    qInfo("Syncher::destroy %p", static_cast<void*>(this));
}

QString Syncher::localDiskPath(const QString& path) const
{
    return _scanner ? _scanner->diskPath(path) : path;
}

void Syncher::releaseLater(QList<SyncAction*> actions)
{
    if (actions.isEmpty())
        return;
    if (!QCoreApplication::instance()) {
        qDeleteAll(actions);
        return;
    }
    (new ActionRelease(std::move(actions)))->deleteLater();
}

void Syncher::clearSyncActions()
{
    _deferred.clear();
    _resultReports.clear();
    releaseLater(_syncActions);
    _syncActions.clear();
    _executionList.clear();
    _currentAction = 0;
}

// ---- analysis ----

bool Syncher::syncAnalyze(const SyncSetting& setting)
{
    qDebug("Syncher::syncAnalyze: syncsetting [s%d]: [%.4s]'%s':'%s' <-> '%s'", setting.settingId(),
        type4(setting.safeType()).constData(), q(setting.safeName()).constData(),
        q(setting.remoteDir()).constData(), q(setting.localDir()).constData());
    qInfo("Syncher::syncAnalyze: syncsetting [s%d]: [%.4s]'%s'", setting.settingId(),
        type4(setting.safeType()).constData(), q(setting.safeName()).constData());
    _syncHistory = _syncHistoryDao->startSync();
    _runClosed = false;
    _syncSetting = setting;
    _progressInfo.clear();
    _progressInfo.filesafeName = setting.safeName();
    _progressInfo.filesafeType = setting.safeType();
    releaseRunData();
    qInfo("Syncher::syncAnalyze: initiate sync analysis [s%d]: [%.4s]'%s':'%s' <-> '%s'",
        setting.settingId(), type4(setting.safeType()).constData(),
        q(setting.safeName()).constData(), q(setting.remoteDir()).constData(),
        q(setting.localDir()).constData());
    clearSyncActions();
    analyzeStep1();
    return true;
}

void Syncher::analyzeStep1()
{
    QPointer<Syncher> self(this);
    qInfo("Syncher::analyzeStep1");
    bool found = false;
    const QList<FilesafeTO> safes = _fileSafeDao->getFileSafes();
    for (const FilesafeTO& safe : safes) {
        if (safe.safeId == _syncSetting.safeId()) {
            _filesafe = safe;
            found = true;
            break;
        }
    }
    if (!found) {
        qWarning("Syncher::analyzeStep1: filesafe [%.4s]'%s' not found",
            type4(_syncSetting.safeType()).constData(), q(_syncSetting.safeName()).constData());
        closeRun();
        emit syncAnalyzed(false, QStringLiteral("FileSafe does not exists."), QList<SyncAction>());
        return;
    }
    qInfo("Syncher::analyzeStep1: filesafe [id:%s,type:%.4s]'%s' access mode: '%s'",
        q(_filesafe.safeId).constData(), type4(_filesafe.safeType).constData(),
        q(_filesafe.safeName).constData(), q(_filesafe.access).constData());
    qInfo("Syncher::analyzeStep1: filesafe [id:%s,type:%.4s]'%s' setting: local last event: %s",
        q(_filesafe.safeId).constData(), type4(_filesafe.safeType).constData(),
        q(_filesafe.safeName).constData(), q(_syncSetting.syncedLastEvent()).constData());
    _progressInfo.activity = ProgressInfo::Activity_GetRemoteObjects_Started;
    _progressInfo.description = QStringLiteral("Get filesafe information...");
    emit syncProgress(true, _progressInfo);
    if (!self || _stopRequested) {
        if (self)
            canceledSync();
        return;
    }
    // The answer may come inside the call (and run the whole analysis there).
    _listingPending = true;
    _listingCallActive = true;
    _filesafeRI->getFilesafeObjects(_syncSetting.safeId(), _syncSetting.safeType(),
        _filesafe.rootFolderId, _syncSetting.rootFolderId(),
        Callback<FilesafeObjectsTO>(this, &Syncher::on_analyzeStep2));
    if (!self)
        return;
    _listingCallActive = false;
    if (!_listingPending)
        return;
    _progressInfo.activity = ProgressInfo::Activity_GetRemoteObjects_Started;
    _progressInfo.description = QStringLiteral("Get remote information...");
    emit syncProgress(true, _progressInfo);
}

bool Syncher::checkErrorCode(ErrorCode code)
{
    qDebug("Syncher::checkErrorCode: errCode=%d", int(code));
    if (code == EC_NETWORK || code == EC_UNKNOWN_NETWORK || code == EC_TOO_MANY_REQUESTS) {
        closeRun();
        emit syncFailed(code);
        return true;
    }
    return false;
}

void Syncher::on_analyzeStep2(const Result<FilesafeObjectsTO>& result)
{
    QPointer<Syncher> self(this);
    qInfo("Syncher::on_analyzeStep2");
    _listingPending = false;
    const bool ended = checkErrorCode(result.code);
    if (!self)
        return;
    if (_stopRequested) {
        canceledSync();
        return;
    }
    if (ended)
        return; // the run-ending failure is reported; nothing more of this safe
    qInfo("Syncher::on_analyzeStep2: %lld objects", qint64(result.value.count()));
    _progressInfo.updateFromFilesafeObjects(result.value);

    if (!result) {
        if (!emitProgressAndProcessEvents(false, ProgressInfo::Activity_GetRemoteObjects_Finished,
                QStringLiteral("Received remote information")))
            return;
        qWarning("Syncher::on_analyzeStep2: Failed to analyze this sync setting: %s",
            qUtf8Printable(result.message));
        SyncAction action;
        if (result.code == EC_SERVER_10904) {
            _syncSettingsDao->updateRemoteState(_syncSetting.settingId(), SyncSetting::Deleted);
            qDebug("Syncher::on_analyzeStep2: Got ERR_NOT_FOUND, will report as failed Resolve "
                   "action");
            action = SyncActionFactory::createSyncAction(SyncAction::Resolve,
                SyncAction::ERR_GET_FILESFE_OBJECTS, true, result.message, nullptr, false,
                _syncSetting);
            updateSyncState(action);
            if (!self)
                return;
        } else {
            action = SyncActionFactory::createSyncAction(SyncAction::NoAction,
                SyncAction::ERR_GET_FILESFE_OBJECTS, true, result.message, nullptr, false,
                _syncSetting);
        }
        analysisFailed(result.message, action);
        return;
    }
    if (_listingCallActive) {
        analyzeListing(result.value);
        return;
    }
    // An answer from the event loop: the reply's bytes and parsed document are released once
    // this call returns, so the analysis goes on from the event loop with the listing alone.
    _listing = result.value;
    QMetaObject::invokeMethod(
        this, [this] { analyzeListing(_listing); }, Qt::QueuedConnection);
}

void Syncher::analyzeListing(const FilesafeObjectsTO& listing)
{
    QPointer<Syncher> self(this);
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_GetRemoteObjects_Finished,
            QStringLiteral("Received remote information")))
        return;
    _syncSettingsDao->updateRemoteState(_syncSetting.settingId(), SyncSetting::Available);
    _progressInfo.currentProgressValue = 0;
    _progressInfo.fileCount = 0;
    _progressInfo.dirCount = 0;
    _progressInfo.remoteFileCount = 0;
    _progressInfo.remoteDirCount = 0;
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_CollectStatusInfo_Started,
            QStringLiteral("Load remote status ...")))
        return;

    QHash<QString, FsObject> remote;
    if (!collectRemoteStatus(listing, remote))
        return;
    // The remote state shares what it needs of the listing; the rest goes now.
    _listing = FilesafeObjectsTO();

    bool ok = true;
    QHash<QString, FsObject> last = collectLastStatus(ok);
    if (!ok) {
        if (self && !_canceled) {
            closeRun();
            emit syncFailed(EC_TRANSFER);
        }
        return;
    }
    bool localEmpty = false;
    QHash<QString, FsObject> local = collectLocalStatus(ok, &localEmpty);
    if (!ok) {
        if (self && !_canceled) {
            closeRun();
            emit syncFailed(EC_STORAGE_UNUSABLE);
        }
        return;
    }

    // One side empty while files were synced before: an unmounted disk or a broken listing,
    // far more likely than a user who deleted everything. Planning would delete the whole
    // safe on the other side; the safe is refused instead and nothing changes.
    const bool syncedBefore = std::any_of(
        last.cbegin(), last.cend(), [](const FsObject& record) { return record.isFile(); });
    if (syncedBefore && localEmpty) {
        qWarning("Syncher::on_analyzeStep2: the local folder of [s%d] is missing or empty while "
                 "files were synced before; nothing is synced: '%s'",
            _syncSetting.settingId(), q(_syncSetting.localDir()).constData());
        closeRun();
        emit syncFailed(EC_STORAGE_UNUSABLE);
        return;
    }
    if (syncedBefore && remote.isEmpty()) {
        const QString message = QStringLiteral(
            "The server lists no files or folders for the safe '%1', but files were synced "
            "before; nothing was changed. If you deleted them on purpose, delete the local "
            "files too, or remove the safe from sync and add it again.")
                                    .arg(_syncSetting.safeName());
        qWarning("Syncher::on_analyzeStep2: empty remote listing for [s%d] while files were "
                 "synced before; nothing is synced",
            _syncSetting.settingId());
        SyncAction action = SyncActionFactory::createSyncAction(SyncAction::Resolve,
            SyncAction::ERR_GET_FILESFE_OBJECTS, true, message, nullptr, false, _syncSetting);
        updateSyncState(action);
        if (!self)
            return;
        analysisFailed(message, action);
        return;
    }
    collectStatusInfoFinished(std::move(local), std::move(last), std::move(remote));
}

bool Syncher::collectRemoteStatus(
    const FilesafeObjectsTO& listing, QHash<QString, FsObject>& remote)
{
    QPointer<Syncher> self(this);
    const QString base = cleanRemotePath(_syncSetting.remoteDir());
    const bool wholeSafe = base == QLatin1String("/");
    const QString basePrefix = base + QLatin1Char('/');
    remote.reserve(listing.count());
    // Objects uploaded together carry one time stamp, and a listing names them one after the
    // other: a time stamp equal to the last one is not read again.
    QString lastMtime;
    QDateTime lastRemoteTime;
    bool timeRead = false;
    for (const FilesafeObjectTO& object : listing.objects) {
        if (_stopRequested) {
            canceledSync();
            return false;
        }
        // Paths that differ only in form ("/x", "a//b") are one path: the key of the scan and
        // of the stored state.
        const QString clean = cleanRemotePath(object.path);
        if (clean == base) {
            if (object.objectId != _syncSetting.rootFolderId())
                _syncSettingsDao->updateRootFolderId(_syncSetting.settingId(), object.objectId);
            continue;
        }
        QString key;
        if (wholeSafe) {
            key = clean.mid(1);
        } else if (clean.startsWith(basePrefix)) {
            key = clean.mid(basePrefix.size());
        } else {
            const QString text = QStringLiteral("Object path '%1' is not below base path '%2'")
                                     .arg(object.path, _syncSetting.remoteDir());
            qWarning("Syncher:on_analyzeStep2Finished: %s", qUtf8Printable(text));
            const FsObject listed = object.toFsObject();
            const SyncAction action = SyncActionFactory::createSyncAction(SyncAction::NoAction,
                SyncAction::ERR_OBJECT_NOT_IN_BASE, true, text, &listed, false, _syncSetting);
            analysisFailed(text, action);
            return false;
        }
        if (!timeRead || object.mtime != lastMtime) {
            lastMtime = object.mtime;
            lastRemoteTime = StringUtil::parseDateTime2(lastMtime);
            timeRead = true;
        }
        FsObject record = object.toFsObject(key, lastRemoteTime);
        const bool isFile = record.isFile();
        const bool isDir = record.isDir();
        _progressInfo.objectName = record.name();
        _progressInfo.objectPath = key;
        const qsizetype before = remote.size();
        remote.emplace(std::move(key), std::move(record));
        if (remote.size() == before)
            qWarning("Syncher::on_analyzeStep2: the listing names '%s' twice; the later object "
                     "is used",
                q(_progressInfo.objectPath).constData());
        _progressInfo.currentProgressValue = int(remote.size());
        if (isFile) {
            ++_progressInfo.fileCount;
            ++_progressInfo.remoteFileCount;
        } else if (isDir) {
            ++_progressInfo.dirCount;
            ++_progressInfo.remoteDirCount;
        }
        if (!self)
            return false;
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_CollectStatusInfo_Progress,
                QStringLiteral("Load remote status ...")))
            return false;
    }
    return true;
}

QHash<QString, FsObject> Syncher::collectLastStatus(bool& ok)
{
    qDebug() << "Syncher::collectLastStatus: Before call to emitProgressAndProcessEvents() ok:"
             << ok;
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_CollectStatusInfo_Progress,
            QStringLiteral("Load last status ..."))) {
        ok = false;
        return {};
    }
    QHash<QString, FsObject> last = _fileObjectDao->load(_syncSetting);
    int files = 0;
    for (const FsObject& record : std::as_const(last))
        files += record.isFile() ? 1 : 0;
    _progressInfo.fileCount = files;
    _progressInfo.lastFileCount = files;
    _progressInfo.dirCount = int(last.size()) - files;
    _progressInfo.lastDirCount = int(last.size()) - files;
    return last;
}

QHash<QString, FsObject> Syncher::collectLocalStatus(bool& ok, bool* localEmpty)
{
    QPointer<Syncher> self(this);
    qDebug() << "Syncher::collectLocalStatus: Before call to emitProgressAndProcessEvents() ok:"
             << ok;
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_CollectStatusInfo_Progress,
            QStringLiteral("Load local status ..."))) {
        ok = false;
        return {};
    }
    // The scan processes events: the scanner is the scan's own until the engine is known to
    // be still there.
    auto scanner = std::make_unique<LocalFolderScanner>();
    const QString folder = _syncSetting.localDir();
    QHash<QString, FsObject> local = scanner->scan(folder);
    if (!self || _stopRequested) {
        ok = false;
        return {};
    }
    removeLeftoverTemporaries(folder, local);
    const bool missing = !QFileInfo(folder).isDir();
    // Every entry counts, hidden, excluded and unreadable ones included: only a folder with
    // nothing at all in it is empty.
    const bool empty
        = !scanner->wholeFolderBlocked() && local.isEmpty() && scanner->blockedSubtrees().isEmpty();
    *localEmpty = missing || empty;
    _syncSetting.setUsedBytes(scanner->totalSize());
    qInfo() << "Syncher::collectLocalStatus total size (bytes):" << scanner->totalSize();
    int files = 0;
    for (const FsObject& record : std::as_const(local))
        files += record.isFile() ? 1 : 0;
    _progressInfo.fileCount = files;
    _progressInfo.localFileCount = files;
    _progressInfo.dirCount = int(local.size()) - files;
    _progressInfo.localDirCount = int(local.size()) - files;
    _scanner = std::move(scanner);
    return local;
}

void Syncher::collectStatusInfoFinished(QHash<QString, FsObject>&& local,
    QHash<QString, FsObject>&& last, QHash<QString, FsObject>&& remote)
{
    QPointer<Syncher> self(this);
    qInfo("Syncher::collectStatusInfoFinished: local current: %d last: %d remote: %d",
        int(local.size()), int(last.size()), int(remote.size()));
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_CollectStatusInfo_Finished,
            QStringLiteral("Objects status loaded.")))
        return;
    if (_stopRequested) {
        canceledSync();
        return;
    }
    bool ok = true;
    QList<SyncAction> plan
        = buildSyncActions(std::move(local), std::move(last), std::move(remote), ok);
    if (!self)
        return;
    if (_stopRequested) {
        canceledSync();
        return;
    }
    if (!ok)
        return;
    emit syncAnalyzed(true, QString(), plan);
}

// A folder deleted locally whose remote side holds a file changed since the last sync (it is
// downloaded, row Nb) is made again locally instead of being trashed on the server with the
// newer file in it.
void Syncher::keepLocalDirsOfDownloads(QList<SyncAction>& plan)
{
    QHash<QString, qsizetype> deletedRemoteDirs;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        if (plan.at(i).actionType() == SyncAction::DeleteRemoteDir)
            deletedRemoteDirs.insert(plan.at(i).fullPath(), i);
    }
    if (deletedRemoteDirs.isEmpty())
        return;
    for (const SyncAction& action : std::as_const(plan)) {
        if (action.actionType() != SyncAction::DownloadFile)
            continue;
        forEachParentFolder(action.fullPath(), [&](const QString& folder) {
            const auto it = deletedRemoteDirs.constFind(folder);
            if (it == deletedRemoteDirs.cend())
                return true;
            SyncAction& dir = plan[it.value()];
            if (dir.actionType() == SyncAction::DeleteRemoteDir) {
                dir.setAction(SyncAction::CreateLocalDir, SyncAction::STATUS_TODO,
                    QStringLiteral("(Mb) sync: dir no longer exists on local side but holds a "
                                   "file changed on remote side"));
            }
            return true;
        });
    }
}

void Syncher::keepRemoteDirsOfLocalContent(QList<SyncAction>& plan, QSet<QString>& deletedLocalDirs)
{
    // A folder deleted on the server that holds local content its deletion would not remove (a
    // new or changed file, a new folder, a conflict copy, a name that is never synced) comes
    // back on the server: it is created again and the content uploaded into it, while what the
    // user had not changed follows the server's delete. Deleting it locally would fail on that
    // content and leave the uploads without a folder, run after run.
    if (deletedLocalDirs.isEmpty())
        return;
    QHash<QString, qsizetype> deleted;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        if (plan.at(i).actionType() == SyncAction::DeleteLocalDir)
            deleted.insert(plan.at(i).fullPath(), i);
    }
    const QRegularExpression leftovers = SyncAction::deletablePattern();
    const bool leftoversUsable = !leftovers.pattern().isEmpty() && leftovers.isValid();
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const SyncAction& action = plan.at(i);
        const SyncAction::ActionType type = action.actionType();
        if (action.localSize() < 0 || type == SyncAction::DeleteLocalFile
            || type == SyncAction::DeleteLocalDir || action.path().isEmpty())
            continue; // nothing local, or it goes with the folder
        if (leftoversUsable && !LocalFileOperations::isConflictCopy(action.name())
            && leftovers.match(action.name()).hasMatch())
            continue; // a leftover the folder's deletion takes along
        // Its folder is kept, and so is each deleted folder above a kept one.
        forEachParentFolder(action.fullPath(), [&](const QString& folder) {
            const auto it = deleted.constFind(folder);
            if (it == deleted.cend())
                return false;
            SyncAction& dir = plan[it.value()];
            if (dir.actionType() != SyncAction::DeleteLocalDir)
                return false; // already kept, and so are the folders above it
            deletedLocalDirs.remove(dir.localFullPath());
            dir.setAction(SyncAction::CreateRemoteDir, SyncAction::STATUS_TODO,
                QStringLiteral("(Kb) sync: dir no longer exists on remote side but holds local "
                               "content"));
            return true;
        });
    }
}

QList<SyncAction> Syncher::buildSyncActions(QHash<QString, FsObject>&& local,
    QHash<QString, FsObject>&& last, QHash<QString, FsObject>&& remote, bool& ok)
{
    // Every path of the three views, once.
    QList<QString> paths;
    paths.reserve(local.size() + last.size() + remote.size());
    for (auto it = local.cbegin(); it != local.cend(); ++it)
        paths.append(it.key());
    for (auto it = last.cbegin(); it != last.cend(); ++it) {
        if (!local.contains(it.key()))
            paths.append(it.key());
    }
    for (auto it = remote.cbegin(); it != remote.cend(); ++it) {
        if (!local.contains(it.key()) && !last.contains(it.key()))
            paths.append(it.key());
    }
    _localState = SyncState(std::move(local));
    _lastState = SyncState(std::move(last));
    _remoteState = SyncState(std::move(remote));
    // The state update of this run works on these three states.
    _updater = std::make_unique<SyncStateUpdater>(*_fileObjectDao, *_syncHistoryDao, _syncSetting,
        _syncHistory.id(), _localState, _lastState, _remoteState);
    qInfo("Syncher::buildSyncActions: syncsetting[s%d]: # of paths: %lld", _syncSetting.settingId(),
        qint64(paths.size()));

    _progressInfo.currentProgressValue = 0;
    _progressInfo.maxProgressValue = int(paths.size());
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_BuildSyncActions_Started,
            QStringLiteral("Build to do list ..."))) {
        ok = false;
        return {};
    }

    QList<SyncAction> plan;
    plan.reserve(paths.size());
    QSet<QString> deletedLocalDirs;
    for (const QString& path : std::as_const(paths)) {
        if (_stopRequested) {
            ok = false;
            return {};
        }
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString name = slash < 0 ? path : path.mid(slash + 1);
        const QString parentPath = slash < 0 ? QString() : path.left(slash);
        _progressInfo.objectName = name;
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_BuildSyncActions_Progress,
                QStringLiteral("Build to do list ..."))) {
            ok = false;
            return {};
        }
        ++_progressInfo.currentProgressValue;

        SynchronizedFile file(_localState.findFsObject(path), _lastState.findFsObject(path),
            _remoteState.findFsObject(path), path);
        if (_scanner) {
            const QString diskPath = _scanner->diskPath(path);
            if (diskPath != path)
                file.setLocalDiskPath(diskPath);
            const QString blocked = _scanner->blockedReason(path);
            if (!blocked.isEmpty())
                file.setLocalBlocked(blocked);
        }
        SyncAction action;
        SyncActionFactory::initializeSyncAction(action, name, parentPath, _syncSetting, file);
        if (!defineSyncAction(action, file))
            continue;
        action.checkActionSet(file);
        if (action.actionType() == SyncAction::UpdateSyncState
            || action.actionType() == SyncAction::RemoveSyncState) {
            QPointer<Syncher> self(this);
            updateSyncState(action);
            if (!self) {
                ok = false;
                return {};
            }
        }
        if (action.actionType() == SyncAction::DeleteLocalDir)
            deletedLocalDirs.insert(action.localFullPath());
        plan.append(std::move(action));
    }

    keepLocalDirsOfDownloads(plan);
    keepRemoteDirsOfLocalContent(plan, deletedLocalDirs);
    if (!checkPlan(plan, deletedLocalDirs, paths)) {
        ok = false;
        return {};
    }
    _progressInfo.updateFromSyncActionList(plan);
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_BuildSyncActions_Finished,
            QStringLiteral("To do list built."))) {
        ok = false;
        return {};
    }
    return plan;
}

bool Syncher::defineSyncAction(SyncAction& action, SynchronizedFile& file)
{
    if (file.allFilesEmpty()) {
        qDebug(
            "Syncher::defineSyncAction: No status information for: %s", q(file.path()).constData());
        qWarning("Syncher::defineSyncAction: No status information");
        return false;
    }
    const int typeCheck = file.checkTypes(action);
    if (typeCheck != 1)
        return true; // the type check decided (a mismatch or a damaged record is reported)
    // The compiled list: matching costs one alternation per name, whatever the list's length.
    if (!file.defineAction(action, _silentlyExcludePatterns, _syncSetting)) {
        qWarning("Syncher::defineSyncAction: Action undef, skipping.");
        qDebug("Syncher::defineSyncAction: Action undef for %s, skipping.",
            q(file.path()).constData());
        return false;
    }
    return true;
}

bool Syncher::checkPlan(QList<SyncAction>& plan, const QSet<QString>& deletedLocalDirs,
    const QList<QString>& knownPaths)
{
    PlanChecker::failUploadsToDeletedFolders(plan, deletedLocalDirs);
    MoveRename moveRename;
    if (moveRename.processFileMoves(plan, &_lastState) > 0) {
        // Folders are looked at only when files moved: every known path, the silently excluded
        // ones left out, sorted so that a folder precedes its contents.
        moveRename.processFolderMoves(
            plan, _lastState, MoveRename::folderMovePaths(knownPaths, _silentlyExcludePatterns));
    }
    PlanChecker::sendFilesReplacedByMoves(plan, _lastState);
    sortPlan(plan);
    _progressInfo.uploadSizeGrowth = PlanChecker::checkSafeQuota(plan, _filesafe);

    // The downloads are what fills the local disk; uploads take nothing from it.
    const qint64 needed = PlanChecker::downloadBytes(plan);
    const ErrorCode space = _spaceCheck
        ? _spaceCheck(needed, _syncSetting.localDir())
        : PlanChecker::systemSpaceCheck(needed, _syncSetting.localDir());
    if (space != EC_OK) {
        qWarning("Syncher::buildSyncActions: cancel operation as not enough disk space is "
                 "available or other storage issue on disk");
        closeRun();
        emit syncFailed(space);
        return false;
    }
    PlanChecker::report(plan);

    const QList<qsizetype> nameTables = PlanChecker::markNameTableFiles(plan);
    if (nameTables.isEmpty()) {
        const bool wasShown = _syncSetting.ivListWarningShown();
        _syncSetting.setIvListWarningShown(false);
        qDebug("Syncher::checkIVListUpload: reset flag");
        if (wasShown)
            _syncSettingsDao->setIvListWarningShown(_syncSetting.settingId(), false);
        return true;
    }
    bool store = false;
    if (_syncSetting.ivListWarningShown()) {
        qDebug("Syncher::checkIVListUpload: warning was already shown - proceed");
    } else {
        _syncSetting.setIvListWarningShown(true);
        store = true;
        qDebug("Syncher::checkIVListUpload: show warning");
    }
    for (qsizetype i : nameTables) {
        emitProgress(false, ProgressInfo::Activity_Error_Canceled,
            QStringLiteral(".iv_list found ..."), &plan.at(i));
    }
    if (store)
        _syncSettingsDao->setIvListWarningShown(_syncSetting.settingId(), true);
    closeRun();
    emit syncAnalyzed(false, QStringLiteral(".iv_list found"), plan);
    return false;
}

void Syncher::sortPlan(QList<SyncAction>& plan)
{
    // The order of SyncAction::operator<, with each key built once instead of two full paths
    // per comparison.
    struct Key
    {
        bool upload;
        int rank;
        int type;
        bool descending;
        QString path;
        qsizetype index;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(plan.size()));
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const SyncAction& a = plan.at(i);
        const SyncAction::ActionType type = a.actionType();
        keys.push_back(Key { isUploadType(type), SyncAction::executionRank(type), int(type),
            type == SyncAction::DeleteLocalDir || type == SyncAction::DeleteRemoteDir, a.fullPath(),
            i });
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.upload != b.upload)
            return b.upload;
        if (a.type != b.type) {
            if (a.rank != b.rank)
                return a.rank < b.rank;
            return a.type < b.type;
        }
        return a.descending ? b.path < a.path : a.path < b.path;
    });
    // The permutation is applied in place, cycle by cycle: a second array of the whole plan
    // would double the plan's memory at the analysis' peak.
    std::vector<qsizetype> target(keys.size());
    for (size_t to = 0; to < keys.size(); ++to)
        target[size_t(keys[to].index)] = qsizetype(to);
    keys = std::vector<Key>();
    for (qsizetype start = 0; start < plan.size(); ++start) {
        while (target[size_t(start)] != start) {
            const qsizetype to = target[size_t(start)];
            std::swap(plan[start], plan[to]);
            std::swap(target[size_t(start)], target[size_t(to)]);
        }
    }
}

void Syncher::analysisFailed(const QString& message, const SyncAction& action)
{
    if (!emitProgressAndProcessEvents(
            false, ProgressInfo::Activity_Error_Canceled, message, &action))
        return;
    // The run did not sync: it stays "stopped", so the last finished run remains the last
    // successful one.
    closeRun();
    emit syncAnalyzed(false, message, QList<SyncAction> { action });
}

SyncStateUpdater& Syncher::stateUpdater()
{
    // Before the states are set (a failed listing) the update works on empty states.
    if (!_updater)
        _updater = std::make_unique<SyncStateUpdater>(*_fileObjectDao, *_syncHistoryDao,
            _syncSetting, _syncHistory.id(), _localState, _lastState, _remoteState);
    return *_updater;
}

void Syncher::updateSyncState(SyncAction& action)
{
    if (_stateUpdate) {
        _stateUpdate(action);
        return;
    }
    stateUpdater().updateSyncState(action);
}

// ---- stop, session, progress ----

void Syncher::requestToStop()
{
    qInfo("Syncher::requestToStop: %p", static_cast<void*>(this));
    _stopRequested = true;
    if (_filesafeRI)
        _filesafeRI->abortRequests();
}

void Syncher::releaseRunData()
{
    const bool held = _localState.size() > 0 || _lastState.size() > 0 || _remoteState.size() > 0;
    // The helpers refer to the states: they go first.
    _executor.reset();
    _updater.reset();
    _localFs.reset();
    _scanner.reset();
    _localState = SyncState(QHash<QString, FsObject>());
    _lastState = SyncState(QHash<QString, FsObject>());
    _remoteState = SyncState(QHash<QString, FsObject>());
    if (held)
        returnFreedHeap();
}

void Syncher::closeRun()
{
    // A transfer that succeeded keeps its state, also in a run that ends now.
    storeDeferred(std::exchange(_deferred, {}));
    if (_runClosed)
        return;
    _runClosed = true;
    _syncHistoryDao->stopSync(_syncHistory.id());
}

void Syncher::canceledSync()
{
    if (_canceled)
        return;
    _canceled = true;
    // The last-sync time stays: a canceled run is not a sync.
    closeRun();
    qInfo("Syncher::canceledSync: destroy %p", static_cast<void*>(this));
    deleteLater();
}

void Syncher::on_sessionError(ISession::SessionState errCode, ErrorCode netErrCode)
{
    qWarning("Syncher::on_sessionError: errCode=%d netErrCode=%d", int(errCode), int(netErrCode));
    emit sessionError(errCode, netErrCode);
}

void Syncher::emitProgress(
    bool ok, ProgressInfo::Activity activity, const QString& message, const SyncAction* action)
{
    _progressInfo.activity = activity;
    _progressInfo.description = message;
    if (action) {
        _progressInfo.currentAction = *action;
        _progressInfo.filesafeName = action->safeName();
        _progressInfo.filesafeType = action->safeType();
        _progressInfo.remoteDir = action->remoteDir();
        _progressInfo.localDir = action->localDir();
    }
    emit syncProgress(ok, _progressInfo);
}

QString Syncher::resultText(SyncAction::ActionType type)
{
    switch (type) {
    case SyncAction::DeleteRemoteFile:
        return QStringLiteral("Delete remote files ...");
    case SyncAction::DeleteRemoteDir:
        return QStringLiteral("Delete remote folders ...");
    case SyncAction::CreateRemoteDir:
        return QStringLiteral("Create remote folders ...");
    case SyncAction::MoveRenameRemoteFile:
        return QStringLiteral("Move remote files ...");
    case SyncAction::MoveRenameRemoteDir:
        return QStringLiteral("Move remote folders ...");
    case SyncAction::DownloadFile:
    case SyncAction::BackupDownloadFile:
        return QStringLiteral("Downloading ...");
    case SyncAction::UploadFile:
    case SyncAction::UpdateRemoteFile:
        return QStringLiteral("Uploading ...");
    default:
        return QStringLiteral("2 Synchronizing files and folders ...");
    }
}

void Syncher::on_downloadFileProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (_canceled || _stopRequested)
        return;
    SyncAction* action = getCurrentAction();
    if (!action)
        return;
    if (bytesReceived < _lastProgressLogBytes)
        _lastProgressLogBytes = 0; // another transfer
    if (bytesTotal > 1000000000
        && (bytesReceived == bytesTotal || bytesReceived - _lastProgressLogBytes > 1000000)) {
        qDebug() << "Syncher::on_downloadFileProgress: received:" << bytesReceived
                 << "total:" << bytesTotal;
        _lastProgressLogBytes = bytesReceived;
    }
    _progressInfo.currentFileBytesValue = bytesReceived;
    _progressInfo.maxFileBytesValue = bytesTotal;
    emitProgress(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
        QStringLiteral("Downloading ..."), action);
}

void Syncher::on_uploadFileProgress(qint64 bytesSent, qint64 bytesTotal)
{
    if (bytesSent == 0 && bytesTotal == 0)
        return;
    if (_canceled || _stopRequested)
        return;
    SyncAction* action = getCurrentAction();
    if (!action)
        return;
    _progressInfo.currentFileBytesValue = bytesSent;
    _progressInfo.maxFileBytesValue = bytesTotal;
    emitProgress(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
        QStringLiteral("Uploading ..."), action);
}

bool Syncher::emitProgressAndProcessEvents(
    bool ok, ProgressInfo::Activity activity, const QString& message, const SyncAction* action)
{
    QPointer<Syncher> self(this);
    if (_canceled)
        return false;
    if (!_progressTimer.isValid())
        _progressTimer.start();
    const bool perItem = activity == ProgressInfo::Activity_CollectStatusInfo_Progress
        || activity == ProgressInfo::Activity_BuildSyncActions_Progress
        || activity == ProgressInfo::Activity_ProcessSyncActions_Progress;
    if (perItem && _progressTimer.elapsed() < _progressIntervalMs)
        return true;
    emitProgress(ok, activity, message, action);
    if (!self)
        return false;
    // As in safelyProcessEvents: the worker's own thread and requests; `self` sees a deletion.
    QCoreApplication::processEvents();
    if (!self) {
        qWarning("Syncher::safelyProcessEvents: Syncher was deleted in the event loop!");
        return false;
    }
    if (_stopRequested) {
        qWarning("Syncher::emitProgressAndProcessEvents: Request to stop Syncher %p from the "
                 "event loop!",
            static_cast<void*>(this));
        canceledSync();
        return false;
    }
    _progressTimer.restart();
    return true;
}

// ---- execution entry and end ----

bool Syncher::syncExecute(const QList<SyncAction>& actions)
{
    const int todo = SyncActionListUtil::countActionsToDo(actions);
    const int problems = SyncActionListUtil::countActionStatusError(actions)
        + SyncActionListUtil::countActionStatusWarn(actions);
    qInfo("Syncher::syncExecute: actions:%lld todo:%d errors:%d", qint64(actions.size()), todo,
        problems);
    _progressInfo.clear();
    _progressInfo.updateFromSyncActionList(actions);
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Started,
            QStringLiteral("Synchronizing ...")))
        return false;
    clearSyncActions();
    if (todo < 1 && problems < 1) {
        qInfo("Syncher::syncExecute: no actions to do or errors to report");
        _progressInfo.updateFromSyncActionList(_syncActions);
        _progressInfo.activity = ProgressInfo::Activity_ProcessSyncActions_Finished;
        _progressInfo.description = QStringLiteral("Up to date.");
        emit syncProgress(true, _progressInfo);
        executeEnd();
        return true;
    }
    for (const SyncAction& action : actions) {
        if (action.actionType() != SyncAction::NoAction || action.statusIsWarn()
            || action.statusIsError())
            _syncActions.append(new SyncAction(action));
    }
    qInfo("Syncher::syncExecute: sync actions to process or errors to report: %lld",
        qint64(_syncActions.size()));
    for (qsizetype i = 0; i < _syncActions.size(); ++i)
        qDebug("Syncher::syncExecute: sa[%d]: '%s'", int(i),
            q(_syncActions.at(i)->name()).constData());
    startExecution();
    return true;
}

void Syncher::executeAllActions()
{
    startExecution();
}

void Syncher::startExecution()
{
    _executionList = _syncActions;
    _currentAction = 0;
    // The counters over the whole plan, once; each action then adds its own change.
    _progressInfo.updateFromSyncActionList(_syncActions);
    if (!prepareExecutor()) {
        // Without its local folder nothing can be carried out: the run ends unsynced.
        qWarning("Syncher::startExecution: the local folder cannot be reached");
        closeRun();
        emit syncFailed(EC_STORAGE_UNUSABLE);
        return;
    }
    executeNextAction();
}

bool Syncher::prepareExecutor()
{
    if (_executor)
        return true;
    const QString root = _syncSetting.localDir();
    _localFs
        = _fileSystemFactory ? _fileSystemFactory(root) : std::make_unique<LocalFileSystem>(root);
    if (!_localFs || !_filesafeRI)
        return false;
    _executor = std::make_unique<SyncActionExecutor>(*_localFs, *_filesafeRI, _syncSetting,
        _filesafe, _localState, _lastState, _remoteState, _excludePatterns, _progressInfo);
    _executor->setForgetPath([this](const QString& path) {
        if (!_stateUpdate)
            stateUpdater().forgetPath(path);
    });
    _executor->setStoredIdLookup(
        [this](const QString& path) { return stateUpdater().storedObjectId(path); });
    QPointer<Syncher> self(this);
    _executor->requester().setTransferProgress([self](SyncAction*, qint64 done, qint64 total) {
        if (self)
            self->on_downloadFileProgress(done, total);
    });
    return true;
}

Syncher::Counts Syncher::countsOf(const SyncAction& action)
{
    // The share of one action in ProgressInfo::updateFromSyncAction.
    Counts counts;
    if (action.actionType() >= SyncAction::Resolve) {
        counts.max = 1;
        counts.current = action.executed() ? 1 : 0;
    }
    if (action.objectType() == FsObject::fileType)
        counts.files = 1;
    else if (action.objectType() == FsObject::directoryType)
        counts.dirs = 1;
    if (action.status() != SyncAction::STATUS_OK && action.status() != SyncAction::WARN_START)
        counts.errors = 1;
    return counts;
}

void Syncher::recount(const SyncAction& action)
{
    const Counts now = countsOf(action);
    _progressInfo.currentProgressValue += now.current - _takenCounts.current;
    _progressInfo.maxProgressValue += now.max - _takenCounts.max;
    _progressInfo.fileCount += now.files - _takenCounts.files;
    _progressInfo.dirCount += now.dirs - _takenCounts.dirs;
    _progressInfo.errorCount += now.errors - _takenCounts.errors;
    _takenCounts = now;
}

bool Syncher::safelyProcessEvents()
{
    // On the worker's thread, whose sockets are the engine's own requests: their results are
    // what it waits for. A deletion of the engine that this delivers is seen through `self`.
    QPointer<Syncher> self(this);
    QCoreApplication::processEvents();
    if (!self) {
        qWarning("Syncher::safelyProcessEvents: Syncher was deleted in the event loop!");
        return false;
    }
    return true;
}

SyncAction* Syncher::getCurrentAction()
{
    if (_stopRequested) {
        canceledSync();
        return nullptr;
    }
    if (_currentAction < 1 || _currentAction > _executionList.size())
        return nullptr;
    return _executionList.at(_currentAction - 1);
}

void Syncher::logFailed(const SyncAction& action, const char* kind) const
{
    qWarning("Syncher::executeNextAction: Exec %sfailed: action:%s status:%s msg:'%s'", kind,
        qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
        qUtf8Printable(action.execErrorMsg()));
    qDebug("Syncher::executeNextAction: Exec %sfailed: action:%s status:%s path:'%s' msg:'%s' "
           "details: '%s'",
        kind, qUtf8Printable(action.actionName(true)), qUtf8Printable(action.statusName(true)),
        q(action.fullPath()).constData(), qUtf8Printable(action.execErrorMsg()),
        qUtf8Printable(action.details()));
}

void Syncher::on_remoteDone(SyncAction* action, const SyncRequester::Reply& reply)
{
    if (_inLoop) {
        // The loop is still in this action's step (the answer came during its event
        // processing): it goes on from there.
        _resultArrived = true;
        _arrivedReply = reply;
        return;
    }
    if (!getCurrentAction() || getCurrentAction() != action)
        return;
    if (!finishRemote(action, reply))
        return;
    _fromEventLoop = true;
    executeNextAction();
}

bool Syncher::finishRemote(SyncAction* action, const SyncRequester::Reply& reply)
{
    QPointer<Syncher> self(this);
    if (_stopRequested || reply.aborted) {
        canceledSync();
        return false;
    }
    if (reply.endsRun) {
        // The network failed: the action stays as it was (not stored), the run ends.
        qWarning("Syncher::finishRemote: the run ends: errCode=%d", int(reply.code));
        closeRun();
        emit syncFailed(reply.code);
        if (self)
            canceledSync();
        return false;
    }
    if (reply.usedBytesAdded > 0)
        _syncSetting.setUsedBytes(_syncSetting.getUsedBytes() + reply.usedBytesAdded);
    if (action->actionType() == SyncAction::CreateRemoteDir && action->execOk() && _executor)
        _executor->folderCreated(action->fullPath(), action->objectId());
    const bool ok = action->execOk() || action->status() == SyncAction::WARN_AUTO_RESOLVED;
    if (!ok)
        logFailed(*action, "remote ");
    recount(*action);
    ResultReport report;
    if (reply.answered) {
        report.text = resultText(action->actionType());
        report.ok = reply.code == EC_OK;
        if (isUploadType(action->actionType()) || isDownloadType(action->actionType())) {
            // A transfer's result is shown at once: no throttle, no event processing.
            emitProgress(
                report.ok, ProgressInfo::Activity_ProcessSyncActions_Progress, report.text, action);
            report.progressSent = true;
        }
    } else {
        report.text = QStringLiteral("2 Synchronizing files and folders ...");
    }
    _resultReports.insert(action, report);
    // A transfer's row is read by no later request: it is written once the next request is
    // out (still only after the transfer succeeded).
    if (isTransfer(*action)) {
        if (_deferred.isEmpty())
            _deferredSince.start();
        _deferred.append(action);
        return true;
    }
    return recordResult(action);
}

bool Syncher::recordResult(SyncAction* action)
{
    QPointer<Syncher> self(this);
    updateSyncState(*action);
    return self && reportExecuted(action);
}

bool Syncher::reportExecuted(SyncAction* action)
{
    QPointer<Syncher> self(this);
    const ResultReport report = _resultReports.take(action);
    if (!report.progressSent
        && !emitProgressAndProcessEvents(report.ok,
            ProgressInfo::Activity_ProcessSyncActions_Progress,
            report.text.isEmpty() ? QStringLiteral("2 Synchronizing files and folders ...")
                                  : report.text,
            action))
        return false;
    emit syncExecutedOne(action->execOk(), action->execErrorMsg(), *action);
    return self && !_canceled;
}

bool Syncher::recordDeferred(bool all)
{
    if (_deferred.isEmpty())
        return true;
    if (!all && _deferred.size() < DEFERRED_MAX && _deferredSince.elapsed() < DEFERRED_MS)
        return true;
    QPointer<Syncher> self(this);
    const QList<SyncAction*> actions = std::exchange(_deferred, {});
    storeDeferred(actions);
    for (SyncAction* action : actions) {
        if (!self || _canceled || !reportExecuted(action))
            return false;
    }
    return self && !_canceled;
}

void Syncher::storeDeferred(const QList<SyncAction*>& actions)
{
    if (actions.isEmpty())
        return;
    const bool batch = _fileObjectDao->beginBatch();
    for (SyncAction* action : actions)
        updateSyncState(*action);
    if (batch && !_fileObjectDao->endBatch())
        qCritical("Syncher::storeDeferred: the states of %lld transfers were not stored",
            qint64(actions.size()));
}

void Syncher::executeNextAction()
{
    QPointer<Syncher> self(this);
    if (_inLoop || _canceled)
        return; // the running loop goes on by itself
    // While the loop runs, results of its requests are handed to it instead of resuming it.
    struct LoopFlag
    {
        QPointer<Syncher> engine;
        ~LoopFlag()
        {
            if (engine)
                engine->_inLoop = false;
        }
    } flag { self };
    _inLoop = true;
    qInfo("Syncher::executeNextAction: loop over %lld actions", qint64(_syncActions.size()));
    const SyncRequester::Done done = [this](SyncAction* action, const SyncRequester::Reply& reply) {
        on_remoteDone(action, reply);
    };

    while (_currentAction < _executionList.size()) {
        if (_stopRequested) {
            canceledSync();
            return;
        }
        SyncAction* action = _executionList.at(_currentAction++);
        _takenCounts = countsOf(*action);
        if (!SyncActionExecutor::needsExecution(*action)) {
            action->setExecuted(SyncAction::STATUS_OK);
            recount(*action);
            continue;
        }
        _progressInfo.objectName = action->name();
        _progressInfo.objectPath = action->path();
        _progressInfo.operation = action->actionName(false);
        _progressInfo.currentActionType = action->actionType();
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
                QStringLiteral("1 Synchronizing files and folders ..."), action))
            return;
        // Right after an answer from the event loop its events have just been handled.
        if (!std::exchange(_fromEventLoop, false) && !safelyProcessEvents())
            return;
        if (_stopRequested) {
            canceledSync();
            return;
        }
        // Only another transfer goes out before the waiting recording: nothing else may read
        // the state before it is written.
        if (!isTransfer(*action) && !recordDeferred())
            return;
        const SyncAction::ActionType type = action->actionType();
        if (type != SyncAction::NoAction && type != SyncAction::UpdateSyncState
            && type != SyncAction::RemoveSyncState) {
            qInfo("Syncher::executeNextAction: %s", qUtf8Printable(action->actionName(false)));
            qDebug("Syncher::executeNextAction: %s path='%s' name='%s'",
                qUtf8Printable(action->actionName(false)), q(action->path()).constData(),
                q(action->name()).constData());
        }

        _resultArrived = false;
        SyncRequester::Reply reply;
        qint64 usedBytesDelta = 0;
        const SyncActionExecutor::Outcome outcome
            = _executor->execute(*action, done, reply, usedBytesDelta);
        if (!recordDeferred(false))
            return;
        if (usedBytesDelta != 0)
            _syncSetting.setUsedBytes(
                qMax<qint64>(0, _syncSetting.getUsedBytes() + usedBytesDelta));
        const bool remote = action->isRemoteAction();
        if (outcome == SyncActionExecutor::Outcome::Failed && !remote)
            logFailed(*action, "");

        // A request on its way is waited for in the event loop itself: no extra turn here.
        const bool waiting
            = remote && outcome == SyncActionExecutor::Outcome::Sent && !_resultArrived;
        if (!waiting && !safelyProcessEvents())
            return;
        if (_stopRequested) {
            canceledSync();
            return;
        }
        if (remote) {
            if (outcome == SyncActionExecutor::Outcome::Sent) {
                if (!_resultArrived) {
                    qInfo("Syncher::executeNextAction: Pending remote exec: action:%s status:%s",
                        qUtf8Printable(action->actionName(true)),
                        qUtf8Printable(action->statusName(true)));
                    qDebug("Syncher::executeNextAction: Pending remote exec: action:%s "
                           "status:%s path:'%s'",
                        qUtf8Printable(action->actionName(true)),
                        qUtf8Printable(action->statusName(true)),
                        q(action->fullPath()).constData());
                    return; // on_remoteDone resumes the loop
                }
                reply = _arrivedReply;
                _resultArrived = false;
            }
            if (!finishRemote(action, reply))
                return;
            continue;
        }

        if (outcome == SyncActionExecutor::Outcome::Failed) {
            qWarning("Syncher::executeNextAction: Exec local failed: action:%s status:%s msg:'%s'",
                qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)),
                qUtf8Printable(action->execErrorMsg()));
        } else {
            qInfo("Syncher::executeNextAction: Exec local: action:%s status:%s",
                qUtf8Printable(action->actionName(true)), qUtf8Printable(action->statusName(true)));
        }
        updateSyncState(*action);
        if (!self)
            return;
        recount(*action);
        if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Progress,
                QStringLiteral("3 Synchronizing files and folders ..."), action))
            return;
        emit syncExecutedOne(action->execOk(), action->execErrorMsg(), *action);
        if (!self || _canceled)
            return;
    }

    if (!recordDeferred())
        return;
    qInfo("Syncher::executeNextAction: no more actions to execute");
    if (!emitProgressAndProcessEvents(true, ProgressInfo::Activity_ProcessSyncActions_Finished,
            QStringLiteral("4 Synchronizing files and folders ...")))
        return;
    if (_stopRequested) {
        canceledSync();
        return;
    }
    _inLoop = false;
    executeEnd();
}

void Syncher::executeEnd()
{
    _syncSettingsDao->setSynced(_syncSetting.settingId());
    _runClosed = true;
    _syncHistoryDao->finishSync(_syncHistory.id());
    for (const SyncAction* action : std::as_const(_syncActions)) {
        if (action->status() == SyncAction::ERR_QUOTA_EXCEEDED) {
            emit quotaExceeded(*action);
            break;
        }
    }
    releaseRunData();
    emit syncExecutedAll(_progressInfo.maxProgressValue, _progressInfo.currentProgressValue,
        _progressInfo.errorCount, _syncActions, _syncSetting.getUsedBytes());
}
