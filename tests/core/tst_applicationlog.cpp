#include "core/applicationlog.h"
#include "core/applogger.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const char* const kChildModeVariable = "ORB_TEST_LOG_CHILD_MODE";
const char* const kChildLogVariable = "ORB_TEST_LOG_CHILD_FILE";
const char* const kChildConsoleVariable = "ORB_TEST_LOG_CHILD_CONSOLE"; // its standard output
const char* const kChildGoVariable = "ORB_TEST_LOG_CHILD_GO";
const int kConsoleThreads = 4;
const int kConsoleLinesPerThread = 500;

// [date-time to the millisecond] pid level-name-padded-to-5 message
const QRegularExpression kLinePattern(
    QStringLiteral("^\\[(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3})\\] (\\d+) "
                   "(trace|debug|info |warning|error|critical) (.*)$"));

QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The message part of every line, the pattern stripped off.
QStringList readMessages(const QString& path)
{
    AppLogger::flush();
    QStringList messages;
    for (const QString& line : readLines(path)) {
        const auto match = kLinePattern.match(line);
        messages << (match.hasMatch() ? match.captured(4) : QStringLiteral("<bad line> ") + line);
    }
    return messages;
}

QString levelOf(const QString& path, const QString& message)
{
    AppLogger::flush();
    for (const QString& line : readLines(path)) {
        const auto match = kLinePattern.match(line);
        if (match.hasMatch() && match.captured(4) == message)
            return match.captured(3).trimmed();
    }
    return QString();
}

int modeOf(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 0777);
}

// "<who>::run: thread <t> line <i>" at INFO, i counting up to perThread on each of threads
// threads at once; true when they all ended within a minute.
bool logFromThreads(const char* who, int threads, int perThread)
{
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([who, t, perThread] {
            for (int i = 0; i < perThread; ++i)
                qInfo("%s::run: thread %d line %d", who, t, i);
        }));
        workers.back()->start();
    }
    bool ended = true;
    for (auto& worker : workers)
        ended = worker->wait(60000) && ended;
    return ended;
}

// The child process: with "fatal", logs at level INFO and then a fatal message (the process
// must abort); with "nolog", its log folder cannot be made and messages go to standard error;
// with "console", lines of several threads go to its console (see the test of that name).
int runChild(int argc, char** argv)
{
    struct rlimit noCore = { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    ConfigManager tree;
    const QString mode = qEnvironmentVariable(kChildModeVariable);
    auto* log = new ApplicationLog(tree, qEnvironmentVariable(kChildLogVariable));
    log->install();
    if (mode == QLatin1String("nolog")) {
        qWarning("Child::run: to standard error");
        delete log;
        return 0;
    }
    if (mode == QLatin1String("console")) {
        // Lines of several threads; one that the parent waits to see before it lets the child
        // go on; a warning that must be on the console when its call returns.
        if (!logFromThreads("Child", kConsoleThreads, kConsoleLinesPerThread))
            return 5;
        qInfo("Child::run: waiting for the go");
        const QString go = qEnvironmentVariable(kChildGoVariable);
        QDeadlineTimer deadline(120000);
        while (!QFileInfo::exists(go) && !deadline.hasExpired())
            QThread::msleep(5);
        if (!QFileInfo::exists(go))
            return 4;
        qWarning("Child::run: a warning");
        if (!readLines(qEnvironmentVariable(kChildConsoleVariable))
                 .join('\n')
                 .contains("Child::run: a warning"))
            return 3;
        delete log;
        return 0;
    }
    log->setLogLevel(ApplicationLog::INFO);
    qWarning("Child::run: dropped warning");
    qInfo("Child::run: before the end");
    qFatal("Child::run: last words %d", 42);
    return 0; // not reached
}

// Starts this test's binary as the child in mode, logging to logFile; with console, its
// standard output goes to that file (also named to it); with go, the file it waits for.
void startChild(QProcess& child, const char* mode, const QString& logFile,
    const QString& console = QString(), const QString& go = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildModeVariable), QString::fromLatin1(mode));
    env.insert(QString::fromLatin1(kChildLogVariable), logFile);
    if (!console.isEmpty()) {
        env.insert(QString::fromLatin1(kChildConsoleVariable), console);
        child.setStandardOutputFile(console);
    }
    if (!go.isEmpty())
        env.insert(QString::fromLatin1(kChildGoVariable), go);
    child.setProcessEnvironment(env);
    child.setProgram(QCoreApplication::applicationFilePath());
    child.start();
}

} // namespace

