/*
 * Carries Qt's log messages to the AppLogger back end. A message arrives either as text, through
 * messageHandler() and logMessage(), or as bytes through handleUtf8(), which declines what needs
 * the text path. Both find the installed object in one global pointer and hold a read lock while
 * using it; install() and the destructor change that pointer under the write lock. setLogLevel()
 * turns a level into the threshold that both paths compare with, and into the back end's own
 * level.
 */
#include "core/applicationlog.h"

#include "core/applogger.h"
#include "core/fileutil.h"
#include "core/orbconfig.h"
#include "core/utf8log.h"

#include <QMetaEnum>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <exception>

Q_LOGGING_CATEGORY(traffic, "net.traffic")

namespace {

// The object that the installed handler passes messages to; null once it is destroyed.
// Messages are handled under the read lock, so the object cannot go away mid-message.
QReadWriteLock& handlerLock()
{
    static QReadWriteLock lock;
    return lock;
}
ApplicationLog* g_handlerTarget = nullptr;

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QReadLocker locker(&handlerLock());
    if (g_handlerTarget)
        g_handlerTarget->logMessage(type, context, message);
}

const QRegularExpression& markPattern()
{
    // Anchored, so only the leading mark goes: "## a ## b" becomes "a ## b".
    static const QRegularExpression pattern(QStringLiteral("^##\\s*"));
    return pattern;
}

struct LevelRow
{
    int threshold;
    AppLogger::Level backEndLevel;
};

LevelRow levelRow(int level)
{
    switch (level) {
    case ApplicationLog::VERB:
        // Has the same threshold as DBG; the two differ only in the back end's level.
        return { QtDebugMsg, AppLogger::Verbose };
    case ApplicationLog::DBG:
        return { QtDebugMsg, AppLogger::Debug };
    case ApplicationLog::WARN:
        return { QtWarningMsg, AppLogger::Warning };
    case ApplicationLog::Error:
        return { QtCriticalMsg, AppLogger::Error };
    case ApplicationLog::FATAL:
        return { QtFatalMsg, AppLogger::Fatal };
    case ApplicationLog::INFO:
        return { QtInfoMsg, AppLogger::Info };
    }
    // Reached for an int outside the enumeration, which the enum's fixed underlying type allows.
    return { QtWarningMsg, AppLogger::Info };
}

AppLogger::Level backEndLevel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return AppLogger::Debug;
    case QtWarningMsg:
        return AppLogger::Warning;
    case QtCriticalMsg:
        return AppLogger::Error;
    case QtFatalMsg:
        return AppLogger::Fatal;
    case QtInfoMsg:
        return AppLogger::Info;
    }
    return AppLogger::Info;
}

} // namespace

ApplicationLog::ApplicationLog(OrbConfig& config, QObject* parent)
    : QObject(parent)
    , m_orbConfig(&config)
    , m_config(config.configManager())
    , m_logFile(config.getLogFile())
{
    init();
}

