#pragma once

#include "core/result.h"
#include "model/filesafeobjectsto.h"
#include "model/filesafeto.h"
#include "model/synchistory.h"
#include "model/syncsetting.h"
#include "model/syncstate.h"
#include "sync/excludepatterns.h"
#include "sync/isyncher.h"
#include "sync/planchecker.h"
#include "sync/syncrequester.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class FileObjectDao;
class FileSafeDao;
class IFilesafeRI;
class ILocalFileSystem;
class SyncActionExecutor;
class SyncStateUpdater;
class LocalFolderScanner;
class ISyncSettingsDao;
class SyncHistoryDao;
class SynchronizedFile;

// The engine of one safe. The analysis lists the remote tree, loads the last-synced state,
// scans the local folder, decides every path and sorts the plan; it ends with syncAnalyzed
// (or syncFailed). Execution hands the plan back (syncExecute) and ends with executeEnd.
//
// Lives on its worker's thread, starts no thread or timer, and re-enters the thread's event
// loop after progress emissions: a queued stop, a result or its own deferred deletion can run
// there. After each such point the engine checks its stop flag and a guarded pointer to itself
// and touches nothing once it is gone. It is only ever deleted with deleteLater.
//
// Refusals that protect the user's data: when the stored state holds at least one file, a
// missing local folder ends the safe with syncFailed(EC_STORAGE_UNUSABLE), and a completely
// empty local folder beside a server side with objects, or a remote listing without any
// object beside a local folder with entries, gives a failed Resolve action (status
// ERR_GET_FILESFE_OBJECTS, its message names the steps) instead of a plan that deletes
// everything on the other side. Both sides empty is in sync: the plan drops the records.
class Syncher : public ISyncher
{
    Q_OBJECT

public:
    Syncher(FileObjectDao* fileObjectDao, SyncHistoryDao* syncHistoryDao, FileSafeDao* fileSafeDao,
        IFilesafeRI* filesafeRI, ISyncSettingsDao* syncSettingsDao, QObject* parent = nullptr);
    ~Syncher() override;

    bool syncExecute(const QList<SyncAction>& actions) override;
    bool syncAnalyze(const SyncSetting& setting) override;
    void requestToStop() override;

    // The state and history update of one action (the analysis passes its UpdateSyncState and
    // RemoveSyncState actions and the failed Resolve actions it reports; the execution every
    // action it carries out). The engine writes it with its SyncStateUpdater; an update set
    // here takes its place (tests that only watch the analysis).
    using StateUpdate = std::function<void(SyncAction&)>;
    void setStateUpdate(StateUpdate update) { _stateUpdate = std::move(update); }

    // The synced folder as the execution reaches it; LocalFileSystem over the setting's local
    // folder with the user's trash when none is set (tests inject failing steps here).
    using FileSystemFactory = std::function<std::unique_ptr<ILocalFileSystem>(const QString&)>;
    void setFileSystemFactory(FileSystemFactory factory)
    {
        _fileSystemFactory = std::move(factory);
    }

    // The room check of the local disk for the plan's downloads; StorageUtil::canAllocate when
    // none is set.
    void setSpaceCheck(PlanChecker::SpaceCheck check) { _spaceCheck = std::move(check); }

    // The process-wide compiled exclude lists (loaded by the first engine).
    static const ExcludePatterns& excludePatterns() { return _excludePatterns; }
    static const ExcludePatterns& silentlyExcludePatterns() { return _silentlyExcludePatterns; }

    // What the execution reads of the analysed safe.
    const SyncSetting& syncSetting() const { return _syncSetting; }
    const FilesafeTO& filesafe() const { return _filesafe; }
    const SyncHistory& syncHistory() const { return _syncHistory; }
    const SyncState& localState() const { return _localState; }
    const SyncState& lastState() const { return _lastState; }
    const SyncState& remoteState() const { return _remoteState; }
    // The local record's path as named on disk (relative to the synced folder); the path
    // itself when the names agree.
    QString localDiskPath(const QString& path) const;
    bool stopRequested() const { return _stopRequested; }

