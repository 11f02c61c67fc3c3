#pragma once

#include "control/iwebsocketsender.h"

#include <QPointer>
#include <QWebSocket>

// Sends to a client socket, which it does not own; nothing once the socket has gone. Built on
// the stack for each incoming message.
class WebSocketSenderAdapter : public IWebSocketSender
{
public:
    explicit WebSocketSenderAdapter(QWebSocket* socket);

    void send(const QString& text) override;
    QWebSocket* socket() const override;

private:
    QPointer<QWebSocket> _socket;
};
