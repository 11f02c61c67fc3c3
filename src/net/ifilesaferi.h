#pragma once

#include "core/callback.h"
#include "crypto/downloadguard.h"
#include "model/fileidto.h"
#include "model/filesafeobjectsto.h"
#include "model/folderid.h"
#include "model/nothing.h"
#include "model/safeid.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The server calls of the sync engine's execution: listing of a safe's tree, download, upload,
// folder creation, trash, move and rename. The engine depends on this interface only; the
// file-safe facade implements it over the REST services, the engine's tests over an in-memory
// tree.
//
// Every call answers its callback exactly once (uploadFile: not at all when it returns false),
// on the calling thread: as a rule later, from the thread's event loop; at once, inside the
// call, when the call fails before anything is sent. Ids are decimal texts or 64-bit numbers as
// the older safe model holds them.
class IFilesafeRI
{
public:
    // (bytes done, bytes total); total -1 when unknown.
    using Progress = std::function<void(qint64, qint64)>;

    virtual ~IFilesafeRI() = default;

    // The folders and files below folderId (its whole tree, folders first), paths relative to
    // the safe root without a leading "/".
    virtual void getFilesafeObjects(const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& folderId,
        const Callback<FilesafeObjectsTO>& callback)
        = 0;

    // Downloads the file into a temporary file beside localDestFilePath and moves it onto the
    // destination once it is complete and of the expected size; answers the bytes written. A
    // failure leaves the destination as it was.
    virtual void downloadFile(const FileIdTO& fileId, const QString& localDestFilePath,
        qint64 expectedSize, const Callback<long long>& callback, Progress progress = Progress())
        = 0;

    // downloadFile whose final rename follows the guard (see DownloadGuard): a refused rename
    // fails with EC_TRANSFER and sets guard.written->refused; guard.written describes the bytes
    // written when the implementation reports them (valid). With guard.placeLater an
    // implementation may leave the complete file unmoved, handed over in
    // guard.written->placement, for the caller to put in place. An implementation without
    // guarded renames downloads as downloadFile does and leaves guard.written untouched.
    virtual void downloadFileGuarded(const FileIdTO& fileId, const QString& localDestFilePath,
        qint64 expectedSize, const DownloadGuard& guard, const Callback<long long>& callback,
        Progress progress = Progress())
    {
        Q_UNUSED(guard);
        downloadFile(fileId, localDestFilePath, expectedSize, callback, std::move(progress));
    }

    // A download that will be asked for soon: an implementation may fetch it ahead (see
    // FileService::prefetchContent); a hint only, it changes nothing the download does.
    virtual void prefetchFile(const FileIdTO& fileId, qint64 expectedSize)
    {
        Q_UNUSED(fileId);
        Q_UNUSED(expectedSize);
    }
    // Lets go of whatever was fetched ahead and not asked for.
    virtual void dropPrefetched() { }

    // Uploads the local file into the folder; a decimal objectId overwrites that file. Answers
    // exactly one object, the stored file. False (and no answer) when the file cannot be
    // opened.
    virtual bool uploadFile(const QString& objectId, const QString& localPath,
        const FolderId& folder, const Callback<FilesafeObjectsTO>& callback,
        Progress progress = Progress())
        = 0;
    // uploadFile with the content already read from the local file at localPath: what is sent
    // is exactly these bytes (an edit made meanwhile is not mixed in), under the file's name.
    // An implementation that cannot send bytes uploads the file at localPath (the default).
    virtual bool uploadContent(const QString& objectId, const QString& localPath,
        const QByteArray& content, const FolderId& folder,
        const Callback<FilesafeObjectsTO>& callback)
    {
        Q_UNUSED(content);
        return uploadFile(objectId, localPath, folder, callback);
    }

    // Moves a file or a folder to the safe's trash.
    virtual void deleteFile(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId,
        const Callback<Nothing>& callback)
        = 0;
    virtual void deleteDir(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId, bool hasTrash,
        const Callback<Nothing>& callback)
        = 0;

    // Creates the folder; answers exactly one object, the new folder.
    virtual void createDir(const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& parentFolderId, const QString& name,
        const Callback<FilesafeObjectsTO>& callback)
        = 0;

    // Moves a file or folder into another folder of the same safe; its name stays.
    virtual void moveFile(qint64 fileId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback)
        = 0;
    virtual void moveDir(qint64 folderId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback)
        = 0;

    // Gives a file or folder a new name in its folder.
    virtual void renameFile(qint64 fileId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback)
        = 0;
    virtual void renameDir(qint64 folderId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback)
        = 0;

    // Every call still waiting for its answer answers with EC_ABORTED ("Aborted by user.").
    virtual void abortRequests() = 0;
};
