/*
 * Checks that the transfer objects for safes, file ids, files, folders and upload details turn
 * JSON into typed values and back, and that a failed read reports an exact error text. Several
 * tests come in pairs, where a _data slot fills a table and the slot of the same name runs once
 * per row, fetching the columns by name. In those tables an empty error string stands for success,
 * so it also decides the expected return value. Two builders give complete valid objects, and
 * small helpers derive altered copies, so a row can differ from valid input in a single member.
 */
#include "model/fileidto.h"
#include "model/fileto.h"
#include "model/fileuploaddetailsto.h"
#include "model/folderato.h"
#include "model/safesto.h"
#include "model/safeto.h"

#include "modeltestsupport.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

using modeltest::obj;

namespace {

// The values are picked to exercise conversions: rootFolderId 12.9 has to read as 12, and the type
// text TEAMSAFE has to read as the Team type. safeReads() compares against these values and a full
// toString() text, so a change here must be carried over there.
QJsonObject goodSafe()
{
    return obj(R"({"safeId":{"id":17,"type":"TEAMSAFE"},"name":"Team","rootFolderId":12.9,
                   "trashRootFolderId":13,"active":true,"metadata":{"a":"x","b":1.5},
                   "memberRole":"Viewer","storageQuota":{"safeStorageQuota":1000,"safeStorageQuotaUsed":10}})");
}

// Holds exactly the six keys that folderReads_data() removes one at a time, with a group whose
// type T differs from the group seeded in folderReads().
QJsonObject goodFolder()
{
    return obj(R"({"folderId":41,"name":"New","parentPath":"/Docs","rootFolderId":7,"parentFolderId":40,
                   "metadataGroups":[{"type":"T","metadata":{"k":1}}]})");
}

// The object is taken by value, so the removal works on a copy and the caller's object keeps the
// key.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// insert() overwrites an existing key, so a wrong-typed value can replace a good one without
// removing it first.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

} // namespace

// Every test builds its own objects and the class has no fields, so the slots do not depend on the
// order in which they run.
class TestNewApiTransfer : public QObject
{
    Q_OBJECT

private slots:
    // The error text tells an unusable outer member from a bad inner one: a numeric safeId fails
    // as 'safeId', while a wrong id inside a proper object fails as 'safeId.id'.
    void safeReads_data()
    {
        // Values are streamed into a row in the order the columns are added here, and the column
        // types must match those named in QFETCH.
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << goodSafe() << QString();
        QTest::newRow("safeId missing") << without(goodSafe(), "safeId") << "Missing or invalid 'safeId'";
        QTest::newRow("safeId a number") << with(goodSafe(), "safeId", 5) << "Missing or invalid 'safeId'";
        // A numeric string is refused as a safe id, unlike in fileReads_data(), where the file id
        // "42" is accepted as text.
        QTest::newRow("id a string") << with(goodSafe(), "safeId", obj(R"({"id":"17","type":"TEAM"})"))
                                     << "Missing or invalid 'safeId.id'";
        QTest::newRow("type missing") << with(goodSafe(), "safeId", obj(R"({"id":17})"))
                                      << "Missing or invalid 'safeId.type'";
        QTest::newRow("name missing") << without(goodSafe(), "name") << "Missing or invalid 'name'";
        QTest::newRow("name a number") << with(goodSafe(), "name", 1) << "Missing or invalid 'name'";
        QTest::newRow("root missing") << without(goodSafe(), "rootFolderId")
                                      << "Missing or invalid 'rootFolderId'";
        QTest::newRow("root a string") << with(goodSafe(), "rootFolderId", "12")
                                       << "Missing or invalid 'rootFolderId'";
        QTest::newRow("role missing") << without(goodSafe(), "memberRole") << "Missing or invalid 'memberRole'";
        QTest::newRow("quota missing") << without(goodSafe(), "storageQuota")
                                       << "Missing or invalid 'storageQuota'";
        QTest::newRow("quota a number") << with(goodSafe(), "storageQuota", 3)
                                        << "Missing or invalid 'storageQuota'";
    }

