/*
 * Checks the action record that a sync plan is made of: its texts, path building, ids, field
 * sharing, counters and sort order. Most tests build actions with act, which splits a full path
 * into name and folder, and read the result back through the record's getters. The order tests
 * compare lists through describe, because equality of actions looks at the path alone and would
 * not notice a wrong type. The last test sends a list from a worker thread to the main thread
 * through a queued signal.
 */
#include "synctestsupport.h"

#include "sync/syncaction.h"
#include "sync/syncactionfactory.h"
#include "sync/syncactionlistutil.h"
#include "sync/synchronizedfile.h"

#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <limits>

namespace {

// Builds a pending action from one path string. "docs/x/a.txt" gives the name "a.txt" and the path
// "docs/x".
SyncAction act(SyncAction::ActionType type, const QString& fullPath)
{
    SyncAction a;
    const int slash = fullPath.lastIndexOf(QLatin1Char('/'));
    // Without a slash the index is -1, so mid(0) takes the whole string as the name and the path
    // stays empty.
    a.setName(fullPath.mid(slash + 1));
    a.setPath(slash < 0 ? QString() : fullPath.left(slash));
    a.setActionType(type);
    a.setStatus(SyncAction::STATUS_TODO);
    return a;
}

// Turns a list into lines of type number and full path, such as "4 a/b", so that two orders can be
// compared and a mismatch can be read in the test output.
QStringList describe(const QList<SyncAction>& list)
{
    QStringList out;
    for (const SyncAction& a : list)
        out << QStringLiteral("%1 %2").arg(int(a.actionType())).arg(a.fullPath());
    return out;
}

} // namespace

// Moved to a worker thread by the last test, so that its signal has to cross a thread boundary.
// Q_OBJECT in a source file is what makes the moc include at the end necessary.
class Emitter : public QObject
{
    Q_OBJECT
signals:
    void actions(QList<SyncAction> list);
};

