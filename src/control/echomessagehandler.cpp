#include "control/echomessagehandler.h"

#include "control/iwebsocketsender.h"
#include "control/jsonshape.h"
#include "control/wsmessagerouter.h"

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

    // The indented echo of a wide request nested a few levels deep is many times its size:
    // one longer than a message may be is reckoned, not written, and refused as a message of
    // that size.
    const qsizetype size = JsonShape::indentedLength(reply);
    if (size > WSMessageRouter::MAX_MESSAGE_SIZE) {
        qWarning("EchoMessageHandler::handlePayload: Reply too large: %lld bytes (max: %d)",
            static_cast<long long>(size), int(WSMessageRouter::MAX_MESSAGE_SIZE));
        WSMessageRouter::sendMessageTooLarge(sender, size);
        return;
    }
    if (sender)
        sender->send(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented)));
}
