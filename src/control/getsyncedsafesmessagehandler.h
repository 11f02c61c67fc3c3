#pragma once

#include "control/safelistmessagehandler.h"

// "getSyncedSafes": lists the synced safes in a worker session ("getSyncedSafesMessage").
class GetSyncedSafesMessageHandler : public SafeListMessageHandler
{
public:
    explicit GetSyncedSafesMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

protected:
    bool start(ISyncSessionManager& manager, QWebSocket* client) override;
};
