#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <memory>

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

    // The cut of a worker's connections to one receiver, made once: on the worker's thread as
    // it takes up its stop, or by cut() where that thread never takes it up.
    class SignalCut
    {
    public:
        SignalCut(QObject* worker, QObject* receiver)
            : _worker(worker)
            , _receiver(receiver)
        { }
        // Cuts unless that was done already. Until it is done the worker exists: only the quit
        // that follows the cut on its thread ends that thread, and the worker goes at its end.
        void cut();

    private:
        QMutex _mutex;
        QObject* _worker;
        QObject* _receiver;
        bool _done = false;
    };

    // Queues, on the worker's thread, the cut of its connections to `receiver`, its "stop" and
    // then the quit of its thread. Whatever the worker emitted before it takes that up (a
    // failure it reports right after the cancel that ended its session) is still delivered,
    // in order; nothing it emits from its stop on. The receiver calls cut() itself for a
    // thread that is not running or did not end in time.
    static std::shared_ptr<SignalCut> requestStop(QObject* worker, QObject* receiver);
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
