#include "model/syncstate.h"
#include "sync/knowncontent.h"
#include "sync/moverename.h"
#include "sync/moverenameimplementation.h"

#include <QCryptographicHash>
#include <QtTest>

// File move detection on plans written as tables. A row lists actions as
// "<kind> <full path> <object id or -> <size> <checksum or ->", kinds DR (DeleteRemoteFile),
// UP (UploadFile), DL (DeleteLocalFile), DN (DownloadFile); the result lists moves as
// "MR|ML[!] <new path> <- <old path>" ("!" for an ambiguous match) and the other actions as
// "<kind> <full path>", sorted.
namespace {

const QMap<QString, SyncAction::ActionType>& kinds()
{
    static const QMap<QString, SyncAction::ActionType> map {
        { "DR", SyncAction::DeleteRemoteFile },
        { "UP", SyncAction::UploadFile },
        { "DL", SyncAction::DeleteLocalFile },
        { "DN", SyncAction::DownloadFile },
        { "MR", SyncAction::MoveRenameRemoteFile },
        { "ML", SyncAction::MoveRenameLocalFile },
        { "DD", SyncAction::DeleteRemoteDir },
        { "CD", SyncAction::CreateRemoteDir },
    };
    return map;
}

SyncAction makeAction(const QString& spec)
{
    const QStringList p = spec.split(QLatin1Char(' '));
    SyncAction a;
    a.setActionType(kinds().value(p.at(0)));
    a.setStatus(SyncAction::STATUS_TODO);
    const QString full = p.at(1);
    const qsizetype slash = full.lastIndexOf(QLatin1Char('/'));
    a.setName(slash < 0 ? full : full.mid(slash + 1));
    a.setPath(slash < 0 ? QString() : full.left(slash));
    a.setLocalDir(QStringLiteral("/nonexistent-sync-folder/"));
    if (p.at(2) != QLatin1String("-"))
        a.setObjectId(p.at(2));
    const qint64 size = p.at(3).toLongLong();
    a.setLocalSize(size);
    a.setRemoteSize(size);
    const QString sum = p.at(4) == QLatin1String("-") ? QString() : p.at(4);
    a.setLocalChecksum(sum);
    a.setRemoteChecksum(sum);
    return a;
}

QStringList describe(const QList<SyncAction>& actions)
{
    QStringList out;
    for (const SyncAction& a : actions) {
        const QString kind = kinds().key(a.actionType(), QStringLiteral("?"));
        if (a.actionType() == SyncAction::MoveRenameRemoteFile
            || a.actionType() == SyncAction::MoveRenameLocalFile)
            out << kind + (a.ambiguousMatch() ? "! " : " ") + a.fullPath() + " <- "
                    + a.oldFullPath();
        else
            out << kind + QLatin1Char(' ') + a.fullPath();
    }
    out.sort();
    return out;
}

// The time of the last sync in the stored records; a file written later has a later time.
const QDateTime SYNCED = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

QString sha256(const QByteArray& content)
{
    return QStringLiteral("sha256:")
        + QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

bool writeFile(const QString& path, const QByteArray& content, const QDateTime& mtime)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return false;
    f.close();
    return f.open(QIODevice::Append) && f.setFileTime(mtime, QFileDevice::FileModificationTime);
}

// A local change on a synced folder, as the plan and the stored records show it. Lines:
// "M <old> <new> <content>": moved, untouched; "E <old> <new> <old content> <new content>":
// moved and written to (later time); "N <new> <content>": a new file; "C <new> <content>": a
// new file with the time of the last sync (a copy that kept its time); "D <old> <content>": a
// deleted file; "DD <folder>", "CD <folder>": a folder deleted, created.
struct LocalChange
{
    QList<SyncAction> plan;
    QHash<QString, FsObject> stored;

