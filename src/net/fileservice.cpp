/*
 * Carries out the file operations of a sync client on the server: listing, download, upload,
 * folder creation, trash, move and rename, with results delivered through callbacks. Calls other
 * than downloads post a JSON body through an encrypted request, then parse the decrypted reply and
 * check its status before reporting success. A download streams the reply through a DownloadFile
 * into a temporary file, which reaches the destination only after the padding and size checks.
 * prefetchContent can send the download request early; it then waits in the prefetched table until
 * getContent takes it or it is discarded.
 */
#include "net/fileservice.h"

#include "core/jsonutil.h"
#include "core/orbconfig.h"
#include "crypto/downloadfile.h"
#include "crypto/transportencryptionservice.h"
#include "model/folderato.h"
#include "model/isession.h"
#include "model/remotepathcheck.h"
#include "net/encryptedrequest.h"
#include "net/multipartencryptedrequest.h"
#include "net/request.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>

#include <limits>
#include <utility>
#include <optional>

// Used in both directions: contentRequest sends the IV of the encrypted request body under this
// name, and on_readyReadDownloadFile reads the reply's value from it to start decryption.
const char* const FileService::TRANSPORT_IV_HEADER = "X-Transport-IV";

namespace {
const QString LIST_PATH = QStringLiteral("sync/file/v1/getFoldersAndFiles");
// Ends in a slash because operation names such as "getContent" are appended to it directly.
const QString FILE_PREFIX = QStringLiteral("tuvo/file/v1/");

// A missing key and a value of another type both give a null string, so a number 12 reads as
// empty, not as "12". Callers cannot tell these cases from an empty text.
QString text(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// Parses a decrypted reply into an object; false (with the parser's text) when it is not one.
bool parseObject(const QByteArray& bytes, QJsonObject& object, QString& parserText)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // Set on success too. Valid JSON that is not an object, such as an array, therefore fails with
    // the parser's "no error" text in the message.
    parserText = parseError.errorString();
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    // Written only on success, so after a false return the caller's object still holds what it
    // held before.
    object = doc.object();
    return true;
}

// The status check shared by the listing and the folder calls: true when it is 200. A status
// that is no whole number in the 64-bit range (a string, a fraction, 1e300) states nothing the
// server can have meant: it fails as a missing one does, and is never taken for 200.
template <typename T>
bool checkStatus(const QJsonObject& object, const Callback<T>& callback)
{
    // On false the callback has already received the failure, so the caller must simply return;
    // calling back again would report the same request twice. On true nothing has been reported
    // yet and the caller still owes the callback a result.
    bool whole = false;
    const qint64 status = JsonUtil::wholeNumber(object.value(QStringLiteral("status")), &whole);
    if (!whole) {
        callback(Result<T>::failure(
            EC_BAD_RESPONSE, QStringLiteral("Decrypted response missing numeric field 'status'")));
        return false;
    }
    if (status != 200) {
        callback(Result<T>::failure(FileService::refusalCode(status),
            QStringLiteral("Unexpected status in decrypted response: %1").arg(status)));
        return false;
    }
    return true;
}

const QString JSON_INSTEAD_OF_CONTENT
    = QStringLiteral("Server returned JSON instead of file content (possible error response)");
// The most a refused download's JSON envelope may take; a longer body is no refusal.
constexpr qint64 MAX_REFUSAL_BYTES = 64 * 1024;

// The outcome of a download that the server answered with a JSON envelope instead of the
// content: its refusal with the server's code, or a transfer failure when the body states none.
Result<qint64> downloadRefusal(const QByteArray& body)
{
    // Two envelope shapes are understood: one with a numeric "status" and a "message", and one
    // with a text "error" and a "code". For example, status 409 ends as EC_SERVER_10909 with the
    // text "Response status: code:409 message: ..." followed by the server's message.
    QJsonObject object;
    QString parserText;
    if (body.size() <= MAX_REFUSAL_BYTES && parseObject(body, object, parserText)) {
        const QJsonValue status = object.value(QStringLiteral("status"));
        // Stands for "no refusal stated". Whatever leaves it at -1, and also a stated 200, falls
        // through to the general transfer failure at the end, because a JSON body in place of the
        // content is a failure even when it claims success.
        qint64 number = -1;
        QString message;
        if (status.isDouble()) {
            // A status that is no whole number in range states no refusal.
            bool whole = false;
            const qint64 stated = JsonUtil::wholeNumber(status, &whole);
            if (whole)
                number = stated;
            message = text(object, QStringLiteral("message"));
        } else if (object.value(QStringLiteral("error")).isString()) {
            // In this shape the error text itself becomes the message. "ValidationException" gets
            // a fixed number whatever "code" says; other errors take their number from "code".
            message = text(object, QStringLiteral("error"));
            number = message == QLatin1String("ValidationException")
                ? 10901
                : JsonUtil::wholeNumber(object.value(QStringLiteral("code")));
        }
        if (number >= 0 && number != 200) {
            // Both values go into one arg() call, which replaces the markers in a single pass.
            // With two chained calls a "%2" inside an earlier value could be taken for a marker.
            return Result<qint64>::failure(FileService::refusalCode(number),
                QStringLiteral("Response status: code:%1 message: %2")
                    .arg(QString::number(number), message));
        }
    }
    return Result<qint64>::failure(
        EC_TRANSFER, QStringLiteral("Aborted: ") + JSON_INSTEAD_OF_CONTENT);
}

QString randomLetters(int count)
{
    // Letters and digits only, the same set that isTemporaryName accepts. A character added here
    // must be accepted there as well, or the names made with it are no longer recognised.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    // sizeof counts the terminating zero, hence the minus 1: the array holds 62 usable characters
    // and bounded(62) gives an index from 0 to 61.
    for (int i = 0; i < count; ++i)
        out += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))]);
    return out;
}

