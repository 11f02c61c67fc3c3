/*
 * Takes the user's answer about usage statistics from the payload, passes it to the manager as a
 * boolean and echoes it in the reply. The session check comes first, so the manager is used only
 * after it has passed.
 */
#include "control/setstatisticsconsentmessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "control/iwebsocketsender.h"

#include <utility>

SetStatisticsConsentMessageHandler::SetStatisticsConsentMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void SetStatisticsConsentMessageHandler::handlePayload(
    const QJsonObject& payload, IWebSocketSender* sender)
{
    qInfo("SetStatisticsConsentMessageHandler::handlePayload: handling set statistics consent");
    const QString replyType = QStringLiteral("setStatisticsConsentResponse");
    if (!checkSession(_manager.data(), "SetStatisticsConsentMessageHandler", sender, replyType))
        return;
    // The answer must be text: toString() turns a JSON boolean into an empty string, which is
    // refused below. The comparison is exact, so "True" is refused as well.
    const QString consent = payload.value(QStringLiteral("consent")).toString();
    if (consent != QLatin1String("true") && consent != QLatin1String("false")) {
        // The text comes from the client and can be long, so the log line takes at most 100
        // characters of it.
        qWarning("SetStatisticsConsentMessageHandler::handlePayload: Invalid consent value: %s",
            qUtf8Printable(consent.left(100)));
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Invalid consent value. Must be \"true\" or \"false\"")));
        return;
    }
    qInfo("SetStatisticsConsentMessageHandler::handlePayload: Setting consent to %s",
        qUtf8Printable(consent));
    // The reply is built first: setting the consent may send the statistics, whose result
    // event follows the reply.
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("OK"));
    reply.insert(QStringLiteral("consent"), consent);
    // By now consent is one of two words, so anything but "true" here means "false".
    _manager->setStatisticsConsent(
        consent == QLatin1String("true"), sender ? sender->socket() : nullptr);
    sendReply(sender, replyType, reply);
}
