/*
 * Turns handed-over credentials into a session with a recorded user, then offers two ways on: a
 * full sync, or a chain from the safe list to a share link. initForCLI() runs through setupUser(),
 * which fills _user and _userIsNew; on_loginFailed() reads both to decide whether a user row is
 * taken back. on_loggedIn() passes the safe list by callback to on_getInitialFilesafes(), which
 * converts encrypted folders, adds missing settings and asks for the link, in that order.
 * _deepLinkPath carries the path from that request to its answer. Both ways work on the session's
 * user, so initForCLI() comes first.
 */
#include "control/clisynccontroller.h"

#include "control/deeplinks.h"
#include "control/deeplinkworker.h"
#include "control/localsafefolder.h"
#include "crypto/crypto.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/isyncsettingsdao.h"
#include "db/iuserdao.h"
#include "db/safeconverter.h"
#include "model/dirutil.h"
#include "model/serverinfo.h"
#include "model/serverlist.h"
#include "net/deeplinkri.h"
#include "net/orbsession.h"
#include "sync/multisyncher.h"

#include <QDebug>
#include <QDir>
#include <QSet>

#include <exception>

CliSyncController::CliSyncController(DirUtil* dirUtil, FileObjectDao* fileObjectDao,
    FileSafeDao* fileSafeDao, IUserDao* userDao, MultiSyncher* multiSyncher, ServerList* serverList,
    ISyncSettingsDao* syncSettingsDao, UserCredUtil* userCredUtil, DeepLinkRI* deepLinkRI,
    ISession* session)
    : QObject(nullptr)
    , _dirUtil(dirUtil)
    , _fileObjectDao(fileObjectDao)
    , _fileSafeDao(fileSafeDao)
    , _multiSyncher(multiSyncher)
    , _serverList(serverList)
    , _userDao(userDao)
    , _syncSettingsDao(syncSettingsDao)
    , _userCredUtil(userCredUtil)
    , _deepLinkRI(deepLinkRI)
    , _session(session)
{ }

ISession* CliSyncController::session() const
{
    // Looked up on each call instead of being stored, so without a given session the result
    // follows the calling thread.
    return _session ? _session : OrbSession::instance();
}

bool CliSyncController::initForCLI(const AuthParameters& params)
{
    qDebug("CliSyncController::initForCLI: ENTER");
    // Just these two are required here; an empty session key or user name is passed on to the
    // calls below. This refusal emits no signal, unlike a failure in setupUser().
    if (params.xsrf.isEmpty() || params.jsessionid.isEmpty()) {
        qWarning("CliSyncController::initForCLI: No token or session ID provided");
        return false;
    }
    if (_serverList) {
        if (const ServerInfo* server = _serverList->serverByPrefix(params.env))
            _serverList->select(server, false);
    }
    ISession* s = session();
    // Reads the selection back instead of using params.env, because a prefix that matches no
    // server leaves an earlier selection in force. setupUser() reads the same selection, so the
    // session and the user row agree on the server.
    s->setServer(_serverList ? _serverList->selected() : nullptr);
    s->setXsrfToken(params.xsrf.toUtf8());
    s->setupSession(params.jsessionid, params.xsrf, params.sessionKey);
    // On failure loginFailed() has already been emitted, and the session keeps the server and
    // credentials set above.
    if (!setupUser(params.username))
        return false;
    // Comes after the user is set. The return value does not depend on this check: true means that
    // the session is set up locally.
    s->sendCheckSessionStatus();
    return true;
}

bool CliSyncController::setupUser(const QString& username)
{
    qDebug("CliSyncController::setupUser: ENTER");
    const ServerInfo* server = _serverList ? _serverList->selected() : nullptr;
    const QString prefix = server ? server->prefix : QString();
    // The same name under another server prefix is a separate lookup. _userIsNew is filled here
    // for on_loginFailed(), which may run much later.
    _user = _userDao ? _userDao->createOrUpdate(username, prefix, &_userIsNew) : User();
    qDebug("CliSyncController::setupUser: createOrUpdate() returned, user.id=%lld, userIsNew=%d",
        static_cast<long long>(_user.id()), _userIsNew ? 1 : 0);
    // An id below 1 means that no row was stored: 0 or -1 ends here, 1 is the lowest that passes.
    // The session therefore does not get a user without a database row.
    if (_user.id() < 1) {
        qCritical("CliSyncController::setupUser: User from settings db is not valid (id:%lld, "
                  "name:'%s', server:'%s')",
            static_cast<long long>(_user.id()), qUtf8Printable(username), qUtf8Printable(prefix));
        on_loginFailed(QStringLiteral("Database error"));
        return false;
    }
    session()->setUser(_user);
    qDebug("CliSyncController::setupUser: Returning true");
    return true;
}

