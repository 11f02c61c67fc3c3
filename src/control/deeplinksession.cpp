#include "control/deeplinksession.h"

#include "control/deeplinkworker.h"
#include "control/workerthreadstopper.h"
#include "core/socketeventhold.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutexLocker>
#include <QThread>
#include <QWebSocket>

DeepLinkSession::DeepLinkSession(QObject* parent)
    : QObject(parent)
    , _stopper(new WorkerThreadStopper(this))
{ }

DeepLinkSession::~DeepLinkSession()
{
    cleanup();
}

void DeepLinkSession::setWorkerFactory(WorkerFactory factory)
{
    _workerFactory = std::move(factory);
}

void DeepLinkSession::setStopTimeout(int ms)
{
    _stopTimeoutMs = qMax(0, ms);
}

bool DeepLinkSession::start(const AuthParameters& credentials, QWebSocket* client)
{
    QMutexLocker lock(&_mutex);
    if (_running || _cleaningUp) {
        qWarning("DeepLinkSession::start: already running, ignoring");
        return false;
    }
    qInfo("DeepLinkSession::start: starting deep link worker");
    _client = client;
    _running = true;

    auto* thread = new QThread();
    DeepLinkWorker* worker
        = _workerFactory ? _workerFactory(credentials) : new DeepLinkWorker(credentials, nullptr);
    _thread = thread;
    _worker = worker;
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &DeepLinkWorker::run);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &DeepLinkWorker::deepLinkResult, this,
        &DeepLinkSession::on_workerDeepLinkResult, Qt::QueuedConnection);
    connect(worker, &DeepLinkWorker::finished, this, &DeepLinkSession::on_workerFinished,
        Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
    return true;
}

bool DeepLinkSession::isRunning() const
{
    QMutexLocker lock(&_mutex);
    return _running;
}

bool DeepLinkSession::hasAbandonedThread() const
{
    return _stopper->hasRunningThread();
}

void DeepLinkSession::on_workerDeepLinkResult(const QJsonObject& result)
{
    {
        QMutexLocker lock(&_mutex);
        if (!_worker || sender() != _worker.data())
            return; // a worker of an ended session
    }
    emit deepLinkResult(result);
}

void DeepLinkSession::on_workerFinished()
{
    {
        QMutexLocker lock(&_mutex);
        if (!_worker || sender() != _worker.data())
            return; // a worker of an ended session
    }
    // Neither the wait for the thread nor the event loop below runs under the lock: both
    // dispatch queued calls, and those may start the next session. This slot can itself run
    // inside a request's handler (a "logout" that waits for its worker dispatches it), so the
    // event loop reads no socket here: no client's message or disconnection is handled under
    // that handler. The deferred deletions it delivers are never of a connection whose
    // message is being handled (WSMessageRouter::dispose), nor of this session or its manager.
    cleanup();
    {
        const SocketEventHold hold;
        QCoreApplication::processEvents(
            QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
    }
    emit finished();
}

void DeepLinkSession::cleanup()
{
    QThread* thread = nullptr;
    DeepLinkWorker* worker = nullptr;
    {
        QMutexLocker lock(&_mutex);
        if (_cleaningUp)
            return; // already under way (re-entered while waiting)
        thread = _thread.data();
        worker = _worker.data();
        if (!thread) {
            _worker = nullptr;
            _client = nullptr;
            _running = false;
            return;
        }
        _cleaningUp = true;
    }

    bool ended = true;
    if (thread->isRunning()) {
        // The worker lives until its thread ends, which only the quit below starts. Results it
        // emitted before are queued already and still delivered.
        if (worker)
            disconnect(worker, nullptr, this, nullptr);
        thread->quit();
        ended = WorkerThreadStopper::waitForThread(thread, _stopTimeoutMs);
    }

    QMutexLocker lock(&_mutex);
    _cleaningUp = false;
    _thread = nullptr;
    _worker = nullptr;
    _running = false;
    if (!ended) {
        qCritical("DeepLinkSession::cleanup: thread did not finish in 10 seconds");
        // Nothing the abandoned worker still emits reaches this session (its connections are
        // cut); its thread object goes once the thread has really ended.
        _stopper->abandon(thread);
        return;
    }
    _client = nullptr;
    lock.unlock();
    delete thread;
    qInfo("DeepLinkSession::cleanup: done");
}
