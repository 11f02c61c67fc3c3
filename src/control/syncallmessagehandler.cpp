/*
 * Answers a request for a full sync by passing it through a chain of checks and then asking the
 * session manager to start. The first check that fails sends its own status and ends the handling,
 * so each path through the code gives one reply. The course of the sync is reported by the
 * manager's later events, not by this reply.
 */
#include "control/syncallmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <utility>

SyncAllMessageHandler::SyncAllMessageHandler(QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void SyncAllMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    qInfo("SyncAllMessageHandler::handlePayload: handling sync all");
    const QString replyType = QStringLiteral("syncAllResponse");
    if (!_manager) {
        qWarning("SyncAllMessageHandler::handlePayload: No session manager");
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"), QStringLiteral("Server error: No session manager")));
        return;
    }
    if (!_manager->isAuthenticated()) {
        qWarning("SyncAllMessageHandler::handlePayload: Not authenticated");
        sendReply(sender, replyType,
            failure(
                QStringLiteral("NOT_AUTHENTICATED"), QStringLiteral("Authentication required")));
        return;
    }
    // Asked before the start so that a running sync gets its own status; startSyncSession() gives
    // no reason for a refusal, which is answered as a plain "ERROR".
    if (_manager->isSyncInProgress()) {
        qWarning("SyncAllMessageHandler::handlePayload: Sync already in progress");
        sendReply(sender, replyType,
            failure(QStringLiteral("SYNC_IN_PROGRESS"),
                QStringLiteral("A sync operation is already in progress")));
        return;
    }
    // The manager pushes the sync's events to this socket. Without a sender it gets null and the
    // start is still tried.
    if (!_manager->startSyncSession(sender ? sender->socket() : nullptr)) {
        qWarning("SyncAllMessageHandler::handlePayload: Failed to start sync session");
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"), QStringLiteral("Failed to start sync session")));
        return;
    }
    qInfo("SyncAllMessageHandler::handlePayload: Sync session started");
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("SYNC_STARTED"));
    sendReply(sender, replyType, reply);
}
