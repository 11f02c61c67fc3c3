/*
 * Checks how the server's listings of objects and safes are turned from JSON into transfer
 * objects, and what happens to malformed or unsafe entries. Many tests start from goodObject() or
 * goodSafe(), spoil one member with without() or with(), and load the result. Two outcomes are
 * kept apart: a wrong shape fails the whole read with an error text and leaves the earlier
 * contents in place, while a well-formed object with an unsafe path is dropped with a warning and
 * the read succeeds. The remaining tests cover path relations, text forms, sorting and identity.
 */
#include "model/filesafeobjectsto.h"
#include "model/filesafeobjectto.h"
#include "model/filesafesto.h"
#include "model/filesafeto.h"
#include "model/remotepathcheck.h"

#include "modeltestsupport.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

using modeltest::obj;

namespace {

// A listing entry with its seven required members. The time carries an offset so that its
// conversion to UTC can be checked.
QJsonObject goodObject()
{
    return obj(R"({"object_id":"17","path":"/Docs/a.txt","size":12,"mtime":"2024-03-01 12:00:00+0130",
                   "access":"crud","type":"f","checksum":"md5:abc"})");
}

// A complete safe. Its display_safe_name and trash_root_folder_id may be absent; the other nine
// members are required, as the tables below show.
QJsonObject goodSafe()
{
    return obj(R"({"safe_id":"5","safe_type":"TEAMSAFE","safe_name":"Team","display_safe_name":"Our team",
                   "access":"crud","storage_quota":1000,"storage_used":10,"has_trash":true,
                   "root_folder_id":"77","trash_root_folder_id":"78","role_type":2})");
}

// The object is taken by value, so the caller's copy stays whole and calls can be nested.
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

// insert() replaces a member that is already there, so the result differs from the input in this
// one value.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

// Sets three fields directly and bypasses the JSON reader, so the safe need not be complete.
FilesafeTO safe(const char* id, const char* type, const char* name)
{
    FilesafeTO s;
    s.safeId = QString::fromUtf8(id);
    s.safeType = QString::fromUtf8(type);
    s.safeName = QString::fromUtf8(name);
    return s;
}

} // namespace

