#pragma once

#include "core/optionalcommandlineparametersto.h"

#include <QObject>

class OrbApplication;

// The service's command line: "port" (WebSocket port, default 33333) and "dl" (a file for a
// deep link), each with one or two dashes. A second start hands a deep-link request to the
// primary instance and is then marked to quit.
class CommandLine : public QObject
{
    Q_OBJECT
public:
    static const int _sendMessageTimeOut = 2000;
    static const int _sendMessageAttempts = 3;
    static const int _sendMessageRetryDelayMs = 500;
    static const QString deliveryFailureText;

    explicit CommandLine(QObject* parent = nullptr);

    static OptionalCommandLineParametersTO parseCommandLine(OrbApplication& app);
    // The same for an explicit argument list (the first entry is the program).
    static OptionalCommandLineParametersTO parseArguments(
        const QStringList& arguments, OrbApplication* app, bool deepLinksEnabled);
    static OptionalCommandLineParametersTO processCommandLineOption(
        const QString& op, const QString& parameter, OrbApplication* app);

    static bool isSecondInstanceToQuit();
    static void setIsSecondInstanceToQuit(bool quit);

    // The port of an option value: a decimal number from 0 to 65535; 0 for anything else.
    static quint16 portFromText(const QString& text);

private:
    static bool _isSecondInstanceToQuit;
};
