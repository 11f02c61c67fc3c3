/*
 * Brings the service up and links its parts. The constructor settles the single-instance role,
 * then builds the settings store, the server list and the REST interface; initApp afterwards
 * checks the stored version history, opens the WebSocket server, connects the signals and requests
 * the client versions. The answer reaches on_getClientVersion, which announces updates and stores
 * the running version for the check at the next start. Messages from later starts come in through
 * onMessageReceived, which passes a deep link on as the processDeepLink signal.
 */
#include "app/orbapplication.h"

#include "control/deeplinks.h"
#include "control/sslwsserver.h"
#include "control/syncsessionmanager.h"
#include "core/appconfig.h"
#include "core/applicationlog.h"
#include "core/dbgtrace.h"
#include "core/jsonutil.h"
#include "core/orbconfig.h"
#include "core/orbsettings.h"
#include "core/socketeventhold.h"
#include "core/stringutil.h"
#include "crypto/passwordhashstorage.h"
#include "db/settingsstorage.h"
#include "model/deviceinfoholder.h"
#include "model/serverlist.h"
#include "net/generalri.h"
#include "net/orbsession.h"
#include "net/sslutil.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QHostInfo>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>

PasswordHashStorage OrbApplication::passwordHashStorage;
const QString OrbApplication::CUSTOM_SERVER_URL_KEY = QStringLiteral("net/custom_server_url");

namespace {

const QString LAST_START = QStringLiteral("app/last_start");
const QString LAST_VERSION = QStringLiteral("app/last_version");
const QString LAST_STAGE = QStringLiteral("app/last_stage");
const QString CHECK_UPDATES = QStringLiteral("app/check_updates");

// Gives null for a null configuration. initApp and on_getClientVersion use the result without a
// test, so both need an application constructed with a configuration.
IAppConfig* settingsOf(OrbConfig* config)
{
    return config ? config->appConfig() : nullptr;
}

} // namespace

// Secondary instances are allowed, so a second start also runs this whole body and can then use
// sendMessage. Version and file path stay out of the instance name: differently versioned or
// installed copies of one user share one primary.
OrbApplication::OrbApplication(ApplicationLog* l, OrbConfig* c, int& argc, char** argv)
    : SingleApplication(argc, argv, true,
        SingleApplication::PerUser | SingleApplication::IgnoreVersion
            | SingleApplication::IgnoreFilePath,
        _connectionTimeOut, QString())
    , config(c)
    , log(l)
{
    settingsStorage = std::make_unique<SettingsStorage>(OrbSettings::create(this), nullptr);
    setObjectName(QStringLiteral("OrbApplication"));
    // Relative paths resolved after this line start from the home folder. A failure is logged and
    // the start goes on.
    if (!QDir::setCurrent(QDir::homePath()))
        qWarning("OrbApplication: failed to cd $HOME");
    _serverList = new ServerList(this);
    // The stored URL matters only while the custom entry is selected; an empty one leaves that
    // entry as the list built it.
    if (_serverList->isCustomServer()) {
        IAppConfig* settings = settingsOf(config);
        const QString url
            = settings ? settings->getProperty(CUSTOM_SERVER_URL_KEY, true).toString() : QString();
        if (!url.isEmpty())
            _serverList->selectCustomServer(url);
    }
    generalRI = new GeneralRI(OrbSession::instance(), this);
}

OrbApplication::~OrbApplication()
{
    // Ends the REST interface while this object is still a complete OrbApplication, before its
    // members and base class are destroyed.
    delete generalRI;
    generalRI = nullptr;
    DbgTrace::writeCallReport();
    qInfo("## OrbApplication shutdown");
    // QPointer::clear only forgets the address; it does not delete the server.
    _webSocketServer.clear();
}

OrbApplication* OrbApplication::instance()
{
    // Null while no application exists, and also when the running one has another class, such as
    // the plain QCoreApplication of the crash handler's entry.
    return qobject_cast<OrbApplication*>(QCoreApplication::instance());
}

SslWsServer* OrbApplication::webSocketServer() const
{
    // Null until initApp has created the server, and again once the server is destroyed, because
    // QPointer follows the object's lifetime.
    return _webSocketServer.data();
}

QPointer<ApplicationLog> OrbApplication::applicationLog() const
{
    return QPointer<ApplicationLog>(log);
}

DeviceInfo OrbApplication::getDeviceInfo()
{
    return DeviceInfoHolder::get();
}

