// The analysis of a safe: listing, the three states, decisions, plan checks and the sort.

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
#include "sync/syncactionfactory.h"
#include "sync/syncherinternal.h"
#include "sync/synchronizedfile.h"
#include "sync/syncstateupdater.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

using SyncherInternal::q;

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

// Whether the side holds a file that the sync carries: only such a file makes a side of a
// safe not empty.
bool holdsFileThatSyncs(const QHash<QString, FsObject>& side, bool isLocal)
{
    return std::any_of(side.cbegin(), side.cend(), [isLocal](const FsObject& record) {
        return SynchronizedFile::isCarriedFile(
            record, isLocal, Syncher::silentlyExcludePatterns(), Syncher::excludePatterns());
    });
}

// For the refusal of a local folder without a file that syncs: what it holds that is not
// synced (folders aside), the records that are not carried and what the scan could not see,
// said as not counted; empty when it holds nothing of the kind.
QString notCountedText(const QHash<QString, FsObject>& local, const LocalFolderScanner* scanner)
{
    QStringList entries;
    for (const FsObject& record : local) {
        if (record.isFile())
            entries.append(record.path()); // not carried: the side holds no file that syncs
    }
    if (scanner)
        entries.append(scanner->blockedSubtrees().keys());
    if (entries.isEmpty())
        return QString();
    const QString first = StringUtil::quote(*std::min_element(entries.cbegin(), entries.cend()));
    if (entries.size() == 1)
        return QStringLiteral(" The entry '%1' in it is not synced and is not counted.").arg(first);
    return QStringLiteral(" The %1 entries in it that are not synced, such as '%2', are not "
                          "counted.")
        .arg(QString::number(entries.size()), first);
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

// Calls visit(folder) for each folder above path, the nearest first, until visit returns false.
template <typename Visit> void forEachParentFolder(const QString& path, Visit visit)
{
    for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (!visit(path.left(slash)))
            return;
    }
}

} // namespace

