#pragma once

#include "net/encryptedrequest.h"

#include <QIODevice>
#include <QObject>

#include <memory>

// A multipart upload: the file details (encrypted JSON) and the file contents (raw
// ciphertext under the same key and IV), answered by an encrypted reply. The body is streamed
// (MultipartUploadDevice): the contents are read and encrypted while they are sent, so memory
// does not grow with the file.
class MultipartEncryptedRequest : public QObject
{
    Q_OBJECT
public:
    using SuccessCallback = EncryptedRequest::SuccessCallback;
    using ErrorCallback = EncryptedRequest::ErrorCallback;

    static const QString TRANSPORT_IV_HEADER_NAME; // "X-Transport-IV"
    static const QString X_XSRF_TOKEN_HEADER_NAME; // "X-XSRF-TOKEN"
    static constexpr int UPLOAD_TIMEOUT_MS = 150000;

    MultipartEncryptedRequest(ISession* session, QObject* parent);

    // Contents held in memory (small bodies); the same wire bytes as the streamed form.
    void postMultipart(const QString& path, const QJsonDocument& details, const QByteArray& file,
        SuccessCallback success, ErrorCallback error);

    // Contents read from source (random access, length bytes) while they are sent. A source
    // that does not hold exactly length bytes while it is read fails the upload with
    // EC_TRANSFER and a text that says so.
    void postMultipartStream(const QString& path, const QJsonDocument& details,
        std::unique_ptr<QIODevice> source, qint64 length, SuccessCallback success,
        ErrorCallback error);

    // The inactivity time-out of the requests made from now on.
    void setTimeout(int milliseconds) { timeout = milliseconds; }
    // An object made for one upload deletes itself once the upload's outcome is delivered.
    void setReleaseWhenDone(bool release) { releaseWhenDone = release; }

    // The multipart body around the encrypted details text and the file ciphertext.
    static QByteArray buildBody(const QByteArray& detailsJson, const QByteArray& fileCiphertext);

private:
    ISession* session;
    int timeout = UPLOAD_TIMEOUT_MS;
    bool releaseWhenDone = false;
};
