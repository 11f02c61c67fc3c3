#include "control/clisynccontroller.h"

#include "db/iuserdao.h"
#include "model/serverinfo.h"
#include "model/serverlist.h"
#include "net/orbsession.h"
#include "sync/multisyncher.h"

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
    return _session ? _session : OrbSession::instance();
}

bool CliSyncController::initForCLI(const AuthParameters& params)
{
    qDebug("CliSyncController::initForCLI: ENTER");
    if (params.xsrf.isEmpty() || params.jsessionid.isEmpty()) {
        qWarning("CliSyncController::initForCLI: No token or session ID provided");
        return false;
    }
    if (_serverList) {
        if (const ServerInfo* server = _serverList->serverByPrefix(params.env))
            _serverList->select(server, false);
    }
    ISession* s = session();
    s->setServer(_serverList ? _serverList->selected() : nullptr);
    s->setXsrfToken(params.xsrf.toUtf8());
    s->setupSession(params.jsessionid, params.xsrf, params.sessionKey);
    if (!setupUser(params.username))
        return false;
    s->sendCheckSessionStatus();
    return true;
}

bool CliSyncController::setupUser(const QString& username)
{
    qDebug("CliSyncController::setupUser: ENTER");
    const ServerInfo* server = _serverList ? _serverList->selected() : nullptr;
    const QString prefix = server ? server->prefix : QString();
    _user = _userDao ? _userDao->createOrUpdate(username, prefix, &_userIsNew) : User();
    qDebug("CliSyncController::setupUser: createOrUpdate() returned, user.id=%lld, userIsNew=%d",
        static_cast<long long>(_user.id()), _userIsNew ? 1 : 0);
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
    if (_userIsNew && _userDao) {
        qInfo("CliSyncController::on_loginFailed: remove user from the database as it's a new "
              "one and login failed");
        _userDao->remove(_user);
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
