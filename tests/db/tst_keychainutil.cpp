/*
 * Tests the store, load and remove calls of KeychainUtil in three settings: with fake jobs plugged
 * into KeychainUtilT, against a running Secret Service cross-checked through secret-tool, and in
 * child processes that lack a usable keychain or an application object. The fakes share static
 * state in FakeJob, so a test sets the wanted outcome first, makes its calls, and then reads the
 * stored bytes and counters. The same binary serves as the child: when ORB_KEYCHAIN_PROBE is set,
 * main() hands over to runProbe(), whose name=value lines runChild() parses back for the parent
 * test.
 */
#include "db/keychainexception.h"
#include "db/keychainutil.h"
#include "db/securesettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "logcollector.h"

#include <cstdio>
#include <functional>

// Stand-ins for the keychain library's jobs: same calls, outcome chosen by the test.
class FakeJob : public QObject
{
    Q_OBJECT
public:
    // The jobs reach KeychainUtilT as template types, so a test holds no job object and steers
    // them through statics. This value is copied into _error when the job finishes, not when it
    // starts.
    static int nextError;
    // While true, start() still counts the call and notes the thread, but queues nothing, so
    // finished() is not emitted.
    static bool neverFinish;
    // A single slot that stands for the whole keychain: service and key are ignored, and a later
    // successful write replaces the bytes.
    static QByteArray stored;
    // Counts jobs that were started, including those that do not finish, so 0 shows that a job was
    // created but never run.
    static int started;
    // Sticky: once a job has asked for the insecure fallback it stays true until init() resets it,
    // so one check covers several calls.
    static bool fallbackAsked;
    static QThread* startThread;

    explicit FakeJob(const QString& service, QObject* parent = nullptr)
        : QObject(parent)
        , _service(service)
    { }
    void setKey(const QString& key) { _key = key; }
    void setInsecureFallback(bool on) { fallbackAsked = fallbackAsked || on; }
    void setAutoDelete(bool on) { _autoDelete = on; }
    QKeychain::Error error() const { return QKeychain::Error(_error); }
    QString errorString() const
    {
        // The number ends up in the warnings the tests look for; code 4, for example, gives "fake
        // error 4", and 0 gives a null string.
        return _error ? QStringLiteral("fake error %1").arg(_error) : QString();
    }
    void start()
    {
        ++started;
        startThread = QThread::currentThread();
        if (neverFinish)
            return;
        // The handler is queued to the job's own thread, so it runs after start() has returned and
        // needs that thread to process events. The order inside matters: done() tests _error, and
        // a listener on finished() must already see the final error and data.
        QTimer::singleShot(0, this, [this]() {
            _error = nextError;
            done();
            emit finished(this);
            if (_autoDelete)
                deleteLater();
        });
    }

signals:
    void finished(FakeJob* job);

protected:
    // Runs after _error is set and before finished() is emitted. The empty default serves the read
    // and delete jobs.
    virtual void done() { }
    QString _service;
    QString _key;
    int _error = 0;
    bool _autoDelete = true;
};
int FakeJob::nextError = 0;
bool FakeJob::neverFinish = false;
QByteArray FakeJob::stored;
int FakeJob::started = 0;
bool FakeJob::fallbackAsked = false;
QThread* FakeJob::startThread = nullptr;

class FakeWriteJob : public FakeJob
{
    Q_OBJECT
public:
    using FakeJob::FakeJob;
    void setBinaryData(const QByteArray& data) { _data = data; }

protected:
    void done() override
    {
        // A failed write leaves the earlier content in place, as the error-code test relies on
        // when it fills the slot itself.
        if (_error == 0)
            stored = _data;
    }
    QByteArray _data;
};

class FakeReadJob : public FakeJob
{
    Q_OBJECT
public:
    using FakeJob::FakeJob;
    // Reads the shared slot at the time of the call instead of keeping a copy, and yields no data
    // after an error.
    QByteArray binaryData() const { return _error == 0 ? stored : QByteArray(); }
};

// Reports nextError like the others but does not clear the stored bytes, so with the fakes a
// removal can be judged by its code and log, not by the data.
class FakeDeleteJob : public FakeJob
{
    Q_OBJECT
public:
    using FakeJob::FakeJob;
};

