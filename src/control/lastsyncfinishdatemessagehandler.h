#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "lastSyncFinishDate": when the session user's last finished sync run ended, in the system
// locale's short date-time form; the empty text when there is none.
class LastSyncFinishDateMessageHandler : public IMessageHandler
{
public:
    explicit LastSyncFinishDateMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
