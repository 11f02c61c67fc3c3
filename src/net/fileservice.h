#pragma once

#include "core/callback.h"
#include "crypto/downloadguard.h"
#include "model/fileidto.h"
#include "model/filesafeobjectsto.h"
#include "model/fileto.h"
#include "model/fileuploaddetailsto.h"
#include "model/nothing.h"
#include "model/safeid.h"
#include "net/apiorbri.h"

#include <QHash>
#include <QIODevice>
#include <QPointer>
#include <QJsonObject>

#include <functional>
#include <memory>

class DownloadFile;
class Request;

// The REST interface for the folders and files inside a safe: listing of a folder's tree,
// download, streamed upload, folder creation, trash, move and rename. Every call is one POST
// to "/api/gateway/..." and ends with exactly one delivery to its callback, on the thread
// that owns the service (the session's thread).
class FileService : public ApiOrbRI
{
    Q_OBJECT
public:
    using Progress = std::function<void(qint64, qint64)>;

    static const char* const TRANSPORT_IV_HEADER; // "X-Transport-IV"
    // Bytes a download reply may hold before the sink takes them.
    static constexpr qint64 DOWNLOAD_READ_BUFFER = 1024 * 1024;

    // A download reports its progress at most once per DOWNLOAD_PROGRESS_BYTES received or
    // per DOWNLOAD_PROGRESS_MS, plus its last report (all bytes received).
    static constexpr qint64 DOWNLOAD_PROGRESS_BYTES = 1024 * 1024;
    static constexpr qint64 DOWNLOAD_PROGRESS_MS = 100;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    // The progress function that passes on only the reports above; the clock is a steady
    // one when none is given.
    static Progress throttledProgress(Progress progress, Clock clock = Clock());

    explicit FileService(ISession* session, QObject* parent = nullptr);
    ~FileService() override;

    // The folders and files below folderId: every level the reply holds, folders first, each
    // group in reply order. Paths are joined here; an object whose name or parent path is
    // unsafe (RemotePathCheck) is left out with a warning.
    void getFiles(const QString& safeId, const QString& safeType, const QString& rootFolderId,
        const QString& folderId, const Callback<FilesafeObjectsTO>& callback);
    static QString joinAndNormalizePath(const QString& parentPath, const QString& name);
    // "yyyy-MM-dd HH:mm:ss" of an ISO 8601 date-time (zone dropped), else the text as it is.
    static QString listingTime(const QString& uploadDate);

    // Downloads into a unique temporary file beside localDestFilePath and moves it onto the
    // destination atomically once complete and of the expected size. Any failure leaves the
    // destination as it was and no temporary file behind. The guard says whether the final
    // rename may replace the destination; a refusal fails with EC_TRANSFER and sets
    // guard.written->refused. With the guard's placeLater a complete file is not moved: it is
    // handed over in guard.written->placement and the download succeeds. A download the server
    // refuses with a JSON envelope instead of the content fails with the code of its status
    // (refusalCode).
    void getContent(const FileIdTO& fileId, const QString& localDestFilePath, qint64 bytesExpected,
        const Callback<qint64>& callback, Progress progress = Progress(),
        const DownloadGuard& guard = DownloadGuard());
    // Fetching ahead: the download of a file of at most PREFETCH_MAX_BYTES is requested now
    // and its reply held (Request::hold) until getContent asks for the same file with the same
    // transport key; getContent then takes it as its own request and everything else (the
    // temporary file, the checks, the rename, the callback) happens as without it, only the
    // bytes are there sooner. At most PREFETCH_DEPTH replies are held at once; a hint beyond
    // that, or for a file already fetched ahead, does nothing. Nothing reaches the disk before
    // getContent. dropPrefetched() lets go of the replies nobody asked for.
    static constexpr int PREFETCH_DEPTH = 4;
    static constexpr qint64 PREFETCH_MAX_BYTES = 512 * 1024;
    static_assert(PREFETCH_MAX_BYTES + 64 <= DOWNLOAD_READ_BUFFER,
        "a held reply must fit in the reply's read buffer");
    bool prefetchContent(const FileIdTO& fileId, qint64 bytesExpected);
    void dropPrefetched();
    int prefetchedCount() const { return int(prefetched.size()); }
    // Whether the reply fetched ahead for fileId is complete (or failed) and waits.
    bool prefetchAnswered(const FileIdTO& fileId) const;

