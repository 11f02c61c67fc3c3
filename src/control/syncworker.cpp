/*
 * Runs one sync-related job on the thread that calls its slots and answers through signals.
 * initialize() comes first: it opens the database, builds the data access, network and sync
 * objects on top of it, wires their signals to the worker's own and logs in through the
 * controller. The job slots check the flag it sets at its end and, without it, report an empty,
 * failed or cancelled outcome, so a caller still gets its answer. The safe operations share one
 * rule: a safe counts as synced when the user has a setting for it with remote folder "/".
 * Tear-down takes the objects apart from user to used, ending with the session.
 */
#include "control/syncworker.h"

#include "control/clisynccontroller.h"
#include "control/deeplinklookup.h"
#include "control/localsafefolder.h"
#include "control/workerthreadlogger.h"
#include "core/orbconfig.h"
#include "crypto/crypto.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"
#include "db/syncsettingsdao.h"
#include "db/usercredutil.h"
#include "db/userdao.h"
#include "model/dirutil.h"
#include "model/serverinfo.h"
#include "model/serverlist.h"
#include "model/synchistoryobject.h"
#include "net/deeplinkri.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"
#include "net/safeservice.h"
#include "sync/multisyncher.h"
#include "sync/syncherfactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMetaType>
#include <QThread>

namespace {

// Every type that a signal of the worker (or a slot the manager invokes queued) carries across
// threads, under the name the meta-object system knows it by.
void registerMetaTypes()
{
    // Queued connections copy their arguments into an event, which Qt can only do for types it
    // knows by name. A new signal or queued slot with another custom type needs its line here, or
    // the call is dropped at run time with a warning.
    qRegisterMetaType<const ProgressInfo*>("const ProgressInfo*");
    qRegisterMetaType<ProgressInfo>("ProgressInfo");
    qRegisterMetaType<SyncAction>("SyncAction");
    qRegisterMetaType<QList<SyncAction>>("QList<SyncAction>");
    qRegisterMetaType<SyncSetting>("SyncSetting");
    qRegisterMetaType<SafeTO>("SafeTO");
    qRegisterMetaType<SafesTO>("SafesTO");
    qRegisterMetaType<ErrorCode>("ErrorCode");
    qRegisterMetaType<ISession::SessionState>("ISession::SessionState");
    qRegisterMetaType<QJsonArray>("QJsonArray");
    qRegisterMetaType<QJsonObject>("QJsonObject");
    qRegisterMetaType<QDateTime>("QDateTime");
}

// Parses the text to the enum and writes it back, so two spellings that parse to the same type
// compare as equal afterwards. The synced list and the removal both go through here, which lets a
// type taken from the list find its setting again.
QString normalisedType(const QString& type)
{
    return safeTypeToString(safeTypeFromString(type));
}

} // namespace

// Runs on the creating thread, so it only keeps the credentials and registers types. Whatever has
// to belong to the worker's thread is built in initialize().
SyncWorker::SyncWorker(const AuthParameters& auth, QObject* parent)
    : QObject(parent)
    , _auth(auth)
{
    qInfo("SyncWorker::SyncWorker: Constructor called in thread: %p",
        static_cast<void*>(QThread::currentThread()));
    // Done before the worker can be connected to anything. Registering the same type again for the
    // next worker just returns the existing id.
    registerMetaTypes();
}

// Clean-up runs on whichever thread deletes the worker. After initialize() that should be the
// thread it ran on, because the database connection and the session taken there belong to that
// thread.
SyncWorker::~SyncWorker()
{
    cleanup();
}

