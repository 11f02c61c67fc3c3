#pragma once

#include "app/singleapplication.h"
#include "core/errorcode.h"
#include "core/optionalcommandlineparametersto.h"
#include "core/result.h"
#include "model/clientversionto.h"
#include "model/deviceinfo.h"

#include <QByteArray>
#include <QPointer>

#include <memory>

class ApplicationLog;
class GeneralRI;
class OrbConfig;
class PasswordHashStorage;
class QAuthenticator;
class QNetworkReply;
class ServerList;
class SslWsServer;
class Storage;

// The service's application object. Its single-instance base decides at construction whether
// this process is the primary instance. It owns the server list, the client-version REST
// interface, a settings-backed state store and the TLS WebSocket server; initApp starts the
// service (version history check, WebSocket server, client-version check), and later starts
// of the program reach it through onMessageReceived.
class OrbApplication : public SingleApplication
{
    Q_OBJECT
public:
    static const int _connectionTimeOut = 5000;
    // The setting naming the URL of the server entry "CUSTOM" (empty: the built-in URL).
    static const QString CUSTOM_SERVER_URL_KEY; // "net/custom_server_url"

    OrbApplication(ApplicationLog* log, OrbConfig* config, int& argc, char** argv);
    ~OrbApplication() override;

    static OrbApplication* instance();

    void initDiagnostics();
    bool initApp(const OptionalCommandLineParametersTO& parameters);
    static void initProxyHandling();

    void getClientVersion();
    bool getClientVersionOngoing() const { return clientVersionOngoing; }
    bool isVersionUnsupported() const { return versionUnsupported; }
    bool sendWakeUpMessage();
    bool areDeepLinksEnabled() const;

    ServerList* serverList() const { return _serverList; }
    OrbConfig* orbconfig() const { return config; }
    QPointer<ApplicationLog> applicationLog() const;
    SslWsServer* webSocketServer() const;

    static DeviceInfo getDeviceInfo();
    static void setDeviceInfo(const DeviceInfo& info);

signals:
    void newVersionAvailable(bool upgradeRequired);
    void sessionTimeout();
    void connectionStarted();
    void connectionFailed(ErrorCode errcode);
    void processDeepLink();

public slots:
    void on_foundBlockingFile(const QString& filePath);
    void on_finishedSync();
    void on_getClientVersion(const Result<ClientVersionTO>& clientVersion);
    void on_incompatibleDatabase(const QString& currentVersion, const QString& expectedVersion);
    void on_unableToOpenDatabase(const QString& msg);
    void on_sqlQueryFailure(const QString& msg);
    void on_serverAuthenticationRequired(QNetworkReply* reply, QAuthenticator* auth);
    void onMessageReceived(quint32 instanceId, QByteArray message);
    bool checkCrash();
    void checkCrashWithMessage();

private:
    OrbConfig* config = nullptr;
    ApplicationLog* log = nullptr;
    std::unique_ptr<Storage> settingsStorage;
    ServerList* _serverList = nullptr;
    GeneralRI* generalRI = nullptr;
    bool clientVersionOngoing = false;
    bool versionUnsupported = false;
    QPointer<SslWsServer> _webSocketServer;

    static PasswordHashStorage passwordHashStorage;
};
