/*
 * Takes an auth payload through a fixed sequence: read the five text fields, refuse if the session
 * manager is gone or env matches no server prefix, then cache the credentials, record the user and
 * reply. The reply goes out before the router is told of the login and before the statistics call.
 * Every refusal answers NOT_AUTHENTICATED and returns without touching the router. A database
 * failure while recording the user is only logged, so it changes neither the reply nor the login.
 */
#include "control/authmessagehandler.h"

#include "control/authparameters.h"
#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"
#include "control/wsmessagerouter.h"
#include "db/orbdatabase.h"
#include "db/userdao.h"
#include "model/serverlist.h"
#include "net/orbsession.h"

#include <utility>

namespace {
const QString REPLY_TYPE = QStringLiteral("authResponse");
}

AuthMessageHandler::AuthMessageHandler(
    QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
    , _router(std::move(router))
{ }

bool AuthMessageHandler::isKnownServer(const QString& env)
{
    // Refused before the search, so a catalogue entry with an empty prefix could not match a
    // payload that lacks env.
    if (env.isEmpty())
        return false;
    const QList<ServerInfo> servers = ServerList::servers();
    for (const ServerInfo& server : servers) {
        if (server.prefix == env)
            return true;
    }
    return false;
}

void AuthMessageHandler::handlePayload(const QJsonObject& payload, IWebSocketSender* sender)
{
    qInfo("AuthMessageHandler::handlePayload: handling auth");
    // A missing or non-string member is the empty text, never a null one: a null name would
    // reach the database as NULL, which matches no stored user.
    const auto text = [&payload](const char* key) {
        const QString value = payload.value(QLatin1String(key)).toString();
        return value.isNull() ? QStringLiteral("") : value;
    };
    AuthParameters parameters;
    parameters.env = text("env");
    parameters.username = text("username");
    parameters.jsessionid = text("jsessionid");
    parameters.sessionKey = text("sessionKey");
    parameters.xsrf = text("xsrf");

    if (!_manager) {
        qWarning("AuthMessageHandler::handlePayload: No session manager");
        sendReply(sender, REPLY_TYPE,
            failure(QStringLiteral("NOT_AUTHENTICATED"),
                QStringLiteral("Server error: No session manager")));
        return;
    }
    // Must stay ahead of cacheCredentials() and recordUser(), so that nothing from an unknown env
    // reaches the manager or the database.
    if (!isKnownServer(parameters.env)) {
        qWarning("AuthMessageHandler::handlePayload: Unknown server, credentials not kept");
        sendReply(sender, REPLY_TYPE,
            failure(QStringLiteral("NOT_AUTHENTICATED"), QStringLiteral("Unknown server")));
        return;
    }

    // Null without a sender, or when the sender has no socket, as with CallbackWebSocketSender.
    QWebSocket* client = sender ? sender->socket() : nullptr;
    _manager->cacheCredentials(parameters, parameters.username, client);
    recordUser(parameters.username, parameters.env);
    // Tested again because the QPointer turns null if the manager is destroyed during the two
    // calls above, and the reply dereferences it.
    if (!_manager) {
        qWarning("AuthMessageHandler::handlePayload: No session manager");
        sendReply(sender, REPLY_TYPE,
            failure(QStringLiteral("NOT_AUTHENTICATED"),
                QStringLiteral("Server error: No session manager")));
        return;
    }

    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("AUTHENTICATED"));
    reply.insert(QStringLiteral("username"), parameters.username);
    reply.insert(QStringLiteral("statisticsConsentGiven"), _manager->getStatisticsConsentStatus());
    qInfo("AuthMessageHandler: Authentication successful for user: %s",
        qUtf8Printable(parameters.username));
    sendReply(sender, REPLY_TYPE, reply);
    if (_router)
        _router->loggedIn();
    if (_manager)
        _manager->sendStatisticsIfConsentGiven(client);
}

void AuthMessageHandler::recordUser(const QString& username, const QString& env)
{
    // Used for this call only: the handler is its parent, so without the delete on both paths each
    // auth message would leave one more behind until the handler goes.
    auto* database = new OrbDatabase(
        OrbDatabase::threadConnectionName(QStringLiteral("orbdbconn_auth")), this);
    if (!database->init()) {
        qWarning("AuthMessageHandler::handlePayload: Failed to initialize database for user setup");
        delete database;
        return;
    }
    UserDao users(database);
    const User user = users.createOrUpdate(username, env, nullptr);
    // An id below 1 counts as not loaded, and the session's user is then left as it was.
    if (user.id() < 1)
        qWarning("AuthMessageHandler::handlePayload: Failed to load user from database");
    else
        OrbSession::instance()->setUser(user);
    database->close();
    delete database;
}
