/*
 * Encrypts a details document and sends it with a file as one multipart POST, whose reply goes
 * through EncryptedRequest::executeDecryptResponse. Content held in memory is wrapped in a buffer
 * and takes the streamed path too. The details are encrypted first, because the upload device
 * needs their ciphertext and IV, and the same IV goes out as a header. A failure up to that point
 * is reported inside the call, before a request exists. Afterwards a state shared with the device
 * carries the reason of a failed read to the error callback.
 */
#include "net/multipartencryptedrequest.h"

#include "crypto/transportencryptionservice.h"
#include "model/isession.h"
#include "net/multipartuploaddevice.h"
#include "net/request.h"

#include <QBuffer>
#include <QJsonObject>
#include <QPointer>

const QString MultipartEncryptedRequest::TRANSPORT_IV_HEADER_NAME
    = QStringLiteral("X-Transport-IV");
const QString MultipartEncryptedRequest::X_XSRF_TOKEN_HEADER_NAME = QStringLiteral("X-XSRF-TOKEN");

MultipartEncryptedRequest::MultipartEncryptedRequest(ISession* session, QObject* parent)
    : QObject(parent)
    , session(session)
{ }

// Encrypts nothing itself: the file part must already be ciphertext, and the whole body is built
// in memory.
QByteArray MultipartEncryptedRequest::buildBody(
    const QByteArray& detailsJson, const QByteArray& fileCiphertext)
{
    return MultipartUploadDevice::head(detailsJson) + fileCiphertext
        + MultipartUploadDevice::tail();
}

void MultipartEncryptedRequest::postMultipart(const QString& path, const QJsonDocument& details,
    const QByteArray& file, SuccessCallback success, ErrorCallback error)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(file);
    postMultipartStream(
        path, details, std::move(buffer), file.size(), std::move(success), std::move(error));
}

// Takes over source: it moves into the upload device, or is destroyed on return when the details
// cannot be encrypted.
void MultipartEncryptedRequest::postMultipartStream(const QString& path,
    const QJsonDocument& details, std::unique_ptr<QIODevice> source, qint64 length,
    SuccessCallback success, ErrorCallback error)
{
    const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
    TransportEncryptionService::Encrypted encryptedDetails;
    QString text;
    if (!TransportEncryptionService::encrypt(
            details.toJson(QJsonDocument::Compact), secret, encryptedDetails, text)) {
        // deleteLater only queues the deletion for the event loop, so this object still exists
        // while the error callback runs.
        if (releaseWhenDone)
            deleteLater();
        if (error)
            error(EC_BAD_RESPONSE, text);
        return;
    }
    QJsonObject detailsObject;
    detailsObject.insert(
        QStringLiteral("data"), QString::fromLatin1(encryptedDetails.data.toBase64()));
    auto* body = new MultipartUploadDevice(std::move(source), length,
        QJsonDocument(detailsObject).toJson(QJsonDocument::Compact), secret,
        encryptedDetails.iv);
    if (!body->failureText().isEmpty()) {
        // The text is copied first because it comes from the device, which is deleted on the next
        // line.
        const QString failure = body->failureText();
        delete body;
        if (releaseWhenDone)
            deleteLater();
        // The general message passes unchanged so that it is not prefixed with itself; another
        // text X becomes "Failed to encrypt file blob: X".
        if (error)
            error(EC_BAD_RESPONSE,
                failure == QLatin1String("Failed to encrypt file blob")
                    ? failure
                    : QStringLiteral("Failed to encrypt file blob: %1").arg(failure));
        return;
    }
    // Both lambdas below hold this shared state, so the failure text stays readable even after the
    // device is gone.
    const std::shared_ptr<MultipartUploadDevice::State> state = body->state();
    Request* request
        = Request::post(path, body, QStringLiteral("multipart/form-data; boundary=boundary"));
    request->setTimeout(timeout);
    // An upload is never sent twice unasked, and it stays alive while its body flows (a
    // progress function makes the request restart its time-out on progress, and wait twice
    // the time-out for the reply once the body is out).
    request->setSendOnce(true);
    request->setUploadProgressCallback([](qint64, qint64) {});
    QMap<QByteArray, QByteArray> headers;
    headers.insert(TRANSPORT_IV_HEADER_NAME.toLatin1(), encryptedDetails.iv.toBase64());
    headers.insert(
        X_XSRF_TOKEN_HEADER_NAME.toLatin1(), session ? session->getXsrfToken() : QByteArray());
    request->setRawHeaders(headers);
    // A source that changed while it was read stops the request at once with that reason.
    QPointer<Request> guard(request);
    connect(body, &MultipartUploadDevice::readFailed, this, [guard, state]() {
        // The QPointer is null once the request has deleted itself, so a late signal does nothing.
        if (guard)
            guard->stop(EC_TRANSFER, state->failure);
    });
    // A failed read may surface under some other code; it is then turned into EC_TRANSFER with the
    // recorded reason. An error that already has that code, or that comes while no read failure is
    // recorded, passes unchanged.
    ErrorCallback reported = [state, error](ErrorCode code, const QString& message) {
        if (!error)
            return;
        if (!state->failure.isEmpty() && code != EC_TRANSFER)
            error(EC_TRANSFER, QStringLiteral("Aborted: ") + state->failure);
        else
            error(code, message);
    };
    // A request deletes itself right after it has delivered its outcome.
    if (releaseWhenDone)
        connect(request, &QObject::destroyed, this, &QObject::deleteLater);
    EncryptedRequest::executeDecryptResponse(
        this, session, request, std::move(success), std::move(reported));
}
