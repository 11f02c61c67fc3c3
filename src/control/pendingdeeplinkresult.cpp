#include "control/pendingdeeplinkresult.h"

void PendingDeepLinkResult::hold(
    const QJsonObject& result, const QString& user, const QString& server)
{
    _result = result;
    _user = user;
    _server = server;
    _held = true;
}

bool PendingDeepLinkResult::belongsTo(const QString& user, const QString& server) const
{
    return _held && !user.isEmpty() && user == _user && server == _server;
}

QJsonObject PendingDeepLinkResult::take()
{
    const QJsonObject result = _result;
    clear();
    return result;
}

void PendingDeepLinkResult::clear()
{
    _result = QJsonObject();
    _user.clear();
    _server.clear();
    _held = false;
}