// The internal application name in the names of download temporaries.
QString temporaryAppName()
{
    // Falls back from the configured name to Qt's application name and then to a fixed word, so
    // the result is not empty. uniqueTemporaryPath and isTemporaryName both build on it: a
    // temporary made under one name is not recognised once this returns another.
    const OrbConfig* config = OrbConfig::instance();
    QString name = config ? config->appNameInternal() : QString();
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QStringLiteral("sync");
    return name;
}
} // namespace

FileService::FileService(ISession* session, QObject* parent)
    : ApiOrbRI(QString(), session, parent)
{ }

FileService::~FileService()
{
    // Requests still held for a getContent that did not come have to be discarded here, as the
    // table that refers to them goes away with the service.
    dropPrefetched();
}

ErrorCode FileService::refusalCode(qint64 status)
{
    // The server refuses a name that is taken in the destination folder with 409, the refusal
    // the sync engine knows by its code 26.
    if (status == 409)
        return EC_SERVER_10909;
    // Checked before the narrowing below. Without it a status of 4294967496, which is 2^32 + 200,
    // would typically shrink to 200 when cast to int and be converted as if the server had sent
    // that.
    if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max())
        return EC_SERVER;
    return Request::convertServerCode(int(status));
}

qint64 FileService::idFromText(const QString& text)
{
    bool ok = false;
    // The text must be a decimal number that fits 64 bits: "42" gives 42, while "", "12a" or a
    // number too large give 0. Callers put that 0 into the request body without a check of their
    // own, so a bad id shows up only in the server's answer.
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

// The JSON form of a safe shared by the upload, folder, trash, move and rename bodies: the id as a
// number, the type as text. getFiles builds its own, since it gets the type as text and passes it
// on unconverted.
QJsonObject FileService::safeObject(const SafeId& safeId)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), QJsonValue(safeId.id()));
    object.insert(QStringLiteral("type"), safeTypeToString(safeId.type()));
    return object;
}

// ---- listing ----

QString FileService::joinAndNormalizePath(const QString& parentPath, const QString& name)
{
    // Slashes are stripped from both ends of the parent, but those inside it and the name stay as
    // they are. "//a/b/" with "c" gives "a/b/c"; "/" with "c" gives just "c", so objects at the
    // top level carry no leading slash.
    QString parent = parentPath;
    int start = 0;
    while (start < parent.size() && parent.at(start) == QLatin1Char('/'))
        ++start;
    parent = parent.mid(start);
    while (parent.endsWith(QLatin1Char('/')))
        parent.chop(1);
    if (parent.isEmpty())
        return name;
    return parent + QLatin1Char('/') + name;
}

