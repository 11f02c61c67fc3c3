#pragma once

#include "model/fsobject.h"
#include "model/isynchistoryaction.h"
#include "model/syncactionenums.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QRegularExpression>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

class SyncSetting;
class SynchronizedFile;

// One planned or executed sync step for one path of one synced safe: what is to be done (type),
// how it ended (status), why it was chosen (reasons) and the facts of the path's three views
// (local scan, last-synced state, remote listing) that the step needs. A value type: copied,
// assigned and passed by value, also across threads in queued signals (registered meta type).
//
// Ids: id counts up from 10000 (getNextId), tempId counts down from -1 (drawn at construction
// and by clear()); the counters are process-wide and only drawn on the engine's thread.
class SyncAction : public SyncActionEnums, public ISyncHistoryAction
{
    Q_GADGET

public:
    SyncAction();
    SyncAction(const SyncAction& other) = default;
    // Moves hand the texts over instead of counting references (plans are large lists).
    SyncAction(SyncAction&& other) noexcept = default;
    SyncAction& operator=(const SyncAction& other) = default;
    SyncAction& operator=(SyncAction&& other) noexcept = default;
    ~SyncAction() override = default;

    // Resets every field as the constructor does (with a new tempId), except that the status
    // becomes STATUS_OK.
    void clear();

    static int getNextId();
    static int getCurrentId();
    static int instanceCount();

    // Field accessors.
    int id() const { return _id; }
    void setId(int id) { _id = id; }
    ActionType actionType() const override { return _actionType; }
    void setActionType(ActionType type) { _actionType = type; }
    QString objectId() const { return _objectId; }
    void setObjectId(const QString& objectId) { _objectId = objectId; }
    QString name() const { return _name; }
    void setName(const QString& name) { _name = name; }
    QString path() const { return _path; }
    void setPath(const QString& path) { _path = path; }
    QString localDir() const { return _safe ? _safe->localDir : QString(); }
    void setLocalDir(const QString& localDir) { safeForWrite().localDir = localDir; }
    QString safeId() const { return _safe ? _safe->safeId : QString(); }
    void setSafeId(const QString& safeId) { safeForWrite().safeId = safeId; }
    QString safeName() const override { return _safe ? _safe->safeName : QString(); }
    void setSafeName(const QString& safeName) { safeForWrite().safeName = safeName; }
    QString safeType() const { return _safe ? _safe->safeType : QString(); }
    void setSafeType(const QString& safeType) { safeForWrite().safeType = safeType; }
    QString remoteDir() const { return _safe ? _safe->remoteDir : QString(); }
    void setRemoteDir(const QString& remoteDir) { safeForWrite().remoteDir = remoteDir; }
    QString objectType() const override { return _objectType; }
    void setObjectType(const QString& objectType) { _objectType = objectType; }
    QDateTime localMtime() const { return _localMtime; }
    // The local view's time past its millisecond and whether its record may not be trusted
    // by size and time alone (FsObject::localMtimeNsPart, FsObject::localRacy).
    int localMtimeNsPart() const { return _localMtimeNsPart; }
    bool localRacy() const { return _localRacy; }
    QDateTime remoteMtime() const { return _remoteMtime; }
    QString remoteAccess() const { return _remoteAccess; }
    void setRemoteAccess(const QString& access) { _remoteAccess = access; }
    qint64 localSize() const { return _localSize; }
    qint64 remoteSize() const { return _remoteSize; }
    QString localChecksum() const { return _localChecksum; }
    QString remoteChecksum() const { return _remoteChecksum; }
    QString oldName() const { return _extra ? _extra->oldName : QString(); }
    void setOldName(const QString& oldName) { extraForWrite().oldName = oldName; }
    QString oldPath() const { return _extra ? _extra->oldPath : QString(); }
    void setOldPath(const QString& oldPath) { extraForWrite().oldPath = oldPath; }
    QString oldObjectId() const { return _extra ? _extra->oldObjectId : QString(); }
    void setOldObjectId(const QString& oldObjectId) { extraForWrite().oldObjectId = oldObjectId; }
    bool ambiguousMatch() const { return _ambiguousMatch; }
    void setAmbiguousMatch(bool ambiguous) { _ambiguousMatch = ambiguous; }
    ActionStatus status() const override { return _status; }
    void setStatus(ActionStatus status) { _status = status; }
    bool executed() const { return _executed; }
    bool requested() const { return _requested; }
    void setRequested(bool requested) { _requested = requested; }
    bool skipped() const { return _skipped; }
    void setSkipped(bool skipped) { _skipped = skipped; }
    QDateTime executedAt() const { return _extra ? _extra->executedAt : QDateTime(); }
    QString execErrorMsg() const { return _extra ? _extra->execErrorMsg : QString(); }
    QString details() const { return _extra ? _extra->details : QString(); }
    QString reasons() const { return _reasons; }
    qint64 historyObjectId() const override { return _historyObjectId; }
    void setHistoryObjectId(qint64 id) { _historyObjectId = id; }
    qint64 tempId() const { return _tempId; }

