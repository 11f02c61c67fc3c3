#include "core/applicationlog.h"
#include "core/applogger.h"
#include "core/configmanager.h"
#include "core/orbconfig.h"
#include "core/processsignals.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kChildModeVariable = "ORB_TEST_LOG_CHILD_MODE";
const char* const kChildLogVariable = "ORB_TEST_LOG_CHILD_FILE";
const char* const kChildConsoleVariable = "ORB_TEST_LOG_CHILD_CONSOLE"; // its standard output
const char* const kChildGoVariable = "ORB_TEST_LOG_CHILD_GO";
const int kConsoleThreads = 4;
const int kConsoleLinesPerThread = 500;
// The slowly read console: warnings, each after every logging thread has logged this many
// lines more.
const int kSlowWarnings = 20;
const int kSlowLinesBetween = 2000;
// The console nobody reads: lines of about 120 bytes, well beyond what waits for it (1 MiB)
// and what the pipe holds (64 KiB).
const int kUnreadLines = 20000;
const int kClosedLines = 100;
// The children with a piped console log into one file that does not rotate.
const unsigned long kBigLogFile = 256ul * 1024 * 1024;

// [date-time to the millisecond] pid level-name-padded-to-5 message
const QRegularExpression kLinePattern(
    QStringLiteral("^\\[(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3})\\] (\\d+) "
                   "(trace|debug|info |warning|error|critical) (.*)$"));
// The console's line for the lines it left out.
const QRegularExpression kLeftOutLine(
    QStringLiteral("^BackgroundConsoleSink::countLeftOut: Console: (\\d+) lines were not written "
                   "to the console \\(it was not read in time\\); the log file has them$"));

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

// Whether the file holds text in its last tail bytes (a long log is not read whole).
bool tailContains(const QString& path, const QByteArray& text, qint64 tail = 256 * 1024)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    file.seek(qMax<qint64>(0, file.size() - tail));
    return file.readAll().contains(text);
}

// Whether the file holds text from offset on.
bool containsFrom(const QString& path, qint64 offset, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return false;
    return file.readAll().contains(text);
}

// A pipe for a child's standard output, read by the test as it likes: not at all, slowly (a
// few bytes at a time, 10 ms apart) or at once; both ends close-on-exec.
class ConsolePipe
{
public:
    ConsolePipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~ConsolePipe()
    {
        closeWrite();
        if (m_reader.joinable())
            m_reader.join(); // the child has ended by now: QProcess is declared after this
        closeRead();
    }
    bool isValid() const { return m_fds[0] >= 0; }
    int writeEnd() const { return m_fds[1]; }
    // The child has its own copy; without this one the end of the child is the end of the pipe.
    void closeWrite() { closeEnd(1); }
    void closeRead() { closeEnd(0); }

