/*
 * Makes SyncAction values in two ways: an outcome whose type and status the caller names, or an
 * undecided entry for one path, merged from its local, last-synced and remote records. The merge
 * reads the local side first and the remote side last, so a later value can replace an earlier
 * one. Neither way chooses an action type itself.
 */
#include "sync/syncactionfactory.h"

#include "model/fsobject.h"
#include "model/syncsetting.h"
#include "sync/synchronizedfile.h"

SyncAction SyncActionFactory::createSyncAction(SyncAction::ActionType type,
    SyncAction::ActionStatus status, bool executed, const QString& message, const FsObject* object,
    bool keepHistoryId, const SyncSetting& setting)
{
    SyncAction action;
    if (!keepHistoryId)
        action.setHistoryObjectId(action.tempId());
    action.setActionType(type);
    if (!setting.isEmpty())
        action.setFromSyncSetting(setting);
    if (object && object->isValid())
        action.setFromFsoObject(*object);
    if (executed)
        action.setExecuted(status, message, QString());
    else
        action.setStatus(status);
    return action;
}

void SyncActionFactory::initializeSyncAction(SyncAction& action, const QString& name,
    const QString& parentPath, const SyncSetting& setting, const SynchronizedFile& views)
{
    action.setId(SyncAction::getNextId());
    action.setActionType(SyncAction::ActionUndefined);
    action.setStatus(SyncAction::STATUS_UNDEFINED);
    action.setName(name);
    action.setPath(parentPath);
    action.setFromSyncSetting(setting);

    const FsObject& local = views.getLocal();
    const FsObject& last = views.getLast();
    const FsObject& remote = views.getRemote();
    // Plain field copies: the records' values as they are (an empty checksum or time must not
    // make the action consult the file).
    if (local.isValid()) {
        action._localSize = local.size();
        action._localChecksum = local.checksum();
        action._localMtime = local.localMtime();
        action._localMtimeNsPart = local.localMtimeNsPart();
        action._localRacy = local.localRacy();
        // Provisional, and read only while a local record exists: with stored id A and remote id B
        // the action ends with B below, without a remote record it keeps A.
        if (last.isValid())
            action._objectId = last.objectId();
    } else {
        // -1 keeps an absent file apart from an existing empty one, whose size is 0.
        action._localSize = -1;
    }
    if (remote.isValid()) {
        action.setRemoteSize(remote.size());
        action.setRemoteChecksum(remote.checksum());
        action.setRemoteAccess(remote.remoteAccess());
        action.setRemoteMtime(remote.remoteMtime());
        action.setObjectId(remote.objectId());
    } else {
        action._remoteSize = -1;
    }
}
