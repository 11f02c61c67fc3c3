/*
 * Binds the base class's safe-change handling to the add operation: the constructor supplies the
 * names it works with, and start() passes the safe's id and type to the session manager, returning
 * its answer unchanged.
 */
#include "control/addsafetosyncmessagehandler.h"

#include "control/isyncsessionmanager.h"

#include <utility>

AddSafeToSyncMessageHandler::AddSafeToSyncMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : SafeChangeMessageHandler(std::move(manager),
        { "AddSafeToSyncMessageHandler", "addSafeToSync", "AddSafeToSyncResponse",
            "ADD_SAFE_TO_SYNC_STARTED" },
        parent)
{ }

bool AddSafeToSyncMessageHandler::start(
    ISyncSessionManager& manager, QWebSocket* client, qint64 safeId, const QString& safeType)
{
    return manager.addSafeToSyncStartedSession(client, safeId, safeType);
}
