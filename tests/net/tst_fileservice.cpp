/*
 * Runs the client's listing, download, upload, folder, move and trash calls against a local
 * gateway that stores content and records the decrypted requests. init() gives each test a new web
 * session and an empty personal safe and clears the shared temporary directory; the small helpers
 * read that state and make sense only after it. A typical test puts files into the safe through
 * the gateway's control calls, starts a call on FileService or FilesafeRI and lets the event loop
 * run until the callback has counted one answer. It then compares the result, the local disk and
 * the gateway's record. A fault has to be queued before the call it is meant for.
 */
#include "gatewayfixture.h"
#include "procmemory.h"

#include "crypto/downloadplacement.h"
#include "model/fileidto.h"
#include "model/folderid.h"
#include "model/serverinfo.h"
#include "net/filesaferi.h"
#include "net/fileservice.h"
#include "net/orbsession.h"
#include "net/request.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "resultoutcome.h"

namespace {
// The tests add even offsets, which keep the values odd and so beyond what a double can hold:
// BIG_ID + 2 is 9007199254740995.
const qint64 BIG_ID = 9007199254740993LL; // 2^53 + 1: no double holds it

// Holds a callback's result and counts its runs. Tests wait for the count and read the result
// afterwards.
template <typename T> using Outcome = testsupport::ResultOutcome<T>;

// Random content makes it very unlikely that a shifted, repeated or stale piece of a transfer
// equals the expected bytes, as it might with a constant fill.
QByteArray randomBytes(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// True if the file opened and took all the bytes. Truncation matters where shorter content
// replaces longer, and the file is closed on return, so the content can be read back at once.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// A file that cannot be opened gives the same empty array as an empty file, so a test that cares
// about the difference has to check for existence.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// The gateway and the directory last for the whole run, while web and safe are replaced by init(),
// for each data row too. Qt Test pairs a test with the slot of the same name that ends in _data.
class TestFileService : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    bool gatewayUp = false;
    QJsonObject web;
    QJsonObject safe; // the personal safe of each test
    QTemporaryDir dir;

    // Depends on the web session of the current test, so it must not be called before init() has
    // set it.
    OrbSession* session() { return gateway.threadSession(web); }
    qint64 root() const { return safe.value("rootFolderId").toInteger(); }
    qint64 safeId() const { return safe.value("safeId").toInteger(); }
    // The id of a file the gateway stored (putFile's answer) in the test's personal safe.
    FileIdTO idOf(const QJsonObject& node) const
    {
        // toInteger() reads the id as a 64-bit integer; a node without an id gives file id 0.
        return FileIdTO(SafeId(safeId(), SafeType::Personal), root(), node.value("id").toInteger());
    }
    // Stores a file through the gateway's control interface instead of the client's upload, so
    // that a download test does not depend on the upload code. Base64 carries bytes that a JSON
    // string could not hold as they are.
    QJsonObject putFile(const QString& path, const QByteArray& content)
    {
        return gateway.control("POST", "/files",
            QJsonObject { { "safeId", safeId() }, { "path", path },
                { "contentBase64", QString::fromLatin1(content.toBase64()) } });
    }
    // The content as the gateway holds it. An answer without contentBase64 gives an empty array,
    // which is why tests for a missing file look for the answer's "error" field instead.
    QByteArray remoteContent(const QString& path)
    {
        const QJsonObject f = gateway.control(
            "GET", QStringLiteral("/file?safeId=%1&path=%2").arg(safeId()).arg(path));
        return QByteArray::fromBase64(f.value("contentBase64").toString().toLatin1());
    }
    // The pattern also covers the "~$$" prefix of the download's temporaries. Hidden and system
    // files are listed too, so a leftover is found whatever its attributes are.
    QStringList temporaryFiles() const
    {
        return QDir(dir.path()).entryList({ "~$*" }, QDir::Files | QDir::Hidden | QDir::System);
    }
    // The decrypted request body the gateway recorded for the last call of that name.
    QJsonObject lastDecrypted(const QString& call)
    {
        const QJsonArray list = gateway.requests(call);
        return list.isEmpty() ? QJsonObject()
                              : list.last().toObject().value("decrypted").toObject();
    }

private slots:
    void initTestCase()
    {
        gatewayUp = gateway.startTrusted();
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        QVERIFY(dir.isValid());
    }

    void init()
    {
        if (!gatewayUp)
            QFAIL("the local test gateway is not running");
        // The safe below is made for the same user as this session, so the client's calls in a
        // test have access to it.
        web = gateway.freshWebSession("alice");
        safe = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Mine" }, { "type", "PERSONAL" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        QVERIFY(safe.value("rootFolderId").toInteger() > 0);
        // The directory is shared by the tests. A leftover temporary would fail a later check that
        // none exist, and a leftover destination would look like a finished download.
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir.filePath(name));
    }

    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // ---- listing ----

    void listingTakesEveryLevelOfTheSubtree()
    {
        // Just files are stored here; Docs and Docs/Sub appear in the listing because the gateway
        // makes missing parent folders.
        putFile("/Docs/a.txt", "alpha");
        putFile("/Docs/Sub/b.txt", "bravo!");
        putFile("/c.bin", QByteArray(3, '\0'));
        FileService service(session());
        Outcome<FilesafeObjectsTO> out;
        service.getFiles(QString::number(safeId()), "PERSONAL", QString::number(root()),
            QString::number(root()), out.callback());
        // The answer arrives through the event loop, which this macro keeps running until the
        // count is 1 or a minute has passed. Waiting on the count, not on the result, works for
        // failures as well.
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QStringList paths;
        // Each object becomes one string of type, path and size: the five bytes of "alpha" give
        // "f:Docs/a.txt:5". One comparison then covers the content and the order of the list.
        for (const FilesafeObjectTO& o : out.result.value.objects)
            paths << o.type + ":" + o.path + ":" + QString::number(o.size);
        // Folders come before files and a parent before its child, so a reader of the list can
        // create a folder before it needs it. Paths have no leading slash.
        QCOMPARE(paths,
            QStringList({ "d:Docs:0", "d:Docs/Sub:0", "f:c.bin:3", "f:Docs/a.txt:5",
                "f:Docs/Sub/b.txt:6" }));
        // Index 3 is Docs/a.txt in the order checked above.
        const FilesafeObjectTO a = out.result.value.objects.at(3);
        QCOMPARE(a.checksum,
            "sha256:" + QCryptographicHash::hash("alpha", QCryptographicHash::Sha256).toHex());
        // Just the form is checked, as the time itself comes from the gateway's clock.
        QVERIFY(QDateTime::fromString(a.mtime, "yyyy-MM-dd HH:mm:ss").isValid());
        // the request carried the ids as exact integers
        QCOMPARE(lastDecrypted("getFoldersAndFiles").value("folderId").toInteger(), root());
    }

    void listingKeepsBigIdsAndLeavesOutUnsafeObjects()
    {
        // Four of these six entries have a name or parent that would leave or confuse the local
        // folder once joined to it: "..", "/../../etc", "a/b" and ".". They must be left out
        // without failing the listing, while the two good ones come through.
        const QJsonObject data {
            { "folders",
                QJsonArray {
                    QJsonObject {
                        { "folderId", BIG_ID }, { "name", "Big" }, { "parentPath", "/" } },
                    QJsonObject { { "folderId", 7 }, { "name", ".." }, { "parentPath", "/" } },
                    QJsonObject {
                        { "folderId", 8 }, { "name", "x" }, { "parentPath", "/../../etc" } },
                } },
            { "files",
                QJsonArray {
                    QJsonObject { { "fileId", BIG_ID + 2 }, { "name", "f.txt" }, { "path", "/Big" },
                        { "size", 4 }, { "uploadDate", "2024-03-05T14:07:09.123Z" } },
                    QJsonObject { { "fileId", 9 }, { "name", "a/b" }, { "path", "/" } },
                    QJsonObject { { "fileId", 10 }, { "name", "." }, { "path", "/Big" } },
                } }
        };
        // The handmade reply takes the place of the gateway's own, so the ids in it need not exist
        // on the gateway.
        gateway.addFault({ { "call", "getFoldersAndFiles" },
            { "replyBody", QJsonObject { { "status", 200 }, { "data", data } } } });
        FileService service(session());
        Outcome<FilesafeObjectsTO> out;
        // The big number goes out as a string for both the safe and the folder; the recorded
        // request below shows whether it became the same integer on the wire.
        service.getFiles(QString::number(BIG_ID), "PERSONAL", QString::number(root()),
            QString::number(BIG_ID), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        const QList<FilesafeObjectTO> objects = out.result.value.objects;
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects.at(0).objectId, QString::number(BIG_ID));
        QCOMPARE(objects.at(0).path, QString("Big"));
        QCOMPARE(objects.at(1).objectId, QString::number(BIG_ID + 2));
        // The file's path is joined from its parent "/Big" and its name, and loses the leading
        // slash.
        QCOMPARE(objects.at(1).path, QString("Big/f.txt"));
        // The milliseconds are cut off, and the hour stays as the server sent it.
        QCOMPARE(objects.at(1).mtime, QString("2024-03-05 14:07:09"));
        const QJsonObject sent = lastDecrypted("getFoldersAndFiles");
        QCOMPARE(sent.value("folderId").toInteger(), BIG_ID);
        QCOMPARE(sent.value("safeId").toObject().value("id").toInteger(), BIG_ID);
    }