void OrbApplication::setDeviceInfo(const DeviceInfo& info)
{
    DeviceInfoHolder::set(info);
}

bool OrbApplication::areDeepLinksEnabled() const
{
    return config && config->areDeepLinksEnabled();
}

void OrbApplication::initProxyHandling()
{
    // This is a process-wide Qt setting, so initApp applies it before the version request goes
    // out.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void OrbApplication::initDiagnostics()
{
    qInfo("Build Type: %s", "Release");
    qInfo("Qt Runtime Version: %s", qVersion());
    qInfo("Qt Library is debug build: %s", QLibraryInfo::isDebugBuild() ? "true" : "false");
    qInfo("PATH=%s", qUtf8Printable(StringUtil::quote(qEnvironmentVariable("PATH"))));
    qInfo("DYLD_LIBRARY_PATH=%s",
        qUtf8Printable(StringUtil::quote(qEnvironmentVariable("DYLD_LIBRARY_PATH"))));
    qInfo("cwd: %s", qUtf8Printable(StringUtil::quote(QDir::currentPath())));
    qInfo("Computer Name: %s (domain: %s)",
        qUtf8Printable(StringUtil::quote(QHostInfo::localHostName())),
        qUtf8Printable(StringUtil::quote(QHostInfo::localDomainName())));
    qInfo("SSL support: %s", QSslSocket::supportsSsl() ? "yes" : "no");
    QString sslLibrary = SslUtil::opensslVersionString();
    // Cuts from the first " [" to the end of the line: "Name 1 [x] y" becomes "Name 1".
    sslLibrary.remove(QRegularExpression(QStringLiteral(" \\[.*$")));
    qInfo("SSL library: %s", qUtf8Printable(sslLibrary));
}

// The version checks come before anything listens or connects, so a refused start opens no port.
// On false the caller must not run the service; steps already taken are not undone.
bool OrbApplication::initApp(const OptionalCommandLineParametersTO& parameters)
{
    qInfo("OrbApplication::initApp: start");
    qInfo("OrbApplication::initApp: Location: Settings:   '%s'",
        qUtf8Printable(StringUtil::quote(OrbSettings::fileName())));
    qInfo("OrbApplication::initApp: Location: Sync state: '%s'",
        qUtf8Printable(StringUtil::quote(QDir::toNativeSeparators(config->getDbFile()))));
    qInfo("OrbApplication::initApp: Location: Log:        '%s'",
        qUtf8Printable(StringUtil::quote(QDir::toNativeSeparators(config->getLogFile()))));

    IAppConfig* settings = settingsOf(config);
    // Written ahead of the checks, so a refused start is recorded as well.
    settings->setProperty(LAST_START, QDateTime::currentDateTime(), true);
    const QString lastVersion = settings->getProperty(LAST_VERSION, true).toString();
    qInfo("OrbApplication::initApp: Last version: '%s'", qUtf8Printable(lastVersion));
    // on_getClientVersion stores the version only after a successful answer. A version that ran
    // without ever reaching the server is therefore unknown to this check.
    if (StringUtil::isBaseVersionHigher(lastVersion, config->appVersion())) {
        qWarning("OrbApplication::initApp: downgrade detected");
        return false;
    }
    const QString lastStage = settings->getProperty(LAST_STAGE, true).toString();
    // An empty stage passes, and so does a changed stage when the version differs too. With the
    // same version, a stored stage "beta" and a running stage "release", the start is refused.
    if (lastVersion == config->appVersion() && !lastStage.isEmpty()
        && lastStage != config->devStage()) {
        qWarning("OrbApplication::initApp: devstage changed without version upgrade");
        return false;
    }

    initProxyHandling();
    // The path of this process's own command line is only stored here; processDeepLink is emitted
    // just for paths that later starts hand over.
    DeepLinks::setFullPathName(parameters.fullPathName());

    _webSocketServer = new SslWsServer(parameters.wsPort(), this);
    // On failure the server object stays in _webSocketServer without listening, so the caller has
    // to go by the returned false.
    if (!_webSocketServer->isListening()) {
        qWarning("OrbApplication::initApp: Failed to start WebSocket server");
        return false;
    }
    qInfo("OrbApplication::initApp: WebSocket server listening on 127.0.0.1 port %u",
        unsigned(_webSocketServer->serverPort()));
    // The one sync session manager of all connections; the server owns it. The "env" of an
    // "auth" is looked up in this application's server list.
    auto* sessionManager = new SyncSessionManager();
    sessionManager->setServerList(_serverList);
    _webSocketServer->setSyncSessionManager(sessionManager);
    // A deep-link path handed over by a later start is taken up by the manager at once.
    connect(this, &OrbApplication::processDeepLink, sessionManager,
        &SyncSessionManager::on_processDeepLink);
    // Both connections must stand before getClientVersion is called below: its answer emits these
    // signals, and a signal without a receiver is lost.
    connect(this, &OrbApplication::newVersionAvailable, _webSocketServer.data(),
        &SslWsServer::on_newVersionAvailable);
    connect(OrbSession::instance(), &ISession::serverConnectionConfirmed, _webSocketServer.data(),
        &SslWsServer::on_serverConnectionConfirmed);

    // The outcome does not affect the return value, so the service also starts when the remote
    // server cannot be reached.
    getClientVersion();

    // The unique connection keeps a repeated initApp from having each message handled twice.
    connect(this, &SingleApplication::receivedMessage, this, &OrbApplication::onMessageReceived,
        Qt::UniqueConnection);
    qInfo("OrbApplication::initApp: finished");
    return true;
}

void OrbApplication::getClientVersion()
{
    if (clientVersionOngoing) {
        qInfo("OrbApplication::getClientVersion - already ongoing");
        return;
    }
    // Set before the request goes out and cleared first in on_getClientVersion, whether it
    // succeeded or failed. Until that callback has run, further calls return without a request.
    clientVersionOngoing = true;
    // Set anew for each request, so a server selected since the previous one is used.
    OrbSession::instance()->setServer(_serverList->selected());
    emit connectionStarted();
    generalRI->getVersion(Callback<ClientVersionTO>(this, &OrbApplication::on_getClientVersion));
}

void OrbApplication::on_getClientVersion(const Result<ClientVersionTO>& result)
{
    qInfo(" OrbApplication::on_getClientVersion");
    clientVersionOngoing = false;
    // A failure leaves the stored version and stage as they were and confirms no connection.
    if (result.code != EC_OK) {
        qInfo().noquote() << "OrbApplication::on_getClientVersion: failed to get remote version "
                             "info:"
                          << result.message;
        emit connectionFailed(result.code);
        return;
    }
    const QString current = config->appVersion();
    qInfo().noquote() << "OrbApplication::on_getClientVersion: current:" << current
                      << "latest:" << result.value.latestVersion
                      << "compatible:" << result.value.compatibleVersion;
    IAppConfig* settings = settingsOf(config);
    // The compatible version is tested first, so at most one signal goes out. With 1.0 running,
    // 1.1 compatible and 1.2 latest, only the required upgrade (true) is announced.
    if (StringUtil::isBaseVersionHigher(result.value.compatibleVersion, current)) {
        qInfo("OrbApplication::on_getClientVersion: Version not supported");
        // Nothing in this class clears the flag again, so it holds until the process ends.
        versionUnsupported = true;
        emit newVersionAvailable(true);
    } else if (StringUtil::isBaseVersionHigher(result.value.latestVersion, current)) {
        qInfo("OrbApplication::on_getClientVersion: New version available");
        // The setting silences the optional update only; a required upgrade is announced
        // regardless of it.
        if (settings->getProperty(CHECK_UPDATES, true).toBool())
            emit newVersionAvailable(false);
    }
    // Also reached for an unsupported version: the history records which version got an answer,
    // not whether it was accepted.
    settings->setProperty(LAST_VERSION, current, true);
    settings->setProperty(LAST_STAGE, config->devStage(), true);
    // Comes after the update signals, so directly connected receivers hear of a required upgrade
    // before the connection is confirmed.
    emit OrbSession::instance()->serverConnectionConfirmed();
}

bool OrbApplication::sendWakeUpMessage()
{
    const QJsonObject message { { OptionalCommandLineParametersTO::opKey(),
        OptionalCommandLineParametersTO::wakeUpMessage() } };
    const QByteArray bytes = JsonUtil::getSerializedJsonString(message).toUtf8();
    // False at once in the primary. True means that the primary acknowledged receipt, which it
    // does before it handles the message.
    return sendMessage(bytes, _connectionTimeOut, SingleApplication::SendAndReturn);
}

void OrbApplication::onMessageReceived(quint32 instanceId, QByteArray message)
{
    Q_UNUSED(instanceId)
    const QString text = QString::fromUtf8(message);
    if (text.isEmpty())
        return;
    bool ok = false;
    QString error;
    const QJsonObject json = JsonUtil::getJsonObjectFromString(text, ok, error);
    // Text that is not valid JSON leaves this object as constructed. The message is still logged,
    // and it has an effect only if op equals one of the two words tested below.
    OptionalCommandLineParametersTO parameters;
    if (ok)
        parameters.loadFromJsonObject(json);
    qDebug().noquote() << "OrbApplication::onMessageReceived: message received:"
                       << StringUtil::quote(text);
    qInfo().noquote() << "OrbApplication::onMessageReceived: op:"
                      << StringUtil::quote(parameters.op());
    qDebug().noquote() << "OrbApplication::onMessageReceived: fullPathName:"
                       << StringUtil::quote(parameters.fullPathName());
    if (parameters.op() == OptionalCommandLineParametersTO::wakeUpMessage()) {
        qInfo("OrbApplication::onMessageReceived: wake-up message received");
    } else if (parameters.op() == OptionalCommandLineParametersTO::_deepLinkOptionString) {
        const QString path = parameters.fullPathName();
        // The signal follows only an accepted path. The sender was acknowledged before this slot
        // ran, so it does not learn of a rejection.
        if (DeepLinks::setFullPathName(path)) {
            qInfo().noquote() << "OrbApplication::onMessageReceived: deeplink queued for "
                                 "processing:"
                              << StringUtil::quote(path);
            emit processDeepLink();
        } else {
            qInfo().noquote() << "OrbApplication::onMessageReceived: deeplink not started "
                                 "immediately (busy or duplicate):"
                              << StringUtil::quote(path);
        }
    }
}

void OrbApplication::on_foundBlockingFile(const QString&)
{ }

void OrbApplication::on_finishedSync()
{
    // Reads no socket: the clients' messages and disconnections wait for the event loop
    // proper, so none is handled under whatever called this.
    const SocketEventHold hold;
    // Timers and posted events, queued signals among them, still run, so other slots can execute
    // inside this call.
    QCoreApplication::processEvents(
        QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
}

void OrbApplication::on_incompatibleDatabase(
    const QString& currentVersion, const QString& expectedVersion)
{
    // As in the next two slots, qFatal aborts the process: no destructor runs, and the instance
    // block keeps naming this PID as primary until the next start finds the process gone.
    qFatal("OrbApplication::on_incompatibleDatabase: current=%s, expected=%s",
        qUtf8Printable(currentVersion), qUtf8Printable(expectedVersion));
}

void OrbApplication::on_unableToOpenDatabase(const QString& msg)
{
    qFatal("OrbApplication::on_unableToOpenDatabase: %s", qUtf8Printable(msg));
}

void OrbApplication::on_sqlQueryFailure(const QString& msg)
{
    qFatal("OrbApplication::on_sqlQueryFailure: %s", qUtf8Printable(msg));
}

void OrbApplication::on_serverAuthenticationRequired(QNetworkReply*, QAuthenticator*)
{
    // The authenticator is left unfilled, so no credentials are supplied for the request.
    qInfo("OrbApplication::on_serverAuthenticationRequired: Authentication required for http "
          "call");
}

// True if at least one dump without the application's naming was present. Renaming marks a dump as
// seen, so the next call does not report it again.
bool OrbApplication::checkCrash()
{
    const QString folder
        = QStandardPaths::standardLocations(QStandardPaths::CacheLocation).value(0);
    if (folder.isEmpty())
        return false;
    QDir dir(folder);
    const QString name = config ? config->appNameInternal() : QCoreApplication::applicationName();
    const QString version = config ? config->appVersion() : QString();
    // Both listings are taken before the first rename, so the loop never meets a name it has just
    // given.
    const QStringList all = dir.entryList({ QStringLiteral("*.dmp") }, QDir::Files);
    const QStringList renamed
        = dir.entryList({ QStringLiteral("%1_*crash_dump_*.dmp").arg(name) }, QDir::Files);
    bool found = false;
    for (const QString& file : all) {
        if (renamed.contains(file))
            continue;
        found = true;
        // "a.dmp" for name "app" and version "1.0" becomes "app_1.0_crash_dump_a.dmp", which fits
        // the pattern of the second listing. A dump whose rename fails keeps its name and is found
        // again.
        dir.rename(file, QStringLiteral("%1_%2_crash_dump_%3").arg(name, version, file));
    }
    return found;
}

void OrbApplication::checkCrashWithMessage()
{ }