// Has to be called on the worker's own thread, once, before the job slots. Each failure emits a
// signal and returns early with _initialized still false; what was built up to then stays for
// cleanup().
void SyncWorker::initialize()
{
    WorkerThreadLogger::info("SyncWorker::initialize: Starting initialization");
    // The name is made for the current thread, as a Qt SQL connection may only be used by the
    // thread that opened it.
    const QString connectionName
        = OrbDatabase::threadConnectionName(QStringLiteral("orbdbconn_thread"));
    WorkerThreadLogger::info(
        "SyncWorker::initialize: Creating database connection: %s", qUtf8Printable(connectionName));
    _database = new OrbDatabase(connectionName, nullptr);
    // No data access object exists yet at this point, so after this return the later slots find
    // null pointers as well as an unset flag.
    if (!_database->init()) {
        WorkerThreadLogger::critical("SyncWorker::initialize: Failed to initialize database");
        emit error(QStringLiteral("Failed to initialize database"));
        return;
    }
    WorkerThreadLogger::info("SyncWorker::initialize: Database initialized successfully");

    ISession* session = OrbSession::instance();
    // With the worker as context object, Qt drops this connection when the worker is destroyed, so
    // the lambda never runs on a dead object even if the session lives longer.
    connect(session, &ISession::serverAuthenticationRequired, this,
        [this](QNetworkReply*, QAuthenticator*) {
            qWarning("SyncWorker::initialize: Server authentication required");
            emit authenticationFailed(QStringLiteral("Server authentication required"));
        });

    // The order follows the constructor arguments: each object is made after the ones it is
    // handed. Moving a line up would pass a null pointer on.
    _filesafeRI = new FilesafeRI(session, this);
    _fileSafeDao = new FileSafeDao(_database, _filesafeRI, this);
    _syncHistoryDao = new SyncHistoryDao(_database, this);
    _syncSettingsDao = new SyncSettingsDao(_database, this);
    _userDao = new UserDao(_database, this);
    _fileObjectDao = new FileObjectDao(_database, this);
    _deepLinkRI = new DeepLinkRI(
        _syncSettingsDao, _fileObjectDao, _fileSafeDao, session, this, &DeepLinkLookup::lookup);
    _safeService = new SafeService(session, this);

    // The factory holds no state; the runner keeps the pointer for its whole life.
    static SyncherFactory factory;
    _multiSyncher = new MultiSyncher(&factory, _fileObjectDao, _syncHistoryDao, _fileSafeDao,
        _filesafeRI, _syncSettingsDao, this);

    _dirUtil = new DirUtil(nullptr);
    // The controller below gets only the raw pointer, so this object has to outlive it; cleanup()
    // resets it after the controller is gone.
    _userCredUtil = std::make_unique<UserCredUtil>();
    auto* serverList = new ServerList(this);
    _controller = new CliSyncController(_dirUtil, _fileObjectDao, _fileSafeDao, _userDao,
        _multiSyncher, serverList, _syncSettingsDao, _userCredUtil.get(), _deepLinkRI, nullptr);

    // The runner's and the controller's signals, forwarded (all on this thread, direct).
    MultiSyncher* runner = _multiSyncher;
    connect(runner, &MultiSyncher::syncStarted, this, &SyncWorker::syncStarted);
    connect(runner, &MultiSyncher::startSyncSafe, this, &SyncWorker::startSyncSafe);
    connect(runner, &MultiSyncher::endSyncSafe, this, &SyncWorker::endSyncSafe);
    connect(runner, &MultiSyncher::syncFinished, this, &SyncWorker::syncFinished);
    // Slots run in the order they were connected. Outside, syncFinished with its counts is
    // therefore sent before finished, and the database's own slot, connected further down, comes
    // after both.
    connect(runner, &MultiSyncher::syncFinished, this, &SyncWorker::on_syncFinished);
    // The runner hands over a reference; receivers get a copy, so they don't depend on how long
    // the runner keeps its object or changes it.
    connect(runner, &MultiSyncher::syncProgress, this,
        [this](bool ok, const ProgressInfo& pi) { emit syncProgress(ok, ProgressInfo(pi)); });
    connect(runner, &MultiSyncher::syncExecutedOne, this, &SyncWorker::syncExecutedOne);
    connect(runner, &MultiSyncher::syncCanceled, this, &SyncWorker::syncCanceled);
    connect(runner, &MultiSyncher::syncCouldNotStart, this, &SyncWorker::syncCouldNotStart);
    connect(runner, &MultiSyncher::quotaExceeded, this, &SyncWorker::quotaExceeded);
    connect(runner, &MultiSyncher::sessionTimeout, this, &SyncWorker::sessionTimeout);
    connect(runner, &MultiSyncher::syncFailed, this, &SyncWorker::syncFailed);
    connect(runner, &MultiSyncher::invalidStorage, this, &SyncWorker::invalidStorage);
    connect(_controller, &CliSyncController::loginFailed, this, &SyncWorker::loginFailed);
    connect(_controller, &CliSyncController::deeplinkResult, this, &SyncWorker::deeplinkCreated);

    // After a run in which anything was done or failed, the database is backed up.
    connect(runner, &MultiSyncher::syncFinished, _database, &OrbDatabase::on_syncFinished);

    WorkerThreadLogger::info("SyncWorker::initialize: Initializing CLI controller with auth "
                             "parameters");
    // The signals are already connected here, so what the controller or runner reports during the
    // login reaches the outside. On failure the runner exists but the flag stays false, and the
    // job slots refuse to work.
    if (!_controller->initForCLI(_auth)) {
        WorkerThreadLogger::critical("SyncWorker::initialize: CLI controller init FAILED");
        emit authenticationFailed(QStringLiteral("Failed to initialize session"));
        return;
    }
    WorkerThreadLogger::info("SyncWorker::initialize: CLI controller initialized successfully");
    // Connected only after a successful init: a failed one is reported as authenticationFailed by
    // the branch above and is not reported a second time from here. Later login failures give both
    // loginFailed and authenticationFailed.
    connect(_controller, &CliSyncController::loginFailed, this, [this]() {
        WorkerThreadLogger::warning("SyncWorker::initialize: Login FAILED callback triggered");
        emit authenticationFailed(QStringLiteral("Login failed"));
    });
    // Once the safe list has arrived, the sync starts without a further call from outside.
    connect(_controller, &CliSyncController::filesafesRetrieved, this, [this]() {
        WorkerThreadLogger::info("SyncWorker::initialize: Filesafes retrieved, starting sync");
        if (_controller)
            _controller->syncAll();
    });
    // Set before the signal, so a slot called directly from initialized() already finds the worker
    // ready.
    _initialized = true;
    emit initialized();
    WorkerThreadLogger::info("SyncWorker::initialize: Complete");
}

