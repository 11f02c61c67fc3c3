#pragma once

#include <QString>

// The desktop app's web-session credentials as it hands them over with "auth": the server
// prefix, the user name, the session id, the transport key (hex) and the XSRF token. Cached by
// the sync session manager and copied into every worker. Never logged.
struct AuthParameters
{
    QString env;
    QString username;
    QString jsessionid;
    QString sessionKey;
    QString xsrf;

    bool operator==(const AuthParameters& other) const
    {
        return env == other.env && username == other.username && jsessionid == other.jsessionid
            && sessionKey == other.sessionKey && xsrf == other.xsrf;
    }
    bool operator!=(const AuthParameters& other) const { return !(*this == other); }
};
