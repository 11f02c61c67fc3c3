/*
 * Runs one fixed script of safe operations twice, through the facade over a local test gateway and
 * through the fake, and compares the two transcripts line by line. A Side carries the interface
 * and the ids of its safe, await turns each callback into a result, and outcome and describe turn
 * that into text free of ids. The remaining slots drive the fake alone: when answers are
 * delivered, injected faults, hooks, trash and refusals. The steps of the script build on one
 * another, so moving one changes what the later ones see.
 */
#include "../net/gatewayfixture.h"
#include "fakefilesafe.h"

#include "net/filesaferi.h"
#include "net/orbsession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Waits (event loop) for the one answer of a call.
template <typename T, typename Start> Result<T> await(Start start, int* callsOut = nullptr)
{
    // The callback shares ownership of this state. If the wait below gives up and the answer comes
    // later, it still writes into living memory instead of a stack frame that is gone.
    struct State
    {
        int calls = 0;
        Result<T> result;
    };
    auto state = std::make_shared<State>();
    start(Callback<T>([state](const Result<T>& r) {
        ++state->calls;
        state->result = r;
    }));
    // An answer given inside start() leaves calls at 1, so the loop is skipped. Otherwise events
    // are processed until the first answer or for about 20 seconds.
    QDeadlineTimer deadline(20000);
    while (state->calls == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // a second answer would show up here
    QCoreApplication::processEvents();
    // Written before the timeout is turned into a failure, so a caller sees 0 for no answer and 2
    // for an answer given twice.
    if (callsOut)
        *callsOut = state->calls;
    // Silence becomes an ordinary failure result. The script can go on and the missing answer
    // shows up as an error line in its transcript.
    if (state->calls == 0)
        state->result = Result<T>::failure(EC_TIMEOUT, QStringLiteral("no answer"));
    return state->result;
}

// The marker tells a file that cannot be opened from an empty one, which gives an empty array.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Replaces the whole content, and a short write counts as failure. The file is closed on return,
// so a following upload or read sees the new bytes.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// The form of file times in listings: whole seconds, a blank between date and time, no zone.
// "2024-03-06 23:59:59" matches, an ISO time with its "T" does not.
const QRegularExpression LISTING_TIME(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));

// One object as the transcript shows it: everything but the id, which only has to be a number.
QString describe(const FilesafeObjectTO& o)
{
    // toLongLong gives 0 for text that is no number. The flag and the test for a positive id below
    // both have to hold for "ok"; otherwise the raw id is printed for the reader of a failed
    // comparison.
    bool numeric = false;
    const qint64 id = o.objectId.toLongLong(&numeric);
    QString time = o.mtime;
    // A folder entry that carries a time has the moment of its creation, which differs between the
    // two runs, so a valid one becomes a fixed marker. An empty time stays empty, and a malformed
    // one is kept in the text so that it breaks the comparison.
    if (o.type == QLatin1String("d") && !o.mtime.isEmpty())
        time = QDateTime::fromString(o.mtime, Qt::ISODateWithMs).isValid()
            ? QStringLiteral("<iso now>")
            : QStringLiteral("<bad time %1>").arg(o.mtime);
    // An entry begins like "f Docs/Sub/b.txt size=6 mtime=2024-03-06 23:59:59". The tests compare
    // this text as it stands, so a field added here is compared for both sides.
    return QStringLiteral("%1 %2 size=%3 mtime=%4 access=%5 checksum=%6 id=%7")
        .arg(o.type, o.path)
        .arg(o.size)
        .arg(time, o.access, o.checksum,
            numeric && id > 0 ? QStringLiteral("ok") : QStringLiteral("bad:") + o.objectId);
}

// The entries are not sorted here: the order of a listing is part of what the two sides must agree
// on.
QString describe(const FilesafeObjectsTO& list)
{
    QStringList lines;
    for (const FilesafeObjectTO& o : list.objects)
        lines << describe(o);
    return lines.join(QLatin1String(" | "));
}

// One side of the comparison: the facade over the gateway, or the fake.
struct Side
{
    // Borrowed, not owned. The object behind it has to outlive the script that runs on this side.
    IFilesafeRI* ri = nullptr;
    // The ids differ between the two sides and are filled in by the test before the script runs;
    // they stay out of the transcript.
    qint64 safeId = 0;
    qint64 root = 0;
    qint64 trash = 0;
    // The safe type for calls that take it as text. sid() gives the same safe in typed form for
    // the calls that take a SafeId.
    QString type = QStringLiteral("TEAMSAFE");
    SafeId sid() const { return SafeId(safeId, SafeType::Team); }
    QString s(qint64 v) const { return QString::number(v); }

