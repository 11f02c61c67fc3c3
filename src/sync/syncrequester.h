#pragma once

#include "core/errorcode.h"
#include "model/filesafeobjectsto.h"
#include "model/filesafeto.h"
#include "model/nothing.h"
#include "model/syncsetting.h"
#include "net/ifilesaferi.h"
#include "sync/syncaction.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class DownloadFlusher;
class DownloadPlacement;
class ILocalFileSystem;
class ProgressInfo;

// The server side of the execution of one safe's plan: for one remote action at a time
// (create remote folder, download, conflict download, upload, remote update, remote trash of a
// file or folder, remote move or rename) it builds the ids the server needs, sends the request
// through the server interface and records the result in the action: status, message, details
// (the remote path on failure), the new ids and the attributes the stored state takes.
//
// Answers: execute returns Finished when the action is done before it returns (refused without
// a request, or answered at once inside the call); then the done function is not called. It
// returns Sent when an answer is outstanding; the done function is called once when it arrives
// (from the event loop), unless the requester is gone by then. So a caller that loops over its
// actions never nests: a result that arrives inside the call comes back as the return value.
//
// What is stored as synced is what went over the wire: an upload records the size, time and
// checksum the file had right before it was sent (read without following a link), and is
// refused when the server reports another size or checksum; a download records what the sink
// wrote, and its final rename never replaces a file that appeared or changed since the scan
// (the action is then WARN_SKIPPED and the user's file stays). A request never sends a missing
// or non-numeric id as 0: it fails instead.
//
// Uploads side by side: while one upload is on its way, the next few (sendAhead) may be sent
// before their turn; each answer is kept for its own turn (execute of that action), which then
// checks and records it as if it had just arrived. Anything else goes one request at a time.
//
// Lives on the engine's thread.
class SyncRequester : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Sent,
        Finished,
    };

    struct Reply
    {
        ErrorCode code = EC_OK;
        QString message;
        // Codes 4, 6 and 10 of any request but a move: the whole run ends; the action was
        // left as it was.
        bool endsRun = false;
        // The request was aborted (a stop): the action was left as it was.
        bool aborted = false;
        // Bytes a download added to the safe's used storage.
        qint64 usedBytesAdded = 0;
        // A move whose rename then failed: the action now describes the move the server made
        // (old name, new folder) so that the stored state follows the server; the rename is
        // planned again by the next run.
        bool renamePending = false;
        // The server answered the request (a result slot ran); false when the action was
        // refused before anything was sent.
        bool answered = false;
    };

    using Done = std::function<void(SyncAction* action, const Reply& reply)>;
    // (action, bytes done, bytes total) of a download; total is the action's remote size
    // when the server does not tell it.
    using TransferProgress = std::function<void(SyncAction* action, qint64, qint64)>;
    // The object id stored for a path; empty when there is none.
    using IdLookup = std::function<QString(const QString& path)>;

    // server, fs (the synced folder): not owned, outlive the requester. setting: the synced
    // safe; filesafe: its record in the safe list (root folder id of moves, trash flag).
    SyncRequester(IFilesafeRI& server, ILocalFileSystem& fs, const SyncSetting& setting,
        const FilesafeTO& filesafe, QObject* parent = nullptr);

    // The parent folder id of an action's parent path: the last-synced record's object id.
    void setParentIdLookup(IdLookup lookup) { _parentIdOf = std::move(lookup); }
    // The id of a folder by its path (last-synced state, else local scan), for folder moves.
    void setFolderIdLookup(IdLookup lookup) { _folderIdOf = std::move(lookup); }
    // The progress record whose counters the results advance (not owned; may be null).
    void setProgressInfo(ProgressInfo* progress) { _progress = progress; }
    void setTransferProgress(TransferProgress progress) { _transferProgress = std::move(progress); }

    // Sends the request of a remote action (SyncAction::isRemoteAction) that is neither
    // executed nor requested. Finished: reply (when given) holds the outcome; Sent: done is
    // called later.
    Outcome execute(SyncAction& action, const Done& done, Reply* reply = nullptr);

    // The parent folder id of an action's parent path (the root folder id for the root).
    QString parentFolderId(const SyncAction& action) const;

    // A plain download (DownloadFile) that comes soon: its file may be fetched ahead
    // (IFilesafeRI::prefetchFile). Nothing else happens; any other action is ignored.
    void prefetch(const SyncAction& action);
    // An upload (UploadFile, UpdateRemoteFile) whose turn comes soon and that its turn would
    // send as it stands (the caller checked): sent now when at most AHEAD_DEPTH - 1 others are
    // ahead and the file holds at most AHEAD_MAX_BYTES; the file is read now, and what is
    // recorded at its turn is what was sent. Anything that stops it is left to its turn.
    void sendAhead(const SyncAction& action);
    // Whether sendAhead would send it as far as the requester's own limits go: an upload, not
    // ahead yet, room for one more, a small enough file.
    bool takesAhead(const SyncAction& action) const;
    // Lets go of the downloads fetched ahead and of the uploads sent ahead that no turn took
    // (the run ends): their answers are no longer waited for.
    void dropPrefetched();

    // Plain downloads (DownloadFile) put in place later, in batches: a download's turn writes
    // its file, not yet flushed, under a temporary name and counts it done (STATUS_OK);
    // placeDownloads must then put it in place, and give the action what was written, before
    // the action is recorded or reported. Only files of at most PLACE_LATER_MAX_BYTES: a larger one
    // is put in place in its turn, so that it is not held back while others come. Off by default:
    // each file is flushed and moved in its turn.
    void setPlaceDownloadsLater(bool later) { _placeLater = later; }
    bool placesLater(const SyncAction& action) const
    {
        return _placeLater && action.actionType() == SyncAction::DownloadFile
            && action.remoteSize() <= PLACE_LATER_MAX_BYTES;
    }
    static constexpr qint64 PLACE_LATER_MAX_BYTES = 1024 * 1024;
    // Puts the downloads of these actions that wait for it in place, together (see
    // DownloadPlacement): on disk first, then each moved as its guard allows. Answers the
    // actions whose file could not be put in place; each now holds why, as if its turn had
    // failed so (WARN_SKIPPED when the destination changed since the scan, else
    // ERR_FILE_DOWNLOAD).
    QList<SyncAction*> placeDownloads(const QList<SyncAction*>& actions);
    // Starts putting the files of these actions that wait for their places on disk in the
    // background (DownloadFlusher); answers whether any of them is not on disk yet.
    bool flushUnplaced(const QList<SyncAction*>& actions);
    // Whether placeDownloads would find the action's file on disk already: its file was put
    // on disk in the background meanwhile, or nothing waits for it.
    bool onDisk(const SyncAction& action) const;
    // The run ends: the downloads still waiting for their places (none of them is recorded)
    // are removed; so they are when the requester goes.
    void dropUnplaced();
    static constexpr int AHEAD_DEPTH = 4;
    static constexpr qint64 AHEAD_MAX_BYTES = 512 * 1024;

