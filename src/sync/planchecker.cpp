/*
 * Goes over a list of planned sync actions to correct entries, mark those that must fail, and sum
 * or count the rest. The steps share no state of their own: whatever one of them finds is written
 * into the actions and read there by the next. Order therefore matters. A file turned into an
 * upload by the search for replaced files has to be seen by the deleted-folder and quota checks
 * after it. Entries in error are left out of the quota and download sums, so whatever marks them
 * belongs before those sums.
 */
#include "sync/planchecker.h"

#include "core/fileutil.h"
#include "core/storageutil.h"
#include "crypto/pathencryptor.h"
#include "model/syncstate.h"

#include <QDebug>
#include <QHash>
#include <QPair>

// Finds files that size and time call unchanged although another file was moved over them. Say
// a.txt and b.txt both have 100 bytes and the same time, and a.txt is moved onto b.txt: the plan
// deletes the remote a.txt and leaves b.txt alone. The content of b.txt now has the stored
// checksum of a.txt, so b.txt becomes an update of the remote file. Returns the number of entries
// changed.
int PlanChecker::sendFilesReplacedByMoves(QList<SyncAction>& plan, const SyncState& last)
{
    // Stored checksums of the vanished files by stored size and local time in milliseconds.
    QHash<QPair<qint64, qint64>, QStringList> vanished;
    for (const SyncAction& action : std::as_const(plan)) {
        if (action.actionType() != SyncAction::DeleteRemoteFile
            || action.status() != SyncAction::STATUS_TODO)
            continue;
        const FsObject row = last.findFsObject(action.fullPath());
        if (!row.isFile() || !row.localMtime().isValid()
            || FileUtil::isCheckSumEmpty(row.checksum()))
            continue;
        // Several vanished files can share one size and time, so each key holds a list and every
        // checksum in it is a candidate.
        vanished[{ row.size(), row.localMtime().toMSecsSinceEpoch() }].append(row.checksum());
    }
    if (vanished.isEmpty())
        return 0;
    // The selection depends on this marker in the reasons text: if the planner's wording changes,
    // no entry matches here.
    static const QLatin1String unchanged("(N1)");
    int found = 0;
    for (SyncAction& action : plan) {
        if (action.actionType() != SyncAction::NoAction || action.status() != SyncAction::STATUS_OK
            || action.objectType() != FsObject::fileType || !action.localMtime().isValid()
            || !action.reasons().contains(unchanged))
            continue;
        // Size and time are compared first because that costs nothing; only files that match a
        // vanished one are read from disk.
        const auto gone
            = vanished.constFind({ action.localSize(), action.localMtime().toMSecsSinceEpoch() });
        if (gone == vanished.cend())
            continue;
        const QString own = last.findFsObject(action.fullPath()).checksum();
        QHash<QString, QString> sums; // by algorithm, each read once
        QString replacedBy;
        for (const QString& sum : *gone) {
            const QString algorithm = FileUtil::getCheckSumAlgorithm(sum);
            auto known = sums.find(algorithm);
            if (known == sums.end())
                known = sums.insert(
                    algorithm, FileUtil::calculateCheckSum(algorithm, action.localFullPath()));
            // A vanished file with the same content as this one's stored record also matches, but
            // then nothing has changed and no upload is needed.
            if (known.value() == sum && sum != own) {
                replacedBy = sum;
                break;
            }
        }
        if (replacedBy.isEmpty())
            continue;
        qInfo("PlanChecker::sendFilesReplacedByMoves: a moved file replaced an unchanged one");
        qDebug() << "PlanChecker::sendFilesReplacedByMoves: replaced:" << action.fullPath();
        action.setLocalChecksum(replacedBy);
        action.setAction(SyncAction::UpdateRemoteFile, SyncAction::STATUS_TODO,
            QStringLiteral("(U6) file: size and mtime unchanged, replaced by a file moved here"));
        ++found;
    }
    return found;
}

// Fails uploads whose folder lies in or under a deleted one. Whole path components are compared:
// with /d/a deleted, /d/a/b is caught, while /d/ab is not.
void PlanChecker::failUploadsToDeletedFolders(
    QList<SyncAction>& plan, const QSet<QString>& deletedFolders)
{
    if (deletedFolders.isEmpty())
        return;
    QSet<QString> deleted;
    for (const QString& folder : deletedFolders) {
        QString clean = folder;
        // Trailing slashes are cut here and from the action's path below, since the set lookup
        // needs equal strings; a lone "/" is kept.
        while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
            clean.chop(1);
        deleted.insert(clean);
    }
    for (SyncAction& action : plan) {
        const SyncAction::ActionType type = action.actionType();
        if (type != SyncAction::CreateRemoteDir && type != SyncAction::UploadFile
            && type != SyncAction::UpdateRemoteFile)
            continue;
        QString folder = action.localPath();
        while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        // The folder itself, then each ancestor.
        bool inside = false;
        for (;;) {
            if (deleted.contains(folder)) {
                inside = true;
                break;
            }
            const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
            // Stops at the topmost component, or when no slash is left, where cutting further
            // would never end the loop.
            if (slash <= 0)
                break;
            folder.truncate(slash);
        }
        if (!inside)
            continue;
        qInfo("Syncher::failUploadsToDeletedFolders %s failed - destination folder does not exist",
            qUtf8Printable(action.actionName(false)));
        qDebug("Syncher::failUploadsToDeletedFolders %s failed for %s",
            qUtf8Printable(action.actionName(false)), qUtf8Printable(action.fullPath()));
        action.setStatus(SyncAction::ERR_PARENT_DIR_MISSING);
    }
}

