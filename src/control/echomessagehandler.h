#pragma once

#include "control/imessagehandler.h"

// The answer of a logged-out connection to a request it does not serve: an indented
// "response" that echoes the request's payload, its "id" and its numeric type. Nothing starts.
class EchoMessageHandler : public IMessageHandler
{
public:
    explicit EchoMessageHandler(int type, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    int _type;
};