// The action record: names and texts, paths, ids, flags, the execution order and its use as a
// value across threads.
class TestSyncAction : public QObject
{
    Q_OBJECT
private slots:
    // The type is passed as a plain int so that rows can hold numbers without an enumerator, such
    // as 42. The key form gives the enumerator's name with its number, the other form the text for
    // display.
    void actionNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("keyForm");
        QTest::addColumn<QString>("name");
        QTest::newRow("download key") << 6 << true << "DownloadFile[6]";
        QTest::newRow("download") << 6 << false << "Download";
        QTest::newRow("update remote") << 9 << false << "Upload";
        QTest::newRow("state only") << 2 << false << "-";
        // Type 7 has a key but no display text of its own: the key form still gives its name,
        // while the display form calls it invalid.
        QTest::newRow("update local") << 7 << false << "Invalid [7]";
        QTest::newRow("update local key") << 7 << true << "UpdateLocalFile[7]";
        QTest::newRow("unknown key") << 42 << true << "UnknownEnumValue[42]";
        QTest::newRow("backup") << 14 << false << "Backup then download";
        QTest::newRow("undefined") << -1 << false << "Undefined";
    }
    void actionNames()
    {
        QFETCH(int, type);
        QFETCH(bool, keyForm);
        QFETCH(QString, name);
        QCOMPARE(SyncAction::action2Name(SyncAction::ActionType(type), keyForm), name);
    }

    // Three texts are expected for one status: a short name, the key with its number and a full
    // sentence. Display texts are compared literally, so a change of wording has to be made here
    // as well.
    void statusTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("desc");
        QTest::newRow("ok") << 1 << "Ok"
                            << "STATUS_OK[1]"
                            << "Synchronization of this file or folder was successful.";
        // A status without a sentence of its own falls back to the generic one with its code, as
        // the rows for 12, 20 and 100 show. The short name is then still chosen, "Warning" for 20
        // and "Error" for 12 and 100.
        QTest::newRow("to be removed") << 12 << "Error"
                                       << "STATUS_TO_BE_REMOVED[12]"
                                       << "Unexpected error [code: 12]";
        QTest::newRow("warn start") << 20 << "Warning"
                                    << "WARN_START[20]"
                                    << "Unexpected error [code: 20]";
        QTest::newRow("err start") << 100 << "Error"
                                   << "ERR_START[100]"
                                   << "Unexpected error [code: 100]";
        QTest::newRow("move dir") << 311 << "Error"
                                  << "ERR_MOVE_RENAME_DIR[311]"
                                  << "Failed to move the folder.";
        // The limit is part of the expected sentence, so changing the maximum size breaks this
        // row, just as the 128 characters do in the next one.
        QTest::newRow("too big") << 44 << "Skipped"
                                 << "WARN_FILE_TOO_BIG[44]"
                                 << "File is too big to synchronize. Maximum size is 2048 MB.";
        QTest::newRow("file name long") << 130 << "Name too long"
                                        << "ERR_FILE_NAME_TOO_LONG[130]"
                                        << "The file name is too long. Maximum length is 128 "
                                           "characters.";
        QTest::newRow("undefined") << -1 << "Undefined"
                                   << "STATUS_UNDEFINED[-1]"
                                   << "The syncronization status of this file or folder is "
                                      "undefined.";
        QTest::newRow("move denied") << 506 << "Failed"
                                     << "ERR_REMOTE_MOVE_DENIED[506]"
                                     << "A folder or file of a safe on your computer has been "
                                        "renamed or moved.\nPlease undo the changes or restore "
                                        "the original state of the safe from a backup.";
    }
    void statusTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(QString, desc);
        const auto s = SyncAction::ActionStatus(status);
        QCOMPARE(SyncAction::status2Name(s, false), name);
        QCOMPARE(SyncAction::status2Name(s, true), key);
        QCOMPARE(SyncAction::status2Desc(s), desc);
    }

    void everyStatusHasNameAndDescription()
    {
        const QMetaEnum meta = QMetaEnum::fromType<SyncAction::ActionStatus>();
        // The two fixed counts make a new status fail here until the test is adapted. The text map
        // is expected to hold four entries fewer than the enum has keys.
        QCOMPARE(meta.keyCount(), 64);
        QCOMPARE(SyncAction::string2Status().size(), 60);
        // The loop goes by key index and not by value, because the status numbers have gaps, for
        // example between 44 and 100.
        for (int i = 0; i < meta.keyCount(); ++i) {
            const auto s = SyncAction::ActionStatus(meta.value(i));
            QVERIFY(!SyncAction::status2Name(s, false).isEmpty());
            QVERIFY(!SyncAction::status2Desc(s).isEmpty());
        }
        // The link is expected as a placeholder still to be replaced, not as a finished address. A
        // status without a help page gives an empty string.
        QCOMPARE(SyncAction::status2Url(SyncAction::WARN_PATH_TOO_LONG),
            QStringLiteral("${URL_FILE_NOT_SYNCING}"));
        QCOMPARE(SyncAction::status2Url(SyncAction::ERR_QUOTA_EXCEEDED),
            QStringLiteral("${URL_QUOTA_EXCEEDED}"));
        QVERIFY(SyncAction::status2Url(SyncAction::ERR_GENERIC).isEmpty());
    }

    // The full path is relative to the safe's local folder; the remote one also has the remote
    // base in front. For "/Base/sub/", "docs" and "a.txt" they are "docs/a.txt" and
    // "Base/sub/docs/a.txt", without the base's leading slash.
    void paths_data()
    {
        QTest::addColumn<QString>("remoteDir");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("remoteFull");
        QTest::addColumn<QString>("display");
        QTest::newRow("top level, whole safe") << "/"
                                               << ""
                                               << "a.txt"
                                               << "a.txt"
                                               << "a.txt"
                                               << "Team: a.txt";
        QTest::newRow("sub folder") << "/"
                                    << "docs/x"
                                    << "a.txt"
                                    << "docs/x/a.txt"
                                    << "docs/x/a.txt"
                                    << "Team: docs/x/a.txt";
        QTest::newRow("remote base") << "/Base/sub/"
                                     << "docs"
                                     << "a.txt"
                                     << "docs/a.txt"
                                     << "Base/sub/docs/a.txt"
                                     << "Team: Base/sub/docs/a.txt";
        // With nothing to show after the safe's name, the display path also drops the colon.
        QTest::newRow("all empty") << ""
                                   << ""
                                   << ""
                                   << "."
                                   << ""
                                   << "Team";
    }
    void paths()
    {
        QFETCH(QString, remoteDir);
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, full);
        QFETCH(QString, remoteFull);
        QFETCH(QString, display);
        SyncAction a;
        a.setSafeName(QStringLiteral("Team"));
        a.setRemoteDir(remoteDir);
        // The local folder ends in a slash here and has none in sharedFieldsAreCopiedOnWrite; both
        // forms have to give exactly one separator before the relative path.
        a.setLocalDir(QStringLiteral("/home/me/Team/"));
        a.setPath(path);
        a.setName(name);
        if (!name.isEmpty())
            QCOMPARE(a.fullPath(), full);
        QCOMPARE(a.remoteFullPath(), remoteFull);
        QCOMPARE(a.displayPath(), display);
        if (!name.isEmpty())
            QCOMPARE(a.localFullPath(), QStringLiteral("/home/me/Team/") + full);
    }

    // Temporary ids are negative and count down while real ids start at 10000 or above and count
    // up, so the two ranges cannot meet.
    void idsCountUpAndTemporaryIdsCountDown()
    {
        SyncAction a;
        SyncAction b;
        QVERIFY(a.tempId() < 0);
        // This holds because b is constructed directly after a; another action created in between
        // would take the next number.
        QCOMPARE(b.tempId(), a.tempId() - 1);
        const int first = SyncAction::getNextId();
        QVERIFY(first >= 10000);
        QCOMPARE(SyncAction::getNextId(), first + 1);
        QCOMPARE(a.status(), SyncAction::STATUS_UNDEFINED);
        a.setId(5);
        a.clear();
        // A cleared action is not the same as a new one: its status is STATUS_OK, where
        // construction leaves STATUS_UNDEFINED.
        QCOMPARE(a.status(), SyncAction::STATUS_OK);
        QCOMPARE(a.id(), 0);
        // Clearing draws a fresh temporary id. Since a was created first, its old id was above
        // b's, and the new one lies below it.
        QVERIFY(a.tempId() < b.tempId());
    }

    void copiesAreCountedAndIndependent()
    {
        // The count is compared with its value at the start, so actions alive elsewhere in the
        // process do not matter.
        const int before = SyncAction::instanceCount();
        {
            // The inner block ends the life of both actions before the last check, which would
            // otherwise still see two more.
            SyncAction a = act(SyncAction::UploadFile, QStringLiteral("a"));
            SyncAction b(a);
            QCOMPARE(SyncAction::instanceCount(), before + 2);
            b.addReason(QStringLiteral("(D) x"));
            QVERIFY(a.reasons().isEmpty());
            // A copy keeps the temporary id of its source, unlike a newly constructed action.
            QCOMPARE(b.tempId(), a.tempId());
        }
        QCOMPARE(SyncAction::instanceCount(), before);
    }

    // The safe's fields are shared by the actions of a run, the move and outcome fields made on
    // first write: a write to one action never shows in another, whatever they share.
    void sharedFieldsAreCopiedOnWrite()
    {
        SyncSetting first;
        first.setLocalDir(QStringLiteral("/home/u/Safe"), true);
        first.setSafeId(QStringLiteral("7"));
        first.setSafeName(QStringLiteral("Safe"));
        first.setSafeType(QStringLiteral("PRIV"));
        first.setRemoteDir(QStringLiteral("/"));
        SyncAction a = act(SyncAction::UploadFile, QStringLiteral("dir/a.txt"));
        SyncAction b = act(SyncAction::UploadFile, QStringLiteral("dir/b.txt"));
        a.setFromSyncSetting(first);
        b.setFromSyncSetting(first);
        // Copied after the setting was applied, so that it starts out with the same safe fields as
        // its source. The writes below then go to b and to the copy, and a has to stay as it was.
        SyncAction copy(a);

        b.setSafeName(QStringLiteral("Other"));
        copy.setLocalDir(QStringLiteral("/elsewhere"));
        // The first write to a move field, which a does not have yet; a must still report an empty
        // old path afterwards.
        copy.setOldPath(QStringLiteral("old"));
        copy.setExecuted(SyncAction::ERR_FILE_UPLOAD, QStringLiteral("boom"), QStringLiteral("d"));
        QCOMPARE(a.safeName(), QStringLiteral("Safe"));
        QCOMPARE(a.localDir(), QStringLiteral("/home/u/Safe"));
        QCOMPARE(a.localFullPath(), QStringLiteral("/home/u/Safe/dir/a.txt"));
        QCOMPARE(b.safeName(), QStringLiteral("Other"));
        // Writing the safe's name in b must leave the other fields of that group intact, so its
        // local folder is still the one from the setting.
        QCOMPARE(b.localDir(), QStringLiteral("/home/u/Safe"));
        QCOMPARE(copy.localFullPath(), QStringLiteral("/elsewhere/dir/a.txt"));
        QCOMPARE(copy.safeName(), QStringLiteral("Safe"));
        QVERIFY(a.oldPath().isEmpty());
        QVERIFY(a.execErrorMsg().isEmpty());
        QVERIFY(!a.executedAt().isValid());
        QCOMPARE(copy.oldPath(), QStringLiteral("old"));
        QCOMPARE(copy.execErrorMsg(), QStringLiteral("boom"));

        // Another safe's setting gives its own fields; clear() drops them all.
        SyncSetting second = first;
        // The second setting differs from the first in the name alone, so reusing fields cached
        // for the first one would show up as "Safe" in c.
        second.setSafeName(QStringLiteral("Team"));
        SyncAction c = act(SyncAction::UploadFile, QStringLiteral("c.txt"));
        c.setFromSyncSetting(second);
        QCOMPARE(c.safeName(), QStringLiteral("Team"));
        QCOMPARE(a.safeName(), QStringLiteral("Safe"));
        copy.clear();
        QVERIFY(copy.localDir().isEmpty());
        QVERIFY(copy.oldPath().isEmpty());
        QVERIFY(copy.details().isEmpty());
    }

    void executedKeepsEarlierMessage()
    {
        SyncAction a;
        // Set beforehand so that the later check proves that recording a result takes the request
        // mark away.
        a.setRequested(true);
        a.setExecuted(SyncAction::ERR_FILE_UPLOAD, QStringLiteral("boom"), QStringLiteral("p"));
        // A result without a message leaves the earlier message and details in place. Success
        // therefore has to be read from the status, as execOk does, and not from an empty message.
        a.setExecuted(SyncAction::STATUS_OK);
        QVERIFY(a.executed());
        QVERIFY(!a.requested());
        QCOMPARE(a.execErrorMsg(), QStringLiteral("boom"));
        QCOMPARE(a.details(), QStringLiteral("p"));
        QVERIFY(a.execOk());
    }

    void sizeDifferenceAndCounters()
    {
        SyncAction up = act(SyncAction::UpdateRemoteFile, QStringLiteral("a"));
        up.setLocalSize(10);
        up.setRemoteSize(50);
        // The difference is new size minus old size on the server: 10 - 50 = -40, so the update
        // frees 40 bytes.
        QCOMPARE(up.getRemoteSizeDifference(), qint64(-40));
        SyncAction down = act(SyncAction::DownloadFile, QStringLiteral("b"));
        down.setRemoteSize(50);
        // A download changes nothing on the server, so its remote size of 50 must not enter the
        // result.
        QCOMPARE(down.getRemoteSizeDifference(), qint64(0));

        // The two failed uploads have the same status and differ in their message alone. One error
        // is expected for both, so the text decides whether a failure counts as final or as work
        // still to do.
        SyncAction throttled = act(SyncAction::UploadFile, QStringLiteral("c"));
        throttled.setExecuted(SyncAction::ERR_FILE_UPLOAD, QStringLiteral("server code:429"));
        SyncAction failed = act(SyncAction::UploadFile, QStringLiteral("d"));
        failed.setExecuted(SyncAction::ERR_FILE_UPLOAD, QStringLiteral("code:500"));
        SyncAction warned = act(SyncAction::UploadFile, QStringLiteral("e"));
        warned.setStatus(SyncAction::WARN_FILE_EMPTY);
        const QList<SyncAction> list { up, down, throttled, failed, warned };
        // The five actions are spread over the three counters: 1 error + 1 warning + 3 to do = 5.
        QCOMPARE(SyncActionListUtil::countActionStatusError(list), 1);
        QCOMPARE(SyncActionListUtil::countActionStatusWarn(list), 1);
        QCOMPARE(SyncActionListUtil::countActionsToDo(list), 3);
    }

    // Goes through the type numbers from -1 to 18. Downloads (6 and 14) count as remote as well,
    // so the flag does not mean that the server's content changes.
    void remoteActionTable()
    {
        const QList<int> remote { 5, 6, 8, 9, 11, 13, 14, 15, 17 };
        for (int t = -1; t <= 18; ++t) {
            // Type 7 logs a critical message, which is why it is left out of the loop and checked
            // below with that message announced.
            if (t == 7)
                continue;
            QCOMPARE(act(SyncAction::ActionType(t), "a").isRemoteAction(), remote.contains(t));
        }
        // An impossible type is reported and answered false; the process goes on.
        QTest::ignoreMessage(
            QtCriticalMsg, "SyncAction::isRemoteAction: Unexpected ActionType: UpdateLocalFile[7]");
        QVERIFY(!act(SyncAction::UpdateLocalFile, "a").isRemoteAction());
    }

    // An action that reaches the check without a decided type is turned into a conflict with an
    // internal error, so it is not carried out as if nothing were wrong.
    void undecidedActionBecomesInternalError()
    {
        SyncAction a;
        a.setName(QStringLiteral("a.txt"));
        a.checkActionSet(SynchronizedFile());
        QCOMPARE(a.actionType(), SyncAction::Resolve);
        QCOMPARE(a.status(), SyncAction::ERR_INTERNAL);
    }

    void moveActionCarriesTheVanishedSide()
    {
        SyncAction base = act(SyncAction::UploadFile, QStringLiteral("new/a.txt"));
        base.setRemoteChecksum(QStringLiteral("sha256:aa"));
        // The new action takes size, object id, old name and old folder from the arguments. The
        // base's remote checksum becomes its local checksum, and "old" and "b.txt" are joined to
        // "old/b.txt".
        const SyncAction m
            = SyncAction::createMoveRenameAction(base, SyncAction::MoveRenameRemoteFile, 12,
                QStringLiteral("77"), QStringLiteral("b.txt"), QStringLiteral("old"));
        QCOMPARE(m.objectId(), QStringLiteral("77"));
        QCOMPARE(m.localChecksum(), QStringLiteral("sha256:aa"));
        QCOMPARE(m.oldFullPath(), QStringLiteral("old/b.txt"));
        QCOMPARE(m.localSize(), qint64(12));
        QCOMPARE(m.actionType(), SyncAction::MoveRenameRemoteFile);
    }

    void factoryMarksAbsentSidesWithSizeMinusOne()
    {
        const FsObject remote(QStringLiteral("9"), QStringLiteral("d/a.txt"), 7, QDateTime(),
            SyncTest::at(SyncTest::T), QStringLiteral("r"), QStringLiteral("f"),
            QStringLiteral("sha256:x"), QString());
        // The two empty objects stand for sides that do not exist; the remote object is the one
        // that supplies size 7 and id "9".
        SynchronizedFile views(FsObject(), FsObject(), remote, QStringLiteral("d/a.txt"));
        SyncAction a;
        SyncActionFactory::initializeSyncAction(a, QStringLiteral("a.txt"), QStringLiteral("d"),
            SyncTest::setting(QStringLiteral("/tmp/none")), views);
        // Size -1 keeps an absent file apart from an empty one, whose size is 0.
        QCOMPARE(a.localSize(), qint64(-1));
        QCOMPARE(a.remoteSize(), qint64(7));
        QCOMPARE(a.objectId(), QStringLiteral("9"));
        // The factory gives out a real id, from the same range that getNextId uses.
        QVERIFY(a.id() >= 10000);
        QCOMPARE(a.safeName(), QStringLiteral("Team"));
    }

    void executionOrder()
    {
        using A = SyncAction;
        // The list is deliberately out of order and holds nested folders and one path with two
        // types, so both the rank of the types and the order within a type are tested.
        QList<SyncAction> list { act(A::UpdateRemoteFile, "u2"), act(A::UploadFile, "u1"),
            act(A::BackupDownloadFile, "b"), act(A::DeleteRemoteDir, "x"),
            act(A::DeleteLocalDir, "a"), act(A::DeleteLocalDir, "a/b"),
            act(A::DeleteLocalDir, "a/b/c"), act(A::DownloadFile, "p"),
            act(A::DeleteRemoteFile, "p"), act(A::DeleteLocalFile, "q"),
            act(A::MoveRenameLocalFile, "m4"), act(A::MoveRenameRemoteFile, "m3"),
            act(A::MoveRenameLocalDir, "m2"), act(A::MoveRenameRemoteDir, "m1"),
            act(A::CreateRemoteDir, "c/d"), act(A::CreateLocalDir, "a/b/c"),
            act(A::CreateLocalDir, "a"), act(A::CreateLocalDir, "a/b"), act(A::Resolve, "r"),
            act(A::RemoveSyncState, "s2"), act(A::UpdateSyncState, "s1"), act(A::NoAction, "n"),
            act(A::ActionUndefined, "z") };
        std::sort(list.begin(), list.end());
        // The rank does not follow the type numbers: moves (15 to 18) come before file deletions
        // (10, 11), and those before downloads (6). Folders are created parent first, "a" before
        // "a/b", but deleted deepest first, "a/b/c" before "a", so that a folder's children are
        // handled before the folder itself.
        const QStringList expected { "-1 z", "0 n", "1 s1", "2 s2", "3 r", "4 a", "4 a/b",
            "4 a/b/c", "5 c/d", "15 m1", "16 m2", "17 m3", "18 m4", "10 q", "11 p", "6 p",
            "12 a/b/c", "12 a/b", "12 a", "13 x", "14 b", "8 u1", "9 u2" };
        QCOMPARE(describe(list), expected);
        // Code-unit order: upper-case before lower-case.
        QVERIFY(act(A::UploadFile, "B.txt") < act(A::UploadFile, "a.txt"));
    }

    // std::sort has undefined behaviour if the comparison is not a strict weak ordering, so the
    // rules are checked directly on pairs and triples, for known and unknown types.
    void orderIsAStrictWeakOrdering()
    {
        using A = SyncAction;
        QList<SyncAction> pool;
        const QStringList paths { "a", "a/b", "B", "a/b/c", "z" };
        for (int t = -1; t <= 18; ++t) {
            for (const QString& p : paths)
                pool << act(A::ActionType(t), p);
        }
        // Two type numbers without an enumerator, to see that unknown types are also ordered
        // consistently among themselves.
        pool << act(A::ActionType(42), "a") << act(A::ActionType(43), "b");
        // Values of a damaged stored record: below and far beyond the table, the extremes.
        for (const int t :
            { -2, -990, -1000, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() }) {
            for (const QString& p : paths)
                pool << act(A::ActionType(t), p);
        }
        // Irreflexive, asymmetric, transitive, and incomparability transitive.
        const int n = int(pool.size());
        for (int i = 0; i < n; ++i) {
            QVERIFY(!(pool[i] < pool[i]));
            for (int j = 0; j < n; ++j) {
                if (pool[i] < pool[j])
                    QVERIFY(!(pool[j] < pool[i]));
                // Steps of 7 keep the triple loop short: with 127 actions, k takes 19 values,
                // which makes 306,451 triples instead of about two million.
                for (int k = 0; k < n; k += 7) {
                    if (pool[i] < pool[j] && pool[j] < pool[k])
                        QVERIFY(pool[i] < pool[k]);
                    // Two actions are equivalent to the sort if neither comes before the other.
                    // This relation has to carry over from i and j to k as well.
                    const bool eqIJ = !(pool[i] < pool[j]) && !(pool[j] < pool[i]);
                    const bool eqJK = !(pool[j] < pool[k]) && !(pool[k] < pool[j]);
                    if (eqIJ && eqJK)
                        QVERIFY(!(pool[i] < pool[k]) && !(pool[k] < pool[i]));
                }
            }
        }
        QList<SyncAction> sorted = pool;
        std::sort(sorted.begin(), sorted.end());
        const QStringList reference = describe(sorted);
        // The fixed seed repeats the same shuffles on each run, so a failure can be reproduced.
        QRandomGenerator random(20240601);
        for (int round = 0; round < 50; ++round) {
            QList<SyncAction> shuffled = pool;
            std::shuffle(shuffled.begin(), shuffled.end(), random);
            std::sort(shuffled.begin(), shuffled.end());
            // std::sort does not keep the order of equivalent elements. The same result from 50
            // shuffles therefore also shows that actions differing in type or path are not left
            // tied.
            QCOMPARE(describe(shuffled), reference);
        }
    }

    // Equality ignores the type and is case-sensitive. It does not match the sort order: two
    // actions on one path are equal here, yet the order can still put one before the other.
    void equalityIsByFullPath()
    {
        QVERIFY(act(SyncAction::UploadFile, "a/b") == act(SyncAction::DeleteLocalDir, "a/b"));
        QVERIFY(act(SyncAction::UploadFile, "a/b") != act(SyncAction::UploadFile, "a/B"));
    }

    void listsTravelThroughQueuedSignals()
    {
        // A lookup by name succeeds only for a registered type, and a queued connection needs the
        // type's metadata to copy its arguments.
        QVERIFY(QMetaType::fromName("SyncAction").isValid());
        QVERIFY(QMetaType::fromName("ProgressInfo").isValid());
        QThread thread;
        Emitter emitter;
        emitter.moveToThread(&thread);
        QList<SyncAction> received;
        QObject receiver;
        // The receiver lives in the main thread, so the lambda runs there and received is not
        // written by the worker.
        connect(
            &emitter, &Emitter::actions, &receiver,
            [&](QList<SyncAction> list) { received = list; }, Qt::QueuedConnection);
        thread.start();
        SyncAction a = act(SyncAction::UploadFile, QStringLiteral("x/y"));
        a.addReason(QStringLiteral("(D) r"));
        // The emitter belongs to the worker, so this call is queued and the signal is emitted
        // there. The lambda refers to a, which has to stay alive until it has run.
        QMetaObject::invokeMethod(&emitter, [&]() { emit emitter.actions({ a }); });
        // Waiting this way also runs the main thread's event loop, without which the queued signal
        // would not be delivered.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 60000);
        QCOMPARE(received.first().fullPath(), QStringLiteral("x/y"));
        QCOMPARE(received.first().reasons(), QStringLiteral("(D) r"));
        // The worker has to be stopped and waited for before the QThread object goes out of scope,
        // since destroying it while it runs aborts the program.
        thread.quit();
        thread.wait();
    }
};

QTEST_GUILESS_MAIN(TestSyncAction)
#include "tst_syncaction.moc"
