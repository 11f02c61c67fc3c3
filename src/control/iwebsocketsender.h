#pragma once

#include <QString>

class QWebSocket;

// Where a request handler sends its reply: one text frame to the client that asked. The
// socket identifies that client to the sync session manager (null when the message was fed to
// the router without a network).
class IWebSocketSender
{
public:
    virtual ~IWebSocketSender() = default;
    virtual void send(const QString& text) = 0;
    virtual QWebSocket* socket() const = 0;
};
