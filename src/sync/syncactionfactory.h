#pragma once

#include "sync/syncaction.h"

class FsObject;
class SyncSetting;
class SynchronizedFile;

// Makes the sync actions of a safe's analysis: one per path from its three records, and the
// few whole-safe outcomes.
class SyncActionFactory
{
public:
    SyncActionFactory() = delete;

    // A new action of the type; with keepHistoryId false its history id is its temporary id.
    // When executed is true the action is marked executed with the status and message;
    // otherwise only the status is set and the message is dropped.
    static SyncAction createSyncAction(SyncAction::ActionType type, SyncAction::ActionStatus status,
        bool executed, const QString& message, const FsObject* object, bool keepHistoryId,
        const SyncSetting& setting);

    // Fills a fresh action for one path: a new id, undecided type and status, the name and
    // parent path, the safe's fields, and sizes, times, checksums and ids of the records
    // (size -1 for an absent local or remote record; the remote object id wins).
    static void initializeSyncAction(SyncAction& action, const QString& name,
        const QString& parentPath, const SyncSetting& setting, const SynchronizedFile& views);
};