class TestListingTransfer : public QObject
{
    Q_OBJECT

private slots:
    void objectReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << goodObject() << QString();
        const char* keys[] = {"object_id", "path", "size", "mtime", "access", "type", "checksum"};
        // There are two rows per key: one without it and one with the wrong JSON type. An empty
        // error column means that the read must succeed.
        for (const char* key : keys) {
            const QString k = QString::fromLatin1(key);
            QTest::addRow("%s missing", key)
                << without(goodObject(), k)
                << QStringLiteral("json object: missing key: '%1'").arg(k);
            // size is the one numeric member, so it is given the string "12"; the others expect
            // strings and are given the number 3.
            const bool number = k == QLatin1String("size");
            QTest::addRow("%s wrong type", key)
                << with(goodObject(), k, number ? QJsonValue(QStringLiteral("12")) : QJsonValue(3))
                << QStringLiteral("json object: key '%1': value is not a %2")
                       .arg(k, number ? QStringLiteral("number") : QStringLiteral("string"));
        }
        // An empty object has an error text of its own and is not reported as a missing key.
        QTest::newRow("empty") << QJsonObject() << QStringLiteral("json object is empty");
    }

    void objectReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        FilesafeObjectTO object;
        // These marks show whether a failed read touched the target. The row with a bad checksum
        // still has a good object_id, so a reader that stored members one by one as it went would
        // be caught.
        object.objectId = QStringLiteral("old");
        object.size = 99;
        const bool ok = object.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(object.errorMsg(), error);
        if (ok) {
            QCOMPARE(object.objectId, QStringLiteral("17"));
            QCOMPARE(object.path, QStringLiteral("/Docs/a.txt"));
            QCOMPARE(object.size, qint64(12));
            QCOMPARE(object.checksum, QStringLiteral("md5:abc"));
            // Writes the object out and reads it back. The text form holds all seven members, so
            // comparing it compares the whole object.
            FilesafeObjectTO again;
            QVERIFY(again.loadFromJsonObject(object.toJsonObject()));
            QCOMPARE(again.toString(), object.toString());
        } else {
            QCOMPARE(object.objectId, QStringLiteral("old"));
            QCOMPARE(object.size, qint64(99));
            QCOMPARE(object.path, QString());
        }
    }

    void objectSizeKeepsAll64Bits()
    {
        // 2^53 + 1 cannot be held by a double.
        FilesafeObjectTO object;
        QJsonObject json = goodObject();
        json.insert(QStringLiteral("size"), qint64(9007199254740993LL));
        // As a double, the number would become 9007199254740992. Going through JSON text tests the
        // writing as well as the reading.
        const QByteArray text = modeltest::compact(json);
        QVERIFY(text.contains("9007199254740993"));
        QVERIFY(object.loadFromJsonObject(QJsonDocument::fromJson(text).object()));
        QCOMPARE(object.size, qint64(9007199254740993LL));
    }

    void objectTextForm()
    {
        FilesafeObjectTO object;
        QVERIFY(object.loadFromJsonObject(goodObject()));
        // The size is quoted like the strings. In a list, the objects are joined by a comma
        // without a space.
        QCOMPARE(object.toString(),
            QStringLiteral("{objectId:'17',path:'/Docs/a.txt',size:'12',mtime:'2024-03-01 "
                           "12:00:00+0130',access:'crud',type:'f',checksum:'md5:abc'}"));
        FilesafeObjectsTO list;
        list.objects << object << object;
        QCOMPARE(list.toString(),
            QStringLiteral("filesafe_objects:[") + object.toString() + QLatin1Char(',')
                + object.toString() + QLatin1Char(']'));
    }

    void objectBecomesFileStateRecord()
    {
        FilesafeObjectTO object;
        QVERIFY(object.loadFromJsonObject(goodObject()));
        // Decomposed e + combining acute accent: the record holds the precomposed letter.
        object.path = QStringLiteral("Docs/Caf") + QChar(u'e') + QChar(0x0301);
        // A listing entry carries neither a local time nor a parent id, so the record must leave
        // both empty.
        const FsObject record = object.toFsObject();
        QCOMPARE(record.path(), QStringLiteral("Docs/Caf") + QChar(0x00E9));
        QCOMPARE(record.objectId(), QStringLiteral("17"));
        QCOMPARE(record.size(), qint64(12));
        QVERIFY(record.isFile());
        QVERIFY(record.localMtime().isNull());
        QVERIFY(record.parentId().isEmpty());
        QCOMPARE(record.remoteAccess(), QStringLiteral("crud"));
        // 12:00 at offset +01:30 is 10:30 UTC; dropping the offset would give the wrong moment.
        QCOMPARE(record.remoteMtime().toUTC(),
            QDateTime(QDate(2024, 3, 1), QTime(10, 30), Qt::UTC));
    }

    void unreadableRemoteTimeStaysInvalid_data()
    {
        QTest::addColumn<QString>("mtime");
        // A day that does not exist, an empty text and a T in place of the space must each give an
        // invalid time, not a guessed one. The record itself is still made.
        QTest::newRow("February 30") << "2024-02-30 12:00:00";
        QTest::newRow("empty") << "";
        QTest::newRow("T separator") << "2024-03-01T12:00:00";
    }

    void unreadableRemoteTimeStaysInvalid()
    {
        QFETCH(QString, mtime);
        FilesafeObjectTO object;
        object.path = QStringLiteral("a");
        object.mtime = mtime;
        QVERIFY(!object.toFsObject().remoteMtime().isValid());
    }

    void pathTests_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("child");
        QTest::addColumn<bool>("descendant");
        // A child lies directly below the other path; a descendant may lie deeper, and a path
        // counts as its own descendant. Outer slashes make no difference, so a/ means /a.
        QTest::newRow("/a/b in /a") << "/a/b" << "/a" << true << true;
        QTest::newRow("/a/b in a/") << "/a/b" << "a/" << true << true;
        // The parent of /a/b is /a, so it is not a child of the root, yet it is a descendant.
        QTest::newRow("/a/b in /") << "/a/b" << "/" << false << true;
        QTest::newRow("/a/b in itself") << "/a/b" << "/a/b" << false << true;
        QTest::newRow("/a/b in /a/b/c") << "/a/b" << "/a/b/c" << false << false;
        // Matching goes by whole components: /ab begins with the text /a but does not lie in that
        // folder.
        QTest::newRow("/ab not in /a") << "/ab" << "/a" << false << false;
        // An empty folder path stands for the root, whereas an empty object path, as in the next
        // row, lies nowhere.
        QTest::newRow("/a in empty root") << "/a" << "" << true << true;
        QTest::newRow("empty path in root") << "" << "/" << false << false;
        QTest::newRow("case differs") << "/A/b" << "/a" << false << false;
    }

    void pathTests()
    {
        QFETCH(QString, path);
        QFETCH(QString, other);
        QFETCH(bool, child);
        QFETCH(bool, descendant);
        FilesafeObjectTO object, otherObject;
        object.path = path;
        otherObject.path = other;
        QCOMPARE(object.isChildOf(other), child);
        QCOMPARE(object.isDescendantOf(other), descendant);
        // The overloads that take an object must agree with those that take a path.
        QCOMPARE(object.isChildOf(otherObject), child);
        QCOMPARE(object.isDescendantOf(otherObject), descendant);
    }

    void nameIsLastComponent()
    {
        FilesafeObjectTO object;
        // The trailing slash is skipped, so the name is b and not empty. The root alone has no
        // name.
        object.path = QStringLiteral("/a//b/");
        QCOMPARE(object.name(), QStringLiteral("b"));
        object.path = QStringLiteral("/");
        QCOMPARE(object.name(), QString());
    }

    void objectListReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("count");
        // The second entry is a directory, so both types go through the list reader.
        QJsonArray two{goodObject(), with(goodObject(), QStringLiteral("type"), QStringLiteral("d"))};
        QTest::newRow("two") << QJsonObject{{QStringLiteral("filesafe_objects"), two}} << QString() << 2;
        QTest::newRow("empty array") << obj(R"({"filesafe_objects":[]})") << QString() << 0;
        // The count of -1 is a filler: failed rows are checked against the one object put in
        // beforehand.
        QTest::newRow("missing key") << obj(R"({"objects":[]})")
                                     << "json object: missing key: 'filesafe_objects'" << -1;
        QTest::newRow("not an array") << obj(R"({"filesafe_objects":{}})")
                                      << "json object: key 'filesafe_objects': value is not a json array"
                                      << -1;
        QTest::newRow("element is a number") << obj(R"({"filesafe_objects":[5]})")
                                             << "json value: is not a json object" << -1;
        // One badly typed element fails the whole list, even after a good one. An unsafe path, by
        // contrast, costs just the entry that has it.
        QJsonArray badSize{goodObject(), with(goodObject(), QStringLiteral("size"), QStringLiteral("1"))};
        QTest::newRow("size as string") << QJsonObject{{QStringLiteral("filesafe_objects"), badSize}}
                                        << "json object: key 'size': value is not a number" << -1;
    }

    void objectListReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        QFETCH(int, count);
        FilesafeObjectsTO list;
        // Starting with one object tells the outcomes apart: success replaces it, giving 0 for the
        // empty array, and failure keeps it.
        FilesafeObjectTO previous;
        previous.path = QStringLiteral("previous");
        list.objects << previous;
        const bool ok = list.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(list.errorMsg(), error);
        if (ok) {
            QCOMPARE(list.count(), count);
        } else {
            // A failed read keeps the previous objects.
            QCOMPARE(list.count(), 1);
            QCOMPARE(list.objects.first().path, QStringLiteral("previous"));
        }
    }

    void countByTypeIsExact()
    {
        FilesafeObjectsTO list;
        // Upper-case F and the empty type match neither constant, so 2 files and 1 directory are
        // counted among 5 objects.
        for (const char* type : {"f", "f", "d", "F", ""}) {
            FilesafeObjectTO object;
            object.type = QString::fromLatin1(type);
            list.objects << object;
        }
        QCOMPARE(list.countByType(FsObject::fileType), 2);
        QCOMPARE(list.countByType(FsObject::directoryType), 1);
        QCOMPARE(list.count(), 5);
    }

    // One table for the safety rule of remote names and paths: every bad entry is left out of
    // the listing with a warning naming it; its good neighbours are kept in order.
    void unsafeListedObjectsAreLeftOut_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        // The path is split into its last component, the name, and the rest, the parent. The
        // reason tells which of the two was refused.
        QTest::newRow("dot-dot name") << "/Docs/.." << "name is '.' or '..'";
        QTest::newRow("dot name") << "Docs/." << "name is '.' or '..'";
        QTest::newRow("bare dot-dot") << ".." << "name is '.' or '..'";
        QTest::newRow("dot-dot parent") << "../etc/passwd" << "parent path holds a '.' or '..' component";
        // The name b is acceptable, but the parent holds "..". The path is judged as listed:
        // cleaning it first would turn it into /b and hide the problem.
        QTest::newRow("inner dot-dot") << "/a/../../b" << "parent path holds a '.' or '..' component";
        QTest::newRow("dot parent") << "/a/./b" << "parent path holds a '.' or '..' component";
        QTest::newRow("root only") << "/" << "empty name";
        QTest::newRow("empty") << "" << "empty name";
        // With two trailing slashes the last component is empty, so the entry is refused and not
        // read as b.
        QTest::newRow("double trailing slash") << "/a/b//" << "empty name";
        QTest::newRow("NUL in name") << QStringLiteral("/a/b") + QChar(0) + QStringLiteral("c")
                                     << "name holds a NUL character";
        QTest::newRow("NUL in parent") << QStringLiteral("/a") + QChar(0) + QStringLiteral("x/b")
                                       << "parent path holds a NUL character";
    }

    void unsafeListedObjectsAreLeftOut()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        // The bad entry sits between two good ones, which shows that reading goes on after it. The
        // name after..txt has two dots inside a longer name, and that is allowed.
        QJsonArray array{with(goodObject(), QStringLiteral("path"), QStringLiteral("/before.txt")),
            with(goodObject(), QStringLiteral("path"), path),
            with(goodObject(), QStringLiteral("path"), QStringLiteral("/Docs/after..txt"))};
        // The path is matched loosely because control characters appear escaped in the log. The
        // reason is passed through escape() since its dots would otherwise act as wildcards.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^FilesafeObjectsTO::loadFromJsonObject: leaving out "
                                              "remote object with unsafe name or path '.*': ")
                + QRegularExpression::escape(reason) + QLatin1Char('$')));
        FilesafeObjectsTO list;
        // Leaving an entry out is not an error: the call returns true and sets no error text.
        QVERIFY(list.loadFromJsonObject(QJsonObject{{QStringLiteral("filesafe_objects"), array}}));
        QCOMPARE(list.errorMsg(), QString());
        QCOMPARE(list.count(), 2);
        QCOMPARE(list.objects.at(0).path, QStringLiteral("/before.txt"));
        QCOMPARE(list.objects.at(1).path, QStringLiteral("/Docs/after..txt"));
        // Asking the path check directly must give the same reason that the listing logged.
        QCOMPARE(RemotePathCheck::unsafePathReason(path), reason);
    }

    void safeNamesAndPathsPass_data()
    {
        QTest::addColumn<QString>("parentPath");
        QTest::addColumn<QString>("name");
        QTest::newRow("root") << "/" << "Docs";
        QTest::newRow("empty parent") << "" << "x";
        QTest::newRow("nested") << "/a/b/" << "c";
        QTest::newRow("doubled slash") << "/a//b" << "c";
        // Just the exact components "." and ".." are refused. Three dots, a leading dot or dots
        // inside a name make ordinary names.
        QTest::newRow("dots inside names") << "/a..b/.hidden" << "...";
        QTest::newRow("leading dot name") << "/a" << ".profile";
        // The backslash is not a separator, so this is one plain name and not a step to the
        // parent.
        QTest::newRow("backslash") << "/a" << "..\\x";
    }

    void safeNamesAndPathsPass()
    {
        QFETCH(QString, parentPath);
        QFETCH(QString, name);
        QVERIFY(RemotePathCheck::isSafe(parentPath, name));
        // Joining adds a slash, so parent "/" and name "Docs" become //Docs. Doubled slashes at
        // the front or in the middle must not be refused.
        QVERIFY(RemotePathCheck::isSafePath(parentPath + QLatin1Char('/') + name));
    }

    void unsafeNameAndParentTable_data()
    {
        QTest::addColumn<QString>("parentPath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty name") << "/a" << "" << "empty name";
        QTest::newRow("dot") << "/a" << "." << "name is '.' or '..'";
        QTest::newRow("dot-dot") << "/a" << ".." << "name is '.' or '..'";
        // This reason needs parent and name to arrive separately, since in a joined path the slash
        // would simply end a component. The name "../x" is reported for its slash, because as a
        // whole it is not "..".
        QTest::newRow("slash in name") << "/a" << "b/c" << "name holds '/'";
        QTest::newRow("slash-dot-dot in name") << "/a" << "../x" << "name holds '/'";
        QTest::newRow("NUL in name") << "/a" << QStringLiteral("x") + QChar(0) << "name holds a NUL character";
        QTest::newRow("dot-dot parent") << "/a/.." << "x" << "parent path holds a '.' or '..' component";
        QTest::newRow("leading dot-dot parent") << "../a" << "x" << "parent path holds a '.' or '..' component";
        QTest::newRow("dot parent") << "./a" << "x" << "parent path holds a '.' or '..' component";
    }

    void unsafeNameAndParentTable()
    {
        QFETCH(QString, parentPath);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QCOMPARE(RemotePathCheck::unsafeReason(parentPath, name), reason);
        // acceptObject logs the same reason behind the caller's name it was given, and returns
        // false so that the caller can skip the entry.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Caller::fn: leaving out remote object with unsafe "
                                              "name or path '.*': ")
                + QRegularExpression::escape(reason)));
        QVERIFY(!RemotePathCheck::acceptObject("Caller::fn", parentPath, name));
    }

    void warningEscapesControlCharacters()
    {
        QTest::ignoreMessage(QtWarningMsg,
            "Caller::fn: leaving out remote object with unsafe name or path '/a/x\\u0000': name "
            "holds a NUL character");
        QVERIFY(!RemotePathCheck::acceptObject("Caller::fn", QStringLiteral("/a"),
            QStringLiteral("x") + QChar(0)));
    }

    void safeReads_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << goodSafe() << QString();
        // Each key is paired with a value of a type it does not accept, such as the number 5 for
        // the string safe_id or the text "1" for the numeric storage_quota.
        const QList<QPair<const char*, QJsonValue>> required = {{"safe_id", 5},
            {"safe_type", 1}, {"safe_name", true}, {"access", 1},
            {"storage_quota", QStringLiteral("1")}, {"storage_used", QStringLiteral("1")},
            {"has_trash", 1}, {"root_folder_id", 77}, {"role_type", QStringLiteral("2")}};
        for (const auto& [key, bad] : required) {
            const QString k = QString::fromLatin1(key);
            QTest::addRow("%s missing", key) << without(goodSafe(), k)
                                             << QStringLiteral("json object: missing key: '%1'").arg(k);
            // The empty error column does not mean success here: safeReads recognises these rows
            // by the end of their tag and checks the message itself. A changed tag text would send
            // them down the wrong branch.
            QTest::addRow("%s wrong type", key) << with(goodSafe(), k, bad) << QString();
        }
        // This member may be absent, but if it is present it must be a string, so null is an
        // error.
        QTest::newRow("trash root null") << with(goodSafe(), QStringLiteral("trash_root_folder_id"),
            QJsonValue::Null) << "json object: key 'trash_root_folder_id': value is not a string";
    }

    void safeReads()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, error);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag.endsWith(QLatin1String("wrong type"))) {
            // Each wrong-typed member fails with the reader's type text naming its key.
            FilesafeTO s;
            QVERIFY(!s.loadFromJsonObject(json));
            // The tag begins with the key, and keys contain no space, so the first word gives it
            // back: "safe_id wrong type" yields safe_id.
            const QString key = tag.section(QLatin1Char(' '), 0, 0);
            QVERIFY2(s.errorMsg().startsWith(QStringLiteral("json object: key '%1': value is not a ").arg(key)),
                qPrintable(s.errorMsg()));
            QCOMPARE(s.safeId, QString());
            return;
        }
        FilesafeTO s;
        // The preset name shows that a failed read writes nothing, even when other members are
        // fine.
        s.safeName = QStringLiteral("untouched");
        const bool ok = s.loadFromJsonObject(json);
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(s.errorMsg(), error);
        if (!ok) {
            QCOMPARE(s.safeName, QStringLiteral("untouched"));
            return;
        }
        QCOMPARE(s.safeId, QStringLiteral("5"));
        QCOMPARE(s.safeType, QStringLiteral("TEAMSAFE"));
        QCOMPARE(s.displayName, QStringLiteral("Our team"));
        QCOMPARE(s.storageQuota, qint64(1000));
        QCOMPARE(s.storageUsed, qint64(10));
        QVERIFY(s.hasTrash);
        QCOMPARE(s.rootFolderId, QStringLiteral("77"));
        QCOMPARE(s.trashRootFolderId, QStringLiteral("78"));
        QCOMPARE(s.roleType, 2);
        // The same round trip as for objects, here with both optional members present.
        FilesafeTO again;
        QVERIFY(again.loadFromJsonObject(s.toJsonObject()));
        QCOMPARE(again.toString(), s.toString());
    }

    void safeDisplayNameFallsBackToName_data()
    {
        QTest::addColumn<QJsonObject>("json");
        // The display name is optional and read leniently: absent, empty, null or even a number,
        // it gives way to safe_name without an error.
        QTest::newRow("absent") << without(goodSafe(), QStringLiteral("display_safe_name"));
        QTest::newRow("empty") << with(goodSafe(), QStringLiteral("display_safe_name"), QString());
        QTest::newRow("null") << with(goodSafe(), QStringLiteral("display_safe_name"), QJsonValue::Null);
        QTest::newRow("number") << with(goodSafe(), QStringLiteral("display_safe_name"), 3);
    }

    void safeDisplayNameFallsBackToName()
    {
        QFETCH(QJsonObject, json);
        FilesafeTO s;
        QVERIFY(s.loadFromJsonObject(json));
        QCOMPARE(s.displayName, QStringLiteral("Team"));
        QCOMPARE(s.errorMsg(), QString());
    }

    void safeWithoutTrashRootReads()
    {
        FilesafeTO s;
        // An absent trash root is accepted and leaves the id empty, while a null one is refused by
        // the table above.
        QVERIFY(s.loadFromJsonObject(without(goodSafe(), QStringLiteral("trash_root_folder_id"))));
        QCOMPARE(s.trashRootFolderId, QString());
    }

    void safeTextForm()
    {
        FilesafeTO s;
        QVERIFY(s.loadFromJsonObject(goodSafe()));
        // The flag prints as 1, and numbers are quoted like text.
        QCOMPARE(s.toString(),
            QStringLiteral("{safeId:'5',type:'TEAMSAFE',name:'Team',displayName:'Our team',"
                           "access:'crud',storageQuota:'1000',storageUsed:'10',hasTrash:'1',"
                           "rootFolderId:'77',trashRootFolderId:'78',roleType:'2'}"));
        FilesafesTO list;
        list.safes << s << s;
        QCOMPARE(list.toString(), QStringLiteral("filesafes:[") + s.toString() + QLatin1Char('\'')
                                      + s.toString() + QLatin1Char(']'));
    }

    void safeListIsSortedForDisplay()
    {
        QJsonArray array;
        // The columns are safe_id, safe_type and safe_name. The rows are in mixed order, so the
        // expected result needs a real sort.
        const char* rows[][3] = {{"1", "TEAMSAFE", "b"}, {"2", "PRIVATE", "z"}, {"3", "TEAMSAFE", "A"},
            {"4", "INBOX", "x"}, {"5", "OTHER", "o"}, {"6", "MAIL_IN", "m"}};
        for (const auto& row : rows) {
            QJsonObject json = goodSafe();
            json.insert(QStringLiteral("safe_id"), QString::fromLatin1(row[0]));
            json.insert(QStringLiteral("safe_type"), QString::fromLatin1(row[1]));
            json.insert(QStringLiteral("safe_name"), QString::fromLatin1(row[2]));
            array.append(json);
        }
        FilesafesTO list;
        QVERIFY(list.loadFromJsonObject(QJsonObject{{QStringLiteral("filesafes"), array}}));
        QStringList ids;
        for (const FilesafeTO& s : list.safes)
            ids << s.safeId;
        // The type decides first: PRIVATE, TEAMSAFE, MAIL_IN, INBOX, then the unknown type. Within
        // TEAMSAFE the name decides, so A (id 3) comes before b (id 1).
        QCOMPARE(ids, QStringList({"2", "3", "1", "6", "4", "5"}));
    }

    void safeListFailureKeepsOldList()
    {
        FilesafesTO list;
        list.safes << safe("old", "PRIVATE", "p");
        // Both bad arrays start with a good safe, so a reader that added entries before the whole
        // array had been checked would show up in the list.
        QVERIFY(!list.loadFromJsonArray(QJsonArray{goodSafe(), 5}));
        QCOMPARE(list.errorMsg(), QStringLiteral("json value: is not a json object"));
        QVERIFY(!list.loadFromJsonArray(QJsonArray{goodSafe(), without(goodSafe(), QStringLiteral("access"))}));
        QCOMPARE(list.errorMsg(), QStringLiteral("json object: missing key: 'access'"));
        QCOMPARE(list.safes.size(), 1);
        QCOMPARE(list.safes.first().safeId, QStringLiteral("old"));
        // The new failure must replace the error text of the one before it.
        QVERIFY(!list.loadFromJsonObject(obj(R"({"safes":[]})")));
        QCOMPARE(list.errorMsg(), QStringLiteral("json object: missing key: 'filesafes'"));
    }

    void safeOrderAndIdentity()
    {
        // Type names are case-sensitive: "private" in small letters is not the known type and gets
        // 0. Higher values sort earlier, which is why PRIVATE with 4 leads the list.
        QCOMPARE(FilesafeTO::typePriority(QStringLiteral("private")), 0);
        QCOMPARE(FilesafeTO::typePriority(QStringLiteral("PRIVATE")), 4);
        QCOMPARE(FilesafeTO::typePriority(QStringLiteral("INBOX")), 1);
        const FilesafeTO a = safe("1", "TEAMSAFE", "same");
        const FilesafeTO b = safe("2", "TEAMSAFE", "same");
        // Order looks at type and name, identity at the id. With type and name the same neither
        // safe is smaller, yet the two are not equal.
        QVERIFY(!(a < b) && !(b < a));
        QVERIFY(!(a == b));
        // The shared id alone makes this safe equal to the first, although type, name and quota
        // differ.
        FilesafeTO c = safe("1", "PRIVATE", "other");
        c.storageQuota = 5;
        QVERIFY(a == c);
        // The names are equal and ids take no part in the order, so the type text decides: ZZ
        // comes before ZZZ.
        QVERIFY(safe("1", "ZZ", "a") < safe("2", "ZZZ", "a"));
    }

    void fullAccessNeedsAllFourLowerCaseLetters_data()
    {
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("full");
        // Letter order and extra characters do not matter, so "dcru" and "c r u d" both pass. A
        // missing letter or capitals fail.
        QTest::newRow("dcru") << "dcru" << true;
        QTest::newRow("spaced") << "c r u d" << true;
        QTest::newRow("upper case") << "CRUD" << false;
        QTest::newRow("cru") << "cru" << false;
        QTest::newRow("empty") << "" << false;
    }

    void fullAccessNeedsAllFourLowerCaseLetters()
    {
        QFETCH(QString, access);
        QFETCH(bool, full);
        FilesafeTO s;
        s.access = access;
        QCOMPARE(s.hasFullAccess(), full);
    }

    void safeTypeNames()
    {
        // Pins the constants to the spelling of the safe_type values used in the listings above.
        // Since types are matched with case, a changed letter would break the sorting.
        QCOMPARE(QString::fromLatin1(FilesafeTO::SAFE_TYPE_PRIVATE_NAME), QStringLiteral("PRIVATE"));
        QCOMPARE(QString::fromLatin1(FilesafeTO::SAFE_TYPE_TEAMSAFE_NAME), QStringLiteral("TEAMSAFE"));
        QCOMPARE(QString::fromLatin1(FilesafeTO::SAFE_TYPE_MAIL_IN_NAME), QStringLiteral("MAIL_IN"));
        QCOMPARE(QString::fromLatin1(FilesafeTO::SAFE_TYPE_INBOX_NAME), QStringLiteral("INBOX"));
    }
};

QTEST_APPLESS_MAIN(TestListingTransfer)
#include "tst_listingtransfer.moc"
