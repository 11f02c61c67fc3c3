#pragma once

#include <QJsonObject>
#include <QString>

// A deep-link result held back because no client of its user could take it: at most one,
// kept with the user name and the server ("env") whose credentials produced it. It is handed
// out only to an authentication as that same user on that same server.
class PendingDeepLinkResult
{
public:
    // Replaces any result held before.
    void hold(const QJsonObject& result, const QString& user, const QString& server);
    bool isHeld() const { return _held; }
    // A result is held and belongs to this non-empty user on this server (exact match).
    bool belongsTo(const QString& user, const QString& server) const;
    // The held result; nothing is held afterwards.
    QJsonObject take();
    void clear();

    QString user() const { return _user; }
    QString server() const { return _server; }

private:
    QJsonObject _result;
    QString _user;
    QString _server;
    bool _held = false;
};