// Admits actions in plan order while their net growth fits, and returns that growth. With quota
// 100 and 90 used, 10 are available: +8 is taken, +5 is refused (13), -4 brings the sum to 4, and
// another +5 fits (9). Space freed later in the plan does not help an earlier upload.
qint64 PlanChecker::checkSafeQuota(QList<SyncAction>& plan, const FilesafeTO& safe)
{
    const qint64 quota = safe.storageQuota;
    const qint64 used = safe.storageUsed;
    qint64 running = 0;
    // Negative figures give no basis for a check: no action is failed and the result is 0.
    if (quota < 0 || used < 0) {
        qWarning() << "Syncher::checkSafeQuota validation failed, _filesafe.storageQuota:" << quota
                   << "_filesafe.storageUsed:" << used;
        return running;
    }
    // A safe without a recorded quota (0, as the stores keep a safe whose quota was never
    // read) is not held to one.
    if (quota == 0) {
        qDebug("Syncher::checkSafeQuota no quota recorded");
        for (const SyncAction& action : plan) {
            if (!action.statusIsError() && action.status() <= 20)
                running += action.getRemoteSizeDifference();
        }
        return running;
    }
    const qint64 available = quota - used;
    for (SyncAction& action : plan) {
        const SyncAction::ActionType type = action.actionType();
        if (action.statusIsError() || type == SyncAction::ActionUndefined
            || type == SyncAction::NoAction || action.status() > 20)
            continue;
        const qint64 growth = action.getRemoteSizeDifference();
        // Only growth can be refused. In a safe already over its quota, where the available space
        // is negative, deletions and shrinking updates still pass.
        if (growth > 0 && available < running + growth) {
            qInfo() << "Syncher::checkSafeQuota quota exceeded, storage:" << quota
                    << "used:" << used << "running diff:" << running
                    << "current item diff:" << growth;
            qDebug() << "Syncher::checkSafeQuota quota exceeded for:" << action.fullPath();
            action.setExecuted(SyncAction::ERR_QUOTA_EXCEEDED,
                QStringLiteral("Storage quota exceeded."), action.fullPath());
            // A refused action is not added to the sum, so a smaller one after it may still fit.
            continue;
        }
        running += growth;
    }
    return running;
}

// Counts the full remote size even for an update of an existing local file; the space its old
// content takes is not deducted.
qint64 PlanChecker::downloadBytes(const QList<SyncAction>& plan)
{
    qint64 needed = 0;
    for (const SyncAction& action : plan) {
        const SyncAction::ActionType type = action.actionType();
        if (type != SyncAction::DownloadFile && type != SyncAction::BackupDownloadFile
            && type != SyncAction::UpdateLocalFile)
            continue;
        if (action.statusIsError())
            continue;
        // A negative size counts as 0, so that it cannot hide the need of other files.
        needed += qMax<qint64>(action.remoteSize(), 0);
    }
    return needed;
}

ErrorCode PlanChecker::systemSpaceCheck(qint64 needed, const QString& path)
{
    return StorageUtil::canAllocate(needed, path, true);
}

void PlanChecker::report(const QList<SyncAction>& plan)
{
    int noaction = 0, actUndef = 0, toResolve = 0, stUndef = 0, stSkipped = 0, stExcluded = 0,
        stNameTooLong = 0, stWarn = 0, stError = 0;
    // The counters overlap, as one entry can add to several of them, so they need not sum to the
    // total.
    for (const SyncAction& a : plan) {
        noaction += a.actionType() == SyncAction::NoAction;
        actUndef += a.actionType() == SyncAction::ActionUndefined;
        toResolve += a.actionType() == SyncAction::Resolve;
        stUndef += a.status() == SyncAction::STATUS_UNDEFINED;
        stSkipped += a.skipped();
        stExcluded += a.status() == SyncAction::WARN_EXCLUDED_BY_NAME;
        stNameTooLong += a.status() == 25 || a.status() == 26;
        stWarn += a.statusIsWarn();
        stError += a.statusIsError();
    }
    qInfo("Syncher::buildSyncActions: actions total:%lld noaction:%d act_undef:%d conflicts:%d "
          "to_resolve:%d st_undef:%d st_skipped:%d st_excluded:%d st_nametoolong:%d st_warn:%d "
          "st_error:%d ",
        static_cast<long long>(plan.size()), noaction, actUndef, 0, toResolve, stUndef, stSkipped,
        stExcluded, stNameTooLong, stWarn, stError);
    if (actUndef >= 1)
        qWarning("Syncher::buildSyncActions: Unable to find a sync action for some objects (%d)",
            actUndef);
}

// Fails every entry with the name table's file name, in whatever folder and with whatever action
// type. The entries stay in the list; the returned positions are ascending and hold only until the
// plan is reordered or shortened.
QList<qsizetype> PlanChecker::markNameTableFiles(QList<SyncAction>& plan)
{
    QList<qsizetype> found;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        SyncAction& action = plan[i];
        if (action.name() != PathEncryptor::namesIVsFile)
            continue;
        qDebug("Syncher::checkIVListUpload: found iv_list");
        qDebug("Syncher::checkIVListUpload: mark as error");
        action.setExecuted(SyncAction::ERR_FILE_BAD_NAME, QStringLiteral(".iv_list"),
            QStringLiteral(".iv_list upload attempt"));
        found.append(i);
    }
    return found;
}
