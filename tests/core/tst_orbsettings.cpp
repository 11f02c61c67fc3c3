/*
 * Checks a QSettings format that writes type-tagged JSON, so that a bool, a 64-bit integer or a
 * date returns with the type it was stored with. Samples are written by one settings object or
 * process and compared by another. Later tests put damaged, foreign or inaccessible files in place
 * and check that what cannot be read is kept, inside the file or as a copy beside it. The
 * executable also serves as its own child, either for one test function chosen through the
 * environment or for a simulated service start. The tests share a temporary home folder and keep
 * apart by file name.
 */
#include "core/configmanager.h"
#include "core/orbsettings.h"

#include "configtestsupport.h"
#include "unprivilegedchild.h"

#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QEasingCurve>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSize>
#include <QTime>
#include <QTimeZone>
#include <QtTest>

#include <cstring>
#include <sys/stat.h>

namespace {

// QtTest takes command line arguments as names of test functions, so the child gets its mode and
// file through the environment.
const char* kChildModeVariable = "ORB_SETTINGS_CHILD_MODE";
const char* kChildFileVariable = "ORB_SETTINGS_CHILD_FILE";

// The values whose types must survive a restart, by name.
QVariantMap typedSamples()
{
    QVariantMap samples;
    samples.insert(QStringLiteral("bool/true"), true);
    samples.insert(QStringLiteral("bool/false"), false);
    samples.insert(QStringLiteral("int/negative"), -42);
    samples.insert(QStringLiteral("int/max"), std::numeric_limits<int>::max());
    // This is 2^53 + 1, the first whole number a double cannot hold. A reader that went through a
    // double would return 9007199254740992.
    samples.insert(QStringLiteral("int64/beyond53bits"), qint64(9007199254740993LL));
    samples.insert(QStringLiteral("int64/min"), std::numeric_limits<qint64>::min());
    // The sum is 0.30000000000000004 and needs 17 significant digits; text with fewer would be
    // read back as another double.
    samples.insert(QStringLiteral("double/fraction"), 0.1 + 0.2);
    // The text "true" must remain a string and not turn into a bool on reading.
    samples.insert(QStringLiteral("string/plain"), QStringLiteral("true"));
    samples.insert(QStringLiteral("string/unicode"), QStringLiteral("Gr\u00fc\u00dfe \U0001F600"));
    samples.insert(QStringLiteral("string/empty"), QString());
    samples.insert(QStringLiteral("stringlist/two"),
        QStringList { QStringLiteral("a"), QStringLiteral("b/c") });
    samples.insert(QStringLiteral("datetime/utc"),
        QDateTime(QDate(2026, 6, 24), QTime(13, 14, 15, 678), Qt::UTC));
    // The offset is given in seconds, so 7200 means two hours ahead of UTC.
    samples.insert(QStringLiteral("datetime/offset"),
        QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), QTimeZone(7200)));
    samples.insert(QStringLiteral("datetime/local"),
        QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime));
    // An invalid date and time still has a type, which must not be lost along with the value.
    samples.insert(QStringLiteral("datetime/null"), QDateTime());
    samples.insert(QStringLiteral("date/plain"), QDate(2024, 2, 29));
    // The length is passed because the data starts with a zero byte; without it the constructor
    // would take the literal for an empty string.
    samples.insert(QStringLiteral("bytes/binary"), QByteArray("\x00\xff\x10 ok", 6));
    samples.insert(QStringLiteral("list/mixed"), QVariantList { 1, QStringLiteral("1"), true });
    // A small number in a 64-bit type: its width cannot be guessed from its size, so it has to be
    // stored with it.
    samples.insert(QStringLiteral("map/nested"),
        QVariantMap { { QStringLiteral("n"), qint64(5) }, { QStringLiteral("b"), false } });
    return samples;
}

