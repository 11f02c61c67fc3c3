#include "sync/multisyncher.h"

#include "core/dbgtrace.h"
#include "core/storageutil.h"
#include "core/stringutil.h"
#include "db/isyncsettingsdao.h"
#include "sync/isyncher.h"
#include "sync/isyncherfactory.h"
#include "sync/syncactionfactory.h"
#include "sync/syncactionlistutil.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>

#include <utility>

namespace {

QByteArray q(const QString& text)
{
    return StringUtil::quote(text).toUtf8();
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

// The local folder is an existing, readable folder (not a file standing at its path).
bool localFolderUsable(const SyncSetting& setting)
{
    const QFileInfo info(setting.localDir());
    return info.isDir() && info.isReadable();
}

void* ptr(const QObject* object)
{
    return const_cast<QObject*>(object);
}

} // namespace

MultiSyncher::MultiSyncher(ISyncherFactory* syncherFactory, FileObjectDao* fileObjectDao,
    SyncHistoryDao* syncHistoryDao, FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI,
    ISyncSettingsDao* syncSettingsDao, QObject* parent)
    : QObject(parent)
    , _fileObjectDao(fileObjectDao)
    , _syncHistoryDao(syncHistoryDao)
    , _filesafeRI(filesafeRI)
    , _fileSafeDao(fileSafeDao)
    , _syncSettingsDao(syncSettingsDao)
    , _syncherFactory(syncherFactory)
{
    qInfo("MultiSyncher::MultiSyncher: init");
}

MultiSyncher::~MultiSyncher()
{
    // A running engine is a child: it goes with the runner, stopped first so that its pending
    // requests are aborted.
    if (_syncher) {
        _syncher->disconnect(this);
        _syncher->requestToStop();
    }
}

// ---- starts ----

void MultiSyncher::loggedIn()
{
    qInfo("MultiSyncher::loggedIn");
}

void MultiSyncher::loggedOut()
{
    qInfo("MultiSyncher::loggedOut");
    _syncQueue.clear();
    if (_syncher) {
        qInfo("MultiSyncher::loggedOut: request to stop sync");
        deleteSyncher(true);
    }
}

void MultiSyncher::setSynchronize(bool synchronize)
{
    if (synchronize && !_synchronize)
        qInfo("MultiSyncher::setSynchronize: Automatic synchronization allowed on current WiFi.");
    _synchronize = synchronize;
}

void MultiSyncher::startFullSync()
{
    qInfo("MultiSyncher::startFullSync: called, about to call startSyncOf");
    _autoSync = false;
    startSyncOf(_syncSettingsDao->getCurrentUserSettings());
}

void MultiSyncher::startSync(int syncSettingId)
{
    _autoSync = false;
    startSyncOf(QList<SyncSetting> { _syncSettingsDao->get(syncSettingId) });
}

void MultiSyncher::startSyncOf(QList<SyncSetting> settings)
{
    qInfo().noquote() << "MultiSyncher::startSyncOf " << settings.size()
                      << "sync settings, isSyncing:" << isSyncing();
    if (_syncher) {
        // A run is going on: only settings that are neither queued nor current are added.
        for (const SyncSetting& setting : std::as_const(settings))
            addToCurrentSync(setting);
        return;
    }
    if (settings.isEmpty()) {
        // Nothing to sync ends the request at once; no run is started behind the cancel.
        emit syncCanceled();
        return;
    }
    _syncQueue = std::move(settings);
    ISyncher* engine = _syncherFactory ? _syncherFactory->createSyncher(_fileObjectDao,
                           _syncHistoryDao, _fileSafeDao, _filesafeRI, _syncSettingsDao, this)
                                       : nullptr;
    if (engine && engine->parent() != this)
        engine->setParent(this);
    _syncher = engine;
    ++_run;
    emit syncStarted();
    forceStartSync();
}

void MultiSyncher::addToCurrentSync(const SyncSetting& setting)
{
    bool scheduled = _currentSetting.settingId() == setting.settingId();
    for (qsizetype i = 0; !scheduled && i < _syncQueue.size(); ++i)
        scheduled = _syncQueue.at(i).settingId() == setting.settingId();
    if (scheduled) {
        qInfo("MultiSyncher::addToCurrentSync ss already scheduled for syncing");
        return;
    }
    qInfo("MultiSyncher::addToCurrentSync adding ss to the sync queue");
    _syncQueue.append(setting);
}

void MultiSyncher::connectEngine(ISyncher* engine)
{
    // Each relay also checks that its engine is still the current one: a queued signal of an
    // engine that was stopped and replaced counts for nothing.
    const QPointer<ISyncher> from(engine);
    const auto current = [this, from]() { return from && from == _syncher; };
    connect(
        engine, &ISyncher::syncAnalyzed, this,
        [this, current](bool ok, const QString& msg, const QList<SyncAction>& list) {
            if (current())
                on_syncAnalyzed(ok, msg, list);
            else
                qWarning("MultiSyncher::on_syncAnalyzed: sync not in progress");
        },
        Qt::QueuedConnection);
    connect(
        engine, &ISyncher::syncExecutedOne, this,
        [this, current](bool ok, const QString& msg, const SyncAction& sa) {
            if (current())
                on_syncExecutedOne(ok, msg, sa);
            else
                qWarning("MultiSyncher::on_syncExecutedOne: sync not in progress");
        },
        Qt::QueuedConnection);
    connect(
        engine, &ISyncher::syncExecutedAll, this,
        [this, current](
            int nTotal, int nDone, int nFailed, const QList<SyncAction*>& list, qint64 size) {
            if (current())
                on_syncExecutedAll(nTotal, nDone, nFailed, list, size);
            else
                qWarning("MultiSyncher::on_syncExecutedAll: sync not in progress");
        },
        Qt::QueuedConnection);
    connect(engine, &ISyncher::syncProgress, this, &MultiSyncher::on_syncProgress);
    connect(engine, &ISyncher::quotaExceeded, this, &MultiSyncher::on_quotaExceeded);
    connect(engine, &ISyncher::sessionError, this, &MultiSyncher::on_sessionError);
    connect(engine, &ISyncher::syncFailed, this, &MultiSyncher::on_syncFailed);
}

void MultiSyncher::forceStartSync()
{
    qInfo("MultiSyncher::forceStartSync: ## MultiSyncher::startSync");
    _executedActions.clear();
    _nDone = 0;
    _nFailed = 0;
    if (_syncher)
        connectEngine(_syncher);
    const quint64 run = _run;
    if (nextSyncSettingAnalyze() || run != _run)
        return;
    deleteSyncher(false);
    finishRun();
}

bool MultiSyncher::nextSyncSettingAnalyze()
{
    if (_syncQueue.isEmpty()) {
        qInfo("MultiSyncher::nextSyncSettingAnalyze: No more sync settings to process.");
        return false;
    }
    if (!_syncher) {
        qWarning("MultiSyncher::nextSyncSettingAnalyze: syncer not available");
        return false;
    }
    const quint64 run = _run;
    for (int pass = 1;; ++pass) {
        const int id = _syncQueue.takeFirst().settingId();
        // Read again: changes made since the queue was filled count.
        const SyncSetting setting = _syncSettingsDao->get(id);
        if (setting.isEmpty()) {
            qCritical("MultiSyncher::nextSyncSettingAnalyze: Failed to retrieve sync setting "
                      "from settings db (id:%d)",
                id);
        } else if (setting.encrypted()) {
            qCritical("MultiSyncher::nextSyncSettingAnalyze: %s is still encrypted, skip sync!",
                q(setting.safeName()).constData());
        } else if (!localFolderUsable(setting)) {
            // A missing or unreadable folder (an unmounted disk) is reported, never passed
            // over in silence: the user learns why the safe is not synced.
            qWarning("MultiSyncher::nextSyncSettingAnalyze: local folder of [s%d] '%s' is missing "
                     "or cannot be read, not synced",
                id, q(setting.safeName()).constData());
            emit invalidStorage(id);
            if (run != _run)
                return false; // a receiver ended the run
        } else if (!setting.enabled()) {
            qInfo("MultiSyncher::nextSyncSettingAnalyze: no read access to [s%d] '%s', not synced",
                id, q(setting.safeName()).constData());
        } else {
            qInfo("MultiSyncher::nextSyncSettingAnalyze: next: [%.4s]'%s' (syncsetting id: %d)",
                setting.safeType().left(4).toUtf8().constData(), q(setting.safeName()).constData(),
                id);
            emit startSyncSafe(setting);
            DbgTrace trace("MultiSyncher - Sync");
            if (!_syncher || run != _run) {
                qWarning("MultiSyncher::nextSyncSettingAnalyze: syncher is gone in the loop, done");
                return false;
            }
            _currentSetting = setting;
            _syncher->syncAnalyze(setting);
            return true;
        }
        if (_syncQueue.isEmpty()) {
            qInfo("MultiSyncher::nextSyncSettingAnalyze: No more valid sync settings to process.");
            return false;
        }
        if (pass >= SKIP_BUDGET) {
            qCritical("MultiSyncher::nextSyncSettingAnalyze: Bail out from endless loop "
                      "(settings#:%lld)",
                qint64(_syncQueue.size()));
            return false;
        }
    }
}

void MultiSyncher::continueWithNextSetting(const char* origin)
{
    const quint64 run = _run;
    if (nextSyncSettingAnalyze() || run != _run)
        return;
    qInfo("%s: destroy %p", origin, ptr(_syncher.data()));
    deleteSyncher(false);
    finishRun();
}

void MultiSyncher::finishRun()
{
    // The run's actions go with the signal (receivers on another thread get their own copy);
    // the runner keeps none of them until the next run.
    emit syncFinished(_nDone, _nFailed, std::exchange(_executedActions, QList<SyncAction>()));
}

// ---- engine results ----

bool MultiSyncher::shouldProceedWithSync(const QString& safeName, const QList<SyncAction>& actions)
{
    int deletes = 0;
    for (const SyncAction& action : actions)
        deletes += action.actionType() == SyncAction::DeleteRemoteFile ? 1 : 0;
    if (deletes >= MANY_DELETES) {
        qWarning("MultiSyncher::shouldProceedWithSync: Too many files to delete (%d) warning "
                 "invoked for filesafe '%s'",
            deletes, qUtf8Printable(safeName));
    }
    return true;
}

void MultiSyncher::on_syncAnalyzed(
    bool ok, const QString& msg, const QList<SyncAction>& syncActionList)
{
    if (!_syncher) {
        qWarning("MultiSyncher::on_syncAnalyzed: sync not in progress");
        return;
    }
    const int nTotal = int(syncActionList.size());
    const int nErr = SyncActionListUtil::countActionStatusError(syncActionList);
    qInfo("MultiSyncher::on_syncAnalyzed: ok:%s nTotal:%d nErr:%d", yesNo(ok), nTotal, nErr);
    const quint64 run = _run;
    if (ok) {
        shouldProceedWithSync(_currentSetting.safeDisplayName(), syncActionList);
        if (_syncher->syncExecute(syncActionList) || run != _run)
            return;
        qWarning("MultiSyncher::on_syncAnalyzed: failed to start sync execution. Safe name: %s",
            q(_currentSetting.safeName()).constData());
    } else {
        qWarning("MultiSyncher::on_syncAnalyzed: error: '%s'", qUtf8Printable(msg));
        // The failed entries are the safe's outcome: counted in the run's totals and listed,
        // the safe-wide ones (NoAction: a failed listing) too; those of a path are relayed.
        int failed = 0;
        for (const SyncAction& action : syncActionList) {
            if (!action.statusIsError())
                continue;
            ++failed;
            ++_nFailed;
            _executedActions.append(action);
            if (action.actionType() == SyncAction::NoAction)
                continue;
            emit syncExecutedOne(false, msg, action);
            if (run != _run)
                return;
        }
        if (failed == 0) {
            // A safe that was not synced is never reported as a success: an analysis that
            // names no failed entry ("FileSafe does not exists.") counts as one.
            _executedActions.append(SyncActionFactory::createSyncAction(SyncAction::NoAction,
                SyncAction::ERR_GET_FILESFE_OBJECTS, true, msg, nullptr, false, _currentSetting));
            ++_nFailed;
        }
        if (nextSyncSettingAnalyze() || run != _run)
            return;
        if (!_syncher) {
            qInfo("MultiSyncher::on_syncAnalyzed: _syncher object was destroyed");
            return;
        }
    }
    qInfo("MultiSyncher::on_syncAnalyzed: destroy %p", ptr(_syncher.data()));
    // After a failed analysis the engine is stopped as well (it may still hold requests).
    deleteSyncher(!ok);
    finishRun();
}

void MultiSyncher::on_syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa)
{
    if (!_syncher) {
        qWarning("MultiSyncher::on_syncExecutedOne: sync not in progress");
        return;
    }
    qInfo("MultiSyncher::on_syncExecutedOne: ok:%s msg: '%s' sync action:%s status:%s", yesNo(ok),
        qUtf8Printable(msg), qUtf8Printable(sa.actionName(true)),
        qUtf8Printable(sa.statusName(true)));
    emit syncExecutedOne(ok, msg, sa);
}

