/*
 * Turns the differences between a file's last-synced, local and remote records into one sync
 * action with a reason code. The size and time predicates measure one side against the last-synced
 * record; only checkBoth compares local with remote, by checksum. checkAttributes runs four stages
 * in a fixed order, and a stage that returns true has settled the action and ends the run. The
 * order matters: the comparisons need the times whose presence the first stage checks, and the
 * last stage may have to hash the local file, which the earlier ones avoid.
 */
#include "sync/attributes.h"

#include "core/fileutil.h"
#include "model/syncsetting.h"
#include "sync/syncaction.h"
#include "sync/synchronizedfile.h"

#include <QStringList>

namespace {

// -1 earlier, 0 same second, 1 later (whole seconds since the epoch).
int compareSecs(const QDateTime& current, const QDateTime& stored)
{
    // Equal instants are the same second. QDateTime compares two times of one offset (two
    // local times with the same daylight-saving state included) by their stored milliseconds,
    // without the mktime call (and its time-zone file check) that each toSecsSinceEpoch of a
    // local time costs; two such times with equal milliseconds convert to the same instant.
    if (current.isValid() && stored.isValid() && current == stored)
        return 0;
    // Times that differ only below the second end up equal here: 12:00:05.200 against 12:00:05.900
    // gives 0, while 12:00:06.000 against 12:00:05.900 gives 1 although they are 100 ms apart.
    const qint64 a = current.toSecsSinceEpoch();
    const qint64 b = stored.toSecsSinceEpoch();
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The local time changes at the precision the file system gives (and with the content of a
// file whose record could not vouch for it); the server's times in whole seconds.
int localTime(const SynchronizedFile& f)
{
    return f.localTimeChange();
}

int remoteTime(const SynchronizedFile& f)
{
    // The current time goes first, so a positive result means that the server's time moved later
    // since the last sync.
    return compareSecs(f.getRemote().remoteMtime(), f.getLast().remoteMtime());
}

// Measured against the last-synced size, not the remote one: with 100 stored and 120 on both
// sides, both sizes count as changed.
bool localSizeChanged(const SynchronizedFile& f)
{
    return f.getLast().size() != f.getLocal().size();
}

bool remoteSizeChanged(const SynchronizedFile& f)
{
    return f.getLast().size() != f.getRemote().size();
}

// FileUtil::isCheckSumEmpty without its expression match for the usual checksum: the text is
// empty or nothing but a "name:" prefix, so a text that does not end with ":" is not empty.
bool checksumEmpty(const QString& checksum)
{
    if (checksum.isEmpty())
        return true;
    if (!checksum.endsWith(QLatin1Char(':')))
        return false;
    return FileUtil::isCheckSumEmpty(checksum);
}

} // namespace

namespace Attributes {

// The three local predicates split the sign of localTime, so exactly one of them holds for a file;
// the remote three do the same with remoteTime.
bool locMtimeUnchanged(const SynchronizedFile& f)
{
    return localTime(f) == 0;
}
bool locMtimeUpdated(const SynchronizedFile& f)
{
    return localTime(f) > 0;
}
bool locMtimeBackdated(const SynchronizedFile& f)
{
    return localTime(f) < 0;
}
bool remMtimeUnchanged(const SynchronizedFile& f)
{
    return remoteTime(f) == 0;
}
bool remMtimeUpdated(const SynchronizedFile& f)
{
    return remoteTime(f) > 0;
}
bool remMtimeBackdated(const SynchronizedFile& f)
{
    return remoteTime(f) < 0;
}

// Compares the whole text, including an algorithm prefix. checkBoth sets the freshly calculated
// local checksum before it asks this.
bool locCksumUnchanged(const SynchronizedFile& f)
{
    return f.getLocal().checksum() == f.getLast().checksum();
}

bool remCksumUnchanged(const SynchronizedFile& f)
{
    return f.getRemote().checksum() == f.getLast().checksum();
}

bool locSizeUnchanged(const SynchronizedFile& f)
{
    return !localSizeChanged(f);
}
bool remSizeUnchanged(const SynchronizedFile& f)
{
    return !remoteSizeChanged(f);
}

// Takes no account of checksums or the object id; checkNoChanges looks at the id afterwards.
bool noneChanged(const SynchronizedFile& f)
{
    return !localSizeChanged(f) && !remoteSizeChanged(f) && locMtimeUnchanged(f)
        && remMtimeUnchanged(f);
}

// The three local rules need the remote side to be quiet in size and time. If the remote time
// moved as well, none of them holds and the file goes on to checkBoth.
bool localChangeUpdate(const SynchronizedFile& f)
{
    return localSizeChanged(f) && !remoteSizeChanged(f) && locMtimeUpdated(f)
        && remMtimeUnchanged(f);
}

bool localChangeBackdate(const SynchronizedFile& f)
{
    return localSizeChanged(f) && !remoteSizeChanged(f) && locMtimeBackdated(f)
        && remMtimeUnchanged(f);
}

bool localChangeNoTime(const SynchronizedFile& f)
{
    return localSizeChanged(f) && !remoteSizeChanged(f) && locMtimeUnchanged(f)
        && remMtimeUnchanged(f);
}

// Mirror of the local rules: the local size and time must both be unchanged, so a download cannot
// be chosen over a local change that shows in either.
bool remoteChangeUpdate(const SynchronizedFile& f)
{
    return !localSizeChanged(f) && remoteSizeChanged(f) && locMtimeUnchanged(f)
        && remMtimeUpdated(f);
}

bool remoteChangeBackdate(const SynchronizedFile& f)
{
    return !localSizeChanged(f) && remoteSizeChanged(f) && locMtimeUnchanged(f)
        && remMtimeBackdated(f);
}

bool remoteChangeNoTime(const SynchronizedFile& f)
{
    return !localSizeChanged(f) && remoteSizeChanged(f) && locMtimeUnchanged(f)
        && remMtimeUnchanged(f);
}

// Not the opposite of bothUnchanged: when exactly one size changed, both predicates are false, and
// checkBoth relies on that third case.
bool bothChanged(const SynchronizedFile& f)
{
    return localSizeChanged(f) && remoteSizeChanged(f);
}

bool bothUnchanged(const SynchronizedFile& f)
{
    return !localSizeChanged(f) && !remoteSizeChanged(f);
}

// This and the next five predicates name the same six time pairs as the TimeRule table in
// checkBoth. Both times unchanged, or one backdated while the other is unchanged, has no predicate
// here.
bool onlyLocalMtimeUpdate(const SynchronizedFile& f)
{
    return locMtimeUpdated(f) && remMtimeUnchanged(f);
}

bool onlyRemoteMtimeUpdate(const SynchronizedFile& f)
{
    return locMtimeUnchanged(f) && remMtimeUpdated(f);
}

bool bothMtimeUpdated(const SynchronizedFile& f)
{
    return locMtimeUpdated(f) && remMtimeUpdated(f);
}

bool localMtimeUpdateRemoteMtimeBackdate(const SynchronizedFile& f)
{
    return locMtimeUpdated(f) && remMtimeBackdated(f);
}

bool localMtimeBackdateRemoteMtimeUpdate(const SynchronizedFile& f)
{
    return locMtimeBackdated(f) && remMtimeUpdated(f);
}

bool bothMtimeBackdated(const SynchronizedFile& f)
{
    return locMtimeBackdated(f) && remMtimeBackdated(f);
}

// Returns true when the action is settled, as the other stages do. The first missing time wins: if
// both stored times are null, Z1 is reported and not Z3.
bool checkMtimeValuesAvailable(const SynchronizedFile& f, SyncAction& action)
{
    if (f.getLast().localMtime().isNull()) {
        action.setAction(SyncAction::NoAction, SyncAction::ERR_FILE_NO_LAST_LOCAL_MTIME,
            QStringLiteral("(Z1) file: sizes same, stored last local mtime is empty"));
        return true;
    }
    if (f.getLocal().localMtime().isNull()) {
        action.setAction(SyncAction::NoAction, SyncAction::ERR_FILE_NO_LOCAL_MTIME,
            QStringLiteral("(Z2) file: sizes same, local mtime is empty"));
        return true;
    }
    if (f.getLast().remoteMtime().isNull()) {
        action.setAction(SyncAction::NoAction, SyncAction::ERR_FILE_NO_LAST_REMOTE_MTIME,
            QStringLiteral("(Z3) file: sizes same, stored last remote mtime is empty"));
        return true;
    }
    if (f.getRemote().remoteMtime().isNull()) {
        action.setAction(SyncAction::NoAction, SyncAction::ERR_FILE_NO_REMOTE_MTIME,
            QStringLiteral("(Z4) file: sizes same, remote mtime is empty"));
        return true;
    }
    return false;
}

bool checkNoChanges(const SynchronizedFile& f, SyncAction& action)
{
    if (!noneChanged(f))
        return false;
    const QString remoteChecksum = f.getRemote().checksum();
    if (f.getLast().objectId() == f.getRemote().objectId()) {
        // The same server object, unchanged: only a missing stored checksum is filled in.
        if (checksumEmpty(f.getLast().checksum()) && !checksumEmpty(remoteChecksum)) {
            action.setLocalChecksum(remoteChecksum);
            action.setAction(SyncAction::UpdateSyncState, SyncAction::STATUS_TODO,
                QStringLiteral("(N1) file: size unchanged, mtime unchanged"));
            return true;
        }
        // Reached when a checksum is already stored, or when the server offers none that could
        // fill the gap.
        action.setAction(SyncAction::NoAction, SyncAction::STATUS_OK,
            QStringLiteral("(N1) file: size unchanged, mtime unchanged"));
        return true;
    }
    // The server object was replaced, possibly by other contents of the same size and time:
    // refresh the stored state, and let the later stages compare the contents (with no stored
    // checksum the remote one is no evidence that the local file is the same). An empty remote
    // checksum is no value to store, and must not make the action hash the local file: it is
    // left as the scan gave it.
    if (!remoteChecksum.isEmpty())
        action.setLocalChecksum(remoteChecksum);
    action.setAction(SyncAction::UpdateSyncState, SyncAction::STATUS_TODO,
        QStringLiteral("(Hf) file: object_id changed"));
    // False although an action is set: the later stages decide again. Both sizes are unchanged, so
    // checkSimple matches nothing and checkBoth compares contents. With stored checksum A, local A
    // and remote B, it ends in the download D4.
    return false;
}

bool checkSimple(const SynchronizedFile& f, SyncAction& action)
{
    struct Rule
    {
        bool (*predicate)(const SynchronizedFile&);
        SyncAction::ActionType type;
        const char* reason;
    };
    // The order of the rows does not matter, since no two predicates can hold for one file. A
    // changed size already proves different contents, so no checksum is needed; the direction of
    // the time change affects only the reason text.
    static const Rule rules[] = {
        { localChangeUpdate, SyncAction::UpdateRemoteFile,
            "(U1) file: local size changed, local mtime updated" },
        { localChangeBackdate, SyncAction::UpdateRemoteFile,
            "(U2) file: local size changed, local mtime backdated" },
        { localChangeNoTime, SyncAction::UpdateRemoteFile,
            "(U3) file: local size changed, local mtime unchanged" },
        { remoteChangeUpdate, SyncAction::DownloadFile,
            "(D1) file: remote size changed, remote mtime updated" },
        { remoteChangeBackdate, SyncAction::DownloadFile,
            "(D2) file: remote size changed, remote mtime backdated" },
        { remoteChangeNoTime, SyncAction::DownloadFile,
            "(D3) file: remote size changed, remote mtime unchanged" },
    };
    for (const Rule& rule : rules) {
        if (rule.predicate(f)) {
            action.setAction(rule.type, SyncAction::STATUS_TODO, QString::fromLatin1(rule.reason));
            return true;
        }
    }
    return false;
}

bool checkBoth(SynchronizedFile& f, SyncAction& action, const SyncSetting& setting)
{
    using A = SyncAction;
    const bool both = bothChanged(f);
    const bool none = bothUnchanged(f);
    const QString remoteChecksum = f.getRemote().checksum();
    // When exactly one size changed, checksums decide nothing, so the local file is not read.
    if (both || none) {
        if (remoteChecksum.isEmpty()) {
            action.setAction(A::NoAction, A::WARN_FILE_NO_REMOTE_CHECKSUM,
                QStringLiteral(
                    "(Z5) file: sizes same, mtime changed, remote checksum not available"));
            return true;
        }
        // The local file is hashed with the algorithm of the server's checksum, otherwise the two
        // texts could not be compared.
        const QString algorithm = FileUtil::getCheckSumAlgorithm(remoteChecksum);
        const QString local = FileUtil::calculateCheckSum(algorithm, f.localFilePath(setting));
        // Without this stop, a file that could not be hashed would pass for one with changed
        // contents and lead to an upload or a conflict copy.
        if (local.isEmpty()) {
            action.setAction(A::NoAction, A::ERR_FILE_NO_LOCAL_CHECKSUM,
                QStringLiteral(
                    "(Z6) file: sizes same, mtime changed, failed to calculate local checksum"));
            return true;
        }
        f.setLocalChecksum(local);
    }
    const QString localChecksum = f.getLocal().checksum();
    // Both sizes differ from the stored one, so the stored checksum has nothing to add. Equal
    // contents mean that both sides received the same change, and only the state needs updating.
    if (both) {
        if (localChecksum == remoteChecksum) {
            action.setAction(A::UpdateSyncState, A::STATUS_TODO,
                QStringLiteral("(N2) file: local size changed, remote size changed, local "
                               "checksum equals remote checksum"));
        } else {
            action.setAction(A::BackupDownloadFile, A::STATUS_TODO,
                QStringLiteral("(B1) file: local size changed, remote size changed, local and "
                               "remote checksum differ"));
        }
        return true;
    }
    if (none) {
        if (localChecksum == remoteChecksum) {
            // Only a later server time is taken over into the file's local record; a backdated one
            // leaves that record as it was.
            if (remMtimeUpdated(f))
                f.setLocalRemoteMtime(f.getRemote().remoteMtime());
            action.setLocalChecksum(remoteChecksum);
            action.setAction(A::UpdateSyncState, A::STATUS_TODO,
                QStringLiteral("(N3) file: sizes same, mtime changed, checksums same"));
            return true;
        }
        // The stored checksum shows which side moved away from the common state: stored A, local
        // B, remote A gives the upload U4. Local and remote differ here, so they cannot both equal
        // the stored value, and one of the three branches returns. The time rules below therefore
        // serve only files without a stored checksum.
        if (!f.getLast().checksum().isEmpty()) {
            const bool locSame = locCksumUnchanged(f);
            const bool remSame = remCksumUnchanged(f);
            if (locSame && !remSame) {
                action.setAction(A::DownloadFile, A::STATUS_TODO,
                    QStringLiteral(
                        "(D4) file: sizes same, local checksum same, remote checksum changed"));
                return true;
            }
            if (!locSame && remSame) {
                action.setAction(A::UpdateRemoteFile, A::STATUS_TODO,
                    QStringLiteral(
                        "(U4) file: sizes same, local checksum changed, remote checksum same"));
                return true;
            }
            if (!locSame && !remSame) {
                action.setAction(A::BackupDownloadFile, A::STATUS_TODO,
                    QStringLiteral("(B2) file: sizes same, local checksum changed, remote "
                                   "checksum changed"));
                return true;
            }
        }
        const int lt = localTime(f);
        const int rt = remoteTime(f);
        struct TimeRule
        {
            int local;
            int remote;
            A::ActionType type;
            const char* reason;
        };
        // Three pairs have no row: 0,0 and -1,0 and 0,-1. A local time set back with an unchanged
        // remote time gives -1,0, so the stage returns false and checkAttributes falls back to Z9.
        static const TimeRule rules[] = {
            { 1, 0, A::UpdateRemoteFile,
                "(U5) file: sizes same, checksums different, remote mtime unchanged, local "
                "mtime updated" },
            { 0, 1, A::DownloadFile,
                "(D5) file: sizes same, checksums different, remote mtime updated, local mtime "
                "unchanged" },
            { 1, 1, A::BackupDownloadFile,
                "(B3) file: sizes same, checksums different, local mtime updated, remote mtime "
                "updated" },
            { 1, -1, A::BackupDownloadFile,
                "(B4) file: sizes same, checksums different, local mtime updated, remote mtime "
                "backdated" },
            { -1, 1, A::BackupDownloadFile,
                "(B5) file: sizes same, checksums different, local mtime backdated, remote "
                "mtime updated" },
            { -1, -1, A::BackupDownloadFile,
                "(B6) file: sizes same, checksums different, local mtime backdated, remote "
                "mtime backdated" },
        };
        // Rows match by equality, so localTime has to yield exactly -1, 0 or 1 here, whereas the
        // predicates above look only at its sign.
        for (const TimeRule& rule : rules) {
            if (rule.local == lt && rule.remote == rt) {
                action.setAction(rule.type, A::STATUS_TODO, QString::fromLatin1(rule.reason));
                return true;
            }
        }
        return false;
    }
    // Only files with exactly one changed size get this far. After checkSimple, the side whose
    // size held must have a moved time: local size 100 to 120 with a later time, and remote size
    // still 100 with a later time, gives B7.
    if (locMtimeUpdated(f) && remMtimeUpdated(f)) {
        action.setAction(A::BackupDownloadFile, A::STATUS_TODO,
            QStringLiteral("(B7) file: local mtime updated, remote mtime updated"));
        return true;
    }
    return false;
}

// Sizes are mentioned only when changed, times in either case, so the text is never empty. A
// result can read "local size changed, local mtime backdated, remote mtime updated".
QString buildAttributeConflictDescription(const SynchronizedFile& f)
{
    QStringList phrases;
    if (localSizeChanged(f))
        phrases << QStringLiteral("local size changed");
    if (remoteSizeChanged(f))
        phrases << QStringLiteral("remote size changed");
    const int lt = localTime(f);
    phrases << (lt == 0 ? QStringLiteral("local mtime unchanged")
            : lt > 0    ? QStringLiteral("local mtime updated")
                        : QStringLiteral("local mtime backdated"));
    const int rt = remoteTime(f);
    phrases << (rt == 0 ? QStringLiteral("remote mtime unchanged")
            : rt > 0    ? QStringLiteral("remote mtime updated")
                        : QStringLiteral("remote mtime backdated"));
    return phrases.join(QStringLiteral(", "));
}

void checkAttributes(SynchronizedFile& file, SyncAction& action, const SyncSetting& setting)
{
    if (checkMtimeValuesAvailable(file, action))
        return;
    if (checkNoChanges(file, action))
        return;
    if (checkSimple(file, action))
        return;
    if (checkBoth(file, action, setting))
        return;
    // Left for this rule are files with one changed size whose times did not both move later, and
    // files of unchanged size with differing contents, no stored checksum and a time pair that has
    // no row in checkBoth.
    action.setAction(SyncAction::BackupDownloadFile, SyncAction::ERR_FILE_ATTR_CONFLICT,
        QStringLiteral("(Z9) file attributes conflict: ")
            + buildAttributeConflictDescription(file));
}

} // namespace Attributes
