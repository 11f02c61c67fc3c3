#include "sync/moverename.h"
#include "sync/moverenameimplementation.h"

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
