/*
 * Translates between the text-based safe model of its callers and the typed safe and file
 * services, which do the actual requests. Calls go down with ids and types converted or checked,
 * and results come back through callbacks, converted where the two models differ. Uploads share
 * one path that differs only in how the bytes are sent, and combined moves and renames share
 * another that picks the server calls needed. Handlers that use this object after a reply hold it
 * through a QPointer, because it may be destroyed while a request is pending.
 */
#include "net/filesaferi.h"

#include "core/stringutil.h"
#include "model/isession.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

// The empty prefix leaves the base path at the gateway root. Both services are members, so they
// live exactly as long as this object and use the same session.
FilesafeRI::FilesafeRI(ISession* session, QObject* parent)
    : ApiOrbRI(QString(), session, parent)
    , m_safeService(session, nullptr)
    , m_fileService(session, nullptr)
{ }

void FilesafeRI::getFilesafes(const Callback<FilesafesTO>& callback)
{
    QPointer<FilesafeRI> self(this);
    m_safeService.getSafes([self, callback](const Result<SafesTO>& result) {
        // mapSafes() needs a live object. If this one is gone when the reply arrives, the callback
        // is not called at all.
        if (!self)
            return;
        if (!result) {
            callback(Result<FilesafesTO>::failure(result.code, result.message));
            return;
        }
        callback(Result<FilesafesTO> { EC_OK, QString(), self->mapSafes(result.value) });
    });
}

