#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;

// "setStatisticsConsent": records the user's answer to the usage statistics question
// ("true" or "false", as text); the manager sends the statistics when it is given.
class SetStatisticsConsentMessageHandler : public IMessageHandler
{
public:
    explicit SetStatisticsConsentMessageHandler(
        QPointer<ISyncSessionManager> manager, QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

private:
    QPointer<ISyncSessionManager> _manager;
};
