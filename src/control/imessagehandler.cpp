#include "control/imessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <QJsonDocument>

QString IMessageHandler::replyText(const QString& type, const QJsonObject& payload)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("type"), type);
    reply.insert(QStringLiteral("payload"), payload);
    // QJsonObject keeps its members sorted by name, so the text lists them in name order.
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented));
}

void IMessageHandler::sendReply(
    IWebSocketSender* sender, const QString& type, const QJsonObject& payload)
{
    if (sender)
        sender->send(replyText(type, payload));
}

QJsonObject IMessageHandler::failure(const QString& status, const QString& error)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("status"), status);
    payload.insert(QStringLiteral("error"), error);
    return payload;
}

bool IMessageHandler::checkSession(const ISyncSessionManager* manager, const char* className,
    IWebSocketSender* sender, const QString& replyType)
{
    if (!manager) {
        qWarning("%s::handlePayload: No session manager", className);
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"), QStringLiteral("Server error: No session manager")));
        return false;
    }
    if (!manager->isAuthenticated()) {
        qWarning("%s::handlePayload: Not authenticated", className);
        sendReply(sender, replyType,
            failure(
                QStringLiteral("NOT_AUTHENTICATED"), QStringLiteral("Authentication required")));
        return false;
    }
    return true;
}
