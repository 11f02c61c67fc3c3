/*
 * Turns a local path into a share link in two stages: a local lookup fills the request, then an
 * encrypted POST asks the gateway for the link. What the path is on disk picks the operation, and
 * both operations share one body builder and one reply handler. Local refusals come back as
 * EC_TRANSFER and unreadable replies as EC_BAD_RESPONSE, through the same callback as a success.
 */
#include "net/deeplinkri.h"

#include "net/encryptedrequest.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

DeepLinkRI::DeepLinkRI(SyncSettingsDao* settings, FileObjectDao* fileObjects,
    FileSafeDao* fileSafes, ISession* session, QObject* parent, Lookup lookup)
    : ApiOrbRI(QStringLiteral("tuvo/file/v1/"), session, parent)
    , m_settings(settings)
    , m_fileObjects(fileObjects)
    , m_fileSafes(fileSafes)
    , m_lookup(lookup)
{ }

void DeepLinkRI::postDeepLinkRequestForDeepLink(
    const QString& path, Callback<DeepLinkResultTO> callback)
{
    DeepLinkRequestTO request;
    QString refusal = QStringLiteral("OBJECT_NOT_IN_A_TEAM_SAFE");
    // A null lookup ends the test early, so the default refusal set above is reported; a lookup
    // that runs may replace that text.
    if (!m_lookup
        || !m_lookup(path, request, m_settings, m_fileObjects, m_fileSafes, &refusal)) {
        qInfo().noquote() << "DeepLinkRI::postDeepLinkRequestForDeepLink: local validation failed:"
                          << refusal;
        callback(Result<DeepLinkResultTO>::failure(EC_TRANSFER, refusal));
        return;
    }
    // The disk is asked only after the lookup has accepted the path. isFile() and isDir() follow
    // symbolic links, so a link counts as its target, and a path that no longer exists reaches the
    // last branch.
    const QFileInfo info(path);
    if (info.isFile()) {
        postGetFileDeepLink(request, callback);
    } else if (info.isDir()) {
        postGetFolderDeepLink(request, callback);
    } else {
        qWarning().noquote()
            << "DeepLinkRI::postDeepLinkRequestForDeepLink: bad file path or object missing:"
            << path;
        callback(Result<DeepLinkResultTO>::failure(
            EC_TRANSFER, QStringLiteral("Invalid file path: not a file or directory")));
    }
}

void DeepLinkRI::postGetFileDeepLink(DeepLinkRequestTO request, Callback<DeepLinkResultTO> callback)
{
    post(QStringLiteral("getFileDeepLink"), request, std::move(callback));
}

void DeepLinkRI::postGetFolderDeepLink(
    DeepLinkRequestTO request, Callback<DeepLinkResultTO> callback)
{
    post(QStringLiteral("getFolderDeepLink"), request, std::move(callback));
}

QJsonObject DeepLinkRI::requestBody(const DeepLinkRequestTO& request)
{
    // The levels are built from the inside out because insert() stores a copy: a key added to safe
    // after it went into safeObject would not reach the body.
    QJsonObject safe;
    safe.insert(QStringLiteral("type"), QStringLiteral("TEAM"));
    safe.insert(QStringLiteral("id"), QJsonValue(request.safeId()));
    QJsonObject safeObject;
    safeObject.insert(QStringLiteral("safeId"), safe);
    safeObject.insert(QStringLiteral("rootFolderId"), QJsonValue(request.rootFolderId()));
    safeObject.insert(QStringLiteral("id"), QJsonValue(request.id()));
    QJsonObject body;
    body.insert(QStringLiteral("safeObject"), safeObject);
    body.insert(QStringLiteral("actions"),
        QJsonArray { QStringLiteral("open"), QStringLiteral("preview"), QStringLiteral("download") });
    return body;
}

void DeepLinkRI::post(const QString& operation, const DeepLinkRequestTO& request,
    Callback<DeepLinkResultTO> callback)
{
    // If encryption fails, the error callback runs before post() returns, so callers must be ready
    // for a callback within their own call.
    auto* encrypted = new EncryptedRequest(session, this);
    encrypted->post(
        getBasePath() + operation, QJsonDocument(requestBody(request)),
        [callback](const QByteArray& bytes) {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
            // Valid JSON with an array at the top, such as [1], is refused here too, although the
            // parser reports no error for it.
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                callback(Result<DeepLinkResultTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("DeepLinkRI: Invalid decrypted JSON: ")
                        + parseError.errorString()));
                return;
            }
            // A missing key gives an undefined value, which fails isObject() just as null or an
            // array does.
            const QJsonValue data = doc.object().value(QStringLiteral("data"));
            if (!data.isObject()) {
                callback(Result<DeepLinkResultTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("DeepLinkRI: Missing 'data' object in response")));
                return;
            }
            DeepLinkResultTO result;
            if (!result.loadFromJsonObject(data.toObject())) {
                callback(Result<DeepLinkResultTO>::failure(EC_BAD_RESPONSE,
                    QStringLiteral("DeepLinkRI: Failed to parse DeepLinkResultTO: ")
                        + result.errorMsg()));
                return;
            }
            callback(Result<DeepLinkResultTO> { EC_OK, QString(), result });
        },
        [callback](ErrorCode code, const QString& message) {
            callback(Result<DeepLinkResultTO>::failure(code, message));
        });
}
