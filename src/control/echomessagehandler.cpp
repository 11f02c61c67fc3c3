#include "control/echomessagehandler.h"

#include "control/iwebsocketsender.h"

#include <QDateTime>
#include <QJsonDocument>

EchoMessageHandler::EchoMessageHandler(int type, QObject* parent)
    : IMessageHandler(parent)
    , _type(type)
{ }

void EchoMessageHandler::handlePayload(const QJsonObject& payload, IWebSocketSender* sender)
{
    QJsonObject inner;
    inner.insert(QStringLiteral("originalType"), _type);
    inner.insert(QStringLiteral("echo"), payload);
    inner.insert(QStringLiteral("status"), QStringLiteral("success"));

    QJsonObject reply;
    reply.insert(QStringLiteral("type"), QStringLiteral("response"));
    const QJsonValue id = payload.value(QStringLiteral("id"));
    reply.insert(QStringLiteral("id"), id.isUndefined() ? QJsonValue(QJsonValue::Null) : id);
    reply.insert(QStringLiteral("timestamp"), QDateTime::currentMSecsSinceEpoch());
    reply.insert(QStringLiteral("secure"), true);
    reply.insert(QStringLiteral("payload"), inner);
    if (sender)
        sender->send(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented)));
}
