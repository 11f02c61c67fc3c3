#pragma once

#include "model/statistics.h"

#include <QObject>
#include <QString>

class IAppConfig;
class ISession;
class StatisticsRI;

// Keeps the user's consent to usage statistics (the global setting "app/collect_statistics")
// and sends the usage record (operating system, application version, device id) to the server
// of the given session. Main thread only.
class StatisticsController : public QObject
{
    Q_OBJECT
public:
    static const QString CONSENT_KEY; // "app/collect_statistics"

    // Neither the settings nor the session is owned; both must outlive the controller.
    StatisticsController(IAppConfig* config, ISession* session, QObject* parent);

    // "true", "false" or "unknown" (never set).
    QString getConsentStatus() const;
    // Stores the consent; sends the record when consent has just been given.
    void setConsent(bool consent);
    // Sends the record when the consent is "true".
    void sendStatisticsIfConsentGiven();
    // Builds the record and hands it to the request layer, then emits one of the signals.
    void collectAndSendStatistics();
    Statistics buildStatistics() const;

    // The consent state as text read from the settings (null settings: "unknown").
    static QString consentStatusOf(IAppConfig* config);

signals:
    void statisticsSent();
    void statisticsFailed(const QString& error);

private:
    IAppConfig* _config;
    ISession* _session;
    StatisticsRI* _statisticsRI;
};
