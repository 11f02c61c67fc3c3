#pragma once

#include "core/errorcode.h"
#include "model/isession.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class FileObjectDao;
class FileSafeDao;
class IFilesafeRI;
class ISyncSettingsDao;
class ISyncher;
class ISyncherFactory;
class SyncHistoryDao;

// Syncs a queue of synced safes one after another through one engine at a time (made by the
// factory), collects the executed actions and the done and failed totals of the run and
// reports the run with its own signals. Runs on its worker's thread, driven by the engine's
// signals; starts no thread or timer and takes no lock.
//
// Every run ends with exactly one of syncFinished (queue done) or syncCanceled (stopped, a
// run-ending failure, a session error); a run-ending failure adds syncFailed after
// syncCanceled, a session error adds sessionTimeout before it. Signals of an engine that is no
// longer the current one are ignored.
class MultiSyncher : public QObject
{
    Q_OBJECT

public:
    MultiSyncher(ISyncherFactory* syncherFactory, FileObjectDao* fileObjectDao,
        SyncHistoryDao* syncHistoryDao, FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI,
        ISyncSettingsDao* syncSettingsDao, QObject* parent = nullptr);
    ~MultiSyncher() override;

    // Queues a setting into the running run unless it is queued or being synced already.
    void addToCurrentSync(const SyncSetting& setting);
    bool canRefreshSafes() const { return false; }

    // Skips allowed in one search for the next setting to sync.
    static constexpr int SKIP_BUDGET = 10000;
    // Remote file deletions from which a plan is logged as deleting many files.
    static constexpr int MANY_DELETES = 50;

public slots:
    virtual void loggedIn();
    virtual void loggedOut();
    virtual void setSynchronize(bool synchronize);
    virtual void startSync(int syncSettingId);
    virtual void startSyncOf(QList<SyncSetting> settings);
    virtual void startFullSync();
    virtual void stopSync();
    virtual bool isSyncing() const;

    void on_syncAnalyzed(bool ok, const QString& msg, const QList<SyncAction>& syncActionList);
    void on_syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa);
    void on_syncExecutedAll(int nTotal, int nDone, int nFailed,
        const QList<SyncAction*>& syncActionList, qint64 currentLocalSize);
    void on_syncProgress(bool ok, const ProgressInfo& pi);
    void on_quotaExceeded(const SyncAction& sa);
    void on_sessionError(ISession::SessionState errCode, ErrorCode netErrCode);
    void on_syncFailed(ErrorCode error);

signals:
    void syncStarted();
    void startSyncSafe(const SyncSetting& setting);
    void endSyncSafe(const SyncSetting& setting);
    void syncFinished(int nDone, int nFailed, const QList<SyncAction>& executedSyncActions);
    void syncProgress(bool ok, const ProgressInfo& pi);
    void syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa);
    void syncCanceled();
    void syncCouldNotStart();
    void quotaExceeded(const QString& safeName);
    void sessionTimeout(ISession::SessionState errCode, ErrorCode netErrCode);
    void syncFailed(ErrorCode error, bool autoSyncFlag, int syncSettingId);
    void invalidStorage(int syncSettingId);

protected:
    void forceStartSync();
    // Starts the analysis of the next usable setting of the queue; false when none was started.
    bool nextSyncSettingAnalyze();
    void deleteSyncher(bool stopSync);
    bool shouldProceedWithSync(const QString& safeName, const QList<SyncAction>& actions);

private:
    // Next setting after the current one's end; ends the run with syncFinished when the queue
    // is done. Does nothing when the run was ended meanwhile (a stop from a receiver).
    void continueWithNextSetting(const char* origin);
    // The continuation after an unusable-storage refusal, from a fresh stack.
    void continueAfterStorageFailure(quint64 run);
    void connectEngine(ISyncher* engine);
    // Ends the run with syncFinished, handing over the executed actions.
    void finishRun();

    FileObjectDao* _fileObjectDao;
    SyncHistoryDao* _syncHistoryDao;
    IFilesafeRI* _filesafeRI;
    FileSafeDao* _fileSafeDao;
    ISyncSettingsDao* _syncSettingsDao;
    QPointer<ISyncher> _syncher;
    ISyncherFactory* _syncherFactory;
    SyncSetting _currentSetting;
    int _nDone = 0;
    int _nFailed = 0;
    QList<SyncAction> _executedActions;
    QList<SyncSetting> _syncQueue;
    bool _synchronize = true;
    bool _autoSync = false;
    // Re-entrancy guard of deleteSyncher.
    bool _deleting = false;
    // Changes whenever an engine is made or discarded: a step that sees another value after a
    // call that may re-enter the runner knows that the run it belonged to is over.
    quint64 _run = 0;
};