    void listingFailsOnStatusOtherThan200_data()
    {
        // A QJsonValue column, because one of the replies is an array and not an object.
        QTest::addColumn<QJsonValue>("reply");
        QTest::addColumn<int>("code");
        QTest::newRow("status 500")
            << QJsonValue(QJsonObject { { "status", 500 } }) << int(EC_SERVER);
        // the server's own codes come through as the engine knows them
        QTest::newRow("status 10904: not found")
            << QJsonValue(QJsonObject { { "status", 10904 } }) << int(EC_SERVER_10904);
        QTest::newRow("status 429: too many requests")
            << QJsonValue(QJsonObject { { "status", 429 } }) << int(EC_TOO_MANY_REQUESTS);
        QTest::newRow("status 10907: quota")
            << QJsonValue(QJsonObject { { "status", 10907 } }) << int(EC_SERVER_10907);
        // Shares its code with the taken names that refusalsKeepTheServersCode() gets from the
        // gateway itself.
        QTest::newRow("status 409: name taken")
            << QJsonValue(QJsonObject { { "status", 409 } }) << int(EC_SERVER_10909);
        // Not a whole number, so it counts as a malformed reply. Cut to 10904 it would pass for
        // "not found", which means something else to the caller.
        QTest::newRow("status 10904.5")
            << QJsonValue(QJsonObject { { "status", 10904.5 } }) << int(EC_BAD_RESPONSE);
        QTest::newRow("no status")
            << QJsonValue(QJsonObject { { "data", QJsonObject {} } }) << int(EC_BAD_RESPONSE);
        QTest::newRow("array") << QJsonValue(QJsonArray { 1 }) << int(EC_BAD_RESPONSE);
        // A success status is not enough: without a data object an empty list would look like an
        // empty folder.
        QTest::newRow("status 200 without data")
            << QJsonValue(QJsonObject { { "status", 200 } }) << int(EC_BAD_RESPONSE);
        QTest::newRow("status 200 with data not an object")
            << QJsonValue(QJsonObject { { "status", 200 }, { "data", QJsonArray {} } })
            << int(EC_BAD_RESPONSE);
    }
    void listingFailsOnStatusOtherThan200()
    {
        QFETCH(QJsonValue, reply);
        QFETCH(int, code);
        gateway.addFault({ { "call", "getFoldersAndFiles" }, { "replyBody", reply } });
        FileService service(session());
        Outcome<FilesafeObjectsTO> out;
        service.getFiles(QString::number(safeId()), "PERSONAL", QString::number(root()),
            QString::number(root()), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QCOMPARE(int(out.result.code), code);
        // A failed listing must not hand over objects, or a caller could take a partial list for
        // the full one.
        QVERIFY(out.result.value.objects.isEmpty());
    }

    // ---- download ----

    void downloadReplacesDestinationWithStreamedContent()
    {
        // 716803 bytes. The 3 odd bytes keep the length off round buffer and block sizes, so the
        // last piece is a short one and its end has to be found exactly.
        const QByteArray content = randomBytes(700 * 1024 + 3);
        const QJsonObject node = putFile("/data.bin", content);
        const QString dest = dir.filePath("data.bin");
        // The destination exists beforehand, so the test covers a replacement and not just the
        // creation of a file.
        QVERIFY(writeFile(dest, "old content"));
        FileService service(session());
        Outcome<qint64> out;
        qint64 lastProgress = 0;
        // The size passed is the one the caller expects, and the callback's value is the number of
        // bytes written. Progress is optional, as other tests leave it out.
        service.getContent(idOf(node), dest, content.size(), out.callback(),
            [&lastProgress](qint64 done, qint64) { lastProgress = done; });
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QCOMPARE(out.result.value, qint64(content.size()));
        QCOMPARE(readFile(dest), content);
        QVERIFY(lastProgress > 0);
        // The temporary has to be gone after success too: it becomes the destination and is not
        // copied and left behind.
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
    }

    // The engine's guard reaches the final rename: a destination edited since the scan stays,
    // an unchanged one is replaced; either way the sink reports what it wrote. Placed later:
    // the download succeeds with its file handed over, and the guard decides at its placement.
    void guardedDownloadKeepsAnEditedDestination_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("later");
        for (const bool later : { false, true }) {
            const char* suffix = later ? ", placed later" : "";
            QTest::addRow("unchanged since the scan%s", suffix) << false << later;
            QTest::addRow("edited since the scan%s", suffix) << true << later;
        }
    }
    void guardedDownloadKeepsAnEditedDestination()
    {
        QFETCH(bool, edited);
        QFETCH(bool, later);
        const QByteArray content = randomBytes(5000);
        const QJsonObject node = putFile("/guarded.bin", content);
        const QString dest = dir.filePath("guarded.bin");
        QVERIFY(writeFile(dest, "scanned"));
        // The guard describes the file as the scan saw it: 7 is the length of "scanned", and the
        // time is read before the edit below. The edit makes the file 18 bytes long, so it shows
        // even if both writes get the same time stamp.
        DownloadGuard guard;
        guard.mode = DownloadGuard::IfUnchanged;
        guard.size = 7;
        guard.mtimeMs = QFileInfo(dest).lastModified().toMSecsSinceEpoch();
        guard.placeLater = later;
        if (edited)
            QVERIFY(writeFile(dest, "edited by the user"));
        FileService service(session());
        Outcome<qint64> out;
        // A refusal logs a warning. Announcing it keeps it out of the output and also makes the
        // test fail if the warning does not come.
        if (edited)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not replaced$"));
        service.getContent(idOf(node), dest, content.size(), out.callback(), {}, guard);
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        if (later) {
            QVERIFY2(out.result, qPrintable(out.result.message));
            // The guard's written part is reached through a pointer, so the test sees what the
            // download put there. The exchange takes the placement out and leaves null behind.
            const std::shared_ptr<DownloadPlacement> placement
                = std::exchange(guard.written->placement, nullptr);
            QVERIFY(placement);
            QCOMPARE(placement->destination(), dest);
            // Before the placement the new content exists as exactly one temporary, and the
            // destination still has its old bytes.
            QCOMPARE(temporaryFiles().size(), 1);
            QCOMPARE(readFile(dest), edited ? QByteArray("edited by the user") : "scanned");
            // Here the guard is applied, after the download has already reported success; the
            // refusal shows in the placement's state and not in the callback's result.
            DownloadPlacement::placeAll({ placement });
            QCOMPARE(placement->state(),
                edited ? DownloadPlacement::State::Refused : DownloadPlacement::State::Placed);
        } else {
            // Placed at once, the refusal is the result of the download itself.
            QCOMPARE(bool(out.result), !edited);
            if (edited)
                QCOMPARE(out.result.message,
                    QStringLiteral("Destination changed since the scan, not replaced."));
        }
        // From here on both ways must agree. Even when the edited file stays, the size of 5000 and
        // the checksum describe the downloaded content, not the file on disk.
        QCOMPARE(guard.written->refused, edited);
        QCOMPARE(readFile(dest), edited ? QByteArray("edited by the user") : content);
        QVERIFY(guard.written->valid);
        QCOMPARE(guard.written->size, qint64(content.size()));
        QCOMPARE(guard.written->checksum,
            "sha256:" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
    }

    // Each failure twice: requested in its turn, and fetched ahead (its reply complete or failed
    // and held before getContent asks for it). Both end the same way.
    void downloadFailureLeavesDestinationUntouched_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        // Added to the true size to give the size the caller expects. With 1, the announced size
        // no longer fits the content, as with an outdated listing.
        QTest::addColumn<qint64>("extraExpected");
        // A code of -1 accepts whatever failure code comes; the row then checks the failure and
        // the untouched destination.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("fetchedAhead");
        for (const bool ahead : { false, true }) {
            const char* suffix = ahead ? " (fetched ahead)" : "";
            QTest::addRow("truncated%s", suffix)
                << QJsonObject { { "download", "truncate" } } << qint64(0) << int(EC_TRANSFER)
                << "Download size mismatch" << ahead;
            QTest::addRow("corrupted%s", suffix)
                << QJsonObject { { "download", "corrupt" } } << qint64(0) << int(EC_TRANSFER)
                << "Bad padding" << ahead;
            // No fault is queued: the content arrives whole and decrypts well, but is one byte
            // shorter than announced.
            QTest::addRow("wrong size%s", suffix) << QJsonObject {} << qint64(1) << int(EC_TRANSFER)
                                                  << "Download size mismatch" << ahead;
            // a refusal in a JSON envelope instead of the content carries the server's code
            QTest::addRow("json refusal%s", suffix)
                << QJsonObject { { "download", "jsonError" } } << qint64(0) << int(EC_SERVER_10904)
                << "Response status: code:10904 message: File not found" << ahead;
            QTest::addRow("json refusal of another status%s", suffix)
                << QJsonObject { { "envelopeStatus", 10911 }, { "message", "gone" } } << qint64(0)
                << int(EC_SERVER_10911) << "Response status: code:10911 message: gone" << ahead;
            // This shape has no status field. It still counts as a refusal by the server and is
            // reported as 10901, not as the 400 it contains.
            QTest::addRow("json refusal in the error shape%s", suffix)
                << QJsonObject { { "envelopeError", "ValidationException" }, { "code", 400 } }
                << qint64(0) << int(EC_SERVER) << "Response status: code:10901" << ahead;
            QTest::addRow("json without status%s", suffix)
                << QJsonObject { { "replyBody", QJsonObject { { "data", QJsonObject {} } } } }
                << qint64(0) << int(EC_TRANSFER)
                << "Aborted: Server returned JSON instead of file content" << ahead;
            QTest::addRow("json status 200%s", suffix)
                << QJsonObject { { "replyBody", QJsonObject { { "status", 200 } } } } << qint64(0)
                << int(EC_TRANSFER) << "Aborted: Server returned JSON instead of file content"
                << ahead;
            // The closing brace is missing, so the status in the text must not be used although it
            // is readable.
            QTest::addRow("json that does not parse%s", suffix)
                << QJsonObject { { "replyText", "{\"status\": 10904" } } << qint64(0)
                << int(EC_TRANSFER) << "Aborted: Server returned JSON instead of file content"
                << ahead;
            // A JSON reply is read as a refusal up to a limited length. The 100 KiB message goes
            // beyond it, so the 10904 inside does not reach the caller.
            QTest::addRow("json too long for a refusal%s", suffix)
                << QJsonObject { { "replyBody",
                       QJsonObject { { "status", 10904 },
                           { "message", QString(100 * 1024, QLatin1Char('x')) } } } }
                << qint64(0) << int(EC_TRANSFER)
                << "Aborted: Server returned JSON instead of file content" << ahead;
            // Without a single byte there is no last block whose padding could be checked, so the
            // failure is the same as for damaged content.
            QTest::addRow("empty body%s", suffix)
                << QJsonObject { { "download", "empty" } } << qint64(0) << int(EC_TRANSFER)
                << "Bad padding" << ahead;
            QTest::addRow("missing IV%s", suffix)
                << QJsonObject { { "transportIv", "missing" } } << qint64(0) << int(EC_TRANSFER)
                << "Aborted: Unable to initiate download file decryption" << ahead;
            QTest::addRow("http 500%s", suffix)
                << QJsonObject { { "httpStatus", 500 } } << qint64(0) << -1 << "" << ahead;
            QTest::addRow("dropped mid-body%s", suffix)
                << QJsonObject { { "drop", "midBody" } } << qint64(0) << -1 << "" << ahead;
            QTest::addRow("stalled: time-out%s", suffix)
                << QJsonObject { { "stall", true } } << qint64(0) << int(EC_TIMEOUT) << "Timeout"
                << ahead;
        }
    }
    void downloadFailureLeavesDestinationUntouched()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(qint64, extraExpected);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(bool, fetchedAhead);
        const QByteArray content = randomBytes(200 * 1024 + 5);
        const QJsonObject node = putFile("/data.bin", content);
        const QString dest = dir.filePath("data.bin");
        QVERIFY(writeFile(dest, "precious old content"));
        // An empty fault stands for an undisturbed reply, so nothing is queued. The name of the
        // call is the same for the other rows and is added here.
        if (!fault.isEmpty()) {
            fault.insert("call", "getContent");
            gateway.addFault(fault);
        }
        FileService service(session());
        // Keeps the stalled rows short: they fail after 400 ms without data.
        service.setTransferTimeout(400);
        Outcome<qint64> out;
        const FileIdTO id = idOf(node);
        if (fetchedAhead) {
            QVERIFY(service.prefetchContent(id, content.size() + extraExpected));
            // A failed fetch counts as answered as well; otherwise the rows with a fault would
            // wait here until the macro gives up.
            QTRY_VERIFY_WITH_TIMEOUT(service.prefetchAnswered(id), 60000);
            // What was fetched ahead is still held in memory, so no temporary may exist yet.
            QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
        }
        service.getContent(id, dest, content.size() + extraExpected, out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        // Lets go of a reply that the gateway may still hold back, as in the stalled rows, before
        // the checks below can end the test.
        gateway.control("POST", "/release", QJsonObject {});
        QVERIFY(!out.result);
        if (code >= 0)
            QCOMPARE(int(out.result.code), code);
        QVERIFY2(out.result.message.startsWith(message), qPrintable(out.result.message));
        // The old content must survive whole, which rules out writing into the destination before
        // the download has been checked.
        QCOMPARE(readFile(dest), QByteArray("precious old content"));
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
    }

