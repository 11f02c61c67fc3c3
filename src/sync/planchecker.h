#pragma once

#include "core/errorcode.h"
#include "model/filesafeto.h"
#include "sync/syncaction.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>

class SyncState;

// The checks of a finished plan that need no engine state: uploads into folders the plan
// deletes, the safe's storage quota, the room on the local disk for the downloads, the
// report line and the name-table file of local encryption.
class PlanChecker
{
public:
    PlanChecker() = delete;

    // Uploads and folder creates whose local folder is, or lies below, a folder in
    // deletedFolders (local full paths of the plan's DeleteLocalDir actions) get
    // ERR_PARENT_DIR_MISSING. Each action looks up its own ancestors, so the cost does not
    // grow with the number of deleted folders.
    static void failUploadsToDeletedFolders(
        QList<SyncAction>& plan, const QSet<QString>& deletedFolders);

    // A local file moved onto a synced file of the same size and modification time leaves
    // that path looking unchanged (sizes and whole seconds compare equal) while its content is
    // the moved file's. Such a move shows as a remote delete that no move took (the file left
    // its old place) and an unchanged path whose local size and time, to the millisecond, are
    // the vanished file's stored ones (a move keeps the time). Only those paths are read; one
    // whose content is the vanished file's stored checksum, and not its own, becomes an
    // UpdateRemoteFile. Returns how many.
    static int sendFilesReplacedByMoves(QList<SyncAction>& plan, const SyncState& last);

    // Uploads that would pass the safe's quota are marked executed with ERR_QUOTA_EXCEEDED,
    // in plan order; a shrinking file gives room back. Returns the running growth (bytes).
    static qint64 checkSafeQuota(QList<SyncAction>& plan, const FilesafeTO& safe);

    // The bytes the plan writes to the local disk: the remote sizes of its downloads, new
    // files, backups and updates alike (a replaced or trashed file frees nothing before the
    // plan is done; uploads take nothing from the local disk).
    static qint64 downloadBytes(const QList<SyncAction>& plan);

    // The room check: EC_OK when needed bytes fit on the volume of path with the reserve kept
    // free, EC_DISK_FULL or EC_STORAGE_UNUSABLE otherwise.
    using SpaceCheck = std::function<ErrorCode(qint64 needed, const QString& path)>;
    // StorageUtil::canAllocate with its disk-full warning.
    static ErrorCode systemSpaceCheck(qint64 needed, const QString& path);

    // The summary line of the plan.
    static void report(const QList<SyncAction>& plan);

    // Marks every action named like the name table (whatever its type or status) executed
    // with ERR_FILE_BAD_NAME; returns their indices.
    static QList<qsizetype> markNameTableFiles(QList<SyncAction>& plan);
};
