#pragma once

#include "sync/syncaction.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class FilesafeObjectsTO;

// The progress record of one safe's sync run: the current phase, the last reported action,
// step and byte counters and the run's totals. A value type (registered meta type), copied at
// every progress signal, so a receiver on another thread never sees later changes.
class ProgressInfo
{
    Q_GADGET

public:
    enum Activity {
        Activity_Idle = 0,
        Activity_GetRemoteObjects_Started = 10,
        Activity_GetRemoteObjects_Finished = 12,
        Activity_CollectStatusInfo_Started = 20,
        Activity_CollectStatusInfo_Progress = 21,
        Activity_CollectStatusInfo_Finished = 22,
        Activity_BuildSyncActions_Started = 30,
        Activity_BuildSyncActions_Progress = 31,
        Activity_BuildSyncActions_Finished = 32,
        Activity_ProcessSyncActions_Started = 40,
        Activity_ProcessSyncActions_Progress = 41,
        Activity_ProcessSyncActions_Finished = 42,
        Activity_User_Canceled = 90,
        Activity_Error_Canceled = 91,
    };
    Q_ENUM(Activity)

    // The cleared state.
    ProgressInfo();

    // Clears the current action (SyncAction::clear), activity Idle, current action type -1,
    // every text empty, every counter 0.
    void clear();

    QString activityName() const { return activity2Name(activity); }
    // "Key[value]", or "UnknownEnumValue[value]" outside the enumeration.
    static QString activity2Name(Activity activity);

    // Adds one action to the counters: a step (type Resolve or later, done when executed),
    // file and folder counts, and every status other than STATUS_OK and WARN_START as an error.
    void updateFromSyncAction(const SyncAction& action);
    // Resets the step, file, folder, error and conflict counters, then adds each action.
    void updateFromSyncActionList(const QList<SyncAction>& list);
    void updateFromSyncActionList(const QList<SyncAction*>& list);
    // Steps = objects of the listing; files and folders by type.
    void updateFromFilesafeObjects(const FilesafeObjectsTO& listing);

    QString displayPath() const;
    QString localFullPath() const;

    SyncAction currentAction;
    Activity activity = Activity_Idle;
    QString description;
    int currentActionType = -1;
    int currentProgressValue = 0;
    int maxProgressValue = 0;
    int fileCount = 0;
    int dirCount = 0;
    qint64 currentFileBytesValue = 0;
    qint64 maxFileBytesValue = 0;
    QString filesafeName;
    QString filesafeType;
    QString remoteDir;
    QString localDir;
    QString objectName;
    QString objectPath;
    QString operation;
    qint64 bytesDownloadedSoFar = 0;
    qint64 bytesToDownloadTotal = 0;
    qint64 bytesUploadedSoFar = 0;
    qint64 bytesToUploadTotal = 0;
    qint64 uploadSizeGrowth = 0;
    int localFileCount = 0;
    int localDirCount = 0;
    int lastFileCount = 0;
    int lastDirCount = 0;
    int remoteFileCount = 0;
    int remoteDirCount = 0;
    int localDirsCreated = 0;
    int remoteDirsCreated = 0;
    int filesDownloaded = 0;
    int filesUploaded = 0;
    int localFilesDeleted = 0;
    int remoteFilesDeleted = 0;
    int localDirsDeleted = 0;
    int remoteDirsDeleted = 0;
    int remoteFilesMoved = 0;
    int localFilesMoved = 0;
    int remoteDirsMoved = 0;
    int localDirsMoved = 0;
    int filesToDownload = 0;
    int filesToUpload = 0;
    int errorCount = 0;
    int conflictCount = 0;
};

Q_DECLARE_METATYPE(ProgressInfo)