void FilesafeRI::getFilesafeObjects(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& folderId,
    const Callback<FilesafeObjectsTO>& callback)
{
    const SafeType type = safeTypeFromString(safeType);
    // The type is checked before anything is sent, so an unknown one fails within this call and
    // the callback runs before it returns.
    if (type == SafeType::Unknown) {
        qCritical().noquote() << "FilesafeRI::getFilesafeObjects: Unrecognized safe type:"
                              << safeType << "for safeId:" << safeId << "- aborting request";
        callback(Result<FilesafeObjectsTO>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Unrecognized safe type: %1").arg(safeType)));
        return;
    }
    // The type goes on as text made from the parsed value, not as the caller's own spelling.
    m_fileService.getFiles(safeId, safeTypeToString(type), rootFolderId, folderId, callback);
}

void FilesafeRI::downloadFile(const FileIdTO& fileId, const QString& localDestFilePath,
    qint64 expectedSize, const Callback<long long>& callback, Progress progress)
{
    // A default-constructed guard makes this the plain form of the guarded download.
    downloadFileGuarded(
        fileId, localDestFilePath, expectedSize, DownloadGuard(), callback, std::move(progress));
}

void FilesafeRI::downloadFileGuarded(const FileIdTO& fileId, const QString& localDestFilePath,
    qint64 expectedSize, const DownloadGuard& guard, const Callback<long long>& callback,
    Progress progress)
{
    // An unknown safe type is reported through the callback before the file service is asked, so
    // no download begins.
    if (fileId.safeId().type() == SafeType::Unknown) {
        qCritical().noquote() << "FilesafeRI::downloadFile: Cannot download file with UNKNOWN "
                                 "safe type. FileIdTO:"
                              << fileId.toString();
        callback(Result<long long>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Cannot download file: unrecognized safe type")));
        return;
    }
    m_fileService.getContent(
        fileId, localDestFilePath, expectedSize,
        [callback](const Result<qint64>& result) {
            // Code, message and value are passed on together, so a failure keeps its own code and
            // text.
            callback(Result<long long> { result.code, result.message, result.value });
        },
        std::move(progress), guard);
}

void FilesafeRI::prefetchFile(const FileIdTO& fileId, qint64 expectedSize)
{
    // There is no callback to report through, so a file with an unknown safe type is simply not
    // prefetched.
    if (fileId.safeId().type() != SafeType::Unknown)
        m_fileService.prefetchContent(fileId, expectedSize);
}

void FilesafeRI::dropPrefetched()
{
    m_fileService.dropPrefetched();
}

bool FilesafeRI::uploadFile(const QString& objectId, const QString& localPath,
    const FolderId& folder, const Callback<FilesafeObjectsTO>& callback, Progress progress)
{
    Q_UNUSED(progress); // no upload progress is reported
    // The file is held by a unique_ptr because its ownership passes to the file service, which
    // needs it after this method has returned.
    auto file = std::make_unique<QFile>(localPath);
    // Opening comes before any request is prepared. On failure the caller learns it from the
    // return value alone and must not wait for a callback.
    if (!file->open(QIODevice::ReadOnly)) {
        qWarning("FilesafeRI::uploadFile: cannot open file");
        qDebug("FilesafeRI::uploadFile: cannot open file '%s'",
            qUtf8Printable(StringUtil::quote(localPath)));
        return false;
    }
    // The size is taken once, here, and becomes the declared length of the upload.
    const qint64 length = file->size();
    // The lambda refers to the local variable file, which works only because startUpload calls
    // send before it returns. It can run just once, since it moves the file away.
    startUpload(objectId, localPath, length, folder, callback,
        [this, &file](const FileUploadDetailsTO& details, const Callback<FileTO>& done) {
            m_fileService.uploadFile(std::move(file), details, done);
        });
    return true;
}

bool FilesafeRI::uploadContent(const QString& objectId, const QString& localPath,
    const QByteArray& content, const FolderId& folder, const Callback<FilesafeObjectsTO>& callback)
{
    // The bytes come from content; localPath supplies only the file name and the log text. The
    // reference to content is valid for the same reason as in uploadFile: send runs within this
    // call.
    startUpload(objectId, localPath, content.size(), folder, callback,
        [this, &content](const FileUploadDetailsTO& details, const Callback<FileTO>& done) {
            m_fileService.uploadFile(content, details, done);
        });
    // No local step can refuse here, so the result is true and failures arrive through the
    // callback.
    return true;
}

// Common part of both uploads: it builds the details, calls send once and turns the returned file
// into a list with one object. Passing send in keeps the overwrite rule and the reply handling the
// same for streamed files and for bytes in memory.
void FilesafeRI::startUpload(const QString& objectId, const QString& localPath, qint64 length,
    const FolderId& folder, const Callback<FilesafeObjectsTO>& callback,
    const std::function<void(const FileUploadDetailsTO&, const Callback<FileTO>&)>& send)
{
    const QFileInfo info(localPath);
    qDebug("FilesafeRI::uploadFile: local source: '%s'",
        qUtf8Printable(StringUtil::quote(info.absoluteFilePath())));
    FileUploadDetailsTO details(folder, info.fileName(), length, std::nullopt);
    bool ok = false;
    // An objectId that is a decimal number names the file to overwrite: "123" sets the overwrite
    // id 123. Empty text or "12a" fails the conversion, and the details then carry no overwrite
    // id.
    const qint64 overwrite = objectId.toLongLong(&ok, 10);
    if (ok)
        details.setOverwriteId(overwrite);
    QPointer<FilesafeRI> self(this);
    send(details, [self, callback](const Result<FileTO>& result) {
        if (!self)
            return;
        if (!result) {
            callback(Result<FilesafeObjectsTO>::failure(result.code, result.message));
            return;
        }
        FilesafeObjectsTO list;
        // Callers expect the list form, so the single uploaded file is wrapped in a list.
        list.objects.append(self->mapFileToFilesafeObject(result.value));
        callback(Result<FilesafeObjectsTO> { EC_OK, QString(), list });
    });
}

void FilesafeRI::deleteFile(const QString& objectId, const QString& safeId,
    const QString& safeType, const QString& rootFolderId, const QString& trashRootFolderId,
    const Callback<Nothing>& callback)
{
    // Deleting is a move to the trash: the object's id and root folder name the source, and
    // trashRootFolderId names the target.
    m_fileService.moveFileToTrash(
        safeId, safeType, rootFolderId, objectId, trashRootFolderId, callback);
}

void FilesafeRI::deleteDir(const QString& objectId, const QString& safeId,
    const QString& safeType, const QString& rootFolderId, const QString& trashRootFolderId,
    bool hasTrash, const Callback<Nothing>& callback)
{
    Q_UNUSED(hasTrash);
    // Folders take the same route as files, through the file service's folder call.
    m_fileService.moveFolderToTrash(
        safeId, safeType, rootFolderId, objectId, trashRootFolderId, callback);
}

void FilesafeRI::createDir(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& parentFolderId, const QString& name,
    const Callback<FilesafeObjectsTO>& callback)
{
    const SafeType type = safeTypeFromString(safeType);
    if (type == SafeType::Unknown) {
        qCritical().noquote() << "FilesafeRI::createDir: Unrecognized safe type:" << safeType
                              << "for safeId:" << safeId << "- aborting request";
        callback(Result<FilesafeObjectsTO>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Unrecognized safe type: %1").arg(safeType)));
        return;
    }
    // The parsed type and the numeric form of the id make up the SafeId. The check above ensures
    // that its type is a known one.
    m_fileService.createDir(SafeId(FileService::idFromText(safeId), type), rootFolderId,
        parentFolderId, name, callback);
}

void FilesafeRI::moveRenameFile(qint64 objectId, const QString& newName, const QString& oldName,
    const QString& newParentPath, const QString& oldParentPath, qint64 destinationFolderId,
    const SafeId& safeId, qint64 rootFolderId, const Callback<Nothing>& callback)
{
    moveRename(false, objectId, newName, oldName, newParentPath, oldParentPath,
        destinationFolderId, safeId, rootFolderId, callback);
}

void FilesafeRI::moveRenameDir(qint64 objectId, const QString& newName, const QString& oldName,
    const QString& newParentPath, const QString& oldParentPath, qint64 destinationFolderId,
    const SafeId& safeId, qint64 rootFolderId, const Callback<Nothing>& callback)
{
    moveRename(true, objectId, newName, oldName, newParentPath, oldParentPath,
        destinationFolderId, safeId, rootFolderId, callback);
}

// Compares the old and new parent and name, then runs the fewest server calls that cover the
// difference. For example, "/a" to "/b" with the name unchanged is one move, "x" to "y" within
// "/a" is one rename, and both together are a move followed by a rename.
void FilesafeRI::moveRename(bool folder, qint64 objectId, const QString& newName,
    const QString& oldName, const QString& newParentPath, const QString& oldParentPath,
    qint64 destinationFolderId, const SafeId& safeId, qint64 rootFolderId,
    const Callback<Nothing>& callback)
{
    // Both comparisons are exact, so a change of case alone, "Doc" to "doc", counts as a rename.
    const bool moved = newParentPath != oldParentPath;
    const bool renamed = newName != oldName;
    // The ids and the name are captured by value because the rename may run after this method has
    // returned, when its reference parameters may be gone.
    auto rename = [this, folder, safeId, rootFolderId, objectId, newName](
                      const Callback<Nothing>& done) {
        if (folder)
            m_fileService.updateFolder(safeId, rootFolderId, objectId, newName, done);
        else
            m_fileService.updateFile(safeId, rootFolderId, objectId, newName, done);
    };
    if (!moved && !renamed) {
        qInfo(folder
                ? "FilesafeRI::moveRenameDir: no move or rename detected, succeeding immediately"
                : "FilesafeRI::moveRenameFile: no move or rename detected, succeeding immediately");
        // With nothing to do, the callback runs before this method returns, unlike the replies of
        // a server call.
        callback(Result<Nothing> { EC_OK, QString(), Nothing() });
        return;
    }
    if (!moved) {
        rename(callback);
        return;
    }
    Callback<Nothing> afterMove = callback;
    if (renamed) {
        // Moved and renamed: the new name is given once the move succeeded, so the object
        // never stays on the server under its old name while the caller records the new one.
        QPointer<FilesafeRI> self(this);
        // A failed move is passed on as it is and no rename is tried. After a successful move the
        // rename's result becomes the final one, so the caller's callback runs once for the pair.
        // A failed rename therefore leaves the object in its new folder under its old name.
        afterMove = [self, rename, callback](const Result<Nothing>& result) {
            if (!result || !self) {
                callback(result);
                return;
            }
            rename(callback);
        };
    }
    // Source and destination carry the same safe and root folder, so this moves objects within one
    // safe only.
    if (folder)
        m_fileService.moveFolder(safeId, rootFolderId, objectId, safeId, rootFolderId,
            destinationFolderId, afterMove);
    else
        m_fileService.moveFile(safeId, rootFolderId, objectId, safeId, rootFolderId,
            destinationFolderId, afterMove);
}

void FilesafeRI::moveFile(qint64 fileId, qint64 destinationFolderId, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    // As in moveRename, the safe and root folder are given twice, as source and as destination.
    m_fileService.moveFile(
        safeId, rootFolderId, fileId, safeId, rootFolderId, destinationFolderId, callback);
}

void FilesafeRI::moveDir(qint64 folderId, qint64 destinationFolderId, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    m_fileService.moveFolder(
        safeId, rootFolderId, folderId, safeId, rootFolderId, destinationFolderId, callback);
}

void FilesafeRI::renameFile(qint64 fileId, const QString& newName, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    // Only the new name is sent for change; the parent folder plays no part in a rename.
    m_fileService.updateFile(safeId, rootFolderId, fileId, newName, callback);
}

void FilesafeRI::renameDir(qint64 folderId, const QString& newName, const SafeId& safeId,
    qint64 rootFolderId, const Callback<Nothing>& callback)
{
    m_fileService.updateFolder(safeId, rootFolderId, folderId, newName, callback);
}

void FilesafeRI::abortRequests()
{
    // The signal belongs to the session, so it reaches whatever is connected to it, including
    // requests that were not started through this object. Without a session nothing happens.
    if (session)
        emit session->abort();
}

FilesafesTO FilesafeRI::mapSafes(const SafesTO& safes) const
{
    FilesafesTO result;
    for (const SafeTO& safe : safes.safes) {
        // One safe with an unknown type is left out and logged, so it does not make the whole list
        // fail.
        if (safe.safeId.type() == SafeType::Unknown) {
            qCritical().noquote() << "FilesafeRI::mapSafes: Skipping safe with unrecognized type."
                                  << "safeId:" << safe.safeId.id() << "name:" << safe.name;
            continue;
        }
        result.safes.append(mapSafe(safe));
    }
    return result;
}

FilesafeTO FilesafeRI::mapSafe(const SafeTO& safe) const
{
    FilesafeTO to;
    const SafeType type = safe.safeId.type();
    // Ids become decimal text here; getFilesafeObjects and createDir take them back in that form.
    to.safeId = QString::number(safe.safeId.id());
    if (type == SafeType::Personal)
        to.safeType = QString::fromLatin1(FilesafeTO::SAFE_TYPE_PRIVATE_NAME);
    else if (type == SafeType::Team)
        to.safeType = QString::fromLatin1(FilesafeTO::SAFE_TYPE_TEAMSAFE_NAME);
    else
        to.safeType = safeTypeToString(type);
    // A personal safe is shown as "Personal" whatever name the server gave it; other safes keep
    // their own name.
    to.safeName = type == SafeType::Personal ? toCamelCase(QStringLiteral("PERSONAL")) : safe.name;
    to.displayName = to.safeName;
    to.access = convertMemberRole(safe.memberRole);
    to.storageQuota = safe.quota.safeStorageQuota();
    to.storageUsed = safe.quota.safeStorageQuotaUsed();
    // A trash root folder id of zero or below means that the safe has no trash, though the id is
    // still passed on as text below.
    to.hasTrash = safe.trashRootFolderId > 0;
    to.rootFolderId = QString::number(safe.rootFolderId);
    to.trashRootFolderId = QString::number(safe.trashRootFolderId);
    to.roleType = 0;
    return to;
}

// Case is ignored: "viewer" and "VIEWER" both give MemberViewer. Empty or unknown text gives
// MemberOther.
FilesafeRI::MemberRole FilesafeRI::toMemberRole(const QString& role) const
{
    const QString upper = role.toUpper();
    if (upper == QLatin1String("ADMIN"))
        return MemberAdmin;
    if (upper == QLatin1String("DOWNLOADER"))
        return MemberDownloader;
    if (upper == QLatin1String("VIEWER"))
        return MemberViewer;
    return MemberOther;
}

// Viewers and downloaders both get read access "r". A role that is not recognised gets a null
// string, so it grants nothing instead of falling back to reading.
QString FilesafeRI::convertMemberRole(const QString& role) const
{
    switch (toMemberRole(role)) {
    case MemberAdmin:
        return QStringLiteral("crud");
    case MemberViewer:
    case MemberDownloader:
        return QStringLiteral("r");
    default:
        return QString();
    }
}

QString FilesafeRI::toCamelCase(const QString& text) const
{
    // The early return protects the access to the first character below, which must not be made on
    // empty text.
    if (text.isEmpty())
        return text;
    // Lowering the whole text first means only the first letter ends up in upper case: "PERSONAL"
    // gives "Personal".
    QString out = text.toLower();
    out[0] = out.at(0).toUpper();
    return out;
}

FilesafeObjectTO FilesafeRI::mapFileToFilesafeObject(const FileTO& file) const
{
    FilesafeObjectTO to;
    to.objectId = QString::number(file.fileId());
    to.path = file.path();
    to.size = file.size();
    // The text form drops milliseconds and the zone mark without converting the time:
    // "2024-03-05T10:15:30.250Z" gives "2024-03-05 10:15:30". A date that cannot be parsed gives a
    // null string and not an error.
    const QDateTime time = QDateTime::fromString(file.uploadDate(), Qt::ISODateWithMs);
    to.mtime = time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
    // Access is a fixed value here and is not derived from the member role as it is for safes.
    to.access = QStringLiteral("crud");
    to.type = QStringLiteral("f");
    return to;
}
