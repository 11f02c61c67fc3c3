#include "control/websocketsenderadapter.h"

WebSocketSenderAdapter::WebSocketSenderAdapter(QWebSocket* socket)
    : _socket(socket)
{ }

void WebSocketSenderAdapter::send(const QString& text)
{
    if (_socket)
        _socket->sendTextMessage(text);
}

QWebSocket* WebSocketSenderAdapter::socket() const
{
    return _socket.data();
}
