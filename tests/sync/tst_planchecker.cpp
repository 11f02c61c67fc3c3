#include "sync/planchecker.h"

#include <QtTest>

// The checks of a finished plan: uploads into folders the plan deletes and the running total
// of the safe's quota. A plan is written as "<kind> <full path> <local size> <remote size>",
// kinds CR (CreateRemoteDir), UP (UploadFile), UR (UpdateRemoteFile), DN (DownloadFile),
// DD (DeleteLocalDir); the result lists "<full path> <status>" of every action, in plan order.
namespace {

const QString ROOT = QStringLiteral("/sync/root");

const QMap<QString, SyncAction::ActionType>& kinds()
{
    static const QMap<QString, SyncAction::ActionType> map {
        { "CR", SyncAction::CreateRemoteDir },
        { "UP", SyncAction::UploadFile },
        { "UR", SyncAction::UpdateRemoteFile },
        { "DN", SyncAction::DownloadFile },
        { "DD", SyncAction::DeleteLocalDir },
    };
    return map;
}

QList<SyncAction> makePlan(const QStringList& specs)
{
    QList<SyncAction> plan;
    for (const QString& spec : specs) {
        const QStringList p = spec.split(QLatin1Char(' '));
        SyncAction a;
        a.setActionType(kinds().value(p.at(0)));
        a.setStatus(SyncAction::STATUS_TODO);
        const QString full = p.at(1);
        const qsizetype slash = full.lastIndexOf(QLatin1Char('/'));
        a.setName(slash < 0 ? full : full.mid(slash + 1));
        a.setPath(slash < 0 ? QString() : full.left(slash));
        a.setLocalDir(ROOT);
        // Sizes given explicitly: no file on disk is read.
        a.setLocalSize(p.value(2, QStringLiteral("0")).toLongLong());
        a.setRemoteSize(p.value(3, QStringLiteral("0")).toLongLong());
        plan << a;
    }
    return plan;
}

QStringList statuses(const QList<SyncAction>& plan)
{
    QStringList out;
    for (const SyncAction& a : plan)
        out << a.fullPath() + QLatin1Char(' ') + QString::number(int(a.status()));
    return out;
}

// The local full paths of the plan's folder deletes, as the analysis collects them.
QSet<QString> deletedFolders(const QList<SyncAction>& plan)
{
    QSet<QString> out;
    for (const SyncAction& a : plan) {
        if (a.actionType() == SyncAction::DeleteLocalDir)
            out.insert(a.localFullPath());
    }
    return out;
}

} // namespace

class TestPlanChecker : public QObject
{
    Q_OBJECT

private slots:
    void uploadsToDeletedFolders_data()
    {
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("expected");

        const int todo = SyncAction::STATUS_TODO;
        const int missing = SyncAction::ERR_PARENT_DIR_MISSING;
        const auto st = [](const char* path, int status) {
            return QString::fromUtf8(path) + QLatin1Char(' ') + QString::number(status);
        };

        QTest::newRow("no folder deleted") << QStringList { "UP a/x.txt 5",
            "CR a/sub" } << QStringList { st("a/x.txt", todo), st("a/sub", todo) };
        QTest::newRow("into the deleted folder itself")
            << QStringList { "DD a", "UP a/x.txt 5", "UR a/y.txt 5 3", "CR a/sub" }
            << QStringList { st("a", todo), st("a/x.txt", missing), st("a/y.txt", missing),
                   st("a/sub", missing) };
        QTest::newRow("two levels below") << QStringList { "DD a",
            "UP a/b/c/x.txt 5" } << QStringList { st("a", todo), st("a/b/c/x.txt", missing) };
        QTest::newRow("sibling whose name begins with the deleted one")
            << QStringList { "DD a", "UP ab/x.txt 5", "UP a.old/x.txt 5", "UP x.txt 5" }
            << QStringList { st("a", todo), st("ab/x.txt", todo), st("a.old/x.txt", todo),
                   st("x.txt", todo) };
        QTest::newRow("the deleted folder's parent and downloads stay")
            << QStringList { "DD a/b", "UP a/x.txt 5", "DN a/b/y.txt 0 5", "UP a/b/z.txt 5" }
            << QStringList { st("a/b", todo), st("a/x.txt", todo), st("a/b/y.txt", todo),
                   st("a/b/z.txt", missing) };
        QTest::newRow("case differs") << QStringList { "DD A", "UP a/x.txt 5" }
                                      << QStringList { st("A", todo), st("a/x.txt", todo) };
    }

    void uploadsToDeletedFolders()
    {
        QFETCH(QStringList, plan);
        QFETCH(QStringList, expected);
        QList<SyncAction> actions = makePlan(plan);
        PlanChecker::failUploadsToDeletedFolders(actions, deletedFolders(actions));
        QCOMPARE(statuses(actions), expected);
    }

