#pragma once

// printf-style log functions for code that runs on a worker thread. Each line is written to the
// application log as "WorkerThread: " followed by the formatted text, which is cut to
// TEXT_LIMIT bytes.
class WorkerThreadLogger
{
public:
    enum Level {
        Information,
        Warning,
        Critical,
    };

    // The formatting buffer's size; a formatted text keeps at most one byte less.
    static constexpr int BUFFER_SIZE = 2048;

    WorkerThreadLogger() = delete;

    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};
