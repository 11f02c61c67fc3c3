/*
 * Supplies SafeListMessageHandler with this request's log and reply texts, and with a start() that
 * hands the client's socket to the manager and returns its answer.
 */
#include "control/getsyncedsafesmessagehandler.h"

#include "control/isyncsessionmanager.h"

#include <utility>

GetSyncedSafesMessageHandler::GetSyncedSafesMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : SafeListMessageHandler(std::move(manager),
        { "GetSyncedSafesMessageHandler", "handling getSafes", "getSyncedSafes",
            "GetSyncedSafesResponse", "GET_SYNCED_SAFES_STARTED" },
        parent)
{ }

bool GetSyncedSafesMessageHandler::start(ISyncSessionManager& manager, QWebSocket* client)
{
    return manager.getSyncedSafesStartedSession(client);
}
