/*
 * Gives SafeListMessageHandler the log and reply texts of this request, and a start() that passes
 * the client's socket to the session manager and returns its answer.
 */
#include "control/getnotsyncedsafesmessagehandler.h"

#include "control/isyncsessionmanager.h"

#include <utility>

GetNotSyncedSafesMessageHandler::GetNotSyncedSafesMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : SafeListMessageHandler(std::move(manager),
        { "GetNotSyncedSafesMessageHandler", "handling getNotSyncedSafes", "getNotSyncedSafes",
            "GetNotSyncedSafesResponse", "GET_NOT_SYNCED_SAFES_STARTED" },
        parent)
{ }

bool GetNotSyncedSafesMessageHandler::start(ISyncSessionManager& manager, QWebSocket* client)
{
    return manager.getNotSyncedSafesStartedSession(client);
}
