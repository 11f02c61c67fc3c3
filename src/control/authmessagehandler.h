#pragma once

#include "control/imessagehandler.h"

#include <QPointer>

class ISyncSessionManager;
class WSMessageRouter;

// "auth": the desktop app hands over its web session. Credentials for a known server are
// cached in the sync session manager, the user is recorded in the database and the connection
// switches to LoggedIn; an "env" that names no server of the catalogue is refused and nothing
// of it is kept.
class AuthMessageHandler : public IMessageHandler
{
public:
    AuthMessageHandler(QPointer<ISyncSessionManager> manager, QPointer<WSMessageRouter> router,
        QObject* parent = nullptr);

    void handlePayload(const QJsonObject& payload, IWebSocketSender* sender) override;

    // True when a server of the catalogue has this prefix.
    static bool isKnownServer(const QString& env);

private:
    void recordUser(const QString& username, const QString& env);

    QPointer<ISyncSessionManager> _manager;
    QPointer<WSMessageRouter> _router;
};
