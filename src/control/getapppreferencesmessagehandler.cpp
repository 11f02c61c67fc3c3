/*
 * Answers a preferences request at once, from local state and without a worker session. The
 * autostart state comes from StartOnStartup, the sync folder from DirUtil and the other values
 * from the application settings through setting(). All of them go out in one "preferences" object
 * beside the status.
 */
#include "control/getapppreferencesmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "core/startonstartup.h"
#include "model/dirutil.h"

#include <utility>

namespace {

// The fallback counts only while there is no configuration or it holds no application settings,
// for example 15 for the sync interval. Otherwise the answer is getProperty's alone, and the
// caller's toBool(), toInt() or toString() makes false, 0 or an empty string of an invalid value.
QVariant setting(const QString& key, const QVariant& fallback)
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig())
        return fallback;
    return config->appConfig()->getProperty(key, true);
}

} // namespace

GetAppPreferencesMessageHandler::GetAppPreferencesMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void GetAppPreferencesMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    qInfo("GetAppPreferencesMessageHandler::handlePayload: handling getPreferences");
    QJsonObject preferences;
    preferences.insert(QStringLiteral("startOnStartup"), StartOnStartup::isAutoStartEnabled());
    preferences.insert(QStringLiteral("checkUpdatesOnStartup"),
        setting(QStringLiteral("app/check_updates"), true).toBool());
    preferences.insert(QStringLiteral("startMinimized"),
        setting(QStringLiteral("app/start_minimized"), false).toBool());
    preferences.insert(
        QStringLiteral("autoLogin"), setting(QStringLiteral("app/auto_login"), false).toBool());
    // Held in a variable so that the log and the reply show the same number.
    const int interval = setting(QStringLiteral("app/sync_interval_minutes"), 15).toInt();
    qInfo("GetAppPreferencesMessageHandler::handlePayload: Get Sync Interval %d", interval);
    preferences.insert(QStringLiteral("autoSyncInterval"), interval);
    preferences.insert(QStringLiteral("language"),
        setting(QStringLiteral("ui/language"), QStringLiteral("en-GB")).toString());
    preferences.insert(QStringLiteral("syncPath"), DirUtil().getSyncRoot());
    preferences.insert(QStringLiteral("syncOnStartUp"),
        setting(QStringLiteral("app/sync_on_start_up"), false).toBool());

    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("OK"));
    reply.insert(QStringLiteral("preferences"), preferences);
    sendReply(sender, QStringLiteral("getAppPreferencesMessage"), reply);
}
