#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;
class QWebSocket;

// The common road of "addSafeToSync" and "removeSafeFromSync": manager and authentication
// checks, the payload {"safeId": {"id": number or decimal string, "type": non-blank string}},
// then a worker session that adds or removes the safe; its result comes later as an event.
// The reply repeats the id and the trimmed type, or says "ERROR" when the manager refused.
class SafeChangeMessageHandler : public IMessageHandler
{
public:
    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

protected:
    struct Names
    {
        const char* className; // "AddSafeToSyncMessageHandler"
        const char* requestType; // "addSafeToSync"
        const char* replyType; // "AddSafeToSyncResponse"
        const char* startedStatus; // "ADD_SAFE_TO_SYNC_STARTED"
    };

    SafeChangeMessageHandler(
        QPointer<ISyncSessionManager> manager, const Names& names, QObject* parent);
    // Asks the manager to start the worker session; false when it refused.
    virtual bool start(
        ISyncSessionManager& manager, QWebSocket* client, qint64 safeId, const QString& safeType)
        = 0;

private:
    // The failure payload of the first payload check that fails; empty when all pass.
    QJsonObject checkPayload(const QJsonObject& payload, qint64& safeId, QString& safeType) const;

    QPointer<ISyncSessionManager> _manager;
    Names _names;
};
