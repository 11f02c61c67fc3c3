/*
 * Answers a request for a list of safes by having the subclass's start() open a worker session,
 * and reports only whether it started. The payload is ignored, as the request has no parameters.
 * One chain of checks fills a single reply object, which is sent at the end whatever the outcome.
 */
#include "control/safelistmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <utility>

SafeListMessageHandler::SafeListMessageHandler(
    QPointer<ISyncSessionManager> manager, const Names& names, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
    , _names(names)
{ }

void SafeListMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    const char* name = _names.className;
    qInfo("%s::handlePayload: %s", name, _names.opening);
    const QString replyType = QLatin1String(_names.replyType);
    QJsonObject reply;
    // The order matters: the later branches dereference the manager, and start() must run only for
    // an authenticated session. It is called inside its condition, so it runs at most once per
    // request.
    if (!_manager) {
        qWarning("%s::handlePayload: No session manager", name);
        reply
            = failure(QStringLiteral("ERROR"), QStringLiteral("Server error: No session manager"));
    } else if (!_manager->isAuthenticated()) {
        qWarning("%s::handlePayload: Not authenticated", name);
        reply = failure(
            QStringLiteral("NOT_AUTHENTICATED"), QStringLiteral("Authentication required"));
    } else if (!start(*_manager, sender ? sender->socket() : nullptr)) {
        qWarning("%s::handlePayload: %s refused", name, _names.requestType);
        reply = failure(QStringLiteral("ERROR"),
            QStringLiteral("Failed to start %1").arg(QLatin1String(_names.requestType)));
    } else {
        qInfo("%s::handlePayload: Get Safes started", name);
        reply.insert(QStringLiteral("status"), QLatin1String(_names.startedStatus));
    }
    sendReply(sender, replyType, reply);
}
