#include "core/orbsettings.h"

#include "configtestsupport.h"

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

#include <sys/stat.h>

namespace {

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
    samples.insert(QStringLiteral("int64/beyond53bits"), qint64(9007199254740993LL));
    samples.insert(QStringLiteral("int64/min"), std::numeric_limits<qint64>::min());
    samples.insert(QStringLiteral("double/fraction"), 0.1 + 0.2);
    samples.insert(QStringLiteral("string/plain"), QStringLiteral("true"));
    samples.insert(QStringLiteral("string/unicode"), QStringLiteral("Gr\u00fc\u00dfe \U0001F600"));
    samples.insert(QStringLiteral("string/empty"), QString());
    samples.insert(QStringLiteral("stringlist/two"),
        QStringList { QStringLiteral("a"), QStringLiteral("b/c") });
    samples.insert(QStringLiteral("datetime/utc"),
        QDateTime(QDate(2026, 6, 24), QTime(13, 14, 15, 678), Qt::UTC));
    samples.insert(QStringLiteral("datetime/offset"),
        QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), QTimeZone(7200)));
    samples.insert(QStringLiteral("datetime/local"),
        QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime));
    samples.insert(QStringLiteral("datetime/null"), QDateTime());
    samples.insert(QStringLiteral("date/plain"), QDate(2024, 2, 29));
    samples.insert(QStringLiteral("bytes/binary"), QByteArray("\x00\xff\x10 ok", 6));
    samples.insert(QStringLiteral("list/mixed"), QVariantList { 1, QStringLiteral("1"), true });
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
        const QVariant stored = settings.value(it.key());
        if (stored.metaType() != it.value().metaType()) {
            problems << QStringLiteral("%1: type %2 instead of %3")
                            .arg(it.key(), QString::fromLatin1(stored.metaType().name()),
                                QString::fromLatin1(it.value().metaType().name()));
        } else if (stored != it.value()) {
            problems << QStringLiteral("%1: %2 instead of %3")
                            .arg(it.key(), stored.toString(), it.value().toString());
        }
    }
    return problems.join(QStringLiteral("; "));
}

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
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestOrbSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet(kChildModeVariable)) {
            _home = configtest::isolateHome(QStringLiteral("orbsettings-test"));
        }
    }

    // Runs only inside the child process started by typesSurviveANewProcess.
    void childProcessStep()
    {
        const QByteArray mode = qgetenv(kChildModeVariable);
        if (mode.isEmpty()) {
            QSKIP("runs only as the child of typesSurviveANewProcess");
        }
        std::unique_ptr<QSettings> settings(
            OrbSettings::createForFile(QString::fromLocal8Bit(qgetenv(kChildFileVariable))));
        if (mode == "write") {
            writeSamples(*settings);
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
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            writeSamples(*settings);
        }
        std::unique_ptr<QSettings> reopened(OrbSettings::createForFile(path));
        QCOMPARE(compareWithSamples(*reopened), QString());
    }

    void typesSurviveANewProcess_data()
    {
        QTest::addColumn<bool>("childWrites");
        QTest::newRow("child writes, parent reads") << true;
        QTest::newRow("parent writes, child reads") << false;
    }
    void typesSurviveANewProcess()
    {
        QFETCH(bool, childWrites);
        const QString path = _home->filePath(
            childWrites ? QStringLiteral("child-wrote.json") : QStringLiteral("parent-wrote.json"));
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
        child.setProcessChannelMode(QProcess::MergedChannels);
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
            QCOMPARE(settings->format(), OrbSettings::format());
            settings->setValue(QStringLiteral("app/check_updates"), false);
            settings->setValue(QStringLiteral("app/sync_interval_minutes"), 30);
            settings->setValue(
                QStringLiteral("app/last_db_rotation_timestamp"), qint64(1719230000123LL));
        }
        auto settings = OrbSettings::open();
        QCOMPARE(settings->fileName(),
            _home->filePath(QStringLiteral(".config/Halvard/orbsettings-test.json")));
        QCOMPARE(settings->value(QStringLiteral("app/check_updates")).metaType().id(),
            int(QMetaType::Bool));
        QCOMPARE(settings->value(QStringLiteral("app/check_updates")).toBool(), false);
        QCOMPARE(settings->value(QStringLiteral("app/sync_interval_minutes")), QVariant(int(30)));
        QCOMPARE(settings->value(QStringLiteral("app/last_db_rotation_timestamp")),
            QVariant(qint64(1719230000123LL)));
    }

    void settingsFileIsReadableByItsOwnerOnly()
    {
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
        QCOMPARE(int(info.st_mode & 07777), 0600);
    }

    void widerExistingFileIsNarrowedWhenOpened()
    {
        const QString path = _home->filePath(QStringLiteral("wide.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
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
        const QByteArray first("{ \"values\": { this is not json");
        const QByteArray second("[\"a list, no settings document\"]");
        QTest::newRow("one unreadable file")
            << QList<QByteArray> { first } << QStringList { ".corrupt=" + first };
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
        static int round = 0;
        const QString name = QStringLiteral("broken%1.json").arg(++round);
        const QString path = _home->filePath(name);
        QHash<QByteArray, QString> kept; // the bytes kept, and the name of their copy
        for (int i = 0; i < starts.size(); ++i) {
            const QByteArray& bytes = starts.at(i);
            {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                QCOMPARE(file.write(bytes), bytes.size());
            }
            if (kept.contains(bytes)) {
                QTest::ignoreMessage(QtWarningMsg,
                    qPrintable(QStringLiteral(
                        "OrbSettings::readSettings: a copy of it is kept as %1 already")
                                   .arg(kept.value(bytes))));
            } else {
                const QString copy = kept.isEmpty()
                    ? path + QStringLiteral(".corrupt")
                    : QStringLiteral("%1.%2.corrupt").arg(path).arg(kept.size());
                QTest::ignoreMessage(QtWarningMsg,
                    qPrintable(
                        QStringLiteral("OrbSettings::readSettings: kept a copy as %1").arg(copy)));
                kept.insert(bytes, copy);
            }
            std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
            QCOMPARE(settings->value(QStringLiteral("app/auto_start"), 7), QVariant(7));
            settings->setValue(QStringLiteral("app/auto_start"), i);
        }
        QStringList found;
        for (const QFileInfo& entry :
            QDir(_home->path()).entryInfoList({ name + QStringLiteral(".*") }, QDir::Files)) {
            QFile copy(entry.filePath());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            found << entry.fileName().mid(name.size()) + QLatin1Char('=')
                    + QString::fromUtf8(copy.readAll());
            struct stat info
            {
            };
            QCOMPARE(stat(QFile::encodeName(entry.filePath()).constData(), &info), 0);
            QCOMPARE(int(info.st_mode & 07777), 0600);
        }
        found.sort();
        QCOMPARE(found, copies);
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        QCOMPARE(
            settings->value(QStringLiteral("app/auto_start")), QVariant(int(starts.size() - 1)));
    }

    void unreadableEntryIsSkippedAndTheOthersKept()
    {
        const QString path = _home->filePath(QStringLiteral("one-bad-entry.json"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"format":"orb-settings","version":1,"values":{
                "good": {"type": "int", "value": 3},
                "bad": {"type": "int", "value": "three"},
                "huge": {"type": "int", "value": 1e300},
                "negativeUint": {"type": "uint", "value": -1e300},
                "unknown": {"type": "spaceship", "value": 1},
                "notTagged": 5}})");
        }
        std::unique_ptr<QSettings> settings(OrbSettings::createForFile(path));
        QCOMPARE(settings->value(QStringLiteral("good")), QVariant(3));
        QVERIFY(!settings->contains(QStringLiteral("bad")));
        QVERIFY(!settings->contains(QStringLiteral("huge")));
        QVERIFY(!settings->contains(QStringLiteral("negativeUint")));
        QVERIFY(!settings->contains(QStringLiteral("unknown")));
        QVERIFY(!settings->contains(QStringLiteral("notTagged")));
    }

    // A value in its binary stream form: the stream bytes, and whether it is read.
    void streamedValueIsReadOnlyForPlainValueTypes_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QVariant>("expected");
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
        QTest::newRow("map holding a huge list") << bytes([](QDataStream& s) {
            s << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(1) << QStringLiteral("k")
              << quint32(QMetaType::QVariantList) << qint8(0) << quint32(0x0FFFFFFF);
        }) << QVariant();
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
        QVERIFY2(vmPeakKiB() - peakBefore < 256 * 1024, "the read reserved more than 256 MiB");
        QCOMPARE(settings->contains(QStringLiteral("streamed")), expected.isValid());
        QCOMPARE(settings->value(QStringLiteral("streamed")), expected);
    }

    // A type without a safe stream form is kept as its text rather than as bytes that a
    // later start would refuse.
    void valueWithoutStreamFormIsKeptAsText()
    {
        const QJsonValue size = OrbSettings::encodeValue(QVariant(QSize(1, 2)));
        QCOMPARE(
            size.toObject().value(QStringLiteral("type")).toString(), QStringLiteral("variant"));
        bool ok = false;
        QCOMPARE(OrbSettings::decodeValue(size, &ok), QVariant(QSize(1, 2)));
        QVERIFY(ok);
        const QJsonValue curve
            = OrbSettings::encodeValue(QVariant(QEasingCurve(QEasingCurve::InQuad)));
        QCOMPARE(
            curve.toObject().value(QStringLiteral("type")).toString(), QStringLiteral("string"));
    }

private:
    std::unique_ptr<QTemporaryDir> _home;
};

QTEST_GUILESS_MAIN(TestOrbSettings)
#include "tst_orbsettings.moc"
