#include "control/lastsyncfinishdatemessagehandler.h"

#include "control/isyncsessionmanager.h"
#include "db/orbdatabase.h"
#include "db/synchistorydao.h"

#include <QLocale>

#include <utility>

LastSyncFinishDateMessageHandler::LastSyncFinishDateMessageHandler(
    QPointer<ISyncSessionManager> manager, QObject* parent)
    : IMessageHandler(parent)
    , _manager(std::move(manager))
{ }

void LastSyncFinishDateMessageHandler::handlePayload(const QJsonObject&, IWebSocketSender* sender)
{
    qInfo("LastSyncFinishDateMessageHandler::handlePayload: handling last sync finish date");
    const QString replyType = QStringLiteral("lastSyncFinishDate");
    if (!checkSession(_manager.data(), "LastSyncFinishDateMessageHandler", sender, replyType))
        return;

    auto* database
        = new OrbDatabase(OrbDatabase::threadConnectionName(QStringLiteral("orbdbconn_ws")), this);
    if (!database->init()) {
        qWarning("LastSyncFinishDateMessageHandler::handlePayload: Failed to initialize database");
        delete database;
        sendReply(sender, replyType,
            failure(QStringLiteral("ERROR"),
                QStringLiteral("Server error: Failed to initialize database")));
        return;
    }
    auto* history = new SyncHistoryDao(database, this);
    const SyncHistory run = history->latestFinishedSyncHistory();
    database->close();
    delete history;
    delete database;

    QString finished;
    if (run.state() == SyncHistory::Finished && run.end().isValid()) {
        // The system's pattern, with English day and month names.
        const QString pattern = QLocale::system().dateTimeFormat(QLocale::ShortFormat);
        finished = QLocale(QLocale::English).toString(run.end().toLocalTime(), pattern);
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("OK"));
    reply.insert(QStringLiteral("lastSyncFinish"), finished);
    sendReply(sender, replyType, reply);
}