ApplicationLog::ApplicationLog(const ConfigManager& config, const QString& logFile, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_logFile(logFile)
{
    init();
}

void ApplicationLog::init()
{
    // The level starts at DBG whatever the configuration holds, and setLogLevel() stores it there.
    // The traffic flag is read first and then written back.
    setLogLevel(DBG);
    setLogNetworkTraffic(m_config.getInt(QStringLiteral("net/log_net_traffic"), 0) != 0);
}

ApplicationLog::~ApplicationLog()
{
    {
        // Waits until messages in progress are done. The Qt handler stays installed but finds no
        // target from here on, so the closing line goes to AppLogger directly, before its
        // shutdown.
        QWriteLocker locker(&handlerLock());
        if (g_handlerTarget == this)
            g_handlerTarget = nullptr;
    }
    AppLogger::info("ApplicationLog::~ApplicationLog: this is the end");
    AppLogger::shutdown();
}

void ApplicationLog::install()
{
    install(MAX_LOG_FILE_SIZE, MAX_LOG_FILES);
}

void ApplicationLog::install(unsigned long maxFileSize, unsigned long maxFiles)
{
    // A failure can only be told on stderr, as there is no log yet; the handlers are installed all
    // the same.
    if (!AppLogger::initialize(m_logFile, maxFileSize, maxFiles)) {
        std::fputs("ApplicationLog: Failed to initialize AppLogger\n", stderr);
        std::fflush(stderr);
    }
    {
        QWriteLocker locker(&handlerLock());
        // Set before the handler is installed, because a message that finds no target is dropped.
        g_handlerTarget = this;
    }
    qInstallMessageHandler(messageHandler);
    Utf8Log::setHandler(&ApplicationLog::handleUtf8);
}

void ApplicationLog::setLogLevel(LogLevel level)
{
    const LevelRow row = levelRow(level);
    m_level = level;
    m_threshold = row.threshold;

    AppLogger::setLevel(row.backEndLevel);
    // True for VERB (0) and DBG (1) only; INFO is 5 and so switches debug lines off.
    AppLogger::setDebugEnabled(int(level) < WARN);

    const char* name = QMetaEnum::fromType<LogLevel>().valueToKey(level);
    // The name is null for a value outside the enumeration, which stores an empty text. "Error" is
    // stored as "ERROR", which settingsValueToLogLevel() maps back, as it ignores case.
    m_config.setString(QStringLiteral("app/log_level"), QString::fromLatin1(name).toUpper());

    emit logLevelChanged(level);
    AppLogger::info("ApplicationLog::setLogLevel: Log Level set to: %s", name ? name : "");
}

ApplicationLog::LogLevel ApplicationLog::getLogLevel() const
{
    return LogLevel(m_level.load());
}

void ApplicationLog::setLogNetworkTraffic(bool enabled)
{
    m_logNetworkTraffic = enabled;
    // Replaces the rules of any earlier setFilterRules() call, not just those of this category.
    QLoggingCategory::setFilterRules(
        QStringLiteral("net.traffic.debug=%1")
            .arg(enabled ? QStringLiteral("true") : QStringLiteral("false")));
    m_config.setBool(QStringLiteral("net/log_net_traffic"), enabled);
}

bool ApplicationLog::getLogNetworkTraffic() const
{
    return m_logNetworkTraffic;
}

void ApplicationLog::logMessage(
    QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const bool marked = message.startsWith(QLatin1String("##"));
    // Qt numbers its types debug 0, warning 1, critical 2, fatal 3 and info 4. At WARN the
    // threshold is 1: a plain debug message stops here, an info message goes on.
    if (!(int(type) >= m_threshold || type == QtFatalMsg || marked))
        return;

    const QString text = marked ? QString(message).remove(markPattern()) : message;

    AppLogger::Level level = backEndLevel(type);
    // A marked message passes every filter, the back end's debug switch included: a marked
    // debug message is written at the info level while debug lines are switched off.
    if (marked && level <= AppLogger::Debug && int(m_level.load()) >= WARN)
        level = AppLogger::Info;

    // The test in handleUtf8() that declines located messages mirrors this one; change both
    // together.
    if (type != QtDebugMsg && context.file) {
        AppLogger::logWithLocation(
            level, context.file, context.line, context.function ? context.function : "", text);
    } else {
        AppLogger::log(level, text);
    }

    if (type == QtFatalMsg) {
        // abort() runs no destructors, so the log must be flushed here or its last lines could be
        // lost.
        AppLogger::flush();
        std::abort();
    }
}

bool ApplicationLog::handleUtf8(
    QtMsgType type, const QMessageLogContext& context, const QByteArray& utf8)
{
    if (type == QtFatalMsg || utf8.startsWith("##") || (type != QtDebugMsg && context.file))
        return false;
    QReadLocker locker(&handlerLock());
    if (!g_handlerTarget)
        return false;
    // qt_message_output drops a message of the default category that its rules switch off.
    const bool defaultCategory = !context.category || qstrcmp(context.category, "default") == 0;
    const QLoggingCategory* rules = defaultCategory ? QLoggingCategory::defaultCategory() : nullptr;
    // True means dealt with, even though nothing is written; false would send the message through
    // the text path.
    if (rules && !rules->isEnabled(type))
        return true;
    if (int(type) < g_handlerTarget->m_threshold)
        return true;
    AppLogger::doLog(backEndLevel(type), utf8);
    return true;
}

ApplicationLog::LogLevel ApplicationLog::settingsValueToLogLevel(const QString& text) const
{
    const QMetaEnum metaEnum = QMetaEnum::fromType<LogLevel>();
    for (int i = 0; i < metaEnum.keyCount(); ++i) {
        if (text.compare(QLatin1String(metaEnum.key(i)), Qt::CaseInsensitive) == 0)
            return LogLevel(metaEnum.value(i));
    }
    // Numbers are not understood either: "3" equals no name and gives INFO, while "warn" gives
    // WARN.
    return INFO;
}

void ApplicationLog::warnNamesShownInLogFiles(QWidget* parent)
{
    Q_UNUSED(parent)
    const int level = m_level.load();
    if (level == VERB || level == DBG)
        AppLogger::warning(
            "Notice: Extended analysis mode is enabled. File names may be visible in logs.");
}

void ApplicationLog::logFilesWarningAccepted()
{ }

void ApplicationLog::deleteLogs()
{
    try {
        const QStringList locations
            = QStandardPaths::standardLocations(QStandardPaths::CacheLocation);
        // An empty path must not reach the deletion, since Qt's QDir takes one as the current
        // directory.
        if (locations.isEmpty() || locations.first().isEmpty()) {
            AppLogger::warning(
                "ApplicationLog::deleteLogs: Standard path to log directory is empty");
            return;
        }
        // Removes the folder with everything in it; a linked folder inside is removed as a
        // link, what it points to is left alone.
        FileUtil::deleteDirContents(locations.first());
    } catch (const std::exception&) {
        AppLogger::warning("ApplicationLog::deleteLogs: exception caught trying to delete logs");
    }
}
