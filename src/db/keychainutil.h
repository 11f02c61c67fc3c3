#ifndef ORB_DB_KEYCHAINUTIL_H
#define ORB_DB_KEYCHAINUTIL_H

#include "core/orbconfig.h"
#include "core/socketeventhold.h"
#include "db/ikeychainutil.h"
#include "db/keychainexception.h"
#include "db/securesettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <qt6keychain/keychain.h>

// The saved-credentials record as one generic-password item of the system keychain (on Linux
// the freedesktop Secret Service), addressed by the service name (the brand's internal
// application name) and a key. Written over the keychain library's three job types so that a
// test can put its own jobs in; the service uses KeychainUtil below.
//
// Every job runs on the main thread, the thread of the application object
// (QCoreApplication::instance()): called there, the call waits in a local event loop; called
// from another thread, the job is handed to the main thread and the caller blocks on a
// semaphore. Either wait is bounded (jobTimeout); a job that does not finish in time fails the
// call with code 7 (OtherError), and a handed-over job that the main thread has not started by
// then is never started. Without an application object every call fails with code 7.
// A job deletes itself on the main thread once it has finished.
//
// The library's insecure plaintext fallback is switched off on every job, and no settings
// object is handed to the jobs, so the record is never written anywhere but to the keychain.
template <class WriteJob, class ReadJob, class DeleteJob> class KeychainUtilT : public IKeychainUtil
{
public:
    static constexpr int DEFAULT_JOB_TIMEOUT_MS = 30000;

    // The service name is the brand's internal application name of the configuration.
    KeychainUtilT()
        : KeychainUtilT(
            OrbConfig::instance() ? OrbConfig::instance()->appNameInternal() : QString())
    { }
    explicit KeychainUtilT(const QString& serviceName)
        : _service(serviceName)
    {
        if (_service.isEmpty())
            qCritical("KeychainUtil::KeychainUtil: no keychain service name; every keychain "
                      "call will fail");
    }

    QString serviceName() const { return _service; }
    int jobTimeout() const { return _timeoutMs; }
    void setJobTimeout(int ms) { _timeoutMs = ms; }

    int store(const QString& key, SecureSettings& record, bool touchTimestamp) override
    {
        if (touchTimestamp)
            record.ts = QDateTime::currentSecsSinceEpoch();
        return storeInternal(key, record);
    }

    SecureSettings load(const QString& key) override
    {
        SecureSettings record;
        const int code = loadInternal(key, record);
        if (code == QKeychain::EntryNotFound) {
            qDebug("KeychainUtil::load - entry not found");
            return SecureSettings();
        }
        if (code != QKeychain::NoError) {
            qWarning("KeychainUtil::load - error: throwing exception");
            throw KeychainException(code, QStringLiteral("Error while reading key %1").arg(key));
        }
        return record;
    }

    int remove(const QString& key) override { return removeInternal(key); }

private:
    struct Outcome
    {
        int error = QKeychain::NoError;
        QString errorString;
        QByteArray data;
    };
    // Shared by the caller and the job's completion handler on the main thread; outlives both.
    struct WaitState
    {
        QMutex mutex;
        QSemaphore done;
        bool finished = false;
        bool abandoned = false;
        Outcome outcome;
    };

    static QByteArray dataOf(ReadJob* job) { return job->binaryData(); }
    template <class Job> static QByteArray dataOf(Job*) { return QByteArray(); }

    static Outcome failure(const QString& text)
    {
        Outcome outcome;
        outcome.error = QKeychain::OtherError;
        outcome.errorString = text;
        return outcome;
    }

    int storeInternal(const QString& key, const SecureSettings& record)
    {
        const KeychainItem item = SecureSettings::toKeychainItem(record, false);
        if (item.first.isEmpty()) {
            qWarning("KeychainUtil::storeInternal: Keychain value for key: %s is empty",
                key.toLocal8Bit().constData());
            return QKeychain::OtherError;
        }
        auto* job = new WriteJob(_service);
        qDebug("KeychainUtil::storeInternal: storing %lld bytes",
            static_cast<long long>(item.first.size()));
        job->setBinaryData(item.first);
        const Outcome outcome = execute(job, key);
        if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::NotImplemented) {
            qWarning("KeychainUtil::storeInternal: Writing key: %s failed: %s",
                key.toLocal8Bit().constData(), outcome.errorString.toLocal8Bit().constData());
        }
        return outcome.error;
    }

    int loadInternal(const QString& key, SecureSettings& record)
    {
        qDebug("KeychainUtil::loadInternal: ENTER");
        auto* job = new ReadJob(_service);
        const Outcome outcome = execute(job, key);
        if (outcome.error == QKeychain::NotImplemented)
            return outcome.error;
        if (outcome.error != QKeychain::NoError) {
            qWarning("KeychainUtil::loadInternal: Reading key: %s failed: %s",
                key.toLocal8Bit().constData(), outcome.errorString.toLocal8Bit().constData());
            return outcome.error;
        }
        record = SecureSettings::fromKeychainItem(KeychainItem(outcome.data, {}), false);
        if (record.isValid()) {
            qDebug("KeychainUtil::loadInternal: loaded %lld bytes",
                static_cast<long long>(outcome.data.size()));
            return QKeychain::NoError;
        }
        qWarning("KeychainUtil::loadInternal: Reading key: %s: failed to parse JSON",
            key.toLocal8Bit().constData());
        return QKeychain::OtherError;
    }

    int removeInternal(const QString& key)
    {
        auto* job = new DeleteJob(_service);
        const Outcome outcome = execute(job, key);
        if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::NotImplemented) {
            qWarning("KeychainUtil::removeInternal: Removing key: %s failed: %s",
                key.toLocal8Bit().constData(), outcome.errorString.toLocal8Bit().constData());
        }
        return outcome.error;
    }

    // Runs the job (taken over from the caller, made on the calling thread without parent) on
    // the main thread and waits a bounded time for its outcome.
    template <class Job> Outcome execute(Job* job, const QString& key)
    {
        QCoreApplication* app = QCoreApplication::instance();
        const bool isMainThread = app && app->thread() == QThread::currentThread();
        qDebug("KeychainUtil::execute: ENTER, isMainThread=%d", isMainThread ? 1 : 0);

        if (_service.isEmpty()) {
            qWarning("KeychainUtil::execute: no keychain service name; key: %s not reached",
                key.toLocal8Bit().constData());
            delete job;
            return failure(QStringLiteral("No keychain service name"));
        }
        job->setKey(key);
        job->setInsecureFallback(false);
        job->setAutoDelete(true);

        auto state = QSharedPointer<WaitState>::create();
        // Runs on the main thread while the job reports its end; the job deletes itself later.
        QObject::connect(
            job, &Job::finished, job,
            [state, job]() {
                QMutexLocker locker(&state->mutex);
                state->outcome.error = int(job->error());
                state->outcome.errorString = job->errorString();
                state->outcome.data = dataOf(job);
                state->finished = true;
                qDebug("KeychainUtil::execute: Job finished, error=%d, releasing semaphore",
                    state->outcome.error);
                state->done.release();
            },
            Qt::DirectConnection);

        Outcome outcome;
        if (isMainThread) {
            qDebug("KeychainUtil::execute: Running on main thread with QEventLoop");
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(job, &Job::finished, &loop, &QEventLoop::quit);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            job->start();
            timer.start(_timeoutMs);
            // The caller may be inside a request of the desktop app: the wait reads no socket
            // of the main thread, so no client's message or disconnection is handled under
            // that request (the job's own messages travel on the bus's own thread). Deletions
            // deferred by the calls it dispatches are delivered here, as in any event loop;
            // a connection keeps its router and socket while a request of theirs runs.
            if (!state->finished) {
                const SocketEventHold hold;
                loop.exec(QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
            }
        } else {
            qDebug("KeychainUtil::execute: Running from worker thread");
            if (!app) {
                qCritical("KeychainUtil::execute: No QCoreApplication!");
                delete job;
                return failure(QStringLiteral("No application object"));
            }
            qDebug("KeychainUtil::execute: Moving job to main thread");
            job->moveToThread(app->thread());
            qDebug("KeychainUtil::execute: Posting job.start() to main thread");
            QMetaObject::invokeMethod(
                app,
                [state, job]() {
                    {
                        QMutexLocker locker(&state->mutex);
                        if (state->abandoned) {
                            qWarning("KeychainUtil::execute: job not started: its caller "
                                     "stopped waiting");
                            delete job;
                            return;
                        }
                    }
                    qDebug("KeychainUtil::execute: Starting job on main thread");
                    job->start();
                },
                Qt::QueuedConnection);
            qDebug("KeychainUtil::execute: Worker thread waiting on semaphore");
            state->done.tryAcquire(1, _timeoutMs);
        }

        {
            QMutexLocker locker(&state->mutex);
            if (state->finished) {
                outcome = state->outcome;
                if (!isMainThread) {
                    qDebug("KeychainUtil::execute: Semaphore acquired, job done, error=%d",
                        outcome.error);
                }
            } else {
                // The job belongs to the main thread now and still runs (or waits there); it
                // deletes itself when it ends, or is dropped unstarted.
                state->abandoned = true;
                qWarning("KeychainUtil::execute: keychain job for key: %s did not finish within "
                         "%d ms",
                    key.toLocal8Bit().constData(), _timeoutMs);
                outcome = failure(QStringLiteral("Timed out waiting for the keychain"));
            }
        }
        qDebug("KeychainUtil::execute: Done, error=%d", outcome.error);
        return outcome;
    }

    QString _service;
    int _timeoutMs = DEFAULT_JOB_TIMEOUT_MS;
};

using KeychainUtil = KeychainUtilT<QKeychain::WritePasswordJob, QKeychain::ReadPasswordJob,
    QKeychain::DeletePasswordJob>;

extern template class KeychainUtilT<QKeychain::WritePasswordJob, QKeychain::ReadPasswordJob,
    QKeychain::DeletePasswordJob>;

#endif // ORB_DB_KEYCHAINUTIL_H
