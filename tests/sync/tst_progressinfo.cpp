/*
 * Checks how a progress record gets its counters from sync data. The tests build actions with
 * make, or a listing by hand, pass them to an update call and compare the record's public fields.
 * An update from actions sets the counters afresh, so one record can be updated before and again
 * after execution. Name lookup and clearing are checked apart from the counters.
 */
#include "sync/progressinfo.h"

#include "model/filesafeobjectsto.h"

#include <QtTest>

namespace {

// The kind, "f" or "d" in these tests, decides whether the action adds to fileCount or to
// dirCount.
SyncAction make(SyncAction::ActionType type, SyncAction::ActionStatus status, const char* kind)
{
    SyncAction a;
    a.setActionType(type);
    a.setStatus(status);
    a.setObjectType(QString::fromLatin1(kind));
    return a;
}

} // namespace

// The progress counters built from action lists and listings.
class TestProgressInfo : public QObject
{
    Q_OBJECT
private slots:
    void uploadsBeforeAndAfterExecution()
    {
        QList<SyncAction> plan;
        for (int i = 0; i < 3; ++i)
            plan << make(SyncAction::UploadFile, SyncAction::STATUS_TODO, "f");
        ProgressInfo info;
        info.updateFromSyncActionList(plan);
        QCOMPARE(info.maxProgressValue, 3);
        QCOMPARE(info.currentProgressValue, 0);
        // A pending action counts as an error until it has succeeded, so three planned uploads
        // start at 3 and one failure later leaves 1.
        QCOMPARE(info.errorCount, 3);
        plan[0].setExecuted(SyncAction::STATUS_OK);
        plan[1].setExecuted(SyncAction::STATUS_OK);
        plan[2].setExecuted(SyncAction::ERR_FILE_UPLOAD, QStringLiteral("failed"));
        info.updateFromSyncActionList(plan);
        QCOMPARE(info.maxProgressValue, 3);
        // A failed upload is a finished step too: two successes and one failure give 3 of 3.
        QCOMPARE(info.currentProgressValue, 3);
        QCOMPARE(info.errorCount, 1);
        QCOMPARE(info.fileCount, 3);
    }

    void stateOnlyEntriesAreNoSteps()
    {
        const QList<SyncAction> plan { make(SyncAction::NoAction, SyncAction::STATUS_OK, "f"),
            make(SyncAction::UpdateSyncState, SyncAction::STATUS_OK, "d"),
            make(SyncAction::NoAction, SyncAction::STATUS_OK, "d") };
        ProgressInfo info;
        // The stale 9 shows that an update overwrites the counter instead of adding to it.
        info.errorCount = 9;
        info.updateFromSyncActionList(plan);
        QCOMPARE(info.maxProgressValue, 0);
        QCOMPARE(info.currentProgressValue, 0);
        QCOMPARE(info.errorCount, 0);
        QCOMPARE(info.fileCount, 1);
        QCOMPARE(info.dirCount, 2);
    }

    void warningsAndPendingCountAsNotSuccessful()
    {
        ProgressInfo info;
        QList<SyncAction*> plan;
        SyncAction skipped = make(SyncAction::UploadFile, SyncAction::WARN_FILE_EMPTY, "f");
        SyncAction resolve = make(SyncAction::Resolve, SyncAction::ERR_OBJECT_TYPE_MISMATCH, "d");
        SyncAction warnStart = make(SyncAction::DownloadFile, SyncAction::WARN_START, "f");
        // The pointer overload has to pass over a null entry: four entries give a maximum of 3.
        plan << &skipped << &resolve << &warnStart << nullptr;
        info.updateFromSyncActionList(plan);
        QCOMPARE(info.maxProgressValue, 3);
        QCOMPARE(info.errorCount, 2);
    }

    void listingCounts()
    {
        FilesafeObjectsTO listing;
        for (const char* type : { "f", "f", "d" }) {
            FilesafeObjectTO o;
            o.type = QString::fromLatin1(type);
            listing.objects << o;
        }
        ProgressInfo info;
        info.updateFromFilesafeObjects(listing);
        QCOMPARE(info.maxProgressValue, 3);
        // A listing has no pending work, so both values equal its object count, 2 files + 1 folder
        // = 3.
        QCOMPARE(info.currentProgressValue, 3);
        QCOMPARE(info.fileCount, 2);
        QCOMPARE(info.dirCount, 1);
    }

    void activityNames()
    {
        QCOMPARE(ProgressInfo::activity2Name(ProgressInfo::Activity_Idle),
            QStringLiteral("Activity_Idle[0]"));
        QCOMPARE(ProgressInfo::activity2Name(ProgressInfo::Activity_ProcessSyncActions_Progress),
            QStringLiteral("Activity_ProcessSyncActions_Progress[41]"));
        // 7 has no enumerator here, so the lookup falls back to a fixed word and keeps the number.
        QCOMPARE(ProgressInfo::activity2Name(ProgressInfo::Activity(7)),
            QStringLiteral("UnknownEnumValue[7]"));
    }

    void clearResetsEverything()
    {
        ProgressInfo info;
        info.activity = ProgressInfo::Activity_Error_Canceled;
        info.currentActionType = 6;
        info.filesUploaded = 4;
        info.filesafeName = QStringLiteral("Team");
        info.currentAction.setStatus(SyncAction::ERR_GENERIC);
        ProgressInfo copy(info);
        info.clear();
        // The reset value is -1 because 0 is a real action type, NoAction.
        QCOMPARE(info.currentActionType, -1);
        QCOMPARE(info.activity, ProgressInfo::Activity_Idle);
        QCOMPARE(info.filesUploaded, 0);
        QVERIFY(info.filesafeName.isEmpty());
        QCOMPARE(info.currentAction.status(), SyncAction::STATUS_OK);
        QCOMPARE(copy.filesUploaded, 4);
        QCOMPARE(copy.currentAction.status(), SyncAction::ERR_GENERIC);
    }
};

QTEST_GUILESS_MAIN(TestProgressInfo)
#include "tst_progressinfo.moc"
