#include "control/loggedin.h"

#include "control/addsafetosyncmessagehandler.h"
#include "control/getapppreferencesmessagehandler.h"
#include "control/getnotsyncedsafesmessagehandler.h"
#include "control/getsyncedsafesmessagehandler.h"
#include "control/historymessagehandler.h"
#include "control/isyncsessionmanager.h"
#include "control/lastsyncfinishdatemessagehandler.h"
#include "control/logoutmessagehandler.h"
#include "control/removesafefromsyncmessagehandler.h"
#include "control/setapppreferencesmessagehandler.h"
#include "control/setstatisticsconsentmessagehandler.h"
#include "control/statusmessagehandler.h"
#include "control/syncallmessagehandler.h"
#include "control/wsmessagerouter.h"

#include <utility>

LoggedIn::LoggedIn(
    QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router, QObject* parent)
    : IAppState(parent)
    , _manager(std::move(manager))
    , _router(std::move(router))
{ }

QPointer<IMessageHandler> LoggedIn::getHandlerForType(IAppState::Type type)
{
    switch (type) {
    case status:
        return new StatusMessageHandler(_manager);
    case syncAll:
        return new SyncAllMessageHandler(_manager);
    case getSyncedSafes:
        return new GetSyncedSafesMessageHandler(_manager);
    case getNotSyncedSafes:
        return new GetNotSyncedSafesMessageHandler(_manager);
    case addSafeToSync:
        return new AddSafeToSyncMessageHandler(_manager);
    case removeSafeFromSync:
        return new RemoveSafeFromSyncMessageHandler(_manager);
    case setStatisticsConsent:
        return new SetStatisticsConsentMessageHandler(_manager);
    case lastSyncFinishDate:
        return new LastSyncFinishDateMessageHandler(_manager);
    case history:
        return new HistoryMessageHandler(_manager);
    case getAppPreferences:
        return new GetAppPreferencesMessageHandler(_manager);
    case setAppPreferences:
        return new SetAppPreferencesMessageHandler(_manager);
    case logout:
        return new LogoutMessageHandler(_manager, _router);
    default:
        qCritical("LoggedIn::getHandlerForType: unknown message type: %s",
            qUtf8Printable(typeName(type)));
        return nullptr;
    }
}