// Asks only for the runner, not for _initialized, so it also works while or after a login that did
// not succeed. Before the runner exists it does nothing.
void SyncWorker::stop()
{
    qInfo("SyncWorker::stop: Stopping sync");
    if (_multiSyncher)
        _multiSyncher->stopSync();
}

// When nothing can run, the answer is syncCanceled and not finished, which follows only from the
// runner's syncFinished. A caller waiting for the end has to listen to both.
void SyncWorker::on_syncSessionStarted()
{
    if (!_initialized || !_controller || !_syncSettingsDao) {
        qWarning("SyncWorker::on_syncSessionStarted: the worker is not initialized, nothing to "
                 "sync");
        emit syncCanceled();
        return;
    }
    if (loadLocallySyncedSafeIds().isEmpty()) {
        qInfo("SyncWorker::on_syncSessionStarted: No safes to sync");
        emit syncCanceled();
        return;
    }
    _controller->syncAll();
}

void SyncWorker::on_syncFinished(int nDone, int nFailed, const QList<SyncAction>&)
{
    qInfo("SyncWorker::on_syncFinished: Sync completed. Done: %d Failed: %d", nDone, nFailed);
    emit finished();
}

void SyncWorker::on_incompatibleDatabase()
{
    emit error(QStringLiteral("Incompatible database version"));
}

void SyncWorker::on_sqlQueryFailure(const QString& msg)
{
    emit error(QStringLiteral("Database query failed: ") + msg);
}

void SyncWorker::on_unableToOpenDatabase(const QString& msg)
{
    emit error(QStringLiteral("Unable to open database: ") + msg);
}

QString SyncWorker::toCamelCase(const QString& input)
{
    return LocalSafeFolder::toCamelCase(input);
}

// --- The safe operations -----------------------------------------------------------------

QSet<QString> SyncWorker::loadLocallySyncedSafeIds() const
{
    QSet<QString> ids;
    // Without the data access object, before or after a failed initialize(), the answer is an
    // empty set and not an error.
    if (!_syncSettingsDao)
        return ids;
    for (const SyncSetting& setting : _syncSettingsDao->getCurrentUserSettings()) {
        // Only whole-safe settings count; one for a subfolder such as "/docs" leaves the safe
        // unsynced here. Two settings for the same safe give one id in this set but two entries in
        // loadLocallySyncedSafes().
        if (setting.remoteDir() == QLatin1String("/"))
            ids.insert(setting.safeId());
    }
    return ids;
}

