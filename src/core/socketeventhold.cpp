/*
 * Filters the application's events: during a hold, the first socket event of a main-thread
 * notifier switches that notifier off and is swallowed, and the destructor switches the noted ones
 * on again.
 */
#include "core/socketeventhold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>

SocketEventHold::SocketEventHold()
{
    QCoreApplication* app = QCoreApplication::instance();
    _active = app && app->thread() == QThread::currentThread();
    if (_active)
        app->installEventFilter(this);
}

SocketEventHold::~SocketEventHold()
{
    if (!_active)
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
    // A notifier deleted during the hold has left a null QPointer here and is skipped.
    for (const QPointer<QSocketNotifier>& notifier : std::as_const(_held)) {
        if (notifier)
            notifier->setEnabled(true);
    }
}

bool SocketEventHold::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::SockAct && event->type() != QEvent::SockClose)
        return false;
    auto* notifier = qobject_cast<QSocketNotifier*>(watched);
    if (!notifier || notifier->thread() != thread())
        return false;
    notifier->setEnabled(false);
    if (!_held.contains(notifier))
        _held.append(notifier);
    return true;
}
