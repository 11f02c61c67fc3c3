#pragma once

#include "control/authparameters.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <functional>

class DeepLinkWorker;
class QThread;
class QWebSocket;
class WorkerThreadStopper;

// Runs one DeepLinkWorker at a time on a thread of its own, beside the sync session
// manager's worker sessions, and relays the worker's result. Lives on the main thread as a
// child of the sync session manager.
//
// The lock guards the session's fields only: it is never held while the session waits for
// its worker's thread or lets the event loop run, so a slot that the wait dispatches (another
// start, the manager's deep-link slots) never finds it taken. A thread that does not end
// within the stop time-out is abandoned: its worker's signals are cut, the session is idle
// again, and the thread object is deleted once the thread has really ended.
class DeepLinkSession : public QObject
{
    Q_OBJECT
public:
    // Time the worker's thread gets to end after the quit request.
    static constexpr int STOP_TIMEOUT_MS = 10000;
    // Makes the worker of a new session (tests hand in workers of their own).
    using WorkerFactory = std::function<DeepLinkWorker*(const AuthParameters& auth)>;

    explicit DeepLinkSession(QObject* parent = nullptr);
    ~DeepLinkSession() override;

    // Starts a worker for the current path of DeepLinks; false when a session already runs.
    bool start(const AuthParameters& credentials, QWebSocket* client);
    // Ends the worker's thread (waiting up to the stop time-out) and makes the session idle.
    void cleanup();
    bool isRunning() const;
    // An abandoned worker's thread still runs.
    bool hasAbandonedThread() const;

    void setWorkerFactory(WorkerFactory factory);
    void setStopTimeout(int ms);

signals:
    void deepLinkResult(const QJsonObject& result);
    void finished();

public slots:
    void on_workerDeepLinkResult(const QJsonObject& result);
    void on_workerFinished();

private:
    mutable QBasicMutex _mutex;
    QPointer<QThread> _thread;
    QPointer<DeepLinkWorker> _worker;
    QPointer<QWebSocket> _client;
    bool _running = false;
    bool _cleaningUp = false;
    WorkerThreadStopper* _stopper;
    WorkerFactory _workerFactory;
    int _stopTimeoutMs = STOP_TIMEOUT_MS;
};
