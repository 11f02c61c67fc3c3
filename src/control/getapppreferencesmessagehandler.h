#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "getAppPreferences": the application preferences the desktop app shows, in both login
// states.
class GetAppPreferencesMessageHandler : public IMessageHandler
{
public:
    explicit GetAppPreferencesMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