    // A download fetched ahead is one request, sent at once; nothing reaches the disk before
    // getContent, which then puts it in place and reports its progress as in its turn.
    void downloadFetchedAheadIsOneRequestAndWaitsForItsTurn()
    {
        // Just below the size limit, so the fetch is accepted while the reply held in memory is
        // close to the largest one allowed.
        const QByteArray content = randomBytes(FileService::PREFETCH_MAX_BYTES - 16);
        const QJsonObject node = putFile("/ahead.bin", content);
        const QString dest = dir.filePath("ahead.bin");
        const FileIdTO id = idOf(node);
        FileService service(session());
        // Requests are counted from this point, which makes the checks independent of what the
        // gateway has recorded before.
        const int before = gateway.requests("getContent").size();
        QVERIFY(service.prefetchContent(id, content.size()));
        QVERIFY(!service.prefetchContent(id, content.size())); // once per file
        QTRY_VERIFY_WITH_TIMEOUT(service.prefetchAnswered(id), 60000);
        // The second prefetchContent() was refused, so it must not have reached the gateway
        // either.
        QCOMPARE(gateway.requests("getContent").size(), before + 1);
        QVERIFY(!QFileInfo::exists(dest));
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));

        Outcome<qint64> out;
        QList<std::pair<qint64, qint64>> progress;
        service.getContent(
            id, dest, content.size(), out.callback(), [&progress](qint64 done, qint64 total) {
                progress.append({ done, total });
            });
        QCOMPARE(out.calls, 0); // delivered on a later turn, as a request in flight would be
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QCOMPARE(readFile(dest), content);
        // getContent() has taken the held reply, which frees its place for another file.
        QCOMPARE(service.prefetchedCount(), 0);
        // Still one request in all: the content came from the held reply and was not asked for
        // again.
        QCOMPARE(gateway.requests("getContent").size(), before + 1);
        QVERIFY(!progress.isEmpty());
        // The last report has to say "complete" even though the bytes had arrived before the turn
        // of this download.
        QCOMPARE(progress.last().first, progress.last().second);
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
    }

    // What may be fetched ahead: small files, at most PREFETCH_DEPTH at once, with a session.
    void fetchAheadStaysWithinItsLimits_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<int>("fetched");
        const qint64 max = FileService::PREFETCH_MAX_BYTES;
        // Six small files are offered and none is taken by getContent(), so the count can grow no
        // further than the depth.
        QTest::newRow("depth") << QList<qint64> { 10, 20, 30, 40, 50, 60 }
                               << FileService::PREFETCH_DEPTH;
        // The limit itself is still allowed, and one byte more in the next row is not.
        QTest::newRow("largest size") << QList<qint64> { max } << 1;
        QTest::newRow("too large") << QList<qint64> { max + 1 } << 0;
        // A negative size stands for one the caller does not know; such a file cannot be checked
        // against the limit and is not fetched.
        QTest::newRow("unknown size") << QList<qint64> { -1 } << 0;
    }
    void fetchAheadStaysWithinItsLimits()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(int, fetched);
        FileService service(session());
        const int before = gateway.requests("getContent").size();
        QList<FileIdTO> ids;
        for (int i = 0; i < sizes.size(); ++i) {
            // The unknown size of -1 would be no valid length for the content, so an empty file is
            // stored for it.
            const QJsonObject node = putFile(
                QStringLiteral("/f%1.bin").arg(i), randomBytes(int(qMax<qint64>(0, sizes[i]))));
            ids << idOf(node);
            // The return value is not used: the number of held fetches and the gateway's record
            // decide below.
            service.prefetchContent(ids.last(), sizes[i]);
        }
        QCOMPARE(service.prefetchedCount(), fetched);
        // Offers are accepted in order until a limit is reached, so the accepted files are the
        // first ones in the list.
        for (int i = 0; i < fetched; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(service.prefetchAnswered(ids[i]), 60000);
        QCOMPARE(gateway.requests("getContent").size(), before + fetched);
        // Without a session there is neither a key nor a server to ask, so the fetch is refused
        // although the size is fine.
        FileService without(nullptr);
        QVERIFY(!without.prefetchContent(ids.first(), 10));
    }

    // Replies nobody took are let go: one still on its way is aborted, and a later download of
    // the same file is a request of its own. A reply fetched with another transport key is not
    // used either.
    void droppedOrStaleFetchesAreNotUsed_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("dropped while on its way") << true;
        QTest::newRow("fetched with another key") << false;
    }
    void droppedOrStaleFetchesAreNotUsed()
    {
        QFETCH(bool, dropped);
        const QByteArray content = randomBytes(3000);
        const QJsonObject node = putFile("/later.bin", content);
        const QString dest = dir.filePath("later.bin");
        const FileIdTO id = idOf(node);
        OrbSession* const current = session();
        FileService service(current);
        const int before = gateway.requests("getContent").size();
        // The fault holds for one request. The first one hangs and can be dropped on its way,
        // while the later download of the same file is served normally.
        if (dropped)
            gateway.addFault(
                QJsonObject { { "call", "getContent" }, { "times", 1 }, { "hang", true } });
        QVERIFY(service.prefetchContent(id, content.size()));
        // Waits until the gateway has the request, so that the drop below meets one that is really
        // on its way.
        QTRY_COMPARE_WITH_TIMEOUT(gateway.requests("getContent").size(), before + 1, 60000);
        const QByteArray key = current->getSharedSecret();
        if (dropped) {
            service.dropPrefetched();
            QCOMPARE(service.prefetchedCount(), 0);
            // Frees the reply that the gateway still holds for the aborted request.
            gateway.control("POST", "/release", QJsonObject {});
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(service.prefetchAnswered(id), 60000);
            // Same length, other bytes: nothing but the value of the key tells that the held reply
            // belongs to an earlier one.
            current->setSharedSecret(QByteArray(key.size(), 'k'));
        }
        Outcome<qint64> out;
        service.getContent(id, dest, content.size(), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        // The key is put back before the checks below, because a failed check returns from the
        // test at once.
        if (!dropped)
            current->setSharedSecret(key);
        // One request from the fetch ahead and one from getContent(): had the held reply been
        // used, there would be one.
        QCOMPARE(gateway.requests("getContent").size(), before + 2);
        QCOMPARE(service.prefetchedCount(), 0);
        // Content can be expected only where the session kept its key. In the other row the
        // request count and the empty list of fetches are the proof.
        if (dropped) {
            QVERIFY2(out.result, qPrintable(out.result.message));
            QCOMPARE(readFile(dest), content);
        }
        QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
    }

    // A download reports at most once per MiB or per 100 ms, plus its last report.
    void downloadProgressIsThrottled()
    {
        // Time is a variable that the test hands in through a function, so the 100 ms rule can be
        // tested to the millisecond without waiting.
        qint64 now = 0;
        QList<QPair<qint64, qint64>> reports;
        const FileService::Progress progress = FileService::throttledProgress(
            [&](qint64 done, qint64 total) {
                reports.append({ done, total });
            },
            [&] { return now; });
        const qint64 mib = 1024 * 1024;
        const qint64 total = 10 * mib + 5;
        // Steps of 16 KiB, 64 to the MiB. The last step below the total lands exactly on 10 MiB,
        // so each of the ten reports falls on a full MiB.
        for (qint64 done = 16 * 1024; done < total; done += 16 * 1024)
            progress(done, total);
        QCOMPARE(reports.size(), 10); // one per MiB, no time passed
        for (int i = 0; i < reports.size(); ++i)
            QCOMPARE(reports.at(i).first, (i + 1) * mib);
        // 99 ms and one byte since the last report: neither bound is reached, so nothing may be
        // reported.
        now += 99;
        progress(10 * mib + 1, total);
        QCOMPARE(reports.size(), 10);
        now += 1;
        // The hundredth millisecond is enough by itself, although just two bytes have come in
        // since the last report.
        progress(10 * mib + 2, total);
        QCOMPARE(reports.size(), 11); // 100 ms since the last report
        // Reaching the total is reported at once, without a full MiB or 100 ms in between. The
        // repeated call that follows must stay silent.
        progress(total, total);
        progress(total, total);
        QCOMPARE(reports.size(), 12); // the last report, once
        QCOMPARE(reports.last(), qMakePair(total, total));
    }

    // Over the network: the reports of a 5 MiB download stay within the bound and the last
    // one has every byte.
    void downloadReportsFewTimes()
    {
        const QByteArray content = randomBytes(5 * 1024 * 1024 + 17);
        const QJsonObject node = putFile("/five.bin", content);
        FileService service(session());
        Outcome<qint64> out;
        QList<QPair<qint64, qint64>> reports;
        QElapsedTimer clock;
        clock.start();
        service.getContent(idOf(node), dir.filePath("five.bin"), content.size(), out.callback(),
            [&](qint64 done, qint64 total) {
                reports.append({ done, total });
            });
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 30000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!reports.isEmpty());
        // The bound follows from the throttle: about one report per MiB, the last one, and one
        // more for each 100 ms that the download took. A download of 300 ms may report 10 times.
        QVERIFY2(reports.size() <= 5 + 1 + 1 + elapsed / 100,
            qPrintable(QString::number(reports.size())));
        // The total is the body's length, which the padding makes larger than the file.
        QCOMPARE(reports.last().first, reports.last().second);
        // Compared with "at least", since the caller's total is the length of the encrypted body.
        QVERIFY(reports.last().second >= content.size());
    }

    // The time-out runs from the last data received, not from the start. Eight pieces 120 ms apart
    // take about 960 ms in all, well over the 400 ms limit, but no single gap comes near it.
    void tricklingDownloadStaysAlive()
    {
        const QByteArray content = randomBytes(64 * 1024);
        const QJsonObject node = putFile("/slow.bin", content);
        gateway.addFault(
            { { "call", "getContent" }, { "trickleMs", 120 }, { "trickleChunks", 8 } });
        FileService service(session());
        service.setTransferTimeout(400); // the whole reply takes about 1 s
        Outcome<qint64> out;
        const QString dest = dir.filePath("slow.bin");
        service.getContent(idOf(node), dest, content.size(), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QCOMPARE(readFile(dest), content);
    }

    // The temporary has to lie in the destination's own directory, so that the final rename stays
    // within one file system. The random part must have replaced the "XXXXXX" of the template, and
    // two calls for one destination must not share a name.
    void temporaryNamesAreUniqueAndKeepThePrefix()
    {
        const QString dest = dir.filePath("x.txt");
        const QString a = FileService::uniqueTemporaryPath(dest);
        const QString b = FileService::uniqueTemporaryPath(dest);
        QVERIFY(QFileInfo(a).fileName().startsWith("~$$"));
        QCOMPARE(QFileInfo(a).absolutePath(), QFileInfo(dest).absolutePath());
        QVERIFY(a != b);
        QVERIFY(!a.contains("XXXXXX"));
    }

    // The names the sink gives its temporaries are recognised as ours; a user's own "~$"
    // files and near misses are not.
    void temporaryNamesAreRecognised()
    {
        const QString ours
            = QFileInfo(FileService::uniqueTemporaryPath(dir.filePath("x.txt"))).fileName();
        QVERIFY(FileService::isTemporaryName(ours));
        // "~$$" + name + "_" + six characters + "." + name
        const int marker = 3 + (int(ours.size()) - 11) / 2;
        // With a name of n characters the temporary has 3 + n + 1 + 6 + 1 + n = 2n + 11. For
        // "x.txt" that is 21 characters, which puts the underscore at index 3 + (21 - 11) / 2 = 8.
        QCOMPARE(ours.at(marker), QLatin1Char('_'));
        // For "x.txt" the head is "~$$x.txt_" and the tail ".x.txt", so the checks below can put
        // their own six characters between them.
        const QString head = ours.left(marker + 1);
        const QString tail = ours.mid(marker + 7);
        // Capital and small letters and digits are all allowed in the random part.
        QVERIFY(FileService::isTemporaryName(head + "aZ09bY" + tail));
        QVERIFY(!FileService::isTemporaryName("~$own.docx"));
        // The right prefix alone is not enough: the random part and the second copy of the name
        // are missing.
        QVERIFY(!FileService::isTemporaryName("~$$own.docx"));
        QVERIFY(!FileService::isTemporaryName(head + "aZ09b" + tail)); // five characters
        QVERIFY(!FileService::isTemporaryName(head + "aZ09bYc" + tail)); // seven
        QVERIFY(!FileService::isTemporaryName(head + "aZ0-bY" + tail));
        // The name after the dot must equal the one before the underscore; here it is one
        // character longer.
        QVERIFY(!FileService::isTemporaryName(head + "aZ09bY" + tail + "x"));
        // The prefix must stand at the very start of the name.
        QVERIFY(!FileService::isTemporaryName("x" + head + "aZ09bY" + tail));
        // The accented letter is a letter to Unicode but not one of the ASCII characters that the
        // random part is made of.
        QVERIFY(!FileService::isTemporaryName(head + "aZ09b\u00e9" + tail));
    }

    // ---- upload ----

    void uploadNewFileThenOverwriteIt()
    {
        // The facade takes local paths, while FileService below it takes the content or a device;
        // this test covers the whole way from a file on disk to the stored object.
        FilesafeRI facade(session());
        const QString local = dir.filePath("up.bin");
        const QByteArray first = randomBytes(300 * 1024 + 7);
        QVERIFY(writeFile(local, first));
        // The last id is the target folder. It equals the root folder here, so the file lands at
        // the top of the safe.
        const FolderId folder(SafeId(safeId(), SafeType::Personal), root(), root());
        Outcome<FilesafeObjectsTO> out;
        // An empty object id asks for a new file; the second upload passes the id it got here to
        // overwrite that file.
        QVERIFY(facade.uploadFile(QString(), local, folder, out.callback()));
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QCOMPARE(out.result.value.objects.size(), 1);
        const FilesafeObjectTO stored = out.result.value.objects.first();
        QCOMPARE(stored.size, qint64(first.size()));
        // the gateway parsed the multipart body and decrypted both parts with the shared IV
        QCOMPARE(remoteContent("/up.bin"), first);
        const QJsonObject record = gateway.requests("uploadFile").last().toObject();
        QCOMPARE(record.value("fileLength").toInteger(), qint64(first.size()));
        // The exact list of keys shows that a new file is sent without an "overwriteId".
        QCOMPARE(record.value("decrypted").toObject().keys(),
            QStringList({ "folder", "length", "name" }));

        // Shorter than the first content, so a remainder of the old version would show in the
        // comparison.
        const QByteArray second = randomBytes(1000);
        QVERIFY(writeFile(local, second));
        Outcome<FilesafeObjectsTO> again;
        QVERIFY(facade.uploadFile(stored.objectId, local, folder, again.callback()));
        QTRY_COMPARE_WITH_TIMEOUT(again.calls, 1, 60000);
        QVERIFY2(again.result, qPrintable(again.result.message));
        // Overwriting keeps the object's id, so a record that the client has stored for the file
        // stays valid.
        QCOMPARE(again.result.value.objects.first().objectId, stored.objectId);
        QCOMPARE(remoteContent("/up.bin"), second);
        QCOMPARE(lastDecrypted("uploadFile").value("overwriteId").toInteger(),
            stored.objectId.toLongLong());
    }

    void uploadDetailsCarryExactIds()
    {
        // Four ids with different odd values above 2^53, so that a rounded id and a swapped pair
        // both show in the text.
        const FileUploadDetailsTO details(
            FolderId(SafeId(BIG_ID, SafeType::Team), BIG_ID + 2, BIG_ID + 4), "n", 5, BIG_ID + 6);
        // Checks the digits in the JSON text itself, as the values read back from a parsed object
        // would not show how they were written.
        const QByteArray json
            = QJsonDocument(FileService::uploadDetailsJson(details)).toJson(QJsonDocument::Compact);
        QVERIFY2(json.contains("\"rootFolderId\":9007199254740995"), json.constData());
        QVERIFY(json.contains("\"folderId\":9007199254740997"));
        QVERIFY(json.contains("\"overwriteId\":9007199254740999"));
        QVERIFY(json.contains("\"id\":9007199254740993"));
    }

    // A status of 200 without the stored file's data must not pass for a success: the caller would
    // have no id to keep. The file id of 0 is what the empty result holds.
    void uploadReplyWithoutDataIsAnError()
    {
        gateway.addFault(
            { { "call", "uploadFile" }, { "replyBody", QJsonObject { { "status", 200 } } } });
        FileService service(session());
        Outcome<FileTO> out;
        service.uploadFile(QByteArray("abc"),
            FileUploadDetailsTO(FolderId(SafeId(safeId(), SafeType::Personal), root(), root()),
                "a.txt", 3, std::nullopt),
            out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QCOMPARE(int(out.result.code), int(EC_BAD_RESPONSE));
        QCOMPARE(out.result.value.fileId(), qint64(0));
    }

    void uploadOfAFileThatChangesSizeFails_data()
    {
        QTest::addColumn<qint64>("size");
        // Added to the real size to give the announced one. For 12000 bytes, +10 announces 12010
        // and the source ends too early, as if the file had shrunk; -10 announces 11990 and bytes
        // are left over, as if it had grown.
        QTest::addColumn<qint64>("announcedDelta");
        QTest::addColumn<QString>("word");
        // Small files are encrypted by the request's thread, large ones by a worker thread.
        QTest::newRow("small, shrank") << qint64(12000) << qint64(+10) << "shrank";
        QTest::newRow("small, grew") << qint64(12000) << qint64(-10) << "grew";
        QTest::newRow("shrank") << qint64(600 * 1024) << qint64(+10) << "shrank";
        QTest::newRow("grew") << qint64(600 * 1024) << qint64(-10) << "grew";
        QTest::newRow("large, shrank") << qint64(3 * 1024 * 1024) << qint64(+10) << "shrank";
        QTest::newRow("large, grew") << qint64(3 * 1024 * 1024) << qint64(-10) << "grew";
    }
    void uploadOfAFileThatChangesSizeFails()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, announcedDelta);
        QFETCH(QString, word);
        const QByteArray content = randomBytes(int(size));
        // The buffer belongs to the service after the call, which reads from it while the event
        // loop runs. The test must not touch it again.
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(content);
        FileService service(session());
        Outcome<FileTO> out;
        service.uploadFile(std::move(buffer),
            FileUploadDetailsTO(FolderId(SafeId(safeId(), SafeType::Personal), root(), root()),
                "changing.bin", content.size() + announcedDelta, std::nullopt),
            out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        // The failure arises on the client's side, so it is a transfer error and not a code from
        // the server.
        QCOMPARE(int(out.result.code), int(EC_TRANSFER));
        QVERIFY2(out.result.message.contains(word), qPrintable(out.result.message));
        // The broken upload must leave no file behind on the server, neither a cut one nor one of
        // the announced length.
        QVERIFY(
            gateway
                .control("GET", "/file?safeId=" + QString::number(safeId()) + "&path=/changing.bin")
                .contains("error"));
    }

    // Every call makes an object of its own under the service; a sync makes thousands of calls
    // on one service, so the object goes when its call ends, failed or not.
    void callObjectsGoWhenTheirCallsEnd()
    {
        FileService service(session());
        // The service may have children of its own, so the test counts from this number and not
        // from zero.
        const int before = int(service.children().size());
        const SafeId id(safeId(), SafeType::Personal);
        const FolderId folder(id, root(), root());
        Outcome<FileTO> uploaded;
        // The three calls are started one after another without waiting in between, so that their
        // objects exist together at the check below.
        service.uploadFile(QByteArray("content"),
            FileUploadDetailsTO(folder, "kept.txt", 7, std::nullopt), uploaded.callback());
        auto source = std::make_unique<QBuffer>();
        source->setData("short");
        Outcome<FileTO> refused; // announced longer than the source: fails while it is read
        service.uploadFile(std::move(source),
            FileUploadDetailsTO(folder, "refused.txt", 50, std::nullopt), refused.callback());
        Outcome<FilesafeObjectsTO> created;
        service.createDir(
            id, QString::number(root()), QString::number(root()), "Made", created.callback());
        // Proves that there is something to clean up; without it the last check could pass because
        // no object was ever made.
        QCOMPARE(int(service.children().size()), before + 3);
        // Three separate counters add up to 3 when the uploads and the folder call have answered,
        // in whatever order they finish.
        QTRY_COMPARE_WITH_TIMEOUT(uploaded.calls + refused.calls + created.calls, 3, 60000);
        QVERIFY2(uploaded.result, qPrintable(uploaded.result.message));
        QVERIFY(!refused.result);
        QVERIFY2(created.result, qPrintable(created.result.message));
        // An object may go slightly later than its callback runs, so the count is waited for and
        // not compared at once.
        QTRY_COMPARE_WITH_TIMEOUT(int(service.children().size()), before, 60000);
    }

    void largeSparseUploadDoesNotGrowMemory()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer keeps freed memory in quarantine");
#endif
        // 256 MiB, four times the growth allowed below, so one full copy of the file in memory
        // cannot go unnoticed.
        const qint64 size = 256LL * 1024 * 1024;
        const QString local = dir.filePath("sparse.bin");
        {
            QFile f(local);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size)); // a hole: no disk blocks, reads as zeros
        }
        FilesafeRI facade(session());
        const FolderId folder(SafeId(safeId(), SafeType::Personal), root(), root());
        // Measured after the facade exists and before the upload starts, so that the growth
        // counted below belongs to the upload.
        const qint64 idleKb = statusKb("VmRSS:");
        resetPeak();
        Outcome<FilesafeObjectsTO> out;
        qint64 sampledKb = idleKb;
        QTimer sampler;
        // The timer fires from the same event loop that the wait below keeps running, so samples
        // are taken while the upload is under way.
        connect(&sampler, &QTimer::timeout,
            [&sampledKb]() { sampledKb = qMax(sampledKb, statusKb("VmRSS:")); });
        sampler.start(20);
        QVERIFY(facade.uploadFile(QString(), local, folder, out.callback()));
        // A longer wait than elsewhere, to give 256 MiB time to be encrypted, sent and stored.
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 240000);
        sampler.stop();
        // The larger of the sampled value and the system's own high-water mark, since a short peak
        // can fall between two samples.
        const qint64 peakKb = qMax(sampledKb, statusKb("VmHWM:"));
        QVERIFY2(out.result, qPrintable(out.result.message));
        QCOMPARE(out.result.value.objects.first().size, size);
        qInfo("idle %lld kB, peak %lld kB", idleKb, peakKb);
        QVERIFY2(peakKb - idleKb < 64 * 1024,
            qPrintable(QString("memory grew by %1 kB").arg(peakKb - idleKb)));
        // the stored bytes are the file's: compare the gateway's checksum with our own
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The hash reads the file piece by piece, so the comparison does not need the content in
        // memory, and the gateway does not have to send it back.
        QFile f(local);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(hash.addData(&f));
        QJsonArray files;
        // The tree can hold the safes of earlier tests as well, so this test's safe is picked by
        // its id.
        for (const QJsonValue& s : gateway.control("GET", "/tree").value("safes").toArray()) {
            if (s.toObject().value("safeId").toInteger() == safeId())
                files = s.toObject().value("root").toObject().value("children").toArray();
        }
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().toObject().value("checksum").toString(),
            "sha256:" + hash.result().toHex());
        QFile::remove(local);
    }

    // ---- folder creation, trash, move and rename ----

    void folderCreateMoveRenameAndTrash()
    {
        // The steps build on each other: the folder made first is the target of the move, is then
        // renamed with the file inside, and goes to the trash after that file.
        FilesafeRI facade(session());
        const QJsonObject node = putFile("/f.txt", "file");
        Outcome<FilesafeObjectsTO> created;
        facade.createDir(QString::number(safeId()), "PRIVATE", QString::number(root()),
            QString::number(root()), "Target", created.callback());
        QTRY_COMPARE_WITH_TIMEOUT(created.calls, 1, 60000);
        QVERIFY2(created.result, qPrintable(created.result.message));
        const FilesafeObjectTO folder = created.result.value.objects.first();
        // The path of a new folder starts with a slash, unlike the paths that a listing gives,
        // such as "Docs".
        QCOMPARE(folder.path, QString("/Target"));
        QCOMPARE(folder.type, QString("d"));

        const SafeId id(safeId(), SafeType::Personal);
        Outcome<Nothing> moved;
        // The new name and the new parent come before the old ones. The names are equal here, so
        // just the parent changes.
        facade.moveRenameFile(node.value("id").toInteger(), "f.txt", "f.txt", "/Target", "/",
            folder.objectId.toLongLong(), id, root(), moved.callback());
        QTRY_COMPARE_WITH_TIMEOUT(moved.calls, 1, 60000);
        QVERIFY2(moved.result, qPrintable(moved.result.message));
        QCOMPARE(remoteContent("/Target/f.txt"), QByteArray("file"));

        Outcome<Nothing> renamed;
        // Now the parents are equal and the name differs, which makes this a rename.
        facade.moveRenameDir(folder.objectId.toLongLong(), "Renamed", "Target", "/", "/", root(),
            id, root(), renamed.callback());
        QTRY_COMPARE_WITH_TIMEOUT(renamed.calls, 1, 60000);
        QVERIFY2(renamed.result, qPrintable(renamed.result.message));
        // The file is reached through the folder's new name: the rename took the content along.
        QCOMPARE(remoteContent("/Renamed/f.txt"), QByteArray("file"));

        Outcome<Nothing> trashed;
        // The type is given in small letters and under its other name; the check below shows that
        // it goes out as "PERSONAL".
        facade.deleteFile(QString::number(node.value("id").toInteger()), QString::number(safeId()),
            "private", QString::number(root()),
            QString::number(safe.value("trashRootFolderId").toInteger()), trashed.callback());
        QTRY_COMPARE_WITH_TIMEOUT(trashed.calls, 1, 60000);
        QVERIFY2(trashed.result, qPrintable(trashed.result.message));
        QCOMPARE(lastDecrypted("moveFileToTrash").value("safeId").toObject().value("type"),
            QJsonValue("PERSONAL"));
        // An "error" in the answer means that the path no longer leads to a file, so the trashed
        // file has left its folder.
        QVERIFY(gateway
                    .control(
                        "GET", "/file?safeId=" + QString::number(safeId()) + "&path=/Renamed/f.txt")
                    .contains("error"));

        Outcome<Nothing> folderTrashed;
        // Uses the id from the folder's creation, which the rename has not changed.
        facade.deleteDir(folder.objectId, QString::number(safeId()), "PERSONAL",
            QString::number(root()), QString::number(safe.value("trashRootFolderId").toInteger()),
            true, folderTrashed.callback());
        QTRY_COMPARE_WITH_TIMEOUT(folderTrashed.calls, 1, 60000);
        QVERIFY2(folderTrashed.result, qPrintable(folderTrashed.result.message));
    }

    // The gateway's own refusals reach the facade's caller with the server's code, the code the
    // sync engine maps (not found 31, a taken name or a safe without trash 26).
    void refusalsKeepTheServersCode_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("code");
        QTest::newRow("download of a missing file") << "download" << int(EC_SERVER_10904);
        QTest::newRow("upload into a missing folder") << "upload" << int(EC_SERVER_10904);
        QTest::newRow("new folder under a missing one") << "createMissing" << int(EC_SERVER_10904);
        QTest::newRow("new folder of a taken name") << "createTaken" << int(EC_SERVER_10909);
        QTest::newRow("move onto a taken name") << "move" << int(EC_SERVER_10909);
        QTest::newRow("rename onto a taken name") << "rename" << int(EC_SERVER_10909);
        QTest::newRow("trash of a safe without trash") << "trash" << int(EC_SERVER_10909);
    }
    void refusalsKeepTheServersCode()
    {
        QFETCH(QString, call);
        QFETCH(int, code);
        FilesafeRI facade(session());
        const SafeId id(safeId(), SafeType::Personal);
        // An id far from those the test gets from the gateway, so that it stands for an object
        // that does not exist.
        const qint64 missing = 987654321;
        // These files prepare the collisions: /Dest/f.txt stands in the way of moving /f.txt, and
        // /g.txt in the way of renaming it.
        const QJsonObject file = putFile("/f.txt", "file");
        putFile("/Dest/f.txt", "other");
        putFile("/g.txt", "g");
        // /Dest exists already through the file above; this call returns its id for the move.
        const qint64 dest = gateway
                                .control("POST", "/folders",
                                    QJsonObject { { "safeId", safeId() }, { "path", "/Dest" } })
                                .value("id")
                                .toInteger();
        QVERIFY(dest > 0);
        const qint64 fileId = file.value("id").toInteger();
        const QString source = dir.filePath("up.txt");
        QVERIFY(writeFile(source, "up"));
        // The calls answer with different types, so there is one outcome for each type, and a row
        // uses just one of them.
        Outcome<long long> downloaded;
        Outcome<FilesafeObjectsTO> listed;
        Outcome<Nothing> done;
        if (call == "download") {
            // The refusal must come before the destination is made: neither x.txt nor a temporary
            // may be left.
            facade.downloadFile(
                FileIdTO(id, root(), missing), dir.filePath("x.txt"), 4, downloaded.callback());
            QTRY_COMPARE_WITH_TIMEOUT(downloaded.calls, 1, 60000);
            QCOMPARE(int(downloaded.result.code), code);
            QVERIFY(!QFileInfo::exists(dir.filePath("x.txt")));
            QVERIFY2(temporaryFiles().isEmpty(), qPrintable(temporaryFiles().join(',')));
            return;
        }
        if (call == "upload") {
            // The return value says that the upload was started; the server's refusal comes later
            // through the callback.
            QVERIFY(facade.uploadFile(
                QString(), source, FolderId(id, root(), missing), listed.callback()));
        } else if (call == "createMissing" || call == "createTaken") {
            // Both rows make a folder: "createMissing" under a parent that does not exist,
            // "createTaken" with the name "Dest" that the root folder already has.
            facade.createDir(QString::number(safeId()), "PRIVATE", QString::number(root()),
                QString::number(call == "createMissing" ? missing : root()),
                call == "createMissing" ? "New" : "Dest", listed.callback());
        } else if (call == "move") {
            facade.moveFile(fileId, dest, id, root(), done.callback());
        } else if (call == "rename") {
            facade.renameFile(fileId, "g.txt", id, root(), done.callback());
        } else if (call == "trash") {
            // The safe that init() makes has a trash, so this row needs another safe without one,
            // with a file in it to delete.
            const QJsonObject bare = gateway.control("POST", "/safes",
                QJsonObject { { "name", "Bare" }, { "type", "PERSONAL" }, { "withTrash", false },
                    { "members", QJsonObject { { "alice", "ADMIN" } } } });
            const QJsonObject node = gateway.control("POST", "/files",
                QJsonObject { { "safeId", bare.value("safeId") }, { "path", "/b.txt" },
                    { "contentBase64", QString::fromLatin1(QByteArray("b").toBase64()) } });
            facade.deleteFile(QString::number(node.value("id").toInteger()),
                QString::number(bare.value("safeId").toInteger()), "PRIVATE",
                QString::number(bare.value("rootFolderId").toInteger()), "0", done.callback());
        }
        // Waits on the outcome that the chosen call fills; the other one stays at 0 calls.
        if (call == "upload" || call.startsWith("create")) {
            QTRY_COMPARE_WITH_TIMEOUT(listed.calls, 1, 60000);
            QCOMPARE(int(listed.result.code), code);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(done.calls, 1, 60000);
            QCOMPARE(int(done.result.code), code);
        }
        // nothing changed on the server
        QCOMPARE(remoteContent("/f.txt"), QByteArray("file"));
        QCOMPARE(remoteContent("/Dest/f.txt"), QByteArray("other"));
    }

    // ---- calls that change the server's state are never sent twice unasked ----

    // The network layer sends a request again by itself when its connection closes before the
    // reply (up to three times); a call that changes the server's state must instead reach it
    // once and fail. The gateway drops the connection before the reply, having run the call
    // ("afterCall") or not ("beforeReply"), and counts the requests it got.
    void changingCallsReachTheServerOnceWhenTheConnectionDrops_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("drop");
        // Two kinds of drop times eight calls give 16 rows. The name of the call is the one the
        // gateway knows, so it serves for the fault, for the choice of method and for counting the
        // requests.
        for (const char* drop : { "beforeReply", "afterCall" }) {
            for (const char* call : { "uploadFile", "createFolder", "moveFile", "moveFolder",
                     "updateFile", "updateFolder", "moveFileToTrash", "moveFolderToTrash" })
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(call, drop)))
                    << QString(call) << QString(drop);
        }
    }
    void changingCallsReachTheServerOnceWhenTheConnectionDrops()
    {
        QFETCH(QString, call);
        QFETCH(QString, drop);
        const QJsonObject file = putFile("/f.txt", "file");
        const QJsonObject folder = gateway.control(
            "POST", "/folders", QJsonObject { { "safeId", safeId() }, { "path", "/Dir" } });
        const QJsonObject dest = gateway.control(
            "POST", "/folders", QJsonObject { { "safeId", safeId() }, { "path", "/Dest" } });
        const qint64 fileId = file.value("id").toInteger();
        const qint64 folderId = folder.value("id").toInteger();
        const qint64 destId = dest.value("id").toInteger();
        const QString trash = QString::number(safe.value("trashRootFolderId").toInteger());
        const SafeId id(safeId(), SafeType::Personal);
        // Clears the record after the setup, because the test compares the total number of
        // requests below.
        gateway.control("DELETE", "/requests");
        gateway.addFault({ { "call", call }, { "drop", drop } });

        FileService service(session());
        int calls = 0;
        ErrorCode code = EC_OK;
        QString message;
        // The calls report different result types. This function takes what they have in common,
        // the code and the message, and counts the answers.
        auto done = [&](ErrorCode c, const QString& m) {
            ++calls;
            code = c;
            message = m;
        };
        Callback<Nothing> nothing = [&](const Result<Nothing>& r) { done(r.code, r.message); };
        if (call == "uploadFile") {
            // Passes an id to overwrite, so the target exists already; 11 is the length of "new
            // content".
            service.uploadFile(QByteArray("new content"),
                FileUploadDetailsTO(
                    FolderId(id, root(), root()), "up.txt", 11, std::optional<qint64>(fileId)),
                [&](const Result<FileTO>& r) { done(r.code, r.message); });
        } else if (call == "createFolder") {
            service.createDir(id, QString::number(root()), QString::number(root()), "New",
                [&](const Result<FilesafeObjectsTO>& r) { done(r.code, r.message); });
        } else if (call == "moveFile") {
            // The source safe, root and object come first, then the target safe, root and folder.
            // Both sides name the same safe here.
            service.moveFile(id, root(), fileId, id, root(), destId, nothing);
        } else if (call == "moveFolder") {
            service.moveFolder(id, root(), folderId, id, root(), destId, nothing);
        } else if (call == "updateFile") {
            service.updateFile(id, root(), fileId, "g.txt", nothing);
        } else if (call == "updateFolder") {
            service.updateFolder(id, root(), folderId, "Renamed", nothing);
        } else if (call == "moveFileToTrash") {
            service.moveFileToTrash(QString::number(safeId()), "PERSONAL", QString::number(root()),
                QString::number(fileId), trash, nothing);
        } else {
            service.moveFolderToTrash(QString::number(safeId()), "PERSONAL",
                QString::number(root()), QString::number(folderId), trash, nothing);
        }
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 60000);
        // A listing sent afterwards through the same service is answered: a resend would
        // have gone out ahead of it.
        Outcome<FilesafeObjectsTO> marker;
        service.getFiles(QString::number(safeId()), "PERSONAL", QString::number(root()),
            QString::number(root()), marker.callback());
        QTRY_COMPARE_WITH_TIMEOUT(marker.calls, 1, 60000);
        QCOMPARE(gateway.requests(call).size(), 1);
        // The changing call and the listing make two. A resend under whatever name would raise
        // this total.
        QCOMPARE(gateway.requests().size(), 2);
        // Checked again after the listing, so a second answer that came late would be noticed.
        QCOMPARE(calls, 1);
        QCOMPARE(int(code), int(EC_NETWORK));
        // The message tells the caller that the outcome on the server is open: the call may have
        // run before the connection closed, as in the "afterCall" rows.
        QVERIFY2(message.startsWith("Request not sent a second time"), qPrintable(message));
    }

    // The same drop on a call that only reads: the network layer sends it again, as before.
    void readingCallIsStillResentWhenTheConnectionDrops()
    {
        // The fault has no limit on its number of uses, so the resent requests are dropped as well
        // and the call ends with a network error in spite of them.
        gateway.addFault({ { "call", "getFoldersAndFiles" }, { "drop", "beforeReply" } });
        FileService service(session());
        Outcome<FilesafeObjectsTO> out;
        service.getFiles(QString::number(safeId()), "PERSONAL", QString::number(root()),
            QString::number(root()), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QCOMPARE(int(out.result.code), int(EC_NETWORK));
        // More than one request shows that the guard for changing calls has not been put on
        // reading ones, which can be repeated without harm.
        QVERIFY(gateway.requests("getFoldersAndFiles").size() > 1);
    }

    // An upload stays alive while its body flows and then waits twice its time-out for the
    // reply; a later reply fails it with a time-out.
    void uploadWaitsTwiceItsTimeoutForTheReply_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("code");
        // The delay in time-outs; -1: the gateway holds the reply until it is reset.
        QTest::newRow("reply in time") << 1 << int(EC_OK);
        QTest::newRow("reply too late") << -1 << int(EC_TIMEOUT);
    }
    void uploadWaitsTwiceItsTimeoutForTheReply()
    {
        QFETCH(int, delayMs);
        QFETCH(int, code);
        // In the first row the reply comes after 2000 ms, later than one time-out but within the
        // 4000 ms allowed. A client that waited for one time-out could fail that row.
        const int timeoutMs = 2000;
        if (delayMs < 0)
            gateway.addFault({ { "call", "uploadFile" }, { "hang", true } });
        else
            gateway.addFault({ { "call", "uploadFile" }, { "delayMs", delayMs * timeoutMs } });
        // Only the reply is held back: the three bytes of the body are sent at once, so the time
        // measured is in effect the wait for the answer.
        FileService service(session());
        service.setTransferTimeout(timeoutMs);
        Outcome<FileTO> out;
        QElapsedTimer clock;
        clock.start();
        service.uploadFile(QByteArray("abc"),
            FileUploadDetailsTO(FolderId(SafeId(safeId(), SafeType::Personal), root(), root()),
                "late.txt", 3, std::nullopt),
            out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(int(out.result.code), code);
        if (code == EC_TIMEOUT) {
            // At twice its time-out, while the reply was still held back.
            QVERIFY2(elapsed >= 2 * timeoutMs, qPrintable(QString::number(elapsed)));
            // The gateway either still holds the reply or has seen the client go. Both show that
            // the client gave up and was not answered.
            const QString outcome
                = gateway.requests("uploadFile").first().toObject().value("outcome").toString();
            QVERIFY2(outcome == QLatin1String("hanging") || outcome == QLatin1String("cancelled"),
                qPrintable(outcome));
        } else {
            // Proves that the delay really took place; a reply that came at once would not test
            // the longer wait.
            QVERIFY2(elapsed >= timeoutMs, qPrintable(QString::number(elapsed)));
        }
        // Neither the long wait nor the time-out may lead to a second upload.
        QCOMPARE(gateway.requests("uploadFile").size(), 1);
        // Frees the reply that the gateway holds in the late row, so that it is not left waiting
        // after the test.
        gateway.control("POST", "/release", QJsonObject {});
    }

    void moveOrRenameDecision_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("newParent");
        // The expected calls in the order in which the gateway must see them; an empty list means
        // success without a request.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("finalPath");
        QTest::newRow("nothing changed") << "a.txt"
                                         << "/" << QStringList() << "/a.txt";
        QTest::newRow("name only") << "b.txt"
                                   << "/" << QStringList { "updateFile" } << "/b.txt";
        // A change of letter case alone still counts as a new name, so names have to be compared
        // with case.
        QTest::newRow("letter case only") << "A.txt"
                                          << "/" << QStringList { "updateFile" } << "/A.txt";
        QTest::newRow("parent only") << "a.txt"
                                     << "/Dest" << QStringList { "moveFile" } << "/Dest/a.txt";
        // Takes two calls, the move first: /a.txt becomes /Dest/a.txt and then /Dest/c.txt.
        QTest::newRow("parent and name")
            << "c.txt"
            << "/Dest" << QStringList { "moveFile", "updateFile" } << "/Dest/c.txt";
    }
    void moveOrRenameDecision()
    {
        QFETCH(QString, newName);
        QFETCH(QString, newParent);
        QFETCH(QStringList, calls);
        QFETCH(QString, finalPath);
        const QJsonObject node = putFile("/a.txt", "A");
        const QJsonObject dest = gateway.control(
            "POST", "/folders", QJsonObject { { "safeId", safeId() }, { "path", "/Dest" } });
        // The record must hold nothing but the facade's own calls, as the full list is compared
        // below.
        gateway.control("DELETE", "/requests");
        FilesafeRI facade(session());
        Outcome<Nothing> out;
        // The id of the new parent has to agree with its path, so "/" goes with the root folder
        // and "/Dest" with the folder made above.
        facade.moveRenameFile(node.value("id").toInteger(), newName, "a.txt", newParent, "/",
            newParent == "/" ? root() : dest.value("id").toInteger(),
            SafeId(safeId(), SafeType::Personal), root(), out.callback());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 60000);
        QVERIFY2(out.result, qPrintable(out.result.message));
        QStringList seen;
        for (const QJsonValue& r : gateway.requests())
            seen << r.toObject().value("call").toString();
        QCOMPARE(seen, calls);
        // Looks at the final path on the gateway, so the right calls with wrong arguments would
        // still fail.
        QCOMPARE(remoteContent(finalPath), QByteArray("A"));
    }
};

// The timers and replies need an event loop but no GUI, so the tests also run without a display.
QTEST_GUILESS_MAIN(TestFileService)
#include "tst_fileservice.moc"
