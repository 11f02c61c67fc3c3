// The crash-handler entry, run in a process of its own: this program starts itself again with
// an argument that calls the entry, in a home of its own, and reads the log file it wrote.

#include "app/crashhandler.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char* const EntryArgument = "--crash-handler-entry";
// The entry, then one message of every level, the fatal one last.
const char* const LevelsArgument = "--crash-handler-levels";

// The log file as the brand's names place it under the cache folder.
const char* const LogBelowCache = "Halvard/corvale-files/breakpad.log";

struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::NormalExit;
    QByteArray output;
    QStringList logLines;
    QStringList logFiles; // every file below the cache folder
};

Run runSelf(const char* argument)
{
    Run run;
    QTemporaryDir home;
    if (!home.isValid())
        return run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("QT_LOGGING_RULES", "default.debug=true");
    env.remove("QT_FATAL_WARNINGS");
    env.remove("QT_MESSAGE_PATTERN");
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(argument) });
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.status = process.exitStatus();
    run.output = process.readAll();
    const QString cache = home.path() + "/cache";
    QDirIterator it(cache, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        run.logFiles << QDir(cache).relativeFilePath(it.next());
    QFile log(cache + "/" + LogBelowCache);
    if (log.open(QIODevice::ReadOnly)) {
        const QByteArray content = log.readAll();
        run.logLines = QString::fromUtf8(content).split('\n');
        // Every line ends with a line feed.
        if (run.logLines.last().isEmpty())
            run.logLines.removeLast();
        else
            run.logLines << "<no line feed at the end>";
    }
    return run;
}

} // namespace

class TestCrashHandler : public QObject
{
    Q_OBJECT
private slots:
    // No crash-reporter server is ever started: the entry logs its start into its own file
    // (nothing on the console) and quits at once with 0.
    void entryLogsItsStartAndQuitsWithoutAServer()
    {
        const Run run = runSelf(EntryArgument);
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.logFiles, QStringList { LogBelowCache });
        QVERIFY2(
            run.logLines.contains("Info: out_of_process_crash_handler_main: Breakpad starting"),
            qPrintable(run.logLines.join('\n')));
        static const QRegularExpression line("^(Debug|Info|Warning|Critical|Fatal): ");
        for (const QString& l : run.logLines)
            QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
        QVERIFY2(!run.output.contains("Breakpad starting"), run.output.constData());
    }

    // Each level has its word; a fatal message is written, then the process aborts.
    void levelWordsAndTheFatalAbort()
    {
        const Run run = runSelf(LevelsArgument);
        QCOMPARE(run.status, QProcess::CrashExit);
        QStringList tail = run.logLines.mid(
            run.logLines.indexOf("Info: out_of_process_crash_handler_main: Breakpad starting"));
        QCOMPARE(tail,
            QStringList({ "Info: out_of_process_crash_handler_main: Breakpad starting",
                "Debug: a debug line", "Info: an info line", "Warning: a warning line",
                "Critical: a critical line", "Fatal: a fatal line" }));
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && qstrcmp(argv[1], EntryArgument) == 0)
        return out_of_process_crash_handler_main(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], LevelsArgument) == 0) {
        const int code = out_of_process_crash_handler_main(argc, argv);
        qDebug("a debug line");
        qInfo("an info line");
        qWarning("a warning line");
        qCritical("a critical line");
        // The handler itself aborts (Qt's own abort after a fatal message is not relied on).
        fileMessageHandler(QtFatalMsg, QMessageLogContext(), QStringLiteral("a fatal line"));
        qInfo("after the fatal line");
        return code;
    }
    QCoreApplication app(argc, argv);
    TestCrashHandler test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crashhandler.moc"
