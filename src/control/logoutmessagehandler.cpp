#include "control/logoutmessagehandler.h"

#include "control/authparameters.h"
#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"
#include "control/wsmessagerouter.h"

#include <utility>

LogoutMessageHandler::LogoutMessageHandler(
    QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
    , _router(std::move(router))
{ }

void LogoutMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    qInfo("LogoutMessageHandler::handlePayload: handling logout");
    const QString replyType = QStringLiteral("logoutResponse");
    if (!_manager) {
        qWarning("LogoutMessageHandler::handlePayload: No session manager");
        sendReply(sender, replyType,
            failure(QStringLiteral("NOT_AUTHENTICATED"),
                QStringLiteral("Server error: No session manager")));
        return;
    }
    QWebSocket* client = sender ? sender->socket() : nullptr;
    _manager->stopSyncSession();
    // Stopping may have waited for the worker; the manager only goes at shut-down.
    if (_manager) {
        _manager->cacheCredentials(AuthParameters(), QString(), client);
        _manager->clearCredentials();
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("LOGGEDOUT"));
    qInfo("LogoutMessageHandler: logout successful");
    sendReply(sender, replyType, reply);
    if (_router)
        _router->loggedOut();
}