    // Predicates.
    bool isEmpty() const { return _actionType == ActionUndefined; }
    // The types that need the server (5, 6, 8, 9, 11, 13, 14, 15, 17). A type outside the
    // enumeration, or UpdateLocalFile, is logged as critical and answers false.
    bool isRemoteAction() const;
    // The types that change the server (5, 8, 9, 11, 13, 15, 17).
    bool isRemoteWriteAction() const;
    bool statusIsOk() const { return _status < WARN_START; }
    bool statusIsWarn() const { return _status >= WARN_START && _status < ERR_START; }
    bool statusIsError() const { return _status >= ERR_START; }
    bool execOk() const { return _executed && _status == STATUS_OK; }
    // Growth of used storage an upload causes (negative when the file shrinks); 0 otherwise.
    qint64 getRemoteSizeDifference() const;

    // Paths, built from the fields on every call (cleaned: no doubled "/", no trailing "/").
    QString fullPath() const override;
    QString oldFullPath() const;
    QString localPath() const;
    QString localFullPath() const override;
    QString oldLocalFullPath() const;
    QString remotePath() const;
    QString remotePath(const QString& path) const;
    QString remoteFullPath() const;
    // The safe name, ": " and the clean remote path; the safe name alone when that is empty.
    QString displayPath() const override;

    QString actionName(bool keyForm = false) const override;
    QString statusName(bool keyForm = false) const override;
    QString statusDesc() const;
    QString statusUrl() const;

    // Setters that may consult the local file (see the implementation).
    void setLocalSize(qint64 size);
    void setRemoteSize(qint64 size) { _remoteSize = size; }
    void setLocalMtime(const QDateTime& mtime);
    // The local view as one look at the file saw it: size, time (milliseconds and the
    // nanoseconds past them, -1 when not known) and whether the look was settled
    // (FileStamp::settled).
    void setLocalStamp(qint64 size, qint64 mtimeMs, int mtimeNsPart, bool settled);
    void setRemoteMtime(const QDateTime& mtime) { _remoteMtime = mtime; }
    void setLocalChecksum(const QString& checksum);
    void setRemoteChecksum(const QString& checksum) { _remoteChecksum = checksum; }

    // Appends a decision reason, comma-joined.
    void addReason(const QString& reason);
    void setAction(ActionType type, ActionStatus status, const QString& reason);
    // Marks the step finished; an empty message or details keeps the earlier text.
    void setExecuted(ActionStatus status, const QString& message = QString(),
        const QString& details = QString());

    void setFromSyncSetting(const SyncSetting& setting);
    void setFromFsoObject(const FsObject& object);
    // The state record the state update stores for this step.
    FsObject getFsObject() const;

    // A copy of base (the side where the object appeared) turned into a move of the vanished
    // object; the caller sets the status.
    static SyncAction createMoveRenameAction(const SyncAction& base, ActionType type, qint64 size,
        const QString& vanishedObjectId, const QString& vanishedName, const QString& vanishedPath);

