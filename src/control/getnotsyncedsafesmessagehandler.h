#pragma once

#include "control/safelistmessagehandler.h"

// "getNotSyncedSafes": lists the user's safes that are not synced yet, in a worker session
// ("getNotSyncedSafesMessage").
class GetNotSyncedSafesMessageHandler : public SafeListMessageHandler
{
public:
    explicit GetNotSyncedSafesMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

protected:
    bool start(ISyncSessionManager& manager, QWebSocket* client) override;
};