    // Passes the given id both as the root and as the folder to list, so it works for the root
    // folder and for the trash alike. On failure the line holds the error code without the
    // message.
    FilesafeObjectsTO list(qint64 rootId, QString* line)
    {
        const Result<FilesafeObjectsTO> r = await<FilesafeObjectsTO>(
            [&](auto cb) { ri->getFilesafeObjects(s(safeId), type, s(rootId), s(rootId), cb); });
        *line = r ? describe(r.value) : QStringLiteral("error %1").arg(int(r.code));
        return r.value;
    }
    // Compares whole paths, relative to the safe and without a leading slash. A path that is not
    // listed gives 0, which describe would not accept as a valid id either.
    static qint64 idOf(const FilesafeObjectsTO& list, const QString& path)
    {
        for (const FilesafeObjectTO& o : list.objects) {
            if (o.path == path)
                return o.objectId.toLongLong();
        }
        return 0;
    }
};

// Code and message both go into the transcript, so the fake has to match the wording of an error
// as well as its number.
QString outcome(const Result<Nothing>& r)
{
    return r ? QStringLiteral("ok") : QStringLiteral("error %1 %2").arg(int(r.code)).arg(r.message);
}

// A success also shows the returned objects, which puts the reply of a create or an upload under
// comparison.
QString outcome(const Result<FilesafeObjectsTO>& r)
{
    return r ? QStringLiteral("ok ") + describe(r.value)
             : QStringLiteral("error %1 %2").arg(int(r.code)).arg(r.message);
}

} // namespace

// The slots share the gateway and one temporary directory. Each fake is local to its slot, so
// nothing done to a fake carries over to the next test.
class TestFakeFilesafe : public QObject
{
    Q_OBJECT
    GatewayFixture gateway;
    // Remembered instead of checked at once: a gateway that does not start then fails the one slot
    // that needs it, while the tests of the fake alone still run.
    bool gatewayUp = false;
    // Used by several slots, which keep apart by using different file or folder names in it.
    QTemporaryDir dir;

