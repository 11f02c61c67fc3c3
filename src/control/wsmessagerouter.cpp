/*
 * Takes the text frames of one client connection from the socket's signal, a given sender or a
 * callback, and brings them all to the same processMessage(). That method runs one message at a
 * time: a nested call only queues its text, and the outer call works the queue off.
 * handleMessage() checks length, JSON, envelope and type name, then runs and deletes the handler
 * that the current state object supplies. loggedIn() and loggedOut() replace that state object,
 * possibly while such a handler is still running.
 */
#include "control/wsmessagerouter.h"

#include "control/callbackwebsocketsender.h"
#include "control/imessagehandler.h"
#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"
#include "control/jsonshape.h"
#include "control/loggedin.h"
#include "control/loggedout.h"
#include "control/sslwsserver.h"
#include "control/websocketsenderadapter.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QWebSocket>

#include <utility>

WSMessageRouter::WSMessageRouter(
    QPointer<ISyncSessionManager> manager, QWebSocket* socket, QObject* parent)
    : QObject(parent)
    , _manager(std::move(manager))
    , _socket(socket)
{
    _state = new LoggedOut(_manager, this);
}

WSMessageRouter::~WSMessageRouter()
{
    delete _state.data();
}

void WSMessageRouter::processTextMessage(const QString& message)
{
    // sender() is null when this is called directly and not through a signal, and the cast gives
    // null for another class; the router's own socket then serves.
    QWebSocket* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket)
        socket = _socket.data();
    if (!socket) {
        qWarning("WSMessageRouter::processTextMessage: No client socket available");
        return;
    }
    WebSocketSenderAdapter adapter(socket);
    processMessage(message, &adapter);
}

void WSMessageRouter::processMessage(
    const QString& message, const std::function<void(const QString& answer)>& answer)
{
    CallbackWebSocketSender sender(answer);
    processMessage(message, &sender);
}

void WSMessageRouter::processMessage(const QString& message, IWebSocketSender* sender)
{
    if (_disposed)
        return; // the connection has ended
    if (_busy > 0) {
        // Read by an event loop that a handler of this connection runs: it waits its turn.
        _waiting.append(message);
        return;
    }
    const QPointer<WSMessageRouter> self(this);
    // Stays above 0 while the queue is worked off, so a message that arrives during a queued one
    // joins the end. With B and C waiting behind A, and D arriving while B runs, the list goes
    // from [C] to [C, D].
    ++_busy;
    handleMessage(message, sender);
    // self is tested first because _disposed and _waiting belong to an object that the handler may
    // have destroyed. The queue holds texts only, since the sender of a nested call may live on
    // that call's stack; the outer call's sender answers.
    while (self && !_disposed && !_waiting.isEmpty())
        handleMessage(_waiting.takeFirst(), sender);
    // Deleted under the handler by its owner: nothing of it is touched any more.
    if (!self)
        return;
    --_busy;
    if (_disposed)
        deleteWithSocket();
}

void WSMessageRouter::dispose()
{
    // The flag also ends the loop in processMessage() and turns away frames that arrive between
    // now and the deferred deletion.
    _disposed = true;
    _waiting.clear();
    if (_busy == 0)
        deleteWithSocket();
}

void WSMessageRouter::deleteWithSocket()
{
    // Posted from here, the deletions run once the event loop this call came from has them
    // again: never under a call of theirs.
    if (_socket)
        _socket->deleteLater();
    deleteLater();
}

void WSMessageRouter::handleMessage(const QString& message, IWebSocketSender* sender)
{
    const QString clientInfo = SslWsServer::getClientInfo(sender ? sender->socket() : nullptr);
    // Tested before the UTF-8 conversion and the parse, so an oversized text costs neither.
    // Exactly 1048576 units still pass.
    if (!validateMessageSize(message, sender))
        return;
    qDebug().noquote() << "WSMessageRouter::processTextMessage: Message received from" << clientInfo
                       << "size:" << message.size() << "bytes";

    QJsonParseError parseError;
    const QJsonDocument document = JsonShape::parse(message.toUtf8(), MAX_DEPTH, &parseError);
    if (document.isNull()) {
        qWarning("WSMessageRouter::processTextMessage: Invalid JSON: %s at offset %d",
            qUtf8Printable(parseError.errorString()), parseError.offset);
        sendErrorResponse(sender, QStringLiteral("parseError"), parseError.errorString());
        return;
    }
    if (!document.isObject()) {
        qWarning("WSMessageRouter::processTextMessage: JSON is not an object");
        sendErrorResponse(
            sender, QStringLiteral("formatError"), QStringLiteral("Message must be a JSON object"));
        return;
    }
    const QJsonObject object = document.object();
    if (!validateJsonStructure(object, sender))
        return;

    const QString typeText = object.value(QStringLiteral("type")).toString();
    qDebug().noquote() << "WSMessageRouter::processTextMessage: JSON message type:" << typeText;
    const IAppState::Type type = messageTypeFromString(typeText);
    // The text "invalid" is itself the name of an enumerator, and is answered here just like an
    // unknown one.
    if (type == IAppState::invalid) {
        sendErrorResponse(sender, QStringLiteral("unknownType"),
            QStringLiteral("Unknown message type: %1").arg(typeText));
        return;
    }
    if (!_state) {
        qWarning("WSMessageRouter::processTextMessage: No connection state");
        return;
    }
    QPointer<IMessageHandler> handler = _state->getHandlerForType(type);
    if (!handler)
        return;
    // The handler may switch this router's state. A client that disconnects while the handler
    // waits leaves the router in place until processMessage returns (dispose()); should its
    // owner delete it directly all the same, nothing of it is used afterwards.
    handler->handlePayload(object.value(QStringLiteral("payload")).toObject(), sender);
    // The handler belongs to this call. If it went away during its run the pointer is null, and
    // the delete does nothing.
    delete handler.data();
}

