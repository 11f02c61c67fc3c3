#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "syncAll": starts a full sync of all synced safes in a worker session. The reply says
// whether it started; a start the manager refuses is answered "ERROR".
class SyncAllMessageHandler : public IMessageHandler
{
public:
    explicit SyncAllMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
