#include "core/applogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::shared_ptr<spdlog::logger> AppLogger::s_logger;
QString AppLogger::s_logFilePath;
std::atomic<int> AppLogger::s_currentLevel { AppLogger::Debug };
std::atomic<bool> AppLogger::s_debugEnabled { true };

namespace {

// Serialises start and shut-down; logging itself takes no lock of ours.
std::mutex& lifecycleMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The log can name files and accounts: every file of it is readable by its owner only. The
// file is created with that mode before the sink opens it (also after every rotation), and
// an existing file with a wider mode is narrowed once it is open.
spdlog::file_event_handlers ownerOnlyFileHandlers()
{
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
        if (stream)
            ::fchmod(::fileno(stream), 0600);
    };
    return handlers;
}

// The bytes that vsnprintf produced, up to the first NUL and at most the buffer size less one.
QString formatPrintf(const char* format, va_list args)
{
    char buffer[AppLogger::PRINTF_BUFFER_SIZE];
    buffer[0] = '\0';
    if (!format)
        return QString();
    if (std::vsnprintf(buffer, sizeof(buffer), format, args) < 0)
        buffer[0] = '\0';
    buffer[sizeof(buffer) - 1] = '\0';
    return QString::fromUtf8(buffer, qsizetype(std::strlen(buffer)));
}

// The process id of a line (%P), taken once: the library would ask the system for it on every
// line of every sink (a system call each).
class ProcessIdFlag : public spdlog::custom_flag_formatter
{
public:
    void format(
        const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        dest.append(m_text.data(), m_text.data() + m_text.size());
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override
    {
        return std::make_unique<ProcessIdFlag>();
    }

private:
    std::string m_text = std::to_string(::getpid());
};

// The console when it is not a terminal (a file, a pipe, /dev/null, as a starting app gives
// it): the lines go out within LINGER, written by a thread of its own, so that a burst of lines
// from any thread costs one write and no logging thread waits for the console or for another
// thread's write. A flush (each warning and worse, the periodic flush, the end) returns once
// everything logged before it is written. At most MAX_PENDING bytes wait; a line beyond that
// waits for room, as a line waits for a slow console without this sink.
class BackgroundConsoleSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    static constexpr std::size_t MAX_PENDING = 1024 * 1024;
    static constexpr std::size_t WRITE_AT = 64 * 1024;
    static constexpr std::chrono::milliseconds LINGER { 1 };

    explicit BackgroundConsoleSink(int fd)
        : m_fd(fd)
        , m_thread([this] { run(); })
    { }

    ~BackgroundConsoleSink() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            m_stop = true;
        }
        m_work.notify_one();
        m_thread.join(); // after writing what waits
    }

protected:
    // Both run under the sink's lock (mutex_), which the waits below give up meanwhile.
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        m_written.wait(lock, [this] { return m_pending.size() < MAX_PENDING; });
        m_pending.append(line.data(), line.size());
        const bool wake = m_idle || m_pending.size() >= WRITE_AT;
        lock.release();
        if (wake)
            m_work.notify_one();
    }

    void flush_() override
    {
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        if (!m_pending.empty() || m_writing) {
            ++m_flushes;
            m_work.notify_one();
            m_written.wait(lock, [this] { return m_pending.empty() && !m_writing; });
            --m_flushes;
        }
        lock.release();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            m_idle = true;
            m_work.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            m_idle = false;
            if (m_pending.empty())
                return;
            // What comes within LINGER goes with it.
            m_work.wait_for(lock, LINGER,
                [this] { return m_stop || m_flushes > 0 || m_pending.size() >= WRITE_AT; });
            std::string out;
            out.swap(m_pending);
            m_writing = true;
            lock.unlock();
            writeAll(out);
            lock.lock();
            m_writing = false;
            m_written.notify_all();
        }
    }

    // A console that fails is given up for these bytes, as a failed flush of a stream is.
    void writeAll(const std::string& out) const
    {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += std::size_t(n);
        }
    }

    const int m_fd;
    std::string m_pending;
    bool m_idle = false; // waiting for a first line
    bool m_writing = false;
    int m_flushes = 0; // flushes waiting
    bool m_stop = false;
    std::condition_variable m_work;
    std::condition_variable m_written;
    std::thread m_thread;
};

std::unique_ptr<spdlog::formatter> lineFormatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<ProcessIdFlag>('P').set_pattern(AppLogger::LINE_PATTERN);
    return formatter;
}

} // namespace

