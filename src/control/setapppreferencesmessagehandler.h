#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "setAppPreferences": stores the preferences that are present (each on its own; members of
// the wrong type are ignored or coerced). It needs no session of the manager.
class SetAppPreferencesMessageHandler : public IMessageHandler
{
public:
    explicit SetAppPreferencesMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