void MultiSyncher::on_syncProgress(bool ok, const ProgressInfo& pi)
{
    if (!_syncher) {
        qWarning("MultiSyncher::on_syncProgress: sync not in progress");
        return;
    }
    emit syncProgress(ok, pi);
}

void MultiSyncher::on_quotaExceeded(const SyncAction& sa)
{
    if (!_syncher) {
        qWarning("MultiSyncher::on_quotaExceeded: sync not in progress");
        return;
    }
    emit quotaExceeded(sa.safeName());
}

void MultiSyncher::on_syncExecutedAll(int nTotal, int nDone, int nFailed,
    const QList<SyncAction*>& syncActionList, qint64 currentLocalSize)
{
    if (!_syncher) {
        // A stopped run's late result counts for nothing.
        qWarning("MultiSyncher::on_syncExecutedAll: sync not in progress");
        return;
    }
    _nDone += nDone;
    _nFailed += nFailed;
    if (nFailed > 0)
        qWarning("MultiSyncher::on_syncExecutedAll: nTotal:%d nDone:%d nFailed:%d", nTotal, nDone,
            nFailed);
    else
        qInfo("MultiSyncher::on_syncExecutedAll: nTotal:%d nDone:%d nFailed:%d", nTotal, nDone,
            nFailed);
    _executedActions.reserve(_executedActions.size() + syncActionList.size());
    for (const SyncAction* action : syncActionList) {
        if (action)
            _executedActions.append(*action);
    }
    StorageUtil::setLocalSize(_currentSetting.settingId(), currentLocalSize);
    const quint64 run = _run;
    emit endSyncSafe(_currentSetting);
    if (run != _run)
        return;
    continueWithNextSetting("MultiSyncher::on_syncExecutedAll");
}

