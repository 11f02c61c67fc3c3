// The "status" of every server reply is read exactly: only a whole number equal to 200 is
// success. A fraction, a number beyond the 64-bit range, a string, null or a missing status
// never passes for 200, and a status is never printed as a number it is not. One table over
// the replies of every call against the local test gateway: the listing, the upload, the folder
// creation, the six move, rename and trash calls, the safe list, and the plain calls whose
// status the reply envelope holds.

#include "gatewayfixture.h"
#include "logcollector.h"
#include "resultoutcome.h"

#include "model/fileuploaddetailsto.h"
#include "model/folderid.h"
#include "model/statistics.h"
#include "net/fileservice.h"
#include "net/generalri.h"
#include "net/orbsession.h"
#include "net/safeservice.h"
#include "net/statisticsri.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

template <typename T> using Outcome = testsupport::ResultOutcome<T>;

// How a call judges the status it is given.
enum class Judge {
    FileCall, // listing and folder calls: a status that is no whole number fails as missing
    Upload, // reads the status as 0 when it is missing or no whole number
    SafeList, // no status at all is a list; any other status must be 200
    Envelope, // plain calls: a status that is no whole number within an int is no status
};

struct Call
{
    const char* name; // the gateway's call name
    Judge judge;
    const char* data; // the reply's "data" that makes the call succeed with the status 200
};

const Call kCalls[] = {
    { "getFoldersAndFiles", Judge::FileCall, "{}" },
    { "createFolder", Judge::FileCall,
        R"({"folderId":5,"name":"N","parentPath":"/","rootFolderId":1,"parentFolderId":1,)"
        R"("metadataGroups":[]})" },
    { "moveFile", Judge::FileCall, "{}" },
    { "moveFolder", Judge::FileCall, "{}" },
    { "updateFile", Judge::FileCall, "{}" },
    { "updateFolder", Judge::FileCall, "{}" },
    { "moveFileToTrash", Judge::FileCall, "{}" },
    { "moveFolderToTrash", Judge::FileCall, "{}" },
    { "uploadFile", Judge::Upload, R"({"fileId":5,"name":"a.txt","path":"/","size":3})" },
    { "getSafes", Judge::SafeList, "[]" },
    // The token of the web session (filled in by the test): the versions call that follows it
    // is answered as well.
    { "getXsrfInitializationData", Judge::Envelope, R"({"xsrfToken":"%XSRF%"})" },
    { "getClientVersions", Judge::Envelope,
        R"({"clientType":"c","compatibleVersion":"1.0","latestVersion":"1.0"})" },
    { "statistics", Judge::Envelope, "{}" },
};

// What the status text is.
enum class Status { Is200, Whole, NotWhole, Absent };

struct StatusCase
{
    const char* name;
    const char* text; // the JSON text of the member; null: no "status" member
    Status status;
    qint64 number; // for Whole
};

const StatusCase kStatuses[] = {
    { "200", "200", Status::Is200, 200 },
    { "200.0", "200.0", Status::Is200, 200 },
    { "2e2", "2e2", Status::Is200, 200 },
    { "404", "404", Status::Whole, 404 },
    { "-200", "-200", Status::Whole, -200 },
    { "2^53 + 1", "9007199254740993", Status::Whole, 9007199254740993LL },
    { "200.5", "200.5", Status::NotWhole, 0 },
    { "next double above 200", "200.00000000000003", Status::NotWhole, 0 },
    { "1e300", "1e300", Status::NotWhole, 0 },
    { "-1e300", "-1e300", Status::NotWhole, 0 },
    { "2^63", "9223372036854775808", Status::NotWhole, 0 },
    { "string 200", "\"200\"", Status::NotWhole, 0 },
    { "null", "null", Status::NotWhole, 0 },
    { "true", "true", Status::NotWhole, 0 },
    { "absent", nullptr, Status::Absent, 0 },
};

const QString kMissing = QStringLiteral("Decrypted response missing numeric field 'status'");
const QString kNoEnvelope = QStringLiteral("Bad response: json object: missing key: 'error'");

QString unexpected(qint64 status)
{
    return QStringLiteral("Unexpected status in decrypted response: %1").arg(status);
}

// The code and message the call must deliver for the status.
QPair<int, QString> expectedOutcome(Judge judge, const StatusCase& status)
{
    if (status.status == Status::Is200)
        return { EC_OK, QString() };
    const bool whole = status.status == Status::Whole;
    switch (judge) {
    case Judge::FileCall:
        return whole ? qMakePair(int(EC_SERVER), unexpected(status.number))
                     : qMakePair(int(EC_BAD_RESPONSE), kMissing);
    case Judge::Upload:
        return { EC_SERVER, unexpected(whole ? status.number : 0) };
    case Judge::SafeList:
        if (status.status == Status::Absent)
            return { EC_OK, QString() };
        return whole ? qMakePair(int(EC_SERVER), unexpected(status.number))
                     : qMakePair(int(EC_BAD_RESPONSE), kMissing);
    case Judge::Envelope:
        if (whole && status.number == qint64(int(status.number)))
            return { EC_SERVER,
                QStringLiteral("Response status: code:%1 message: ").arg(status.number) };
        return { EC_BAD_RESPONSE, kNoEnvelope };
    }
    return {};
}

} // namespace