    LocalChange(const QStringList& lines, const QString& localDir)
    {
        int id = 100;
        for (const QString& line : lines) {
            const QStringList p = line.split(QLatin1Char(' '));
            const QString& op = p.at(0);
            if (op == QLatin1String("DD") || op == QLatin1String("CD")) {
                SyncAction dir = makeAction(op + " " + p.at(1) + " - 0 -");
                dir.setObjectType(FsObject::directoryType);
                plan << dir;
                if (op == QLatin1String("DD"))
                    stored.insert(p.at(1), record(p.at(1), 0, QString(), FsObject::directoryType));
                continue;
            }
            const bool deleted = op == QLatin1String("D");
            const bool copied = op == QLatin1String("C");
            const bool created = copied || op == QLatin1String("N");
            if (!created) {
                const QByteArray old = p.at(deleted ? 2 : 3).toUtf8();
                plan << makeAction(QStringLiteral("DR %1 %2 %3 %4")
                                       .arg(p.at(1))
                                       .arg(++id)
                                       .arg(old.size())
                                       .arg(sha256(old)));
                stored.insert(
                    p.at(1), record(p.at(1), old.size(), sha256(old), FsObject::fileType));
            }
            if (!deleted) {
                const QString target = created ? p.at(1) : p.at(2);
                const QByteArray content
                    = p.at(op == QLatin1String("E") ? 4 : (created ? 2 : 3)).toUtf8();
                const QDateTime mtime
                    = op == QLatin1String("M") || copied ? SYNCED : SYNCED.addSecs(10);
                writeFile(localDir + target, content, mtime);
                SyncAction up
                    = makeAction(QStringLiteral("UP %1 - %2 -").arg(target).arg(content.size()));
                up.setLocalDir(localDir);
                up.setLocalMtime(mtime);
                up.setRemoteSize(-1);
                up.setRemoteChecksum(QString());
                plan << up;
            }
        }
    }

    static FsObject record(
        const QString& path, qint64 size, const QString& sum, const QString& type)
    {
        // Stored times come back from the database in local time.
        return FsObject(QStringLiteral("1"), path, size, SYNCED.toLocalTime(), SYNCED, "crud", type,
            sum, QStringLiteral("0"));
    }
};

QStringList checksumsOfMoves(const QList<SyncAction>& actions)
{
    QStringList out;
    for (const SyncAction& a : actions) {
        if (a.actionType() == SyncAction::MoveRenameRemoteFile)
            out << a.fullPath() + QLatin1Char('=') + a.localChecksum();
    }
    out.sort();
    return out;
}

} // namespace