void MultiSyncher::on_sessionError(ISession::SessionState errCode, ErrorCode netErrCode)
{
    if (!_syncher) {
        qWarning("MultiSyncher::on_sessionError: sync not in progress");
        return;
    }
    // The session is unusable: the run ends, visibly, so that the next request can start one.
    qWarning("MultiSyncher::on_sessionError: destroy %p (state %d, code %d)", ptr(_syncher.data()),
        int(errCode), int(netErrCode));
    deleteSyncher(true);
    emit sessionTimeout(errCode, netErrCode);
    emit syncCanceled();
}

void MultiSyncher::on_syncFailed(ErrorCode error)
{
    qInfo() << "MultiSyncher::on_syncFailed err:" << int(error);
    if (!_syncher) {
        qWarning("MultiSyncher::on_syncFailed: sync not in progress");
        return;
    }
    const int settingId = _currentSetting.settingId();
    if (error != EC_STORAGE_UNUSABLE) {
        stopSync();
        emit syncFailed(error, _autoSync, settingId);
        return;
    }
    emit invalidStorage(settingId);
    // The next setting starts once the engine's failing call has returned, from a fresh stack:
    // an engine that refuses inside its own call never nests one analysis inside another.
    const quint64 run = _run;
    QMetaObject::invokeMethod(
        this, [this, run]() { continueAfterStorageFailure(run); }, Qt::QueuedConnection);
}

