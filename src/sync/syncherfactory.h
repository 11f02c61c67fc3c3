/*
 * Lets callers that hold only an ISyncherFactory obtain an ISyncher without including the concrete
 * Syncher class.
 */
#pragma once

#include "sync/isyncherfactory.h"

// Makes a Syncher.
class SyncherFactory : public ISyncherFactory
{
public:
    ISyncher* createSyncher(FileObjectDao* fileObjectDao, SyncHistoryDao* syncHistoryDao,
        FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI, ISyncSettingsDao* syncSettingsDao,
        QObject* parent) override;
};
