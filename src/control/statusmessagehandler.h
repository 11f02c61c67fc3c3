#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "status": whether the service holds a session (of any connection) and for which user.
class StatusMessageHandler : public IMessageHandler
{
public:
    explicit StatusMessageHandler(QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
