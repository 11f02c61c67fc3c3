#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class ISyncSessionManager;
class IWebSocketSender;

// The handler of one request: created by the connection's state for one message, run once by
// the router on the main thread, then deleted. It replies through the sender before
// handlePayload returns.
class IMessageHandler : public QObject
{
public:
    using QObject::QObject;
    ~IMessageHandler() override = default;

    virtual void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) = 0;

    // {"payload": payload, "type": type} as indented JSON (members in name order), the form
    // of every reply.
    static QString replyText(const QString& type, const QJsonObject& payload);

protected:
    // Sends the reply; nothing when there is no sender.
    static void sendReply(
        IWebSocketSender* sender, const QString& type, const QJsonObject& payload);
    // The failure payload {"error": error, "status": status}.
    static QJsonObject failure(const QString& status, const QString& error);
    // The common answers of handlers that need the session: without a manager "ERROR", when
    // not authenticated "NOT_AUTHENTICATED" (each after its warning, named after className);
    // false when one of them was sent.
    static bool checkSession(const ISyncSessionManager* manager, const char* className,
        IWebSocketSender* sender, const QString& replyType);
};
