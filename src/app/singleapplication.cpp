/*
 * Settles at construction which role this process plays. Under the lock it repairs a damaged or
 * stale metadata block and then registers as primary or as secondary, or else it notifies the
 * primary and exits. The lock is held from the deciding read until the role is written, so two
 * simultaneous starts cannot both become primary. Messages leave a secondary through sendMessage
 * and surface in the primary as receivedMessage.
 */
#include "app/singleapplication.h"

#include "app/singleapplicationprivate.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QLocalServer>

#include <cstdlib>
#include <cstring>

SingleApplication::SingleApplication(int& argc, char** argv, bool allowSecondary, Options options,
    int timeout, const QString& userData)
    : QCoreApplication(argc, argv)
    , d(new SingleApplicationPrivate(this))
{
    d->options = options;
    if (!userData.isEmpty())
        d->addAppData(userData);
    d->genBlockServerName();
    SingleApplicationPrivate::randomSleep();

    // createBlock returns false both for an existing block and for a lock time-out. lockBlock
    // tells them apart: it succeeds at once if the lock is already held, otherwise it tries once
    // more.
    if (d->createBlock()) {
        d->lockBlock();
        d->initializeMemoryBlock();
    } else if (!d->lockBlock()) {
        qCritical("SingleApplication: Unable to lock block after attach.");
        abortSafely();
    }

    InstancesInfo info = d->readBlock();
    QElapsedTimer timer;
    timer.start();
    while (info.checksum != SingleApplicationPrivate::checksumOf(info)) {
        if (timer.elapsed() > 5000) {
            qWarning("SingleApplication: Block has been in an inconsistent state from more than "
                     "5s. Assuming primary instance failure.");
            d->initializeMemoryBlock();
            info = d->readBlock();
            if (info.checksum == SingleApplicationPrivate::checksumOf(info))
                break;
            // The block cannot be written (a folder in its place, a full or read-only disk):
            // waiting longer would never end.
            qCritical("SingleApplication: the instance metadata block cannot be reset.");
            abortSafely();
        }
        // Released during the sleep so that another instance can get in and leave a valid block.
        d->unlockBlock();
        SingleApplicationPrivate::randomSleep();
        if (!d->lockBlock()) {
            qCritical("SingleApplication: Unable to lock block after random wait.");
            abortSafely();
        }
        info = d->readBlock();
    }

    // A primary that crashed leaves primaryRunning at 1, so the record counts only while its
    // process can still be running.
    if (info.primaryRunning == 1
        && SingleApplicationPrivate::isPrimaryGone(
            info.primaryPid, QCoreApplication::applicationFilePath())) {
        qWarning() << "SingleApplication: Primary instance (PID" << info.primaryPid
                   << ") is no longer running. Resetting stale lock.";
        d->initializeMemoryBlock();
        info = d->readBlock();
    }

    // The lock is given back only after startPrimary, so the next start already finds the record
    // and the server in place.
    if (info.primaryRunning == 0) {
        d->startPrimary();
        d->unlockBlock();
        return;
    }
    if (allowSecondary) {
        d->startSecondary();
        if (options.testFlag(NotifySecondaryStart))
            d->connectToPrimary(timeout, SingleApplicationPrivate::SecondaryConnection);
        d->unlockBlock();
        return;
    }
    d->unlockBlock();
    d->connectToPrimary(timeout, SingleApplicationPrivate::NewInstanceConnection);
    // exit does not destroy this object, so the private part has to be deleted by hand.
    delete d;
    d = nullptr;
    ::exit(EXIT_SUCCESS);
}

SingleApplication::~SingleApplication()
{
    delete d;
}

bool SingleApplication::isPrimary() const
{
    // The server object exists in the primary even if it could not listen, so the role does not
    // depend on the socket.
    return d->server != nullptr;
}

bool SingleApplication::isSecondary() const
{
    return d->server == nullptr;
}

quint32 SingleApplication::instanceId() const
{
    return d->instanceId;
}

qint64 SingleApplication::primaryPid() const
{
    // A lock held on entry stays held on return; only a lock taken here is released.
    const bool held = d->lockFile && d->lockFile->isLocked();
    if (!held && !d->lockBlock())
        return -1;
    const InstancesInfo info = d->readBlock();
    if (!held)
        d->unlockBlock();
    return info.primaryPid;
}

QString SingleApplication::primaryUser() const
{
    const bool held = d->lockFile && d->lockFile->isLocked();
    if (!held && !d->lockBlock())
        return QString();
    const InstancesInfo info = d->readBlock();
    if (!held)
        d->unlockBlock();
    // The bounded length keeps the read inside the field even without a terminating zero.
    return QString::fromUtf8(
        info.primaryUser, int(strnlen(info.primaryUser, sizeof info.primaryUser)));
}

QString SingleApplication::currentUser() const
{
    return SingleApplicationPrivate::getUsername();
}

QStringList SingleApplication::userData() const
{
    return d->appData();
}

bool SingleApplication::sendMessage(const QByteArray& message, int timeout, SendMode sendMode)
{
    if (isPrimary())
        return false;
    if (!d->connectToPrimary(timeout, SingleApplicationPrivate::MessageConnection))
        return false;
    return d->writeConfirmedMessage(timeout, message, sendMode);
}

QString SingleApplication::serverSocketPath() const
{
    return d->socketPath;
}

void SingleApplication::abortSafely()
{
    qCritical("SingleApplication: instance metadata block operation failed.");
    // Releases the lock file and the sockets before exit. This method does not return, so its
    // callers need no return after it.
    delete d;
    d = nullptr;
    ::exit(EXIT_FAILURE);
}
