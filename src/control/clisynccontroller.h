#pragma once

#include "control/authparameters.h"
#include "core/result.h"
#include "db/filesafes.h"
#include "model/deeplinkresultto.h"
#include "model/syncsetting.h"
#include "model/user.h"

#include <QJsonObject>
#include <QList>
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
//
// It also holds a second start-up chain that no flow of the service starts: on_loggedIn()
// loads the user's safe list, converts the locally encrypted safe folders back into plain
// ones, gives every safe of the list that has no setting yet a folder and a setting, asks for
// the share link of a path handed over on the command line (reported as deeplinkResult) and
// emits filesafesRetrieved().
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

    // The second start-up chain (see above).
    void on_loggedIn();
    // Converts the encrypted settings in list order, stopping at the first that fails; false
    // then. A converted setting in the list is left plain.
    bool decryptSafes(QList<SyncSetting>& settings);
    // Converts the setting's folder and records it as plain; false when the setting has no
    // valid local key or the conversion fails (the safe then stays as it was).
    bool decryptSingleSafe(SyncSetting& setting);
    // A folder and a setting of the whole safe for every safe of the list that the session
    // user has no setting for yet.
    void addMissingSafes(const FileSafes& safes);
    // Asks for the share link of the queued deep-link path, when there is one.
    void doCommandLineTasks();
    // Reports the outcome as deeplinkResult and clears the path from the queue.
    void on_postGetDeepLink(const Result<DeepLinkResultTO>& result);

signals:
    void loginFailed();
    void filesafesRetrieved();
    void deeplinkResult(const QJsonObject& result);
    void getSafesStarted();

public slots:
    // The safe list of on_loggedIn: a failure emits loginFailed(); otherwise the encrypted
    // settings are converted, the missing safes added, the deep link asked for, and
    // filesafesRetrieved() is emitted.
    void on_getInitialFilesafes(const Result<FileSafes>& safes);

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