    // The temporary file of a download: "~$$<internal name>_<6 random characters>.<internal
    // name>" in the destination's folder, a name not in use yet; empty when none is free.
    static QString uniqueTemporaryPath(const QString& localDestFilePath);
    // Whether a file name is one this program gives its download temporaries (left behind by
    // a download whose process was killed); a user's own "~$" files are not.
    static bool isTemporaryName(const QString& fileName);

    // Upload of contents held in memory.
    void uploadFile(
        const QByteArray& content, const FileUploadDetailsTO& details, const Callback<FileTO>& callback);
    // Streamed upload: source (random access) must hold details.length() bytes while it is
    // sent; otherwise the upload fails with EC_TRANSFER.
    void uploadFile(std::unique_ptr<QIODevice> source, const FileUploadDetailsTO& details,
        const Callback<FileTO>& callback);
    // The upload details document; every id and the length as exact 64-bit integers.
    static QJsonObject uploadDetailsJson(const FileUploadDetailsTO& details);

    void createDir(const SafeId& safeId, const QString& rootFolderId, const QString& parentFolderId,
        const QString& name, const Callback<FilesafeObjectsTO>& callback);
    void moveFileToTrash(const QString& safeId, const QString& safeType, const QString& rootFolderId,
        const QString& fileId, const QString& trashRootFolderId, const Callback<Nothing>& callback);
    void moveFolderToTrash(const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& folderId, const QString& trashRootFolderId,
        const Callback<Nothing>& callback);
    void moveFile(const SafeId& source, qint64 sourceRootFolderId, qint64 fileId,
        const SafeId& destination, qint64 destinationRootFolderId, qint64 destinationFolderId,
        const Callback<Nothing>& callback);
    void moveFolder(const SafeId& source, qint64 sourceRootFolderId, qint64 folderId,
        const SafeId& destination, qint64 destinationRootFolderId, qint64 destinationFolderId,
        const Callback<Nothing>& callback);
    void updateFile(const SafeId& safeId, qint64 rootFolderId, qint64 fileId, const QString& name,
        const Callback<Nothing>& callback);
    void updateFolder(const SafeId& safeId, qint64 rootFolderId, qint64 folderId,
        const QString& name, const Callback<Nothing>& callback);

    // Inactivity time-out of the downloads and uploads started from now on (the seam of the
    // time-out tests); the request layer's default otherwise.
    void setTransferTimeout(int milliseconds) { transferTimeout = milliseconds; }

    // The code of a refusal the server states in a reply's "status" (or in the envelope of a
    // refused download): the server codes of the request layer (10904 not found, 10907,
    // 10909, 10910, 10911, 429), a name taken in the destination (409) as EC_SERVER_10909,
    // any other status EC_SERVER.
    static ErrorCode refusalCode(qint64 status);
    // A decimal id text as a 64-bit integer; 0 when it is not one.
    static qint64 idFromText(const QString& text);
    static QJsonObject safeObject(const SafeId& safeId);

public slots:
    void on_readyReadDownloadFile(Request* request, DownloadFile* file);
    void on_finishedDownloadFile(qint64 bytesExpected, DownloadFile* file, QString localDestFilePath,
        const Callback<qint64>& callback);

private:
    void postNothing(const QString& operation, const QJsonObject& body,
        const Callback<Nothing>& callback);
    void startUpload(const FileUploadDetailsTO& details, std::unique_ptr<QIODevice> source,
        const Callback<FileTO>& callback);

    // The getContent request of a file (its body encrypted with secret); null with the reason
    // in error when the body cannot be encrypted.
    Request* contentRequest(const FileIdTO& fileId, const QByteArray& secret, QString& error);
    // The held request of fileId, taken out of the held ones; null when there is none or it
    // was fetched with another transport key (then it is dropped).
    Request* takePrefetched(const FileIdTO& fileId, const QByteArray& secret);
    static QString prefetchKey(const FileIdTO& fileId);

    struct Prefetched
    {
        QPointer<Request> request;
        QByteArray secret;
    };
    QHash<QString, Prefetched> prefetched;
    int transferTimeout = 0;
};