    static void showIVListUploadDialog() { }

    // Progress emission: the one record of the run, with the activity, message and action.
    void emitProgress(bool ok, ProgressInfo::Activity activity, const QString& message,
        const SyncAction* action = nullptr);
    // Emits (throttled for the per-item activities), then processes pending events; false when
    // the engine was stopped or deleted meanwhile: the caller then ends at once.
    bool emitProgressAndProcessEvents(bool ok, ProgressInfo::Activity activity,
        const QString& message, const SyncAction* action = nullptr);

    // Minimum time between two emissions of a per-item activity.
    static constexpr int PROGRESS_INTERVAL_MS = 51;
    // Another minimum time (tests).
    void setProgressInterval(int ms) { _progressIntervalMs = ms; }

    // The progress texts of the result slots of the server requests.
    static QString resultText(SyncAction::ActionType type);

public slots:
    void on_analyzeStep2(const Result<FilesafeObjectsTO>& result);
    // Byte progress of the transfer in work, forwarded at once (not throttled, no event
    // processing): the current file's bytes done and its total as the transfer reports them.
    void on_downloadFileProgress(qint64 bytesReceived, qint64 bytesTotal);
    // Nothing when both are 0. The upload of the server interface reports no progress.
    void on_uploadFileProgress(qint64 bytesSent, qint64 bytesTotal);
    void on_sessionError(ISession::SessionState errCode, ErrorCode netErrCode);

protected:
    void clearSyncActions();
    // Stop: the run is marked stopped and the engine deleted later. The last-sync time stays
    // as it was: a canceled run is not a sync.
    void canceledSync();
    // End of execution: the setting synced, the run finished, the results reported.
    void executeEnd();
    void executeAllActions();
    // The execution loop: takes actions from the cursor until one waits for a server result,
    // the run is stopped, the engine is gone or the plan is done (then executeEnd). A result
    // that arrives inside the request or during the event processing right after it is
    // handled by the loop itself, so the call stack never grows with the plan; a later result
    // resumes the loop from the event loop.
    virtual void executeNextAction();
    // The action just before the cursor; none (after canceling the run) when a stop was asked.
    SyncAction* getCurrentAction();
    // One round of the event loop; false (with a warning) when the engine was deleted there.
    bool safelyProcessEvents();
    virtual void updateSyncState(SyncAction& action);

    // The checks of the finished plan, in this order: uploads into locally deleted folders,
    // file move and rename detection, the sort, quota, room on the local disk for the
    // downloads (syncFailed when it is missing), the report line and the name-table file
    // (syncAnalyzed(false, ".iv_list found") when one is there). False when a check ended the
    // analysis itself. knownPaths: every path of the three states, once each.
    virtual bool checkPlan(QList<SyncAction>& plan, const QSet<QString>& deletedLocalDirs,
        const QList<QString>& knownPaths);
    // Sorts by the execution order, each action's sort key computed once.
    static void sortPlan(QList<SyncAction>& plan);

    FileObjectDao* _fileObjectDao;
    SyncHistoryDao* _syncHistoryDao;
    IFilesafeRI* _filesafeRI;
    FileSafeDao* _fileSafeDao;
    // The plan being executed; owned. Released with deleteLater semantics: queued signals may
    // still refer to the entries, so they are freed only once the event loop has run.
    QList<SyncAction*> _syncActions;
    QList<SyncAction*> _executionList;
    qsizetype _currentAction = 0;
    SyncState _localState;
    SyncState _lastState;
    SyncState _remoteState;
    ProgressInfo _progressInfo;
    bool _stopRequested = false;
    SyncSetting _syncSetting;
    FilesafeTO _filesafe;
    SyncHistory _syncHistory;
    ISyncSettingsDao* _syncSettingsDao;
    QElapsedTimer _progressTimer;

