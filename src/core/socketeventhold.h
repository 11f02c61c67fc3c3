#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QSocketNotifier;

// Holds back the main thread's socket notifications for as long as it lives: made around a
// nested event loop of the main thread (a wait inside a request's handler), so that the loop
// reads no socket. No client's message, connection or disconnection is then handled under the
// call that waits; they are handled once the wait is over, as nothing is read meanwhile.
//
// The event loop's own ExcludeSocketNotifiers flag does not do this on every platform (the
// GLib event dispatcher, the default on Linux, ignores it): the hold filters the application's
// events instead. A notifier that fires during the hold is switched off, and switched on again
// when the hold ends; the socket stays readable (or writable) in the kernel meanwhile, so it
// fires again then. On another thread than the main one a hold does nothing.
class SocketEventHold : public QObject
{
public:
    SocketEventHold();
    ~SocketEventHold() override;
    SocketEventHold(const SocketEventHold&) = delete;
    SocketEventHold& operator=(const SocketEventHold&) = delete;

    // Notifiers switched off by this hold so far.
    int heldCount() const { return int(_held.size()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _active = false;
    QList<QPointer<QSocketNotifier>> _held;
};
