#ifndef ORB_CORE_APPLICATIONLOG_H
#define ORB_CORE_APPLICATIONLOG_H

#include "core/configmanager.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <atomic>

class OrbConfig;
class QWidget;

// The category of the request layer's dumps of requests and replies ("net.traffic"); its
// debug messages are switched on and off by ApplicationLog::setLogNetworkTraffic.
Q_DECLARE_LOGGING_CATEGORY(traffic)

// The process's Qt message handler: filters messages by the configured level, lets messages
// marked with a leading "##" through every filter, adds the source location and hands them
// to the AppLogger back end; a fatal message flushes the log and aborts the process.
// Owns the two log settings "app/log_level" and "net/log_net_traffic".
class ApplicationLog : public QObject
{
    Q_OBJECT
public:
    // Fixed underlying type: any int is a valid value (levels outside the table are handled).
    enum LogLevel : int {
        VERB = 0,
        DBG = 1,
        WARN = 2,
        Error = 3,
        FATAL = 4,
        INFO = 5,
    };
    Q_ENUM(LogLevel)

    static constexpr unsigned long MAX_LOG_FILE_SIZE = 5UL * 1024 * 1024;
    static constexpr unsigned long MAX_LOG_FILES = 10;

    // The service's form: the tree and the log file of the process configuration.
    explicit ApplicationLog(OrbConfig& config, QObject* parent = nullptr);
    // The same with an explicit tree handle and log file.
    ApplicationLog(const ConfigManager& config, const QString& logFile, QObject* parent = nullptr);
    ~ApplicationLog() override;

    // Starts the back end (5 MiB per file, 10 files) and installs the message handler. The
    // handler installed before is dropped.
    void install();
    void install(unsigned long maxFileSize, unsigned long maxFiles);

    void setLogLevel(LogLevel level);
    LogLevel getLogLevel() const;
    void setLogNetworkTraffic(bool enabled);
    bool getLogNetworkTraffic() const;

    // Handles one message: filter, "##" mark, level mapping, location; aborts after fatal.
    void logMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);
    // Handles one message given as UTF-8 bytes as qt_message_output would hand it, as text,
    // to the installed ApplicationLog (the same filters, level and line), without the copies
    // a text message costs: a listing's reply is megabytes. False, with nothing done, when no
    // ApplicationLog is installed, or for what only the text path handles (a fatal message,
    // a "##" mark, a source location): the caller then goes through qt_message_output.
    // install() offers it to Utf8Log.
    static bool handleUtf8(
        QtMsgType type, const QMessageLogContext& context, const QByteArray& utf8);

    // The level whose name equals text without regard to case; INFO when none does.
    LogLevel settingsValueToLogLevel(const QString& text) const;

    void warnNamesShownInLogFiles(QWidget* parent);
    void deleteLogs();

    QString logFile() const { return m_logFile; }

signals:
    void logLevelChanged(ApplicationLog::LogLevel logLevel);

public slots:
    void logFilesWarningAccepted();

private:
    void init();

    OrbConfig* m_orbConfig = nullptr;
    ConfigManager m_config;
    QString m_logFile;
    std::atomic<int> m_level { DBG };
    std::atomic<int> m_threshold { QtDebugMsg };
    std::atomic<bool> m_logNetworkTraffic { false };
};

#endif // ORB_CORE_APPLICATIONLOG_H
