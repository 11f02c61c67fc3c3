/*
 * Encrypts a body with the session's shared secret, posts it with the IV and XSRF token as
 * headers, and decrypts the reply. Both ways of posting follow the same order: encrypt, build the
 * request, set its headers and send-once flag, arrange this object's release, then hand over to
 * the shared step that connects the signals and starts. A failed encryption reports through the
 * error callback and sends nothing.
 */
#include "net/encryptedrequest.h"

#include "crypto/transportencryptionservice.h"
#include "model/encryptedresponseato.h"
#include "model/isession.h"
#include "net/encryptedreply.h"
#include "net/request.h"

#include <QJsonObject>

const QString EncryptedRequest::TRANSPORT_IV_HEADER_NAME = QStringLiteral("X-Transport-IV");
const QString EncryptedRequest::X_XSRF_TOKEN_HEADER_NAME = QStringLiteral("X-XSRF-TOKEN");

EncryptedRequest::EncryptedRequest(ISession* session, QObject* parent)
    : QObject(parent)
    , session(session)
{ }

void EncryptedRequest::post(
    const QString& path, const QJsonDocument& doc, SuccessCallback success, ErrorCallback error)
{
    post(path, doc.toJson(QJsonDocument::Compact), std::move(success), std::move(error));
}

namespace {
// The IV must come from the encryption done for this same request. Without a session the token
// header is still present, with an empty value.
QMap<QByteArray, QByteArray> transportHeaders(const QByteArray& iv, ISession* session)
{
    QMap<QByteArray, QByteArray> headers;
    headers.insert(EncryptedRequest::TRANSPORT_IV_HEADER_NAME.toLatin1(), iv.toBase64());
    headers.insert(EncryptedRequest::X_XSRF_TOKEN_HEADER_NAME.toLatin1(),
        session ? session->getXsrfToken() : QByteArray());
    return headers;
}

// Callers may pass an empty error callback; calling an empty std::function would throw.
void fail(const EncryptedRequest::ErrorCallback& error, ErrorCode code, const QString& message)
{
    if (error)
        error(code, message);
}
} // namespace

void EncryptedRequest::post(
    const QString& path, const QByteArray& plaintext, SuccessCallback success, ErrorCallback error)
{
    TransportEncryptionService::Encrypted encrypted;
    QString text;
    const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
    if (!TransportEncryptionService::encrypt(plaintext, secret, encrypted, text)) {
        // deleteLater() only takes effect once control is back in the event loop, so this object
        // is still alive while the error callback runs.
        release(nullptr);
        fail(error, EC_BAD_RESPONSE, text);
        return;
    }
    // Ciphertext is arbitrary bytes, so it is Base64-encoded to fit in a JSON string.
    QJsonObject body;
    body.insert(QStringLiteral("data"), QString::fromLatin1(encrypted.data.toBase64()));
    Request* request = Request::post(path, QJsonDocument(body));
    request->setRawHeaders(transportHeaders(encrypted.iv, session));
    request->setSendOnce(sendOnce);
    // This must come before the request starts, so that its destruction cannot be missed.
    release(request);
    executeDecryptResponse(this, session, request, std::move(success), std::move(error));
}

void EncryptedRequest::postNoBody(const QString& path, SuccessCallback success, ErrorCallback error)
{
    // Encrypting nothing gives a fresh random IV; the ciphertext is not sent.
    TransportEncryptionService::Encrypted encrypted;
    QString text;
    const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
    if (!TransportEncryptionService::encrypt(QByteArray(), secret, encrypted, text)) {
        release(nullptr);
        fail(error, EC_BAD_RESPONSE, text);
        return;
    }
    Request* request = Request::post(path, QByteArray(), QStringLiteral("application/json"));
    request->setRawHeaders(transportHeaders(encrypted.iv, session));
    request->setSendOnce(sendOnce);
    release(request);
    executeDecryptResponse(this, session, request, std::move(success), std::move(error));
}

void EncryptedRequest::release(Request* request)
{
    if (!releaseWhenDone)
        return;
    // A request deletes itself right after it has delivered its outcome.
    if (request)
        QObject::connect(request, &QObject::destroyed, this, &QObject::deleteLater);
    else
        deleteLater();
}

void EncryptedRequest::executeDecryptResponse(QObject* context, ISession* session, Request* request,
    SuccessCallback success, ErrorCallback error)
{
    // The context owns the request and is also the receiver of both connections: once it is
    // destroyed, the request goes with it and neither callback runs.
    request->setParent(context);
    QObject::connect(
        request, &Request::error, context, [error](ErrorCode code, const QString& message) {
            qWarning().noquote() << "EncryptedRequest::execute: failed to execute, msg=" << message;
            fail(error, code, message);
        });
    QObject::connect(request, &Request::success, context, [request, session, success, error]() {
        QByteArray plaintext;
        QString text;
        // The secret is read again when the reply arrives, not kept from the time of sending. The
        // session is held as a plain pointer and must outlive the request.
        const QByteArray secret = session ? session->getSharedSecret() : QByteArray();
        if (!EncryptedReply::decrypt(request->rawHeader(TRANSPORT_IV_HEADER_NAME.toLatin1()),
                request->getContent(), secret, plaintext, text)) {
            fail(error, EC_BAD_RESPONSE, text);
            return;
        }
        if (success)
            success(plaintext);
    });
    // Starting comes last, so both handlers are connected before an outcome can be signalled.
    request->executeInner(session);
}

QByteArray EncryptedRequest::parseIvFromHeader(Request* request)
{
    return EncryptedReply::ivFromHeader(request->rawHeader(TRANSPORT_IV_HEADER_NAME.toLatin1()));
}

bool EncryptedRequest::loadObject(EncryptedResponseATO& ato, const QByteArray& bytes)
{
    // An empty body is refused without touching ato.
    if (bytes.isEmpty())
        return false;
    return ato.loadJsonDocument(bytes);
}