bool Syncher::syncAnalyze(const SyncSetting& setting)
{
    qDebug("Syncher::syncAnalyze: syncsetting [s%d]: [%.4s]'%s':'%s' <-> '%s'", setting.settingId(),
        type4(setting.safeType()).constData(), q(setting.safeName()).constData(),
        q(setting.remoteDir()).constData(), q(setting.localDir()).constData());
    qInfo("Syncher::syncAnalyze: syncsetting [s%d]: [%.4s]'%s'", setting.settingId(),
        type4(setting.safeType()).constData(), q(setting.safeName()).constData());
    _syncHistory = _syncHistoryDao->startSync();
    _runClosed = false;
    _bothSidesEmpty = false;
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
    bool localMissing = false;
    bool localEmpty = false;
    QHash<QString, FsObject> local = collectLocalStatus(ok, &localMissing, &localEmpty);
    if (!ok) {
        if (self && !_canceled) {
            closeRun();
            emit syncFailed(EC_STORAGE_UNUSABLE);
        }
        return;
    }

    // One side empty while files were synced before: an unmounted disk or a broken listing,
    // far more likely than a user who deleted everything. Planning would delete the whole
    // safe on the other side; the safe is refused instead and nothing changes. A side is empty
    // when it holds no file that syncs: folders, and entries that are never synced (excluded
    // names, temporaries, conflict copies, links), are what a failed disk, a failed restore or
    // a file manager leaves. Both sides empty is what the person reaches by following either
    // refusal: nothing is left to lose, and the plan only drops the records, in one
    // transaction; what is left on either side stays.
    const bool syncedBefore = std::any_of(
        last.cbegin(), last.cend(), [](const FsObject& record) { return record.isFile(); });
    if (syncedBefore && localMissing) {
        qWarning("Syncher::on_analyzeStep2: the local folder of [s%d] is missing while files "
                 "were synced before; nothing is synced: '%s'",
            _syncSetting.settingId(), q(_syncSetting.localDir()).constData());
        closeRun();
        emit syncFailed(EC_STORAGE_UNUSABLE);
        return;
    }
    const bool remoteEmpty = !holdsFileThatSyncs(remote, false);
    QString refusal;
    if (syncedBefore && localEmpty && !remoteEmpty) {
        refusal = QStringLiteral(
            "The local folder '%1' of the safe '%2' holds no file that syncs, but files were "
            "synced before; nothing was changed.%3 If you deleted them on purpose, delete them "
            "on the server too (folders may stay), or remove the safe from sync and add it "
            "again.")
                      .arg(QDir::toNativeSeparators(QDir::cleanPath(_syncSetting.localDir())),
                          _syncSetting.safeName(), notCountedText(local, _scanner.get()));
        qWarning("Syncher::on_analyzeStep2: the local folder of [s%d] holds no file that syncs "
                 "while files were synced before; nothing is synced: '%s'",
            _syncSetting.settingId(), q(_syncSetting.localDir()).constData());
    } else if (syncedBefore && remoteEmpty && !localEmpty) {
        refusal = QStringLiteral(
            "The server lists no file that syncs for the safe '%1', but files were synced "
            "before; nothing was changed. If you deleted them on purpose, delete the local "
            "files too (folders and entries that are not synced may stay), or remove the safe "
            "from sync and add it again.")
                      .arg(_syncSetting.safeName());
        qWarning("Syncher::on_analyzeStep2: the remote listing for [s%d] holds no file that "
                 "syncs while files were synced before; nothing is synced",
            _syncSetting.settingId());
    }
    if (!refusal.isEmpty()) {
        SyncAction action = SyncActionFactory::createSyncAction(SyncAction::Resolve,
            SyncAction::ERR_GET_FILESFE_OBJECTS, true, refusal, nullptr, false, _syncSetting);
        updateSyncState(action);
        if (!self)
            return;
        analysisFailed(refusal, action);
        return;
    }
    _bothSidesEmpty = syncedBefore && localEmpty && remoteEmpty;
    if (_bothSidesEmpty)
        qInfo("Syncher::on_analyzeStep2: neither the local folder nor the server's side of "
              "[s%d] holds a file that syncs; the records of its %lld entries are dropped",
            _syncSetting.settingId(), qint64(last.size()));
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

QHash<QString, FsObject> Syncher::collectLocalStatus(bool& ok, bool* localMissing, bool* localEmpty)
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
    // Only a file that syncs counts: folders, entries that are never synced and what the scan
    // could not see inside do not. A missing folder, or one that cannot be read at all, is not
    // empty: what it holds is unknown.
    *localMissing = !QFileInfo(folder).isDir();
    *localEmpty
        = !*localMissing && !scanner->wholeFolderBlocked() && !holdsFileThatSyncs(local, true);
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
    QList<qsizetype> found; // the state-only actions in plan, recorded after the loop
    QStringList settled; // stored records that can be trusted by size and time again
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
        if (file.storedRecordSettles())
            settled.append(path);
        action.checkActionSet(file);
        if (action.actionType() == SyncAction::UpdateSyncState
            || action.actionType() == SyncAction::RemoveSyncState)
            found.append(plan.size());
        if (action.actionType() == SyncAction::DeleteLocalDir)
            deletedLocalDirs.insert(action.localFullPath());
        plan.append(std::move(action));
    }
    _updater->markSettled(settled);
    if (!recordFound(plan, std::move(found))) {
        ok = false;
        return {};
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

bool Syncher::recordFound(QList<SyncAction>& plan, QList<qsizetype> found)
{
    // What this run finds on disk may be what an earlier run did there and never recorded
    // (killed, or its sync failed): an entry where and as the server has it, or the absence of
    // one it moved away, need not be on disk yet. They are made durable before the rows record
    // them, a batch at a time (one sync of the file system where that covers everything), or
    // a power loss right after could undo them on disk while the rows stay, and the next run
    // would take the old state for a change and send it. What cannot be made durable is not
    // recorded, alone: the next run compares it again.
    QPointer<Syncher> self(this);
    std::sort(found.begin(), found.end(), [&plan](qsizetype a, qsizetype b) {
        return plan.at(a).fullPath() < plan.at(b).fullPath(); // a folder before its contents
    });
    // What makes an action's finding durable: the entry found, or the folder that no longer
    // holds the entry removed.
    const auto entryOf = [this](const SyncAction& action) {
        const QString path = localDiskPath(action.fullPath());
        if (action.actionType() == SyncAction::UpdateSyncState)
            return path;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    };
    ILocalFileSystem* fs = localFs();
    const QString root = fs ? fs->rootPath() : QDir::cleanPath(_syncSetting.localDir());
    // The findings left out (by the action's path), with the errno and the entry that failed:
    // what lies below one is left out too, since a row of an entry whose folder a power loss
    // may take would read as a local delete.
    struct LeftOut
    {
        int error;
        QString entry;
    };
    QHash<QString, LeftOut> leftOut;
    const auto leftOutAbove = [&leftOut](QString path) -> const LeftOut* {
        for (qsizetype slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
             slash = path.lastIndexOf(QLatin1Char('/'))) {
            path.truncate(slash);
            const auto it = leftOut.constFind(path);
            if (it != leftOut.cend())
                return &*it;
        }
        return nullptr;
    };
    // The records of a safe empty on both sides go at once: a run killed meanwhile leaves all
    // of them or none, never some that a later file on one side would take for a sync before.
    const qsizetype batchSize = _bothSidesEmpty ? qMax<qsizetype>(found.size(), 1) : FOUND_BATCH;
    for (qsizetype start = 0; start < found.size(); start += batchSize) {
        if (_stopRequested)
            return false;
        const qsizetype end = qMin(found.size(), start + batchSize);
        QStringList entries;
        for (qsizetype i = start; i < end; ++i)
            entries.append(entryOf(plan.at(found.at(i))));
        entries.removeDuplicates();
        QHash<QString, int> unsynced;
        if (fs) {
            unsynced = fs->syncEntries(entries);
        } else {
            for (const QString& entry : std::as_const(entries))
                unsynced.insert(entry, EIO);
        }
        const bool batch = _fileObjectDao && _fileObjectDao->beginBatch();
        for (qsizetype i = start; i < end; ++i) {
            SyncAction& action = plan[found.at(i)];
            const QString entry = entryOf(action);
            LeftOut why { unsynced.value(entry), entry };
            if (why.error == 0 && !leftOut.isEmpty()) {
                if (const LeftOut* above = leftOutAbove(action.fullPath()))
                    why = *above;
            }
            if (why.error == 0) {
                updateSyncState(action);
                if (!self)
                    return false;
                continue;
            }
            leftOut.insert(action.fullPath(), why);
            const bool file = action.actionType() == SyncAction::UpdateSyncState
                && action.objectType() != FsObject::directoryType;
            action.setExecuted(SyncAction::ERR_GENERIC,
                QStringLiteral("%1 not synced to disk (%2)")
                    .arg(file ? QStringLiteral("Local file") : QStringLiteral("Local folder"),
                        QString::fromLocal8Bit(std::strerror(why.error))),
                why.entry.isEmpty() ? root : root + QLatin1Char('/') + why.entry);
        }
        if (batch && !_fileObjectDao->endBatch())
            qCritical("Syncher::recordFound: the states of %lld entries found were not stored",
                qint64(end - start));
    }
    if (!leftOut.isEmpty())
        qWarning("Syncher::recordFound: %lld entries found not synced to disk, not recorded",
            qint64(leftOut.size()));
    return true;
}

bool Syncher::defineSyncAction(SyncAction& action, SynchronizedFile& file)
{
    if (file.allFilesEmpty()) {
        qDebug(
            "Syncher::defineSyncAction: No status information for: %s", q(file.path()).constData());
        qWarning("Syncher::defineSyncAction: No status information");
        return false;
    }
    if (_bothSidesEmpty) {
        // Neither side holds a file that syncs: every record goes, and nothing is done on
        // either side. What is left there (folders, entries that are not synced) stays, and
        // the next run, with no records, takes it for new. A path gone from both sides takes
        // the table's own rows.
        const FsObject& last = file.getLast();
        if (last.isEmpty())
            return false;
        if (file.getLocal().isValid() || file.getRemote().isValid() || file.isLocalBlocked()) {
            action.setObjectType(last.type());
            action.setAction(SyncAction::RemoveSyncState, SyncAction::STATUS_TODO,
                QStringLiteral("(Jb) sync: neither side holds a file that syncs"));
            return true;
        }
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
        keys.push_back(Key { SyncAction::isUploadType(type), SyncAction::executionRank(type),
            int(type), type == SyncAction::DeleteLocalDir || type == SyncAction::DeleteRemoteDir,
            a.fullPath(), i });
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
