/*
 * Holds four usage values fixed at construction and joins them into one line of text.
 */
#include "model/statistics.h"

Statistics::Statistics(const QString& os, const QString& appVersion, const QString& deviceId,
    bool consentAgreed)
    : _os(os)
    , _appVersion(appVersion)
    , _deviceId(deviceId)
    , _consentAgreed(consentAgreed)
{
}

QString Statistics::toString() const
{
    // The consent flag is written as a word, so false gives consentAgreed='false', not 0.
    return QStringLiteral("os='") + _os + QStringLiteral("' appVersion='") + _appVersion
           + QStringLiteral("' deviceId='") + _deviceId + QStringLiteral("' consentAgreed='")
           + (_consentAgreed ? QStringLiteral("true") : QStringLiteral("false"))
           + QStringLiteral("' ");
}
