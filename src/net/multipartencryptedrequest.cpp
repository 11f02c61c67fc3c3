#include "net/multipartencryptedrequest.h"

#include "crypto/transportencryptionservice.h"
#include "net/isession.h"
#include "net/request.h"

#include <QJsonObject>

const QString MultipartEncryptedRequest::TRANSPORT_IV_HEADER_NAME
    = QStringLiteral("X-Transport-IV");
const QString MultipartEncryptedRequest::X_XSRF_TOKEN_HEADER_NAME = QStringLiteral("X-XSRF-TOKEN");

MultipartEncryptedRequest::MultipartEncryptedRequest(ISession* session, QObject* parent)
    : QObject(parent)
    , session(session)
{ }

QByteArray MultipartEncryptedRequest::buildBody(
    const QByteArray& detailsJson, const QByteArray& fileCiphertext)
{
    QByteArray body;
    body += "--boundary\r\n";
    body += "Content-Disposition: form-data; name=\"fileUploadDetails\"\r\n";
    body += "Content-Type: application/json\r\n\r\n";
    body += detailsJson;
    body += "\r\n--boundary\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += fileCiphertext;
    body += "\r\n--boundary--\r\n";
    return body;
}

void MultipartEncryptedRequest::postMultipart(const QString& path, const QJsonDocument& details,
    const QByteArray& file, SuccessCallback success, ErrorCallback error)
{
    const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
    TransportEncryptionService::Encrypted encryptedDetails;
    QString text;
    if (!TransportEncryptionService::encrypt(
            details.toJson(QJsonDocument::Compact), secret, encryptedDetails, text)) {
        if (error)
            error(EC_BAD_RESPONSE, text);
        return;
    }
    TransportEncryptionService::Encrypted encryptedFile;
    if (!TransportEncryptionService::encryptWithExistingIV(
            file, secret, encryptedDetails.iv, encryptedFile, text)) {
        if (error)
            error(EC_BAD_RESPONSE, QStringLiteral("Failed to encrypt file blob"));
        return;
    }
    QJsonObject detailsObject;
    detailsObject.insert(
        QStringLiteral("data"), QString::fromLatin1(encryptedDetails.data.toBase64()));
    const QByteArray body = buildBody(
        QJsonDocument(detailsObject).toJson(QJsonDocument::Compact), encryptedFile.data);
    Request* request
        = Request::post(path, body, QStringLiteral("multipart/form-data; boundary=boundary"));
    request->setTimeout(UPLOAD_TIMEOUT_MS);
    QMap<QByteArray, QByteArray> headers;
    headers.insert(TRANSPORT_IV_HEADER_NAME.toLatin1(), encryptedDetails.iv.toBase64());
    headers.insert(
        X_XSRF_TOKEN_HEADER_NAME.toLatin1(), session ? session->getXsrfToken() : QByteArray());
    request->setRawHeaders(headers);
    EncryptedRequest::executeDecryptResponse(
        this, session, request, std::move(success), std::move(error));
}
