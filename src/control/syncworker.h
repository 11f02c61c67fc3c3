#pragma once

#include "control/authparameters.h"
#include "core/errorcode.h"
#include "model/isession.h"
#include "model/safesto.h"
#include "model/safeto.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class CliSyncController;
class DeepLinkRI;
class DirUtil;
class FileObjectDao;
class FileSafeDao;
class FilesafeRI;
class MultiSyncher;
class OrbDatabase;
class SafeService;
class SyncHistoryDao;
class SyncSettingsDao;
class UserCredUtil;
class UserDao;

// One operation of the desktop app that needs the server or the database, carried out on a
// thread of its own: a full sync, the synced or not-synced safe lists, adding or removing a
// safe, or reading the history. Made on the main thread by the sync session manager, moved to
// a new thread whose start runs initialize(); every outcome is reported by a signal.
class SyncWorker : public QObject
{
    Q_OBJECT
public:
    SyncWorker(const AuthParameters& auth, QObject* parent);
    ~SyncWorker() override;

signals:
    void initialized();
    void authenticationFailed(const QString& error);
    void finished();
    void error(const QString& errorMessage);
    void syncStarted();
    void startSyncSafe(const SyncSetting& setting);
    void endSyncSafe(const SyncSetting& setting);
    void syncFinished(int nDone, int nFailed, const QList<SyncAction>& executedSyncActions);
    void syncProgress(bool ok, ProgressInfo pi);
    void syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa);
    void syncCanceled();
    void syncCouldNotStart();
    void quotaExceeded(const QString& safeName);
    void sessionTimeout(ISession::SessionState errCode, ErrorCode netErrCode);
    void syncFailed(ErrorCode error, bool autoSyncFlag, int syncSettingId);
    void invalidStorage(int syncSettingId);
    void loginFailed();
    void getHistoryFinished(QJsonArray history);
    void getNotSyncedSafesFinished(SafesTO safes);
    void getSyncedSafesFinished(QJsonArray syncedSafes);
    void addSafeToSyncFinished(bool finished);
    void removeSafeFromSyncFinished(bool finished);
    void deeplinkCreated(const QJsonObject& result);

public slots:
    void initialize();
    void stop();
    void getHistory(const QDateTime& startDate, const QDateTime& endDate, int limit);
    void getSyncedSafes();
    void on_getNotSyncedSafes();
    void on_addSafeToSync(const SafeTO& safe);
    void on_removeSafeFromSyncStarted(qint64 safeId, const QString& safeType);
    void on_syncSessionStarted();
    QString toCamelCase(const QString& input);
    void on_syncFinished(int nDone, int nFailed, const QList<SyncAction>& executedSyncActions);
    void on_incompatibleDatabase();
    void on_sqlQueryFailure(const QString& msg);
    void on_unableToOpenDatabase(const QString& msg);

private:
    void cleanup();
    // The safe ids of the session user's settings whose remote folder is exactly "/".
    QSet<QString> loadLocallySyncedSafeIds() const;
    // One {"name", "safeId", "type"} entry per such setting, in the settings' order.
    QJsonArray loadLocallySyncedSafes() const;
    QJsonArray loadHistory(const QDateTime& startDate, const QDateTime& endDate, int limit);

    AuthParameters _auth;
    QPointer<OrbDatabase> _database;
    QPointer<FilesafeRI> _filesafeRI;
    QPointer<FileSafeDao> _fileSafeDao;
    QPointer<SyncHistoryDao> _syncHistoryDao;
    QPointer<SyncSettingsDao> _syncSettingsDao;
    QPointer<UserDao> _userDao;
    QPointer<FileObjectDao> _fileObjectDao;
    QPointer<MultiSyncher> _multiSyncher;
    QPointer<DirUtil> _dirUtil;
    QPointer<CliSyncController> _controller;
    QPointer<DeepLinkRI> _deepLinkRI;
    QPointer<SafeService> _safeService;
    std::unique_ptr<UserCredUtil> _userCredUtil;
    bool _initialized = false;
};