QJsonArray SyncWorker::loadLocallySyncedSafes() const
{
    QJsonArray safes;
    if (!_syncSettingsDao)
        return safes;
    for (const SyncSetting& setting : _syncSettingsDao->getCurrentUserSettings()) {
        if (setting.remoteDir() != QLatin1String("/"))
            continue;
        safes.append(QJsonObject { { QStringLiteral("name"), setting.safeName() },
            { QStringLiteral("safeId"), setting.safeId() },
            { QStringLiteral("type"), normalisedType(setting.safeType()) } });
    }
    return safes;
}

QJsonArray SyncWorker::loadHistory(const QDateTime& startDate, const QDateTime& endDate, int limit)
{
    QJsonArray history;
    if (!_syncHistoryDao)
        return history;
    for (const SyncHistoryObject& line : _syncHistoryDao->load(startDate, endDate, limit)) {
        // The stored row holds plain numbers. The casts give the name lookups their enums, and the
        // entry carries both number and name, so a reader needs no table of its own.
        const auto state = static_cast<SyncAction::ActionStatus>(line.state());
        const auto action = static_cast<SyncAction::ActionType>(line.action());
        // The timestamp is written as ISO text in whole seconds; an invalid one becomes an empty
        // string.
        history.append(QJsonObject {
            { QStringLiteral("action"), int(action) },
            { QStringLiteral("actionName"), SyncAction::action2Name(action, false) },
            { QStringLiteral("histId"), line.histId() },
            { QStringLiteral("id"), line.id() },
            { QStringLiteral("localDir"), line.localDir() },
            { QStringLiteral("remoteDir"), line.remoteDir() },
            { QStringLiteral("state"), int(state) },
            { QStringLiteral("stateName"), SyncAction::status2Name(state, false) },
            { QStringLiteral("timestamp"), line.timestamp().toString(Qt::ISODate) },
            { QStringLiteral("type"), line.type() },
        });
    }
    return history;
}

void SyncWorker::getSyncedSafes()
{
    qInfo("SyncWorker::getSyncedSafes: loading synced safes");
    if (!_initialized)
        qWarning("SyncWorker::getSyncedSafes: the worker is not initialized");
    // The signal is sent in either case. An empty array can mean that nothing is synced or that
    // the worker was not ready; only the log tells which.
    emit getSyncedSafesFinished(_initialized ? loadLocallySyncedSafes() : QJsonArray());
}

void SyncWorker::getHistory(const QDateTime& startDate, const QDateTime& endDate, int limit)
{
    if (!_initialized)
        qWarning("SyncWorker::getHistory: the worker is not initialized");
    emit getHistoryFinished(_initialized ? loadHistory(startDate, endDate, limit) : QJsonArray());
}

void SyncWorker::on_getNotSyncedSafes()
{
    // The error text inside the otherwise empty list is what separates a failure from a user who
    // has every safe synced.
    if (!_initialized || !_safeService || !_filesafeRI || !_fileSafeDao) {
        qWarning("SyncWorker::on_getNotSyncedSafes: the worker is not initialized");
        SafesTO empty;
        empty.setErrorMsg(QStringLiteral("Worker not initialized"));
        emit getNotSyncedSafesFinished(empty);
        return;
    }
    // Taken before the request and copied into the callback, so the comparison uses the settings
    // as they were when the question was asked.
    const QSet<QString> synced = loadLocallySyncedSafeIds();
    // The answer can arrive after the worker was deleted. The guarded pointer is null then and the
    // callback leaves without touching members.
    QPointer<SyncWorker> self(this);
    _safeService->getSafes(Callback<SafesTO>([self, synced](const Result<SafesTO>& result) {
        if (!self)
            return;
        qInfo("SyncWorker getSafes callback, success=%s", result ? "true" : "false");
        SafesTO notSynced;
        if (!result) {
            notSynced.setErrorMsg(result.message);
            emit self->getNotSyncedSafesFinished(notSynced);
            return;
        }
        // Settings keep the id as decimal text, so the numeric id is converted before the lookup.
        // With "12" synced and 12 and 15 from the server, only 15 is passed on.
        for (const SafeTO& safe : result.value.safes) {
            if (!synced.contains(QString::number(safe.safeId.id())))
                notSynced.safes.append(safe);
        }
        // The whole server list is stored, not just the unsynced part, and before the signal goes
        // out: on_addSafeToSync() refuses a safe that has no stored entry, and a receiver may add
        // one right away.
        if (self->_filesafeRI && self->_fileSafeDao)
            self->_fileSafeDao->syncFileSafesNew(self->_filesafeRI->mapSafes(result.value));
        emit self->getNotSyncedSafesFinished(notSynced);
    }));
}

