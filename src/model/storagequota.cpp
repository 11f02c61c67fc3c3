/*
 * Stores the two byte counts as given, without comparing them.
 */
#include "model/storagequota.h"

StorageQuota::StorageQuota(qint64 safeStorageQuota, qint64 safeStorageQuotaUsed)
    : _safeStorageQuota(safeStorageQuota)
    , _safeStorageQuotaUsed(safeStorageQuotaUsed)
{
}
