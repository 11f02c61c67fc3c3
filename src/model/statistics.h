#pragma once

#include <QString>

// The usage-statistics record; its text form is the statistics body sent to the server.
class Statistics
{
public:
    Statistics(const QString& os, const QString& appVersion, const QString& deviceId,
        bool consentAgreed);

    QString os() const { return _os; }
    QString appVersion() const { return _appVersion; }
    QString deviceId() const { return _deviceId; }
    bool consentAgreed() const { return _consentAgreed; }

    // os='..' appVersion='..' deviceId='..' consentAgreed='true|false' (ends with a blank).
    QString toString() const;

private:
    QString _os;
    QString _appVersion;
    QString _deviceId;
    bool _consentAgreed;
};
