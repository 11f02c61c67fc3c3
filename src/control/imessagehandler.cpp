#include "control/imessagehandler.h"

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
