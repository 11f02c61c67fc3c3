/*
 * Answers a client's request to add or remove a safe by checking it in stages and then asking the
 * manager, through the virtual start(), for a worker session. handlePayload() tests the manager,
 * then the authentication, then the payload through checkPayload(), and each stage that fails
 * sends its own reply and returns. Only a request that passed them all reaches start(). The texts
 * of logs and replies come from the Names given by the subclass, so the same path serves several
 * request types.
 */
#include "control/safechangemessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <QJsonValue>

#include <cmath>
#include <utility>

SafeChangeMessageHandler::SafeChangeMessageHandler(
    QPointer<ISyncSessionManager> manager, const Names& names, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
    , _names(names)
{ }

// The results travel through safeId and safeType, which hold usable values only when the returned
// object is empty. A failure may leave them partly set: with a good id and a blank type, safeId is
// already written when the type is refused.
QJsonObject SafeChangeMessageHandler::checkPayload(
    const QJsonObject& payload, qint64& safeId, QString& safeType) const
{
    const char* name = _names.className;
    const QString invalid = QStringLiteral("INVALID_REQUEST");
    const QJsonValue safe = payload.value(QStringLiteral("safeId"));
    if (!safe.isObject()) {
        qWarning("%s::handlePayload: Missing/invalid safeId object", name);
        return failure(invalid, QStringLiteral("Missing or invalid 'safeId' object"));
    }
    const QJsonValue id = safe.toObject().value(QStringLiteral("id"));
    if (!id.isDouble() && !id.isString()) {
        qWarning("%s::handlePayload: Missing/invalid safeId.id", name);
        return failure(invalid, QStringLiteral("Missing or invalid 'safeId.id'"));
    }
    const QJsonValue type = safe.toObject().value(QStringLiteral("type"));
    if (!type.isString()) {
        qWarning("%s::handlePayload: Missing/invalid safeId.type", name);
        return failure(invalid, QStringLiteral("Missing or invalid 'safeId.type'"));
    }
    bool ok = false;
    if (id.isDouble()) {
        // Truncated toward zero; a number outside the 64-bit range has no id.
        const double number = std::trunc(id.toDouble());
        // The range is tested before the cast, because casting a double outside it to qint64 is
        // undefined. The upper bound is exclusive, since 2^63 is one more than qint64 can hold. So
        // 12.9 gives 12 and -0.5 gives 0, while 1e19 is refused.
        ok = std::isfinite(number) && number >= -9223372036854775808.0
            && number < 9223372036854775808.0;
        safeId = ok ? qint64(number) : 0;
    } else {
        // A string must be a whole decimal number, so "12.9" is refused although the number 12.9
        // is accepted. It also keeps ids exact beyond 2^53, where a double starts to skip whole
        // numbers.
        safeId = id.toString().toLongLong(&ok, 10);
    }
    if (!ok) {
        qWarning("%s::handlePayload: safeId.id string not a number", name);
        return failure(invalid, QStringLiteral("'safeId.id' must be a number"));
    }
    safeType = type.toString().trimmed();
    if (safeType.isEmpty()) {
        qWarning("%s::handlePayload: safeId.type empty", name);
        return failure(invalid, QStringLiteral("'safeId.type' must not be empty"));
    }
    return QJsonObject();
}

void SafeChangeMessageHandler::handlePayload(const QJsonObject& payload, IWebSocketSender* sender)
{
    const char* name = _names.className;
    qInfo("%s::handlePayload: handling %s", name, _names.requestType);
    const QString replyType = QLatin1String(_names.replyType);
    if (!_manager) {
        qWarning("%s::handlePayload: No session manager", name);
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"), QStringLiteral("Server error: No session manager")));
        return;
    }
    if (!_manager->isAuthenticated()) {
        qWarning("%s::handlePayload: Not authenticated", name);
        sendReply(sender, replyType,
            failure(
                QStringLiteral("NOT_AUTHENTICATED"), QStringLiteral("Authentication required")));
        return;
    }
    qint64 safeId = 0;
    QString safeType;
    const QJsonObject fault = checkPayload(payload, safeId, safeType);
    if (!fault.isEmpty()) {
        sendReply(sender, replyType, fault);
        return;
    }

    bool started = false;
    try {
        // A null sender is allowed here; the session is then started without a client socket.
        started = start(*_manager, sender ? sender->socket() : nullptr, safeId, safeType);
    } catch (...) {
        qWarning("%s::handlePayload: %s failed (exception)", name, _names.requestType);
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Server error while starting %1")
                    .arg(QLatin1String(_names.requestType))));
        return;
    }
    if (!started) {
        qWarning("%s::handlePayload: %s refused", name, _names.requestType);
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Failed to start %1").arg(QLatin1String(_names.requestType))));
        return;
    }
    qInfo("%s::handlePayload: %s started", name, _names.requestType);
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QLatin1String(_names.startedStatus));
    // The reply is flat, unlike the request, where id and type sit inside the safeId object.
    reply.insert(QStringLiteral("safeId"), safeId);
    reply.insert(QStringLiteral("safeType"), safeType);
    sendReply(sender, replyType, reply);
}
