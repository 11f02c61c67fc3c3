#pragma once

#include <QtGlobal>

// The quota of a safe and the bytes used in it.
class StorageQuota
{
public:
    StorageQuota(qint64 safeStorageQuota = 0, qint64 safeStorageQuotaUsed = 0);

    qint64 safeStorageQuota() const { return _safeStorageQuota; }
    qint64 safeStorageQuotaUsed() const { return _safeStorageQuotaUsed; }

private:
    qint64 _safeStorageQuota;
    qint64 _safeStorageQuotaUsed;
};
