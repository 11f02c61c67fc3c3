/*
 * Holds one step of a sync plan, that is an object, what to do with it and how that went, and
 * defines the order in which steps run. A new action is undefined; the setters fill in safe and
 * object, setAction() decides it, checkActionSet() verifies the decision and setExecuted() records
 * the outcome. Paths are joined from the stored parts at each call. The safe's fields are shared
 * between actions and copied on write. Status texts and the deletable-name pattern are
 * process-wide, each loaded on demand behind a lock of its own.
 */
#include "sync/syncaction.h"

#include "core/fileutil.h"
#include "core/orbconfig.h"
#include "core/stringutil.h"
#include "model/syncsetting.h"
#include "sync/excludepatterns.h"
#include "sync/synchronizedfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QMutex>
#include <QMutexLocker>

int SyncAction::_idSequence = 10000;
// Temporary ids run downwards from -1, which keeps them apart from the positive ids of
// _idSequence. init() takes one, so each default construction and each clear() uses up a number.
qint64 SyncAction::_tmpIdSequence = -1;
QAtomicInt SyncAction::_instanceCount;
QMap<int, QString> SyncAction::_status2string;
QRegularExpression SyncAction::_deletablePattern;

// Ranks for operator<: folders are created before the moves and downloads that may need them, and
// deleted after moves and file deletions. The ranks must stay a gapless run from 0, because
// executionRank() uses the table's size for an unknown type: 20 entries hold 0 to 19, so an
// unknown type gets 20. Ranks 15 and 16 only order the two upload types against each other.
const QHash<int, int> SyncAction::_executionOrder = {
    { ActionUndefined, 0 },
    { NoAction, 1 },
    { UpdateSyncState, 2 },
    { RemoveSyncState, 3 },
    { Resolve, 4 },
    { CreateLocalDir, 5 },
    { CreateRemoteDir, 6 },
    { MoveRenameRemoteDir, 7 },
    { MoveRenameLocalDir, 8 },
    { MoveRenameRemoteFile, 9 },
    { MoveRenameLocalFile, 10 },
    { DeleteLocalFile, 11 },
    { DeleteRemoteFile, 12 },
    { DownloadFile, 13 },
    { UpdateLocalFile, 14 },
    { UploadFile, 15 },
    { UpdateRemoteFile, 16 },
    { DeleteLocalDir, 17 },
    { DeleteRemoteDir, 18 },
    { BackupDownloadFile, 19 },
};

