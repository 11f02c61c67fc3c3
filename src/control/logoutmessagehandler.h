#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;
class WSMessageRouter;

// "logout": stops a running full sync, forgets the cached session and switches the
// connection back to LoggedOut.
class LogoutMessageHandler : public IMessageHandler
{
public:
    LogoutMessageHandler(QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router,
        QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
    QPointer<WSMessageRouter> _router;
};
