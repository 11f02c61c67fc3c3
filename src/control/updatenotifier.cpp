/*
 * Keeps the outcome of the version check in three flags and sends it to clients as a JSON notice
 * through ClientOutbox. Connected clients are told by notify(), later ones by notifyIfAvailable(),
 * which stays silent until `known` is set.
 */
#include "control/updatenotifier.h"

#include "control/clientoutbox.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

void UpdateNotifier::setNewVersionAvailable(bool f)
{
    // Calling this at all means an update exists; f only decides whether it is forced.
    available = true;
    force = f;
    known = true;
}

void UpdateNotifier::notify(const ConnectionList& connections)
{
    // Without an earlier setNewVersionAvailable(), this settles the state as "no update", and
    // later clients are told the same.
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
    QJsonObject payload;
    payload.insert(QStringLiteral("available"), available);
    payload.insert(QStringLiteral("force"), force);
    QJsonObject notice;
    notice.insert(QStringLiteral("type"), QStringLiteral("update"));
    notice.insert(QStringLiteral("payload"), payload);
    // Members in name order, as in every frame of the service.
    return QString::fromUtf8(QJsonDocument(notice).toJson(QJsonDocument::Compact));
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
    // The QPointer is null once the socket has been destroyed, so a stale list entry is skipped.
    if (socket)
        ClientOutbox::send(socket, updateMessage(true, force));
}

void UpdateNotifier::sendNoUpdate(QPointer<QWebSocket> socket)
{
    if (socket)
        ClientOutbox::send(socket, updateMessage(false, false));
}