bool WSMessageRouter::validateMessageSize(const QString& message, IWebSocketSender* sender)
{
    const qsizetype size = message.size();
    if (size <= MAX_MESSAGE_SIZE)
        return true;
    qWarning("WSMessageRouter::validateMessageSize: Message too large: %lld bytes (max: %d)",
        static_cast<long long>(size), int(MAX_MESSAGE_SIZE));
    sendMessageTooLarge(sender, size);
    return false;
}

void WSMessageRouter::sendMessageTooLarge(IWebSocketSender* sender, qsizetype size)
{
    sendErrorResponse(sender, QStringLiteral("messageTooLarge"),
        QStringLiteral("Message size %1 exceeds maximum allowed size of %2 bytes")
            .arg(size)
            .arg(MAX_MESSAGE_SIZE));
}

// The first fault decides the answer: {"type":5} lacks a payload too, but is answered
// "invalidType" alone. handleMessage() relies on these checks, since toString() and toObject()
// turn a wrong type into an empty value without any error.
bool WSMessageRouter::validateJsonStructure(const QJsonObject& object, IWebSocketSender* sender)
{
    const QString typeKey = QStringLiteral("type");
    const QString payloadKey = QStringLiteral("payload");
    const auto fail = [sender](const char* errorType, const char* message) {
        sendErrorResponse(sender, QLatin1String(errorType), QLatin1String(message));
        return false;
    };
    if (!object.contains(typeKey))
        return fail("missingField", "Missing required field: type");
    const QJsonValue type = object.value(typeKey);
    if (!type.isString())
        return fail("invalidType", "Field 'type' must be a string");
    if (type.toString().isEmpty())
        return fail("invalidType", "Field 'type' cannot be empty");
    if (!object.contains(payloadKey))
        return fail("missingField", "Missing required field: payload");
    if (!object.value(payloadKey).isObject())
        return fail("invalidPayload", "Field 'payload' must be an object");
    return true;
}

IAppState::Type WSMessageRouter::messageTypeFromString(const QString& type)
{
    // Compared with each name, exactly: the meta-enumeration's own lookup would also take
    // qualified names ("IAppState::status").
    const QMetaEnum types = QMetaEnum::fromType<IAppState::Type>();
    for (int i = 0; i < types.keyCount(); ++i) {
        if (type == QLatin1String(types.key(i)))
            return IAppState::Type(types.value(i));
    }
    // The text comes from the client and may be nearly as long as a whole message, so the log gets
    // 200 units at most.
    qWarning("WSMessageRouter::messageTypeFromString: unknown type string: '%s'",
        qUtf8Printable(type.left(200)));
    return IAppState::invalid;
}

QString WSMessageRouter::errorFrame(const QString& errorType, const QString& message)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("errorType"), errorType);
    payload.insert(QStringLiteral("message"), message);
    QJsonObject frame;
    frame.insert(QStringLiteral("type"), QStringLiteral("error"));
    frame.insert(QStringLiteral("payload"), payload);
    // QJsonObject keeps its keys sorted, so "payload" precedes "type" in the text whatever the
    // order of the inserts.
    return QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

void WSMessageRouter::sendErrorResponse(
    IWebSocketSender* sender, const QString& errorType, const QString& message)
{
    if (sender)
        sender->send(errorFrame(errorType, message));
}

void WSMessageRouter::loggedIn()
{
    // The old state is destroyed at once, even when a handler it supplied is the caller;
    // handleMessage() does not use _state again after that handler's call. Messages still queued
    // are looked up in the new state.
    delete _state.data();
    _state = new LoggedIn(_manager, this);
}

void WSMessageRouter::loggedOut()
{
    delete _state.data();
    _state = new LoggedOut(_manager, this);
}

// Read from the class of the state object, so no second flag must be kept in step; without a state
// it is false.
bool WSMessageRouter::isLoggedIn() const
{
    return qobject_cast<LoggedIn*>(_state.data()) != nullptr;
}