private:
    // The server's id of a download action's file; false when the root folder id or the
    // file's id is not a number.
    bool downloadId(const SyncAction& action, FileIdTO& id) const;
    bool requestDownloadFile(SyncAction& action);
    // A local file as the stored state takes it from one look: size, time (milliseconds and
    // the nanoseconds past them, -1 when not known), whether the look was settled
    // (FileStamp::settled) and the checksum of its bytes.
    struct LocalState
    {
        qint64 size = 0;
        qint64 mtimeMs = 0;
        int mtimeNsPart = -1;
        bool settled = false;
        QString checksum;
    };
    // Upload: what was sent, the action whose turn takes the answer (null while ahead of
    // it), and an answer that came before its turn.
    struct Upload
    {
        LocalState sent;
        SyncAction* target = nullptr;
        bool answered = false;
        bool dropped = false;
        Result<FilesafeObjectsTO> result;
    };
    bool requestUploadFile(SyncAction& action);
    // Reads the file and sends it; false when it was not sent (for its own turn the action
    // then holds why).
    bool sendUpload(const SyncAction& action, const std::shared_ptr<Upload>& upload);
    bool requestDeleteFile(SyncAction& action);
    bool requestDeleteDir(SyncAction& action);
    bool requestCreateDir(SyncAction& action);
    bool requestMoveRename(SyncAction& action, bool folder);

    void on_downloadFileFinished(SyncAction* action, const Result<long long>& result);
    // The action's local view as the stored state takes it: what a download wrote once its
    // file is in place, what an upload sent.
    static void takeLocalState(SyncAction& action, const LocalState& state);
    // A download whose file did not take its place: refused by its guard, or failed.
    void notInPlace(SyncAction& action, bool refused, const QString& message);
    void on_uploadFileFinished(
        SyncAction* action, const LocalState& sent, const Result<FilesafeObjectsTO>& result);
    void on_remoteDeleteFileFinished(SyncAction* action, const Result<Nothing>& result);
    void on_remoteDeleteDirFinished(SyncAction* action, const Result<Nothing>& result);
    void on_remoteCreateDirFinished(SyncAction* action, const Result<FilesafeObjectsTO>& result);
    void on_moveFinished(SyncAction* action, bool folder, const Result<Nothing>& result);
    void on_renameFinished(
        SyncAction* action, bool folder, bool afterMove, const Result<Nothing>& result);

    // A result that fails the whole run or was aborted: true when it was taken care of.
    bool checkErrorCode(SyncAction* action, ErrorCode code, const QString& message, bool move);
    void fail(SyncAction& action, int status, const QString& message);
    void finish(SyncAction* action, ErrorCode code, const QString& message);
    void setProgressCounter(int ProgressInfo::*counter);
    // The file's state (a link is not followed), its checksum and its absolute path under its
    // name on disk; false when it is no plain file or changed while it was read: after the
    // read, the open file and the file at the path must both be the one looked at before it,
    // with the same size and times. The file is opened once and read once; content (when
    // given) receives the bytes read when the file holds at most CONTENT_LIMIT bytes, else
    // stays null.
    bool readLocalFile(const SyncAction& action, LocalState& state, QString* diskPath = nullptr,
        QByteArray* content = nullptr) const;
    // Files up to this size are uploaded from the bytes their checksum was made of.
    static constexpr qint64 CONTENT_LIMIT = 4 * 1024 * 1024;
    // Where a download goes: the file under its name on disk, else the name in its folder
    // (reached without following a link); false when the folder cannot be reached.
    bool downloadDestination(const SyncAction& action, QString& path) const;

    IFilesafeRI& _server;
    ILocalFileSystem& _fs;
    SyncSetting _setting;
    FilesafeTO _filesafe;
    IdLookup _parentIdOf;
    IdLookup _folderIdOf;
    ProgressInfo* _progress = nullptr;
    TransferProgress _transferProgress;

    // The request outstanding and how it ends.
    Done _done;
    Reply _reply;
    bool _inExecute = false;
    bool _finishedInline = false;
    // Uploads sent ahead of their turn, by action.
    QHash<const SyncAction*, std::shared_ptr<Upload>> _ahead;
    // Move: the object and root folder ids sent.
    qint64 _moveObjectId = 0;
    qint64 _moveRootId = 0;
    // Download: what the sink wrote and whether its rename was refused.
    DownloadGuard _guard;
    bool _placeLater = false;
    // Puts the written downloads on disk while the next ones come (started with the first).
    std::shared_ptr<DownloadFlusher> _flusher;
    // Downloads written but not yet in place, with what was written (the actions take it
    // once their files are in place).
    struct Unplaced
    {
        std::shared_ptr<DownloadPlacement> placement;
        LocalState state;
        // Tells once the file is in place whether that look was settled.
        std::shared_ptr<DownloadGuard::Written> written;
    };
    QHash<const SyncAction*, Unplaced> _unplaced;
};