    // The same calls on one side; the transcript of what came back (ids left out).
    QStringList script(Side& side, const QString& localDir)
    {
        QStringList t;
        QString line;
        FilesafeObjectsTO listed = side.list(side.root, &line);
        t << "list: " + line;
        // The ids are taken once, before anything changes. Later steps go on using them after the
        // objects were moved, renamed or deleted, so the script also relies on ids surviving a
        // move and a rename.
        const qint64 docs = Side::idOf(listed, "Docs");
        const qint64 sub = Side::idOf(listed, "Docs/Sub");
        const qint64 empty = Side::idOf(listed, "Empty");
        const qint64 cbin = Side::idOf(listed, "c.bin");
        const qint64 bfile = Side::idOf(listed, "Docs/Sub/b.txt");

        const auto created = await<FilesafeObjectsTO>([&](auto cb) {
            side.ri->createDir(
                side.s(side.safeId), side.type, side.s(side.root), side.s(docs), "New", cb);
        });
        t << "createDir: " + outcome(created);
        // value(0) on an empty list gives a default object instead of failing. After a failed
        // create the script therefore runs on, and the difference shows in the transcript.
        const qint64 fresh = created.value.objects.value(0).objectId.toLongLong();

        const QString up = localDir + "/up.txt";
        writeFile(up, "upload one");
        const FolderId into(side.sid(), side.root, fresh);
        // QVERIFY leaves just this lambda when it fails, not the script. An upload refused without
        // an answer then waits out the time limit in await and is logged as a timeout.
        const auto uploaded = await<FilesafeObjectsTO>(
            [&](auto cb) { QVERIFY(side.ri->uploadFile(QString(), up, into, cb)); });
        QString reply = outcome(uploaded);
        // the upload time is the server's clock: only its form is compared
        const QString time = uploaded.value.objects.value(0).mtime;
        // A time in the listing form is replaced by a marker. Any other text is replaced by
        // itself, which leaves the reply unchanged, so a wrong form still shows as a difference.
        t << "upload: "
                + reply.replace(time, LISTING_TIME.match(time).hasMatch() ? "<time>" : time);
        // Handing this id to the next upload makes it an overwrite. The line logged for it also
        // says whether the object kept its id or got a new one.
        const QString upId = uploaded.value.objects.value(0).objectId;
        writeFile(up, "second version!");
        const auto again = await<FilesafeObjectsTO>(
            [&](auto cb) { QVERIFY(side.ri->uploadFile(upId, up, into, cb)); });
        reply = outcome(again);
        const QString time2 = again.value.objects.value(0).mtime;
        t << "overwrite: "
                + reply.replace(time2, LISTING_TIME.match(time2).hasMatch() ? "<time>" : time2)
                + (again.value.objects.value(0).objectId == upId ? " same id" : " new id");

        t << "renameFile: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->renameFile(upId.toLongLong(), "renamed.txt", side.sid(), side.root, cb);
        }));
        // Takes the file out of the new folder up to the root. The steps further down that try the
        // taken name "renamed.txt" in the root depend on this.
        t << "moveFile: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->moveFile(upId.toLongLong(), side.root, side.sid(), side.root, cb);
        }));
        // Sub has to leave Docs before Docs is deleted below. Otherwise b.txt would go into the
        // trash with it, and the downloads would have no file to fetch.
        t << "moveDir: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->moveDir(sub, empty, side.sid(), side.root, cb);
        }));
        t << "renameDir: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->renameDir(empty, "Full", side.sid(), side.root, cb);
        }));
        t << "deleteFile: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->deleteFile(side.s(cbin), side.s(side.safeId), side.type, side.s(side.root),
                side.s(side.trash), cb);
        }));
        // By now Docs holds a.txt and the folder New, so this deletes a folder with content, and
        // the trash listing below shows how each side files it away.
        t << "deleteDir: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->deleteDir(side.s(docs), side.s(side.safeId), side.type, side.s(side.root),
                side.s(side.trash), true, cb);
        }));
        // The returned objects are not needed here, just the text put into line.
        side.list(side.root, &line);
        // the server's clock gives the upload times of this script: only their form counts
        static const QRegularExpression uploadTime(
            QStringLiteral("mtime=(?!2024-03-0)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
        // The lookahead spares times that begin with 2024-03-0, which covers both dates given to
        // the prepared files. "mtime=2024-03-05 10:11:12" is thus compared exactly, and an upload
        // made at run time becomes the marker.
        t << "list after: " + line.replace(uploadTime, QStringLiteral("mtime=<time> "));
        side.list(side.trash, &line);
        t << "trash: " + line;

        // downloads: one complete, one of the wrong size (the destination stays)
        const QString dest = localDir + "/b.txt";
        // Known old content makes visible whether a refused download touched the destination.
        writeFile(dest, "old");
        // b.txt holds the 6 bytes "bravo!". The first download expects 5 and must be refused, the
        // second expects 6 and replaces the old content.
        const FileIdTO bId(side.sid(), side.root, bfile);
        const auto wrong
            = await<long long>([&](auto cb) { side.ri->downloadFile(bId, dest, 5, cb); });
        t << QStringLiteral("download wrong size: %1 %2 dest=%3")
                 .arg(int(wrong.code))
                 .arg(wrong.message, QString::fromLatin1(readFile(dest)));
        const auto right
            = await<long long>([&](auto cb) { side.ri->downloadFile(bId, dest, 6, cb); });
        t << QStringLiteral("download: %1 %2 dest=%3")
                 .arg(int(right.code))
                 .arg(right.value)
                 .arg(QString::fromLatin1(readFile(dest)));
        // Checked after one refused and one finished download, so a temporary file left by either
        // would appear here. Hidden files are included because the default listing would skip
        // them.
        t << "leftovers: "
                + QDir(localDir).entryList({ "~$*" }, QDir::Files | QDir::Hidden).join(",");

        // unknown objects, a name that is taken, a safe type the facade refuses
        const auto missing = await<long long>([&](auto cb) {
            side.ri->downloadFile(FileIdTO(side.sid(), side.root, 999999), dest, 6, cb);
        });
        t << QStringLiteral("download unknown: %1").arg(int(missing.code));
        t << "delete unknown: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->deleteFile("999999", side.s(side.safeId), side.type, side.s(side.root),
                side.s(side.trash), cb);
        }));
        // The root is valid and just the folder id is unknown, which separates this answer from
        // one about the safe.
        t << "list unknown folder: " + outcome(await<FilesafeObjectsTO>([&](auto cb) {
            side.ri->getFilesafeObjects(side.s(side.safeId), side.type, side.s(side.root), "0", cb);
        }));
        // The name belongs to a file here, so this asks whether a folder and a file may share a
        // name.
        t << "createDir taken: " + outcome(await<FilesafeObjectsTO>([&](auto cb) {
            side.ri->createDir(side.s(side.safeId), side.type, side.s(side.root), side.s(side.root),
                "renamed.txt", cb);
        }));
        t << "createDir invalid: " + outcome(await<FilesafeObjectsTO>([&](auto cb) {
            side.ri->createDir(
                side.s(side.safeId), side.type, side.s(side.root), side.s(side.root), "..", cb);
        }));
        // The name in the safe comes from the local file name, so the local file has to be called
        // like the object it clashes with.
        writeFile(localDir + "/renamed.txt", "clash");
        t << "upload taken: " + outcome(await<FilesafeObjectsTO>([&](auto cb) {
            QVERIFY(side.ri->uploadFile(QString(), localDir + "/renamed.txt",
                FolderId(side.sid(), side.root, side.root), cb));
        }));
        t << "renameDir taken: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->renameDir(empty, "renamed.txt", side.sid(), side.root, cb);
        }));
        // Sub was moved into this folder above, so the target lies inside the folder being moved
        // and the move would close a circle.
        t << "moveDir into itself: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->moveDir(empty, sub, side.sid(), side.root, cb);
        }));
        // c.bin is already in the trash; the answer shows how each side treats an id that still
        // exists there.
        t << "deleteFile again: " + outcome(await<Nothing>([&](auto cb) {
            side.ri->deleteFile(side.s(cbin), side.s(side.safeId), side.type, side.s(side.root),
                side.s(side.trash), cb);
        }));
        // A refusal has to be answered exactly once too. The count goes into the transcript
        // because a second answer would otherwise go unnoticed.
        int calls = 0;
        const auto inbox = await<FilesafeObjectsTO>(
            [&](auto cb) {
                side.ri->createDir(
                    side.s(side.safeId), "INBOX", side.s(side.root), side.s(side.root), "x", cb);
            },
            &calls);
        t << QStringLiteral("createDir INBOX: %1 %2 calls=%3")
                 .arg(int(inbox.code))
                 .arg(inbox.message)
                 .arg(calls);
        return t;
    }