bool AppLogger::initialize(const QString& filePath, unsigned long maxFileSize,
    unsigned long maxFiles, std::chrono::seconds flushInterval)
{
    std::lock_guard<std::mutex> guard(lifecycleMutex());
    if (std::atomic_load(&s_logger))
        return true;

    s_logFilePath = filePath;

    const QString folder = QFileInfo(filePath).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "AppLogger: Failed to create log directory: %s\n",
            folder.toLocal8Bit().constData());
        std::fflush(stderr);
        return false;
    }

    try {
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            QFile::encodeName(filePath).toStdString(), std::size_t(maxFileSize),
            std::size_t(maxFiles), false, ownerOnlyFileHandlers());
        // A terminal gets the colour sink; anything else the same lines from a writer thread.
        spdlog::sink_ptr consoleSink;
        if (::isatty(STDOUT_FILENO))
            consoleSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
                spdlog::color_mode::automatic);
        else
            consoleSink = std::make_shared<BackgroundConsoleSink>(STDOUT_FILENO);
        fileSink->set_formatter(lineFormatter());
        consoleSink->set_formatter(lineFormatter());

        auto logger = std::make_shared<spdlog::logger>(
            "app", spdlog::sinks_init_list { fileSink, consoleSink });
        spdlog::set_default_logger(logger);
        logger->set_level(spdlog::level::debug);
        logger->flush_on(spdlog::level::warn);
        if (flushInterval > std::chrono::seconds::zero())
            spdlog::flush_every(flushInterval);

        logger->info("=== AppLogger initialized ===");
        logger->info("Log file: {}", filePath.toStdString());
        logger->info("Max file size: {} bytes, Max files: {}", maxFileSize, maxFiles);
        std::atomic_store(&s_logger, logger);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "AppLogger initialization failed: %s\n", e.what());
        std::fflush(stderr);
        spdlog::shutdown();
        return false;
    }
    return true;
}

void AppLogger::shutdown()
{
    std::lock_guard<std::mutex> guard(lifecycleMutex());
    if (auto logger = std::atomic_load(&s_logger)) {
        logger->info("=== AppLogger shutting down ===");
        logger->flush();
        // A thread that took its own reference before this keeps the logger alive until it
        // has written; later messages go to standard error.
        std::atomic_store(&s_logger, std::shared_ptr<spdlog::logger>());
    }
    spdlog::shutdown();
}

bool AppLogger::isInitialized()
{
    return bool(std::atomic_load(&s_logger));
}

void AppLogger::flush()
{
    if (auto logger = std::atomic_load(&s_logger))
        logger->flush();
}

QString AppLogger::getLogFilePath()
{
    return s_logFilePath;
}

void AppLogger::setLevel(Level level)
{
    s_currentLevel = level;
    if (auto logger = std::atomic_load(&s_logger))
        logger->set_level(toSpdlogLevel(level));
}

void AppLogger::setDebugEnabled(bool enabled)
{
    s_debugEnabled = enabled;
    s_currentLevel = enabled ? Debug : Info;
    if (auto logger = std::atomic_load(&s_logger))
        logger->set_level(enabled ? spdlog::level::debug : spdlog::level::info);
}

spdlog::level::level_enum AppLogger::toSpdlogLevel(Level level)
{
    switch (level) {
    case Verbose:
        return spdlog::level::trace;
    case Debug:
        return spdlog::level::debug;
    case Warning:
        return spdlog::level::warn;
    case Error:
        return spdlog::level::err;
    case Fatal:
        return spdlog::level::critical;
    case Info:
        return spdlog::level::info;
    }
    return spdlog::level::info;
}

bool AppLogger::writes(Level level)
{
    if (int(level) < 0 || int(level) > Info)
        return false;
    return level > Debug || s_debugEnabled.load();
}

void AppLogger::doLog(Level level, const QString& message)
{
    if (std::atomic_load(&s_logger) && !writes(level))
        return;
    doLog(level, message.toUtf8());
}

void AppLogger::doLog(Level level, const QByteArray& utf8)
{
    auto logger = std::atomic_load(&s_logger);
    if (!logger) {
        std::fprintf(stderr, "[NOT_INITIALIZED] %.*s\n", int(utf8.size()), utf8.constData());
        std::fflush(stderr);
        return;
    }
    if (!writes(level))
        return;
    logger->log(toSpdlogLevel(level), spdlog::string_view_t(utf8.constData(), size_t(utf8.size())));
}

// Debug lines that the back end would drop are dropped before they are formatted.
#define ORB_APPLOGGER_PRINTF(level, format)                                                        \
    do {                                                                                           \
        if (std::atomic_load(&s_logger) && !writes(level))                                         \
            return;                                                                                \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        const QString message = formatPrintf(format, args);                                        \
        va_end(args);                                                                              \
        doLog(level, message);                                                                     \
    } while (false)

void AppLogger::debug(const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(Debug, format);
}

void AppLogger::debug(const QString& message)
{
    doLog(Debug, message);
}

void AppLogger::info(const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(Info, format);
}

void AppLogger::info(const QString& message)
{
    doLog(Info, message);
}

void AppLogger::warning(const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(Warning, format);
}

void AppLogger::warning(const QString& message)
{
    doLog(Warning, message);
}

void AppLogger::error(const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(Error, format);
}

void AppLogger::error(const QString& message)
{
    doLog(Error, message);
}

void AppLogger::fatal(const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(Fatal, format);
}

void AppLogger::fatal(const QString& message)
{
    doLog(Fatal, message);
}

void AppLogger::log(Level level, const char* format, ...)
{
    ORB_APPLOGGER_PRINTF(level, format);
}

void AppLogger::log(Level level, const QString& message)
{
    doLog(level, message);
}

#undef ORB_APPLOGGER_PRINTF

void AppLogger::logWithLocation(
    Level level, const char* file, int line, const char* function, const QString& message)
{
    QString fileName = QString::fromUtf8(file ? file : "");
    const int slash = int(fileName.lastIndexOf(QLatin1Char('/')));
    if (slash >= 0)
        fileName = fileName.mid(slash + 1);
    doLog(level,
        QStringLiteral("%1 [%2:%3] [%4]")
            .arg(message, fileName, QString::number(line),
                QString::fromUtf8(function ? function : "")));
}
