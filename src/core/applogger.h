#ifndef ORB_CORE_APPLOGGER_H
#define ORB_CORE_APPLOGGER_H

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

#include <spdlog/common.h>

namespace spdlog {
class logger;
} // namespace spdlog

// The static log back end: one spdlog logger "app" over a rotating file sink and a console
// sink on standard output (in colour on a terminal). Warnings and above are written to the
// file at once, everything else at the latest by the periodic flusher. A console that is not a
// terminal is best effort: no thread that logs waits for it, and lines it cannot take in time
// are left out of it and counted (the file has them). Safe to call from every thread.
class AppLogger
{
public:
    enum Level : int {
        Verbose = 0,
        Debug = 1,
        Warning = 2,
        Error = 3,
        Fatal = 4,
        Info = 5,
    };

    // The line pattern of every sink.
    static constexpr const char* LINE_PATTERN = "[%Y-%m-%dT%H:%M:%S.%e] %P %^%-5l%$ %v";
    // Size of the printf entry points' buffer; a message holds at most one byte less.
    static constexpr int PRINTF_BUFFER_SIZE = 4096;

    AppLogger() = delete;

    // Starts the back end on filePath (created owner-only). flushInterval is the period of the
    // background flusher; zero starts none. Returns true when the back end runs afterwards;
    // a second call while it runs changes nothing.
    static bool initialize(const QString& filePath, unsigned long maxFileSize,
        unsigned long maxFiles, std::chrono::seconds flushInterval = std::chrono::seconds(3));
    static void shutdown();
    static bool isInitialized();
    // Writes the file out, and gives a console that is not a terminal up to 2 s to catch up
    // (the last call before an abort).
    static void flush();
    static QString getLogFilePath();

    static void setLevel(Level level);
    static void setDebugEnabled(bool enabled);
    static spdlog::level::level_enum toSpdlogLevel(Level level);

    // The one path to the logger.
    static void doLog(Level level, const QString& message);
    // The same for a message already in UTF-8: a long one is written without another copy.
    static void doLog(Level level, const QByteArray& utf8);

    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const QString& message);
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const QString& message);
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const QString& message);
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const QString& message);
    // Logs at the fatal level only; the process goes on.
    static void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void fatal(const QString& message);
    static void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void log(Level level, const QString& message);

    // Writes "message [file:line] [function]" with the last component of the source path.
    static void logWithLocation(
        Level level, const char* file, int line, const char* function, const QString& message);

private:
    static bool writes(Level level);

    static std::shared_ptr<spdlog::logger> s_logger;
    static QString s_logFilePath;
    static std::atomic<int> s_currentLevel;
    static std::atomic<bool> s_debugEnabled;
};

#endif // ORB_CORE_APPLOGGER_H
