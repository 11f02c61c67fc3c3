#include "control/removesafefromsyncmessagehandler.h"

#include "control/isyncsessionmanager.h"

#include <utility>

RemoveSafeFromSyncMessageHandler::RemoveSafeFromSyncMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : SafeChangeMessageHandler(std::move(manager),
        { "RemoveSafeFromSyncMessageHandler", "removeSafeFromSync", "RemoveSafeFromSyncResponse",
            "REMOVE_SAFE_FROM_SYNC_STARTED" },
        parent)
{ }

bool RemoveSafeFromSyncMessageHandler::start(
    ISyncSessionManager& manager, QWebSocket* client, qint64 safeId, const QString& safeType)
{
    return manager.removeSafeFromSyncStartedSession(client, safeId, safeType);
}
