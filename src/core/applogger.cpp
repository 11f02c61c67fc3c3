#include "core/applogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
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
// it). The log file is the record; this console is best effort, and no thread that logs waits
// for it: the lines go out within LINGER, written by a thread of its own, so that a burst of
// lines from any thread costs few writes.
// - At most MAX_PENDING bytes wait to be written. Beyond that, debug and info lines are left
//   out and counted; warnings and worse have WARNING_RESERVE bytes more. Once the backlog is
//   down to half, one info line says how many lines were left out, and lines are taken again.
// - A flush (each warning, the periodic flush) only wakes the writer. AppLogger::flush (before
//   an abort) waits for what was logged before it, at most END_WAIT; so does the end.
// - The writer waits for room with poll() and a time-out and writes at most PIPE_BUF bytes at
//   a time to a pipe or a socket, so it never blocks on a full one (a file or a device takes
//   what waits in one write); descriptor 1 stays blocking (its flags are shared with the other
//   end's process).
// - A write error (a closed pipe gives EPIPE: the process ignores SIGPIPE) gives the console
//   up: later lines go to the log file only, which gets one warning saying so.
// The writer's state is shared with its thread, so an end that cannot wait any longer leaves
// the thread behind safely.
class BackgroundConsoleSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    static constexpr std::size_t MAX_PENDING = 1024 * 1024;
    static constexpr std::size_t WARNING_RESERVE = 64 * 1024;
    static constexpr std::size_t WRITE_AT = 64 * 1024;
    static constexpr std::chrono::milliseconds LINGER { 1 };
    static constexpr std::chrono::milliseconds POLL_SLICE { 100 };
    static constexpr std::chrono::milliseconds END_WAIT { 2000 };

    // logFile gets the warning when the console is given up.
    BackgroundConsoleSink(int fd, spdlog::sink_ptr logFile)
        : m_state(std::make_shared<State>(fd, std::move(logFile)))
    {
        m_state->formatter = formatter_->clone();
        m_thread = std::thread([state = m_state] { run(*state); });
    }

    ~BackgroundConsoleSink() override
    {
        State& state = *m_state;
        std::unique_lock<std::mutex> lock(state.mutex);
        state.stop = true;
        state.stopBy = Clock::now() + END_WAIT;
        state.work.notify_one();
        // The writer ends by END_WAIT unless a write hangs, which POLLOUT should rule out.
        const bool ended = state.changed.wait_for(
            lock, END_WAIT + POLL_SLICE * 2, [&state] { return state.finished; });
        lock.unlock();
        if (ended)
            m_thread.join();
        else
            m_thread.detach();
    }

    // Waits until what was logged before the call is written, the console is given up, or
    // timeout has passed; true when it was written.
    bool waitWritten(std::chrono::milliseconds timeout)
    {
        State& state = *m_state;
        std::unique_lock<std::mutex> lock(state.mutex);
        const std::uint64_t target = state.appended;
        state.wakeNow = true;
        state.work.notify_one();
        state.changed.wait_for(
            lock, timeout, [&] { return state.done >= target || state.givenUp || state.finished; });
        return state.done >= target && !state.givenUp;
    }

