#pragma once

#include "control/safechangemessagehandler.h"

// "addSafeToSync": adds one safe to the synced set in a worker session ("addSafeToSyncMessage").
class AddSafeToSyncMessageHandler : public SafeChangeMessageHandler
{
public:
    explicit AddSafeToSyncMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

protected:
    bool start(ISyncSessionManager& manager, QWebSocket* client, qint64 safeId,
        const QString& safeType) override;
};
