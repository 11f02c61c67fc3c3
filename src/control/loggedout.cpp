#include "control/loggedout.h"

#include "control/authmessagehandler.h"
#include "control/echomessagehandler.h"
#include "control/getapppreferencesmessagehandler.h"
#include "control/isyncsessionmanager.h"
#include "control/statusmessagehandler.h"
#include "control/wsmessagerouter.h"

#include <utility>

LoggedOut::LoggedOut(
    QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router, QObject* parent)
    : IAppState(parent)
    , _manager(std::move(manager))
    , _router(std::move(router))
{ }

QPointer<IMessageHandler> LoggedOut::getHandlerForType(IAppState::Type type)
{
    switch (type) {
    case auth:
        return new AuthMessageHandler(_manager, _router);
    case status:
        return new StatusMessageHandler(_manager);
    case getAppPreferences:
        return new GetAppPreferencesMessageHandler(_manager);
    default:
        return new EchoMessageHandler(int(type));
    }
}
