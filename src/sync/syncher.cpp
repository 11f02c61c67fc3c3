// The engine of one safe: its life, stop, progress and the state update of an action.

#include "sync/syncher.h"

#include "db/fileobjectdao.h"
#include "db/synchistorydao.h"
#include "net/ifilesaferi.h"
#include "sync/ilocalfilesystem.h"
#include "sync/localfolderscanner.h"
#include "sync/syncactionexecutor.h"
#include "sync/syncstateupdater.h"

#include <QCoreApplication>

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

ExcludePatterns Syncher::_excludePatterns;
ExcludePatterns Syncher::_silentlyExcludePatterns;

namespace {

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
    _flushing.clear();
    _deferred.clear();
    _resultReports.clear();
    releaseLater(_syncActions);
    _syncActions.clear();
    _executionList.clear();
    _currentAction = 0;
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
    dropPrefetched();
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

void Syncher::dropPrefetched()
{
    if (_executor)
        _executor->requester().dropPrefetched();
}

void Syncher::closeRun()
{
    // A transfer that succeeded keeps its state, also in a run that ends now; a download
    // that was not taken up to its recording leaves nothing behind.
    storeDeferred(std::exchange(_flushing, {}));
    storeDeferred(std::exchange(_deferred, {}));
    if (_executor)
        _executor->requester().dropUnplaced();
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
    dropPrefetched();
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