    static ExcludePatterns _excludePatterns;
    static ExcludePatterns _silentlyExcludePatterns;

private:
    void analyzeStep1();
    // The listing as the remote state, keyed like the scan and the stored state; false when
    // the analysis ended here.
    bool collectRemoteStatus(const FilesafeObjectsTO& listing, QHash<QString, FsObject>& remote);
    // The analysis of a received listing (on_analyzeStep2's successful end).
    void analyzeListing(const FilesafeObjectsTO& listing);
    QHash<QString, FsObject> collectLastStatus(bool& ok);
    // The scan; *localMissing: the folder is not there (or no folder), *localEmpty: it is
    // there, can be read, and holds no file that syncs (SynchronizedFile::isCarriedFile).
    QHash<QString, FsObject> collectLocalStatus(bool& ok, bool* localMissing, bool* localEmpty);
    void collectStatusInfoFinished(QHash<QString, FsObject>&& local,
        QHash<QString, FsObject>&& last, QHash<QString, FsObject>&& remote);
    // The plan; ok false when the analysis ended inside (stop, deletion, a check's failure).
    QList<SyncAction> buildSyncActions(QHash<QString, FsObject>&& local,
        QHash<QString, FsObject>&& last, QHash<QString, FsObject>&& remote, bool& ok);
    bool defineSyncAction(SyncAction& action, SynchronizedFile& file);
    // Records the state-only actions of the plan (UpdateSyncState, RemoveSyncState; their
    // indexes in found), FOUND_BATCH at a time, each batch once what it records is synced to
    // disk (ILocalFileSystem::syncEntries: the entries found, the folders of the entries gone)
    // and in one transaction. An action whose entry could not be synced, or that lies below one
    // whose entry could not, fails alone (ERR_GENERIC, "Local file not synced to disk
    // (<reason>)" or "Local folder ...") and is not recorded; the next run compares it again.
    // All at once for a safe empty on both sides (_bothSidesEmpty). False when the engine was
    // stopped or deleted meanwhile.
    bool recordFound(QList<SyncAction>& plan, QList<qsizetype> found);
    static constexpr int FOUND_BATCH = 1000;
    static void keepLocalDirsOfDownloads(QList<SyncAction>& plan);
    static void keepRemoteDirsOfLocalContent(
        QList<SyncAction>& plan, QSet<QString>& deletedLocalDirs);
    // Ends a failed analysis: the run is marked stopped, the reason reported with its action.
    void analysisFailed(const QString& message, const SyncAction& action);
    bool checkErrorCode(ErrorCode code);
    // Marks the run stopped, once (a run that ends without a sync).
    void closeRun();
    // Releases what the analysis and execution of the last safe held besides its actions
    // (the three states, the scan, the executor and the state update) and returns the freed
    // heap to the system; the actions stay for syncExecutedAll and the runner.
    void releaseRunData();
    // Releases actions once the event loop has run (queued signals may still use them).
    static void releaseLater(QList<SyncAction*> actions);

