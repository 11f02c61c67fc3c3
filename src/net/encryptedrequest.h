#pragma once

#include "core/errorcode.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QString>

#include <functional>

class ISession;
class Request;
class EncryptedResponseATO;

// A POST whose JSON body (or empty body) and JSON reply travel encrypted with the session's
// transport key. One object can run several exchanges; each delivers exactly one callback.
// Decrypted bodies never reach the log.
class EncryptedRequest : public QObject
{
public:
    using SuccessCallback = std::function<void(const QByteArray&)>;
    using ErrorCallback = std::function<void(ErrorCode, const QString&)>;

    static const QString TRANSPORT_IV_HEADER_NAME; // "X-Transport-IV"
    static const QString X_XSRF_TOKEN_HEADER_NAME; // "X-XSRF-TOKEN"

    EncryptedRequest(ISession* session, QObject* parent);

    void post(const QString& path, const QJsonDocument& doc, SuccessCallback success,
        ErrorCallback error);
    void post(const QString& path, const QByteArray& plaintext, SuccessCallback success,
        ErrorCallback error);
    void postNoBody(const QString& path, SuccessCallback success, ErrorCallback error);

    // The requests made from now on are sent at most once (Request::setSendOnce): for the calls
    // that change the server's state.
    void setSendOnce(bool once) { sendOnce = once; }
    // An object made for one call deletes itself once that call's outcome is delivered (as a
    // child of a long-lived service it would otherwise stay until the service goes: one per
    // call of a sync).
    void setReleaseWhenDone(bool release) { releaseWhenDone = release; }

    // Shared with the multipart request: wires the outcome (decrypting the reply) and starts.
    static void executeDecryptResponse(QObject* context, ISession* session, Request* request,
        SuccessCallback success, ErrorCallback error);
    static QByteArray parseIvFromHeader(Request* request);
    static bool loadObject(EncryptedResponseATO& ato, const QByteArray& bytes);

private:
    void release(Request* request);

    ISession* session;
    bool sendOnce = false;
    bool releaseWhenDone = false;
};