private slots:
    void initTestCase()
    {
        gatewayUp = gateway.startTrusted();
        QVERIFY(dir.isValid());
    }

    // The session object is shared by the whole process and outlives the single tests, so it is
    // torn down once at the end.
    void cleanupTestCase() { OrbSession::destroyInstance(); }

    // The fake answers the engine's calls as the facade does over the test gateway: the same
    // listing (order, paths, times, checksums), replies, errors and downloads.
    void answersLikeTheFacadeOverTheGateway()
    {
        if (!gatewayUp)
            QFAIL(qPrintable("the local test gateway is not running: " + gateway.errorText()));
        // The fractions matter: the listing shows whole seconds, and 23:59:59.999 has to be cut to
        // 23:59:59. Rounding would carry it into the next day.
        const QString dateA = "2024-03-05T10:11:12.345Z";
        const QString dateB = "2024-03-06T23:59:59.999Z";

        // the facade over the gateway
        const QJsonObject web = gateway.freshWebSession("alice");
        const QJsonObject safe = gateway.control("POST", "/safes",
            QJsonObject { { "name", "Team" }, { "type", "TEAM" },
                { "members", QJsonObject { { "alice", "ADMIN" } } } });
        Side real;
        real.safeId = safe.value("safeId").toInteger();
        real.root = safe.value("rootFolderId").toInteger();
        real.trash = safe.value("trashRootFolderId").toInteger();
        // The gateway takes paths with a leading slash and content as base64; the fake below gets
        // the same files without the slash. The listings of both are expected to show paths
        // without it.
        auto put = [&](const QString& path, const QByteArray& content, const QString& date) {
            gateway.control("POST", "/files",
                QJsonObject { { "safeId", real.safeId }, { "path", path },
                    { "contentBase64", QString::fromLatin1(content.toBase64()) },
                    { "uploadDate", date } });
        };
        put("/Docs/a.txt", "alpha", dateA);
        put("/Docs/Sub/b.txt", "bravo!", dateB);
        // The length is given explicitly because the content is three zero bytes, which a plain C
        // string would drop.
        put("/c.bin", QByteArray(3, '\0'), dateA);
        gateway.control(
            "POST", "/folders", QJsonObject { { "safeId", real.safeId }, { "path", "/Empty" } });
        FilesafeRI facade(gateway.threadSession(web));
        real.ri = &facade;
        QDir(dir.path()).mkpath("real");
        // Each run gets its own local folder, so files left by the first cannot hide an error in
        // the second.
        const QStringList expected = script(real, dir.filePath("real"));

        // the fake, answering from the event loop
        FakeFilesafe fake;
        // Keeps the milliseconds and reads the "Z" as UTC, so the fake starts from the same
        // instants as the gateway.
        const auto at
            = [](const QString& iso) { return QDateTime::fromString(iso, Qt::ISODateWithMs); };
        fake.putFile("Docs/a.txt", "alpha", at(dateA));
        fake.putFile("Docs/Sub/b.txt", "bravo!", at(dateB));
        fake.putFile("c.bin", QByteArray(3, '\0'), at(dateA));
        fake.makeFolders("Empty");
        Side mine;
        mine.ri = &fake;
        mine.safeId = fake.safe().safeId;
        mine.root = fake.safe().rootFolderId;
        mine.trash = fake.safe().trashRootFolderId;
        QDir(dir.path()).mkpath("fake");
        const QStringList actual = script(mine, dir.filePath("fake"));

        // Lines come before the count, so a failure names the first step that differs. A
        // transcript that is too short or too long is caught afterwards.
        for (int i = 0; i < qMin(expected.size(), actual.size()); ++i)
            QCOMPARE(actual.at(i), expected.at(i));
        QCOMPARE(actual.size(), expected.size());
        // a plausibility check of the transcript itself
        QVERIFY2(expected.first().contains("f Docs/Sub/b.txt size=6 mtime=2024-03-06 23:59:59"),
            qPrintable(expected.first()));
    }

    void deliveryModes_data()
    {
        // insideCall says whether the answer comes before the call returns, afterEvents whether it
        // has come after one pass of the event loop. The second counts from the start, so it is
        // true for immediate delivery as well.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("insideCall");
        QTest::addColumn<bool>("afterEvents");
        QTest::newRow("event loop") << int(FakeFilesafe::Delivery::EventLoop) << false << true;
        QTest::newRow("immediate") << int(FakeFilesafe::Delivery::Immediate) << true << true;
        QTest::newRow("held") << int(FakeFilesafe::Delivery::Held) << false << false;
    }

    void deliveryModes()
    {
        QFETCH(int, mode);
        QFETCH(bool, insideCall);
        QFETCH(bool, afterEvents);
        FakeFilesafe fake;
        fake.setDelivery(FakeFilesafe::Delivery(mode));
        const FakeFilesafe::Safe s = fake.safe();
        int calls = 0;
        fake.createDir(QString::number(s.safeId), "TEAM", QString::number(s.rootFolderId),
            QString::number(s.rootFolderId), "a",
            [&](const Result<FilesafeObjectsTO>&) { ++calls; });
        QCOMPARE(calls, insideCall ? 1 : 0);
        // not carried out before its answer
        QCOMPARE(fake.find("a") != nullptr, insideCall);
        QCoreApplication::processEvents();
        QCOMPARE(calls, afterEvents ? 1 : 0);
        // A held call survives the event loop and waits until the test releases it. Releasing it
        // runs the callback at once, without another pass of the loop.
        if (!afterEvents) {
            QCOMPARE(fake.pendingCount(), 1);
            QVERIFY(fake.releaseNext());
            QCOMPARE(calls, 1);
        }
        QVERIFY(fake.find("a"));
        QCOMPARE(fake.pendingCount(), 0);
    }

    // A result's callback that makes the next call never nests the next answer inside it.
    void queuedAnswersDoNotNest()
    {
        FakeFilesafe fake;
        const FakeFilesafe::Safe s = fake.safe();
        int depth = 0;
        int maxDepth = 0;
        int answers = 0;
        // The function captures itself by reference, so it has to be declared first and stay alive
        // while answers are still due.
        std::function<void()> next;
        next = [&]() {
            // The counter serves as the folder name, "0" to "49", so no call fails on a name that
            // is taken.
            fake.createDir(QString::number(s.safeId), "TEAM", QString::number(s.rootFolderId),
                QString::number(s.rootFolderId), QString::number(answers),
                [&](const Result<FilesafeObjectsTO>&) {
                    // If the next answer ran inside next(), it would raise depth to 2 before this
                    // callback lowers it again. That is what the maximum below would show.
                    ++depth;
                    maxDepth = qMax(maxDepth, depth);
                    // The 49th answer starts the 50th call and the 50th starts none, which ends
                    // the chain at exactly 50 folders.
                    if (++answers < 50)
                        next();
                    --depth;
                });
        };
        next();
        QTRY_COMPARE_WITH_TIMEOUT(answers, 50, 60000);
        QCOMPARE(maxDepth, 1);
        QCOMPARE(fake.folders().size(), 50);
    }

    void abortAnswersEveryPendingCall()
    {
        FakeFilesafe fake;
        fake.setDelivery(FakeFilesafe::Delivery::Held);
        fake.putFile("a.txt", "abc");
        const FakeFilesafe::Safe s = fake.safe();
        QList<Result<Nothing>> results;
        // Both calls name the same file. That works because held calls change nothing yet, so the
        // id can still be looked up for the second one.
        for (int i = 0; i < 2; ++i)
            fake.deleteFile(QString::number(fake.idOf("a.txt")), QString::number(s.safeId), "TEAM",
                QString::number(s.rootFolderId), QString::number(s.trashRootFolderId),
                [&](const Result<Nothing>& r) { results << r; });
        fake.abortRequests();
        QCOMPARE(results.size(), 2);
        for (const Result<Nothing>& r : results) {
            QCOMPARE(r.code, EC_ABORTED);
            QCOMPARE(r.message, QStringLiteral("Aborted by user."));
        }
        // nothing was carried out, and nothing is answered twice
        QVERIFY(fake.find("a.txt"));
        // The aborted calls have left the queue, so there is nothing to release that could answer
        // them again.
        QVERIFY(!fake.releaseNext());
        QCOMPARE(fake.records().last().code, int(EC_ABORTED));
    }

    void faults_data()
    {
        // An empty path fits any path, and a count of -1 never runs out. afterEffect makes the
        // call take effect first and then report failure.
        QTest::addColumn<QString>("faultPath");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("afterEffect");
        QTest::addColumn<QString>("outcomes"); // of three renames: a.txt, b.txt, a.txt
        QTest::addColumn<QStringList>("files");
        QTest::newRow("every call")
            << "" << -1 << false << "FFF" << QStringList { "a.txt", "b.txt" };
        // The fault is used up by the first rename, so b.txt and the repeated rename of a.txt go
        // through: F, O, O.
        QTest::newRow("first call")
            << "" << 1 << false << "FOO" << QStringList { "a2.txt", "b2.txt" };
        // The leading slash makes no difference to the match. The first rename fails without
        // effect, so the file is still a.txt at the third call and fails again: F, O, F.
        QTest::newRow("one path") << "/a.txt" << -1 << false << "FOF"
                                  << QStringList { "a.txt", "b2.txt" };
        // The first call reports failure although the file is already a2.txt. The third renames it
        // to the name it has and is expected to succeed, as a retry after a lost reply would.
        QTest::newRow("after the change")
            << "a.txt" << 1 << true << "FOO" << QStringList { "a2.txt", "b2.txt" };
    }

    void faults()
    {
        QFETCH(QString, faultPath);
        QFETCH(int, count);
        QFETCH(bool, afterEffect);
        QFETCH(QString, outcomes);
        QFETCH(QStringList, files);
        FakeFilesafe fake;
        // Each answer arrives inside its call, so the string of outcomes is complete when the loop
        // ends and no event loop is needed.
        fake.setDelivery(FakeFilesafe::Delivery::Immediate);
        fake.putFile("a.txt", "a");
        fake.putFile("b.txt", "b");
        const qint64 a = fake.idOf("a.txt");
        const qint64 b = fake.idOf("b.txt");
        FakeFilesafe::Fault fault;
        fault.call = FakeFilesafe::RenameFile;
        fault.path = faultPath;
        fault.code = EC_NETWORK;
        fault.count = count;
        fault.afterEffect = afterEffect;
        fake.addFault(fault);
        // another kind of call is not spoiled
        fake.failCall(FakeFilesafe::MoveFile, EC_SERVER);
        QString seen;
        const FakeFilesafe::Safe s = fake.safe();
        const SafeId sid(s.safeId, SafeType::Team);
        const QList<QPair<qint64, QString>> renames { { a, "a2.txt" }, { b, "b2.txt" },
            { a, "a2.txt" } };
        for (const auto& [id, name] : renames) {
            // The letter is added before the code is compared, since a failed QCOMPARE leaves the
            // callback at that point.
            fake.renameFile(id, name, sid, s.rootFolderId, [&](const Result<Nothing>& r) {
                seen += r ? QLatin1Char('O') : QLatin1Char('F');
                if (!r)
                    QCOMPARE(r.code, EC_NETWORK);
            });
        }
        QCOMPARE(seen, outcomes);
        QCOMPARE(fake.files().keys(), files);
    }

    void trashKeepsEveryVersion()
    {
        FakeFilesafe fake;
        fake.putFile("d/x.txt", "one");
        QVERIFY(fake.trashPath("d/x.txt"));
        fake.putFile("d/x.txt", "two");
        QVERIFY(fake.trashPath("d/x.txt"));
        // The folder is empty by now, so trashing it adds no file and the count below stays at
        // two.
        QVERIFY(fake.trashPath("d"));
        QCOMPARE(fake.files().size(), 0);
        const QMap<QString, QByteArray> trash = fake.trashFiles();
        // Files lie in the trash under their bare names, without the folder they came from. The
        // second x.txt gets a number instead of replacing the first.
        QCOMPARE(trash.value("x.txt"), QByteArray("one"));
        QCOMPARE(trash.value("x.txt (2)"), QByteArray("two"));
        QCOMPARE(trash.size(), 2);
        QVERIFY(fake.findInTrash("d"));
        // trashed objects are gone for the engine's calls
        const FakeFilesafe::Safe s = fake.safe();
        // The id is a real one, taken from the trash, yet the answer has to be the same as for an
        // id that does not exist.
        const auto r = await<long long>([&](auto cb) {
            fake.downloadFile(FileIdTO(SafeId(s.safeId, SafeType::Team), s.rootFolderId,
                                  fake.findInTrash("x.txt")->id),
                dir.filePath("x.txt"), 3, cb);
        });
        QCOMPARE(r.code, EC_SERVER_10904);
    }

    void safeWithoutTrashRefusesDeletes()
    {
        FakeFilesafe fake;
        // The last argument leaves the safe without a trash. Making it current directs putFile,
        // idOf and find below at this safe and no longer at the default one.
        const FakeFilesafe::Safe other = fake.addSafe(12, SafeType::Personal, false);
        fake.setCurrentSafe(12);
        fake.putFile("p.txt", "p");
        const auto r = await<Nothing>([&](auto cb) {
            fake.deleteFile(QString::number(fake.idOf("p.txt")), "12", "PRIVATE",
                QString::number(other.rootFolderId), "0", cb);
        });
        QCOMPARE(r.code, EC_SERVER_10909);
        // The code alone does not tell the reason, as a taken name gives the same one. The status
        // at the end of the message does.
        QVERIFY(r.message.endsWith(QString::number(FakeFilesafe::NO_TRASH)));
        QVERIFY(fake.find("p.txt"));
    }

    void namesTakenAndUnknownParents_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("parentKnown");
        // The status is the detailed reason and the code its coarser form; a caller sees the
        // status just as a number inside the message.
        QTest::addColumn<int>("status"); // of the server's refusal, 0: none
        QTest::addColumn<int>("code"); // as the file service reports it
        QTest::newRow("free") << "new" << true << 0 << int(EC_OK);
        QTest::newRow("taken by a file")
            << "a.txt" << true << FakeFilesafe::NAME_TAKEN << int(EC_SERVER_10909);
        QTest::newRow("taken by a folder")
            << "d" << true << FakeFilesafe::NAME_TAKEN << int(EC_SERVER_10909);
        QTest::newRow("parent id 0")
            << "new" << false << FakeFilesafe::NOT_FOUND << int(EC_SERVER_10904);
        QTest::newRow("invalid name") << ".." << true << FakeFilesafe::INVALID << int(EC_SERVER);
    }

    void namesTakenAndUnknownParents()
    {
        QFETCH(QString, name);
        QFETCH(bool, parentKnown);
        QFETCH(int, status);
        QFETCH(int, code);
        FakeFilesafe fake;
        fake.putFile("a.txt", "a");
        fake.makeFolders("d");
        const FakeFilesafe::Safe s = fake.safe();
        const auto r = await<FilesafeObjectsTO>([&](auto cb) {
            // An unknown parent is sent as an empty id, while the safe and its root stay valid.
            fake.createDir(QString::number(s.safeId), "TEAMSAFE", QString::number(s.rootFolderId),
                parentKnown ? QString::number(s.rootFolderId) : QString(), name, cb);
        });
        QCOMPARE(int(r.code), code);
        if (status)
            QCOMPARE(r.message,
                QStringLiteral("Unexpected status in decrypted response: %1").arg(status));
        // The folder d exists from the start, so a refusal leaves one folder and a successful
        // create makes two.
        QCOMPARE(fake.folders().size(), status ? 1 : 2);
    }

    void uploadOfAnUnreadableFileIsRefusedWithoutAnswer()
    {
        FakeFilesafe fake;
        const FakeFilesafe::Safe s = fake.safe();
        int calls = 0;
        // A return of false means that the callback will not be called. A caller that waited for
        // it here would wait forever, and the call is not counted either.
        QVERIFY(!fake.uploadFile(QString(), dir.filePath("no-such-file"),
            FolderId(SafeId(s.safeId, SafeType::Team), s.rootFolderId, s.rootFolderId),
            [&](const Result<FilesafeObjectsTO>&) { ++calls; }));
        QCoreApplication::processEvents();
        QCOMPARE(calls, 0);
        QCOMPARE(fake.callCount(FakeFilesafe::Upload), 0);
    }

    // What the server stores is what the file held when the upload was made; hooks let a test
    // change the disk in flight and tamper with the reply.
    void uploadHooks()
    {
        FakeFilesafe fake;
        const QString local = dir.filePath("u.txt");
        QVERIFY(writeFile(local, "before"));
        // Runs while the upload is being delivered, after the content was taken from the disk and
        // before the answer reaches the caller.
        fake.setOnDeliver([&](FakeFilesafe::Call call, const QString& path) {
            QCOMPARE(call, FakeFilesafe::Upload);
            QCOMPARE(path, QStringLiteral("u.txt"));
            writeFile(local, "edited during the upload");
        });
        // Changes the reply and not the stored file: "before" has 6 bytes, so the caller is told 7
        // while the fake still holds the 6.
        fake.setUploadReplyHook([](FilesafeObjectTO& o) { o.size += 1; });
        const FakeFilesafe::Safe s = fake.safe();
        const auto r = await<FilesafeObjectsTO>([&](auto cb) {
            QVERIFY(fake.uploadFile(QString(), local,
                FolderId(SafeId(s.safeId, SafeType::Team), s.rootFolderId, s.rootFolderId), cb));
        });
        QVERIFY(r);
        QCOMPARE(fake.files().value("u.txt"), QByteArray("before"));
        QCOMPARE(r.value.objects.value(0).size, qint64(7));
        QCOMPARE(readFile(local), QByteArray("edited during the upload"));
    }

    void listingHookAndRecords()
    {
        FakeFilesafe fake;
        fake.putFile("a/b.txt", "b");
        // Empties the reply although the safe holds a file. The call still counts as a success and
        // is recorded with code 0.
        fake.setListingHook([](FilesafeObjectsTO& list) { list.objects.clear(); });
        const FakeFilesafe::Safe s = fake.safe();
        const auto r = await<FilesafeObjectsTO>([&](auto cb) {
            fake.getFilesafeObjects(QString::number(s.safeId), "TEAM",
                QString::number(s.rootFolderId), QString::number(s.rootFolderId), cb);
        });
        QVERIFY(r);
        QCOMPARE(r.value.objects.size(), 0);
        QCOMPARE(fake.callCount(FakeFilesafe::List), 1);
        // The record names the listed folder by its path, and the root has an empty one.
        QCOMPARE(fake.records().first().path, QString());
        QCOMPARE(fake.records().first().code, 0);
    }
};

// A core application without a GUI is enough and gives the queued answers their event loop.
QTEST_GUILESS_MAIN(TestFakeFilesafe)
#include "tst_fakefilesafe.moc"
