/*
 * Passes each frame's text to the stored function; an empty function discards it.
 */
#include "control/callbackwebsocketsender.h"

#include <utility>

CallbackWebSocketSender::CallbackWebSocketSender(Callback callback)
    : _callback(std::move(callback))
{ }

void CallbackWebSocketSender::send(const QString& text)
{
    if (_callback)
        _callback(text);
}
