/*
 * Passes its arguments unchanged and in the same order to a heap-allocated Syncher, returned
 * through the ISyncher interface.
 */
#include "sync/syncherfactory.h"

#include "sync/syncher.h"

ISyncher* SyncherFactory::createSyncher(FileObjectDao* fileObjectDao,
    SyncHistoryDao* syncHistoryDao, FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI,
    ISyncSettingsDao* syncSettingsDao, QObject* parent)
{
    return new Syncher(
        fileObjectDao, syncHistoryDao, fileSafeDao, filesafeRI, syncSettingsDao, parent);
}
