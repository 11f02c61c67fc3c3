#pragma once

#include "control/iappstate.h"

class ISyncSessionManager;
class WSMessageRouter;

// A connection after a successful "auth": every request but "auth" has its handler; "auth"
// gets none (and so no reply).
class LoggedIn : public IAppState
{
    Q_OBJECT
public:
    LoggedIn(QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router,
        QObject* parent = nullptr);

    QPointer<IMessageHandler> getHandlerForType(IAppState::Type type) override;

private:
    QPointer<ISyncSessionManager> _manager;
    QPointer<WSMessageRouter> _router;
};
