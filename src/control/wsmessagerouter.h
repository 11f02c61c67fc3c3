#pragma once

#include "control/iappstate.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWebSocket>

#include <functional>

class ISyncSessionManager;
class IWebSocketSender;

// The router of one client connection: it checks each text frame's size and JSON envelope
// ({"type": non-empty string, "payload": object}), answers every fault with one compact
// "error" frame and otherwise runs the handler that the connection's login state gives for the
// type. A connection starts logged out; "auth" and "logout" switch it. Main thread only.
//
// The router can also be fed without a network (processMessage): its answers then go to the
// given sender or function, and the handlers see no client socket.
//
// A handler may wait in a nested event loop (a "logout" waits for the worker's thread). A
// message of the same connection that arrives meanwhile is handled after the running one, in
// order, and a connection that ends meanwhile keeps its router and socket until the running
// message's call has returned (dispose()).
class WSMessageRouter : public QObject
{
    Q_OBJECT
public:
    // The longest accepted message, in UTF-16 code units; also the longest echo reply.
    static constexpr qsizetype MAX_MESSAGE_SIZE = 1048576;
    // The deepest accepted nesting of a message, the envelope's own object being level 1 (the
    // app's messages reach level 4). A deeper text is answered "parseError" before it is
    // parsed, with the parser's own text for a document nested too deeply.
    static constexpr int MAX_DEPTH = 16;

    WSMessageRouter(
        QPointer<ISyncSessionManager> manager, QWebSocket* socket, QObject* parent = nullptr);
    ~WSMessageRouter() override;

    // Handles one message; every answer (reply or error frame) goes to the sender.
    void processMessage(const QString& message, IWebSocketSender* sender);
    // The same with the answers handed to a function.
    void processMessage(
        const QString& message, const std::function<void(const QString& answer)>& answer);

    // The size check; on a fault the error frame has been sent.
    bool validateMessageSize(const QString& message, IWebSocketSender* sender);
    // The envelope checks in order; on a fault the error frame has been sent.
    bool validateJsonStructure(const QJsonObject& object, IWebSocketSender* sender);
    // The enumerator of that exact name; invalid for any other text.
    static IAppState::Type messageTypeFromString(const QString& type);
    // Sends {"payload":{"errorType":..,"message":..},"type":"error"}; nothing without a sender.
    static void sendErrorResponse(
        IWebSocketSender* sender, const QString& errorType, const QString& message);
    static QString errorFrame(const QString& errorType, const QString& message);
    // The "messageTooLarge" error frame for a message (request or reply) of `size` units.
    static void sendMessageTooLarge(IWebSocketSender* sender, qsizetype size);

    // The connection's state switches.
    void loggedIn();
    void loggedOut();
    bool isLoggedIn() const;
    // A message of this connection is being handled.
    bool isBusy() const { return _busy > 0; }
    // The connection has ended: deletes the router and its socket (deferred), at once when no
    // message is being handled, else when the running one's call has returned. Messages that
    // are still waiting are dropped.
    void dispose();
    IAppState* state() const { return _state.data(); }
    QWebSocket* socket() const { return _socket.data(); }

public slots:
    // A text frame of the client socket (the signal's sender, else the router's socket).
    void processTextMessage(const QString& message);

private:
    // Checks and handles one message (Algorithms of the envelope and the handler).
    void handleMessage(const QString& message, IWebSocketSender* sender);
    void deleteWithSocket();

    QPointer<IAppState> _state;
    QPointer<ISyncSessionManager> _manager;
    QPointer<QWebSocket> _socket;
    int _busy = 0;
    bool _disposed = false;
    QStringList _waiting;
};