    // Consistency check right after the decision. An action left without type or status is an
    // internal fault: it is logged as critical and turned into Resolve / ERR_INTERNAL, so the
    // path is reported and the run goes on. Problem statuses (>= 100) are logged.
    void checkActionSet(const SynchronizedFile& file);

    // Names, texts and ordering.
    static QString action2Name(ActionType type, bool keyForm);
    // A new file or a new version sent to the server (UploadFile, UpdateRemoteFile).
    static bool isUploadType(ActionType type);
    static QString status2Name(ActionStatus status, bool keyForm);
    static void initStatus2StringMap();
    static QList<QPair<QString, ActionStatus>> string2Status();
    static QString status2Desc(ActionStatus status);
    static QString status2Url(ActionStatus status);
    // Execution rank of a type (lower runs first); types outside the table rank after all.
    static int executionRank(ActionType type);

    // Equal full paths (exact text), whatever the types.
    bool operator==(const SyncAction& other) const;
    bool operator!=(const SyncAction& other) const { return !(*this == other); }
    // The execution order: a strict weak ordering (see the implementation).
    bool operator<(const SyncAction& other) const;

    // The deletable-leftover expression (one anchored alternation of the deletable list).
    // Loaded on first use; an unreadable or invalid list leaves an empty expression.
    static void loadDeletablePatterns();
    static void loadDeletablePatterns(const QString& resourcePath);
    static QRegularExpression deletablePattern();

    QString toString() const;

private:
    friend class SyncActionFactory;

    // Counts live actions: every construction and copy adds one, every destruction removes it.
    struct InstanceCounter
    {
        InstanceCounter() noexcept { _instanceCount.ref(); }
        InstanceCounter(const InstanceCounter&) noexcept { _instanceCount.ref(); }
        InstanceCounter& operator=(const InstanceCounter&) noexcept { return *this; }
        ~InstanceCounter() { _instanceCount.deref(); }
    };

    // The fields every action of one safe has alike: the actions of a run share one copy.
    struct SafeFields : QSharedData
    {
        QString localDir;
        QString safeId;
        QString safeName;
        QString safeType;
        QString remoteDir;
    };
    // The vanished object of a move and the outcome of an executed step: most actions of a plan
    // have neither, so these fields are held apart and made on the first write (a plan holds
    // one action per path; the smaller each is, the less memory a large plan touches).
    struct MoveAndOutcome : QSharedData
    {
        QString oldName;
        QString oldPath;
        QString oldObjectId;
        QDateTime executedAt;
        QString execErrorMsg;
        QString details;
    };

    void init();
    SafeFields& safeForWrite();
    MoveAndOutcome& extraForWrite();

    InstanceCounter _counter;
    int _id;
    ActionType _actionType;
    QString _objectId;
    QString _name;
    QString _path;
    QString _objectType;
    QDateTime _localMtime;
    int _localMtimeNsPart;
    bool _localRacy;
    QDateTime _remoteMtime;
    QString _remoteAccess;
    qint64 _localSize;
    qint64 _remoteSize;
    QString _localChecksum;
    QString _remoteChecksum;
    QSharedDataPointer<SafeFields> _safe;
    QSharedDataPointer<MoveAndOutcome> _extra;
    bool _ambiguousMatch;
    ActionStatus _status;
    bool _executed;
    bool _requested;
    bool _skipped;
    QString _reasons;
    qint64 _historyObjectId;
    qint64 _tempId;

    static int _idSequence;
    static qint64 _tmpIdSequence;
    static QAtomicInt _instanceCount;
    static QMap<int, QString> _status2string;
    static const QHash<int, int> _executionOrder;
    static QRegularExpression _deletablePattern;
};

Q_DECLARE_METATYPE(SyncAction)
Q_DECLARE_METATYPE(QList<SyncAction>)
