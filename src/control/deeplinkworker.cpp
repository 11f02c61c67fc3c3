/*
 * Turns the current deep-link path into one result for the session that started the worker. run()
 * builds the database, the stores and the request interfaces, each from those made before it, then
 * posts the request, whose outcome comes back through on_deepLinkResult. Failures on the way go
 * through bailWithError, and both routes meet in report. What run() built stays in the members
 * until the destructor, because the request outlives run().
 */
#include "control/deeplinkworker.h"

#include "control/deeplinklookup.h"
#include "control/deeplinks.h"
#include "control/workerthreadlogger.h"
#include "db/fileobjectdao.h"
#include "db/filesafedao.h"
#include "db/orbdatabase.h"
#include "db/syncsettingsdao.h"
#include "db/userdao.h"
#include "model/serverinfo.h"
#include "model/serverlist.h"
#include "model/user.h"
#include "net/deeplinkri.h"
#include "net/filesaferi.h"
#include "net/orbsession.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QThread>

DeepLinkWorker::DeepLinkWorker(const AuthParameters& auth, QObject* parent)
    : QObject(parent)
    , _authParams(auth)
{
    // The session receives deepLinkResult by a queued connection, which stores a copy of the
    // argument by its meta type, so the type is registered before a signal can be emitted.
    qRegisterMetaType<QJsonObject>("QJsonObject");
}

DeepLinkWorker::~DeepLinkWorker()
{
    // DeepLinkSession ties deleteLater to the end of the thread, so after a normal run this closes
    // the database on the thread that opened it.
    cleanup();
}

QJsonObject DeepLinkWorker::resultObject(
    const QString& path, const Result<DeepLinkResultTO>& result)
{
    QJsonObject object { { QStringLiteral("path"), path } };
    if (result.code != EC_OK) {
        object.insert(QStringLiteral("status"), QStringLiteral("error"));
        object.insert(QStringLiteral("errorCode"), int(result.code));
        object.insert(QStringLiteral("errorMessage"), result.message);
        return object;
    }
    object.insert(QStringLiteral("status"), QStringLiteral("success"));
    const QJsonObject link = result.value.toJsonObject();
    // A key the link lacks reads as undefined, and inserting an undefined value adds no entry, so
    // the result then has no such key rather than a null one.
    object.insert(QStringLiteral("deepLinkId"), link.value(DeepLinkResultTO::_deepLinkIdKey));
    object.insert(QStringLiteral("url"), link.value(DeepLinkResultTO::_urlKey));
    if (link.contains(DeepLinkResultTO::_actionUrlsKey))
        object.insert(
            DeepLinkResultTO::_actionUrlsKey, link.value(DeepLinkResultTO::_actionUrlsKey));
    return object;
}