class TestReplyStatus : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    bool gatewayUp = false;
    QJsonObject web;

    struct Delivered
    {
        int calls = 0;
        int code = -1;
        QString message;
        template <typename T> void take(const Outcome<T>& outcome)
        {
            calls = outcome.calls;
            code = int(outcome.result.code);
            message = outcome.result.message;
        }
    };

    // Runs the call once and waits for what it delivers.
    Delivered run(const QString& name)
    {
        OrbSession* session = gateway.threadSession(web);
        const SafeId safe(7, SafeType::Personal);
        Delivered delivered;
        Outcome<FilesafeObjectsTO> objects;
        Outcome<Nothing> nothing;
        Outcome<FileTO> file;
        Outcome<SafesTO> safes;
        Outcome<ClientVersionTO> versions;
        FileService files(session);
        SafeService safeService(session);
        GeneralRI general(session, nullptr);
        StatisticsRI statistics(session, nullptr);
        if (name == "getFoldersAndFiles")
            files.getFiles("7", "PERSONAL", "1", "1", objects.callback());
        else if (name == "createFolder")
            files.createDir(safe, "1", "1", "N", objects.callback());
        else if (name == "moveFile")
            files.moveFile(safe, 1, 2, safe, 1, 3, nothing.callback());
        else if (name == "moveFolder")
            files.moveFolder(safe, 1, 2, safe, 1, 3, nothing.callback());
        else if (name == "updateFile")
            files.updateFile(safe, 1, 2, "g.txt", nothing.callback());
        else if (name == "updateFolder")
            files.updateFolder(safe, 1, 2, "G", nothing.callback());
        else if (name == "moveFileToTrash")
            files.moveFileToTrash("7", "PERSONAL", "1", "2", "9", nothing.callback());
        else if (name == "moveFolderToTrash")
            files.moveFolderToTrash("7", "PERSONAL", "1", "2", "9", nothing.callback());
        else if (name == "uploadFile")
            files.uploadFile(QByteArray("abc"),
                FileUploadDetailsTO(FolderId(safe, 1, 1), "a.txt", 3, std::nullopt),
                file.callback());
        else if (name == "getSafes")
            safeService.getSafes(safes.callback());
        else if (name == "getXsrfInitializationData")
            general.getXsrfInitializationData(versions.callback());
        else if (name == "getClientVersions")
            general.getVersionImpl(versions.callback());
        else if (name == "statistics")
            return runStatistics(statistics);
        const auto done = [&] {
            return objects.calls + nothing.calls + file.calls + safes.calls + versions.calls > 0;
        };
        if (!QTest::qWaitFor(done, 60000))
            return delivered;
        if (objects.calls)
            delivered.take(objects);
        else if (nothing.calls)
            delivered.take(nothing);
        else if (file.calls)
            delivered.take(file);
        else if (safes.calls)
            delivered.take(safes);
        else
            delivered.take(versions);
        return delivered;
    }

    // The statistics call reports only to the log.
    static Delivered runStatistics(StatisticsRI& statistics)
    {
        testsupport::takeLog();
        statistics.execute(Statistics("linux", "1", "d", true));
        static const QRegularExpression line(
            QStringLiteral("^StatisticsRI::onFinished: (?:failed with error: (\\d+) error msg: "
                           "(.*)|success: true)$"));
        Delivered delivered;
        QStringList log;
        (void)QTest::qWaitFor(
            [&] {
                log << testsupport::takeLog();
                for (const QString& text : std::as_const(log)) {
                    const QRegularExpressionMatch match = line.match(text);
                    if (!match.hasMatch())
                        continue;
                    delivered.calls = 1;
                    delivered.code = match.captured(1).isEmpty() ? 0 : match.captured(1).toInt();
                    delivered.message = match.captured(2);
                    return true;
                }
                return false;
            },
            15000);
        return delivered;
    }

private slots:
    void initTestCase()
    {
        testsupport::installLogCollector();
        gatewayUp = gateway.startTrusted();
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        gateway.reset(); // rules and the record of the row before
        web = gateway.freshWebSession("alice");
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    void everyCallReadsItsStatusExactly_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        for (const Call& call : kCalls) {
            for (const StatusCase& status : kStatuses) {
                const QString data = QStringLiteral("\"data\":%1").arg(call.data);
                const QString reply = status.text
                    ? QStringLiteral("{\"status\":%1,%2}").arg(status.text, data)
                    : QStringLiteral("{%1}").arg(data);
                const QPair<int, QString> outcome = expectedOutcome(call.judge, status);
                QTest::addRow("%s, status %s", call.name, status.name)
                    << call.name << reply << outcome.first << outcome.second;
            }
        }
    }
    void everyCallReadsItsStatusExactly()
    {
        QFETCH(QString, call);
        QFETCH(QString, reply);
        QFETCH(int, code);
        QFETCH(QString, message);
        reply.replace(QStringLiteral("%XSRF%"), web.value("xsrfToken").toString());
        gateway.addFault({ { "call", call }, { "times", 1 }, { "replyText", reply } });
        const Delivered delivered = run(call);
        QCOMPARE(delivered.calls, 1);
        QCOMPARE(delivered.message, message);
        QCOMPARE(delivered.code, code);
        // The reply was the call's own, and it was sent once.
        QCOMPARE(gateway.requests(call).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestReplyStatus)
#include "tst_replystatus.moc"
