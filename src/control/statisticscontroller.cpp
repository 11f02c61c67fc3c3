/*
 * Gates the usage record behind a consent setting and sends it when that setting allows. A consent
 * change and the separate check both read the setting through one static helper and end in the
 * same send step, which builds the record, passes it to the request object and turns the outcome
 * into one of two signals. The object caches no consent: the settings hold it, so each decision
 * reads them again.
 */
#include "control/statisticscontroller.h"

#include "core/iappconfig.h"
#include "core/orbconfig.h"
#include "model/deviceinfoholder.h"
#include "model/isession.h"
#include "net/statisticsri.h"

#include <QSysInfo>
#include <QVariant>

#include <exception>

const QString StatisticsController::CONSENT_KEY = QStringLiteral("app/collect_statistics");

StatisticsController::StatisticsController(IAppConfig* config, ISession* session, QObject* parent)
    : QObject(parent)
    , _config(config)
    , _session(session)
    , _statisticsRI(new StatisticsRI(session, this))
{ }

QString StatisticsController::consentStatusOf(IAppConfig* config)
{
    if (!config)
        return QStringLiteral("unknown");
    const QVariant value = config->getProperty(CONSENT_KEY, true);
    // An invalid variant means nothing is stored. Without this test toBool() would turn it into
    // false, and a user who was never asked would look like one who refused.
    if (!value.isValid())
        return QStringLiteral("unknown");
    return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
}

QString StatisticsController::getConsentStatus() const
{
    return consentStatusOf(_config);
}

void StatisticsController::setConsent(bool consent)
{
    // Read before the write below; afterwards the old state is gone and a change from "unknown" to
    // "true" would look like no change.
    const QString previous = getConsentStatus();
    if (_config)
        _config->setProperty(CONSENT_KEY, consent, true);
    qInfo("StatisticsController::setConsent: Consent set to %s (previous status: %s )",
        consent ? "true" : "false", qUtf8Printable(previous));
    // Going from "false" or "unknown" to "true" sends the record; "true" again sends nothing. With
    // null settings the previous status stays "unknown", so each call with true sends.
    if (consent && previous != QLatin1String("true"))
        collectAndSendStatistics();
}

void StatisticsController::sendStatisticsIfConsentGiven()
{
    const QString status = getConsentStatus();
    if (status == QLatin1String("true")) {
        qInfo("StatisticsController::sendStatisticsIfConsentGiven: Consent already given, "
              "sending statistics");
        collectAndSendStatistics();
        return;
    }
    qInfo("StatisticsController::sendStatisticsIfConsentGiven: Consent status is %s , not "
          "sending statistics",
        qUtf8Printable(status));
}

void StatisticsController::collectAndSendStatistics()
{
    qInfo("StatisticsController::collectAndSendStatistics: Collecting and sending statistics");
    // Doubles as the outcome: empty means no exception. Both handlers put fixed text in it, so it
    // is non-empty even when what() is an empty string.
    QString failure;
    try {
        const Statistics statistics = buildStatistics();
        qInfo("StatisticsController::collectAndSendStatistics: %s",
            qUtf8Printable(statistics.toString()));
        _statisticsRI->execute(statistics);
    } catch (const std::exception& e) {
        qWarning("StatisticsController::collectAndSendStatistics: Exception: %s", e.what());
        failure = QStringLiteral("Exception: %1").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        qWarning("StatisticsController::collectAndSendStatistics: Unknown exception");
        failure = QStringLiteral("Unknown error occurred");
    }
    // The signals go out after the guard, so nothing a receiver throws is taken for a failure
    // of the record.
    if (failure.isEmpty())
        emit statisticsSent();
    else
        emit statisticsFailed(failure);
}

Statistics StatisticsController::buildStatistics() const
{
    const OrbConfig* config = OrbConfig::instance();
    return Statistics(QSysInfo::productType(), config ? config->appVersion() : QString(),
        DeviceInfoHolder::get().deviceId(), true);
}