    void safeReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        SafeTO safe;
        const bool ok = safe.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        // Compared on success as well, so a good read must leave the message empty.
        QCOMPARE(safe.errorMsg(), error);
        // The checks below hold the values of goodSafe(), the only success row; a further success
        // row with other values would fail on them.
        if (!ok)
            return;
        QCOMPARE(safe.safeId.id(), qint64(17));
        QCOMPARE(safe.safeId.type(), SafeType::Team);
        QCOMPARE(safe.name, QStringLiteral("Team"));
        QCOMPARE(safe.rootFolderId, qint64(12));
        QCOMPARE(safe.trashRootFolderId, qint64(13));
        QVERIFY(safe.active);
        QCOMPARE(safe.memberRole, QStringLiteral("Viewer"));
        QCOMPARE(safe.quota.safeStorageQuota(), qint64(1000));
        QCOMPARE(safe.quota.safeStorageQuotaUsed(), qint64(10));
        // The type prints as TEAM although the input said TEAMSAFE, so the text comes from the
        // parsed type and not from the original string.
        QCOMPARE(safe.toString(),
            QStringLiteral("SafeId: 17 (TEAM), Name: Team, RootFolderId: 12, TrashRootFolderId: 13, "
                           "Active: true, Metadata: a: x, b: 1.5, MemberRole: Viewer, "
                           "SafeStorageQuota: 1000, SafeStorageQuotaUsed: 10"));
        // Writing and reading again proves that the output, including the type text it writes, is
        // accepted as input.
        SafeTO again;
        QVERIFY(again.loadFromJsonObject(safe.toJsonObject()));
        QCOMPARE(again.toString(), safe.toString());
    }

    // A failed read is not rolled back: name and safeId are already set when the missing
    // memberRole stops it. Callers have to look at the return value before using the fields.
    void safeFailedReadKeepsWhatWasRead()
    {
        SafeTO safe;
        QVERIFY(!safe.loadFromJsonObject(without(goodSafe(), "memberRole")));
        QCOMPARE(safe.name, QStringLiteral("Team"));
        QCOMPARE(safe.safeId.id(), qint64(17));
        QCOMPARE(safe.memberRole, QString());
    }

    void safeOptionalMembersDefault()
    {
        QJsonObject json = goodSafe();
        json.remove("trashRootFolderId");
        json.remove("active");
        json.remove("metadata");
        // The quota object itself is required, but its two numbers are not: an empty object reads
        // as zeros and logs one info message for each number.
        json.insert("storageQuota", QJsonObject());
        // An unrecognised type text is no error; it reads as Unknown.
        json.insert("safeId", obj(R"({"id":17,"type":"INBOX"})"));
        // Expected messages must be registered before the read that logs them, and the test fails
        // if one of them never arrives.
        QTest::ignoreMessage(QtInfoMsg, "Missing or invalid 'storageQuotaObj.safeStorageQuota'");
        QTest::ignoreMessage(QtInfoMsg, "Missing or invalid 'storageQuotaObj.safeStorageQuotaUsed'");
        SafeTO safe;
        QVERIFY(safe.loadFromJsonObject(json));
        QCOMPARE(safe.trashRootFolderId, qint64(0));
        QVERIFY(!safe.active);
        QCOMPARE(safe.metadata.toString(), QString());
        QCOMPARE(safe.quota.safeStorageQuota(), qint64(0));
        QCOMPARE(safe.safeId.type(), SafeType::Unknown);
    }

    // Truncation toward zero shows in -3.7, which must give -3 where rounding down would give -4.
    // The value 2^53+1 has no exact double, so a detour through double would turn 9007199254740993
    // into 9007199254740992.
    void safeIdsTruncateTowardZeroAndKeep64Bits_data()
    {
        // The number is kept as raw text so that it reaches the JSON parser digit by digit,
        // without first becoming a C++ double.
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("12.9") << QByteArray("12.9") << qint64(12);
        QTest::newRow("-3.7") << QByteArray("-3.7") << qint64(-3);
        QTest::newRow("2^53+1") << QByteArray("9007199254740993") << qint64(9007199254740993LL);
        QTest::newRow("int64 max") << QByteArray("9223372036854775807")
                                   << std::numeric_limits<qint64>::max();
    }

    void safeIdsTruncateTowardZeroAndKeep64Bits()
    {
        QFETCH(QByteArray, number);
        QFETCH(qint64, expected);
        // The same digits go into the safe id, the root folder id and the quota, so one row covers
        // all three reading paths.
        const QByteArray body = R"({"safeId":{"id":)" + number + R"(,"type":"TEAM"},"name":"n","rootFolderId":)"
                                + number + R"(,"memberRole":"r","storageQuota":{"safeStorageQuota":)"
                                + number + R"(,"safeStorageQuotaUsed":1}})";
        SafeTO safe;
        QVERIFY(safe.loadFromJsonObject(QJsonDocument::fromJson(body).object()));
        QCOMPARE(safe.safeId.id(), expected);
        QCOMPARE(safe.rootFolderId, expected);
        QCOMPARE(safe.quota.safeStorageQuota(), expected);
    }

    // The count column is the number of safes held after the read, on failure too.
    void safeListReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("count");
        QTest::newRow("empty data") << obj(R"({"data":[]})") << QString() << 0;
        QTest::newRow("two") << QJsonObject{{"data", QJsonArray{goodSafe(), goodSafe()}}} << QString() << 2;
        // The array is looked up under 'data', while the error text speaks of 'safes'. An array
        // under the key 'safes' therefore fails with the same message as a 'data' member that is
        // an object.
        QTest::newRow("safes key") << obj(R"({"safes":[]})") << "Missing 'safes' array in JSON object" << 0;
        QTest::newRow("data object") << obj(R"({"data":{}})") << "Missing 'safes' array in JSON object" << 0;
        // Reading stops at the bad element but keeps those before it, so one safe remains. The
        // index in the message counts from zero.
        QTest::newRow("second is a number") << QJsonObject{{"data", QJsonArray{goodSafe(), 5}}}
                                            << "Element 1 is not a JSON object" << 1;
        // The message of the failing safe is passed on behind a prefix giving its index.
        QTest::newRow("second lacks role")
            << QJsonObject{{"data", QJsonArray{goodSafe(), without(goodSafe(), "memberRole")}}}
            << "Error parsing safe at index 1: Missing or invalid 'memberRole'" << 1;
    }

    void safeListReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        QFETCH(int, count);
        SafesTO list;
        QCOMPARE(list.loadFromJsonObject(json), error.isEmpty());
        QCOMPARE(list.errorMsg(), error);
        QCOMPARE(list.safes.size(), count);
    }

    // The arguments are safe id, root folder id and file id, here 5, 7 and 9. QJsonObject keeps
    // its keys sorted, which gives the key order in the expected text.
    void fileIdWritesExactIntegers()
    {
        const FileIdTO id(SafeId(5, SafeType::Personal), 7, 9);
        QCOMPARE(modeltest::compact(id.toJsonObject()),
            QByteArray(R"({"fileId":9,"rootFolderId":7,"safeId":{"id":5,"type":"PERSONAL"}})"));
        QCOMPARE(id.toString(), QStringLiteral("FileIdTO{safeId={type=PERSONAL, id=5}, rootFolderId=7, fileId=9}"));
        const qint64 big = 9007199254740993LL;
        const FileIdTO bigId(SafeId(big, SafeType::Team), big, big);
        const QByteArray text = modeltest::compact(bigId.toJsonObject());
        // The big value is used for all three ids, so the count drops below 3 if any of them loses
        // its last digit on the way out.
        QCOMPARE(text.count("9007199254740993"), 3);
    }

    // The id, size and group columns are compared for failing rows too, so they pin down what a
    // file holds after an aborted read.
    void fileReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("fileId");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("groups");
        QTest::newRow("good") << obj(R"({"fileId":42,"name":"a.txt","path":"/Docs","size":3,"readStatus":true,
                                         "folderId":5,"rootFolderId":6,"uploadDate":"2024-03-05T14:07:09Z"})")
                              << QString() << qint64(42) << qint64(3) << 0;
        // Reading is lenient here: an id given as text is converted, and a size of the wrong type
        // becomes 0 instead of an error.
        QTest::newRow("id as text") << obj(R"({"fileId":"42","name":"a","size":{}})") << QString() << qint64(42)
                                    << qint64(0) << 0;
        QTest::newRow("id 2^53+1") << obj(R"({"fileId":9007199254740993,"name":"a"})") << QString()
                                   << qint64(9007199254740993LL) << qint64(0) << 0;
        QTest::newRow("groups") << obj(R"({"fileId":1,"name":"a","metadataGroups":[{"type":"TYPE2","metadata":{"a":"x","b":3}}]})")
                                << QString() << qint64(1) << qint64(0) << 1;
        QTest::newRow("empty body has no id") << obj("{}") << "Missing or invalid 'fileId'" << qint64(0)
                                              << qint64(0) << 0;
        // Zero is refused with the same message as a missing id, so a successfully read file has a
        // nonzero id.
        QTest::newRow("id zero") << obj(R"({"fileId":0,"name":"a"})") << "Missing or invalid 'fileId'"
                                 << qint64(0) << qint64(0) << 0;
        QTest::newRow("id not a number") << obj(R"({"fileId":"abc","name":"a"})")
                                         << "Missing or invalid 'fileId'" << qint64(0) << qint64(0) << 0;
        // The id is already stored when the group fails, hence 1 and not 0, but no group is kept.
        QTest::newRow("group without type") << obj(R"({"fileId":1,"name":"a","metadataGroups":[{"metadata":{}}]})")
                                            << "Missing metadata group type" << qint64(1) << qint64(0) << 0;
        QTest::newRow("group a number") << obj(R"({"fileId":1,"name":"a","metadataGroups":[1]})")
                                        << "Invalid metadataGroups element" << qint64(1) << qint64(0) << 0;
    }

    void fileReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        QFETCH(qint64, fileId);
        QFETCH(qint64, size);
        QFETCH(int, groups);
        FileTO file;
        const bool ok = file.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(file.errorMsg(), error);
        QCOMPARE(file.fileId(), fileId);
        QCOMPARE(file.size(), size);
        QCOMPARE(file.metadataGroups().size(), groups);
        if (ok) {
            QVERIFY(file.fileId() != 0);
            FileTO again;
            QVERIFY(again.loadFromJsonObject(file.toJsonObject()));
            QCOMPARE(again.toString(), file.toString());
        }
    }

    // Covers what a group tolerates: a missing metadata member, and an unknown type text, which
    // reads as UNKNOWN.
    void fileMetadataGroupValues()
    {
        FileTO file;
        QVERIFY(file.loadFromJsonObject(obj(
            R"({"fileId":1,"name":"a","metadataGroups":[{"type":"TYPE2","metadata":{"a":"x","b":3}},{"type":"other"},{"type":"TYPE1"}]})")));
        const QList<FileMetadataGroupTO> groups = file.metadataGroups();
        QCOMPARE(groups.size(), 3);
        QCOMPARE(groups.at(0).type(), FileMetadataGroupTO::TYPE2);
        QCOMPARE(groups.at(0).metadata().value("a"), QStringLiteral("x"));
        // The number 3 is not converted to text: its key stays, with an empty value. An empty
        // value alone would also fit an absent key, so contains() is needed to tell the two apart.
        QVERIFY(groups.at(0).metadata().contains("b"));
        QCOMPARE(groups.at(0).metadata().value("b"), QString());
        QCOMPARE(groups.at(1).type(), FileMetadataGroupTO::UNKNOWN);
        QCOMPARE(groups.at(2).type(), FileMetadataGroupTO::TYPE1);
    }

    // The name and the parent path are both checked: "x" is harmless by itself, yet it is refused
    // below "/Docs/../..".
    void fileWithUnsafeNameFails_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("dot-dot name") << "/Docs" << "..";
        QTest::newRow("slash in name") << "/Docs" << "../../x";
        QTest::newRow("dot-dot parent") << "/Docs/../.." << "x";
        QTest::newRow("empty name") << "/Docs" << "";
    }

    void fileWithUnsafeNameFails()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        // The pattern is anchored at the start only, because the rest of the warning depends on
        // the row.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^FileTO::loadFromJsonObject: refusing remote file with unsafe name or path"));
        FileTO file;
        QVERIFY(!file.loadFromJsonObject(QJsonObject{{"fileId", 5}, {"path", path}, {"name", name}}));
        QVERIFY2(file.errorMsg().startsWith("Unsafe name or path '"), qPrintable(file.errorMsg()));
    }

    // Folders read more strictly than files: all six keys must be present, and an id given as text
    // is an error.
    void folderReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << goodFolder() << QString();
        for (const char* key : {"folderId", "name", "parentPath", "rootFolderId", "parentFolderId", "metadataGroups"}) {
            // Builds a distinct row name for each key, such as "folderId missing", so a failure
            // shows which key was involved.
            QTest::addRow("%s missing", key) << without(goodFolder(), key)
                                             << QStringLiteral("json object: missing key: '%1'").arg(key);
        }
        QTest::newRow("folderId a string") << with(goodFolder(), "folderId", "41")
                                           << "json object: key 'folderId': value is not a number";
        QTest::newRow("groups an object") << with(goodFolder(), "metadataGroups", QJsonObject{{"a", 1}})
                                          << "json object: key 'metadataGroups': value is not a json array";
        QTest::newRow("group without metadata") << with(goodFolder(), "metadataGroups", QJsonArray{obj(R"({"type":"T"})")})
                                                << "FolderMetadataGroupATO: field 'metadata' is not an object";
        QTest::newRow("group without type") << with(goodFolder(), "metadataGroups", QJsonArray{obj(R"({"metadata":{}})")})
                                            << "json object: missing key: 'type'";
        QTest::newRow("group a number") << with(goodFolder(), "metadataGroups", QJsonArray{3})
                                        << "json value: is not a json object";
        // An object without any members gets its own message instead of naming the first missing
        // key.
        QTest::newRow("empty") << QJsonObject() << "json object is empty";
    }

    void folderReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        FolderATO folder;
        // The seeded group shows what the read did to the list. After success there must be one
        // group of type T, so the old one was replaced and not appended to; after failure this one
        // must still be there.
        folder.metadataGroups.append(FolderMetadataGroupATO{QStringLiteral("old"), QJsonObject()});
        const bool ok = folder.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(folder.errorMsg(), error);
        if (ok) {
            QCOMPARE(folder.folderId, qint64(41));
            QCOMPARE(folder.name, QStringLiteral("New"));
            QCOMPARE(folder.parentPath, QStringLiteral("/Docs"));
            QCOMPARE(folder.parentFolderId, qint64(40));
            QCOMPARE(folder.metadataGroups.size(), 1);
            QCOMPARE(folder.metadataGroups.first().type, QStringLiteral("T"));
            FolderATO again;
            QVERIFY(again.loadFromJsonObject(folder.toJsonObject()));
            QCOMPARE(again.toString(), folder.toString());
        } else {
            // The groups are replaced only after a complete read.
            QCOMPARE(folder.metadataGroups.size(), 1);
            QCOMPARE(folder.metadataGroups.first().type, QStringLiteral("old"));
        }
    }

    void folderWithUnsafeNameFails()
    {
        // The parent "/Docs" and the name ".." appear joined as one path, in the warning as well
        // as in the error message.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^FolderATO::loadFromJsonObject: refusing remote folder with unsafe name or path '/Docs/\\.\\.'"));
        FolderATO folder;
        QVERIFY(!folder.loadFromJsonObject(with(goodFolder(), "name", "..")));
        QCOMPARE(folder.errorMsg(), QStringLiteral("Unsafe name or path '/Docs/..': name is '.' or '..'"));
    }

    // Default-constructed details have an Unknown safe type, length 0 and no overwrite id, so an
    // absent id stays distinct from an id of 0.
    void uploadDetailsHoldTheirValues()
    {
        const FileUploadDetailsTO empty;
        QCOMPARE(empty.folderId().safeId().type(), SafeType::Unknown);
        QCOMPARE(empty.length(), qint64(0));
        QVERIFY(!empty.overwriteId().has_value());
        // Length and overwrite id are different odd numbers above 2^53. Neither fits a double
        // exactly, and mixing them up would show.
        FileUploadDetailsTO details(FolderId(SafeId(1, SafeType::Team), 2, 3), QStringLiteral("a.txt"),
            9007199254740993LL, std::nullopt);
        details.setOverwriteId(9007199254740995LL);
        QCOMPARE(details.folderId().folderId(), qint64(3));
        QCOMPARE(details.name(), QStringLiteral("a.txt"));
        QCOMPARE(details.length(), qint64(9007199254740993LL));
        QCOMPARE(details.overwriteId().value(), qint64(9007199254740995LL));
        QCOMPARE(details.errorMsg(), QString());
    }
};

// Runs the tests without creating an application object, so a test that needs an event loop would
// not fit here. The moc include that follows is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestNewApiTransfer)
#include "tst_newapitransfer.moc"
