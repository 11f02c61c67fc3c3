#include "net/statisticsri.h"

#include "core/callback.h"
#include "net/request.h"

#include <QJsonObject>

const QString StatisticsRI::PREFIX = QStringLiteral("/statistics");

StatisticsRI::StatisticsRI(ISession* session, QObject* parent)
    : ApiOrbRI(PREFIX, session, parent)
{ }

void StatisticsRI::execute(const Statistics& statistics)
{
    if (!session) {
        qWarning("StatisticsRI::execute: session is null");
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("statisticsData"), statistics.toString());
    // The two slashes after "gateway" are sent as they are.
    const QString path = getBasePath() + QStringLiteral("/receive");
    Request* request = Request::post(path, QJsonDocument(body));
    // The server counts every report it receives: a report is never sent twice unasked.
    request->setSendOnce(true);
    request->execute<Nothing>(session, Callback<Nothing>(this, &StatisticsRI::onFinished));
}

void StatisticsRI::onFinished(const Result<Nothing>& result)
{
    if (!result) {
        qInfo().noquote() << "StatisticsRI::onFinished: failed with error:" << int(result.code)
                          << "error msg:" << result.message;
        return;
    }
    qInfo() << "StatisticsRI::onFinished: success:"
            << "true";
}