class TestApplicationLog : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_logFile;
    ConfigManager m_tree;
    QtMessageHandler m_previousHandler = nullptr;

    std::unique_ptr<ApplicationLog> makeInstalledLog()
    {
        auto log = std::make_unique<ApplicationLog>(m_tree, m_logFile);
        log->install();
        return log;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Missing parent folders are created.
        m_logFile = m_dir->filePath(QStringLiteral("cache/logs/corvale-files.log"));
        m_tree = ConfigManager();
        m_previousHandler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(m_previousHandler);
    }

    void cleanup()
    {
        AppLogger::shutdown();
        qInstallMessageHandler(m_previousHandler);
        QLoggingCategory::setFilterRules(QString());
        m_dir.reset();
    }

    void everyLineFollowsThePattern()
    {
        auto log = makeInstalledLog();
        qInfo("Test::run: an info line");
        qWarning("Test::run: a warning line");
        qCritical("Test::run: a critical line");
        qDebug("Test::run: a debug line");
        AppLogger::flush();

        const QStringList lines = readLines(m_logFile);
        QVERIFY2(lines.size() >= 7, qPrintable(lines.join('\n')));
        const QDateTime now = QDateTime::currentDateTime();
        QStringList messages;
        QStringList levels;
        for (const QString& line : lines) {
            const auto match = kLinePattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const QDateTime stamp = QDateTime::fromString(
                match.captured(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
            QVERIFY2(stamp.isValid(), qPrintable(line));
            QVERIFY2(qAbs(stamp.secsTo(now)) < 120, qPrintable(line)); // local time
            QCOMPARE(match.captured(2).toLongLong(), QCoreApplication::applicationPid());
            levels << match.captured(3);
            messages << match.captured(4);
        }
        // The back end's start lines, with the sizes of the service's log.
        QCOMPARE(messages.at(0), QString("=== AppLogger initialized ==="));
        QCOMPARE(messages.at(1), QString("Log file: ") + m_logFile);
        QCOMPARE(messages.at(2), QString("Max file size: 5242880 bytes, Max files: 10"));
        QCOMPARE(levels.at(0), QString("info "));

        auto levelFor = [&](const QString& text) { return levels.at(messages.indexOf(text)); };
        QVERIFY(messages.contains("Test::run: an info line"));
        QCOMPARE(levelFor("Test::run: an info line"), QString("info "));
        QCOMPARE(levelFor("Test::run: a warning line"), QString("warning"));
        QCOMPARE(levelFor("Test::run: a critical line"), QString("error"));
        QCOMPARE(levelFor("Test::run: a debug line"), QString("debug"));
    }

    void levelFilterTable_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("debugWritten");
        QTest::addColumn<bool>("infoWritten");
        QTest::addColumn<bool>("warningWritten");
        QTest::addColumn<bool>("criticalWritten");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("loggedName");

        QTest::newRow("VERB") << 0 << true << true << true << true << "VERB"
                              << "VERB";
        QTest::newRow("DBG") << 1 << true << true << true << true << "DBG"
                             << "DBG";
        // info is numerically above every other type: it passes every threshold
        QTest::newRow("WARN") << 2 << false << true << true << true << "WARN"
                              << "WARN";
        QTest::newRow("Error") << 3 << false << true << false << true << "ERROR"
                               << "Error";
        QTest::newRow("FATAL") << 4 << false << true << false << false << "FATAL"
                               << "FATAL";
        QTest::newRow("INFO") << 5 << false << true << false << false << "INFO"
                              << "INFO";
        QTest::newRow("outside the enum") << 9 << false << true << true << true << ""
                                          << "";
    }
    void levelFilterTable()
    {
        QFETCH(int, level);
        QFETCH(bool, debugWritten);
        QFETCH(bool, infoWritten);
        QFETCH(bool, warningWritten);
        QFETCH(bool, criticalWritten);
        QFETCH(QString, stored);
        QFETCH(QString, loggedName);

        auto log = makeInstalledLog();
        QSignalSpy changed(log.get(), &ApplicationLog::logLevelChanged);
        log->setLogLevel(ApplicationLog::LogLevel(level));
        QCOMPARE(int(log->getLogLevel()), level);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_tree.readValue("app/log_level"), QVariant(stored));

        qDebug("Test::run: debug");
        qInfo("Test::run: info");
        qWarning("Test::run: warning");
        qCritical("Test::run: critical");
        qDebug("##   Test::run: marked debug");
        qWarning("## Test::run: marked warning");

        const QStringList messages = readMessages(m_logFile);
        QCOMPARE(messages.contains("Test::run: debug"), debugWritten);
        QCOMPARE(messages.contains("Test::run: info"), infoWritten);
        QCOMPARE(messages.contains("Test::run: warning"), warningWritten);
        QCOMPARE(messages.contains("Test::run: critical"), criticalWritten);
        // The mark passes every filter and is not written.
        QVERIFY(messages.contains("Test::run: marked debug"));
        QVERIFY(messages.contains("Test::run: marked warning"));
        QCOMPARE(levelOf(m_logFile, "Test::run: marked warning"), QString("warning"));
        // The level name as the enum spells it.
        QVERIFY2(messages.contains("ApplicationLog::setLogLevel: Log Level set to: " + loggedName),
            qPrintable(messages.join('\n')));
    }

    void markIsRemovedOnlyAtTheStart_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        QTest::newRow("mark, blanks, word") << "##   word"
                                            << "word";
        QTest::newRow("mark and tab") << "##\tword"
                                      << "word";
        QTest::newRow("mark at end stays") << "word##"
                                           << "word##";
        QTest::newRow("only the first mark") << "## ##word"
                                             << "##word";
        QTest::newRow("single hash stays") << "# word"
                                           << "# word";
    }
    void markIsRemovedOnlyAtTheStart()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        auto log = makeInstalledLog();
        log->setLogLevel(ApplicationLog::INFO);
        qInfo("%s", qUtf8Printable(message));
        QCOMPARE(readMessages(m_logFile).last(), written);
    }

    void sourceLocationForm_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<QString>("written");
        QTest::newRow("warning with location")
            << int(QtWarningMsg) << QByteArray("/work/src/core/some/file.cpp")
            << QByteArray("void Foo::bar(int)")
            << "Foo::bar: text [file.cpp:42] [void Foo::bar(int)]";
        QTest::newRow("info without function") << int(QtInfoMsg) << QByteArray("file.cpp")
                                               << QByteArray() << "Foo::bar: text [file.cpp:42] []";
        QTest::newRow("critical with location")
            << int(QtCriticalMsg) << QByteArray("a/b.cpp") << QByteArray("f")
            << "Foo::bar: text [b.cpp:42] [f]";
        QTest::newRow("debug never carries it")
            << int(QtDebugMsg) << QByteArray("/x/file.cpp") << QByteArray("f") << "Foo::bar: text";
        QTest::newRow("no file, no location")
            << int(QtWarningMsg) << QByteArray() << QByteArray("f") << "Foo::bar: text";
    }
    void sourceLocationForm()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, function);
        QFETCH(QString, written);
        auto log = makeInstalledLog();
        const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), 42,
            function.isNull() ? nullptr : function.constData(), "default");
        log->logMessage(QtMsgType(type), context, QStringLiteral("Foo::bar: text"));
        QCOMPARE(readMessages(m_logFile).last(), written);
    }

    // A message given as UTF-8 bytes is filtered, levelled and written as the same message
    // given as text through qt_message_output; what only the text path handles is left to it.
    void bytesAreHandledAsTheSameText_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("category");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QString>("writtenAt"); // empty: not written

        const QByteArray utf8 = QStringLiteral("Foo::bar: gr\u00fc\u00dfe \u2603 ").toUtf8();
        QTest::newRow("info") << int(ApplicationLog::DBG) << QString() << int(QtInfoMsg)
                              << QByteArray("default") << QByteArray() << utf8 << true << "info";
        QTest::newRow("warning") << int(ApplicationLog::DBG) << QString() << int(QtWarningMsg)
                                 << QByteArray("default") << QByteArray() << utf8 << true
                                 << "warning";
        QTest::newRow("debug under the threshold")
            << int(ApplicationLog::WARN) << QString() << int(QtDebugMsg) << QByteArray("default")
            << QByteArray() << utf8 << true << "";
        QTest::newRow("info of the default category switched off")
            << int(ApplicationLog::DBG) << "default.info=false" << int(QtInfoMsg)
            << QByteArray("default") << QByteArray() << utf8 << true << "";
        QTest::newRow("another category keeps its message")
            << int(ApplicationLog::DBG) << "default.info=false" << int(QtInfoMsg)
            << QByteArray("other") << QByteArray() << utf8 << true << "info";
        QTest::newRow("a mark is the text path's")
            << int(ApplicationLog::DBG) << QString() << int(QtInfoMsg) << QByteArray("default")
            << QByteArray() << QByteArray("## Foo::bar: marked") << false << "";
        QTest::newRow("a location is the text path's")
            << int(ApplicationLog::DBG) << QString() << int(QtWarningMsg) << QByteArray("default")
            << QByteArray("a/file.cpp") << utf8 << false << "";
    }
    void bytesAreHandledAsTheSameText()
    {
        QFETCH(int, level);
        QFETCH(QString, rules);
        QFETCH(int, type);
        QFETCH(QByteArray, category);
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, text);
        QFETCH(bool, handled);
        QFETCH(QString, writtenAt);

        auto log = makeInstalledLog();
        log->setLogLevel(ApplicationLog::LogLevel(level));
        QLoggingCategory::setFilterRules(rules);
        const QMessageLogContext context(
            file.isNull() ? nullptr : file.constData(), 7, "f", category.constData());
        const QString asText = QString::fromUtf8(text) + QStringLiteral("as text");
        const QString asBytes = QString::fromUtf8(text) + QStringLiteral("as bytes");
        qt_message_output(QtMsgType(type), context, asText);
        QCOMPARE(ApplicationLog::handleUtf8(QtMsgType(type), context, asBytes.toUtf8()), handled);
        if (!handled)
            return;
        QCOMPARE(levelOf(m_logFile, asBytes), writtenAt);
        QCOMPARE(levelOf(m_logFile, asText), writtenAt);
    }

    void bytesAreLeftToTheTextPathWithoutAnInstalledLog()
    {
        const QMessageLogContext context(nullptr, 0, nullptr, "default");
        QVERIFY(!ApplicationLog::handleUtf8(QtInfoMsg, context, "Foo::bar: text"));
        auto log = makeInstalledLog();
        QVERIFY(ApplicationLog::handleUtf8(QtInfoMsg, context, "Foo::bar: text"));
        log.reset();
        QVERIFY(!ApplicationLog::handleUtf8(QtInfoMsg, context, "Foo::bar: text"));
    }

    void printfMessageIsCutTo4095Bytes()
    {
        auto log = makeInstalledLog();
        const QByteArray longText(5000, 'a');
        AppLogger::info("%s", longText.constData());
        AppLogger::info(QString::fromLatin1(longText)); // the text form is not cut
        const QStringList messages = readMessages(m_logFile);
        QCOMPARE(messages.at(messages.size() - 2), QString(4095, QLatin1Char('a')));
        QCOMPARE(messages.last(), QString(5000, QLatin1Char('a')));
    }

    void levelAboveInfoWritesNothing()
    {
        auto log = makeInstalledLog();
        AppLogger::log(AppLogger::Level(6), "Test::run: %s", "printf form");
        AppLogger::log(AppLogger::Level(6), QStringLiteral("Test::run: text form"));
        AppLogger::log(AppLogger::Info, QStringLiteral("Test::run: sentinel"));
        const QStringList messages = readMessages(m_logFile);
        QCOMPARE(messages.last(), QString("Test::run: sentinel"));
        QVERIFY(!messages.contains("Test::run: printf form"));
        QVERIFY(!messages.contains("Test::run: text form"));
    }

    void settingsValueToLogLevel_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");
        QTest::newRow("ERROR") << "ERROR" << int(ApplicationLog::Error);
        QTest::newRow("error") << "error" << int(ApplicationLog::Error);
        QTest::newRow("dbg") << "dbg" << int(ApplicationLog::DBG);
        QTest::newRow("VERB") << "VERB" << int(ApplicationLog::VERB);
        QTest::newRow("WARN") << "WARN" << int(ApplicationLog::WARN);
        QTest::newRow("FATAL") << "Fatal" << int(ApplicationLog::FATAL);
        QTest::newRow("unknown") << "LOUD" << int(ApplicationLog::INFO);
        QTest::newRow("empty") << "" << int(ApplicationLog::INFO);
    }
    void settingsValueToLogLevel()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        ApplicationLog log(m_tree, m_logFile);
        QCOMPARE(int(log.settingsValueToLogLevel(text)), level);
    }

    void serviceFormUsesTheProcessConfiguration()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_tree.setString("brand/appNameInternal", "corvale-files");
        OrbConfig config(m_tree);
        ApplicationLog log(config);
        QCOMPARE(log.logFile(), config.getLogFile());
        QVERIFY(log.logFile().endsWith("/corvale-files.log"));
        // The settings reach the process configuration's tree.
        QCOMPARE(config.configManager().readValue("app/log_level"), QVariant(QString("DBG")));
        QCOMPARE(config.configManager().readValue("net/log_net_traffic"), QVariant(false));
        QStandardPaths::setTestModeEnabled(false);
    }

    void deleteLogsRemovesCacheFolderButNotLinkTargets()
    {
        QStandardPaths::setTestModeEnabled(true);
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QVERIFY(QDir().mkpath(cache + "/sub"));
        QFile rotated(cache + "/corvale-files.1.log");
        QVERIFY(rotated.open(QIODevice::WriteOnly));
        rotated.close();
        const QString outside = m_dir->filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        QFile kept(outside + "/kept.txt");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        QVERIFY(QFile::link(outside, cache + "/sub/linked"));

        ApplicationLog log(m_tree, m_logFile);
        log.deleteLogs();
        QVERIFY(!QFileInfo::exists(cache));
        QVERIFY(QFileInfo::exists(outside + "/kept.txt"));
        QStandardPaths::setTestModeEnabled(false);
    }

    void constructionStoresDebugLevelAndTrafficSwitch()
    {
        m_tree.setInt("app/log_level", 4);
        ApplicationLog log(m_tree, m_logFile);
        QCOMPARE(log.getLogLevel(), ApplicationLog::DBG);
        QCOMPARE(m_tree.readValue("app/log_level"), QVariant(QString("DBG")));
        QVERIFY(!log.getLogNetworkTraffic());
        QCOMPARE(m_tree.readValue("net/log_net_traffic"), QVariant(false));
        QVERIFY(!traffic().isDebugEnabled());
    }

    void storedTrafficSwitchEnablesTrafficDumps()
    {
        m_tree.setBool("net/log_net_traffic", true);
        auto log = makeInstalledLog();
        QVERIFY(log->getLogNetworkTraffic());
        QVERIFY(traffic().isDebugEnabled());
        qCDebug(traffic, "Test::run: request dump");

        log->setLogNetworkTraffic(false);
        QVERIFY(!traffic().isDebugEnabled());
        QCOMPARE(m_tree.readValue("net/log_net_traffic"), QVariant(false));
        qCDebug(traffic, "Test::run: hidden dump");

        const QStringList messages = readMessages(m_logFile);
        QVERIFY(messages.contains("Test::run: request dump"));
        QVERIFY(!messages.contains("Test::run: hidden dump"));
    }

    void warningIsWrittenOutAtOnce()
    {
        // No periodic flusher here, so only the flush on warning can write the lines out.
        QVERIFY(AppLogger::initialize(m_logFile, 1024 * 1024, 2, std::chrono::seconds(0)));
        AppLogger::info("Test::run: %s", "buffered info");
        QVERIFY(!readLines(m_logFile).join('\n').contains("buffered info"));
        AppLogger::warning("Test::run: %s", "a warning");
        const QString content = readLines(m_logFile).join('\n');
        QVERIFY(content.contains("buffered info"));
        QVERIFY(content.contains("a warning"));
    }

    void rotatesAtSmallSizeWithOwnerOnlyFiles()
    {
        // Even with an open umask every file of the log is the owner's alone.
        const mode_t previousMask = ::umask(0);
        auto log = std::make_unique<ApplicationLog>(m_tree, m_logFile);
        log->install(1024, 3);
        for (int i = 0; i < 200; ++i)
            qInfo("Test::run: line %03d of the rotation test", i);
        AppLogger::flush();
        ::umask(previousMask);

        const QString base = m_logFile.chopped(4); // without ".log"
        const QStringList files = { m_logFile, base + ".1.log", base + ".2.log", base + ".3.log" };
        for (const QString& path : files) {
            const QFileInfo info(path);
            QVERIFY2(info.exists(), qPrintable(path));
            QVERIFY2(info.size() <= 1024, qPrintable(path));
            QCOMPARE(modeOf(path), 0600);
        }
        QVERIFY(!QFileInfo::exists(base + ".4.log"));
        QVERIFY(readMessages(m_logFile).contains("Test::run: line 199 of the rotation test"));
        // The oldest lines were rotated away.
        for (const QString& path : files)
            QVERIFY(!readMessages(path).contains("Test::run: line 000 of the rotation test"));
        // Lines follow each other across the files: .1 ends just before the current one starts.
        const QStringList current = readMessages(m_logFile);
        const QStringList previous = readMessages(files.at(1));
        const int firstCurrent = current.first().mid(16, 3).toInt();
        const int lastPrevious = previous.last().mid(16, 3).toInt();
        QCOMPARE(lastPrevious + 1, firstCurrent);
    }

    void existingLogIsKeptAndNarrowedToOwner()
    {
        QVERIFY(QDir().mkpath(QFileInfo(m_logFile).absolutePath()));
        {
            QFile old(m_logFile);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an old line\n");
            old.setPermissions(
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        }
        auto log = makeInstalledLog();
        AppLogger::flush();
        QCOMPARE(readLines(m_logFile).first(), QString("an old line")); // no rotation on open
        QCOMPARE(modeOf(m_logFile), 0600);
    }

    void nothingIsWrittenAfterDestruction()
    {
        auto log = makeInstalledLog();
        qInfo("Test::run: still alive");
        log.reset();

        const QStringList messages = readMessages(m_logFile);
        QCOMPARE(messages.at(messages.size() - 2),
            QString("ApplicationLog::~ApplicationLog: this is the end"));
        QCOMPARE(messages.last(), QString("=== AppLogger shutting down ==="));
        QVERIFY(!AppLogger::isInitialized());

        // The handler stays installed and drops every message, from any thread; a new back end
        // (started later) must not receive them either.
        QVERIFY(AppLogger::initialize(m_logFile, 1024 * 1024, 2, std::chrono::seconds(0)));
        std::unique_ptr<QThread> thread(
            QThread::create([] { qWarning("Test::run: from a thread after the end"); }));
        thread->start();
        QVERIFY(thread->wait(60000));
        qWarning("Test::run: after the end");
        const QStringList after = readMessages(m_logFile);
        QVERIFY(!after.contains("Test::run: after the end"));
        QVERIFY(!after.contains("Test::run: from a thread after the end"));
    }

    void logFolderThatCannotBeMadeSendsMessagesToStandardError()
    {
        QFile blocker(m_dir->filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString logFile = m_dir->filePath("blocker/sub/corvale-files.log");

        QProcess child;
        startChild(child, "nolog", logFile);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(errors.contains("AppLogger: Failed to create log directory: "
                     + m_dir->filePath("blocker/sub")),
            qPrintable(errors));
        QVERIFY(errors.contains("ApplicationLog: Failed to initialize AppLogger\n"));
        QVERIFY(errors.contains("[NOT_INITIALIZED] Child::run: to standard error"));
        QVERIFY(!QFileInfo::exists(logFile));
    }

    void linesOfManyThreadsStayWhole()
    {
        auto log = makeInstalledLog();
        const int threads = 4;
        const int perThread = 300;
        QVERIFY(logFromThreads("Test", threads, perThread));
        int ours = 0;
        for (const QString& message : readMessages(m_logFile)) {
            QVERIFY2(!message.startsWith("<bad line>"), qPrintable(message));
            if (message.startsWith("Test::run: thread "))
                ++ours;
        }
        QCOMPARE(ours, threads * perThread);
    }

    // The console when it is not a terminal (here a file): each line comes out without a
    // flush, whole and in its thread's order; a warning is out when its call returns; the
    // last line is the end's.
    void consoleThatIsNotATerminalGetsEveryLine()
    {
        const QString console = m_dir->filePath("console.txt");
        const QString go = m_dir->filePath("go");
        QProcess child;
        startChild(child, "console", m_logFile, console, go);
        QVERIFY(child.waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT(
            readLines(console).join('\n').contains("Child::run: waiting for the go"), 60000);
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QStringList lines = readLines(console);
        QVector<int> next(kConsoleThreads, 0);
        static const QRegularExpression threadLine("^Child::run: thread (\\d+) line (\\d+)$");
        for (const QString& line : lines) {
            const auto match = kLinePattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const auto ours = threadLine.match(match.captured(4));
            if (!ours.hasMatch())
                continue;
            const int thread = ours.captured(1).toInt();
            QCOMPARE(ours.captured(2).toInt(), next[thread]++);
        }
        QCOMPARE(next, QVector<int>(kConsoleThreads, kConsoleLinesPerThread));
        QVERIFY(!lines.isEmpty());
        QVERIFY2(
            lines.last().endsWith("=== AppLogger shutting down ==="), qPrintable(lines.last()));
    }

    void fatalMessageFlushesAndAbortsInChildProcess()
    {
        const QString console = m_dir->filePath("console.txt");
        QProcess child;
        startChild(child, "fatal", m_logFile, console);
        QVERIFY(child.waitForStarted(60000));
        const qint64 childPid = child.processId();
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), 6); // SIGABRT

        const QStringList lines = readLines(m_logFile);
        QVERIFY(!lines.isEmpty());
        const auto match = kLinePattern.match(lines.last());
        QVERIFY2(match.hasMatch(), qPrintable(lines.last()));
        QCOMPARE(match.captured(3), QString("critical"));
        QVERIFY2(
            match.captured(4).startsWith("Child::run: last words 42"), qPrintable(lines.last()));
        QCOMPARE(match.captured(2).toLongLong(), childPid);
        const QString all = lines.join('\n');
        QVERIFY(all.contains("Child::run: before the end"));
        QVERIFY(!all.contains("Child::run: dropped warning"));
        // The console got them too before the abort.
        const QString shown = readLines(console).join('\n');
        QVERIFY2(shown.contains("Child::run: before the end"), qPrintable(shown));
        QVERIFY2(shown.contains("Child::run: last words 42"), qPrintable(shown));
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kChildModeVariable))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestApplicationLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_applicationlog.moc"