    // A deleted folder given with a trailing slash, or the sync root itself.
    void uploadsToDeletedFoldersPathForms()
    {
        QList<SyncAction> actions = makePlan({ "UP a/x.txt 5", "UP b/y.txt 5" });
        PlanChecker::failUploadsToDeletedFolders(actions, { ROOT + "/a/" });
        QCOMPARE(statuses(actions),
            (QStringList {
                QStringLiteral("a/x.txt %1").arg(int(SyncAction::ERR_PARENT_DIR_MISSING)),
                QStringLiteral("b/y.txt %1").arg(int(SyncAction::STATUS_TODO)) }));
    }

    void quota_data()
    {
        QTest::addColumn<qint64>("quota");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("refused"); // full paths with ERR_QUOTA_EXCEEDED
        QTest::addColumn<qint64>("running");

        // 100 bytes free: 60 fits, 50 does not (110), a later 30 still fits (90).
        QTest::newRow("a refused upload keeps its room for later ones")
            << qint64(1000) << qint64(900)
            << QStringList { "UP a.bin 60", "UP b.bin 50", "UP c.bin 30" }
            << QStringList { "b.bin" } << qint64(90);
        // 10 bytes free: the shrinking update (40 -> 10) frees 30, so the 35 fits afterwards.
        QTest::newRow("a shrinking update makes room for a later upload")
            << qint64(1000) << qint64(990) << QStringList { "UR s.bin 10 40", "UP n.bin 35" }
            << QStringList {} << qint64(5);
        // The room freed (30) plus the free 10 is less than 45.
        QTest::newRow("a shrinking update that does not make enough room")
            << qint64(1000) << qint64(990) << QStringList { "UR s.bin 10 40", "UP n.bin 45" }
            << QStringList { "n.bin" } << qint64(-30);
        // Growth counts only the part above the remote size: 25 -> 40 takes 15 of the 20.
        QTest::newRow("growing updates count their growth")
            << qint64(1000) << qint64(980)
            << QStringList { "UR g.bin 40 25", "UP n.bin 6", "UP m.bin 5" }
            << QStringList { "n.bin" } << qint64(20);
        // Downloads and folder creates take nothing from the quota.
        QTest::newRow("downloads are free")
            << qint64(100) << qint64(100) << QStringList { "DN d.bin 0 500", "CR f", "UP e.bin 0" }
            << QStringList {} << qint64(0);
        QTest::newRow("an upload exactly filling the quota")
            << qint64(100) << qint64(40) << QStringList { "UP a.bin 60", "UP b.bin 1" }
            << QStringList { "b.bin" } << qint64(60);
        QTest::newRow("negative quota is not checked")
            << qint64(-1) << qint64(0) << QStringList { "UP a.bin 60" } << QStringList {}
            << qint64(0);
    }

    void quota()
    {
        QFETCH(qint64, quota);
        QFETCH(qint64, used);
        QFETCH(QStringList, plan);
        QFETCH(QStringList, refused);
        QFETCH(qint64, running);
        FilesafeTO safe;
        safe.storageQuota = quota;
        safe.storageUsed = used;
        QList<SyncAction> actions = makePlan(plan);
        QCOMPARE(PlanChecker::checkSafeQuota(actions, safe), running);
        QStringList seen;
        for (const SyncAction& a : actions) {
            if (a.status() == SyncAction::ERR_QUOTA_EXCEEDED) {
                seen << a.fullPath();
                QVERIFY(a.executed());
                QCOMPARE(a.execErrorMsg(), QStringLiteral("Storage quota exceeded."));
                QCOMPARE(a.details(), a.fullPath());
            } else {
                QCOMPARE(a.status(), SyncAction::STATUS_TODO);
            }
        }
        QCOMPARE(seen, refused);
    }

    // An action already in error takes no room, and the check leaves its status alone.
    void quotaSkipsFailedActions()
    {
        FilesafeTO safe;
        safe.storageQuota = 100;
        safe.storageUsed = 50;
        QList<SyncAction> actions = makePlan({ "UP a/x.bin 40", "UP b.bin 40" });
        actions[0].setStatus(SyncAction::ERR_PARENT_DIR_MISSING);
        QCOMPARE(PlanChecker::checkSafeQuota(actions, safe), qint64(40));
        QCOMPARE(actions.at(0).status(), SyncAction::ERR_PARENT_DIR_MISSING);
        QCOMPARE(actions.at(1).status(), SyncAction::STATUS_TODO);
    }
};

QTEST_GUILESS_MAIN(TestPlanChecker)
#include "tst_planchecker.moc"
