/*
 * Passes each text to ClientOutbox, holding the socket by a QPointer that turns null when it is
 * destroyed.
 */
#include "control/websocketsenderadapter.h"

#include "control/clientoutbox.h"

WebSocketSenderAdapter::WebSocketSenderAdapter(QWebSocket* socket)
    : _socket(socket)
{ }

void WebSocketSenderAdapter::send(const QString& text)
{
    ClientOutbox::send(_socket, text);
}

QWebSocket* WebSocketSenderAdapter::socket() const
{
    return _socket.data();
}
