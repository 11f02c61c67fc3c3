/*
 * Logs through the worker helper and checks what reaches the log file on disk. The file is opened
 * once for the whole run, and every test appends to it. A test therefore first calls newLines() to
 * skip what is already there, then logs, then calls newLines() again to get its own lines. The
 * shared read offset makes this work, so a test that leaves out the first call may see lines of
 * the test before it.
 */
#include "testhome.h"

#include "control/workerthreadlogger.h"
#include "core/applogger.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <chrono>
#include <memory>

// The worker's log helper writes through the application log: the prefix, the level (as the
// log back end names it) and the cut of long texts, read back from the log file.
class TestWorkerThreadLogger : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    QString logFile;
    // Offset in bytes, not characters, because it is used to seek in the raw file.
    qint64 readFrom = 0;

    // The lines written since the last call.
    QStringList newLines()
    {
        // Without the flush, lines still held by the logger would be missed now and turn up in a
        // later call.
        AppLogger::flush();
        QFile file(logFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        file.seek(readFrom);
        const QByteArray data = file.readAll();
        readFrom += data.size();
        return QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        home = testsupport::isolateHome(QStringLiteral("corvale-files-control-test"));
        logFile = home->filePath(QStringLiteral("worker.log"));
        QVERIFY(AppLogger::initialize(logFile, 10 * 1024 * 1024, 1, std::chrono::seconds(0)));
    }

    void cleanupTestCase() { AppLogger::shutdown(); }

    void levelsAndPrefix_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("levelName");
        QTest::newRow("information") << int(WorkerThreadLogger::Information) << "info";
        QTest::newRow("warning") << int(WorkerThreadLogger::Warning) << "warning";
        QTest::newRow("critical") << int(WorkerThreadLogger::Critical) << "error";
    }
    void levelsAndPrefix()
    {
        QFETCH(int, level);
        QFETCH(QString, levelName);
        newLines();
        WorkerThreadLogger::log(WorkerThreadLogger::Level(level), "step %d of %s", 3, "set-up");
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        // The "$" ties the match to the line's end, so text added after the formatted message
        // fails the row.
        QVERIFY2(lines.first().contains(QRegularExpression(
                     QStringLiteral("\\b%1\\s+WorkerThread: step 3 of set-up$").arg(levelName))),
            qPrintable(lines.first()));
    }

    void shortcutsUseTheirLevel()
    {
        newLines();
        WorkerThreadLogger::info("i %d", 1);
        WorkerThreadLogger::warning("w %d", 2);
        WorkerThreadLogger::critical("c %d", 3);
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.at(0).contains(QRegularExpression("info\\s+WorkerThread: i 1$")));
        QVERIFY(lines.at(1).contains(QRegularExpression("warning\\s+WorkerThread: w 2$")));
        QVERIFY(lines.at(2).contains(QRegularExpression("error\\s+WorkerThread: c 3$")));
    }

    // A text of 3000 bytes is written cut to 2047 bytes; a "%" in an argument stays as it is.
    void longTextIsCut()
    {
        newLines();
        // 2995 + 5 = 3000 bytes. The cut at 2047 falls within the run of "a", so nothing of the
        // "%s%dZ" tail may appear.
        const QByteArray text = QByteArray(2995, 'a') + "%s%dZ";
        WorkerThreadLogger::info("%s", text.constData());
        const QStringList lines = newLines();
        QCOMPARE(lines.size(), 1);
        const QString prefix = QStringLiteral("WorkerThread: ");
        const QString written = lines.first().mid(lines.first().indexOf(prefix) + prefix.size());
        QCOMPARE(written, QString(2047, QLatin1Char('a')));

        newLines();
        WorkerThreadLogger::warning("%s", "100% %s done");
        // value(0) gives an empty text when no line was written, so the check fails instead of
        // reading past the list.
        QVERIFY(newLines().value(0).endsWith(QStringLiteral("WorkerThread: 100% %s done")));
    }
};

QTEST_GUILESS_MAIN(TestWorkerThreadLogger)
#include "tst_workerthreadlogger.moc"
