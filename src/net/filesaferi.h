#pragma once

#include "core/callback.h"
#include "model/fileidto.h"
#include "model/filesafeobjectsto.h"
#include "model/filesafesto.h"
#include "model/fileto.h"
#include "model/folderid.h"
#include "model/ifilesafelistsource.h"
#include "model/nothing.h"
#include "model/safeid.h"
#include "model/safesto.h"
#include "net/apiorbri.h"
#include "net/fileservice.h"
#include "net/ifilesaferi.h"
#include "net/safeservice.h"

#include <functional>

// The one server interface of the sync engine and the safe-list store: it speaks the older,
// text-based safe model (FilesafeTO, FilesafeObjectTO) and converts to and from the newer API
// of the safe and file services, checks safe types before a request is built and decides
// whether a changed object is moved or renamed on the server. The sync engine reaches it
// through IFilesafeRI.
class FilesafeRI : public ApiOrbRI, public IFilesafeListSource, public IFilesafeRI
{
    Q_OBJECT
public:
    enum MemberRole {
        MemberAdmin = 0,
        MemberViewer = 1,
        MemberDownloader = 2,
        MemberOther = 3,
    };

    using Progress = FileService::Progress;

    explicit FilesafeRI(ISession* session, QObject* parent = nullptr);

    void getFilesafes(const Callback<FilesafesTO>& callback) override;
    void getFilesafeObjects(const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& folderId,
        const Callback<FilesafeObjectsTO>& callback) override;
    void downloadFile(const FileIdTO& fileId, const QString& localDestFilePath, qint64 expectedSize,
        const Callback<long long>& callback, Progress progress = Progress()) override;
    void downloadFileGuarded(const FileIdTO& fileId, const QString& localDestFilePath,
        qint64 expectedSize, const DownloadGuard& guard, const Callback<long long>& callback,
        Progress progress = Progress()) override;
    void prefetchFile(const FileIdTO& fileId, qint64 expectedSize) override;
    void dropPrefetched() override;
    // Streams the local file; false (no callback) when it cannot be opened for reading.
    bool uploadFile(const QString& objectId, const QString& localPath, const FolderId& folder,
        const Callback<FilesafeObjectsTO>& callback, Progress progress = Progress()) override;
    bool uploadContent(const QString& objectId, const QString& localPath, const QByteArray& content,
        const FolderId& folder, const Callback<FilesafeObjectsTO>& callback) override;
    void deleteFile(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId,
        const Callback<Nothing>& callback) override;
    void deleteDir(const QString& objectId, const QString& safeId, const QString& safeType,
        const QString& rootFolderId, const QString& trashRootFolderId, bool hasTrash,
        const Callback<Nothing>& callback) override;
    void createDir(const QString& safeId, const QString& safeType, const QString& rootFolderId,
        const QString& parentFolderId, const QString& name,
        const Callback<FilesafeObjectsTO>& callback) override;
    // One move or one rename: the steps of moveRenameFile / moveRenameDir, for a caller that
    // needs to know which of them the server carried out.
    void moveFile(qint64 fileId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void moveDir(qint64 folderId, qint64 destinationFolderId, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void renameFile(qint64 fileId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    void renameDir(qint64 folderId, const QString& newName, const SafeId& safeId,
        qint64 rootFolderId, const Callback<Nothing>& callback) override;
    // Aborts every pending request of the facade's session (the abort signal of ISession).
    void abortRequests() override;
    // Parent paths differ: move (and, when the name differs too, rename after the move);
    // only the names differ: rename; neither: success at once.
    void moveRenameFile(qint64 objectId, const QString& newName, const QString& oldName,
        const QString& newParentPath, const QString& oldParentPath, qint64 destinationFolderId,
        const SafeId& safeId, qint64 rootFolderId, const Callback<Nothing>& callback);
    void moveRenameDir(qint64 objectId, const QString& newName, const QString& oldName,
        const QString& newParentPath, const QString& oldParentPath, qint64 destinationFolderId,
        const SafeId& safeId, qint64 rootFolderId, const Callback<Nothing>& callback);

    FilesafesTO mapSafes(const SafesTO& safes) const;
    FilesafeTO mapSafe(const SafeTO& safe) const;
    MemberRole toMemberRole(const QString& role) const;
    QString convertMemberRole(const QString& role) const;
    QString toCamelCase(const QString& text) const;
    FilesafeObjectTO mapFileToFilesafeObject(const FileTO& file) const;

    SafeService& safeService() { return m_safeService; }
    FileService& fileService() { return m_fileService; }

private:
    // Sends an upload of length bytes of the file at localPath through send.
    void startUpload(const QString& objectId, const QString& localPath, qint64 length,
        const FolderId& folder, const Callback<FilesafeObjectsTO>& callback,
        const std::function<void(const FileUploadDetailsTO&, const Callback<FileTO>&)>& send);
    void moveRename(bool folder, qint64 objectId, const QString& newName, const QString& oldName,
        const QString& newParentPath, const QString& oldParentPath, qint64 destinationFolderId,
        const SafeId& safeId, qint64 rootFolderId, const Callback<Nothing>& callback);

    SafeService m_safeService;
    FileService m_fileService;
};