    // Reads in a thread of its own until the end: bytesPerTick bytes every 10 ms until
    // readFast(), without pause when bytesPerTick is 0.
    void startReading(int bytesPerTick)
    {
        m_fast = bytesPerTick == 0;
        m_reader = std::thread([this, bytesPerTick] {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t n = ::read(
                    m_fds[0], buffer.data(), m_fast ? buffer.size() : std::size_t(bytesPerTick));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                m_data.append(buffer.data(), n);
                if (!m_fast)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void readFast() { m_fast = true; }
    // What the reader got by the end of the pipe.
    QByteArray waitForEnd()
    {
        if (m_reader.joinable())
            m_reader.join();
        return m_data;
    }
    // Everything in the pipe, read now (the child has ended).
    QByteArray readToEnd()
    {
        startReading(0);
        return waitForEnd();
    }

private:
    void closeEnd(int end)
    {
        if (m_fds[end] >= 0)
            ::close(m_fds[end]);
        m_fds[end] = -1;
    }

    int m_fds[2];
    std::thread m_reader;
    std::atomic<bool> m_fast { false };
    QByteArray m_data;
};

// What a console got: the message of each line, and what its count lines say was left out.
struct ConsoleTally
{
    QStringList messages; // count lines included
    qint64 leftOut = 0;
    int countLines = 0;
    QString fault; // a line that is not whole or not in the pattern
};

ConsoleTally tallyConsole(const QByteArray& console)
{
    ConsoleTally tally;
    QStringList lines = QString::fromUtf8(console).split(QLatin1Char('\n'));
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        tally.fault = QStringLiteral("cut last line: ") + lines.last();
    for (const QString& line : lines) {
        const auto match = kLinePattern.match(line);
        if (!match.hasMatch()) {
            tally.fault = QStringLiteral("bad line: ") + line;
            continue;
        }
        tally.messages << match.captured(4);
        const auto count = kLeftOutLine.match(match.captured(4));
        if (count.hasMatch()) {
            ++tally.countLines;
            tally.leftOut += count.captured(1).toLongLong();
        }
    }
    return tally;
}

// Whether every message of part is in whole, in the same order (count lines skipped).
bool isInOrder(const QStringList& part, const QStringList& whole)
{
    int next = 0;
    for (const QString& message : part) {
        if (kLeftOutLine.match(message).hasMatch())
            continue;
        while (next < whole.size() && whole.at(next) != message)
            ++next;
        if (next == whole.size())
            return false;
        ++next;
    }
    return true;
}

// Waits up to two minutes for the file go to exist.
bool waitForGo()
{
    const QString go = qEnvironmentVariable(kChildGoVariable);
    QDeadlineTimer deadline(120000);
    while (!QFileInfo::exists(go) && !deadline.hasExpired())
        QThread::msleep(5);
    return QFileInfo::exists(go);
}

// The "slowconsole" child: two threads log all the time; each warning (after both have logged
// more) is in the log file when its call returns. 3: a warning was not; 4: no go; 8: the
// threads stopped logging.
int logWarningsWhileThreadsLog()
{
    const QString logFile = qEnvironmentVariable(kChildLogVariable);
    std::atomic<bool> stop { false };
    std::atomic<long> logged[2] = { { 0 }, { 0 } };
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back(QThread::create([&stop, &logged, t] {
            for (long i = 0; !stop; ++i) {
                qInfo("Child::run: thread %d line %ld", t, i);
                logged[t] = i + 1;
            }
        }));
        workers.back()->start();
    }
    int code = 0;
    for (int k = 0; k < kSlowWarnings && code == 0; ++k) {
        const long from[2] = { logged[0], logged[1] };
        QDeadlineTimer deadline(120000);
        while ((logged[0] - from[0] < kSlowLinesBetween || logged[1] - from[1] < kSlowLinesBetween)
            && !deadline.hasExpired())
            QThread::usleep(100);
        if (deadline.hasExpired()) {
            code = 8;
            break;
        }
        const qint64 before = QFileInfo(logFile).size();
        qWarning("Child::run: warning %d", k);
        if (!containsFrom(
                logFile, before, QByteArray("Child::run: warning ") + QByteArray::number(k) + '\n'))
            code = 3;
    }
    stop = true;
    for (auto& worker : workers)
        worker->wait();
    qInfo("Child::run: waiting for the go");
    if (code == 0 && !waitForGo())
        code = 4;
    qInfo("Child::run: the end");
    return code;
}

// The "unreadconsole" child: one thread logs far more than the console can hold, then, when
// a go file is named, waits for it. 4: no go.
int logMoreThanTheConsoleHolds()
{
    const QByteArray filler(80, 'x');
    for (int i = 0; i < kUnreadLines; ++i)
        qInfo("Child::run: line %05d %s", i, filler.constData());
    qInfo("Child::run: all logged");
    if (qEnvironmentVariableIsSet(kChildGoVariable) && !waitForGo())
        return 4;
    qInfo("Child::run: the end");
    return 0;
}

// The "closedconsole" child: logs once, waits for the go (the console's reader has gone by
// then), logs more lines, and then serves one client on a loopback port that it logs: it
// reads a line, answers "hello back" and ends when the client goes. 4: no go; 7: no client
// in time; 9: no port.
int serveAfterTheConsoleCloses(QCoreApplication& app)
{
    qInfo("Child::run: started");
    if (!waitForGo())
        return 4;
    for (int i = 0; i < kClosedLines; ++i)
        qInfo("Child::run: after the close %d", i);
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 9;
    QObject::connect(&server, &QTcpServer::newConnection, &app, [&server, &app] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->canReadLine())
                return;
            socket->readLine();
            socket->write("hello back\n");
            qInfo("Child::run: client served");
        });
        QObject::connect(socket, &QTcpSocket::disconnected, &app, [&app] { app.exit(0); });
    });
    qInfo("Child::run: listening on port %d", int(server.serverPort()));
    QTimer::singleShot(120000, &app, [&app] { app.exit(7); });
    const int code = app.exec();
    qInfo("Child::run: the end");
    return code;
}

