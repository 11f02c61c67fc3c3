#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;
class QWebSocket;

// The common road of "getSyncedSafes" and "getNotSyncedSafes": manager and authentication
// checks, then a worker session that lists the safes; its result comes later as an event.
// The reply says the listing started, or "ERROR" when the manager refused to start it.
class SafeListMessageHandler : public IMessageHandler
{
public:
    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

protected:
    struct Names
    {
        const char* className; // "GetSyncedSafesMessageHandler"
        const char* opening; // the text of the opening log line after "handlePayload: "
        const char* requestType; // "getSyncedSafes"
        const char* replyType; // "GetSyncedSafesResponse"
        const char* startedStatus; // "GET_SYNCED_SAFES_STARTED"
    };

    SafeListMessageHandler(
        QPointer<ISyncSessionManager> manager, const Names& names, QObject* parent);
    // Asks the manager to start the worker session; false when it refused.
    virtual bool start(ISyncSessionManager& manager, QWebSocket* client) = 0;

private:
    QPointer<ISyncSessionManager> _manager;
    Names _names;
};
