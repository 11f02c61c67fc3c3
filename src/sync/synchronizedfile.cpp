/*
 * Decides what a sync does with one path by comparing three records of it: local, stored and
 * remote. defineAction runs a chain of checks, and the first that returns true ends the decision
 * with a skip. A path that passes them goes through checkStoredContent, whose result
 * localTimeChange reads, and then decideTable, so that order must stay. Outcomes are written into
 * the SyncAction passed in; the bool only tells whether something was decided. In the logs, the
 * path itself appears in debug messages only.
 */
#include "sync/synchronizedfile.h"

#include "core/fileutil.h"
#include "core/orbconfig.h"
#include "core/stringutil.h"
#include "model/syncsetting.h"
#include "sync/attributes.h"
#include "sync/excludepatterns.h"

#include <QDir>
#include <utility>

namespace {

const char* q(const QString& text)
{
    // Only for immediate use inside one log call.
    static thread_local QByteArray buffer;
    // The buffer keeps the bytes alive after the return, but the next call on the same thread
    // replaces them. Two q() calls among the arguments of one log statement would therefore spoil
    // each other.
    buffer = StringUtil::quote(text).toUtf8();
    return buffer.constData();
}

qint64 secs(const QDateTime& t)
{
    // Invalid times count as 0, so sameSecond treats two invalid times as equal.
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// Whole seconds since the epoch equal. Equal instants are: two times of one offset compare by
// their stored milliseconds, without the mktime call each conversion of a local time costs.
bool sameSecond(const QDateTime& a, const QDateTime& b)
{
    // The second half makes fractions irrelevant: 10.2 s and 10.9 s fail a == b, yet both give 10
    // and count as the same second.
    return (a.isValid() && b.isValid() && a == b) || secs(a) == secs(b);
}

// The number of components of QDir::cleanPath(path) split at "/" with empty parts dropped,
// counted without building them. Only "." and ".." components change what cleaning gives
// (doubled and trailing separators only make empty parts); paths with them take the long way.
int cleanDepth(const QString& path)
{
    const QChar* p = path.constData();
    const qsizetype n = path.size();
    int count = 0;
    qsizetype i = 0;
    while (i < n) {
        // Separators are skipped singly, so leading, doubled and trailing ones add nothing:
        // "/a//b/" counts 2.
        if (p[i] == QLatin1Char('/')) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && p[j] != QLatin1Char('/'))
            ++j;
        // Matches exactly "." and "..", not names such as ".git". The count so far is dropped,
        // because ".." can cancel an earlier component: "a/b/../c" cleans to "a/c", depth 2. p[i +
        // 1] is read only when the component has two characters, so it stays in range.
        if (p[i] == QLatin1Char('.')
            && (j - i == 1 || (j - i == 2 && p[i + 1] == QLatin1Char('.'))))
            return int(QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
        ++count;
        i = j;
    }
    return count;
}

} // namespace

SynchronizedFile::SynchronizedFile(FsObject local, FsObject last, FsObject remote, QString path)
    : _local(std::move(local))
    , _last(std::move(last))
    , _remote(std::move(remote))
    , _path(std::move(path))
{ }

bool SynchronizedFile::allFilesEmpty() const
{
    return _local.isEmpty() && _last.isEmpty() && _remote.isEmpty();
}

// Returns 1 when the valid records share one known type, 0 when they disagree or the type is
// unknown (the action then says Resolve), and 2 when no record is valid. A local file with a
// remote directory gives two distinct types and so 0.
int SynchronizedFile::checkTypes(SyncAction& action) const
{
    // The distinct types of the present records, in the order local, last, remote.
    // (Pointers to the records' own texts: no copies.)
    const QString* types[3];
    int count = 0;
    for (const FsObject* record : { &_local, &_last, &_remote }) {
        if (!record->isValid())
            continue;
        const QString& type = record->type();
        bool seen = false;
        for (int i = 0; i < count; ++i)
            seen = seen || *types[i] == type;
        if (!seen)
            types[count++] = &type;
    }
    const auto known = [](const QString* t) {
        return *t == FsObject::fileType || *t == FsObject::directoryType;
    };

    if (count >= 2) {
        qDebug("SynchronizedFile::checkTypes: Different object types for: %s", q(_path));
        qWarning("SynchronizedFile::checkTypes: Different object types");
        // Also when one of them is a type other than "f" and "d" (a damaged stored record):
        // the records disagree, whatever the odd one says.
        action.setAction(SyncAction::Resolve, SyncAction::ERR_OBJECT_TYPE_MISMATCH,
            QStringLiteral("(Ta) object type mismatch"));
        return 0;
    }
    if (count == 1) {
        // Set before the type is checked, so the action carries the odd type even when the result
        // is an error. After a mismatch the object type is not set at all.
        action.setObjectType(*types[0]);
        if (!known(types[0])) {
            // A damaged stored row or an odd server record: reported for this path, the run
            // goes on.
            qDebug("SynchronizedFile::checkTypes: Unknown type information for: %s [1]", q(_path));
            qCritical("SynchronizedFile::checkTypes: Unknown type information");
            action.setAction(SyncAction::Resolve, SyncAction::ERR_INTERNAL,
                QStringLiteral("(Ta) unknown object type"));
            return 0;
        }
        return 1;
    }
    qDebug("SynchronizedFile::checkTypes: No status type information for: %s", q(_path));
    qCritical("SynchronizedFile::checkTypes: No status type information");
    action.setAction(SyncAction::NoAction, SyncAction::ERR_INTERNAL,
        QStringLiteral("(Ta) no object type information"));
    return 2;
}

// Builds an ExcludePatterns on each call; a caller that decides many paths can build one itself
// and use the other overload.
bool SynchronizedFile::defineAction(
    SyncAction& action, const QList<QRegularExpression>& silentPatterns, const SyncSetting& setting)
{
    return defineAction(action, ExcludePatterns(silentPatterns), setting);
}

// True means that the action is settled, a skip included; false means that no row of the table
// matched. Exclusion comes first, so an excluded path ends with STATUS_OK and never gets a depth
// or size warning.
bool SynchronizedFile::defineAction(
    SyncAction& action, const ExcludePatterns& silentPatterns, const SyncSetting& setting)
{
    if (checkPathValid(action, silentPatterns))
        return true;
    if (checkLocalBlocked(action))
        return true;
    if (checkLocalPathLength(action))
        return true;
    if (checkLocalFileSize(action))
        return true;
    if (checkRemoteFileSize(action))
        return true;
    // Placed after the skips because it may have to compute a checksum of the file on disk, and
    // before the table because rows La and Lb depend on its result.
    checkStoredContent(setting);
    return decideTable(action, setting);
}

void SynchronizedFile::checkStoredContent(const SyncSetting& setting)
{
    // Reset first, so that a repeated decision on the same object does not inherit an earlier
    // answer.
    _localContentChanged = false;
    _storedRecordSettles = false;
    // The checksum is needed only in the doubtful case: two file records with equal size and local
    // time, the stored one marked racy. In other cases size and time decide by themselves.
    if (!_last.localRacy() || !_last.isFile() || !_local.isFile() || _local.size() != _last.size()
        || _local.compareLocalMtime(_last) != 0)
        return;
    // Size and time as recorded, but the record was taken while a write could still leave
    // both so: the content tells. A record without a checksum to compare tells nothing, and
    // the file counts as changed.
    const QString& stored = _last.checksum();
    const QString algorithm = FileUtil::getCheckSumAlgorithm(stored);
    QString current;
    if (!algorithm.isEmpty() && !FileUtil::isCheckSumEmpty(stored))
        current = FileUtil::calculateCheckSum(algorithm, localFilePath(setting));
    // A checksum that could not be obtained counts as a change. When the remote file is gone, this
    // leads to row Lb, an upload, rather than to La, which would delete the local file.
    _localContentChanged = current.isEmpty() || current.compare(stored, Qt::CaseInsensitive) != 0;
    // Equal content is not enough: if the fresh local record is racy too, storing it would leave
    // the same doubt for the next comparison.
    _storedRecordSettles = !_localContentChanged && !_local.localRacy();
    qDebug("SynchronizedFile::checkStoredContent: %s since a record taken close to its time: %s",
        _localContentChanged ? "changed" : "unchanged", q(_path));
}

int SynchronizedFile::localTimeChange() const
{
    // Differing times are passed on as compared. Equal times with changed content give 1, so a
    // caller that tests for 0 sees the change although the time does not show it.
    const int change = _local.compareLocalMtime(_last);
    return change == 0 && _localContentChanged ? 1 : change;
}

// Returns true when the path is excluded, not when it is valid: as in the other checks of the
// chain, true means stop here.
bool SynchronizedFile::checkPathValid(SyncAction& action, const ExcludePatterns& patterns) const
{
    if (patterns.isPathValid(_path))
        return false;
    const QString reason = QStringLiteral("(X) skip (silent exclude)");
    action.setAction(SyncAction::NoAction, SyncAction::STATUS_OK, reason);
    qInfo("SynchronizedFile::checkPathValid: %s", qUtf8Printable(reason));
    qDebug("SynchronizedFile::checkPathValid: %s %s", qUtf8Printable(reason), q(_path));
    return true;
}

// A non-empty reason stops the path whichever side has changed, and NoAction leaves both sides as
// they are.
bool SynchronizedFile::checkLocalBlocked(SyncAction& action) const
{
    if (_localBlockedReason.isEmpty())
        return false;
    const QString reason = QStringLiteral("(S) skipped: ") + _localBlockedReason;
    action.setAction(SyncAction::NoAction, SyncAction::WARN_SKIPPED, reason);
    qInfo("SynchronizedFile::checkLocalBlocked: %s", qUtf8Printable(reason));
    qDebug("SynchronizedFile::checkLocalBlocked: %s %s", qUtf8Printable(reason), q(_path));
    return true;
}

// The stored record is asked last, so a side that still exists determines the type. With no valid
// record the text is empty, which checkLocalPathLength treats like a file.
QString SynchronizedFile::presentType() const
{
    if (_local.isValid())
        return _local.type();
    if (_remote.isValid())
        return _remote.type();
    if (_last.isValid())
        return _last.type();
    return QString();
}

bool SynchronizedFile::checkLocalPathLength(SyncAction& action) const
{
    const int depth = cleanDepth(_path);
    const QString type = presentType();
    // A directory must stay one level above the deepest allowed file, since anything inside it
    // would be too deep. With a limit of 3, "a/b/c" passes as a file but not as a directory,
    // because "a/b/c/d" would have depth 4.
    const bool tooDeep = (type == FsObject::directoryType && depth >= MAX_FOLDER_DEPTH)
        || (type != FsObject::directoryType && depth > MAX_FOLDER_DEPTH);
    if (!tooDeep)
        return false;
    const QString reason = QStringLiteral("(S) excluded due to folder depth");
    action.setAction(SyncAction::NoAction, SyncAction::WARN_PATH_TOO_LONG, reason);
    qInfo("SynchronizedFile::checkLocalPathLength: %s", qUtf8Printable(reason));
    qDebug("SynchronizedFile::checkLocalPathLength: %s %s", qUtf8Printable(reason), q(_path));
    return true;
}

// Runs before the table, so a local file of refused size is neither uploaded nor deleted, even
// when the remote side no longer has it.
bool SynchronizedFile::checkLocalFileSize(SyncAction& action) const
{
    if (!_local.isValid() || !_local.isFile())
        return false;
    if (isSizeValid(action, _path, _local, true))
        return false;
    const QString reason
        = QStringLiteral("(S) excluded due to local file size (%1)").arg(_local.size());
    // Only the reason is added, because isSizeValid has already put the action type and the
    // warning status into the action.
    action.addReason(reason);
    qInfo("SynchronizedFile::checkLocalFileSize: %s", qUtf8Printable(reason));
    qDebug("SynchronizedFile::checkLocalFileSize: %s %s", qUtf8Printable(reason), q(_path));
    return true;
}

// The counterpart for the remote record: a refused size also keeps the delete row N from being
// reached.
bool SynchronizedFile::checkRemoteFileSize(SyncAction& action) const
{
    if (!_remote.isValid() || !_remote.isFile())
        return false;
    if (isSizeValid(action, _path, _remote, false))
        return false;
    const QString reason
        = QStringLiteral("(S) excluded due to remote file size (%1)").arg(_remote.size());
    action.addReason(reason);
    qInfo("SynchronizedFile::checkRemoteFileSize: %s", qUtf8Printable(reason));
    qDebug("SynchronizedFile::checkRemoteFileSize: %s %s", qUtf8Printable(reason), q(_path));
    return true;
}

bool SynchronizedFile::isPathValid(const QString& path, const QList<QRegularExpression>& patterns)
{
    return ExcludePatterns::isPathValid(path, patterns);
}

// Tells whether a sync would carry a file seen on one side only. It reuses the checks of
// defineAction, so both follow the same limits. Directories and invalid records give false.
bool SynchronizedFile::isCarriedFile(const FsObject& record, bool isLocal,
    const ExcludePatterns& silentPatterns, const ExcludePatterns& patterns)
{
    if (!record.isValid() || !record.isFile())
        return false;
    // The record goes on its own side and the other two stay default-constructed, so the checks
    // see just this one object.
    const SynchronizedFile file(
        isLocal ? record : FsObject(), FsObject(), isLocal ? FsObject() : record, record.path());
    // Takes the statuses and reasons that the checks write; it is discarded, and only their return
    // values count.
    SyncAction probe;
    if (file.checkPathValid(probe, silentPatterns) || file.checkLocalPathLength(probe)
        || (isLocal ? file.checkLocalFileSize(probe) : file.checkRemoteFileSize(probe)))
        return false;
    // The second pattern set and the name length are tested here because the checks reused above
    // do not cover them.
    return patterns.isPathValid(record.path()) && isNameSizeValid(record.name(), record.type());
}

bool SynchronizedFile::isSizeValid(
    SyncAction& action, const QString& path, const FsObject& record, bool isLocal)
{
    // Set before the size is examined, so the type stays in the action even when the size is
    // accepted. A later setAction replaces it.
    action.setActionType(isLocal ? SyncAction::UploadFile : SyncAction::DownloadFile);
    const qint64 size = record.size();
    const char* what = nullptr;
    // Stands for negative and zero sizes alike; only the too-big branch changes it. Accepted sizes
    // run from 1 to MAX_FILE_SIZE inclusive.
    SyncAction::ActionStatus status = SyncAction::WARN_FILE_EMPTY;
    if (size < 0) {
        what = "negative";
    } else if (size == 0) {
        what = "zero";
    } else if (size > MAX_FILE_SIZE) {
        what = "too big";
        status = SyncAction::WARN_FILE_TOO_BIG;
    } else {
        return true;
    }
    action.setStatus(status);
    qInfo("SynchronizedFile::isSizeValid: invalid size (%s): %lld", what,
        static_cast<long long>(size));
    qDebug("SynchronizedFile::isSizeValid: invalid size (%s): %lld %s", what,
        static_cast<long long>(size), q(path));
    return false;
}

// Lengths are QString sizes, that is UTF-16 units, so an emoji outside the basic plane counts as
// 2. A name exactly at the limit passes, and types other than file and directory have no upper
// limit.
bool SynchronizedFile::isNameSizeValid(const QString& name, const QString& type)
{
    if (name.isEmpty())
        return false;
    if (type == FsObject::fileType && name.size() > OrbConfig::maxFileNameLength())
        return false;
    if (type == FsObject::directoryType && name.size() > OrbConfig::maxDirNameLength())
        return false;
    return true;
}

QString SynchronizedFile::localFilePath(const SyncSetting& setting) const
{
    // Adds a separator only where one is missing: "/data" and "/data/" both lead to "/data/a.txt"
    // for "a.txt". An empty base gets none, which would otherwise turn a relative path into one
    // from the root.
    QString base = setting.localDir();
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + localDiskPath();
}

// The verdict lies in the action; the return value is true whatever Attributes finds.
bool SynchronizedFile::checkAttributes(SyncAction& action, const SyncSetting& setting)
{
    Attributes::checkAttributes(*this, action, setting);
    return true;
}

// Without a stored record, an object on one side is new and is copied, never deleted. With one, an
// object missing on one side was removed there, and the removal is carried over unless the
// remaining file has changed. The letters in the reasons name the rows. False means that the type
// was neither file nor directory, and the action is left as it came in.
bool SynchronizedFile::decideTable(SyncAction& action, const SyncSetting& setting)
{
    using A = SyncAction;
    const bool hasLast = _last.isValid();
    const bool hasLocal = _local.isValid();
    const bool hasRemote = _remote.isValid();

    if (!hasLast) {
        if (hasLocal && !hasRemote) {
            if (_local.isDir()) {
                action.setAction(A::CreateRemoteDir, A::STATUS_TODO,
                    QStringLiteral("(C) initial sync: dir exists only on local side"));
                return true;
            }
            if (_local.isFile()) {
                action.setAction(A::UploadFile, A::STATUS_TODO,
                    QStringLiteral("(D) initial sync: file exists only on local side"));
                return true;
            }
            return false;
        }
        if (!hasLocal && hasRemote) {
            if (_remote.isDir()) {
                action.setAction(A::CreateLocalDir, A::STATUS_TODO,
                    QStringLiteral("(E) initial sync: dir exists only on remote side"));
                return true;
            }
            if (_remote.isFile()) {
                action.setAction(A::DownloadFile, A::STATUS_TODO,
                    QStringLiteral("(F) initial sync: file exists only on remote side"));
                return true;
            }
            return false;
        }
        if (hasLocal && hasRemote) {
            // Compared before anything else, so that below the local type speaks for both sides.
            if (_local.type() != _remote.type()) {
                action.setAction(A::Resolve, A::ERR_OBJECT_TYPE_MISMATCH,
                    QStringLiteral("(Tb) object type mismatch"));
                return true;
            }
            if (_local.isDir()) {
                action.setAction(A::UpdateSyncState, A::STATUS_TODO,
                    QStringLiteral("(G) initial sync: dir exists on both sides"));
                return true;
            }
            if (_local.isFile())
                return initialFileComparison(action, setting);
        }
        return false;
    }

    // Only the stored record is left, so there is nothing to transfer or delete; the record itself
    // is dropped.
    if (!hasLocal && !hasRemote) {
        if (_last.isFile()) {
            action.setActionType(A::RemoveSyncState);
            action.setStatus(A::STATUS_TODO);
            action.addReason(QStringLiteral("(I) sync: file does not exist on both sides"));
            return true;
        }
        if (_last.isDir()) {
            action.setActionType(A::RemoveSyncState);
            action.setStatus(A::STATUS_TODO);
            action.addReason(QStringLiteral("(J) sync: dir does not exist on both sides"));
            return true;
        }
        return false;
    }
    if (hasLocal && !hasRemote) {
        // A directory is judged by presence alone; size and time are consulted only for files.
        if (_local.isDir()) {
            action.setAction(A::DeleteLocalDir, A::STATUS_TODO,
                QStringLiteral("(K) sync: dir no longer exists on remote side"));
            return true;
        }
        if (_local.isFile()) {
            // Both must match before the local file is deleted. With 500 bytes stored, a local
            // file of 500 bytes and unchanged time goes; one of 501 bytes is uploaded again, so
            // the edit survives. localTimeChange also brings in the checksum result.
            if (_local.size() == _last.size() && localTimeChange() == 0) {
                action.setAction(A::DeleteLocalFile, A::STATUS_TODO,
                    QStringLiteral("(La) sync: file no longer exists on remote side"));
            } else {
                action.setAction(A::UploadFile, A::STATUS_TODO,
                    QStringLiteral("(Lb) sync: file no longer exists on remote side but changed on "
                                   "local side"));
            }
            return true;
        }
        return false;
    }
    if (!hasLocal && hasRemote) {
        // With no local record, the stored type is the only one the remote type can be checked
        // against.
        if (_last.type() != _remote.type()) {
            action.setAction(A::Resolve, A::ERR_OBJECT_TYPE_MISMATCH,
                QStringLiteral("(Tc) object type mismatch"));
            return true;
        }
        if (_remote.isDir()) {
            action.setAction(A::DeleteRemoteDir, A::STATUS_TODO,
                QStringLiteral("(M) sync: dir no longer exists on local side"));
            return true;
        }
        if (_remote.isFile()) {
            // Mirrors rows La/Lb: a remote version newer than the last sync is not the one the
            // user deleted locally, so it comes down again instead of going to the trash.
            if (_remote.size() == _last.size()
                && sameSecond(_remote.remoteMtime(), _last.remoteMtime())) {
                action.setAction(A::DeleteRemoteFile, A::STATUS_TODO,
                    QStringLiteral("(N) sync: file no longer exists on local side"));
            } else {
                action.setAction(A::DownloadFile, A::STATUS_TODO,
                    QStringLiteral("(Nb) sync: file no longer exists on local side but changed "
                                   "on remote side"));
            }
            return true;
        }
        return false;
    }
    // All three present.
    if (_local.type() != _remote.type()) {
        action.setAction(
            A::Resolve, A::ERR_OBJECT_TYPE_MISMATCH, QStringLiteral("(Td) object type mismatch"));
        return true;
    }
    if (_local.isDir()) {
        // Nothing is transferred when only the id differs. A stored id of 7 and a remote id of 9
        // refresh the stored state; 7 on both sides needs no action.
        if (_last.objectId() != _remote.objectId()) {
            action.setAction(A::UpdateSyncState, A::STATUS_TODO,
                QStringLiteral("(Hf) folder: object_id changed"));
        } else {
            action.setAction(
                A::NoAction, A::STATUS_OK, QStringLiteral("(O) sync: dir exists on both sides"));
        }
        return true;
    }
    if (_local.isFile()) {
        // With three file records the presence of the sides no longer decides, so the comparison
        // is left to Attributes, which gets this object and writes into the action.
        action.addReason(QStringLiteral("(Z)"));
        Attributes::checkAttributes(*this, action, setting);
        return true;
    }
    return false;
}

// Compares two files that have no stored record, cheapest test first: a checksum is computed only
// if the sizes agree, the remote checksum exists and the local one is missing or of another
// algorithm.
bool SynchronizedFile::initialFileComparison(SyncAction& action, const SyncSetting& setting)
{
    using A = SyncAction;
    // Files of different size cannot have equal content, so 100 against 120 bytes ends here
    // without reading the local file.
    if (_local.size() != _remote.size()) {
        action.setAction(A::BackupDownloadFile, A::STATUS_TODO,
            QStringLiteral("(He) initial sync: file sizes are different"));
        return true;
    }
    const QString remoteChecksum = _remote.checksum();
    if (FileUtil::isCheckSumEmpty(remoteChecksum)) {
        action.setAction(A::UpdateSyncState, A::STATUS_TODO,
            QStringLiteral("(Ha) initial sync: sizes match, but remote checksum not available: "
                           "assume equality"));
        return true;
    }
    QString localChecksum = _local.checksum();
    // Checksums are comparable only within one algorithm, so the remote one dictates which is used
    // for the local file.
    if (localChecksum.isEmpty()
        || !FileUtil::checkSumAlgorithmIsEqual(localChecksum, remoteChecksum)) {
        const QString algorithm = FileUtil::getCheckSumAlgorithm(remoteChecksum);
        localChecksum = FileUtil::calculateCheckSum(algorithm, localFilePath(setting));
        // Kept in the local record as well, so later readers of this object see the value that the
        // decision used.
        _local.setChecksum(localChecksum);
        // Stored as it came out, empty or not (an empty text must not make the action compute
        // a checksum of its own).
        if (!localChecksum.isEmpty())
            action.setLocalChecksum(localChecksum);
    }
    // Without a local checksum equality can be neither confirmed nor ruled out, so neither side is
    // touched and the error status reports the path.
    if (localChecksum.isEmpty()) {
        action.setAction(A::NoAction, A::ERR_FILE_NO_LOCAL_CHECKSUM,
            QStringLiteral("(Hb) initial sync: cannot calculate local file checksum"));
        return true;
    }
    // Equal content needs only its state recorded. Otherwise no stored record can tell which side
    // changed, and the action is the same as for different sizes.
    if (localChecksum == remoteChecksum) {
        action.setAction(A::UpdateSyncState, A::STATUS_TODO,
            QStringLiteral("(Hc) initial sync: file checksum is identical"));
    } else {
        action.setAction(A::BackupDownloadFile, A::STATUS_TODO,
            QStringLiteral("(Hd) initial sync: file checksum is different"));
    }
    return true;
}