class TestMoveRename : public QObject
{
    Q_OBJECT

private slots:
    void fileMoves_data()
    {
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("rename in place, local") << QStringList { "DR d/a.txt 7 5 sha256:aa",
            "UP d/b.txt - 5 sha256:aa" } << QStringList { "MR! d/b.txt <- d/a.txt" };
        QTest::newRow("move under the same name, local")
            << QStringList { "DR d/a.txt 7 5 sha256:aa", "UP e/a.txt - 5 sha256:aa" }
            << QStringList { "MR e/a.txt <- d/a.txt" };
        QTest::newRow("move under the same name, server")
            << QStringList { "DL d/a.txt 7 5 sha256:aa", "DN e/a.txt 7 5 sha256:aa" }
            << QStringList { "ML e/a.txt <- d/a.txt" };
        QTest::newRow("move plus rename stays") << QStringList { "DR d/a.txt 7 5 sha256:aa",
            "UP e/b.txt - 5 sha256:aa" } << QStringList { "DR d/a.txt", "UP e/b.txt" };
        QTest::newRow("other content")
            << QStringList { "DR d/a.txt 7 5 sha256:aa", "UP e/a.txt - 5 sha256:bb" }
            << QStringList { "DR d/a.txt", "UP e/a.txt" };
        QTest::newRow("other size")
            << QStringList { "DR d/a.txt 7 5 sha256:aa", "UP e/a.txt - 6 sha256:aa" }
            << QStringList { "DR d/a.txt", "UP e/a.txt" };
        // Nothing proves two files without checksums equal: the new file must be sent.
        QTest::newRow("no checksum is no match") << QStringList { "DR d/a.txt 7 5 -",
            "UP e/a.txt - 5 -" } << QStringList { "DR d/a.txt", "UP e/a.txt" };
        // Two objects without ids are not one object.
        QTest::newRow("empty object ids are no match") << QStringList { "DL d/a.txt - 5 sha256:aa",
            "DN e/a.txt - 5 sha256:bb" } << QStringList { "DL d/a.txt", "DN e/a.txt" };
        QTest::newRow("object id match without checksum") << QStringList {
            "DL d/a.txt 9 5 sha256:aa", "DN d/q.txt 9 5 sha256:bb", "DN d/r.txt 8 5 sha256:aa"
        } << QStringList { "DN d/r.txt", "ML! d/q.txt <- d/a.txt" };
        // A local file keeps the object id of its row when written to: the id pairs it with the
        // server object only when the file holds that object's content.
        QTest::newRow("local object id match with the server's content") << QStringList {
            "DR d/a.txt 9 5 sha256:aa", "UP d/q.txt 9 5 sha256:aa", "UP d/r.txt 8 5 sha256:aa"
        } << QStringList { "MR! d/q.txt <- d/a.txt", "UP d/r.txt" };
        QTest::newRow("local object id match with other content") << QStringList {
            "DR d/a.txt 9 5 sha256:aa", "UP d/q.txt 9 5 sha256:bb", "UP d/r.txt 8 5 sha256:aa"
        } << QStringList { "MR! d/r.txt <- d/a.txt", "UP d/q.txt" };
        QTest::newRow("local object id match without a server checksum")
            << QStringList { "DR d/a.txt 9 5 -", "UP d/q.txt 9 5 -" }
            << QStringList { "DR d/a.txt", "UP d/q.txt" };
        // Two new copies under the old name: the one whose folder ends like the old one.
        QTest::newRow("ambiguous same-name candidates")
            << QStringList { "DR a/docs/a.txt 7 5 sha256:aa", "UP b/docs/a.txt - 5 sha256:aa",
                   "UP b/misc/a.txt - 5 sha256:aa" }
            << QStringList { "MR! b/docs/a.txt <- a/docs/a.txt", "UP b/misc/a.txt" };
        // x/a.txt takes x/b.txt tentatively (no name match); y/b.txt then claims it for sure.
        // The tentative move must go: one target, one move.
        QTest::newRow("tentative pairing undone") << QStringList {
            "DL x/a.txt 1 5 sha256:aa", "DN x/b.txt 9 5 sha256:aa", "DL y/b.txt 2 5 sha256:aa"
        } << QStringList { "DL x/a.txt", "ML x/b.txt <- y/b.txt" };
        QTest::newRow("both directions")
            << QStringList { "DR d/a.txt 7 5 sha256:aa", "UP e/a.txt - 5 sha256:aa",
                   "DL f/c.txt 8 3 sha256:cc", "DN g/c.txt 8 3 sha256:cc" }
            << QStringList { "ML g/c.txt <- f/c.txt", "MR e/a.txt <- d/a.txt" };
        QTest::newRow("deletes only")
            << QStringList { "DR d/a.txt 7 5 sha256:aa", "DL d/b.txt 8 5 sha256:aa" }
            << QStringList { "DL d/b.txt", "DR d/a.txt" };
    }