using FakeKeychainUtil = KeychainUtilT<FakeWriteJob, FakeReadJob, FakeDeleteJob>;

namespace {

using testsupport::takeLog;

SecureSettings sampleRecord(const QString& pw)
{
    // Two logins on one server plus a local key; bob's empty strings cover empty fields. The pw
    // argument marks the record, so a test can tell which one came back.
    SecureSettings record;
    record.credentials.insert({ "srv", "ann" }, LoginCredentials("srv", "ann", pw, "d5"));
    record.credentials.insert({ "srv", "bob" }, LoginCredentials("srv", "bob", "", ""));
    record.localKeys.insert(3, "local-key-3");
    return record;
}

// The outcome of load: "0" with the record, "empty" for an empty valid record, or the code of
// the exception.
QString loadOutcome(IKeychainUtil& util, const QString& key, SecureSettings* record = nullptr,
    QString* message = nullptr)
{
    // Turns both ways load can end into one comparable string. On an exception *record keeps its
    // old value, and on success *message does.
    try {
        SecureSettings loaded = util.load(key);
        if (record)
            *record = loaded;
        // Both conditions are needed for "empty": a record that is empty but not valid gives "0".
        return (loaded.isEmpty() && loaded.isValid()) ? QStringLiteral("empty")
                                                      : QStringLiteral("0");
    } catch (const KeychainException& e) {
        if (message)
            *message = e.message();
        return QString::number(e.code());
    }
}

struct ToolResult
{
    // Stays -1 if the program could not start, crashed or ran too long, so a comparison with 0
    // fails in those cases too.
    int exitCode = -1;
    QByteArray out;
};

ToolResult secretTool(
    const QStringList& args, const QByteArray& input = QByteArray(), bool withStderr = false)
{
    QProcess process;
    if (withStderr)
        process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("secret-tool"), args);
    // A null array means no input at all, while an empty one would still be sent and closed.
    // Closing the channel gives secret-tool its end of input; without it, "store" would go on
    // waiting for the rest of the secret.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    ToolResult result;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
    }
    return result;
}

// The item's data as the Secret Service holds it (the library keeps binary data as base64).
QByteArray itemDataBySecretTool(const QString& service, const QString& key, bool* found)
{
    // search prints the attributes on standard error.
    const ToolResult search = secretTool(
        { "search", "--all", "--unlock", "user", key, "server", service }, QByteArray(), true);
    // Two calls are needed because lookup prints just the secret, while the type attribute that
    // tells whether it is encoded comes from search.
    const ToolResult lookup = secretTool({ "lookup", "user", key, "server", service });
    *found = lookup.exitCode == 0 && !lookup.out.isEmpty();
    if (search.out.contains("attribute.type = base64"))
        return QByteArray::fromBase64(lookup.out);
    return lookup.out;
}

// Child-process entry: runs store, load and remove once and prints their outcomes.
int runProbe(const QByteArray& mode, int argc, char** argv)
{
    // The process id keeps probes that run at the same time from sharing items. applicationPid()
    // is static and works without an application object, which the "noapp" mode depends on.
    const QString service = QStringLiteral("orb-probe-%1").arg(QCoreApplication::applicationPid());
    auto report = [](KeychainUtil& util) {
        SecureSettings record = sampleRecord("x");
        const int stored = util.store("probe.uclist", record, true);
        const QString loaded = loadOutcome(util, "probe.uclist");
        const int removed = util.remove("probe.uclist");
        // runChild() splits these lines at the first '=', so the names here must match the keys
        // the tests look up.
        std::printf("store=%d\nload=%s\nremove=%d\n", stored, qPrintable(loaded), removed);
        // Standard output is a pipe here and therefore block-buffered; flushing hands the results
        // over even if the process later hangs or crashes.
        std::fflush(stdout);
    };
    // Must come before the QCoreApplication below is built, since its absence is what this mode
    // tests. The two reports print the same names, so the parent's map ends up with the worker's
    // values; the log shows both rounds.
    if (mode == "noapp") {
        KeychainUtil util(service);
        report(util);
        // A worker thread without an application object fails the same way.
        QThread* worker = QThread::create([&]() { report(util); });
        worker->start();
        worker->wait();
        delete worker;
        return 0;
    }
    QCoreApplication app(argc, argv);
    KeychainUtil util(service);
    report(util);
    return 0;
}

} // namespace

