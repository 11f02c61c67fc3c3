/*
 * Keeps one shared DeviceInfo behind a mutex; get() and set() both copy the record while the lock
 * is held.
 */
#include "model/deviceinfoholder.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex& holderLock()
{
    // Built on first use, so callers during static initialisation find it ready.
    static QMutex lock;
    return lock;
}

DeviceInfo& holderRecord()
{
    static DeviceInfo record;
    return record;
}
} // namespace

DeviceInfo DeviceInfoHolder::get()
{
    QMutexLocker locker(&holderLock());
    return holderRecord();
}

void DeviceInfoHolder::set(const DeviceInfo& info)
{
    QMutexLocker locker(&holderLock());
    holderRecord() = info;
}
