/*
 * Pins down the small value types of the model: safe types and folder ids, metadata, users, access
 * rights by role, sync history records and the step enumerations. The tests share no state and
 * need no set-up, so they can be read and changed one at a time. Where a rule has many cases, a
 * _data() method lists them as rows and the test of the same name checks one row per run.
 * Enumeration values travel through those rows as int and are cast back at the call.
 */
#include "model/folderid.h"
#include "model/safeaccessrights.h"
#include "model/safemetadata.h"
#include "model/safetype.h"
#include "model/syncactionenums.h"
#include "model/synchistory.h"
#include "model/synchistoryobject.h"
#include "model/user.h"

#include "modeltestsupport.h"

#include <QLocale>
#include <QMetaEnum>
#include <QtTest>

using Role = SafeAccessRights::UserRole;
using Op = SafeAccessRights::Operations;

// Several checks compare plain numbers instead of enumerator names. Renumbering an enumeration
// therefore breaks them even when the rest still compiles.
class TestSmallValues : public QObject
{
    Q_OBJECT

private slots:
    // Letter case does not matter, and both types have two spellings: "private" and "Personal"
    // give the personal type, "teamsafe" and "Team" the team type. Other texts, the empty one
    // included, give Unknown and no error.
    void safeTypeFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::newRow("private") << "private" << int(SafeType::Personal);
        QTest::newRow("Personal") << "Personal" << int(SafeType::Personal);
        QTest::newRow("PERSONAL") << "PERSONAL" << int(SafeType::Personal);
        QTest::newRow("teamsafe") << "teamsafe" << int(SafeType::Team);
        QTest::newRow("Team") << "Team" << int(SafeType::Team);
        QTest::newRow("INBOX") << "INBOX" << int(SafeType::Unknown);
        QTest::newRow("MAIL_IN") << "MAIL_IN" << int(SafeType::Unknown);
        QTest::newRow("empty") << "" << int(SafeType::Unknown);
    }

    void safeTypeFromText()
    {
        QFETCH(QString, text);
        QFETCH(int, type);
        QCOMPARE(int(safeTypeFromString(text)), type);
    }

    void safeTypeToText()
    {
        QCOMPARE(safeTypeToString(SafeType::Personal), QStringLiteral("PERSONAL"));
        QCOMPARE(safeTypeToString(SafeType::Team), QStringLiteral("TEAM"));
        QCOMPARE(safeTypeToString(SafeType::Unknown), QStringLiteral("UNKNOWN"));
        // 7 stands for a value outside the named types. It is written as "UNKNOWN", which reads
        // back as Unknown, so converting there and back does not keep the number.
        QCOMPARE(safeTypeToString(SafeType(7)), QStringLiteral("UNKNOWN"));
        QCOMPARE(safeTypeFromString(safeTypeToString(SafeType(7))), SafeType::Unknown);
    }

    // The ids are zero and the type is Unknown, so a default-constructed id cannot pass for one in
    // a personal or team safe.
    void newFolderIdIsOfUnknownKind()
    {
        const FolderId id;
        QCOMPARE(id.safeId().type(), SafeType::Unknown);
        QCOMPARE(id.safeId().id(), qint64(0));
        QCOMPARE(id.rootFolderId(), qint64(0));
        QCOMPARE(id.folderId(), qint64(0));
    }

    void metadataFromJson()
    {
        SafeMetadata metadata;
        // Loaded first so that the second load has something to replace: "old" must be gone
        // afterwards, since loading does not merge.
        QVERIFY(metadata.loadFromJsonObject(
            modeltest::obj(R"({"old":"gone"})")));
        QVERIFY(metadata.loadFromJsonObject(
            modeltest::obj(R"({"e":123456789,"a":"x","b":1.5,"c":true,"d":null})")));
        QVERIFY(!metadata.contains("old"));
        // The output is sorted by key, whatever the order in the JSON. Texts are kept, numbers get
        // six significant digits (123456789 becomes 1.23457e+08), and both true and null come out
        // as 0.
        QCOMPARE(metadata.toString(), QStringLiteral("a: x, b: 1.5, c: 0, d: 0, e: 1.23457e+08"));
        // The second argument is returned for a key that is not there.
        QCOMPARE(metadata.value("missing", "dflt"), QStringLiteral("dflt"));
        metadata.insert("a", "y");
        QCOMPARE(metadata.value("a"), QStringLiteral("y"));
        QCOMPARE(SafeMetadata().toString(), QString());
    }

    void userHoldsItsValues()
    {
        const User empty;
        QCOMPARE(empty.id(), qint64(0));
        QVERIFY(empty.lastLogin().isNull());
        const QDateTime login(QDate(2024, 1, 2), QTime(3, 4));
        // An id above 2^32 (4294967296) would lose its upper bits in a 32-bit field. It is read
        // from the copy, which covers the copying as well.
        const User user(5000000000LL, "alice", "PROD", login);
        const User copy = user;
        QCOMPARE(copy.id(), qint64(5000000000LL));
        QCOMPARE(copy.accountName(), QStringLiteral("alice"));
        QCOMPARE(copy.serverId(), QStringLiteral("PROD"));
        QCOMPARE(copy.lastLogin(), login);
    }

    // Besides the two enumerators that mark a missing or bad role, a number cast from outside the
    // enumeration must be refused.
    void roleValidity()
    {
        QVERIFY(SafeAccessRights::isValidRole(Role::PrivateOrMailInUser));
        QVERIFY(SafeAccessRights::isValidRole(Role::Administrator));
        QVERIFY(SafeAccessRights::isValidRole(Role::Updater));
        QVERIFY(!SafeAccessRights::isValidRole(Role::Undefined));
        QVERIFY(!SafeAccessRights::isValidRole(Role::Invalid));
        QVERIFY(!SafeAccessRights::isValidRole(Role(-2)));
    }

    // Picks the cells where roles differ or a wrong guess is easy. An archiver may generate a
    // password but not edit or delete one; a restricted viewer may open an address but not export,
    // which a plain viewer may. The undefined operation is refused even to an administrator.
    void rightsMatrix_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("archiver edit") << int(Op::EDIT_PASSWORD) << int(Role::Archiver) << false;
        QTest::newRow("archiver delete") << int(Op::DELETE_PASSWORD) << int(Role::Archiver) << false;
        QTest::newRow("archiver generate") << int(Op::GENERATE_NEW_PASSWORD) << int(Role::Archiver) << true;
        QTest::newRow("viewer export") << int(Op::EXPORT_PASSWORDS) << int(Role::Viewer) << true;
        QTest::newRow("restricted export") << int(Op::EXPORT_PASSWORDS) << int(Role::RestrictedViewer) << false;
        QTest::newRow("restricted open url") << int(Op::OPEN_URL) << int(Role::RestrictedViewer) << true;
        QTest::newRow("viewer add") << int(Op::ADD_PASSWORD) << int(Role::Viewer) << false;
        QTest::newRow("private open url") << int(Op::OPEN_URL) << int(Role::PrivateOrMailInUser) << true;
        QTest::newRow("admin undefined op") << int(Op::UNDEFINED) << int(Role::Administrator) << false;
        QTest::newRow("updater remove category") << int(Op::REMOVE_PASSWORD_CATEGORY) << int(Role::Updater) << true;
    }

    void rightsMatrix()
    {
        QFETCH(int, operation);
        QFETCH(int, role);
        QFETCH(bool, allowed);
        QCOMPARE(SafeAccessRights::isOperationAllowed(Op(operation), Role(role)), allowed);
    }

    // Gives the numbers directly, because the number is what the critical message has to show.
    void bogusRoleIsRefusedWithCriticalLine_data()
    {
        QTest::addColumn<int>("role");
        QTest::newRow("undefined") << 0;
        QTest::newRow("invalid") << 7;
        QTest::newRow("-2") << -2;
    }

    void bogusRoleIsRefusedWithCriticalLine()
    {
        QFETCH(int, role);
        // The message ends with the role's number, so the row with 7 expects "...user role is
        // bogus: 7". OPEN_URL is asked for because the restricted viewer, too, is allowed it; the
        // refusal can then only come from the role.
        QTest::ignoreMessage(QtCriticalMsg,
            qPrintable(QStringLiteral("SafeAccessRights::isOperationAllowed: not allowed as user role is bogus: %1").arg(role)));
        QVERIFY(!SafeAccessRights::isOperationAllowed(Op::OPEN_URL, Role(role)));
    }

    // Names are display names and need not match the enumerators: Archiver is shown as
    // "Archivist". Looking up a role by name is case-sensitive, so "viewer" gives Invalid, while
    // the empty name belongs to PrivateOrMailInUser.
    void roleNames()
    {
        QCOMPARE(SafeAccessRights::userRoleName(Role::Archiver), QStringLiteral("Archivist"));
        QCOMPARE(SafeAccessRights::userRoleName(Role::RestrictedViewer), QStringLiteral("Restricted Viewer"));
        QCOMPARE(SafeAccessRights::userRoleName(Role::Undefined), QString());
        QCOMPARE(SafeAccessRights::userRoleByName("Viewer"), Role::Viewer);
        QCOMPARE(SafeAccessRights::userRoleByName(""), Role::PrivateOrMailInUser);
        QCOMPARE(SafeAccessRights::userRoleByName("viewer"), Role::Invalid);
    }

    void roleNameFormOfRights()
    {
        // The empty name is the private-safe role's: everything is allowed.
        for (int op = int(Op::OPERATION_MIN); op <= int(Op::OPERATION_MAX); ++op)
            QVERIFY(SafeAccessRights::isOperationAllowed(Op(op), QString()));
        QVERIFY(!SafeAccessRights::isOperationAllowed(Op::ADD_PASSWORD, QStringLiteral("Viewer")));
        // A name that no role bears allows nothing.
        for (const char* name : {"Owner", "viewer", "Archiver"}) {
            // Needed on each pass, since one call covers one message. "Archiver" is among the
            // names because it is the enumerator's name, not the display name, and so must be
            // refused.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^SafeAccessRights::isOperationAllowed: no role is named"));
            QVERIFY(!SafeAccessRights::isOperationAllowed(Op::OPEN_URL, QString::fromLatin1(name)));
        }
    }

    // Eight threads ask for a role name at about the same time, and each must get the full text.
    void roleNamesAreFilledOnceAcrossThreads()
    {
        QList<QThread*> threads;
        // Counts failures atomically, because a failing QCOMPARE inside the lambda would only
        // return from the lambda and not end the test.
        QAtomicInt wrong;
        for (int i = 0; i < 8; ++i) {
            threads << QThread::create([&wrong] {
                if (SafeAccessRights::userRoleName(Role::Editor) != QLatin1String("Editor"))
                    wrong.ref();
            });
            threads.last()->start();
        }
        for (QThread* thread : threads) {
            // The wait comes before the delete, as a running QThread must not be destroyed, and
            // before the counter is read, so that no thread can still add to it. QThread::create()
            // leaves the deletion to the caller.
            thread->wait();
            delete thread;
        }
        QCOMPARE(wrong.loadRelaxed(), 0);
    }

    // A run is empty only while both its id and its state are at their defaults. An id of 5 alone,
    // a Running state with id 0, or the negative id -1 each make it non-empty.
    void historyRunEmptiness()
    {
        SyncHistory run;
        QVERIFY(run.isEmpty());
        run.setId(5);
        QVERIFY(!run.isEmpty());
        QVERIFY(!SyncHistory(0, SyncHistory::Running).isEmpty());
        QVERIFY(!SyncHistory(-1, SyncHistory::None).isEmpty());
        const QDateTime start(QDate(2024, 1, 1), QTime(1, 0));
        const SyncHistory full(7, start, start.addSecs(60), SyncHistory::Finished);
        QCOMPARE(full.end(), start.addSecs(60));
        // Fixes the number behind Finished, not just the name.
        QCOMPARE(int(full.state()), 3);
    }

    // State and action have different starting values, -1 and 0, and such a line has no text.
    void newHistoryLineIsUndefined()
    {
        const SyncHistoryObject line;
        QCOMPARE(int(line.state()), -1);
        QCOMPARE(int(line.action()), 0);
        QCOMPARE(line.toString(), QString());
    }

    void historyLineText_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("action");
        // Packs two things into one text: the first two characters are the sign and a space, and
        // the last letter says whether the local (L) or the remote (R) path is shown.
        QTest::addColumn<QString>("expected"); // sign and path, or empty
        QTest::newRow("dir create local") << "d" << int(SyncActionEnums::CreateLocalDir) << "+ |L";
        QTest::newRow("dir create remote")
            << "d" << int(SyncActionEnums::CreateRemoteDir) << "+ |R";
        QTest::newRow("dir delete local") << "d" << int(SyncActionEnums::DeleteLocalDir) << "- |L";
        QTest::newRow("dir delete remote")
            << "d" << int(SyncActionEnums::DeleteRemoteDir) << "- |R";
        QTest::newRow("file download") << "f" << int(SyncActionEnums::DownloadFile) << "+ |L";
        QTest::newRow("file upload") << "f" << int(SyncActionEnums::UploadFile) << "+ |R";
        QTest::newRow("file update remote")
            << "f" << int(SyncActionEnums::UpdateRemoteFile) << "+ |R";
        QTest::newRow("file delete local")
            << "f" << int(SyncActionEnums::DeleteLocalFile) << "- |L";
        QTest::newRow("file delete remote")
            << "f" << int(SyncActionEnums::DeleteRemoteFile) << "- |R";
        // From here on, the rows have no text: a local update, a file action on a directory, a
        // move, and a type that is empty or upper-case. Only "d" and "f" together with a fitting
        // action give a line.
        QTest::newRow("file update local") << "f" << int(SyncActionEnums::UpdateLocalFile) << "";
        QTest::newRow("dir download") << "d" << int(SyncActionEnums::DownloadFile) << "";
        QTest::newRow("file move") << "f" << int(SyncActionEnums::MoveRenameLocalFile) << "";
        QTest::newRow("empty type") << "" << int(SyncActionEnums::UploadFile) << "";
        QTest::newRow("upper-case type") << "F" << int(SyncActionEnums::UploadFile) << "";
    }

    void historyLineText()
    {
        QFETCH(QString, type);
        QFETCH(int, action);
        QFETCH(QString, expected);
        const QDateTime when(QDate(2024, 5, 6), QTime(7, 8));
        // The two paths differ, so a line that shows the wrong side fails.
        const SyncHistoryObject line(1, 2, "/Users/x/Safe/Docs/a.txt", "/Docs/a.txt", type,
            SyncActionEnums::STATUS_OK, SyncActionEnums::ActionType(action), when);
        if (expected.isEmpty()) {
            QCOMPARE(line.toString(), QString());
            return;
        }
        // Built with the system locale's short format, as the expected text has to follow the
        // machine the test runs on.
        const QString time = when.toString(QLocale::system().dateTimeFormat(QLocale::ShortFormat));
        const QString path = expected.endsWith('L') ? line.localDir() : line.remoteDir();
        // For "+ |L", left(2) gives "+ ", so the line reads "+ (time) /Users/x/Safe/Docs/a.txt".
        QCOMPARE(line.toString(), expected.left(2) + "(" + time + ") " + path);
    }

    // "Docs" occurs only in the remote path and "Users" only in the local one, so both are
    // searched. The empty text matches, which lets an empty search field hide nothing.
    void historySearchIsCaseSensitive()
    {
        const SyncHistoryObject line(1, 2, "/Users/x/Safe", "/Docs/a.txt", "f",
            SyncActionEnums::STATUS_OK, SyncActionEnums::UploadFile, QDateTime());
        QVERIFY(line.matchesSearchText("Docs"));
        QVERIFY(line.matchesSearchText("Users"));
        QVERIFY(!line.matchesSearchText("docs"));
        QVERIFY(line.matchesSearchText(""));
    }

    // Reads the enumerations through Qt's meta-object system, which fails if they are not
    // registered there. The key counts, 20 and 64, mean that adding a step or a status requires a
    // change here too.
    void syncStepEnumerationsAreRegistered()
    {
        const QMetaEnum types = QMetaEnum::fromType<SyncActionEnums::ActionType>();
        QCOMPARE(types.keyCount(), 20);
        QCOMPARE(types.keyToValue("MoveRenameLocalFile"), 18);
        QCOMPARE(QByteArray(types.valueToKey(-1)), QByteArray("ActionUndefined"));
        const QMetaEnum statuses = QMetaEnum::fromType<SyncActionEnums::ActionStatus>();
        QCOMPARE(statuses.keyToValue("ERR_GET_FILESFE_OBJECTS"), 910);
        QCOMPARE(statuses.keyToValue("WARN_FILE_TOO_BIG"), 44);
        QCOMPARE(QByteArray(statuses.valueToKey(999)), QByteArray("ERR_GENERIC"));
        QCOMPARE(statuses.keyCount(), 64);
        QCOMPARE(QMetaEnum::fromType<Role>().keyToValue("Archiver"), 5);
    }
};

QTEST_GUILESS_MAIN(TestSmallValues)
#include "tst_smallvalues.moc"