namespace {

// Registered by name at start-up, so that actions and lists of them travel in queued signals.
const int syncActionTypeId = qRegisterMetaType<SyncAction>("SyncAction");
const int syncActionListTypeId = qRegisterMetaType<QList<SyncAction>>("QList<SyncAction>");

// Created at the first call, so the lock exists even for a caller that runs during static
// initialisation. It is not recursive.
QMutex& statusMapLock()
{
    static QMutex lock;
    return lock;
}

QMutex& deletableLock()
{
    static QMutex lock;
    return lock;
}

// Guarded by deletableLock() together with _deletablePattern. It is set once a list has been read,
// even when the combined expression was then rejected, so deletablePattern() tests the pattern
// text as well.
bool deletableLoaded = false;

QString clean(const QString& path)
{
    return QDir::cleanPath(path);
}

QString dropOneLeadingSlash(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

// Gives the key with its number, independent of the language. valueToKey() returns null for a
// number outside the enumeration, which then reads "UnknownEnumValue[n]". E must be declared with
// Q_ENUM.
template <typename E> QString keyForm(int value)
{
    const QMetaEnum meta = QMetaEnum::fromType<E>();
    const char* key = meta.valueToKey(value);
    return QStringLiteral("%1[%2]")
        .arg(key ? QString::fromLatin1(key) : QStringLiteral("UnknownEnumValue"))
        .arg(value);
}

QString trQ(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

QString trS(const char* text)
{
    return QCoreApplication::translate("SyncAction", text);
}

} // namespace

// The one definition of an upload, shared by getRemoteSizeDifference() and operator<. A further
// upload type left out here would count as 0 bytes of growth and sort among the ordinary steps.
bool SyncAction::isUploadType(ActionType type)
{
    return type == UploadFile || type == UpdateRemoteFile;
}

SyncAction::SyncAction()
{
    init();
}

// Shared by the constructor and clear(). Type and status start as undefined so that
// checkActionSet() can recognise an action that was never decided; -1 in _localMtimeNsPart means
// that no finer time is known.
void SyncAction::init()
{
    _id = 0;
    _actionType = ActionUndefined;
    _objectId.clear();
    _name.clear();
    _path.clear();
    _safe.reset();
    _objectType.clear();
    _localMtime = QDateTime();
    _localMtimeNsPart = -1;
    _localRacy = false;
    _remoteMtime = QDateTime();
    _remoteAccess.clear();
    _localSize = 0;
    _remoteSize = 0;
    _localChecksum.clear();
    _remoteChecksum.clear();
    _extra.reset();
    _ambiguousMatch = false;
    _status = STATUS_UNDEFINED;
    _executed = false;
    _requested = false;
    _skipped = false;
    _reasons.clear();
    _historyObjectId = 0;
    _tempId = _tmpIdSequence--;
}

// The dereference takes a private copy first when other actions share the block, so a write here
// does not reach them. Reads should not come this way, as they would allocate or copy for nothing.
SyncAction::SafeFields& SyncAction::safeForWrite()
{
    if (!_safe)
        _safe = new SafeFields;
    return *_safe;
}

// The block is allocated at the first write, so an action without a move or an outcome costs no
// memory for one.
SyncAction::MoveAndOutcome& SyncAction::extraForWrite()
{
    if (!_extra)
        _extra = new MoveAndOutcome;
    return *_extra;
}

// Leaves the status at STATUS_OK where a new action has STATUS_UNDEFINED. The type is still
// ActionUndefined, so checkActionSet() goes on treating the action as undecided.
void SyncAction::clear()
{
    init();
    _status = STATUS_OK;
}

int SyncAction::getNextId()
{
    return _idSequence++;
}

// Returns the id that the next getNextId() call will hand out, not the last one used: 10000 before
// the first call, 10001 after it.
int SyncAction::getCurrentId()
{
    return _idSequence;
}

int SyncAction::instanceCount()
{
    return _instanceCount.loadRelaxed();
}

// DownloadFile and BackupDownloadFile count as remote here, while isRemoteWriteAction() leaves
// them out.
bool SyncAction::isRemoteAction() const
{
    switch (_actionType) {
    case CreateRemoteDir:
    case DownloadFile:
    case UploadFile:
    case UpdateRemoteFile:
    case DeleteRemoteFile:
    case DeleteRemoteDir:
    case BackupDownloadFile:
    case MoveRenameRemoteDir:
    case MoveRenameRemoteFile:
        return true;
    case ActionUndefined:
    case NoAction:
    case UpdateSyncState:
    case RemoveSyncState:
    case Resolve:
    case CreateLocalDir:
    case DeleteLocalFile:
    case DeleteLocalDir:
    case MoveRenameLocalDir:
    case MoveRenameLocalFile:
        return false;
    case UpdateLocalFile:
        break;
    }
    qCritical("SyncAction::isRemoteAction: Unexpected ActionType: %s",
        qUtf8Printable(action2Name(_actionType, true)));
    return false;
}

bool SyncAction::isRemoteWriteAction() const
{
    switch (_actionType) {
    case CreateRemoteDir:
    case UploadFile:
    case UpdateRemoteFile:
    case DeleteRemoteFile:
    case DeleteRemoteDir:
    case MoveRenameRemoteDir:
    case MoveRenameRemoteFile:
        return true;
    default:
        return false;
    }
}

// Growth of the remote side in bytes if this action runs, negative when the file shrinks. A
// negative size counts as 0 before the subtraction: local 100 and remote 250 give -150, local 300
// and remote -1 give 300.
qint64 SyncAction::getRemoteSizeDifference() const
{
    if (!isUploadType(_actionType))
        return 0;
    return qMax<qint64>(_localSize, 0) - qMax<qint64>(_remoteSize, 0);
}

// An empty path must not be joined, or a top-level "a.txt" would become "/a.txt" and no longer
// equal the same object named without the slash. With the path "docs" the result is "docs/a.txt".
// operator== and operator< both compare this text.
QString SyncAction::fullPath() const
{
    if (_path.isEmpty())
        return clean(_name);
    return clean(_path + QLatin1Char('/') + _name);
}

QString SyncAction::oldFullPath() const
{
    const QString name = oldName();
    const QString path = oldPath();
    if (path.isEmpty())
        return clean(name);
    return clean(path + QLatin1Char('/') + name);
}

QString SyncAction::localPath() const
{
    return clean(localDir() + QLatin1Char('/') + _path);
}

QString SyncAction::localFullPath() const
{
    return clean(localDir() + QLatin1Char('/') + _path + QLatin1Char('/') + _name);
}

QString SyncAction::oldLocalFullPath() const
{
    return clean(localDir() + QLatin1Char('/') + oldPath() + QLatin1Char('/') + oldName());
}

QString SyncAction::remotePath() const
{
    return remotePath(_path);
}

QString SyncAction::remotePath(const QString& path) const
{
    return dropOneLeadingSlash(clean(remoteDir() + QLatin1Char('/') + path));
}

QString SyncAction::remoteFullPath() const
{
    return dropOneLeadingSlash(
        clean(remoteDir() + QLatin1Char('/') + _path + QLatin1Char('/') + _name));
}

// A path that ends up empty stands for the top folder and is shown by the safe's name alone.
// Otherwise a safe "Team" with an empty remote folder shows "Team: docs/a.txt".
QString SyncAction::displayPath() const
{
    QString p = clean(remoteFullPath());
    if (p.startsWith(QLatin1String("//")))
        p.remove(0, 1);
    if (p.isEmpty())
        return safeName();
    return safeName() + QStringLiteral(": ") + p;
}

QString SyncAction::actionName(bool keyForm) const
{
    return action2Name(_actionType, keyForm);
}

QString SyncAction::statusName(bool keyForm) const
{
    return status2Name(_status, keyForm);
}

QString SyncAction::statusDesc() const
{
    return status2Desc(_status);
}

QString SyncAction::statusUrl() const
{
    return status2Url(_status);
}

// A negative size asks for the size on disk. That look uses localFullPath(), so safe, path and
// name have to be set before. A missing file gives 0, the same as an empty one.
void SyncAction::setLocalSize(qint64 size)
{
    if (size >= 0) {
        _localSize = size;
        return;
    }
    const QFileInfo info(localFullPath());
    _localSize = info.exists() ? info.size() : 0;
}

// An invalid time asks for the file's own, under the same precondition as setLocalSize(). The
// finer part is dropped in either case, because it belonged to the previous time; setLocalStamp()
// sets both together.
void SyncAction::setLocalMtime(const QDateTime& mtime)
{
    _localMtimeNsPart = -1;
    if (mtime.isValid()) {
        _localMtime = mtime;
        return;
    }
    const QFileInfo info(localFullPath());
    _localMtime = info.exists() ? info.fileTime(QFileDevice::FileModificationTime) : QDateTime();
}

// Stores the values as given, without touching the disk, so unlike in setLocalSize() a negative
// size is kept as it is. A stamp that is not settled marks the action racy, and getFsObject()
// passes that mark on.
void SyncAction::setLocalStamp(qint64 size, qint64 mtimeMs, int mtimeNsPart, bool settled)
{
    _localSize = size;
    _localMtime = QDateTime::fromMSecsSinceEpoch(mtimeMs);
    _localMtimeNsPart = mtimeNsPart;
    _localRacy = !settled;
}

// An empty checksum makes this hash the local file, so the path fields must be set first, as for
// setLocalSize().
void SyncAction::setLocalChecksum(const QString& checksum)
{
    if (!checksum.isEmpty()) {
        _localChecksum = checksum;
        return;
    }
    _localChecksum = FileUtil::calculateCheckSum(QStringLiteral("sha256"), localFullPath());
}

void SyncAction::addReason(const QString& reason)
{
    if (_reasons.isEmpty()) {
        _reasons = reason;
        return;
    }
    // One allocation for the joined text, no temporary.
    _reasons.reserve(_reasons.size() + 1 + reason.size());
    _reasons += QLatin1Char(',');
    _reasons += reason;
}

// Type and status replace the earlier decision, while the reason is appended, so the text shows
// how the final decision came about.
void SyncAction::setAction(ActionType type, ActionStatus status, const QString& reason)
{
    _actionType = type;
    _status = status;
    addReason(reason);
}

// Executed means finished, not successful: a failed step is recorded here too, with its error
// status. An empty message or details text leaves the earlier one in place, so a second call does
// not erase an explanation by passing nothing.
void SyncAction::setExecuted(ActionStatus status, const QString& message, const QString& details)
{
    _executed = true;
    _requested = false;
    MoveAndOutcome& extra = extraForWrite();
    extra.executedAt = QDateTime::currentDateTime();
    _status = status;
    if (!message.isEmpty())
        extra.execErrorMsg = message;
    if (!details.isEmpty())
        extra.details = details;
}

void SyncAction::setFromSyncSetting(const SyncSetting& setting)
{
    // The actions of a run are made from one setting after another: they share one copy.
    thread_local QSharedDataPointer<SafeFields> last;
    // constData() reads without detaching; a non-const access would copy the block whenever
    // actions share it. The pointer is null at the first call on each thread.
    const SafeFields* fields = last.constData();
    if (!fields || fields->localDir != setting.localDir() || fields->safeId != setting.safeId()
        || fields->safeType != setting.safeType() || fields->safeName != setting.safeName()
        || fields->remoteDir != setting.remoteDir()) {
        // A new block is made rather than the old one changed, because earlier actions may still
        // refer to it. Only the latest setting is remembered: a thousand actions of setting A in a
        // row share one block, but A, B, A in turn make three.
        auto* made = new SafeFields;
        made->localDir = setting.localDir();
        made->safeId = setting.safeId();
        made->safeType = setting.safeType();
        made->safeName = setting.safeName();
        made->remoteDir = setting.remoteDir();
        last = made;
    }
    _safe = last;
}

// Only name, parent path and type are taken over; sizes, times, checksums and the object id keep
// their values.
void SyncAction::setFromFsoObject(const FsObject& object)
{
    _name = object.name();
    _path = object.parent();
    _objectType = object.type();
}

FsObject SyncAction::getFsObject() const
{
    FsObject object(_objectId, fullPath(), _localSize, _localMtime, _remoteMtime, _remoteAccess,
        _objectType, _localChecksum, QString());
    // A value below 0 means that no finer part is known, and the object then keeps its own
    // default.
    if (_localMtimeNsPart >= 0)
        object.setLocalMtimeNsPart(_localMtimeNsPart);
    if (_localRacy)
        object.setLocalRacy(true);
    return object;
}

// The base supplies the new place, the vanished object the old one: base "docs/b.txt" and vanished
// "a.txt" in "old" describe a move from "old/a.txt" to "docs/b.txt". The base itself is not
// changed.
SyncAction SyncAction::createMoveRenameAction(const SyncAction& base, ActionType type, qint64 size,
    const QString& vanishedObjectId, const QString& vanishedName, const QString& vanishedPath)
{
    SyncAction action(base);
    if (action._objectId.isEmpty())
        action._objectId = vanishedObjectId;
    // The base's remote checksum stands in when the local one was not calculated, which spares
    // reading the file here.
    if (action._localChecksum.isEmpty())
        action._localChecksum = action._remoteChecksum;
    action._actionType = type;
    action._localSize = size;
    MoveAndOutcome& extra = action.extraForWrite();
    extra.oldName = vanishedName;
    extra.oldPath = vanishedPath;
    extra.oldObjectId = vanishedObjectId;
    return action;
}

// An action whose type or status is still undefined is turned into a Resolve with an internal
// error, so that it does not pass for a decided one. Both values are replaced even if one of them
// was set.
void SyncAction::checkActionSet(const SynchronizedFile& file)
{
    if (_actionType == ActionUndefined || _status == STATUS_UNDEFINED) {
        qCritical("SyncAction::checkActionSet - %s undefined for '%s'",
            _actionType == ActionUndefined ? "Action" : "Status",
            qUtf8Printable(StringUtil::quote(fullPath())));
        setAction(Resolve, ERR_INTERNAL, QStringLiteral("(Z) internal: decision incomplete"));
    }
    // Relies on errors being numbered from ERR_START upwards; lower values, such as warnings,
    // leave here without a problem report.
    if (_status < ERR_START)
        return;
    const FsObject& last = file.getLast();
    const FsObject& local = file.getLocal();
    const FsObject& remote = file.getRemote();
    const auto iso = [](const QDateTime& t) { return t.toString(Qt::ISODate); };
    qInfo("SyncAction:checkActionSet: sync action problem: '%s' object: %s "
          "size(la/lo/re): %lld/%lld/%lld local mtime(last/current): %s/%s "
          "remote mtime(last/current): %s/%s status: %s reason:'%s'",
        qUtf8Printable(actionName(false)), qUtf8Printable(_objectType), last.size(), local.size(),
        remote.size(), qUtf8Printable(iso(last.localMtime())),
        qUtf8Printable(iso(local.localMtime())), qUtf8Printable(iso(last.remoteMtime())),
        qUtf8Printable(iso(remote.remoteMtime())), qUtf8Printable(statusName(true)),
        qUtf8Printable(_reasons));
    // The same facts as in the info line, with path and name added, which the info line leaves
    // out. The two formats have to be changed together.
    qDebug("SyncAction:checkActionSet: sync action problem: '%s' object: '%s'/'%s' %s "
           "size(la/lo/re): %lld/%lld/%lld local mtime(last/current): %s/%s "
           "remote mtime(last/current): %s/%s status: %s reason:'%s'",
        qUtf8Printable(actionName(false)), qUtf8Printable(StringUtil::quote(_path)),
        qUtf8Printable(StringUtil::quote(_name)), qUtf8Printable(_objectType), last.size(),
        local.size(), remote.size(), qUtf8Printable(iso(last.localMtime())),
        qUtf8Printable(iso(local.localMtime())), qUtf8Printable(iso(last.remoteMtime())),
        qUtf8Printable(iso(remote.remoteMtime())), qUtf8Printable(statusName(true)),
        qUtf8Printable(_reasons));
}

QString SyncAction::action2Name(ActionType type, bool keyForm)
{
    // The leading :: is needed, since the parameter of the same name hides the function template.
    if (keyForm)
        return ::keyForm<ActionType>(type);
    switch (type) {
    case ActionUndefined:
        return trS("Undefined");
    case NoAction:
    case UpdateSyncState:
    case RemoveSyncState:
        return trS("-");
    case Resolve:
        return trS("Resolve");
    case CreateLocalDir:
        return trS("Create local folder");
    case CreateRemoteDir:
        return trS("Create remote folder");
    case DownloadFile:
        return trS("Download");
    // Both types show the same word, so this text cannot be turned back into a type; the key form
    // can.
    case UploadFile:
    case UpdateRemoteFile:
        return trS("Upload");
    case DeleteLocalFile:
        return trS("Delete local file");
    case DeleteRemoteFile:
        return trS("Delete remote file");
    case DeleteLocalDir:
        return trS("Delete local folder");
    case DeleteRemoteDir:
        return trS("Delete remote folder");
    case BackupDownloadFile:
        return trS("Backup then download");
    case MoveRenameRemoteDir:
        return trS("Move remote folder");
    case MoveRenameLocalDir:
        return trS("Move local folder");
    case MoveRenameRemoteFile:
        return trS("Move remote file");
    case MoveRenameLocalFile:
        return trS("Move local file");
    case UpdateLocalFile:
        break;
    }
    return trS("Invalid [%1]").arg(int(type));
}

// Fills the map once. The texts are translated at that moment and kept, so a translator has to be
// installed before the first status name is asked for; status2Desc() translates on each call
// instead.
void SyncAction::initStatus2StringMap()
{
    QMutexLocker locker(&statusMapLock());
    // The map is filled under this lock, so a thread that finds it non-empty finds it complete.
    if (!_status2string.isEmpty())
        return;
    const QString failed = trQ("Failed");
    const QString skipped = trQ("Skipped");
    const QString attributeError = trQ("Attribute error");
    const QString notAllowed = trQ("Not allowed");
    QMap<int, QString>& m = _status2string;
    m.insert(STATUS_UNDEFINED, trQ("Undefined"));
    m.insert(STATUS_OK, trQ("Ok"));
    m.insert(STATUS_TODO, trQ("To do"));
    m.insert(STATUS_IN_PROGRESS, trQ("Syncing"));
    m.insert(WARN_START, trQ("Warning"));
    m.insert(WARN_SKIPPED, skipped);
    m.insert(WARN_EXCLUDED_BY_NAME, skipped);
    m.insert(WARN_FILE_NAME_TOO_LONG, skipped);
    m.insert(WARN_DIR_NAME_TOO_LONG, skipped);
    m.insert(WARN_PATH_TOO_LONG, skipped);
    m.insert(WARN_AUTO_RESOLVED, trQ("Resolved"));
    m.insert(WARN_FILE_NO_REMOTE_CHECKSUM, trQ("Checksum error"));
    m.insert(WARN_FILE_EMPTY, skipped);
    m.insert(WARN_POSTBOX_UPLOAD, skipped);
    m.insert(WARN_FILE_TOO_BIG, skipped);
    m.insert(ERR_START, trQ("Error"));
    m.insert(ERR_INTERNAL, trQ("Internal error"));
    m.insert(ERR_OBJECT_TYPE_MISMATCH, trQ("Type mismatch"));
    m.insert(ERR_FILE_NO_LOCAL_CHECKSUM, trQ("Checksum error"));
    m.insert(ERR_FILE_BAD_NAME, trQ("Invalid name"));
    m.insert(ERR_FOLDER_BAD_NAME, trQ("Invalid name"));
    m.insert(ERR_FILE_NO_LAST_LOCAL_MTIME, attributeError);
    m.insert(ERR_FILE_NO_LAST_REMOTE_MTIME, attributeError);
    m.insert(ERR_FILE_NO_LOCAL_MTIME, attributeError);
    m.insert(ERR_FILE_NO_REMOTE_MTIME, attributeError);
    m.insert(ERR_FILE_ATTR_CONFLICT, trQ("Attribute conflict"));
    m.insert(ERR_FILE_NAME_TOO_LONG, trQ("Name too long"));
    m.insert(ERR_DIR_NAME_TOO_LONG, trQ("Name too long"));
    m.insert(ERR_OBJECT_NOT_IN_BASE, trQ("Settings Error"));
    // These statuses share one short text; status2Desc() tells them apart.
    for (int s : { ERR_DIR_CREATE, ERR_DIR_DELETE, ERR_DIR_ALREADY_EXISTS, ERR_DIR_MISSING,
             ERR_PARENT_DIR_MISSING, ERR_REMOTE_DIR_CREATE, ERR_REMOTE_DIR_DELETE, ERR_FILE_UPLOAD,
             ERR_FILE_UPDATE_REMOTE_FILE, ERR_FILE_DOWNLOAD, ERR_FILE_DELETE, ERR_FILE_BACKUP,
             ERR_FILE_ALREADY_EXISTS, ERR_FILE_MISSING, ERR_FILE_NOT_READABLE,
             ERR_REMOTE_FILE_DELETE, ERR_LOCAL_FILE_DELETE, ERR_MOVE_RENAME_FILE, ERR_NO_MODULE,
             ERR_DEST_NOT_FOUND, ERR_REMOTE_MOVE_DENIED })
        m.insert(s, failed);
    m.insert(ERR_QUOTA_EXCEEDED, trQ("Quota exceeded"));
    for (int s : { ERR_FILE_DOWNLOAD_DENIED, ERR_FILE_UPLOAD_DENIED,
             ERR_FILE_UPDATE_REMOTE_FILE_DENIED, ERR_REMOTE_FILE_DELETE_DENIED,
             ERR_REMOTE_DIR_CREATE_DENIED, ERR_REMOTE_DIR_DELETE_DENIED })
        m.insert(s, notAllowed);
    m.insert(ERR_GET_FILESFE_OBJECTS, trQ("Error"));
    m.insert(ERR_NETWORK, trQ("Network error"));
    m.insert(ERR_GENERIC, trQ("Error"));
}

QString SyncAction::status2Name(ActionStatus status, bool keyForm)
{
    if (keyForm)
        return ::keyForm<ActionStatus>(status);
    // The lock is taken after this call, not around it: initStatus2StringMap() locks the same
    // mutex and would wait for itself.
    initStatus2StringMap();
    QMutexLocker locker(&statusMapLock());
    const auto it = _status2string.constFind(int(status));
    if (it != _status2string.constEnd())
        return it.value();
    return trQ("Error");
}

// Returns pairs rather than a map keyed by text, because several statuses share one, such as
// "Skipped". They come in ascending order of status value, the order in which QMap iterates.
QList<QPair<QString, SyncAction::ActionStatus>> SyncAction::string2Status()
{
    initStatus2StringMap();
    QMutexLocker locker(&statusMapLock());
    QList<QPair<QString, ActionStatus>> list;
    for (auto it = _status2string.constBegin(); it != _status2string.constEnd(); ++it)
        list.append(qMakePair(it.value(), ActionStatus(it.key())));
    return list;
}

QString SyncAction::status2Desc(ActionStatus status)
{
    switch (status) {
    case STATUS_UNDEFINED:
        return QStringLiteral("The syncronization status of this file or folder is undefined.");
    case STATUS_OK:
        return trQ("Synchronization of this file or folder was successful.");
    case STATUS_TODO:
        return trQ("This file or folder needs to be synchronized.");
    case STATUS_IN_PROGRESS:
        return trQ("Synchronizing...");
    case WARN_SKIPPED:
        return trQ("The file or folder will not be synchronized.");
    case WARN_EXCLUDED_BY_NAME:
        return trQ("The file or folder will not be synchronized because its name contains a "
                   "problematic character.");
    case WARN_FILE_NAME_TOO_LONG:
        return trQ("The file will not be synchronized because its name is too long. Maximum "
                   "length is %1 characters.")
            .arg(OrbConfig::maxFileNameLength());
    case WARN_DIR_NAME_TOO_LONG:
        return trQ("The folder will not be synchronized because its name is too long. Maximum "
                   "length is %1 characters.")
            .arg(OrbConfig::maxDirNameLength());
    case WARN_PATH_TOO_LONG:
        return trQ("The object will not be synchronized because it is too deep in folder "
                   "structure. Please do not use folder structures having a depth of more than "
                   "50 folders.");
    case WARN_AUTO_RESOLVED:
        return trQ("Possible conflict detected. A backup-copy of your local file marked "
                   "'conflicted copy' has been created and stored in the same folder. To "
                   "resolve the conflict, please check the two files.");
    case WARN_FILE_NO_REMOTE_CHECKSUM:
        return trQ("Failed to read the checksum of the remote file.");
    case WARN_FILE_EMPTY:
    case ERR_FILE_EMPTY:
        return trQ("File is empty and will not be synchronized.");
    case WARN_POSTBOX_UPLOAD:
        return trQ("Uploading files to the Postbox is not permitted.");
    case WARN_FILE_TOO_BIG:
    case ERR_FILE_TOO_BIG:
        // The number is a literal here, whereas the name lengths above are read from OrbConfig.
        return trQ("File is too big to synchronize. Maximum size is %1 MB.").arg(2048);
    case ERR_INTERNAL:
        return trQ("An internal error has occurred.");
    case ERR_OBJECT_TYPE_MISMATCH:
        return trQ("A file cannot be synchronized with a folder.");
    case ERR_FILE_NO_LOCAL_CHECKSUM:
        return trQ("Failed to calculate the checksum of the local file.");
    case ERR_FILE_BAD_NAME:
        return trQ("The file name is invalid. It might contain illegal characters.");
    case ERR_FOLDER_BAD_NAME:
        return trQ("The folder name is invalid. It might contain illegal characters.");
    case ERR_FILE_NO_LAST_LOCAL_MTIME:
        return trQ("Failed to read the local file's last modification time.");
    case ERR_FILE_NO_LAST_REMOTE_MTIME:
        return trQ("Failed to read the remote file's last modification time.");
    case ERR_FILE_NO_LOCAL_MTIME:
        return trQ("Failed to get the local file's modification time.");
    case ERR_FILE_NO_REMOTE_MTIME:
        return trQ("Failed to get the remote file's modification time.");
    case ERR_FILE_ATTR_CONFLICT:
        return trQ("Conflict: Cannot decide how to synchronize this file.");
    case ERR_FILE_NAME_TOO_LONG:
        return trQ("The file name is too long. Maximum length is %1 characters.")
            .arg(OrbConfig::maxFileNameLength());
    case ERR_DIR_NAME_TOO_LONG:
        return trQ("The folder name is too long. Maximum length is %1 characters.")
            .arg(OrbConfig::maxDirNameLength());
    case ERR_OBJECT_NOT_IN_BASE:
        return trQ("The file or folder is not in a sychronized folder. Please check the sync "
                   "settings.");
    case ERR_DIR_CREATE:
        return trQ("Failed to create the folder.");
    case ERR_DIR_DELETE:
        return trQ("Failed to delete the folder.");
    case ERR_DIR_ALREADY_EXISTS:
        return trQ("The folder already exists.");
    case ERR_DIR_MISSING:
        return trQ("The folder is missing.");
    case ERR_PARENT_DIR_MISSING:
        return trQ("The parent folder is missing.");
    case ERR_REMOTE_DIR_CREATE:
        return trQ("Failed to create the remote folder.");
    case ERR_REMOTE_DIR_DELETE:
        return trQ("Failed to delete the remote folder.");
    case ERR_FILE_UPLOAD:
        return trQ("Failed to upload the file.");
    case ERR_FILE_UPDATE_REMOTE_FILE:
        return trQ("Failed to update the file.");
    case ERR_FILE_DOWNLOAD:
        return trQ("Failed to download the file.");
    case ERR_FILE_DELETE:
        return trQ("Failed to delete the file.");
    case ERR_FILE_BACKUP:
        return trQ("Failed to backup the file.");
    case ERR_FILE_ALREADY_EXISTS:
        return trQ("The file already exists.");
    case ERR_FILE_MISSING:
        return trQ("The file is missing.");
    case ERR_FILE_NOT_READABLE:
        return trQ("Failed to read file.");
    case ERR_REMOTE_FILE_DELETE:
        return trQ("Failed to delete the remote file.");
    case ERR_LOCAL_FILE_DELETE:
        return trQ("Failed to delete the local file.");
    case ERR_MOVE_RENAME_FILE:
        return trQ("Failed to move the file.");
    case ERR_MOVE_RENAME_DIR:
        return trQ("Failed to move the folder.");
    case ERR_QUOTA_EXCEEDED:
        return trQ("This operation would exceed the available storage quota.");
    case ERR_NO_MODULE:
        return trQ("The remote destination filesafe does not exist.");
    case ERR_DEST_NOT_FOUND:
        return trQ("The remote destination folder does not exist.");
    case ERR_FILE_DOWNLOAD_DENIED:
        return trQ("Download the file is not allowed.");
    case ERR_FILE_UPLOAD_DENIED:
        return trQ("Upload the file is not allowed.");
    case ERR_FILE_UPDATE_REMOTE_FILE_DENIED:
        return trQ("Update the file is not allowed.");
    case ERR_REMOTE_FILE_DELETE_DENIED:
        return trQ("Delete the remote file is not allowed.");
    case ERR_REMOTE_DIR_CREATE_DENIED:
        return trQ("Create the remote folder is not allowed.");
    case ERR_REMOTE_DIR_DELETE_DENIED:
        return trQ("Delete the remote folder is not allowed.");
    case ERR_REMOTE_MOVE_DENIED:
        return trQ("A folder or file of a safe on your computer has been renamed or moved.\n"
                   "Please undo the changes or restore the original state of the safe from a "
                   "backup.");
    case ERR_GET_FILESFE_OBJECTS:
        return trQ("Failed to get file and folder list.");
    case ERR_NETWORK:
        return trQ("An network error has occurred.");
    case ERR_GENERIC:
        return trQ("An error has occurred.");
    // These have no description of their own and get the text with the number, like a value
    // outside the enumeration.
    case STATUS_TO_BE_REMOVED:
    case WARN_START:
    case ERR_START:
        break;
    }
    return trQ("Unexpected error [code: %1]").arg(int(status));
}

// An empty result means that the status has no link. The others give a placeholder run through the
// translator, not an address that can be opened as it stands.
QString SyncAction::status2Url(ActionStatus status)
{
    switch (status) {
    case WARN_EXCLUDED_BY_NAME:
    case WARN_FILE_NAME_TOO_LONG:
    case WARN_DIR_NAME_TOO_LONG:
    case WARN_PATH_TOO_LONG:
        return trS("${URL_FILE_NOT_SYNCING}");
    case ERR_QUOTA_EXCEEDED:
        return trS("${URL_QUOTA_EXCEEDED}");
    default:
        return QString();
    }
}

int SyncAction::executionRank(ActionType type)
{
    const auto it = _executionOrder.constFind(int(type));
    if (it != _executionOrder.constEnd())
        return it.value();
    // Types outside the table: after every known type (the order among them is the type's
    // value, see operator<).
    return int(_executionOrder.size());
}

// Equality looks at the path alone, while operator< starts with the type. A deletion and an upload
// of "docs/a.txt" are equal here although one sorts before the other, so neither operator can
// stand in for the other.
bool SyncAction::operator==(const SyncAction& other) const
{
    return fullPath() == other.fullPath();
}

bool SyncAction::operator<(const SyncAction& other) const
{
    // Uploads and remote updates run after every other kind of step; among themselves, and
    // among all other types, by execution rank; within one type by path (ascending, so that
    // parents come first; descending for folder deletions, so that contents go first).
    // Types outside the table (a damaged stored record) come after the known ones, ordered by
    // their values: every type has a place of its own, so the order stays a strict weak
    // ordering whatever the values.
    const bool aUpload = isUploadType(_actionType);
    const bool bUpload = isUploadType(other._actionType);
    // When just one of the two is an upload, this action comes first exactly if the other is that
    // upload. A BackupDownloadFile of rank 19 thus runs before an UploadFile of rank 15.
    if (aUpload != bUpload)
        return bUpload;
    if (_actionType != other._actionType) {
        const int aRank = executionRank(_actionType);
        const int bRank = executionRank(other._actionType);
        if (aRank != bRank)
            return aRank < bRank;
        return int(_actionType) < int(other._actionType);
    }
    const QString a = fullPath();
    const QString b = other.fullPath();
    // "docs" sorts before "docs/old", as a prefix does. Creation needs that order; deletion needs
    // the reverse, so that the inner folder is gone when the turn of "docs" comes.
    if (_actionType == DeleteLocalDir || _actionType == DeleteRemoteDir)
        return b < a;
    return a < b;
}

void SyncAction::loadDeletablePatterns()
{
    loadDeletablePatterns(ExcludePatterns::DELETABLE_RESOURCE);
}

void SyncAction::loadDeletablePatterns(const QString& resourcePath)
{
    // Held while reading and compiling, so that expression and flag change together for anyone who
    // takes the lock.
    QMutexLocker locker(&deletableLock());
    QString error;
    const QList<ExcludePatterns::Line> lines = ExcludePatterns::readLines(resourcePath, &error);
    // The previous expression and the flag stay as they are, so a failed reload does not lose a
    // list that was loaded before.
    if (!error.isEmpty()) {
        qWarning("SyncAction::loadDeletablePatterns: Failed to read deletable patterns: %s",
            qUtf8Printable(error));
        return;
    }
    QStringList kept;
    for (const ExcludePatterns::Line& line : lines) {
        // Each line is tested alone first, because a single bad line would make the joined
        // expression invalid and take the others down with it.
        const QRegularExpression test(line.text);
        if (!test.isValid()) {
            qWarning("SyncAction::loadDeletablePatterns: invalid pattern (line: %d): %s",
                line.number, qUtf8Printable(StringUtil::quote(line.text)));
            continue;
        }
        kept.append(line.text);
    }
    // Each line in a group of its own, so that an inline option of one line stays in it.
    QStringList grouped;
    // The lines "a.*" and "b" become "((?:a.*)|(?:b))". With no lines left the result is "()",
    // which, once anchored, matches only an empty name.
    for (const QString& text : kept)
        grouped.append(QStringLiteral("(?:") + text + QLatin1Char(')'));
    // The whole name: "$" would also pass one that ends in a line feed.
    QRegularExpression combined(QRegularExpression::anchoredPattern(
        QLatin1Char('(') + grouped.join(QLatin1Char('|')) + ')'));
    // Lines that are valid one by one can still clash when joined, for instance when two of them
    // define a group of the same name. The empty expression then makes deletablePattern() load
    // again at its next call.
    if (!combined.isValid()) {
        qWarning("SyncAction::loadDeletablePatterns: invalid combined deletable pattern: %s",
            qUtf8Printable(StringUtil::quote(combined.pattern())));
        combined = QRegularExpression();
    }
    _deletablePattern = combined;
    deletableLoaded = true;
    qInfo("SyncAction::loadDeletablePatterns: deletable patterns found: %lld",
        static_cast<long long>(kept.size()));
}

QRegularExpression SyncAction::deletablePattern()
{
    {
        // The inner block releases the lock before the load, which takes the same non-recursive
        // mutex. Two threads may both get past this test and load in turn; the later result then
        // replaces the earlier one.
        QMutexLocker locker(&deletableLock());
        if (deletableLoaded && !_deletablePattern.pattern().isEmpty())
            return _deletablePattern;
    }
    loadDeletablePatterns();
    QMutexLocker locker(&deletableLock());
    return _deletablePattern;
}

QString SyncAction::toString() const
{
    // The id goes in by itself, then the texts in one multi-argument call, which fills its
    // placeholders in a single pass. In a chain of single calls, a path containing "%5" would be
    // taken for a placeholder and filled with the status.
    return QStringLiteral("SyncAction[%1] %2 %3 '%4' status: %5 reasons: '%6'")
        .arg(_id)
        .arg(actionName(true), _objectType, StringUtil::quote(fullPath()), statusName(true),
            _reasons);
}
