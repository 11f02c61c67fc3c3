#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QThread;

// Ends the threads of the sync session manager's workers. The stop request is delivered on
// the worker's thread before that thread is told to quit; the wait for the end keeps the main
// thread's posted events flowing (a worker may wait on a job that runs there) but reads no
// socket. A thread that does not end in time is abandoned: it is kept here, reported as
// running, and its thread object is deleted once it has really ended. Main thread only.
class WorkerThreadStopper : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~WorkerThreadStopper() override;

    // Queues the worker's "stop" and, after it on the same thread, the quit of its thread.
    static void requestStop(QObject* worker);
    // Waits up to `ms` for the thread to end; true when it has ended.
    static bool waitForThread(QThread* thread, int ms);

    // Takes over a thread that did not end in time.
    void abandon(QThread* thread);
    // An abandoned thread is still running.
    bool hasRunningThread() const;
    int abandonedCount() const { return int(_abandoned.size()); }

private:
    void reap(QPointer<QThread> thread);

    QList<QPointer<QThread>> _abandoned;
};
