/*
 * Formats printf-style messages in a fixed stack buffer and hands them to AppLogger with a prefix.
 * The three level functions format their own arguments first and pass the finished text to log(),
 * which maps the level and does the writing.
 */
#include "control/workerthreadlogger.h"

#include "core/applogger.h"

#include <QString>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Formats into buffer (BUFFER_SIZE bytes); a longer text is cut, never overrun. A cut inside a
// multi-byte UTF-8 sequence leaves an incomplete tail, which the UTF-8 decoding replaces.
void format(char* buffer, const char* pattern, va_list args)
{
    // Terminated first, so a null pattern gives an empty text.
    buffer[0] = '\0';
    if (!pattern)
        return;
    // The result is the length the whole text needs: a 3000-byte text returns 3000 while the
    // buffer keeps 2047 bytes and the terminator. Only a negative value is an error.
    const int written = std::vsnprintf(buffer, WorkerThreadLogger::BUFFER_SIZE, pattern, args);
    if (written < 0)
        buffer[0] = '\0';
}

AppLogger::Level appLevel(WorkerThreadLogger::Level level)
{
    switch (level) {
    case WorkerThreadLogger::Warning:
        return AppLogger::Warning;
    case WorkerThreadLogger::Critical:
        return AppLogger::Error;
    case WorkerThreadLogger::Information:
        break;
    }
    // Information ends here, as would a value outside the enum.
    return AppLogger::Info;
}

} // namespace

void WorkerThreadLogger::info(const char* pattern, ...)
{
    char buffer[BUFFER_SIZE];
    va_list args;
    va_start(args, pattern);
    format(buffer, pattern, args);
    va_end(args);
    // Passed as an argument to "%s", so a percent sign in the finished text is not taken for a
    // conversion.
    log(Information, "%s", buffer);
}

void WorkerThreadLogger::warning(const char* pattern, ...)
{
    char buffer[BUFFER_SIZE];
    va_list args;
    va_start(args, pattern);
    format(buffer, pattern, args);
    va_end(args);
    log(Warning, "%s", buffer);
}

void WorkerThreadLogger::critical(const char* pattern, ...)
{
    char buffer[BUFFER_SIZE];
    va_list args;
    va_start(args, pattern);
    format(buffer, pattern, args);
    va_end(args);
    log(Critical, "%s", buffer);
}

void WorkerThreadLogger::log(Level level, const char* pattern, ...)
{
    char buffer[BUFFER_SIZE];
    va_list args;
    va_start(args, pattern);
    format(buffer, pattern, args);
    va_end(args);
    const QString text = QString::fromUtf8(buffer, qsizetype(std::strlen(buffer)));
    AppLogger::doLog(appLevel(level), QStringLiteral("WorkerThread: %1").arg(text));
}
