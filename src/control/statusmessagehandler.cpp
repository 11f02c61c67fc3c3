/*
 * Answers a status query with one JSON reply made from the session manager's login state at that
 * moment. The request's payload is not read and nothing is changed.
 */
#include "control/statusmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <utility>

StatusMessageHandler::StatusMessageHandler(QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void StatusMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    qInfo("StatusMessageHandler::handlePayload: handling status query");
    QJsonObject reply;
    // The QPointer turns null once the manager is destroyed; the query is then answered as not
    // authenticated instead of failing.
    if (_manager && _manager->isAuthenticated()) {
        reply.insert(QStringLiteral("status"), QStringLiteral("AUTHENTICATED"));
        reply.insert(QStringLiteral("username"), _manager->getUsername());
    } else {
        reply.insert(QStringLiteral("status"), QStringLiteral("NOT_AUTHENTICATED"));
    }
    const QString text = replyText(QStringLiteral("statusResponse"), reply);
    qDebug("StatusMessageHandler: Sending response: %s", qUtf8Printable(text));
    if (sender)
        sender->send(text);
}
