/*
 * Wraps another device as a request body that can be read forward once, refusing to rewind so that
 * the body cannot be sent a second time.
 */
#include "net/readoncedevice.h"

#include <QDebug>

ReadOnceDevice::ReadOnceDevice(QIODevice* innerDevice, QObject* parent)
    : QIODevice(parent)
    , inner(innerDevice)
{
    if (inner) {
        inner->setParent(this);
        if (!inner->isOpen())
            inner->open(QIODevice::ReadOnly);
        // Counting starts where the inner device stands: at position 10 of 100 bytes, size() is 90
        // and pos() is 0.
        start = inner->pos();
        // A body made while it is sent tells when it has more.
        connect(inner, &QIODevice::readyRead, this, &QIODevice::readyRead);
    }
    // Without a buffer here, no data is read ahead from the inner device.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 ReadOnceDevice::size() const
{
    return inner ? qMax<qint64>(0, inner->size() - start) : 0;
}

bool ReadOnceDevice::seek(qint64 pos)
{
    if (pos != QIODevice::pos()) {
        qWarning("ReadOnceDevice::seek: a body that is read once is not read again");
        return false;
    }
    return QIODevice::seek(pos);
}

bool ReadOnceDevice::reset()
{
    qWarning("ReadOnceDevice::reset: a body that is read once is not sent again");
    return false;
}

bool ReadOnceDevice::atEnd() const
{
    return QIODevice::pos() >= size();
}

qint64 ReadOnceDevice::bytesAvailable() const
{
    return qMax<qint64>(0, size() - QIODevice::pos());
}

qint64 ReadOnceDevice::readData(char* data, qint64 maxlen)
{
    if (!inner)
        return -1;
    // Capped at the bytes left, so a read never passes the size reported.
    const qint64 n = inner->read(data, qMin(maxlen, bytesAvailable()));
    if (n < 0)
        setErrorString(inner->errorString());
    return n;
}
