#pragma once

// The credentials the desktop app would hand over for a web session the test gateway made
// (GatewayFixture::freshWebSession).

#include "control/authparameters.h"

#include <QJsonObject>
#include <QString>

inline AuthParameters authFromWebSession(const QJsonObject& web, const QString& env)
{
    AuthParameters auth;
    auth.env = env;
    auth.username = web.value("username").toString();
    auth.jsessionid = web.value("sessionId").toString();
    auth.sessionKey = web.value("transportKey").toString();
    auth.xsrf = web.value("xsrfToken").toString();
    return auth;
}