protected:
    // Run under the sink's lock (mutex_); the writer's state has a lock of its own.
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        if (m_state->givenUp)
            return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        State& state = *m_state;
        std::unique_lock<std::mutex> lock(state.mutex);
        if (state.givenUp)
            return;
        countLeftOut(state);
        const bool important = message.level >= spdlog::level::warn;
        const std::size_t limit = important ? MAX_PENDING + WARNING_RESERVE : MAX_PENDING;
        // After lines were left out, the count line goes before any other. A single line
        // longer than the limit is taken while nothing waits.
        const std::uint64_t unwritten = state.unwritten();
        if ((state.dropped > 0 && !important) || (unwritten > 0 && unwritten + line.size() > limit))
            ++state.dropped;
        else
            state.append(line.data(), line.size());
        const bool wake = state.idle || state.pending.size() >= WRITE_AT;
        lock.unlock();
        if (wake)
            state.work.notify_one();
    }

    void flush_() override
    {
        State& state = *m_state;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.wakeNow = true;
        state.work.notify_one();
    }

    // The writer's copy formats the count line.
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->formatter = formatter->clone();
        formatter_ = std::move(formatter);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct State
    {
        State(int fd, spdlog::sink_ptr logFile)
            : fd(fd)
            , logFile(std::move(logFile))
            , mayBlock(blocksOnAReader(fd))
        { }

        std::uint64_t unwritten() const { return appended - done; }
        void append(const char* data, std::size_t size)
        {
            pending.append(data, size);
            appended += size;
        }

        const int fd;
        const spdlog::sink_ptr logFile;
        // A pipe or a socket: a write waits for its reader. A file or a device takes all.
        const bool mayBlock;
        std::mutex mutex;
        std::condition_variable work; // for the writer
        std::condition_variable changed; // bytes written, the console given up, the end
        std::unique_ptr<spdlog::formatter> formatter;
        std::string pending; // not yet taken by the writer
        std::uint64_t appended = 0; // bytes ever taken into pending
        std::uint64_t done = 0; // bytes ever written or thrown away
        std::uint64_t dropped = 0; // lines left out since the last count line
        bool idle = false; // the writer waits for a first line
        bool wakeNow = false; // a flush: no lingering
        bool stop = false;
        Clock::time_point stopBy;
        std::atomic<bool> givenUp { false };
        bool finished = false; // the writer has ended
    };

    static void run(State& state)
    {
        std::string out; // taken from pending; out[offset..] is not written yet
        std::size_t offset = 0;
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            if (offset == out.size()) {
                // What a burst left behind is given back, not kept for the next one.
                if (out.capacity() > 2 * WRITE_AT)
                    std::string().swap(out);
                out.clear();
                offset = 0;
                state.idle = true;
                state.work.wait(lock, [&] { return state.stop || !state.pending.empty(); });
                state.idle = false;
                if (state.pending.empty())
                    break; // the end, and all is written
                // What comes within LINGER goes with it.
                state.work.wait_for(lock, LINGER, [&] {
                    return state.stop || state.wakeNow || state.pending.size() >= WRITE_AT;
                });
                state.wakeNow = false;
                out.swap(state.pending);
            }
            Clock::time_point sliceEnd = Clock::now() + POLL_SLICE;
            if (state.stop) {
                if (Clock::now() >= state.stopBy)
                    break;
                sliceEnd = std::min(sliceEnd, state.stopBy);
            }
            lock.unlock();
            const int error = writeSome(state.fd, state.mayBlock, out, offset, sliceEnd);
            lock.lock();
            if (error != 0) {
                giveUp(state, lock, error);
                break;
            }
            state.done = state.appended - state.pending.size() - (out.size() - offset);
            countLeftOut(state);
            state.changed.notify_all();
        }
        // What could not be written by the end is thrown away.
        state.pending.clear();
        state.done = state.appended;
        state.finished = true;
        state.changed.notify_all();
    }

    static bool blocksOnAReader(int fd)
    {
        struct stat info;
        return ::fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    }

    // Waits for room until sliceEnd and writes what is left of out from offset on: to a pipe
    // or a socket at most PIPE_BUF bytes, which room for never blocks, ending at a line's end
    // where one is in reach, so that a reader that stops reading is not left with half a
    // line; the error that gives the console up, or 0.
    static int writeSome(int fd, bool mayBlock, const std::string& out, std::size_t& offset,
        Clock::time_point sliceEnd)
    {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - Clock::now());
        pollfd ready { fd, POLLOUT, 0 };
        const int polled = ::poll(&ready, 1, int(std::max<long long>(0, left.count())));
        if (polled == 0 || (polled < 0 && errno == EINTR))
            return 0;
        // A descriptor that cannot be polled still tells its fault through the write.
        const char* const start = out.data() + offset;
        std::size_t size = out.size() - offset;
        if (mayBlock && size > PIPE_BUF) {
            size = PIPE_BUF;
            if (const void* end = ::memrchr(start, '\n', size))
                size = std::size_t(static_cast<const char*>(end) - start) + 1;
        }
        const ssize_t n = ::write(fd, start, size);
        if (n >= 0) {
            offset += std::size_t(n);
            return 0;
        }
        return errno == EINTR || errno == EAGAIN ? 0 : errno;
    }

    // Once the backlog is down to half, the count of the lines left out goes out next.
    static void countLeftOut(State& state)
    {
        if (state.dropped == 0 || state.unwritten() > MAX_PENDING / 2)
            return;
        const std::string text
            = "BackgroundConsoleSink::countLeftOut: Console: " + std::to_string(state.dropped)
            + " lines were not written to the console (it was not read in time); the log file "
              "has them";
        const spdlog::details::log_msg message(
            "app", spdlog::level::info, spdlog::string_view_t(text));
        spdlog::memory_buf_t line;
        state.formatter->format(message, line);
        state.append(line.data(), line.size());
        state.dropped = 0;
    }

    // Given up before the warning is logged, so nothing more is taken for the console.
    static void giveUp(State& state, std::unique_lock<std::mutex>& lock, int error)
    {
        state.givenUp = true;
        state.pending.clear();
        state.done = state.appended;
        state.changed.notify_all();
        lock.unlock();
        const std::string text = "BackgroundConsoleSink::giveUp: Console: closed ("
            + std::error_code(error, std::generic_category()).message()
            + "); the log continues in the log file only";
        try {
            state.logFile->log(
                spdlog::details::log_msg("app", spdlog::level::warn, spdlog::string_view_t(text)));
            state.logFile->flush();
        } catch (const std::exception&) {
            // The file sink reports its own faults; nothing more to do here.
        }
        lock.lock();
    }

    const std::shared_ptr<State> m_state;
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
            consoleSink = std::make_shared<BackgroundConsoleSink>(STDOUT_FILENO, fileSink);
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
    auto logger = std::atomic_load(&s_logger);
    if (!logger)
        return;
    logger->flush();
    // The console that is not a terminal gets a short while to catch up.
    for (const spdlog::sink_ptr& sink : logger->sinks()) {
        if (auto* console = dynamic_cast<BackgroundConsoleSink*>(sink.get()))
            console->waitWritten(BackgroundConsoleSink::END_WAIT);
    }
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
