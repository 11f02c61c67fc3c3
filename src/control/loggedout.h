#pragma once

#include "control/iappstate.h"

class ISyncSessionManager;
class WSMessageRouter;

// A connection before "auth" and after "logout": "auth", "status" and "getAppPreferences"
// get their handlers, every other request the echo reply.
class LoggedOut : public IAppState
{
    Q_OBJECT
public:
    LoggedOut(QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router,
        QObject* parent = nullptr);

    QPointer<IMessageHandler> getHandlerForType(IAppState::Type type) override;

private:
    QPointer<ISyncSessionManager> _manager;
    QPointer<WSMessageRouter> _router;
};
