/*
 * Applies a set of application preferences sent by a client and replies with a status. Each known
 * member is looked at on its own, so a request may carry just one of them and leave the others as
 * they are. Most values go through store() into the application settings, while the
 * start-on-startup choice is carried out by StartOnStartup instead.
 */
#include "control/setapppreferencesmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "core/startonstartup.h"

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <utility>

namespace {

void store(const QString& key, const QVariant& value)
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig()) {
        qWarning("SetAppPreferencesMessageHandler::handlePayload: no application settings, %s "
                 "not stored",
            qUtf8Printable(key));
        return;
    }
    config->appConfig()->setProperty(key, value, true);
}

// A JSON number with a whole value in the 32-bit range; 0 for anything else.
int wholeNumber(const QJsonValue& value)
{
    // Only JSON numbers count: 15 and 15.0 give 15, while 15.5, 3000000000 and the string "15"
    // give 0. The range is tested before the cast to int, which would be undefined outside it.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

} // namespace

SetAppPreferencesMessageHandler::SetAppPreferencesMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void SetAppPreferencesMessageHandler::handlePayload(
    const QJsonObject& payload, IWebSocketSender* sender)
{
    qInfo("SetAppPreferencesMessageHandler::handlePayload: handling setAppPreferences");
    const QString replyType = QStringLiteral("setAppPreferencesMessage");
    const QJsonValue value = payload.value(QStringLiteral("preferences"));
    if (!value.isObject()) {
        sendReply(sender, replyType,
            failure(
                QStringLiteral("INVALID_REQUEST"), QStringLiteral("Missing 'preferences' object")));
        return;
    }
    const QJsonObject preferences = value.toObject();
    // The return value says whether the member is a real JSON boolean, and out carries its value.
    // The two must stay apart, because toBool() gives false for a missing member too, and an
    // absent preference would then be switched off.
    const auto boolean = [&preferences](const char* member, bool& out) {
        const QJsonValue v = preferences.value(QLatin1String(member));
        out = v.toBool();
        return v.isBool();
    };
    bool flag = false;
    if (boolean("startOnStartup", flag)) {
        if (flag)
            StartOnStartup::enable();
        else
            StartOnStartup::disable();
    }
    if (boolean("checkUpdatesOnStartup", flag))
        store(QStringLiteral("app/check_updates"), flag);
    if (boolean("startMinimized", flag))
        store(QStringLiteral("app/start_minimized"), flag);
    if (boolean("autoLogin", flag))
        store(QStringLiteral("app/auto_login"), flag);
    // Presence alone decides here, not the type, so an interval that wholeNumber() does not accept
    // is stored as 0. The language below works the same way: a value that is not a string is
    // stored as an empty one.
    if (preferences.contains(QStringLiteral("autoSyncInterval"))) {
        const int interval = wholeNumber(preferences.value(QStringLiteral("autoSyncInterval")));
        qInfo("SetAppPreferencesMessageHandler::handlePayload: Set Sync Interval: %d", interval);
        store(QStringLiteral("app/sync_interval_minutes"), interval);
    }
    if (preferences.contains(QStringLiteral("language")))
        store(QStringLiteral("ui/language"),
            preferences.value(QStringLiteral("language")).toString());
    if (boolean("syncOnStartUp", flag))
        store(QStringLiteral("app/sync_on_start_up"), flag);

    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("OK"));
    sendReply(sender, replyType, reply);
}