QString FileService::listingTime(const QString& uploadDate)
{
    // Tries the form with milliseconds first, then plain ISO. A text that neither accepts, the
    // empty one included, is returned unchanged rather than dropped.
    QDateTime time = QDateTime::fromString(uploadDate, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(uploadDate, Qt::ISODate);
    if (!time.isValid())
        return uploadDate;
    // Only the layout changes, with no shift between time zones: "2024-05-01T10:20:30.123Z"
    // becomes "2024-05-01 10:20:30". The milliseconds and the zone mark are lost.
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Answers through the callback with one flat list, folders first and then files. The reply
// handlers capture only the callback and not the service, so they must not be made to use members
// without a check that the service still exists.
void FileService::getFiles(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& folderId,
    const Callback<FilesafeObjectsTO>& callback)
{
    qInfo("FileService::getFiles: started getFiles");
    QJsonObject safe;
    safe.insert(QStringLiteral("id"), QJsonValue(idFromText(safeId)));
    safe.insert(QStringLiteral("type"), safeType);
    QJsonObject body;
    body.insert(QStringLiteral("safeId"), safe);
    body.insert(QStringLiteral("rootFolderId"), QJsonValue(idFromText(rootFolderId)));
    body.insert(QStringLiteral("folderId"), QJsonValue(idFromText(folderId)));

    auto* request = new EncryptedRequest(session, this);
    // No pointer to the request is kept here, so its release at the end is left to the request
    // itself.
    request->setReleaseWhenDone(true);
    request->post(
        getBasePath() + LIST_PATH, QJsonDocument(body),
        [callback](const QByteArray& bytes) {
            QJsonObject object;
            QString parserText;
            if (!parseObject(bytes, object, parserText)) {
                callback(Result<FilesafeObjectsTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("FileService::getFiles: Invalid decrypted JSON: ")
                        + parserText));
                return;
            }
            if (!checkStatus(object, callback))
                return;
            // A reply without its payload is no empty folder: taken for one, it would make
            // the sync engine remove every local copy of the safe.
            if (!object.value(QStringLiteral("data")).isObject()) {
                callback(Result<FilesafeObjectsTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Decrypted response missing object field 'data'")));
                return;
            }
            const QJsonObject data = object.value(QStringLiteral("data")).toObject();
            const QJsonArray folders = data.value(QStringLiteral("folders")).toArray();
            const QJsonArray files = data.value(QStringLiteral("files")).toArray();
            FilesafeObjectsTO list;
            for (const QJsonValue& element : folders) {
                const QJsonObject folder = element.toObject();
                const QString parentPath = text(folder, QStringLiteral("parentPath"));
                const QString name = text(folder, QStringLiteral("name"));
                // Tested on the server's raw values, before joinAndNormalizePath strips any
                // slashes. A refused entry is left out and the listing goes on, so the result can
                // be shorter than the server's list without the call failing.
                if (!RemotePathCheck::acceptObject("FileService::getFiles", parentPath, name))
                    continue;
                // mtime and checksum are not set for folders; consumers must expect their defaults
                // in records of type "d".
                FilesafeObjectTO record;
                record.objectId = QString::number(
                    JsonUtil::wholeNumber(folder.value(QStringLiteral("folderId"))));
                record.path = joinAndNormalizePath(parentPath, name);
                record.size = 0;
                record.access = QStringLiteral("crud");
                record.type = QStringLiteral("d");
                list.objects.append(record);
            }
            for (const QJsonValue& element : files) {
                const QJsonObject file = element.toObject();
                // For a file, "path" names the containing folder, as "parentPath" does for a
                // folder. The name still has to be joined to it.
                const QString parentPath = text(file, QStringLiteral("path"));
                const QString name = text(file, QStringLiteral("name"));
                if (!RemotePathCheck::acceptObject("FileService::getFiles", parentPath, name))
                    continue;
                FilesafeObjectTO record;
                record.objectId
                    = QString::number(JsonUtil::wholeNumber(file.value(QStringLiteral("fileId"))));
                record.path = joinAndNormalizePath(parentPath, name);
                record.size = JsonUtil::wholeNumber(file.value(QStringLiteral("size")));
                record.mtime = listingTime(text(file, QStringLiteral("uploadDate")));
                record.access = QStringLiteral("crud");
                record.type = QStringLiteral("f");
                record.checksum = text(file, QStringLiteral("checksum"));
                list.objects.append(record);
            }
            // Counts the accepted records, not the entries in the reply.
            qInfo("FileService::getFiles: received %lld objects",
                static_cast<long long>(list.objects.size()));
            callback(Result<FilesafeObjectsTO> { EC_OK, QString(), list });
        },
        [callback](ErrorCode code, const QString& message) {
            qWarning().noquote() << "FileService::getFiles: error:" << int(code) << message;
            callback(Result<FilesafeObjectsTO>::failure(code, message));
        });
}

// ---- download ----

QString FileService::uniqueTemporaryPath(const QString& localDestFilePath)
{
    // Only finds a free name and does not create the file; DownloadFile gets the path afterwards.
    // The pattern carries a six-letter placeholder, which each attempt fills with fresh random
    // characters.
    const QString pattern = DownloadFile::temporaryPathFor(localDestFilePath, temporaryAppName());
    const int marker = pattern.lastIndexOf(QStringLiteral("_XXXXXX."));
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString candidate = pattern;
        // Skips the underscore and replaces exactly the six X's. With the marker at index 10, the
        // characters 11 to 16 change and the dot at 17 stays.
        if (marker >= 0)
            candidate.replace(marker + 1, 6, randomLetters(6));
        const QFileInfo info(candidate);
        // exists() follows symbolic links and reports false for one whose target is missing. The
        // second test keeps such a link from passing as a free name.
        if (!info.exists() && !info.isSymLink())
            return candidate;
    }
    // Empty after 100 names that were all taken; getContent reports this as a transfer failure.
    return QString();
}

bool FileService::isTemporaryName(const QString& fileName)
{
    // Builds the pattern for a dummy destination, since only the file name is compared and the
    // folder plays no part.
    const QString pattern
        = QFileInfo(DownloadFile::temporaryPathFor(QStringLiteral("/x"), temporaryAppName()))
              .fileName();
    const int marker = pattern.lastIndexOf(QStringLiteral("_XXXXXX."));
    // With the marker at index 5, the first 6 characters must match up to the underscore, 6 to 11
    // are the random part, and the rest from 12 on must match, dot included. The size is compared
    // first, which also keeps the at(i) calls below within the name.
    if (marker < 0 || fileName.size() != pattern.size()
        || !fileName.startsWith(pattern.left(marker + 1))
        || !fileName.endsWith(pattern.mid(marker + 7)))
        return false;
    for (int i = marker + 1; i < marker + 7; ++i) {
        const QChar c = fileName.at(i);
        // isLetterOrNumber also accepts letters and digits outside ASCII, which randomLetters does
        // not produce, hence the limit of 127.
        if (c.unicode() > 127 || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

// Wraps a progress function so that it is called only after enough new bytes or enough time, plus
// once at completion. The clock can be passed in, which lets a caller control the time; without
// one a timer started here is used.
FileService::Progress FileService::throttledProgress(Progress progress, Clock clock)
{
    if (!clock) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        clock = [timer]() { return timer->elapsed(); };
    }
    struct Last
    {
        qint64 bytes = 0;
        qint64 ms = 0;
        bool finalSent = false;
    };
    // Held by shared pointer because the returned function can be copied: the copies then share
    // one throttle state instead of each counting for itself.
    auto last = std::make_shared<Last>();
    // The interval starts when the wrapper is made, so the first report too has to wait for one of
    // the limits unless it is the final one.
    last->ms = clock();
    return [progress = std::move(progress), clock = std::move(clock), last](
               qint64 done, qint64 total) {
        const qint64 now = clock();
        // A negative total means the size is not known, and such a download is not seen as
        // complete here. A total of 0 with 0 bytes done counts as complete.
        const bool complete = total >= 0 && done >= total;
        // Completion passes whatever the limits say, so the last step is not swallowed, but only
        // once: a second call with done at or above total is dropped.
        if (complete) {
            if (last->finalSent)
                return;
            last->finalSent = true;
        } else if (done - last->bytes < DOWNLOAD_PROGRESS_BYTES
            && now - last->ms < DOWNLOAD_PROGRESS_MS) {
            return;
        }
        // The baseline moves only when a report goes out. Withheld steps therefore add up: many
        // small ones reach the byte limit together.
        last->bytes = done;
        last->ms = now;
        progress(done, total);
    };
}

QString FileService::prefetchKey(const FileIdTO& fileId)
{
    // The slashes keep neighbouring numbers apart. Type 1, safe 23, root folder 4 and file 5 give
    // "1/23/4/5", which cannot be confused with "12/3/4/5" for type 12 and safe 3.
    const SafeId safe = fileId.safeId();
    return QStringLiteral("%1/%2/%3/%4")
        .arg(int(safe.type()))
        .arg(safe.id())
        .arg(fileId.rootFolderId())
        .arg(fileId.fileId());
}

// Builds the request without sending it, so that prefetchContent can hold it and getContent can
// attach its handlers first. Returns null with the error text set when encryption fails. The
// caller must decrypt the reply with this same secret.
Request* FileService::contentRequest(
    const FileIdTO& fileId, const QByteArray& secret, QString& error)
{
    TransportEncryptionService::Encrypted encrypted;
    const QByteArray payload = QJsonDocument(fileId.toJsonObject()).toJson(QJsonDocument::Compact);
    if (!TransportEncryptionService::encrypt(payload, secret, encrypted, error))
        return nullptr;
    QJsonObject body;
    body.insert(QStringLiteral("data"), QString::fromLatin1(encrypted.data.toBase64()));
    body.insert(QStringLiteral("iv"), QString::fromLatin1(encrypted.iv.toBase64()));
    Request* request = Request::post(getBasePath() + FILE_PREFIX + QStringLiteral("getContent"),
        QJsonDocument(body));
    QMap<QByteArray, QByteArray> headers;
    headers.insert("Accept", "application/octet-stream, application/json, */*");
    // The same IV travels twice, in the body's "iv" field and in this header, base64 in both.
    headers.insert(TRANSPORT_IV_HEADER, encrypted.iv.toBase64());
    request->setRawHeaders(headers);
    // Limits how much of the reply is buffered unread, so a large file does not pile up in memory
    // when writing is slower than the network.
    request->setReadBufferSize(DOWNLOAD_READ_BUFFER);
    // A value of 0 or less leaves the request's own time-out in place.
    if (transferTimeout > 0)
        request->setTimeout(transferTimeout);
    return request;
}

// False means that nothing was sent: no session, a size outside 0 to PREFETCH_MAX_BYTES, a full
// table, a file already held, or failed encryption. It needs no handling as an error, since
// getContent sends its own request when none is held.
bool FileService::prefetchContent(const FileIdTO& fileId, qint64 bytesExpected)
{
    if (!session || bytesExpected < 0 || bytesExpected > PREFETCH_MAX_BYTES
        || prefetched.size() >= PREFETCH_DEPTH)
        return false;
    const QString key = prefetchKey(fileId);
    if (prefetched.contains(key))
        return false;
    const QByteArray secret = session->getSharedSecret();
    QString error;
    Request* request = contentRequest(fileId, secret, error);
    if (!request)
        return false;
    // Must come before executeInner: no handlers are attached yet, so an answer that arrived
    // without the hold would have nobody to receive it.
    request->hold();
    // The secret is stored alongside because the session's may change before getContent runs;
    // takePrefetched compares the two.
    prefetched.insert(key, Prefetched { request, secret });
    request->executeInner(session);
    return true;
}

bool FileService::prefetchAnswered(const FileIdTO& fileId) const
{
    // False both when nothing is held for the file and when the held request is still waiting for
    // its answer or no longer exists.
    const auto found = prefetched.constFind(prefetchKey(fileId));
    return found != prefetched.constEnd() && found->request && found->request->heldAnswered();
}

Request* FileService::takePrefetched(const FileIdTO& fileId, const QByteArray& secret)
{
    const auto found = prefetched.constFind(prefetchKey(fileId));
    if (found == prefetched.constEnd())
        return nullptr;
    // Copied before erase(), which invalidates the iterator. The entry leaves the table whatever
    // the outcome, so a held request is handed out at most once and its place is free for another
    // prefetch.
    const Prefetched held = found.value();
    prefetched.erase(found);
    // A request sent under another secret is useless here: getContent sets up the sink with the
    // current secret, which would not decrypt that reply. It is discarded, and null tells
    // getContent to send a new one.
    if (held.request && held.secret == secret)
        return held.request.data();
    if (held.request)
        held.request->discard();
    return nullptr;
}

void FileService::dropPrefetched()
{
    // The member is emptied before the first discard(). Should a discard lead back into this
    // service, it finds an empty table and cannot disturb the loop.
    const QHash<QString, Prefetched> held = std::exchange(prefetched, {});
    for (const Prefetched& entry : held) {
        if (entry.request)
            entry.request->discard();
    }
}

void FileService::getContent(const FileIdTO& fileId, const QString& localDestFilePath,
    qint64 bytesExpected, const Callback<qint64>& callback, Progress progress,
    const DownloadGuard& guard)
{
    // Chosen before the prefetched request is taken, so when no name is free that request stays in
    // the table for a later attempt. This failure and a failed encryption call the callback before
    // getContent returns.
    const QString temporary = uniqueTemporaryPath(localDestFilePath);
    if (temporary.isEmpty()) {
        qWarning("FileService::getContent: no free temporary file name");
        callback(Result<qint64>::failure(EC_TRANSFER, QStringLiteral("Could not rename file.")));
        return;
    }
    const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
    Request* request = takePrefetched(fileId, secret);
    // Remembered now because request is filled in below when nothing was held; at the end this
    // decides between release() and executeInner().
    const bool fetchedAhead = request != nullptr;
    if (!request) {
        QString error;
        request = contentRequest(fileId, secret, error);
        if (!request) {
            qWarning().noquote() << "FileService::getContent: encryption failed:" << error;
            callback(Result<qint64>::failure(EC_BAD_RESPONSE, error));
            return;
        }
    }

    // The sink belongs to the request, so it goes (removing its temporary file) even when
    // this service is gone before the request ends.
    QPointer<DownloadFile> sink(new DownloadFile(temporary, secret));
    sink->setParent(request);
    sink->setGuard(guard);
    // A download stays alive while its bytes flow, with or without a caller's progress: a
    // progress function makes the request restart its time-out on progress.
    request->setDownloadProgressCallback(
        progress ? throttledProgress(std::move(progress)) : [](qint64, qint64) {});
    // A refused download comes as a JSON envelope instead of the content: its body is kept
    // (bounded) so that the server's code reaches the caller.
    auto refusal = std::make_shared<std::optional<QByteArray>>();
    // True means the reply is a refusal and its bytes must not reach the sink. The first call
    // decides by the content type, and only while the sink has not started; once the optional is
    // filled, later calls go on collecting. A filled optional with an empty body is still a
    // refusal, which a bare byte array could not express.
    const auto readRefusal = [request, sink, refusal]() {
        if (!refusal->has_value()) {
            if (!sink || sink->isStarted()
                || !request->rawHeader("Content-Type").contains("application/json"))
                return false;
            refusal->emplace();
        }
        QByteArray& body = **refusal;
        for (;;) {
            // Asks for one byte beyond the limit so that an oversized body can be told from one
            // that just fits. With 65000 bytes collected and a limit of 65536 it asks for at most
            // 537, and reaching 65537 stops the request.
            const QByteArray chunk = request->getContent(MAX_REFUSAL_BYTES + 1 - body.size());
            if (chunk.isEmpty())
                break;
            body += chunk;
            if (body.size() > MAX_REFUSAL_BYTES) {
                request->stop(EC_TRANSFER, JSON_INSTEAD_OF_CONTENT);
                break;
            }
        }
        return true;
    };
    // The ready-read function is a plain callback without a context object, so Qt does not
    // disconnect it when the service goes. This pointer makes that case visible.
    QPointer<FileService> self(this);
    request->setReadyReadCallback([self, request, sink, readRefusal]() {
        if (self && sink && !readRefusal())
            self->on_readyReadDownloadFile(request, sink.data());
    });
    // With this service as context, Qt drops the connection when the service is destroyed, and the
    // caller's callback is then not called. The direct connection runs the handler inside the
    // signal, while the request and the sink it owns still exist.
    connect(
        request, &Request::success, this,
        [this, request, sink, bytesExpected, localDestFilePath, callback, readRefusal, refusal]() {
            // Asked again at the end to collect what is left in the reply, and to recognise a
            // refusal for which no ready-read call came.
            if (readRefusal()) {
                delete sink.data(); // removes the temporary file
                const Result<qint64> refused = downloadRefusal(refusal->value());
                qWarning().noquote()
                    << "FileService::getContent: download refused:" << int(refused.code)
                    << refused.message;
                callback(refused);
                return;
            }
            // Has to come before on_finishedDownloadFile: finishing with bytes still unread would
            // cut off the end of the ciphertext.
            if (sink)
                on_readyReadDownloadFile(request, sink.data()); // bytes left in the reply
            on_finishedDownloadFile(bytesExpected, sink.data(), localDestFilePath, callback);
        },
        Qt::DirectConnection);
    connect(
        request, &Request::error, this,
        [sink, callback](ErrorCode code, const QString& message) {
            qWarning().noquote() << "FileService::getContent: Request::error code:" << int(code)
                                 << message;
            delete sink.data(); // removes the temporary file
            callback(Result<qint64>::failure(code, message));
        },
        Qt::DirectConnection);
    // Comes last on purpose. A held request may already have its answer, so release() can deliver
    // it at once, and the callbacks and connections above must be in place by then.
    if (fetchedAhead)
        request->release();
    else
        request->executeInner(session);
}

// Moves what the reply holds at this moment into the sink. It runs on ready-read and once more on
// success, so it has to cope with being called when there is nothing to read. Failures go through
// request->stop() and not through a return value.
void FileService::on_readyReadDownloadFile(Request* request, DownloadFile* file)
{
    if (!request || !file)
        return;
    if (!file->isStarted()) {
        const QByteArray contentType = request->rawHeader("Content-Type");
        if (contentType.contains("application/json")) {
            request->stop(EC_TRANSFER,
                QStringLiteral(
                    "Server returned JSON instead of file content (possible error response)"));
            return;
        }
        // Read before start() so that a call without data leaves the sink unstarted, and the next
        // call begins here again. The chunk is then passed to update() separately, as the loop
        // below reads only what follows it.
        const QByteArray chunk = request->getContent(DOWNLOAD_READ_BUFFER);
        if (chunk.isEmpty())
            return; // nothing yet: start with the first bytes
        // Decryption uses the IV from the reply's header, not the one contentRequest made for the
        // request body.
        if (!file->start(request->rawHeader(TRANSPORT_IV_HEADER))) {
            request->stop(EC_TRANSFER, QStringLiteral("Unable to initiate download file decryption"));
            return;
        }
        if (!file->update(chunk)) {
            request->stop(EC_TRANSFER, QStringLiteral("Unable to decrypt download file."));
            return;
        }
    }
    // Bounded pieces: a reply that holds much more than one piece never becomes one large
    // ciphertext copy plus one large plaintext copy.
    for (;;) {
        const QByteArray chunk = request->getContent(DOWNLOAD_READ_BUFFER);
        if (chunk.isEmpty())
            return;
        if (!file->update(chunk)) {
            request->stop(EC_TRANSFER, QStringLiteral("Unable to decrypt download file."));
            return;
        }
    }
}

void FileService::on_finishedDownloadFile(qint64 bytesExpected, DownloadFile* file,
    QString localDestFilePath, const Callback<qint64>& callback)
{
    // Tracked by QPointer because the sink is a child of the request and may vanish with it; the
    // tests below see null then instead of a dangling pointer.
    QPointer<DownloadFile> sink(file);
    // Removes the temporary file before the callback runs, so the caller does not meet it when it
    // reacts to the failure. Deleting a null pointer is harmless, which covers a sink that is
    // already gone.
    auto failWith = [&sink, &callback](const QString& message) {
        delete sink.data(); // removes the temporary file
        callback(Result<qint64>::failure(EC_TRANSFER, message));
    };
    // A missing sink ends with the same message as a failed finish(); the order of the test keeps
    // finish() from being called on null.
    if (!sink || !sink->finish()) {
        failWith(QStringLiteral("Bad padding"));
        return;
    }
    const qint64 size = sink->getSize();
    // Checked before handOver and rename, so a download of the wrong length leaves the existing
    // destination file as it was.
    if (size != bytesExpected) {
        failWith(QStringLiteral("Download size mismatch (expected: %1, received: %2)")
                     .arg(bytesExpected)
                     .arg(size));
        return;
    }
    // Put in place later, with others (the guard's placeLater): the caller holds it now.
    if (sink->handOver(localDestFilePath)) {
        delete sink.data();
        callback(Result<qint64> { EC_OK, QString(), bytesExpected });
        return;
    }
    // The rename replaces the destination atomically: until it succeeds the old file stays.
    if (!sink->rename(localDestFilePath)) {
        // The message is built completely before failWith deletes the sink it is read from. The
        // sink is tested again after rename(), and the reason stays empty if it is gone.
        failWith(sink && sink->refusedByGuard()
                ? QStringLiteral("Destination changed since the scan, not replaced.")
                : DownloadFile::renameFailed(sink ? sink->failure() : QString()));
        return;
    }
    qDebug("FileService::getContent: Destination file: %s", qUtf8Printable(localDestFilePath));
    delete sink.data();
    callback(Result<qint64> { EC_OK, QString(), bytesExpected });
}

// ---- upload ----

QJsonObject FileService::uploadDetailsJson(const FileUploadDetailsTO& details)
{
    // The target folder is nested as its own object with the safe, root folder and folder ids, the
    // same shape that createDir sends for its parent folder.
    const FolderId folder = details.folderId();
    QJsonObject folderObject;
    folderObject.insert(QStringLiteral("safeId"), safeObject(folder.safeId()));
    folderObject.insert(QStringLiteral("rootFolderId"), QJsonValue(folder.rootFolderId()));
    folderObject.insert(QStringLiteral("folderId"), QJsonValue(folder.folderId()));
    QJsonObject object;
    object.insert(QStringLiteral("name"), details.name());
    object.insert(QStringLiteral("length"), QJsonValue(details.length()));
    // Without an id to overwrite, the key is left out rather than sent as 0 or null.
    if (details.overwriteId())
        object.insert(QStringLiteral("overwriteId"), QJsonValue(*details.overwriteId()));
    object.insert(QStringLiteral("folder"), folderObject);
    return object;
}

void FileService::uploadFile(
    const QByteArray& content, const FileUploadDetailsTO& details, const Callback<FileTO>& callback)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(content);
    FileUploadDetailsTO exact = details;
    // The real size of the content replaces whatever length the details had. startUpload uses the
    // length both in the JSON and for the stream, so the two agree with the bytes.
    exact.setLength(content.size());
    startUpload(exact, std::move(buffer), callback);
}

// Takes over the source. Unlike the overload for bytes it does not correct the length, so
// details.length() must already match what the source delivers.
void FileService::uploadFile(std::unique_ptr<QIODevice> source, const FileUploadDetailsTO& details,
    const Callback<FileTO>& callback)
{
    startUpload(details, std::move(source), callback);
}

// Shared end of both uploadFile overloads. The details go out as JSON together with the streamed
// source, and the callback gets the stored file as the server describes it.
void FileService::startUpload(const FileUploadDetailsTO& details,
    std::unique_ptr<QIODevice> source, const Callback<FileTO>& callback)
{
    auto* request = new MultipartEncryptedRequest(session, this);
    request->setReleaseWhenDone(true);
    if (transferTimeout > 0)
        request->setTimeout(transferTimeout);
    request->postMultipartStream(
        getBasePath() + FILE_PREFIX + QStringLiteral("uploadFile"),
        QJsonDocument(uploadDetailsJson(details)), std::move(source), details.length(),
        [callback](const QByteArray& bytes) {
            QJsonObject object;
            QString parserText;
            if (!parseObject(bytes, object, parserText)) {
                callback(Result<FileTO>::failure(
                    EC_BAD_RESPONSE, QStringLiteral("Invalid JSON response: ") + parserText));
                return;
            }
            // A status that is missing or no whole number in the 64-bit range reads as 0.
            const qint64 status = JsonUtil::wholeNumber(object.value(QStringLiteral("status")));
            // Does not use checkStatus, so a missing status comes out differently: it reads as 0
            // and goes through refusalCode, where the listing and folder calls report
            // EC_BAD_RESPONSE. A 409 becomes EC_SERVER_10909 in both.
            if (status != 200) {
                callback(Result<FileTO>::failure(refusalCode(status),
                    QStringLiteral("Unexpected status in decrypted response: %1").arg(status)));
                return;
            }
            // A reply that does not describe the stored file is no success.
            const QJsonValue data = object.value(QStringLiteral("data"));
            if (!data.isObject()) {
                callback(Result<FileTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Decrypted response missing object field 'data'")));
                return;
            }
            FileTO file;
            // A data object that FileTO cannot load fails the call even though the status was 200,
            // with the loader's own reason in the message.
            if (!file.loadFromJsonObject(data.toObject())) {
                callback(Result<FileTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Failed to parse FileTO from response: ") + file.errorMsg()));
                return;
            }
            callback(Result<FileTO> { EC_OK, QString(), file });
        },
        [callback](ErrorCode code, const QString& message) {
            callback(Result<FileTO>::failure(code, message));
        });
}

// ---- folder creation, trash, move and rename ----

void FileService::postNothing(
    const QString& operation, const QJsonObject& body, const Callback<Nothing>& callback)
{
    // Trash, move and rename change the server's state: never sent twice unasked.
    auto* request = new EncryptedRequest(session, this);
    // Nothing here keeps the request, so it releases itself when done. The operation name is
    // appended to the common prefix, and the rest of the handling is the same for the trash, move
    // and rename calls.
    request->setReleaseWhenDone(true);
    request->setSendOnce(true);
    request->post(
        getBasePath() + FILE_PREFIX + operation, QJsonDocument(body),
        [callback](const QByteArray& bytes) {
            QJsonObject object;
            QString parserText;
            if (!parseObject(bytes, object, parserText)) {
                callback(Result<Nothing>::failure(
                    EC_BAD_RESPONSE, QStringLiteral("Invalid decrypted JSON: ") + parserText));
                return;
            }
            // Only the status counts; a payload in the reply is ignored. On failure checkStatus
            // has already called back, so there is no else branch.
            if (checkStatus(object, callback))
                callback(Result<Nothing> { EC_OK, QString(), Nothing() });
        },
        [callback](ErrorCode code, const QString& message) {
            callback(Result<Nothing>::failure(code, message));
        });
}

// Reports the new folder as a list with one record, the type getFiles also delivers. The record is
// built from the server's reply, not from the arguments.
void FileService::createDir(const SafeId& safeId, const QString& rootFolderId,
    const QString& parentFolderId, const QString& name, const Callback<FilesafeObjectsTO>& callback)
{
    QJsonObject parent;
    parent.insert(QStringLiteral("safeId"), safeObject(safeId));
    parent.insert(QStringLiteral("rootFolderId"), QJsonValue(idFromText(rootFolderId)));
    parent.insert(QStringLiteral("folderId"), QJsonValue(idFromText(parentFolderId)));
    QJsonObject body;
    body.insert(QStringLiteral("parentFolder"), parent);
    body.insert(QStringLiteral("name"), name);
    auto* request = new EncryptedRequest(session, this);
    request->setReleaseWhenDone(true);
    request->setSendOnce(true); // a folder created twice would be two folders
    request->post(
        getBasePath() + FILE_PREFIX + QStringLiteral("createFolder"), QJsonDocument(body),
        [callback](const QByteArray& bytes) {
            QJsonObject object;
            QString parserText;
            if (!parseObject(bytes, object, parserText)) {
                callback(Result<FilesafeObjectsTO>::failure(
                    EC_BAD_RESPONSE, QStringLiteral("Invalid decrypted JSON: ") + parserText));
                return;
            }
            if (!checkStatus(object, callback))
                return;
            const QJsonValue data = object.value(QStringLiteral("data"));
            if (!data.isObject()) {
                callback(Result<FilesafeObjectsTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Decrypted response missing object field 'data'")));
                return;
            }
            FolderATO folder;
            if (!folder.loadFromJsonObject(data.toObject())) {
                callback(Result<FilesafeObjectsTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("Invalid folder JSON: ") + folder.errorMsg()));
                return;
            }
            FilesafeObjectTO record;
            record.objectId = QString::number(folder.folderId);
            // Gives "/c" for an empty parent, and "/a/c" for both "/a/" and "/a". Unlike
            // joinAndNormalizePath it keeps a leading slash, where a listing would say "a/c", so
            // the two forms cannot be compared as plain text.
            if (folder.parentPath.isEmpty())
                record.path = QLatin1Char('/') + folder.name;
            else if (folder.parentPath.endsWith(QLatin1Char('/')))
                record.path = folder.parentPath + folder.name;
            else
                record.path = folder.parentPath + QLatin1Char('/') + folder.name;
            record.size = 0;
            // The local clock in UTC at the time of the reply, not a time from the server. The
            // layout is ISO with milliseconds, not the one listingTime produces.
            record.mtime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            record.access = QStringLiteral("crud");
            record.type = QStringLiteral("d");
            FilesafeObjectsTO list;
            list.objects.append(record);
            callback(Result<FilesafeObjectsTO> { EC_OK, QString(), list });
        },
        [callback](ErrorCode code, const QString& message) {
            callback(Result<FilesafeObjectsTO>::failure(code, message));
        });
}

void FileService::moveFileToTrash(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& fileId, const QString& trashRootFolderId,
    const Callback<Nothing>& callback)
{
    // The ids arrive as text and pass through idFromText, so one that is no number is sent as 0.
    // The safe type is converted from text and back by safeObject.
    QJsonObject body;
    body.insert(QStringLiteral("safeId"),
        safeObject(SafeId(idFromText(safeId), safeTypeFromString(safeType))));
    body.insert(QStringLiteral("rootFolderId"), QJsonValue(idFromText(rootFolderId)));
    body.insert(QStringLiteral("trashRootFolderId"), QJsonValue(idFromText(trashRootFolderId)));
    body.insert(QStringLiteral("fileId"), QJsonValue(idFromText(fileId)));
    postNothing(QStringLiteral("moveFileToTrash"), body, callback);
}

void FileService::moveFolderToTrash(const QString& safeId, const QString& safeType,
    const QString& rootFolderId, const QString& folderId, const QString& trashRootFolderId,
    const Callback<Nothing>& callback)
{
    // For a folder the safe, root folder and folder ids are nested under "folder", and only the
    // trash root folder id stands beside it. moveFileToTrash sends all its ids at the top level,
    // so the two bodies are not interchangeable.
    QJsonObject folder;
    folder.insert(QStringLiteral("safeId"),
        safeObject(SafeId(idFromText(safeId), safeTypeFromString(safeType))));
    folder.insert(QStringLiteral("rootFolderId"), QJsonValue(idFromText(rootFolderId)));
    folder.insert(QStringLiteral("folderId"), QJsonValue(idFromText(folderId)));
    QJsonObject body;
    body.insert(QStringLiteral("folder"), folder);
    body.insert(QStringLiteral("trashRootFolderId"), QJsonValue(idFromText(trashRootFolderId)));
    postNothing(QStringLiteral("moveFolderToTrash"), body, callback);
}

namespace {
// Serves files and folders alike: idKey, "fileId" or "folderId", names the moved object. Source
// and destination each carry their own safe and root folder, so the body can also express a move
// from one safe to another.
QJsonObject moveBody(const SafeId& source, qint64 sourceRootFolderId, const QString& idKey,
    qint64 id, const SafeId& destination, qint64 destinationRootFolderId,
    qint64 destinationFolderId)
{
    QJsonObject body;
    body.insert(QStringLiteral("sourceSafeId"), FileService::safeObject(source));
    body.insert(QStringLiteral("sourceRootFolderId"), QJsonValue(sourceRootFolderId));
    body.insert(idKey, QJsonValue(id));
    body.insert(QStringLiteral("destinationSafeId"), FileService::safeObject(destination));
    body.insert(QStringLiteral("destinationRootFolderId"), QJsonValue(destinationRootFolderId));
    body.insert(QStringLiteral("destinationFolderId"), QJsonValue(destinationFolderId));
    return body;
}

// Like moveBody, takes the key of the id from the caller. The new name is the only change it
// carries; there is no destination, so the object stays in its folder.
QJsonObject renameBody(
    const SafeId& safeId, qint64 rootFolderId, const QString& idKey, qint64 id, const QString& name)
{
    QJsonObject body;
    body.insert(QStringLiteral("safeId"), FileService::safeObject(safeId));
    body.insert(QStringLiteral("rootFolderId"), QJsonValue(rootFolderId));
    body.insert(idKey, QJsonValue(id));
    body.insert(QStringLiteral("name"), name);
    return body;
}
} // namespace

// Sends no name: a move that also renames needs a second call to updateFile. The callback learns
// only whether it succeeded, not a new path.
void FileService::moveFile(const SafeId& source, qint64 sourceRootFolderId, qint64 fileId,
    const SafeId& destination, qint64 destinationRootFolderId, qint64 destinationFolderId,
    const Callback<Nothing>& callback)
{
    postNothing(QStringLiteral("moveFile"),
        moveBody(source, sourceRootFolderId, QStringLiteral("fileId"), fileId, destination,
            destinationRootFolderId, destinationFolderId),
        callback);
}

void FileService::moveFolder(const SafeId& source, qint64 sourceRootFolderId, qint64 folderId,
    const SafeId& destination, qint64 destinationRootFolderId, qint64 destinationFolderId,
    const Callback<Nothing>& callback)
{
    postNothing(QStringLiteral("moveFolder"),
        moveBody(source, sourceRootFolderId, QStringLiteral("folderId"), folderId, destination,
            destinationRootFolderId, destinationFolderId),
        callback);
}

// A rename despite the general name, since the body holds nothing to change but the name.
void FileService::updateFile(const SafeId& safeId, qint64 rootFolderId, qint64 fileId,
    const QString& name, const Callback<Nothing>& callback)
{
    postNothing(QStringLiteral("updateFile"),
        renameBody(safeId, rootFolderId, QStringLiteral("fileId"), fileId, name), callback);
}

void FileService::updateFolder(const SafeId& safeId, qint64 rootFolderId, qint64 folderId,
    const QString& name, const Callback<Nothing>& callback)
{
    postNothing(QStringLiteral("updateFolder"),
        renameBody(safeId, rootFolderId, QStringLiteral("folderId"), folderId, name), callback);
}
