#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "history": starts a worker session that reads the sync history of a period (ISO 8601
// dates, at most "limit" lines, 1 to 500, 100 by default); the lines come later as an event.
class HistoryMessageHandler : public IMessageHandler
{
public:
    explicit HistoryMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