// The child process: with "fatal", logs at level INFO and then a fatal message (the process
// must abort); with "nolog", its log folder cannot be made and messages go to standard error;
// with "console", lines of several threads go to its console (see the test of that name); with
// "slowconsole", "unreadconsole" and "closedconsole" its console is a pipe that the test reads
// slowly, late or not at all, or closes (see the functions above).
int runChild(int argc, char** argv)
{
    // As the service's entry point does, before any thread.
    ProcessSignals::ignoreBrokenPipe();
    struct rlimit noCore = { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    ConfigManager tree;
    const QString mode = qEnvironmentVariable(kChildModeVariable);
    auto* log = new ApplicationLog(tree, qEnvironmentVariable(kChildLogVariable));
    const bool piped = mode == QLatin1String("slowconsole")
        || mode == QLatin1String("unreadconsole") || mode == QLatin1String("closedconsole");
    if (piped)
        log->install(kBigLogFile, 1);
    else
        log->install();
    if (piped) {
        int code = 0;
        if (mode == QLatin1String("slowconsole"))
            code = logWarningsWhileThreadsLog();
        else if (mode == QLatin1String("unreadconsole"))
            code = logMoreThanTheConsoleHolds();
        else
            code = serveAfterTheConsoleCloses(app);
        delete log;
        return code;
    }
    if (mode == QLatin1String("nolog")) {
        qWarning("Child::run: to standard error");
        delete log;
        return 0;
    }
    if (mode == QLatin1String("console")) {
        // Lines of several threads; one that the parent waits to see before it lets the child
        // go on; a warning that must be in the log file when its call returns.
        if (!logFromThreads("Child", kConsoleThreads, kConsoleLinesPerThread))
            return 5;
        qInfo("Child::run: waiting for the go");
        if (!waitForGo())
            return 4;
        qWarning("Child::run: a warning");
        if (!readLines(qEnvironmentVariable(kChildLogVariable))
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
// standard output goes to that file (also named to it); with go, the file it waits for; with
// consoleFd, its standard output is that descriptor.
void startChild(QProcess& child, const char* mode, const QString& logFile,
    const QString& console = QString(), const QString& go = QString(), int consoleFd = -1)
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
    if (consoleFd >= 0) {
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setChildProcessModifier([consoleFd] { ::dup2(consoleFd, STDOUT_FILENO); });
    }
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
    // flush, whole and in its thread's order; a warning is in the log file when its call
    // returns and on the console by the end; the last line is the end's.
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
        QVERIFY(lines.join('\n').contains("Child::run: a warning"));
        QVERIFY(!lines.isEmpty());
        QVERIFY2(
            lines.last().endsWith("=== AppLogger shutting down ==="), qPrintable(lines.last()));
    }

    // A console read slowly while two threads log all the time: each warning returns, and is
    // in the log file, while they still log (in the child). Every line the console did not get
    // is counted on it, and the warnings all came (they have room of their own).
    void slowConsoleHoldsNoWarning()
    {
        ConsolePipe pipe;
        QVERIFY(pipe.isValid());
        const QString go = m_dir->filePath("go");
        QProcess child;
        startChild(child, "slowconsole", m_logFile, QString(), go, pipe.writeEnd());
        QVERIFY(child.waitForStarted(60000));
        pipe.closeWrite();
        pipe.startReading(4096);
        QTRY_VERIFY_WITH_TIMEOUT(tailContains(m_logFile, "Child::run: waiting for the go"), 60000);
        pipe.readFast();
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const ConsoleTally console = tallyConsole(pipe.waitForEnd());
        QVERIFY2(console.fault.isEmpty(), qPrintable(console.fault));
        const QStringList file = readMessages(m_logFile);
        for (int k = 0; k < kSlowWarnings; ++k)
            QVERIFY2(console.messages.contains(QStringLiteral("Child::run: warning %1").arg(k)),
                qPrintable(QString::number(k)));
        // Each line is on the console or counted there.
        QCOMPARE(qint64(console.messages.size() - console.countLines) + console.leftOut,
            qint64(file.size()));
        // A thread's lines keep their order.
        static const QRegularExpression threadLine("^Child::run: thread (\\d) line (\\d+)$");
        long last[2] = { -1, -1 };
        for (const QString& message : console.messages) {
            const auto match = threadLine.match(message);
            if (!match.hasMatch())
                continue;
            const int thread = match.captured(1).toInt();
            const long line = match.captured(2).toLong();
            QVERIFY2(line > last[thread], qPrintable(message));
            last[thread] = line;
        }
        qInfo("%lld lines in the log file, %lld of them left out of the console",
            qint64(file.size()), console.leftOut);
    }

    // A console nobody reads: the child logs everything to its file and ends in time. Read
    // only after the end, the console holds the first lines, whole; read once everything was
    // logged, it says how many lines it left out, and they add up.
    void unreadConsoleDoesNotHoldTheProcess_data()
    {
        QTest::addColumn<bool>("readAtLast");
        QTest::newRow("never read while the child runs") << false;
        QTest::newRow("read at last") << true;
    }
    void unreadConsoleDoesNotHoldTheProcess()
    {
        QFETCH(bool, readAtLast);
        ConsolePipe pipe;
        QVERIFY(pipe.isValid());
        const QString go = m_dir->filePath("go");
        QProcess child;
        startChild(child, "unreadconsole", m_logFile, QString(), readAtLast ? go : QString(),
            pipe.writeEnd());
        QVERIFY(child.waitForStarted(60000));
        pipe.closeWrite();
        if (readAtLast) {
            QTRY_VERIFY_WITH_TIMEOUT(tailContains(m_logFile, "Child::run: all logged"), 60000);
            pipe.startReading(0);
            QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        }
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QStringList file = readMessages(m_logFile);
        QCOMPARE(
            file.filter(QRegularExpression("^Child::run: line \\d{5} x+$")).size(), kUnreadLines);
        QVERIFY(file.contains("Child::run: the end"));
        QCOMPARE(file.last(), QString("=== AppLogger shutting down ==="));

        const ConsoleTally console
            = tallyConsole(readAtLast ? pipe.waitForEnd() : pipe.readToEnd());
        QVERIFY2(console.fault.isEmpty(), qPrintable(console.fault));
        if (!readAtLast) {
            // What the pipe took before it was full: the first lines, nothing counted.
            QVERIFY(!console.messages.isEmpty());
            QCOMPARE(console.countLines, 0);
            QCOMPARE(console.messages, file.mid(0, console.messages.size()));
            return;
        }
        QVERIFY2(console.countLines > 0 && console.leftOut > 0,
            qPrintable(console.messages.mid(0, 5).join('\n')));
        QCOMPARE(qint64(console.messages.size() - console.countLines) + console.leftOut,
            qint64(file.size()));
        QVERIFY(isInOrder(console.messages, file));
    }

    // The console's reader goes away during the start, before any socket was used: the child
    // lives on and serves a client; its log file says the console was given up, and has every
    // line after that.
    void closedConsoleIsGivenUp()
    {
        ConsolePipe pipe;
        QVERIFY(pipe.isValid());
        const QString go = m_dir->filePath("go");
        QProcess child;
        startChild(child, "closedconsole", m_logFile, QString(), go, pipe.writeEnd());
        QVERIFY(child.waitForStarted(60000));
        pipe.closeWrite();
        QTRY_VERIFY_WITH_TIMEOUT(tailContains(m_logFile, "Child::run: started"), 60000);
        pipe.closeRead();
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));

        const QString closed = QStringLiteral("BackgroundConsoleSink::giveUp: Console: closed "
                                              "(Broken pipe); the log continues in the log file "
                                              "only");
        static const QRegularExpression portLine("^Child::run: listening on port (\\d+)$");
        int port = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QStringList messages = readMessages(m_logFile);
                port = messages.filter(portLine).value(0).section(' ', -1).toInt();
                return port > 0 && messages.contains(closed);
            }(),
            60000);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(client.waitForConnected(60000));
        client.write("hello\n");
        QDeadlineTimer answered(60000);
        while (!client.canReadLine() && !answered.hasExpired())
            client.waitForReadyRead(1000);
        QCOMPARE(client.readLine(), QByteArray("hello back\n"));
        client.disconnectFromHost();
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QStringList file = readMessages(m_logFile);
        QCOMPARE(file.count(closed), 1);
        QCOMPARE(levelOf(m_logFile, closed), QString("warning"));
        for (int i = 0; i < kClosedLines; ++i)
            QVERIFY(file.contains(QStringLiteral("Child::run: after the close %1").arg(i)));
        const int closedAt = int(file.indexOf(closed));
        for (const char* later : { "Child::run: client served", "Child::run: the end",
                 "ApplicationLog::~ApplicationLog: this is the end" })
            QVERIFY2(file.indexOf(later) > closedAt, later);
        QCOMPARE(file.last(), QString("=== AppLogger shutting down ==="));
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