// Empty when every sample is present with its type and value; else what differs.
QString compareWithSamples(QSettings& settings)
{
    QStringList problems;
    const QVariantMap samples = typedSamples();
    for (auto it = samples.constBegin(); it != samples.constEnd(); ++it) {
        // A key that is not in the file gives an invalid variant, whose type differs from the
        // sample's, so a lost value is reported as a type difference.
        const QVariant stored = settings.value(it.key());
        // The type is checked before the value because comparing variants converts between numeric
        // types: an int 5 and a qint64 5 would count as equal.
        if (stored.metaType() != it.value().metaType()) {
            problems << QStringLiteral("%1: type %2 instead of %3")
                            .arg(it.key(), QString::fromLatin1(stored.metaType().name()),
                                QString::fromLatin1(it.value().metaType().name()));
        } else if (stored != it.value()) {
            problems << QStringLiteral("%1: %2 instead of %3")
                            .arg(it.key(), stored.toString(), it.value().toString());
        }
    }
    // The differences are joined into one text so that a single failed comparison shows them
    // together.
    return problems.join(QStringLiteral("; "));
}

// Only fills the settings object. The file is written by the caller's sync() or when the object is
// destroyed.
void writeSamples(QSettings& settings)
{
    const QVariantMap samples = typedSamples();
    for (auto it = samples.constBegin(); it != samples.constEnd(); ++it) {
        settings.setValue(it.key(), it.value());
    }
}

// The peak virtual memory size of this process in KiB (/proc/self/status "VmPeak").
qint64 vmPeakKiB()
{
    // The peak does not drop when memory is released, so the difference between two calls reveals
    // even a large reservation that was given back in between. The result is -1 where the file or
    // the line does not exist.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // From a line such as "VmPeak:    12345 kB", mid(7) drops the label, trimming removes the
    // padding and the first field gives 12345.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file, so callers that
    // care compare with known content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One start of the service as far as its settings file goes (run as a child, an unprivileged
// one where the test runs as root): the settings object that the configuration tree is bound
// to for the whole run, the two log settings written through the tree, and a fresh settings
// object that stores one value at once, as the application settings do.
int startChildMain(int argc, char** argv)
{
    // The arguments start at the mode and not at the program name: argv[0] is "start" and argv[1]
    // the settings file. The 2 makes a wrong call visible to the parent, which expects 0.
    if (argc != 2 || std::strcmp(argv[0], "start") != 0)
        return 2;
    QCoreApplication app(argc, argv);
    const QString path = QFile::decodeName(argv[1]);
    // Declared before the tree, so that it is destroyed after the tree that is bound to it.
    std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
    ConfigManager tree;
    tree.bindToSettings(settings.get());
    tree.setString(QStringLiteral("app/log_level"), QStringLiteral("DBG"));
    tree.setBool(QStringLiteral("net/log_net_traffic"), false);
    // QSettings objects of one process that use the same file and format share their contents in
    // memory, so this one works on the values the tree has just set and does not overwrite them
    // with an older state.
    std::unique_ptr<QSettings> fresh(OrbSettings::createForFile(path));
    fresh->setValue(QStringLiteral("app/last_start"), QDateTime::currentDateTimeUtc());
    // Forces the write now, while the first settings object is still open, as happens in a running
    // service.
    fresh->sync();
    return 0;
}

} // namespace

class TestOrbSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The child works on the file named in its environment and needs no home of its own. There
        // _home stays null, which is fine as long as childProcessStep does not use it.
        if (!qEnvironmentVariableIsSet(kChildModeVariable)) {
            _home = configtest::isolateHome(QStringLiteral("orbsettings-test"));
        }
    }

    // Runs only inside the child process started by typesSurviveANewProcess.
    void childProcessStep()
    {
        const QByteArray mode = qgetenv(kChildModeVariable);
        // An ordinary run of the whole test also reaches this function and has nothing to do here.
        if (mode.isEmpty()) {
            QSKIP("runs only as the child of typesSurviveANewProcess");
        }
        std::unique_ptr<QSettings> settings(
            OrbSettings::createForFile(QString::fromLocal8Bit(qgetenv(kChildFileVariable))));
        if (mode == "write") {
            writeSamples(*settings);
            // Write errors show up in status() only after the data has gone to disk, hence the
            // sync before the check.
            settings->sync();
            QCOMPARE(settings->status(), QSettings::NoError);
        } else {
            QCOMPARE(compareWithSamples(*settings), QString());
        }
    }

    void typesSurviveReopening()
    {
        const QString path = _home->filePath(QStringLiteral("reopen.json"));
        {
            // The inner scope destroys the settings object, which writes the file before the
            // second object opens it.
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            writeSamples(*settings);
        }
        std::unique_ptr<QSettings> reopened(OrbSettings::createForFile(path));
        QCOMPARE(compareWithSamples(*reopened), QString());
    }

    void typesSurviveANewProcess_data()
    {
        // Both directions are tested, so neither reading nor writing can lean on something held in
        // the memory of the other process.
        QTest::addColumn<bool>("childWrites");
        QTest::newRow("child writes, parent reads") << true;
        QTest::newRow("parent writes, child reads") << false;
    }
    void typesSurviveANewProcess()
    {
        QFETCH(bool, childWrites);
        const QString path = _home->filePath(
            childWrites ? QStringLiteral("child-wrote.json") : QStringLiteral("parent-wrote.json"));
        // The parent's settings object is gone, and the file complete, before the child starts to
        // read.
        if (!childWrites) {
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            writeSamples(*settings);
        }

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildModeVariable),
            childWrites ? QStringLiteral("write") : QStringLiteral("read"));
        environment.insert(QString::fromLatin1(kChildFileVariable), path);
        child.setProcessEnvironment(environment);
        // Merging the channels puts the child's own failure text into readAll(), which becomes the
        // message if the check below fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Naming the function makes QtTest run that step alone, along with initTestCase, so the
        // child does not start children in turn.
        child.start(
            QCoreApplication::applicationFilePath(), { QStringLiteral("childProcessStep") });
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAll().constData());

        if (childWrites) {
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            QCOMPARE(compareWithSamples(*settings), QString());
        }
    }

    void userSettingsUseTheTypedFormatAndSurviveReopening()
    {
        {
            auto settings = OrbSettings::open();
            // Guards against a fallback to one of the built-in formats, whose text forms do not
            // keep a bool apart from a string.
            QCOMPARE(settings->format(), OrbSettings::format());
            settings->setValue(QStringLiteral("app/check_updates"), false);
            settings->setValue(QStringLiteral("app/sync_interval_minutes"), 30);
            settings->setValue(
                QStringLiteral("app/last_db_rotation_timestamp"), qint64(1719230000123LL));
        }
        auto settings = OrbSettings::open();
        QCOMPARE(settings->fileName(),
            _home->filePath(QStringLiteral(".config/Halvard/orbsettings-test.json")));
        // The type is checked apart from the value, because toBool() would also turn the text
        // "false" into false.
        QCOMPARE(settings->value(QStringLiteral("app/check_updates")).metaType().id(),
            int(QMetaType::Bool));
        QCOMPARE(settings->value(QStringLiteral("app/check_updates")).toBool(), false);
        QCOMPARE(settings->value(QStringLiteral("app/sync_interval_minutes")), QVariant(int(30)));
        QCOMPARE(settings->value(QStringLiteral("app/last_db_rotation_timestamp")),
            QVariant(qint64(1719230000123LL)));
    }

    void settingsFileIsReadableByItsOwnerOnly()
    {
        // With this mask a new file would usually get mode 0644, so 0600 below shows that the
        // settings format itself narrows it. The old mask is restored once the file is written.
        const mode_t previous = umask(022);
        const QString path = _home->filePath(QStringLiteral("private.json"));
        {
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            settings->setValue(QStringLiteral("net/proxy_user"), QStringLiteral("someone"));
        }
        umask(previous);
        struct stat info
        {
        };
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions with the
        // set-id and sticky bits.
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }

    void widerExistingFileIsNarrowedWhenOpened()
    {
        const QString path = _home->filePath(QStringLiteral("wide.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // This is mode 0644. No value is stored afterwards, so opening alone must bring it down to
        // 0600.
        QVERIFY(QFile::setPermissions(path,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                | QFileDevice::ReadOther));
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        struct stat info
        {
        };
        QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }

    // An independent JSON parser sees the tagged values.
    void fileIsPlainTaggedJson()
    {
        const QString path = _home->filePath(QStringLiteral("tagged.json"));
        {
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            settings->setValue(QStringLiteral("app/auto_start"), true);
            // Python integers have no size limit, so the script prints exactly the number in the
            // file. Rounding by the writer would show as a last digit of 2.
            settings->setValue(
                QStringLiteral("app/last_db_rotation_timestamp"), qint64(9007199254740993LL));
        }
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"),
                QStringLiteral("import json,sys; v=json.load(open(sys.argv[1]))['values'];"
                               "print(v['app/auto_start']['type'], v['app/auto_start']['value'],"
                               " v['app/last_db_rotation_timestamp']['type'],"
                               " v['app/last_db_rotation_timestamp']['value'])"),
                path });
        if (!python.waitForStarted(60000)) {
            QSKIP("python3 is not available");
        }
        QVERIFY(python.waitForFinished(60000));
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
            QStringLiteral("bool True int64 9007199254740993"));
    }

    // The settings file is unreadable at each of some starts (a settings object opens it and
    // writes a value): each unreadable file is kept aside before it is overwritten, under a
    // name of its own that the warning names; an earlier copy is never replaced, and the same
    // bytes again keep the copy they have.
    void unreadableFileIsKeptAsideBeforeItIsOverwritten_data()
    {
        QTest::addColumn<QList<QByteArray>>("starts"); // the unreadable file at each start
        QTest::addColumn<QStringList>("copies"); // name suffix=content, sorted
        // The two texts are unreadable for different reasons: the first is not JSON, while the
        // second is valid JSON but a list where an object is expected.
        const QByteArray first("{ \"values\": { this is not json");
        const QByteArray second("[\"a list, no settings document\"]");
        QTest::newRow("one unreadable file")
            << QList<QByteArray> { first } << QStringList { ".corrupt=" + first };
        // The expected names are in plain text order, in which ".1.corrupt" comes before
        // ".corrupt" because the digit sorts before the letter.
        QTest::newRow("two unreadable files at two starts") << QList<QByteArray> { first,
            second } << QStringList { ".1.corrupt=" + second, ".corrupt=" + first };
        QTest::newRow("three at three starts")
            << QList<QByteArray> { first, second, first + "x" }
            << QStringList { ".1.corrupt=" + second, ".2.corrupt=" + first + "x",
                   ".corrupt=" + first };
        QTest::newRow("the same unreadable file at two starts")
            << QList<QByteArray> { first, first } << QStringList { ".corrupt=" + first };
    }

    void unreadableFileIsKeptAsideBeforeItIsOverwritten()
    {
        QFETCH(QList<QByteArray>, starts);
        QFETCH(QStringList, copies);
        // The counter lives on from row to row and gives each its own file name, so copies left by
        // one row are not found by the next.
        static int round = 0;
        const QString name = QStringLiteral("broken%1.json").arg(++round);
        const QString path = _home->filePath(name);
        QHash<QByteArray, QString> kept; // the bytes kept, and the name of their copy
        for (int i = 0; i < starts.size(); ++i) {
            const QByteArray& bytes = starts.at(i);
            {
                // Replaces the readable file that the previous round saved, so this start meets
                // damaged bytes again.
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                QCOMPARE(file.write(bytes), bytes.size());
            }
            // Bytes seen in an earlier round already have a copy, and the warning must name that
            // one instead of announcing a new copy.
            if (kept.contains(bytes)) {
                QTest::ignoreMessage(QtWarningMsg,
                    qPrintable(QStringLiteral(
                        "OrbSettings::readSettings: a copy of it is kept as %1 already")
                                   .arg(kept.value(bytes))));
            } else {
                // The first copy takes the plain suffix and later ones the number of copies before
                // them: with two kept, the third is "broken3.json.2.corrupt" in the third row.
                const QString copy = kept.isEmpty()
                    ? path + QStringLiteral(".corrupt")
                    : QStringLiteral("%1.%2.corrupt").arg(path).arg(kept.size());
                QTest::ignoreMessage(QtWarningMsg,
                    qPrintable(
                        QStringLiteral("OrbSettings::readSettings: kept a copy as %1").arg(copy)));
                kept.insert(bytes, copy);
            }
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            // Nothing could be loaded, so the default passed in comes back.
            QCOMPARE(settings->value(QStringLiteral("app/auto_start"), 7), QVariant(7));
            // Makes the object dirty, so its destruction at the end of the round overwrites the
            // damaged file. The copy must exist by then.
            settings->setValue(QStringLiteral("app/auto_start"), i);
        }
        QStringList found;
        // The filter asks for a dot after the full name, so it finds the copies and leaves out the
        // settings file itself.
        for (const QFileInfo& entry :
            QDir(_home->path()).entryInfoList({ name + QStringLiteral(".*") }, QDir::Files)) {
            QFile copy(entry.filePath());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            // Cutting off the file name leaves the suffix, which gives entries such as
            // ".1.corrupt=" followed by the content, the form used in the data rows.
            found << entry.fileName().mid(name.size()) + QLatin1Char('=')
                    + QString::fromUtf8(copy.readAll());
            struct stat info
            {
            };
            QCOMPARE(stat(QFile::encodeName(entry.filePath()).constData(), &info), 0);
            // A copy can hold the same private values as the settings file and must be as closed
            // as that.
            QCOMPARE(int(info.st_mode & 07777), 0600);
        }
        found.sort();
        QCOMPARE(found, copies);
        // The file in use holds the value of the last round: 2 after three starts.
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        QCOMPARE(
            settings->value(QStringLiteral("app/auto_start")), QVariant(int(starts.size() - 1)));
    }

    // An entry this build cannot read is kept in the map as it is, counts as absent for the
    // configuration tree, and is written back with its very text when another value changes.
    void unreadableEntryIsKeptAsItIsAndTheOthersRead()
    {
        const QString path = _home->filePath(QStringLiteral("one-bad-entry.json"));
        // The entries fail in different ways: text for a number, numbers far outside the range of
        // their type, an unknown type, and a bare value without a tag. The spacing, the 2.50 and
        // the escaped letter matter, because parsing and writing the value anew would change them.
        const QMap<QString, QByteArray> unreadable {
            { QStringLiteral("bad"), R"({"type": "int", "value": "three"})" },
            { QStringLiteral("huge"), R"({"type": "int", "value": 1e300})" },
            { QStringLiteral("negativeUint"), R"({"type":"uint","value":-1E+300})" },
            { QStringLiteral("unknown"),
                "{\"type\": \"spaceship\",\n  \"value\": [1, 2.50, \"\\u00e9\"]}" },
            { QStringLiteral("notTagged"), "5" },
        };
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"format":"orb-settings","version":1,"values":{
                "good": {"type": "int", "value": 3})");
            // The odd spacing around the colon is on purpose. The writer may tidy it, as the check
            // after saving expects a single blank there, but the text of the value has to match to
            // the byte.
            for (auto it = unreadable.constBegin(); it != unreadable.constEnd(); ++it)
                file.write(",\n  \"" + it.key().toUtf8() + "\" :  " + it.value());
            file.write("}}");
        }
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        QCOMPARE(settings->value(QStringLiteral("good")), QVariant(3));
        ConfigManager tree;
        tree.bindToSettings(settings.get());
        for (auto it = unreadable.constBegin(); it != unreadable.constEnd(); ++it) {
            QVERIFY2(
                OrbSettings::isUnreadableEntry(settings->value(it.key())), qPrintable(it.key()));
            // The settings object hands out a marker for such an entry. The tree must not pass it
            // on and returns the caller's default.
            QCOMPARE(tree.readValue(it.key(), QStringLiteral("default")),
                QVariant(QStringLiteral("default")));
        }
        // Changing another value forces the whole file to be written again, which is when an
        // unreadable entry could get lost.
        settings->setValue(QStringLiteral("good"), 4);
        settings->sync();
        const QByteArray written = readAll(path);
        for (auto it = unreadable.constBegin(); it != unreadable.constEnd(); ++it) {
            QVERIFY2(written.contains("\"" + it.key().toUtf8() + "\": " + it.value()),
                written.constData());
        }
        std::unique_ptr<QSettings> reopened(OrbSettings::createForFile(path));
        QCOMPARE(reopened->value(QStringLiteral("good")), QVariant(4));
    }

    // What each start does with a file whose content a person may still need: an entry this
    // build cannot read stays in the file as it was; a file whose bytes cannot be kept aside,
    // or that the service cannot open, is never replaced, with one warning at each start that
    // names it. Two starts, each a child that opens the settings as the service does.
    void nothingThePersonHasIsLostByAStart_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // the settings file before the first start
        QTest::addColumn<QString>("place"); // what else is there, see below
        QTest::addColumn<QString>("warning"); // said once at each start: a pattern, %1 the file
        QTest::addColumn<QByteArray>("entry"); // the entry kept; empty: every byte kept
        // The line break and the uneven number form make a rewritten entry differ from the
        // original text.
        const QByteArray future = "{\"type\": \"color2\",\n    \"value\": [1, 2.50, \"\\u00e9\"]}";
        const QByteArray document = "{\"format\":\"orb-settings\",\"version\":1,\"values\":{"
                                    "\"app/sync_interval_minutes\":{\"type\":\"int\",\"value\":30},"
                                    "\"gui/future\":  "
            + future + "}}";
        const QByteArray broken("{ \"values\": { this is not json");
        // The parts in round brackets accept whatever reason is given. The path is put in for %1
        // later, in escaped form.
        const QString noCopy = QStringLiteral(
            "the settings file %1 is not readable \\([^)]+\\) and no copy of it could be kept "
            "\\([^)]+\\): it is left as it is");
        const QString unopenable
            = QStringLiteral("the settings file %1 cannot be opened \\(Permission denied\\): it "
                             "is left as it is");
        QTest::newRow("an entry this build cannot read")
            << document << QString()
            << QStringLiteral("the entry gui/future of %1 cannot be read by this build: it is "
                              "kept in the file as it is")
            << "\"gui/future\": " + future;
        QTest::newRow("an unreadable file, every copy name taken")
            << broken << QStringLiteral("every copy name taken") << noCopy << QByteArray();
        QTest::newRow("an unreadable file in a folder the service may not write")
            << broken << QStringLiteral("folder not writable") << noCopy << QByteArray();
        QTest::newRow("a file the service may not open")
            << document << QStringLiteral("mode 000") << unopenable << QByteArray();
        // Giving a file to another owner takes root rights, so this row exists only in such a run.
        if (testsupport::runningAsRoot()) {
            QTest::newRow("a file of another owner")
                << document << QStringLiteral("another owner") << unopenable << QByteArray();
        }
    }

    void nothingThePersonHasIsLostByAStart()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, place);
        QFETCH(QString, warning);
        QFETCH(QByteArray, entry);
        // A folder the unprivileged child can reach, and in it the child's settings folder.
        QTemporaryDir outer;
        QVERIFY(outer.isValid());
        // A QTemporaryDir is open to its owner alone. The child may run as another user and needs
        // read and search rights to get to the folder inside.
        QVERIFY(QFile::setPermissions(outer.path(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const QString folder = outer.filePath(QStringLiteral("Halvard"));
        const QString path = folder + QStringLiteral("/corvale-files.json");
        QVERIFY(QDir().mkpath(folder));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // Starting from 0600 means that opening has no reason to change the mode, so the mode can
        // be compared before and after.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        if (place == QLatin1String("every copy name taken")) {
            // Takes ".corrupt" and ".1.corrupt" to ".999.corrupt", 1000 names in all. Their
            // contents differ from the damaged bytes, so none can pass for an earlier copy of
            // them.
            for (int number = 0; number < 1000; ++number) {
                const QString copy = number == 0
                    ? path + QStringLiteral(".corrupt")
                    : QStringLiteral("%1.%2.corrupt").arg(path).arg(number);
                QFile file(copy);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write("another file, " + QByteArray::number(number));
            }
        }
        // Comes before the restrictions below: it changes who owns the folder, and the row with
        // another owner has to set the file's owner afterwards.
        QVERIFY(testsupport::giveToChild(folder));
        if (place == QLatin1String("folder not writable")) {
            // The file stays writable, but no name can be added to the folder, so neither a copy
            // nor a temporary file can be created.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        } else if (place == QLatin1String("mode 000")) {
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);
        } else if (place == QLatin1String("another owner")) {
            // The file keeps mode 0600 and now belongs to root, which shuts out the unprivileged
            // child.
            QVERIFY(::chown(QFile::encodeName(path).constData(), 0, 0) == 0);
        }
        struct stat before
        {
        };
        // The state is recorded after the restrictions are in place, since it is what each start
        // must leave behind.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        const QStringList entriesBefore = QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

        // The path contains dots, which would match other characters if they were not escaped.
        const QRegularExpression said(warning.arg(QRegularExpression::escape(path)));
        // The file's bytes, read by the test whatever its mode.
        const auto bytesNow = [&]() {
            const bool closed = !(before.st_mode & S_IRUSR);
            if (closed)
                ::chmod(QFile::encodeName(path).constData(), before.st_mode | S_IRUSR);
            const QByteArray now = readAll(path);
            if (closed)
                ::chmod(QFile::encodeName(path).constData(), before.st_mode & 07777);
            return now;
        };
        // The second start shows that the first left the situation as it was: the same warning
        // appears again, and nothing was used up or replaced.
        for (int start = 1; start <= 2; ++start) {
            const testsupport::ChildResult child
                = testsupport::runChild(QStringLiteral("start"), { path });
            const QString output = QString::fromUtf8(child.output);
            QVERIFY2(child.ran && child.exitCode == 0, child.output.constData());
            int times = 0;
            // Counts the matches in the merged text of the child, as a warning given twice in one
            // start is as wrong as none.
            for (auto match = said.globalMatch(output); match.hasNext(); match.next())
                ++times;
            QVERIFY2(times == 1,
                qPrintable(QStringLiteral("start %1 said %2 times \"%3\":\n%4")
                               .arg(start)
                               .arg(times)
                               .arg(said.pattern(), output)));

            // Nothing beside the file came or went (no copy, no temporary file left).
            QCOMPARE(QDir(folder).entryList(
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                entriesBefore);
            struct stat after
            {
            };
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
            QCOMPARE(int(after.st_mode), int(before.st_mode));
            QCOMPARE(after.st_uid, before.st_uid);
            // An empty entry means the file must be untouched. The inode is compared as well,
            // because a new file renamed into place could have the same bytes.
            if (entry.isEmpty()) {
                QCOMPARE(bytesNow(), bytes);
                QCOMPARE(after.st_ino, before.st_ino);
                continue;
            }
            // The start stored its values, and the entry it cannot read is still there.
            const QByteArray now = readAll(path);
            QVERIFY2(now.contains(entry), now.constData());
            // The test reads the file with a settings object of its own, which shows that the
            // stored values sit beside the kept entry in a readable document.
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            QCOMPARE(settings->value(QStringLiteral("app/sync_interval_minutes")), QVariant(30));
            QCOMPARE(
                settings->value(QStringLiteral("app/log_level")), QVariant(QStringLiteral("DBG")));
            QCOMPARE(settings->value(QStringLiteral("app/last_start")).metaType().id(),
                int(QMetaType::QDateTime));
        }
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }

    // A value in its binary stream form: the stream bytes, and whether it is read.
    void streamedValueIsReadOnlyForPlainValueTypes_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QVariant>("expected");
        // Runs the given function on a stream with a fixed version, so the bytes do not vary with
        // the Qt release the test is built with.
        auto bytes = [](auto build) {
            QByteArray out;
            QDataStream stream(&out, QIODevice::WriteOnly);
            stream.setVersion(QDataStream::Qt_6_0);
            build(stream);
            return out;
        };
        // A container whose count claims 268 million elements in a few bytes.
        const auto hugeCount = [](int typeId) {
            return [typeId](
                       QDataStream& s) { s << quint32(typeId) << qint8(0) << quint32(0x0FFFFFFF); };
        };
        QTest::newRow("size") << bytes([](QDataStream& s) { s << QVariant(QSize(3, 4)); })
                              << QVariant(QSize(3, 4));
        QTest::newRow("huge variant list")
            << bytes(hugeCount(QMetaType::QVariantList)) << QVariant();
        QTest::newRow("huge string list") << bytes(hugeCount(QMetaType::QStringList)) << QVariant();
        QTest::newRow("huge byte array list")
            << bytes(hugeCount(QMetaType::QByteArrayList)) << QVariant();
        // The outer count of 1 is true, and the false one sits in the nested list, so checking the
        // outermost container alone would not be enough.
        QTest::newRow("map holding a huge list") << bytes([](QDataStream& s) {
            s << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(1) << QStringLiteral("k")
              << quint32(QMetaType::QVariantList) << qint8(0) << quint32(0x0FFFFFFF);
        }) << QVariant();
        // This stream is well formed and still has to be refused, because its type is not among
        // the plain value types.
        QTest::newRow("easing curve")
            << bytes([](QDataStream& s) { s << QVariant(QEasingCurve(QEasingCurve::InQuad)); })
            << QVariant();
    }

    void streamedValueIsReadOnlyForPlainValueTypes()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QVariant, expected);
        const QString path = _home->filePath(QStringLiteral("streamed.json"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The readable entry next to the streamed one shows that a refused value does not
            // spoil the rest of the file.
            const QJsonObject values { { QStringLiteral("good"),
                                           QJsonObject {
                                               { QStringLiteral("type"), QStringLiteral("int") },
                                               { QStringLiteral("value"), 3 } } },
                { QStringLiteral("streamed"),
                    QJsonObject { { QStringLiteral("type"), QStringLiteral("variant") },
                        { QStringLiteral("value"), QString::fromLatin1(stream.toBase64()) } } } };
            file.write(QJsonDocument(
                QJsonObject { { QStringLiteral("format"), QStringLiteral("orb-settings") },
                    { QStringLiteral("version"), 1 }, { QStringLiteral("values"), values } })
                           .toJson());
        }
        // A count the bytes cannot hold must not be taken as a size to reserve (8 GiB here).
        const qint64 peakBefore = vmPeakKiB();
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        QCOMPARE(settings->value(QStringLiteral("good")), QVariant(3));
        // The peak is in KiB, so 256 * 1024 is 256 MiB. That leaves room for ordinary growth and
        // lies far below the 8 GiB that 268 million variants of 32 bytes would take.
        QVERIFY2(vmPeakKiB() - peakBefore < 256 * 1024, "the read reserved more than 256 MiB");
        // One it does not read is kept as it is, not read.
        const QVariant stored = settings->value(QStringLiteral("streamed"));
        // An invalid expected value marks the rows whose stream has to be refused.
        if (expected.isValid())
            QCOMPARE(stored, expected);
        else
            QVERIFY(OrbSettings::isUnreadableEntry(stored));
    }

    // A type without a safe stream form is kept as its text rather than as bytes that a
    // later start would refuse.
    void valueWithoutStreamFormIsKeptAsText()
    {
        const QJsonValue size = OrbSettings::encodeValue(QVariant(QSize(1, 2)));
        QCOMPARE(
            size.toObject().value(QStringLiteral("type")).toString(), QStringLiteral("variant"));
        bool ok = false;
        // Decoding the encoded value directly shows that the form chosen for writing is one the
        // reader accepts.
        QCOMPARE(OrbSettings::decodeValue(size, &ok), QVariant(QSize(1, 2)));
        QVERIFY(ok);
        // Written as "variant", the curve would be refused on the next read, as the streamed row
        // for it shows; as a string it can be read again.
        const QJsonValue curve
            = OrbSettings::encodeValue(QVariant(QEasingCurve(QEasingCurve::InQuad)));
        QCOMPARE(
            curve.toObject().value(QStringLiteral("type")).toString(), QStringLiteral("string"));
    }

private:
    // Owns the folder for the whole run and removes it at the end. It is null in a child started
    // for childProcessStep.
    std::unique_ptr<QTemporaryDir> _home;
};

int main(int argc, char** argv)
{
    // Handing over startChildMain lets this executable act as the child that runChild() starts
    // with the argument "start".
    return testsupport::testMain<TestOrbSettings>(argc, argv, startChildMain);
}
#include "tst_orbsettings.moc"
