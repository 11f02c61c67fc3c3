/*
 * Defines the numbers for what a sync step does and how it ended, with no logic of its own. Both
 * enums are registered with Qt's meta-object system, so a number can be turned into its name at
 * run time. The status numbers are ordered by severity, which lets code sort a status into
 * success, warning or error by comparing it with the two START values.
 */
#pragma once

#include <QObject>

// The type and the status of a sync step. The sync history stores their numbers, so they are
// never renumbered. The engine's step record (SyncAction) derives from this class, so the names
// also read SyncAction::DownloadFile, SyncAction::STATUS_OK and so on.
class SyncActionEnums
{
    // Q_ENUM needs a meta-object, and this macro provides one without making the class a QObject.
    Q_GADGET

public:
    // Each value is written out, so adding or moving a line does not shift the others; a new
    // action needs a number not used yet.
    enum ActionType : int {
        ActionUndefined = -1,
        NoAction = 0,
        UpdateSyncState = 1,
        RemoveSyncState = 2,
        Resolve = 3,
        CreateLocalDir = 4,
        CreateRemoteDir = 5,
        DownloadFile = 6,
        UpdateLocalFile = 7,
        UploadFile = 8,
        UpdateRemoteFile = 9,
        DeleteLocalFile = 10,
        DeleteRemoteFile = 11,
        DeleteLocalDir = 12,
        DeleteRemoteDir = 13,
        BackupDownloadFile = 14,
        MoveRenameRemoteDir = 15,
        MoveRenameLocalDir = 16,
        MoveRenameRemoteFile = 17,
        MoveRenameLocalFile = 18,
    };
    Q_ENUM(ActionType)

    // Below 20 success, 20 to 99 warning, 100 and above error.
    enum ActionStatus : int {
        // Being -1, this also falls below WARN_START, so a plain comparison does not tell it from
        // success.
        STATUS_UNDEFINED = -1,
        STATUS_OK = 1,
        STATUS_TODO = 10,
        STATUS_IN_PROGRESS = 11,
        STATUS_TO_BE_REMOVED = 12,
        // Lower bound of the warnings: 44 is at least 20 and below 100, so WARN_FILE_TOO_BIG is a
        // warning, while ERR_FILE_TOO_BIG with 141 is an error.
        WARN_START = 20,
        WARN_SKIPPED = 21,
        WARN_EXCLUDED_BY_NAME = 22,
        WARN_FILE_NAME_TOO_LONG = 25,
        WARN_DIR_NAME_TOO_LONG = 26,
        WARN_PATH_TOO_LONG = 27,
        WARN_AUTO_RESOLVED = 31,
        WARN_FILE_NO_REMOTE_CHECKSUM = 41,
        WARN_FILE_EMPTY = 42,
        WARN_POSTBOX_UPLOAD = 43,
        WARN_FILE_TOO_BIG = 44,
        ERR_START = 100,
        ERR_INTERNAL = 101,
        ERR_OBJECT_TYPE_MISMATCH = 120,
        ERR_FILE_NO_LOCAL_CHECKSUM = 121,
        ERR_FILE_BAD_NAME = 123,
        ERR_FOLDER_BAD_NAME = 124,
        ERR_FILE_NO_LAST_LOCAL_MTIME = 125,
        ERR_FILE_NO_LAST_REMOTE_MTIME = 126,
        ERR_FILE_NO_LOCAL_MTIME = 127,
        ERR_FILE_NO_REMOTE_MTIME = 128,
        ERR_FILE_ATTR_CONFLICT = 129,
        ERR_FILE_NAME_TOO_LONG = 130,
        ERR_DIR_NAME_TOO_LONG = 131,
        ERR_OBJECT_NOT_IN_BASE = 140,
        ERR_FILE_TOO_BIG = 141,
        ERR_FILE_EMPTY = 142,
        ERR_DIR_CREATE = 200,
        ERR_DIR_DELETE = 201,
        ERR_DIR_ALREADY_EXISTS = 202,
        ERR_DIR_MISSING = 203,
        ERR_PARENT_DIR_MISSING = 204,
        ERR_REMOTE_DIR_CREATE = 205,
        ERR_REMOTE_DIR_DELETE = 206,
        ERR_FILE_UPLOAD = 300,
        ERR_FILE_UPDATE_REMOTE_FILE = 301,
        ERR_FILE_DOWNLOAD = 302,
        ERR_FILE_DELETE = 303,
        ERR_FILE_BACKUP = 304,
        ERR_FILE_ALREADY_EXISTS = 305,
        ERR_FILE_MISSING = 306,
        ERR_FILE_NOT_READABLE = 307,
        ERR_REMOTE_FILE_DELETE = 308,
        ERR_LOCAL_FILE_DELETE = 309,
        ERR_MOVE_RENAME_FILE = 310,
        ERR_MOVE_RENAME_DIR = 311,
        ERR_QUOTA_EXCEEDED = 400,
        ERR_NO_MODULE = 401,
        ERR_DEST_NOT_FOUND = 402,
        // The denied codes stand apart from the plain failures of the same operations: an upload
        // has 300 for failed and 501 for denied.
        ERR_FILE_DOWNLOAD_DENIED = 500,
        ERR_FILE_UPLOAD_DENIED = 501,
        ERR_FILE_UPDATE_REMOTE_FILE_DENIED = 502,
        ERR_REMOTE_FILE_DELETE_DENIED = 503,
        ERR_REMOTE_DIR_CREATE_DENIED = 504,
        ERR_REMOTE_DIR_DELETE_DENIED = 505,
        ERR_REMOTE_MOVE_DENIED = 506,
        ERR_GET_FILESFE_OBJECTS = 910,
        ERR_NETWORK = 980,
        ERR_GENERIC = 999,
    };
    Q_ENUM(ActionStatus)
};
