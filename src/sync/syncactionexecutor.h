#pragma once

#include "model/filesafeto.h"
#include "model/syncsetting.h"
#include "sync/localfileoperations.h"
#include "sync/syncaction.h"
#include "sync/syncrequester.h"

#include <QHash>
#include <QString>

#include <functional>

class ExcludePatterns;
class ILocalFileSystem;
class IFilesafeRI;
class ProgressInfo;
class SyncState;

// One step of the execution of a safe's plan: the checks that skip or deny an action (exclude
// list, name length, planned size and folder statuses, quota, the safe's access letters), then
// the local file operation or the server request of the action. The engine's loop walks the
// plan and does the progress, the state update and the reporting around each step.
//
// A conflict copy first forgets the stored state of its path (committed at once): should the
// download after it fail or never happen, the next run sees a new remote file to download,
// never a local deletion to carry out on the server.
//
// Lives on the engine's thread for one run; at most one request is outstanding, but for the
// transfers fetched or sent ahead of their turn (SyncRequester).
class SyncActionExecutor
{
public:
    enum class Outcome {
        Sent, // a server request is outstanding: done is called with its result
        Done,
        Failed,
    };

    using ForgetPath = std::function<void(const QString& path)>;

    // fs: the synced folder; server: the safe's server; localState, lastState, remoteState:
    // the run's scan, last-synced state and listing (the scan receives the ids of folders
    // created on the server by the state update). None is owned; all outlive the executor.
    SyncActionExecutor(ILocalFileSystem& fs, IFilesafeRI& server, const SyncSetting& setting,
        const FilesafeTO& filesafe, const SyncState& localState, const SyncState& lastState,
        const SyncState& remoteState, const ExcludePatterns& excludes, ProgressInfo& progress);

    // Whether the loop passes the action through the execution step: a problem status, or a
    // type that does something and has not been executed or requested yet.
    static bool needsExecution(const SyncAction& action);

    // Checks and carries out one action. Remote actions that finished without an outstanding
    // request (refused, skipped, denied or answered at once) fill reply. usedBytesDelta
    // receives the change of the safe's local size (deleted local files).
    Outcome execute(SyncAction& action, const SyncRequester::Done& done,
        SyncRequester::Reply& reply, qint64& usedBytesDelta);

    // An upload whose turn comes soon: sent ahead (SyncRequester::sendAhead) when its turn
    // would send it as it stands (none of the checks of execute stops it).
    void sendAhead(const SyncAction& action);

    // Stored state removal before a conflict copy.
    void setForgetPath(ForgetPath forget) { _forget = std::move(forget); }
    // The object id stored for a path (the last-synced state as written during this run).
    void setStoredIdLookup(SyncRequester::IdLookup lookup) { _storedId = std::move(lookup); }
    // A folder created on the server in this run (its new object id).
    void folderCreated(const QString& path, const QString& objectId);

    LocalFileOperations& localOperations() { return _local; }
    SyncRequester& requester() { return _requester; }

private:
    // Step checks; true when the action was skipped (reason added, flag set).
    bool check(SyncAction& action, bool& excluded);
    bool hasAccess(QChar letter) const;
    // The access letter an upload needs: c(reate) a new file, u(pdate) an existing one.
    static QChar uploadAccess(SyncAction::ActionType type);
    Outcome deny(SyncAction& action, SyncAction::ActionStatus status, const QString& message);
    Outcome dispatchLocal(SyncAction& action, qint64& usedBytesDelta);
    Outcome dispatchRemote(
        SyncAction& action, const SyncRequester::Done& done, SyncRequester::Reply& reply);
    QString folderIdOf(const QString& path) const;

    ILocalFileSystem& _fs;
    const SyncSetting& _setting;
    const FilesafeTO& _filesafe;
    const SyncState& _localState;
    const SyncState& _lastState;
    const SyncState& _remoteState;
    const ExcludePatterns& _excludes;
    ProgressInfo& _progress;
    LocalFileOperations _local;
    SyncRequester _requester;
    ForgetPath _forget;
    SyncRequester::IdLookup _storedId;
    QHash<QString, QString> _createdFolders;
};