void MultiSyncher::continueAfterStorageFailure(quint64 run)
{
    if (run != _run || !_syncher)
        return; // stopped or ended meanwhile
    continueWithNextSetting("MultiSyncher::on_syncFailed: destroy syncher");
}

// ---- stop ----

void MultiSyncher::stopSync()
{
    if (!_syncher)
        return;
    qInfo("MultiSyncher::stopSync: request to stop sync %p", ptr(_syncher.data()));
    deleteSyncher(true);
    emit syncCanceled();
}

bool MultiSyncher::isSyncing() const
{
    return !_syncher.isNull();
}

void MultiSyncher::deleteSyncher(bool stopSync)
{
    qDebug() << "MultiSyncher::deleteSyncher: START: stopSync:" << stopSync
             << "_syncher:" << static_cast<void*>(_syncher.data()) << "working:" << _deleting;
    if (_deleting || !_syncher) {
        qDebug("MultiSyncher::deleteSyncher: END: already working or _syncher is nullptr");
        return;
    }
    _deleting = true;
    // The engine leaves the runner before it is stopped: what the stop makes it report (aborted
    // requests answer at once) no longer reaches the runner.
    ISyncher* engine = _syncher.data();
    _syncher.clear();
    ++_run;
    engine->disconnect();
    if (stopSync)
        engine->requestToStop();
    engine->deleteLater();
    _deleting = false;
    qDebug() << "MultiSyncher::deleteSyncher: END: _syncher:" << static_cast<void*>(_syncher.data())
             << "working:" << _deleting;
}