// Qt Test runs the private slots in order of declaration and pairs a slot with its "_data"
// sibling. The slots run on the main thread, which the worker tests use as the place where jobs
// must start.
class TestKeychainUtil : public QObject
{
    Q_OBJECT
private:
    // Set from the environment in initTestCase(). When false, the three tests that talk to the
    // real service skip themselves.
    bool secretService = false;
    QString service;
    int keyCounter = 0;

    // The first call gives "orb-test-1.uclist", the next "orb-test-2.uclist". A new key per test
    // means that an item left by a failed test cannot disturb a later one.
    QString freshKey() { return QStringLiteral("orb-test-%1.uclist").arg(++keyCounter); }

    struct ProbeResult
    {
        // False if the program did not start or did not end within a minute; ms then holds the
        // time until the wait was given up.
        bool finished = false;
        qint64 ms = 0;
        QMap<QString, QString> outcome;
        QString log;
    };
    static ProbeResult runChild(
        const QString& program, const QStringList& args, const QProcessEnvironment& env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        process.start(program, args);
        ProbeResult result;
        result.finished = process.waitForFinished(60000);
        result.ms = clock.elapsed();
        // Output that arrived before the kill is still read below, so a failing test can show the
        // log of a hung child.
        if (!result.finished)
            process.kill();
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            // For "load=empty" eq is 4, giving the name "load" and the value "empty". Lines
            // without '=' or starting with it are skipped, and a repeated name replaces the
            // earlier value.
            const int eq = line.indexOf('=');
            if (eq > 0)
                result.outcome.insert(
                    QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        result.log = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

private slots:
    void initTestCase()
    {
        testsupport::installLogCollector();
        // Only the presence of the variable counts; an empty value also enables the tests.
        secretService = qEnvironmentVariableIsSet("ORB_TEST_SECRET_SERVICE");
        service = QStringLiteral("orb-test-%1").arg(QCoreApplication::applicationPid());
    }

    // Runs before each test function and each data row, so no fake outcome, counter or log line
    // carries over from one row to the next.
    void init()
    {
        FakeJob::nextError = 0;
        FakeJob::neverFinish = false;
        FakeJob::stored.clear();
        FakeJob::started = 0;
        FakeJob::fallbackAsked = false;
        FakeJob::startThread = nullptr;
        takeLog();
    }

    // ---- the error-code table, with stand-in jobs ----

    void errorCodeTable_data()
    {
        // The code is both what the fake job reports and what store and remove must return. Only
        // load maps it further, as the "load" column shows.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("warns"); // store and remove log a warning
        QTest::addColumn<QString>("load"); // outcome of load
        QTest::addColumn<bool>("readWarns");
        QTest::newRow("0 no error") << 0 << false << "0" << false;
        // The one code where the calls differ: store and remove hand back 1, while load treats a
        // missing entry as an empty record and does not throw.
        QTest::newRow("1 entry not found") << 1 << true << "empty" << true;
        for (int code = 2; code <= 5; ++code)
            QTest::newRow(qPrintable(QString("%1 denied or no back end").arg(code)))
                << code << true << QString::number(code) << true;
        // Like the other errors it is returned or thrown, but without the warning about the failed
        // job.
        QTest::newRow("6 not implemented") << 6 << false << "6" << false;
        QTest::newRow("7 other error") << 7 << true << "7" << true;
    }
    void errorCodeTable()
    {
        QFETCH(int, code);
        QFETCH(bool, warns);
        QFETCH(QString, load);
        QFETCH(bool, readWarns);
        FakeKeychainUtil util("svc");
        // Filled directly, because for codes other than 0 the store below writes nothing. For code
        // 0 load then finds a parsable record in any case.
        FakeJob::stored = SecureSettings::toKeychainItem(sampleRecord("p"), false).first;
        FakeJob::nextError = code;
        SecureSettings record = sampleRecord("p");

        // The fake sets its error in a queued handler, so getting the code back also shows that a
        // call on the main thread processes events while it waits.
        QCOMPARE(util.store("k.uclist", record, false), code);
        const QString writeWarning = QString("KeychainUtil::storeInternal: Writing key: k.uclist "
                                             "failed: fake error %1")
                                         .arg(code);
        // Comparing with the expected flag checks both directions: the warning must appear for a
        // code such as 3 and must be absent for 0 and 6.
        QCOMPARE(takeLog().contains(writeWarning), warns);

        QString message;
        SecureSettings loaded;
        QCOMPARE(loadOutcome(util, "k.uclist", &loaded, &message), load);
        // Kept in a variable because several checks below look at the lines of this one load.
        const QStringList log = takeLog();
        QCOMPARE(log.contains(QString("KeychainUtil::loadInternal: Reading key: k.uclist failed: "
                                      "fake error %1")
                                  .arg(code)),
            readWarns);
        if (code == 0)
            QCOMPARE(loaded.credentials.value({ "srv", "ann" }).doubleSecValue(), QString("d5"));
        if (code == 1)
            QVERIFY(log.contains("KeychainUtil::load - entry not found"));
        if (code > 1) {
            QCOMPARE(message, QString("Error while reading key k.uclist"));
            QVERIFY(log.contains("KeychainUtil::load - error: throwing exception"));
        }

        QCOMPARE(util.remove("k.uclist"), code);
        QCOMPARE(takeLog().contains(QString("KeychainUtil::removeInternal: Removing key: k.uclist "
                                            "failed: fake error %1")
                                        .arg(code)),
            warns);
        QVERIFY(!FakeJob::fallbackAsked);
        // One job for each of store, load and remove; a retry or an extra lookup would raise the
        // count.
        QCOMPARE(FakeJob::started, 3);
    }

    void loadOfUnparsableItemThrowsOtherError()
    {
        FakeKeychainUtil util("svc");
        // Valid JSON that is not accepted as a record. The read job itself succeeds with error 0,
        // so the 7 expected below comes from turning the bytes into a record.
        FakeJob::stored = "{}";
        QString message;
        QCOMPARE(loadOutcome(util, "k.uclist", nullptr, &message), QString("7"));
        QCOMPARE(message, QString("Error while reading key k.uclist"));
        QVERIFY(takeLog().contains("KeychainUtil::loadInternal: Reading key: k.uclist: failed to "
                                   "parse JSON"));
    }

    void storeWithFreshTimestampChangesCallersRecord()
    {
        FakeKeychainUtil util("svc");
        SecureSettings record = sampleRecord("p");
        // A recognisable old time: with false as the last argument, store must write 77 unchanged.
        record.ts = 77;
        QCOMPARE(util.store("k", record, false), 0);
        QCOMPARE(QJsonDocument::fromJson(FakeJob::stored).object().value("ts").toInteger(), 77);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(util.store("k", record, true), 0);
        // The clock is read on both sides of the call, since the second may change while store
        // runs.
        QVERIFY(record.ts >= before && record.ts <= QDateTime::currentSecsSinceEpoch());
        QCOMPARE(
            QJsonDocument::fromJson(FakeJob::stored).object().value("ts").toInteger(), record.ts);
    }

    void jobsFromAWorkerRunOnTheMainThread()
    {
        FakeKeychainUtil util("svc");
        int code = -1;
        QThread* worker = QThread::create([&]() {
            SecureSettings record = sampleRecord("p");
            code = util.store("k", record, false);
        });
        worker->start();
        // Waits while running the main event loop, which must deliver the posted start() and the
        // job's finish. A plain worker->wait() would block both, as
        // workerGivesUpWhileMainThreadIsBusy() does on purpose.
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
        delete worker;
        QCOMPARE(code, 0);
        QCOMPARE(FakeJob::startThread, QThread::currentThread());
        QStringList order = takeLog().filter("KeychainUtil::execute:");
        // Compares the whole list, so an added, missing or reordered execute line fails the test.
        // Changing these log texts means changing this list.
        QCOMPARE(order,
            QStringList({ "KeychainUtil::execute: ENTER, isMainThread=0",
                "KeychainUtil::execute: Running from worker thread",
                "KeychainUtil::execute: Moving job to main thread",
                "KeychainUtil::execute: Posting job.start() to main thread",
                "KeychainUtil::execute: Worker thread waiting on semaphore",
                "KeychainUtil::execute: Starting job on main thread",
                "KeychainUtil::execute: Job finished, error=0, releasing semaphore",
                "KeychainUtil::execute: Semaphore acquired, job done, error=0",
                "KeychainUtil::execute: Done, error=0" }));
    }

    // The mend: a job that never ends fails the call after the bounded wait, on either thread.
    void waitForAJobThatNeverEndsIsBounded_data()
    {
        QTest::addColumn<bool>("fromWorker");
        QTest::newRow("main thread") << false;
        QTest::newRow("worker thread") << true;
    }
    void waitForAJobThatNeverEndsIsBounded()
    {
        QFETCH(bool, fromWorker);
        FakeKeychainUtil util("svc");
        // Applies to each job, so store and load together take about 400 ms. The 10-second limit
        // below leaves room for a slow machine and still catches a wait that ignores this setting.
        util.setJobTimeout(200);
        FakeJob::neverFinish = true;
        int stored = -1;
        QString loaded;
        auto calls = [&]() {
            SecureSettings record = sampleRecord("p");
            stored = util.store("k.uclist", record, false);
            loaded = loadOutcome(util, "k.uclist");
        };
        QElapsedTimer clock;
        clock.start();
        if (fromWorker) {
            QThread* worker = QThread::create(calls);
            worker->start();
            QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
            delete worker;
        } else {
            calls();
        }
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // A timeout has no code of its own: it comes back as 7, the same value as "other error",
        // and the log line below tells the two apart.
        QCOMPARE(stored, 7);
        QCOMPARE(loaded, QString("7"));
        const QStringList log = takeLog();
        QVERIFY(log.contains("KeychainUtil::execute: keychain job for key: k.uclist did not "
                             "finish within 200 ms"));
        QVERIFY(log.contains("KeychainUtil::storeInternal: Writing key: k.uclist failed: Timed "
                             "out waiting for the keychain"));
    }

    // A main thread busy elsewhere: the worker gives up, and the job it handed over is never
    // started afterwards, so nothing is written behind the caller's back.
    void workerGivesUpWhileMainThreadIsBusy()
    {
        FakeKeychainUtil util("svc");
        util.setJobTimeout(200);
        int code = -1;
        QThread* worker = QThread::create([&]() {
            SecureSettings record = sampleRecord("p");
            code = util.store("k.uclist", record, false);
        });
        worker->start();
        QVERIFY(worker->wait(60000)); // the main thread runs no events meanwhile
        delete worker;
        QCOMPARE(code, 7);
        // Delivers the start request that is still queued for the main thread. Without this, the
        // zero count below would prove nothing, as the request would not have had its chance to
        // run.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(FakeJob::started, 0);
        QVERIFY(FakeJob::stored.isEmpty());
        QVERIFY(takeLog().contains(
            "KeychainUtil::execute: job not started: its caller stopped waiting"));
    }

    // ---- against the real Secret Service of the test session ----

    void roundTripWithSecretService()
    {
        if (!secretService)
            QSKIP("no Secret Service in this run (scripts/run-tests.sh starts one)");
        KeychainUtil util(service);
        const QString key = freshKey();

        QCOMPARE(loadOutcome(util, key), QString("empty"));
        SecureSettings record = sampleRecord("enc-pw-1");
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(util.store(key, record, true), 0);
        QVERIFY(record.ts >= before);

        bool found = false;
        QByteArray data = itemDataBySecretTool(service, key, &found);
        QVERIFY(found);
        // Compared as parsed objects, so spacing and key order do not matter. The expected item is
        // built after store, when record already carries the new timestamp.
        QCOMPARE(QJsonDocument::fromJson(data).object(),
            QJsonDocument::fromJson(SecureSettings::toKeychainItem(record, false).first).object());

        SecureSettings loaded;
        QCOMPARE(loadOutcome(util, key, &loaded), QString("0"));
        QCOMPARE(loaded.ts, record.ts);
        QCOMPARE(loaded.credentials.value({ "srv", "ann" }).pw(), QString("enc-pw-1"));
        QCOMPARE(loaded.localKeys, record.localKeys);

        // Overwrite: the item holds only the new record.
        SecureSettings second;
        second.credentials.insert({ "other", "zed" }, LoginCredentials("other", "zed", "pw2", ""));
        QCOMPARE(util.store(key, second, false), 0);
        data = itemDataBySecretTool(service, key, &found);
        // The first record had two logins, so a size of 1 shows that the item was replaced and not
        // merged.
        QCOMPARE(QJsonDocument::fromJson(data).object().value("uclist").toArray().size(), 1);
        QCOMPARE(loadOutcome(util, key, &loaded), QString("0"));
        QCOMPARE(
            loaded.credentials.keys(), QList<SecureSettings::LoginKey>({ { "other", "zed" } }));

        QCOMPARE(util.remove(key), 0);
        itemDataBySecretTool(service, key, &found);
        QVERIFY(!found);
        QCOMPARE(loadOutcome(util, key), QString("empty"));
    }

    void itemWrittenOutsideIsReadAndBadItemThrows()
    {
        if (!secretService)
            QSKIP("no Secret Service in this run (scripts/run-tests.sh starts one)");
        KeychainUtil util(service);
        const QString key = freshKey();
        const QByteArray json
            = SecureSettings::toKeychainItem(sampleRecord("tool-pw"), false).first;
        // Uses the same "user", "server" and "type" attributes that itemDataBySecretTool() looks
        // for, with the data encoded to match the type.
        QCOMPARE(secretTool({ "store", "--label=orb test", "user", key, "server", service, "type",
                                "base64" },
                     json.toBase64())
                     .exitCode,
            0);
        SecureSettings loaded;
        QCOMPARE(loadOutcome(util, key, &loaded), QString("0"));
        QCOMPARE(loaded.credentials.value({ "srv", "ann" }).pw(), QString("tool-pw"));

        // The same attributes as before, so this replaces the good item. The base64 is valid, and
        // the failure arises only when the decoded text is read as a record.
        QCOMPARE(secretTool({ "store", "--label=orb test", "user", key, "server", service, "type",
                                "base64" },
                     QByteArray("not a record").toBase64())
                     .exitCode,
            0);
        QString message;
        QCOMPARE(loadOutcome(util, key, nullptr, &message), QString("7"));
        QCOMPARE(message, "Error while reading key " + key);
        // Removal does not depend on the content being readable, and it also cleans up the
        // service.
        QCOMPARE(util.remove(key), 0);
    }

    void workerThreadRoundTripWithSecretService()
    {
        if (!secretService)
            QSKIP("no Secret Service in this run (scripts/run-tests.sh starts one)");
        KeychainUtil util(service);
        const QString key = freshKey();
        int stored = -1;
        QString loaded;
        int removed = -1;
        SecureSettings back;
        bool foundWhileStored = false;
        // The worker only collects results in locals; the checks follow on the main thread once it
        // has finished, because a failing QCOMPARE would merely return from this lambda.
        QThread* worker = QThread::create([&]() {
            SecureSettings record = sampleRecord("from-worker");
            stored = util.store(key, record, true);
            loaded = loadOutcome(util, key, &back);
            // Looks from outside before the removal, which shows that load did not just return
            // something held in memory.
            itemDataBySecretTool(service, key, &foundWhileStored);
            removed = util.remove(key);
        });
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
        delete worker;
        QCOMPARE(stored, 0);
        QCOMPARE(loaded, QString("0"));
        QVERIFY(foundWhileStored);
        QCOMPARE(back.credentials.value({ "srv", "ann" }).pw(), QString("from-worker"));
        QCOMPARE(removed, 0);
        QVERIFY(takeLog().contains("KeychainUtil::execute: Starting job on main thread"));
    }

    // ---- no usable Secret Service: every call fails promptly with its code ----

    void withoutSessionBusEveryCallFailsPromptly()
    {
        // An empty directory that has to outlive the child, hence a local of the whole test.
        QTemporaryDir runtime;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        // Without a display, D-Bus cannot autolaunch a session bus for the child either.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("XDG_RUNTIME_DIR", runtime.path()); // no bus socket to find there
        env.insert("ORB_KEYCHAIN_PROBE", "ops");
        const ProbeResult r = runChild(QCoreApplication::applicationFilePath(), {}, env);
        QVERIFY2(r.finished, qPrintable(r.log));
        QVERIFY2(r.ms < 15000, qPrintable(QString::number(r.ms)));
        // The default "0" makes a missing line count as a failure, so a child that dies before
        // printing does not pass.
        QVERIFY2(r.outcome.value("store", "0") != "0", qPrintable(r.log));
        QVERIFY(r.outcome.value("load") != "0" && r.outcome.value("load") != "empty");
        QVERIFY(r.outcome.value("remove", "0") != "0");
        QVERIFY2(r.log.contains("KeychainUtil::storeInternal: Writing key: probe.uclist failed:"),
            qPrintable(r.log));
        QVERIFY(r.log.contains("KeychainUtil::loadInternal: Reading key: probe.uclist failed:"));
        QVERIFY(r.log.contains("KeychainUtil::removeInternal: Removing key: probe.uclist failed:"));
    }

    void lockedKeyringEveryCallFailsPromptly()
    {
        if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()
            || QStandardPaths::findExecutable("dbus-run-session").isEmpty())
            QSKIP("gnome-keyring-daemon or dbus-run-session not installed");
        // Holds the private keyring's data and runtime directories. The script unlocks the keyring
        // with a random password, polls up to 100 times at 0.1 s for the service, about 10
        // seconds, and then locks it. The final exec replaces the shell with the probe, so the
        // private bus ends when the probe does.
        QTemporaryDir dir;
        // A private bus with its own keyring daemon, whose default keyring is then locked.
        const QString script = QStringLiteral(
            "set -e\n"
            "export XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1/run\"\n"
            "mkdir -p -m 700 \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\"\n"
            "dbus-update-activation-environment XDG_DATA_HOME XDG_RUNTIME_DIR >/dev/null 2>&1 || "
            "true\n"
            "head -c 24 /dev/urandom | base64 | tr -d '\\n' | "
            "gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null\n"
            "for i in $(seq 1 100); do\n"
            "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
            "| grep -q 'boolean true' && break\n"
            "  sleep 0.1\n"
            "done\n"
            "printf v | secret-tool store --label=probe orb probe >/dev/null 2>&1 || true\n"
            "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
            "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
            "array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null\n"
            "export ORB_KEYCHAIN_PROBE=ops\n"
            "exec \"$2\"\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // For bash -c, the first argument after the script becomes $0, so "probe" is a mere name,
        // the temporary directory is $1 and this test binary is $2.
        const ProbeResult r = runChild("dbus-run-session",
            { "--", "bash", "-c", script, "probe", dir.path(),
                QCoreApplication::applicationFilePath() },
            env);
        QVERIFY2(r.finished, qPrintable(r.log));
        // The script runs under "set -e" and may stop before it reaches the probe. No outcome
        // lines at all therefore means the setup failed, not the code under test.
        if (r.outcome.isEmpty())
            QSKIP(qPrintable("the private keyring did not start: " + r.log.right(400)));
        QVERIFY2(r.ms < 30000, qPrintable(QString::number(r.ms)));
        QVERIFY2(r.outcome.value("store", "0") != "0", qPrintable(r.log));
        QVERIFY2(r.log.contains("KeychainUtil::storeInternal: Writing key: probe.uclist failed:"),
            qPrintable(r.log));
        // Either "empty" or an error code is accepted here; what must not come back is a record.
        QVERIFY2(r.outcome.value("load") != "0", qPrintable(r.log));
    }

    // The mend: without an application object nothing is stored, and that is reported.
    void withoutApplicationObjectEveryCallFails()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORB_KEYCHAIN_PROBE", "noapp");
        const ProbeResult r = runChild(QCoreApplication::applicationFilePath(), {}, env);
        QVERIFY2(r.finished, qPrintable(r.log));
        QCOMPARE(r.outcome.value("store"), QString("7"));
        QCOMPARE(r.outcome.value("load"), QString("7"));
        QCOMPARE(r.outcome.value("remove"), QString("7"));
        QVERIFY(r.log.contains("KeychainUtil::execute: No QCoreApplication!"));
        // Three calls on the main thread and three on the worker, which also proves that the main
        // thread's round failed, although its printed values were replaced in the map.
        QCOMPARE(r.log.count("KeychainUtil::execute: No QCoreApplication!"), 6);
    }
};

int main(int argc, char** argv)
{
    // Read with qgetenv() before any application object exists, as the "noapp" mode requires. An
    // empty value counts as not set and runs the tests.
    const QByteArray probe = qgetenv("ORB_KEYCHAIN_PROBE");
    if (!probe.isEmpty())
        return runProbe(probe, argc, argv);
    QCoreApplication app(argc, argv);
    TestKeychainUtil test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keychainutil.moc"
