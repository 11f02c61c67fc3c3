#pragma once

#include "control/iwebsocketsender.h"

#include <functional>

// Hands every frame to a function instead of a socket: the router and its handlers driven
// without a network (tests, fuzzing). The client socket is null.
class CallbackWebSocketSender : public IWebSocketSender
{
public:
    using Callback = std::function<void(const QString& text)>;

    explicit CallbackWebSocketSender(Callback callback);

    void send(const QString& text) override;
    QWebSocket* socket() const override { return nullptr; }

private:
    Callback _callback;
};