    // Execution helpers.
    struct Counts
    {
        int current = 0;
        int max = 0;
        int files = 0;
        int dirs = 0;
        int errors = 0;
    };
    static Counts countsOf(const SyncAction& action);
    // Brings the progress counters up to date with the action's change since it was taken
    // (the counters over the whole plan are computed once, at the start of execution).
    void recount(const SyncAction& action);
    // The same for any action, from the counts it had (before); answers its counts now.
    Counts recount(const SyncAction& action, const Counts& before);
    void startExecution();
    bool prepareExecutor();
    // The synced folder as the engine changes it (made on first use; see setFileSystemFactory).
    ILocalFileSystem* localFs();
    // Once a transfer is on its way: the plain downloads among the next PREFETCH_LOOKAHEAD
    // actions, up to the first action of another kind, may be fetched ahead (SyncRequester::
    // prefetch), so that their bytes arrive while this one is put in place; after an upload,
    // the uploads among them may be sent ahead (SyncActionExecutor::sendAhead), so that the
    // server works on the next while this one is recorded. Each is still checked, recorded
    // and reported in its turn.
    static constexpr int PREFETCH_LOOKAHEAD = 8;
    void startNextTransfers(SyncAction::ActionType type);
    // Lets go of the transfers started ahead that no action took (the run ends).
    void dropPrefetched();
    SyncStateUpdater& stateUpdater();
    // The result of a remote action: the run ends (stop, abort, network) -> false; otherwise
    // the state update, progress and syncExecutedOne; false when the engine ended meanwhile.
    bool finishRemote(SyncAction* action, const SyncRequester::Reply& reply);
    // The state update, progress and syncExecutedOne of a finished action; false when the
    // engine ended meanwhile.
    bool recordResult(SyncAction* action);
    // The progress and syncExecutedOne of a recorded step; false when the run is to stop.
    bool reportExecuted(SyncAction* action);
    // How the result of a remote action is reported: a server's answer with its result
    // slot's text (ok: result code 0), transfers at once and unthrottled; an action refused
    // before its request with the throttled generic text.
    struct ResultReport
    {
        QString text;
        bool ok = true;
        bool progressSent = false;
    };
    QHash<const SyncAction*, ResultReport> _resultReports;
    qint64 _lastProgressLogBytes = 0;
    int _progressIntervalMs = PROGRESS_INTERVAL_MS;
    // A finished transfer's recording waits until the next request is on its way, so that the
    // database work overlaps the server's, and transfers are recorded in groups of up to
    // DEFERRED_MAX (or what finished within DEFERRED_MS) with one commit; all: whatever waits
    // is recorded now. The state of each, then progress and syncExecutedOne of each; false
    // when the engine ended meanwhile. A due batch whose downloads are not on disk yet waits
    // for that in the background (_flushing) and is recorded once they are, at the latest
    // before the next batch.
    bool recordDeferred(bool all = true);
    // Stores and reports a batch (storeDeferred, reportExecuted).
    bool recordBatch(const QList<SyncAction*>& actions);
    // Whether none of the actions waits for its file to be on disk (SyncRequester::onDisk).
    bool allOnDisk(const QList<SyncAction*>& actions) const;
    // The states of the waiting transfers, in one transaction, once their downloads are in
    // place (placeDownloads).
    void storeDeferred(const QList<SyncAction*>& actions);
    // Puts the batch's downloads on disk and in place (SyncRequester::placeDownloads); one
    // that does not take its place is failed in its counts and its report.
    void placeDownloads(const QList<SyncAction*>& actions);
    static constexpr int DEFERRED_MAX = 32;
    static constexpr int DEFERRED_MS = 500;
    void on_remoteDone(SyncAction* action, const SyncRequester::Reply& reply);
    void logFailed(const SyncAction& action, const char* kind) const;

    StateUpdate _stateUpdate;
    FileSystemFactory _fileSystemFactory;
    PlanChecker::SpaceCheck _spaceCheck;
    std::unique_ptr<SyncStateUpdater> _updater;
    std::unique_ptr<ILocalFileSystem> _localFs;
    std::unique_ptr<SyncActionExecutor> _executor;
    Counts _takenCounts;
    // The loop runs (a result arriving now is taken over by it), and what arrived.
    bool _inLoop = false;
    bool _resultArrived = false;
    SyncRequester::Reply _arrivedReply;
    // The loop goes on straight from a request's answer delivered by the event loop.
    bool _fromEventLoop = false;
    // Finished uploads and downloads whose recording waits (see recordDeferred), and since
    // when the first of them waits.
    QList<SyncAction*> _deferred;
    QElapsedTimer _deferredSince;
    // A batch of them, before _deferred in the plan, whose downloads go to disk in the
    // background.
    QList<SyncAction*> _flushing;
    // The local scan of the run: what it could not see, and the names on disk.
    std::unique_ptr<LocalFolderScanner> _scanner;
    bool _listingPending = false;
    // The listing request is being made (an answer now comes inside the call).
    bool _listingCallActive = false;
    // A listing that arrived from the event loop, until its analysis has read it.
    FilesafeObjectsTO _listing;
    bool _runClosed = false;
    bool _canceled = false;
    // Neither the local folder nor the server's side holds a file that syncs while files were
    // synced before: the plan drops the records and does nothing else.
    bool _bothSidesEmpty = false;
};