    void fileMoves()
    {
        QFETCH(QStringList, plan);
        QFETCH(QStringList, expected);
        QList<SyncAction> actions;
        for (const QString& spec : plan)
            actions << makeAction(spec);
        MoveRename detection;
        const int moves = detection.processFileMoves(actions);
        QCOMPARE(describe(actions), expected);
        int counted = 0;
        QSet<QString> targets;
        for (const SyncAction& a : actions) {
            if (a.actionType() == SyncAction::MoveRenameRemoteFile
                || a.actionType() == SyncAction::MoveRenameLocalFile) {
                ++counted;
                QVERIFY2(!targets.contains(a.fullPath()), qPrintable(a.fullPath()));
                targets.insert(a.fullPath());
                QCOMPARE(a.status(), SyncAction::STATUS_TODO);
            }
        }
        QCOMPARE(moves, counted);
    }

    // A missing local checksum is computed from the file (with the remote checksum's
    // algorithm) and kept in the action.
    void computesLocalChecksum()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("e")));
        QFile f(dir.filePath("e/a.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello");
        f.close();
        const QString sum = QStringLiteral(
            "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
        SyncAction del = makeAction("DR d/a.txt 7 5 " + sum);
        SyncAction up = makeAction("UP e/a.txt - 5 -");
        up.setLocalDir(dir.path() + QLatin1Char('/'));
        QList<SyncAction> actions { del, up };
        MoveRename detection;
        // The pairing's line at the info level, whatever the debug switch.
        QTest::ignoreMessage(QtInfoMsg, "Found moved/renamed file: operation=remote size=5");
        QCOMPARE(detection.processFileMoves(actions), 1);
        QCOMPARE(actions.at(0).localChecksum(), sum);
        QCOMPARE(actions.at(0).objectId(), QStringLiteral("7"));
    }

    // 10,000 deletes beside 10,000 uploads of the same sizes under other names: every
    // pairing goes through the size index (a pairwise search would take minutes here).
    void manyMovesByIndex()
    {
        QList<SyncAction> actions;
        const int n = 10000;
        for (int i = 0; i < n; ++i) {
            const QString sum = QStringLiteral("sha256:%1").arg(i);
            actions << makeAction(
                QStringLiteral("DR old/f%1 %2 %3 %4").arg(i).arg(i + 1).arg(i).arg(sum));
            actions << makeAction(QStringLiteral("UP new/f%1 - %2 %3").arg(i).arg(i).arg(sum));
        }
        QElapsedTimer timer;
        timer.start();
        MoveRename detection;
        QCOMPARE(detection.processFileMoves(actions), n);
        QCOMPARE(actions.size(), qsizetype(n));
        qInfo("paired %d moves in %lld ms", n, static_cast<long long>(timer.elapsed()));
    }

    // A new local file is read, never known from the stored record of a deleted file of its
    // size and time at the place it seems to come from: such a record may describe other
    // content (look-alike files, copies that keep their times). With the stored records the
    // plan is the one that reading every file gives, and each move carries the checksum of the
    // file's own bytes.
    void storedRecordsGiveThePlanOfReading_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("expected");
        const QStringList renamed { "DD a", "CD z", "M a/one.txt z/one.txt one",
            "M a/two.txt z/two.txt two22", "M a/d/three.txt z/d/three.txt three33" };
        QTest::newRow("folder rename")
            << renamed
            << QStringList { "CD z", "DD a", "MR z/d/three.txt <- a/d/three.txt",
                   "MR z/one.txt <- a/one.txt", "MR z/two.txt <- a/two.txt" };
        QTest::newRow("one file written to, same size")
            << QStringList { "DD a", "CD z", "E a/one.txt z/one.txt one ONE",
                   "M a/two.txt z/two.txt two22" }
            << QStringList { "CD z", "DD a", "DR a/one.txt", "MR z/two.txt <- a/two.txt",
                   "UP z/one.txt" };
        QTest::newRow("one file written to, other size")
            << QStringList { "DD a", "CD z", "E a/one.txt z/one.txt one ONE!",
                   "M a/two.txt z/two.txt two22" }
            << QStringList { "CD z", "DD a", "DR a/one.txt", "MR z/two.txt <- a/two.txt",
                   "UP z/one.txt" };
        QTest::newRow("a file moved out of the renamed folder")
            << QStringList { "DD a", "CD z", "M a/one.txt b/one.txt one",
                   "M a/two.txt z/two.txt two22" }
            << QStringList { "CD z", "DD a", "MR b/one.txt <- a/one.txt",
                   "MR z/two.txt <- a/two.txt" };
        QTest::newRow("files of one size")
            << QStringList { "DD a", "CD z", "M a/x.txt z/x.txt xx", "M a/y.txt z/y.txt yy",
                   "D a/w.txt ww" }
            << QStringList { "CD z", "DD a", "DR a/w.txt", "MR z/x.txt <- a/x.txt",
                   "MR z/y.txt <- a/y.txt" };
        QTest::newRow("a new copy beside the moved file")
            << QStringList { "DD a", "CD z", "M a/one.txt z/one.txt one", "N c/one.txt one" }
            << QStringList { "CD z", "DD a", "MR! c/one.txt <- a/one.txt", "UP z/one.txt" };
        QTest::newRow("moved and renamed inside the renamed folder")
            << QStringList { "DD a", "CD z", "M a/one.txt z/uno.txt one" }
            << QStringList { "CD z", "DD a", "DR a/one.txt", "UP z/uno.txt" };
        QTest::newRow("folder moved under its name")
            << QStringList { "DD a/d", "CD b/d", "M a/d/one.txt b/d/one.txt one" }
            << QStringList { "CD b/d", "DD a/d", "MR b/d/one.txt <- a/d/one.txt" };
        // Look-alikes: both deleted files have the new file's size and time in their records,
        // and the one that is not the new file comes first in the plan.
        QTest::newRow("look-alike folder renamed, its sibling deleted")
            << QStringList { "DD a", "DD c", "CD b", "D a/f.txt XXXX", "M c/f.txt b/f.txt YYYY" }
            << QStringList { "CD b", "DD a", "DD c", "DR a/f.txt", "MR b/f.txt <- c/f.txt" };
        QTest::newRow("look-alike folder renamed, its sibling deleted, mirrored")
            << QStringList { "DD a", "DD c", "CD b", "D c/f.txt YYYY", "M a/f.txt b/f.txt XXXX" }
            << QStringList { "CD b", "DD a", "DD c", "DR c/f.txt", "MR b/f.txt <- a/f.txt" };
        // b/f.txt is a copy of a/f.txt (which stays) with its time, c/f.txt a deleted look-alike.
        QTest::newRow("copy of a look-alike folder, its sibling deleted")
            << QStringList { "DD c", "CD b", "C b/f.txt XXXX", "D c/f.txt YYYY" }
            << QStringList { "CD b", "DD c", "DR c/f.txt", "UP b/f.txt" };
    }

    void storedRecordsGiveThePlanOfReading()
    {
        QFETCH(QStringList, change);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const LocalChange bed(change, dir.path() + QLatin1Char('/'));
        const SyncState last { QHash<QString, FsObject>(bed.stored) };

        QList<SyncAction> read = bed.plan;
        MoveRename reading;
        const int readMoves = reading.processFileMoves(read);
        QList<SyncAction> known = bed.plan;
        MoveRename knowing;
        QCOMPARE(knowing.processFileMoves(known, &last), readMoves);
        QCOMPARE(describe(known), describe(read));
        QCOMPARE(describe(known), expected);
        QCOMPARE(checksumsOfMoves(known), checksumsOfMoves(read));
    }

    // Untouched files moved with their folder are read: the stored record of the path a file
    // left tells what was there, not what the file at the new path holds. Read from disk, they
    // move with the checksums of their bytes; with the files gone (reading gives nothing) none
    // moves, stored records or not.
    void movedFilesAreRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const LocalChange bed(
            { "DD a", "CD z", "M a/one.txt z/one.txt one", "M a/two.txt z/two.txt two22",
                "M a/x.txt z/x.txt xx", "M a/y.txt z/y.txt yy" },
            dir.path() + QLatin1Char('/'));
        const SyncState last { QHash<QString, FsObject>(bed.stored) };
        QList<SyncAction> actions = bed.plan;
        QCOMPARE(MoveRename().processFileMoves(actions, &last), 4);
        QCOMPARE(checksumsOfMoves(actions),
            QStringList({ "z/one.txt=" + sha256("one"), "z/two.txt=" + sha256("two22"),
                "z/x.txt=" + sha256("xx"), "z/y.txt=" + sha256("yy") }));

        QVERIFY(dir.remove());
        QList<SyncAction> gone = bed.plan;
        QCOMPARE(MoveRename().processFileMoves(gone, &last), 0);
        QList<SyncAction> unknown = bed.plan;
        QCOMPARE(MoveRename().processFileMoves(unknown), 0);
    }

    // A local file deleted because the server moved it, untouched since the last sync, is
    // known by its stored record too.
    void deletedLocalFileIsNotRead()
    {
        const QString sum = sha256("one");
        SyncAction del = makeAction("DL a/one.txt 7 3 -");
        del.setLocalMtime(SYNCED);
        const SyncAction down = makeAction("DN z/one.txt 9 3 " + sum);
        const SyncState last { QHash<QString, FsObject> {
            { "a/one.txt", LocalChange::record("a/one.txt", 3, sum, FsObject::fileType) } } };
        QList<SyncAction> actions { del, down };
        MoveRename detection;
        QCOMPARE(detection.processFileMoves(actions, &last), 1);
        QCOMPARE(describe(actions), QStringList { "ML z/one.txt <- a/one.txt" });

        // Touched since (another time): it would have to be read, and cannot be.
        del.setLocalMtime(SYNCED.addSecs(1));
        QList<SyncAction> touched { del, down };
        QCOMPARE(MoveRename().processFileMoves(touched, &last), 0);
    }

    // Only a stored checksum in the form a computed one has stands for the file's content.
    void computedForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<bool>("computed");
        QTest::newRow("sha256") << sha256("one") << "sha256" << true;
        QTest::newRow("md5") << "md5:" + QString(32, 'a') << "md5" << true;
        QTest::newRow("other algorithm") << sha256("one") << "sha1" << false;
        QTest::newRow("upper case") << sha256("one").toUpper() << "sha256" << false;
        QTest::newRow("upper-case digits") << "sha256:" + QString(64, 'A') << "sha256" << false;
        QTest::newRow("short") << "sha256:abc"
                               << "sha256" << false;
        QTest::newRow("unknown algorithm") << "crc:00"
                                           << "crc" << false;
        QTest::newRow("empty") << ""
                               << "sha256" << false;
    }

    void computedForm()
    {
        QFETCH(QString, text);
        QFETCH(QString, algorithm);
        QFETCH(bool, computed);
        QCOMPARE(KnownContent::isComputedForm(text, algorithm), computed);
    }

    void tieBreak_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("old");
        QTest::addColumn<bool>("better");
        QTest::newRow("other ends like old") << "b/misc"
                                             << "b/docs"
                                             << "a/docs" << true;
        QTest::newRow("chosen ends like old") << "b/docs"
                                              << "b/misc"
                                              << "a/docs" << false;
        QTest::newRow("undecided") << "e"
                                   << "f"
                                   << "d" << false;
        QTest::newRow("chosen at top") << ""
                                       << "x/d"
                                       << "a/d" << true;
        QTest::newRow("other empty") << "x"
                                     << ""
                                     << "x" << false;
    }

    void tieBreak()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, other);
        QFETCH(QString, old);
        QFETCH(bool, better);
        QCOMPARE(MoveRenameImplementation::otherPathIsBetter(chosen, other, old), better);
    }
};

QTEST_GUILESS_MAIN(TestMoveRename)
#include "tst_moverename.moc"
