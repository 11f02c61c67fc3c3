/*
 * Checks a history request and hands it to the session manager. The tests run from cheap to
 * costly: the session, the presence of both dates, their format, and last the start of the worker
 * session. The first that fails sends its own error and ends the handling, so a request gets a
 * single reply from here.
 */
#include "control/historymessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <QDateTime>
#include <QJsonValue>

#include <cmath>
#include <limits>
#include <utility>

namespace {

constexpr int DEFAULT_LIMIT = 100;
constexpr int MAX_LIMIT = 500;

// Anything but a whole number that fits an int counts as not given: 2.5, "50" and 3000000000 all
// give 100. Of the whole numbers, 0 and -3 also give 100, while 1000 is cut to 500.
int historyLimit(const QJsonValue& value)
{
    int limit = DEFAULT_LIMIT;
    if (value.isDouble()) {
        const double number = value.toDouble();
        // The range is tested before the cast, since converting a double that an int cannot hold
        // is undefined.
        if (std::trunc(number) == number && number >= std::numeric_limits<int>::min()
            && number <= std::numeric_limits<int>::max())
            limit = int(number);
    }
    if (limit < 1)
        return DEFAULT_LIMIT;
    return limit > MAX_LIMIT ? MAX_LIMIT : limit;
}

} // namespace

HistoryMessageHandler::HistoryMessageHandler(QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void HistoryMessageHandler::handlePayload(const QJsonObject& payload, IWebSocketSender* sender)
{
    qInfo("HistoryMessageHandler::handlePayload: handling history request");
    const QString replyType = QStringLiteral("historyResponse");
    if (!checkSession(_manager.data(), "HistoryMessageHandler", sender, replyType))
        return;
    // toString() gives an empty string for a value that is not a string, so a numeric date is
    // reported as missing, not as badly formatted.
    const QString startText = payload.value(QStringLiteral("startDate")).toString();
    const QString endText = payload.value(QStringLiteral("endDate")).toString();
    if (startText.isEmpty() || endText.isEmpty()) {
        qWarning("HistoryMessageHandler::handlePayload: Missing required date parameters");
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Missing required fields: startDate and endDate")));
        return;
    }
    const QDateTime start = QDateTime::fromString(startText, Qt::ISODate);
    const QDateTime end = QDateTime::fromString(endText, Qt::ISODate);
    if (!start.isValid() || !end.isValid()) {
        qWarning("HistoryMessageHandler::handlePayload: Invalid date format");
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Invalid date format. Use ISO 8601 (e.g. 2026-01-15T00:00:00)")));
        return;
    }
    const int limit = historyLimit(payload.value(QStringLiteral("limit")));
    // Without a sender the session starts with a null client socket.
    if (!_manager->getHistoryStartedSession(
            sender ? sender->socket() : nullptr, start, end, limit)) {
        qWarning("HistoryMessageHandler::handlePayload: history refused");
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"), QStringLiteral("Failed to start history")));
        return;
    }
    qInfo("HistoryMessageHandler::handlePayload: Get History started");
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("GET_HISTORY_STARTED"));
    sendReply(sender, replyType, reply);
}
