#pragma once

#include "control/authparameters.h"
#include "model/user.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

class DeepLinkRI;
class DirUtil;
class FileObjectDao;
class FileSafeDao;
class ISession;
class ISyncSettingsDao;
class IUserDao;
class MultiSyncher;
class ServerList;
class UserCredUtil;

// Sets up the server session of a worker thread from the credentials the desktop app handed
// over, records the session's user in the local database and starts a full sync on the runner.
// Made by the sync worker on its own thread; every collaborator is owned by the worker. Without
// a session of its own it works on the calling thread's session.
class CliSyncController : public QObject
{
    Q_OBJECT
public:
    CliSyncController(DirUtil* dirUtil, FileObjectDao* fileObjectDao, FileSafeDao* fileSafeDao,
        IUserDao* userDao, MultiSyncher* multiSyncher, ServerList* serverList,
        ISyncSettingsDao* syncSettingsDao, UserCredUtil* userCredUtil, DeepLinkRI* deepLinkRI,
        ISession* session);

    // The session given at construction, else the calling thread's session.
    ISession* session() const;

    // Selects the server named by params.env (the previous selection stays when it names
    // none), gives the session the credentials and records the user. False when the XSRF token
    // or the session id is empty (nothing is touched) or the user cannot be recorded.
    bool initForCLI(const AuthParameters& params);
    // True when the user of that name on the selected server has a valid database id; it then
    // becomes the session's user.
    bool setupUser(const QString& username);
    // Removes a user row this controller created, then emits loginFailed().
    void on_loginFailed(const QString& msg);
    // Starts the runner's full sync of the session user's settings.
    void syncAll();

signals:
    void loginFailed();
    void filesafesRetrieved();
    void deeplinkResult(const QJsonObject& result);
    void getSafesStarted();

private:
    DirUtil* _dirUtil;
    FileObjectDao* _fileObjectDao;
    FileSafeDao* _fileSafeDao;
    MultiSyncher* _multiSyncher;
    ServerList* _serverList;
    IUserDao* _userDao;
    ISyncSettingsDao* _syncSettingsDao;
    UserCredUtil* _userCredUtil;
    DeepLinkRI* _deepLinkRI;
    ISession* _session;
    bool _userIsNew = false;
    User _user;
    QString _deepLinkPath;
};