void SyncWorker::on_addSafeToSync(const SafeTO& safe)
{
    // A personal safe is named after its type in camel case, whatever name the server gave it. The
    // chosen name is used for both the folder and the setting.
    const SafeType type = safe.safeId.type();
    const QString safeIdText = QString::number(safe.safeId.id());
    const QString name = type == SafeType::Personal
        ? toCamelCase(safeTypeToString(SafeType::Personal))
        : safe.name;
    qInfo("%s",
        qUtf8Printable(QStringLiteral("SyncWorker::on_addSafeToSync started for safe: %1 id=%2 "
                                      "type=%3")
                           .arg(safe.name, safeIdText, safeTypeToString(type))));
    if (!_initialized || !_syncSettingsDao || !_fileSafeDao || !_dirUtil) {
        qWarning("SyncWorker::on_addSafeToSync: the worker is not initialized");
        emit addSafeToSyncFinished(false);
        return;
    }
    // Adding a safe twice counts as success and creates neither a second folder nor a second
    // setting.
    if (loadLocallySyncedSafeIds().contains(safeIdText)) {
        emit addSafeToSyncFinished(true);
        return;
    }

    // The brand folder lies in the home folder (the process's working folder is set there at
    // start; the home folder is named here so that a failed change of folder does not matter).
    QString brandFolder
        = OrbConfig::instance() ? OrbConfig::instance()->localSyncDirName() : QString();
    // With the home folder /home/u, a relative "Safes" becomes /home/u/Safes, while an absolute
    // path is kept. An empty name is passed on as it is.
    if (!brandFolder.isEmpty() && QDir::isRelativePath(brandFolder))
        brandFolder = QDir::home().filePath(brandFolder);

    ISession* session = OrbSession::instance();
    if (!session->getServer()) {
        qCritical("SyncWorker::on_addSafeToSync: server is null, worker not initialized");
        emit addSafeToSyncFinished(false);
        return;
    }
    // The new setting refers to the safe's entry in the stored safe list (filled by a listing);
    // without it the setting would belong to no safe and never show as synced.
    if (_fileSafeDao->getFileSafe(safeIdText).safeId.isEmpty()) {
        qCritical("SyncWorker::on_addSafeToSync: the safe is not in the stored safe list");
        emit addSafeToSyncFinished(false);
        return;
    }

    // A name with nothing usable gets the type's name, so the folder is never the brand
    // folder itself; a taken folder is never handed out.
    const QString path = LocalSafeFolder::create(
        *_dirUtil, *_syncSettingsDao, name, type, brandFolder, "SyncWorker::on_addSafeToSync");
    // The checks above come first because from here on a folder exists, and a later failure has to
    // take it back.
    if (path.isEmpty()) {
        emit addSafeToSyncFinished(false);
        return;
    }

    SyncSetting setting;
    const QString prefix = session->getServerPrefix();
    const QString username = session->getUsername();
    setting.setServerId(prefix.isEmpty() ? QStringLiteral("undef_s") : prefix);
    setting.setAccountName(username.isEmpty() ? QStringLiteral("undef_u") : username);
    setting.setUserId(session->getUserId());
    setting.setSafeId(safeIdText);
    setting.setSafeName(name);
    setting.setSafeDisplayName(name);
    setting.setSafeType(safeTypeToString(type));
    setting.setQuota(safe.quota.safeStorageQuota());
    setting.setLocalDir(path, false);
    // This exact value makes the safe count as synced in the loaders and lets
    // on_removeSafeFromSyncStarted() find it.
    setting.setRemoteDir(QStringLiteral("/"));
    setting.setRootFolderId(QString::number(safe.rootFolderId));
    setting.setMode(SyncSetting::Added);
    setting.setEncryption(Crypto::ENCRYPTION_NONE);

    bool stored = _syncSettingsDao->add(setting);
    // Reads the new row back by its id. A safe id that differs from the one just written shows
    // that the row did not link up with the stored safe, although the insert itself succeeded.
    if (stored && _syncSettingsDao->get(setting.settingId()).safeId() != safeIdText) {
        // Inserted but not joined to the safe: take the row out again.
        _syncSettingsDao->remove(setting);
        stored = false;
    }
    // A failed insert and a withdrawn row meet here. rmdir() removes only an empty folder, so
    // files that appeared in it meanwhile are kept.
    if (!stored) {
        qCritical("SyncWorker::on_addSafeToSync: Failed to store the sync setting");
        // The folder was made for this setting only (it did not exist); an empty one goes.
        QDir().rmdir(path);
        emit addSafeToSyncFinished(false);
        return;
    }
    emit addSafeToSyncFinished(true);
}