void CliSyncController::on_loginFailed(const QString& msg)
{
    qInfo("CliSyncController::on_loginFailed: msg = %s", qUtf8Printable(msg));
    // An existing user's row survives a failed login; a row is removed only while the flag from
    // setupUser() marks it as new.
    if (_userIsNew && _userDao) {
        qInfo("CliSyncController::on_loginFailed: remove user from the database as it's a new "
              "one and login failed");
        _userDao->remove(_user);
        // Without this reset a second failed login would try to remove the same row again.
        _userIsNew = false;
    }
    emit loginFailed();
}

void CliSyncController::syncAll()
{
    qInfo("CliSyncController::syncAll: calling startFullSync on MultiSyncher");
    if (_multiSyncher)
        _multiSyncher->startFullSync();
}

// ------------------------------------------------------------------ second start-up chain

void CliSyncController::on_loggedIn()
{
    qInfo("CliSyncController::on_loggedIn");
    // A missing store is turned into a failed result and sent through the normal handler, so the
    // chain has a single failure path, ending in loginFailed().
    if (!_fileSafeDao) {
        on_getInitialFilesafes(
            Result<FileSafes>::failure(EC_BAD_RESPONSE, QStringLiteral("No safe store")));
        return;
    }
    _fileSafeDao->requestSafesFromServer(
        Callback<FileSafes>(this, &CliSyncController::on_getInitialFilesafes));
}

void CliSyncController::on_getInitialFilesafes(const Result<FileSafes>& safes)
{
    qInfo("CliSyncController::on_getInitialFilesafes");
    // Stops before any folder is converted or created, so a failed request leaves the local safes
    // as they are.
    if (!safes) {
        qWarning("CliSyncController::on_getInitialFilesafes failed: code = %d, msg = %s",
            int(safes.code), qUtf8Printable(safes.message));
        emit loginFailed();
        return;
    }
    QList<SyncSetting> settings;
    if (_syncSettingsDao)
        settings = _syncSettingsDao->getCurrentUserSettings();
    // The result is not used: a failed conversion ends the conversions, while the steps below
    // still run. addMissingSafes() reads the settings from the database again and does not depend
    // on this list.
    decryptSafes(settings);
    addMissingSafes(safes.value);
    doCommandLineTasks();
    // Does not depend on the outcome of the share link, which is reported separately by
    // on_postGetDeepLink().
    emit filesafesRetrieved();
}

bool CliSyncController::decryptSafes(QList<SyncSetting>& settings)
{
    // Iterates by reference so that a converted setting is also changed in the caller's list. With
    // a plain setting followed by encrypted A and B, a failure on A returns false and leaves B
    // untouched.
    for (SyncSetting& setting : settings) {
        if (!setting.encrypted())
            continue;
        if (!decryptSingleSafe(setting)) {
            qCritical().noquote()
                << "CliSyncController::decryptSingleSafe: ABORT: Failed to decrypt"
                << setting.localDir();
            return false;
        }
    }
    return true;
}

bool CliSyncController::decryptSingleSafe(SyncSetting& setting)
{
    qInfo().noquote() << "CliSyncController::decryptSingleSafe: Decrypting"
                      << setting.localShadowDir();
    if (!_syncSettingsDao || !_fileObjectDao)
        return false;
    // Without its key the folder cannot be read; the converter is not even started.
    if (!setting.isKeyValid()) {
        qWarning("CliSyncController::decryptSingleSafe: no valid local key for setting %d",
            setting.settingId());
        return false;
    }
    unsigned int converted = 0;
    // Turns an exception from the converter into false, so decryptSafes() handles it like any
    // other failed conversion.
    try {
        converted = SafeConverter::convert(*_syncSettingsDao, *_fileObjectDao, setting, this);
    } catch (const std::exception& e) {
        qWarning("CliSyncController::decryptSingleSafe: %s", e.what());
        return false;
    }
    // A count of 0 is taken as a failure, so the setting keeps its encryption and decryptSafes()
    // stops.
    if (converted == 0)
        return false;
    // Must follow the conversion: marked plain earlier, a folder whose conversion failed would be
    // recorded as readable while its files were still encrypted.
    setting.setEncryptionAndGenerateKey(Crypto::ENCRYPTION_NONE);
    // The files are already converted at this point, so a failed update is logged and the safe
    // still counts as converted.
    if (!_syncSettingsDao->updateLocalEncryption(setting))
        qWarning().noquote() << "CliSyncController::decryptSingleSafe: Decrypted"
                             << setting.localDir() << ", but failed to update database";
    return true;
}