void DeepLinkWorker::run()
{
    WorkerThreadLogger::info("DeepLinkWorker::run: starting");
    // Read once and kept: the result must name the path this worker resolved, even if the queue
    // moves on meanwhile.
    const QString path = DeepLinks::getFullPathName();
    if (path.isEmpty()) {
        WorkerThreadLogger::warning("DeepLinkWorker::run: no pending deep link path");
        emit finished();
        return;
    }
    _fullPathName = path;

    // The thread's own server session. Only a server that "env" names gets the credentials;
    // without one the session keeps no server, and no user of it is found below.
    OrbSession* session = OrbSession::instance();
    _serverList = new ServerList(this);
    const ServerInfo* server = _serverList->serverByPrefix(_authParams.env);
    if (server)
        session->setServer(server);
    session->setXsrfToken(_authParams.xsrf.toUtf8());
    session->setupSession(_authParams.jsessionid, _authParams.xsrf, _authParams.sessionKey);
    const QString prefix = server ? server->prefix : QString();

    // The thread object's address keeps the name apart from those of other live threads: an object
    // at address 4096 gives "orbdbconn_deeplink_4096".
    const QString connectionName = QStringLiteral("orbdbconn_deeplink_%1")
                                       .arg(quintptr(static_cast<void*>(QThread::currentThread())));
    // Stored in the member before init(), so that cleanup() also deletes a database that failed to
    // open.
    _database = new OrbDatabase(connectionName, nullptr);
    if (!_database->init()) {
        WorkerThreadLogger::critical("DeepLinkWorker::run: failed to init database");
        bailWithError(QStringLiteral("Failed to initialize the local database"));
        return;
    }

    _userDao = new UserDao(_database, nullptr);
    User user;
    bool found = false;
    // The order matters: an empty prefix or user name ends the test before the database is asked.
    // A failed query and a query without a match are reported alike.
    if (prefix.isEmpty() || _authParams.username.isEmpty()
        || !_userDao->loadUser(_authParams.username, prefix, user, found) || !found) {
        WorkerThreadLogger::critical("DeepLinkWorker::run: user '%s' not found in database for "
                                     "server '%s'",
            qUtf8Printable(_authParams.username), qUtf8Printable(prefix));
        bailWithError(QStringLiteral("User not found in the local database"));
        return;
    }

    session->setUser(user);
    _filesafeRI = new FilesafeRI(session, nullptr);
    _fileSafeDao = new FileSafeDao(_database, _filesafeRI, nullptr);
    _syncSettingsDao = new SyncSettingsDao(_database, nullptr);
    _fileObjectDao = new FileObjectDao(_database, nullptr);
    _deepLinkRI = new DeepLinkRI(
        _syncSettingsDao, _fileObjectDao, _fileSafeDao, session, this, &DeepLinkLookup::lookup);

    qInfo().noquote() << "DeepLinkWorker::run: posting deep link request for:" << path;
    _deepLinkRI->postDeepLinkRequestForDeepLink(
        path, Callback<DeepLinkResultTO>(this, &DeepLinkWorker::on_deepLinkResult));
}

void DeepLinkWorker::on_deepLinkResult(const Result<DeepLinkResultTO>& result)
{
    if (result.code != EC_OK) {
        qWarning().noquote() << "DeepLinkWorker::on_deepLinkResult: errcode:" << int(result.code)
                             << "errmsg:" << result.message;
    } else {
        qInfo().noquote() << "DeepLinkWorker::on_deepLinkResult: deeplink created for:"
                          << _fullPathName;
    }
    report(resultObject(_fullPathName, result));
}

// For failures before a request is posted: the object has the same keys as an error from
// resultObject, with -1 in place of a result code.
void DeepLinkWorker::bailWithError(const QString& message)
{
    report(QJsonObject { { QStringLiteral("path"), _fullPathName },
        { QStringLiteral("status"), QStringLiteral("error") }, { QStringLiteral("errorCode"), -1 },
        { QStringLiteral("errorMessage"), message } });
}

void DeepLinkWorker::report(const QJsonObject& result)
{
    if (_reported)
        return; // one result and one end per worker
    _reported = true;
    // Cleared before the signals go out, so a receiver that promotes the parked path finds no
    // current one in its way. A different path that has become current by now is left as it is.
    DeepLinks::clearIfCurrent(_fullPathName);
    emit deepLinkResult(result);
    emit finished();
}

// Takes things down from user to used: the request interface, the stores, then the database they
// were built on. Deleting a null pointer does nothing, so this also works when run() stopped early
// or never ran.
void DeepLinkWorker::cleanup()
{
    qInfo("DeepLinkWorker::cleanup: cleaning up");
    // The request interface first: a reply still under way then reaches no store.
    delete _deepLinkRI;
    _deepLinkRI = nullptr;
    delete _fileObjectDao;
    _fileObjectDao = nullptr;
    delete _syncSettingsDao;
    _syncSettingsDao = nullptr;
    delete _fileSafeDao;
    _fileSafeDao = nullptr;
    delete _filesafeRI;
    _filesafeRI = nullptr;
    delete _userDao;
    _userDao = nullptr;
    if (_database) {
        if (_database->isInitialised())
            _database->close();
        delete _database;
        _database = nullptr;
    }
    // The session to go is the one of the worker's thread; a worker deleted on the main
    // thread (never moved, or its thread never started) leaves the main thread's session alone.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread())
        OrbSession::destroyInstance();
    // The session was given a server out of this list, so the list goes after it.
    delete _serverList;
    _serverList = nullptr;
    qInfo("DeepLinkWorker::cleanup: done");
}