void SyncWorker::on_removeSafeFromSyncStarted(qint64 safeId, const QString& safeType)
{
    const QString type = normalisedType(safeType);
    qInfo("SyncWorker::on_removeSafeFromSyncStarted started for safe with id=%lld type=%s",
        static_cast<long long>(safeId), qUtf8Printable(type));
    if (!_initialized || !_syncSettingsDao) {
        qWarning("SyncWorker::on_removeSafeFromSyncStarted: the worker is not initialized");
        emit removeSafeFromSyncFinished(false);
        return;
    }
    const QString idText = QString::number(safeId);
    SyncSetting found;
    // Id, type and remote folder "/" must all match; both types are normalised first, so spelling
    // does not decide. The loop runs to the end, so of several matches the last one is used.
    for (const SyncSetting& setting : _syncSettingsDao->getCurrentUserSettings()) {
        if (setting.remoteDir() == QLatin1String("/") && setting.safeId() == idText
            && normalisedType(setting.safeType()) == type)
            found = setting;
    }
    // A default-made setting is empty, which serves as the sign that the loop found nothing.
    if (found.isEmpty()) {
        qWarning("SyncWorker::on_removeSafeFromSyncStarted: Safe not found in locally synced "
                 "safe ids (id=%lld type=%s)",
            static_cast<long long>(safeId), qUtf8Printable(safeType));
        emit removeSafeFromSyncFinished(false);
        return;
    }
    // Only the setting is handed over for removal; this method leaves the local folder and its
    // files alone.
    const bool removed = _syncSettingsDao->remove(found);
    if (!removed)
        qCritical("SyncWorker::on_removeSafeFromSyncStarted: Failed to remove the sync setting");
    emit removeSafeFromSyncFinished(removed);
}

// --- Clean-up ------------------------------------------------------------------------------

void SyncWorker::cleanup()
{
    // Also works after a partial initialize(): objects never made are null, and deleting null does
    // nothing. Users go before what they use: controller, runner, data access objects, database.
    qInfo("SyncWorker::cleanup: Cleaning up resources");
    if (_controller) {
        qInfo("SyncWorker::cleanup: Deleting controller");
        // Many of these objects are also children of the worker. Deleting one here takes it off
        // the parent's list, so Qt does not delete it again, and the QPointer turns null by
        // itself.
        delete _controller.data();
    }
    if (_multiSyncher) {
        qInfo("SyncWorker::cleanup: Deleting MultiSyncher");
        delete _multiSyncher.data();
    }
    qInfo("SyncWorker::cleanup: Deleting DAOs");
    delete _fileObjectDao.data();
    delete _userDao.data();
    delete _syncHistoryDao.data();
    delete _syncSettingsDao.data();
    // Goes before _filesafeRI, which it was given at construction.
    delete _fileSafeDao.data();
    delete _filesafeRI.data();
    delete _safeService.data();
    if (_database) {
        // A connection whose set-up failed was removed again by init(): nothing to close.
        if (_database->isInitialised()) {
            qInfo("SyncWorker::cleanup: Closing database (after all users deleted)");
            _database->close();
        }
        delete _database.data();
    }
    delete _dirUtil.data();
    _userCredUtil.reset();
    // The session to go is the one of the worker's thread; a worker deleted on the main
    // thread (never moved, or its thread never started) leaves the main thread's session alone.
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object the else branch runs and the session is destroyed. It comes
    // last because the network objects deleted above were built on it.
    if (app && app->thread() == QThread::currentThread()) {
        qInfo("SyncWorker::cleanup: on the main thread, its session stays");
    } else {
        qInfo("SyncWorker::cleanup: Destroying OrbSession singleton");
        OrbSession::destroyInstance();
    }
    qInfo("SyncWorker::cleanup: Cleanup complete");
}
