/*
 * Reads the process arguments into one parameters object: a port, and the absolute path of a deep
 * link file when that option is given and deep links are enabled. A primary instance gets the
 * parsed values back to act on itself. A secondary instance first tries to pass the deep link to
 * the running one, then raises a static flag saying that it should quit. Nothing here ends the
 * process, so the flag has to be read after parsing.
 */
#include "app/commandline.h"

#include "app/orbapplication.h"
#include "control/deeplinks.h"
#include "core/sleeper.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <exception>

bool CommandLine::_isSecondInstanceToQuit = false;
const QString CommandLine::deliveryFailureText
    = QStringLiteral("Failed to deliver the command line parameters to the running app instance");

CommandLine::CommandLine(QObject* parent)
    : QObject(parent)
{ }

bool CommandLine::isSecondInstanceToQuit()
{
    return _isSecondInstanceToQuit;
}

void CommandLine::setIsSecondInstanceToQuit(bool quit)
{
    _isSecondInstanceToQuit = quit;
}

// Zero stands both for the text "0" and for text that is no decimal number up to 65535: "65535"
// gives 65535, while "65536", "-1" and "abc" give 0. A caller that must tell these apart has to
// look at the text again.
quint16 CommandLine::portFromText(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || value > 65535)
        return 0;
    return quint16(value);
}

OptionalCommandLineParametersTO CommandLine::parseCommandLine(OrbApplication& app)
{
    return parseArguments(QCoreApplication::arguments(), &app, app.areDeepLinksEnabled());
}

// A null app counts as a primary instance, so nothing is sent. If parsing fails, the object goes
// back as constructed, without even the default port set here.
OptionalCommandLineParametersTO CommandLine::parseArguments(
    const QStringList& arguments, OrbApplication* app, bool deepLinksEnabled)
{
    OptionalCommandLineParametersTO parameters;
    QCommandLineParser parser;
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port"), QStringLiteral("port"));
    parser.addOption(portOption);
    // Without this mode "-dl" would be read as the two short options d and l.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption dlOption(QStringLiteral("dl"),
        QStringLiteral("The file name to use for getting a deep link."),
        QStringLiteral("fullPathName"));
    parser.addOption(dlOption);
    if (!parser.parse(arguments)) {
        qDebug().noquote() << "CommandLine::parseCommandLine: command line parsing error:"
                           << parser.errorText();
        return parameters;
    }
    if (parser.isSet(portOption)) {
        const QString text = parser.value(portOption);
        const quint16 port = portFromText(text);
        // A rejected port such as "70000" is logged and stored as 0; the default port applies only
        // when the option is absent.
        if (port == 0 && text.trimmed() != QLatin1String("0"))
            qWarning().noquote() << "CommandLine::parseCommandLine: port is not a number from 0 "
                                    "to 65535:"
                                 << text;
        parameters.setWsPort(port);
        qInfo() << "CommandLine::parseCommandLine: port is set, value:" << port;
    } else {
        parameters.setWsPort(OptionalCommandLineParametersTO::DefaultWsPort);
        qInfo() << "CommandLine::parseCommandLine: port not set, using default value:"
                << parameters.wsPort();
    }
    if (parser.isSet(dlOption)) {
        if (!deepLinksEnabled) {
            qDebug("CommandLine::parseCommandLine: Deep Link processing is not enabled in this "
                   "app instance");
        } else {
            // Made absolute here because a relative path holds only for this process's working
            // directory, and the receiving instance may run in another.
            const QString path = QFileInfo(parser.value(dlOption)).absoluteFilePath();
            // The call below returns a new object that replaces this one, so the port is kept
            // aside and put back afterwards.
            const quint16 port = parameters.wsPort();
            parameters = processCommandLineOption(
                OptionalCommandLineParametersTO::_deepLinkOptionString, path, app);
            parameters.setWsPort(port);
            DeepLinks::setFullPathName(path);
            qDebug().noquote() << "CommandLine::parseCommandLine: DeepLink file name:" << path;
        }
    }
    return parameters;
}

OptionalCommandLineParametersTO CommandLine::processCommandLineOption(
    const QString& op, const QString& parameter, OrbApplication* app)
{
    OptionalCommandLineParametersTO parameters(op, parameter);
    qInfo().noquote() << "CommandLine::processCommandLineOption: App started with a command line "
                         "argument, operation:"
                      << op;
    qDebug().noquote() << "CommandLine::processCommandLineOption: parameter:" << parameter;
    if (!app || app->isPrimary()) {
        qInfo("CommandLine::processCommandLineOption: this is a primary app instance, and will "
              "process the command line arguments");
        return parameters;
    }
    qInfo("CommandLine::processCommandLineOption: Another instance of the app is already running: "
          "Sending the command line parameters to the other app instance");
    bool delivered = false;
    // An exception ends the retries and counts as a failed delivery, so the quit flag below is
    // still set.
    try {
        const QByteArray bytes = parameters.toString().toUtf8();
        for (int attempt = 1; attempt <= _sendMessageAttempts; ++attempt) {
            if (app->sendMessage(bytes, _sendMessageTimeOut, SingleApplication::SendAndReturn)) {
                delivered = true;
                break;
            }
            // Pauses only between attempts: three failed attempts would mean two pauses.
            if (attempt < _sendMessageAttempts) {
                qWarning() << "CommandLine::processCommandLineOption: sendMessage attempt"
                           << attempt << "failed, retrying";
                Sleeper::msleep(_sendMessageRetryDelayMs);
            }
        }
    } catch (const std::exception& e) {
        qWarning() << "CommandLine::processCommandLineOption: Exception caught:" << e.what();
        delivered = false;
    } catch (...) {
        qWarning("CommandLine::processCommandLineOption: Unknown exception caught when "
                 "processing the parameter");
        delivered = false;
    }
    if (delivered) {
        qInfo("CommandLine::processCommandLineOption: Successfully sent the command line "
              "parameters to the other app instance");
    } else {
        qCritical("CommandLine::processCommandLineOption: Failed to send the command line "
                  "parameters to the other app instance. No socket connection or operation "
                  "timed-out");
        // The caller learns of the failure from this text in the returned object.
        parameters.setErrorMsg(deliveryFailureText);
    }
    qInfo("CommandLine::processCommandLineOption: Terminating this secondary app instance... "
          "exiting.");
    // Set whether or not the delivery succeeded: a secondary instance quits either way.
    _isSecondInstanceToQuit = true;
    return parameters;
}
