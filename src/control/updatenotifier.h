#pragma once

#include <QList>
#include <QPair>
#include <QPointer>

class QWebSocket;

// Tells desktop-app clients whether a newer version of the service exists, with the compact
// "update" notice, once the version check has completed.
class UpdateNotifier
{
public:
    using ConnectionList = QList<QPair<QPointer<QWebSocket>, QPointer<QObject>>>;

    void setNewVersionAvailable(bool force);
    // Marks the state as settled and announces it to every connection, in list order.
    void notify(const ConnectionList& connections);
    // Announces the state to a client when the check has completed; nothing otherwise.
    void notifyIfAvailable(QPointer<QWebSocket> socket);

    bool isAvailable() const { return available; }
    bool isForce() const { return force; }
    bool isKnown() const { return known; }

    // {"payload":{"available":..,"force":..},"type":"update"} in compact form.
    static QString updateMessage(bool available, bool force);

private:
    void announceUpdate(QPointer<QWebSocket> socket);
    void sendUpdateAvailable(QPointer<QWebSocket> socket);
    void sendNoUpdate(QPointer<QWebSocket> socket);

    bool available = false;
    bool force = false;
    bool known = false;
};
