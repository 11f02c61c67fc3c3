#pragma once

#include "net/encryptedrequest.h"

#include <QObject>

// A multipart upload: the file details (encrypted JSON) and the file contents (raw
// ciphertext under the same key and IV), answered by an encrypted reply.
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

    void postMultipart(const QString& path, const QJsonDocument& details, const QByteArray& file,
        SuccessCallback success, ErrorCallback error);

    // The multipart body around the encrypted details text and the file ciphertext.
    static QByteArray buildBody(const QByteArray& detailsJson, const QByteArray& fileCiphertext);

private:
    ISession* session;
};
