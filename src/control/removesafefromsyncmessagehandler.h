#pragma once

#include "control/safechangemessagehandler.h"

// "removeSafeFromSync": removes one safe from the synced set in a worker session, keeping its
// local files ("removeSafeFromSyncMessage").
class RemoveSafeFromSyncMessageHandler : public SafeChangeMessageHandler
{
public:
    explicit RemoveSafeFromSyncMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

protected:
    bool start(ISyncSessionManager& manager, QWebSocket* client, qint64 safeId,
        const QString& safeType) override;
};
