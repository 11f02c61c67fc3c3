#include "control/workerthreadstopper.h"

#include "core/socketeventhold.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

WorkerThreadStopper::~WorkerThreadStopper()
{
    // A thread still running keeps its object: deleting it would end the process.
    for (const QPointer<QThread>& thread : _abandoned) {
        if (thread && thread->isFinished())
            delete thread.data();
    }
}

void WorkerThreadStopper::SignalCut::cut()
{
    QMutexLocker lock(&_mutex);
    if (_done)
        return;
    _done = true;
    QObject::disconnect(_worker, nullptr, _receiver, nullptr);
}

std::shared_ptr<WorkerThreadStopper::SignalCut> WorkerThreadStopper::requestStop(
    QObject* worker, QObject* receiver)
{
    auto signalCut = std::make_shared<SignalCut>(worker, receiver);
    QPointer<QObject> guard(worker);
    QMetaObject::invokeMethod(
        worker,
        [guard, signalCut] {
            // The cut is made here, in the order of what the worker does, not at the moment
            // the receiver decides: a signal the worker emits after the one that ended its
            // session, in the same call, is never lost to it.
            signalCut->cut();
            if (guard)
                QMetaObject::invokeMethod(guard.data(), "stop", Qt::DirectConnection);
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    return signalCut;
}

bool WorkerThreadStopper::waitForThread(QThread* thread, int ms)
{
    QDeadlineTimer deadline(ms);
    QEventLoop loop;
    // isFinished() is true while the thread still runs its finish (deleting its objects); a
    // zero wait is true only once it has ended. The quit is queued, so whatever the thread
    // posted before it ended is dispatched first, also when it had ended before this call.
    const auto check = [&] {
        if (thread->wait(QDeadlineTimer(0)) || deadline.hasExpired())
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    };
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    poll.start();
    check();
    // The wait runs inside a request's handler ("logout"): it reads no socket, so no client's
    // message or disconnection is handled under that handler. Deletions deferred by the calls
    // it dispatches are delivered here; a connection whose message is being handled never has
    // one pending (WSMessageRouter::dispose), and the callers of this wait are not deleted
    // that way.
    const SocketEventHold hold;
    loop.exec(QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
    return thread->isFinished();
}

void WorkerThreadStopper::abandon(QThread* thread)
{
    QPointer<QThread> guard(thread);
    _abandoned.append(guard);
    connect(
        thread, &QThread::finished, this, [this, guard] { reap(guard); }, Qt::QueuedConnection);
}

bool WorkerThreadStopper::hasRunningThread() const
{
    for (const QPointer<QThread>& thread : _abandoned) {
        if (thread && !thread->isFinished())
            return true;
    }
    return false;
}

void WorkerThreadStopper::reap(QPointer<QThread> thread)
{
    if (!thread)
        return;
    // finished() comes just before the thread's very end (its deferred deletions run then):
    // look again shortly until it has really ended, without blocking on it.
    if (!thread->isFinished()) {
        QTimer::singleShot(10, this, [this, thread] { reap(thread); });
        return;
    }
    qWarning("WorkerThreadStopper::reap: abandoned worker thread %p has ended, deleting it",
        static_cast<void*>(thread.data()));
    _abandoned.removeAll(thread);
    delete thread.data();
}
