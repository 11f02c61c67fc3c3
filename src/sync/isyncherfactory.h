#pragma once

class FileObjectDao;
class FileSafeDao;
class IFilesafeRI;
class ISyncSettingsDao;
class ISyncher;
class QObject;
class SyncHistoryDao;

// Makes the engine of one safe for the multi-safe runner.
class ISyncherFactory
{
public:
    virtual ~ISyncherFactory() = default;

    virtual ISyncher* createSyncher(FileObjectDao* fileObjectDao, SyncHistoryDao* syncHistoryDao,
        FileSafeDao* fileSafeDao, IFilesafeRI* filesafeRI, ISyncSettingsDao* syncSettingsDao,
        QObject* parent)
        = 0;
};