void CliSyncController::addMissingSafes(const FileSafes& safes)
{
    if (!_syncSettingsDao || !_dirUtil)
        return;
    // A safe that already has a setting keeps it: no second setting, no second folder.
    QSet<QString> synced;
    for (const SyncSetting& setting : _syncSettingsDao->getCurrentUserSettings())
        synced.insert(setting.safeId());
    ISession* s = session();
    const QString prefix = s->getServerPrefix();
    const QString username = s->getUsername();
    for (const FilesafeTO& safe : safes.safes) {
        // A safe without an id could not be recognised as already synced on the next run, so it
        // gets no folder.
        if (safe.safeId.isEmpty() || synced.contains(safe.safeId))
            continue;
        // Below the default folder (the sync root).
        const QString path = LocalSafeFolder::create(*_dirUtil, *_syncSettingsDao, safe.safeName,
            safeTypeFromString(safe.safeType), QString(), "CliSyncController::addMissingSafes");
        // No folder was made, so there is nothing to record or undo; the remaining safes still get
        // their turn.
        if (path.isEmpty())
            continue;
        SyncSetting setting;
        // The fallback texts keep the server and account fields from being empty when the session
        // has no value for them.
        setting.setServerId(prefix.isEmpty() ? QStringLiteral("undef_s") : prefix);
        setting.setAccountName(username.isEmpty() ? QStringLiteral("undef_u") : username);
        setting.setUserId(s->getUserId());
        setting.setSafeName(safe.safeName);
        setting.setSafeDisplayName(safe.displayName);
        setting.setSafeType(safe.safeType);
        setting.setQuota(safe.storageQuota);
        setting.setSafeId(safe.safeId);
        setting.setLocalDir(path, false);
        // A bare slash stands for the whole safe. DeepLinkLookup relies on this: with a remote
        // directory shorter than two characters it takes the setting's root folder id as that of
        // the safe.
        setting.setRemoteDir(QStringLiteral("/"));
        setting.setRootFolderId(safe.rootFolderId);
        setting.setMode(SyncSetting::Added);
        setting.setEncryption(Crypto::ENCRYPTION_NONE);
        if (!_syncSettingsDao->add(setting)) {
            qCritical("CliSyncController::addMissingSafes: Failed to store the sync setting");
            // The folder was made for this setting only (it did not exist); an empty one goes.
            QDir().rmdir(path);
            continue;
        }
        // Guards against an id that occurs twice in the list: the second entry is skipped instead
        // of getting another folder.
        synced.insert(safe.safeId);
    }
}

void CliSyncController::doCommandLineTasks()
{
    qInfo("CliSyncController::doCommandLineTasks");
    // Copied so that the answer is reported for the path that was asked for, even if the queue
    // holds another one by then.
    _deepLinkPath = DeepLinks::getFullPathName();
    if (_deepLinkPath.isEmpty()) {
        qDebug("CliSyncController::doCommandLineTasks: no command-line parameter waits");
        return;
    }
    qDebug().noquote() << "CliSyncController::doCommandLineTasks: a DeepLink must be created for:"
                       << _deepLinkPath;
    if (!_deepLinkRI) {
        qWarning("CliSyncController::doCommandLineTasks: no deep-link interface");
        _deepLinkPath.clear();
        return;
    }
    _deepLinkRI->postDeepLinkRequestForDeepLink(
        _deepLinkPath, Callback<DeepLinkResultTO>(this, &CliSyncController::on_postGetDeepLink));
}

void CliSyncController::on_postGetDeepLink(const Result<DeepLinkResultTO>& result)
{
    const QString path = _deepLinkPath;
    if (result.code != EC_OK)
        qWarning().noquote() << "CliSyncController::on_postGetDeepLink: errcode:"
                             << int(result.code) << "errmsg:" << result.message;
    else
        qInfo().noquote() << "CliSyncController::on_postGetDeepLink: deeplink created for:" << path;
    // The same object as the deep-link worker's.
    const QJsonObject object = DeepLinkWorker::resultObject(path, result);
    // Runs after success and failure alike, because a path left in the queue would make DeepLinks
    // park the following ones. If another path has become current meanwhile, it stays.
    DeepLinks::clearIfCurrent(path);
    _deepLinkPath.clear();
    // Emitted last, so that a directly connected receiver can already queue the next path.
    emit deeplinkResult(object);
}
