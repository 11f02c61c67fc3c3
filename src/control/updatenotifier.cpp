#include "control/updatenotifier.h"

#include <QDebug>
#include <QWebSocket>

void UpdateNotifier::setNewVersionAvailable(bool f)
{
    available = true;
    force = f;
    known = true;
}

void UpdateNotifier::notify(const ConnectionList& connections)
{
    known = true;
    for (const auto& pair : connections)
        announceUpdate(pair.first);
}

void UpdateNotifier::notifyIfAvailable(QPointer<QWebSocket> socket)
{
    if (known)
        announceUpdate(socket);
}

QString UpdateNotifier::updateMessage(bool available, bool force)
{
    // Written by hand so that "type" comes first, as the desktop app has always received it.
    return QStringLiteral("{\"type\":\"update\",\"payload\":{\"available\":%1,\"force\":%2}}")
        .arg(available ? QLatin1String("true") : QLatin1String("false"),
            force ? QLatin1String("true") : QLatin1String("false"));
}

void UpdateNotifier::announceUpdate(QPointer<QWebSocket> socket)
{
    if (available) {
        qDebug("UpdateNotifier::announceUpdate: Announce new version available");
        sendUpdateAvailable(socket);
    } else {
        qDebug("UpdateNotifier::announceUpdate: Announce no update");
        sendNoUpdate(socket);
    }
}

void UpdateNotifier::sendUpdateAvailable(QPointer<QWebSocket> socket)
{
    if (socket)
        socket->sendTextMessage(updateMessage(true, force));
}

void UpdateNotifier::sendNoUpdate(QPointer<QWebSocket> socket)
{
    if (socket)
        socket->sendTextMessage(updateMessage(false, false));
}
