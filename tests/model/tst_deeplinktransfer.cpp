/*
 * Checks the request and the result of a deep link: reading from JSON, writing to JSON, the
 * separate text form and the log lines. The read tests start from an object that already holds
 * other values, so each row shows both what a good body replaces and what a bad one leaves alone.
 * Required fields are taken together or not at all, while the optional parts, actions and action
 * urls, have rules of their own. Other tests write an object and compare the bytes, or read them
 * back.
 */
#include "model/deeplinkrequestto.h"
#include "model/deeplinkresultto.h"

#include "modeltestsupport.h"

#include <QtTest>

using modeltest::obj;

// Tables and test slots pair up by name, the table's name ending in _data. The one shared helper
// returns a new request per call, so no state passes from one row to the next.
class TestDeepLinkTransfer : public QObject
{
    Q_OBJECT

    static DeepLinkRequestTO previousRequest()
    {
        // Ids 1, 2, 3 and "/old" differ from the 7, 8, 9 and "/a" of the bodies, so a kept field
        // cannot be mistaken for a read one.
        return DeepLinkRequestTO(1, 2, 3, QStringLiteral("/old"), {QStringLiteral("preview")});
    }

private slots:
    void requestReads_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("actions");
        // Must equal the list in previousRequest(), since rows expecting kept actions compare
        // against it.
        const QStringList previousActions{QStringLiteral("preview")};

        QTest::newRow("good")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":"/a"},"actions":["open","download"]})")
            << true << QString() << "/a" << QStringList{"open", "download"};
        // Leaving out "actions" clears the earlier list: "preview" is gone afterwards.
        QTest::newRow("no actions")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":"/a"}})")
            << true << QString() << "/a" << QStringList();
        // Actions are looked up beside the safe object, not inside it. The misplaced list is
        // ignored without an error and counts as absent.
        QTest::newRow("actions inside safe object")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":"/a","actions":["open"]}})")
            << true << QString() << "/a" << QStringList();
        // The read succeeds and still sets an error text. The ids and path are replaced, only the
        // old actions stay, so a non-empty errorMsg() is not proof of failure; the returned bool
        // decides.
        QTest::newRow("actions a string keeps previous")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":"/a"},"actions":"open"})")
            << true << "json object: key 'actions': value is not a json array" << "/a"
            << previousActions;
        // An element that is not a string is neither skipped nor converted: 1 becomes an empty
        // text and "open" keeps its place as the second entry.
        QTest::newRow("number action gives empty text")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":"/a"},"actions":[1,"open"]})")
            << true << QString() << "/a" << QStringList{"", "open"};
        // The valid empty "actions" list does not clear the old one, because without a safe object
        // nothing is taken over.
        QTest::newRow("no safe object") << QByteArray(R"({"actions":[]})") << false
                                        << "json object: missing key: 'safeObject'" << "/old"
                                        << previousActions;
        QTest::newRow("safe object a string") << QByteArray(R"({"safeObject":"x"})") << false
                                              << "json object: key 'safeObject': value is not a json object"
                                              << "/old" << previousActions;
        QTest::newRow("empty safe object") << QByteArray(R"({"safeObject":{}})") << false
                                           << "json object is empty" << "/old" << previousActions;
        // Numbers in quotes are not converted, so "7" fails although the digits would fit.
        QTest::newRow("safeId a string")
            << QByteArray(R"({"safeObject":{"safeId":"7","rootFolderId":8,"id":9,"path":"/a"}})")
            << false << "json object: key 'safeId': value is not a number" << "/old" << previousActions;
        QTest::newRow("rootFolderId missing")
            << QByteArray(R"({"safeObject":{"safeId":7,"id":9,"path":"/a"}})") << false
            << "json object: missing key: 'rootFolderId'" << "/old" << previousActions;
        QTest::newRow("id missing")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"path":"/a"}})") << false
            << "json object: missing key: 'id'" << "/old" << previousActions;
        // The three ids before the bad path are valid, yet the request must still hold 1, 2 and 3
        // afterwards.
        QTest::newRow("path a number")
            << QByteArray(R"({"safeObject":{"safeId":7,"rootFolderId":8,"id":9,"path":1}})") << false
            << "json object: key 'path': value is not a string" << "/old" << previousActions;
    }

    void requestReads()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QString, path);
        QFETCH(QStringList, actions);
        DeepLinkRequestTO request = previousRequest();
        QCOMPARE(request.loadFromJsonObject(obj(body.constData())), ok);
        QCOMPARE(request.errorMsg(), error);
        QCOMPARE(request.path(), path);
        QCOMPARE(request.actions(), actions);
        // The ids follow the returned bool: 7, 8, 9 after success, 1, 2, 3 after failure, with no
        // mixture of the two.
        QCOMPARE(request.safeId(), ok ? qint64(7) : qint64(1));
        QCOMPARE(request.rootFolderId(), ok ? qint64(8) : qint64(2));
        QCOMPARE(request.id(), ok ? qint64(9) : qint64(3));
    }

    void requestRoundTripKeepsAll64BitIds()
    {
        // A double has 53 bits of precision and would round this value to 9007199254740992. Ids
        // passing through a double anywhere on the way would fail the comparisons below.
        const qint64 big = 9007199254740993LL; // 2^53 + 1
        // The second id is odd too and the third negative, so neither survives rounding either.
        // The path holds a letter beyond ASCII to take the encoding through the same trip.
        const DeepLinkRequestTO written(big, big + 2, -big, QStringLiteral("/Team/ä.txt"),
            {QStringLiteral("open"), QStringLiteral("preview")});
        // Goes through real text and a new parse instead of handing the object over, so that
        // number formatting and parsing are covered.
        const QByteArray text = written.toJson().toJson(QJsonDocument::Compact);
        QVERIFY(text.contains("9007199254740993"));
        DeepLinkRequestTO read;
        QVERIFY(read.loadFromJsonObject(QJsonDocument::fromJson(text).object()));
        QCOMPARE(read.safeId(), big);
        QCOMPARE(read.rootFolderId(), big + 2);
        QCOMPARE(read.id(), -big);
        QCOMPARE(read.path(), written.path());
        QCOMPARE(read.actions(), written.actions());
    }

    void requestWithoutActionsWritesNoActions()
    {
        const DeepLinkRequestTO request(7, 8, 9, QStringLiteral("/a"), {});
        // With no actions the key is left out, not written as an empty array; both the missing key
        // and this form read back as an empty list. The keys appear in sorted order because
        // QJsonObject stores them that way.
        QCOMPARE(modeltest::compact(request.toJsonObject()),
            QByteArray(R"({"safeObject":{"id":9,"path":"/a","rootFolderId":8,"safeId":7}})"));
        QCOMPARE(DeepLinkRequestTO::safeObjectKey(), QStringLiteral("safeObject"));
        QCOMPARE(DeepLinkRequestTO::safeIdKey(), QStringLiteral("safeId"));
        QCOMPARE(DeepLinkRequestTO::rootFolderIdKey(), QStringLiteral("rootFolderId"));
        QCOMPARE(DeepLinkRequestTO::idKey(), QStringLiteral("id"));
        QCOMPARE(DeepLinkRequestTO::pathKey(), QStringLiteral("path"));
    }

    void requestTextForm()
    {
        const DeepLinkRequestTO request(7, 8, 9, QStringLiteral("/a"),
            {QStringLiteral("open"), QStringLiteral("download")});
        // The text form has its own layout: safeId comes first and a space follows each colon. It
        // therefore does not match the compact JSON byte for byte, even for the same request.
        QCOMPARE(request.toString(),
            QStringLiteral(R"({"safeObject": {"safeId": 7,"rootFolderId": 8,"id": 9,"path": "/a"}, "actions": ["open","download"]})"));
        QCOMPARE(DeepLinkRequestTO(7, 8, 9, QStringLiteral("/a"), {}).toString(),
            QStringLiteral(R"({"safeObject": {"safeId": 7,"rootFolderId": 8,"id": 9,"path": "/a"}})"));
    }

    void requestLogLines()
    {
        const DeepLinkRequestTO request(7, 8, 9, QStringLiteral("/a"), {});
        // The expectation has to be set before the call that logs. Qt Test fails the test if the
        // message does not arrive, so this checks the output as well as hiding it. The class name
        // inside the text is part of the match.
        QTest::ignoreMessage(QtDebugMsg,
            R"(SafeObjectRequestTO::logJsonCompact: Compact JSON data of the request: {"safeObject":{"id":9,"path":"/a","rootFolderId":8,"safeId":7}})");
        request.logJsonCompact();
        // Only the start is matched, up to the line break after the opening brace. That is enough
        // to tell indented output from compact, without fixing the rest of the layout.
        QTest::ignoreMessage(QtDebugMsg,
            QRegularExpression(QStringLiteral("^SafeObjectRequestTO::logJsonFormatted: Indented JSON data of the request: \\{\\n")));
        request.logJsonFormatted();
    }

    void resultReads_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("urls"); // open, preview, download
        QTest::newRow("all")
            << QByteArray(R"({"deepLinkId":"D","url":"U","actionUrls":{"open":"O","preview":"P","download":"W"}})")
            << true << QString() << QStringList{"O", "P", "W"};
        // Missing action urls are allowed and empty all three, although the object held o0, p0 and
        // d0 before. The null and empty-object rows give the same outcome.
        QTest::newRow("no action urls") << QByteArray(R"({"deepLinkId":"D","url":"U"})") << true
                                        << QString() << QStringList{"", "", ""};
        QTest::newRow("action urls null") << QByteArray(R"({"deepLinkId":"D","url":"U","actionUrls":null})")
                                          << true << QString() << QStringList{"", "", ""};
        QTest::newRow("action urls empty") << QByteArray(R"({"deepLinkId":"D","url":"U","actionUrls":{}})")
                                           << true << QString() << QStringList{"", "", ""};
        // "open" is valid and comes before the bad "preview", but o0 is still expected: one bad
        // url rejects the whole result, including the id and the main url.
        QTest::newRow("preview a number")
            << QByteArray(R"({"deepLinkId":"D","url":"U","actionUrls":{"open":"O","preview":1}})")
            << false << "json object: key 'preview': value is not a string"
            << QStringList{"o0", "p0", "d0"};
        // Unlike null, an array is the wrong kind of value and fails the read.
        QTest::newRow("action urls an array")
            << QByteArray(R"({"deepLinkId":"D","url":"U","actionUrls":[]})") << false
            << "json object: key 'actionUrls': value is not a json object" << QStringList{"o0", "p0", "d0"};
        QTest::newRow("no url") << QByteArray(R"({"deepLinkId":"D"})") << false
                                << "json object: missing key: 'url'" << QStringList{"o0", "p0", "d0"};
        QTest::newRow("id a number") << QByteArray(R"({"deepLinkId":5,"url":"U"})") << false
                                     << "json object: key 'deepLinkId': value is not a string"
                                     << QStringList{"o0", "p0", "d0"};
    }

    void resultReads()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QStringList, urls);
        DeepLinkResultTO result;
        // Fills all five fields first, so that both clearing and keeping can be seen.
        QVERIFY(result.loadFromJsonObject(
            obj(R"({"deepLinkId":"D0","url":"U0","actionUrls":{"open":"o0","preview":"p0","download":"d0"}})")));
        QCOMPARE(result.loadFromJsonObject(obj(body.constData())), ok);
        QCOMPARE(result.errorMsg(), error);
        QCOMPARE(result.deepLinkId(), ok ? QStringLiteral("D") : QStringLiteral("D0"));
        QCOMPARE(result.url(), ok ? QStringLiteral("U") : QStringLiteral("U0"));
        QCOMPARE(QStringList({result.open(), result.preview(), result.download()}), urls);
        // Written and read again, the result is the same.
        DeepLinkResultTO again;
        // This also runs for rows that failed, where the result still holds D0, U0 and its three
        // urls.
        QVERIFY(again.loadFromJsonObject(result.toJsonObject()));
        QCOMPARE(again.toString(), result.toString());
    }

    void resultWritesOnlyPresentActionUrls()
    {
        DeepLinkResultTO result;
        QVERIFY(result.loadFromJsonObject(
            obj(R"({"deepLinkId":"D","url":"U","actionUrls":{"download":"W"}})")));
        // Only "download" was given, so no empty "open" or "preview" may appear in the output.
        QCOMPARE(modeltest::compact(result.toJsonObject()),
            QByteArray(R"({"actionUrls":{"download":"W"},"deepLinkId":"D","url":"U"})"));
        // The same object is read again on purpose: the earlier "W" must go, and with no url left
        // the "actionUrls" key disappears as well.
        QVERIFY(result.loadFromJsonObject(obj(R"({"deepLinkId":"D","url":"U"})")));
        QCOMPARE(modeltest::compact(result.toJsonObject()), QByteArray(R"({"deepLinkId":"D","url":"U"})"));
        QCOMPARE(DeepLinkResultTO::deepLinkIdKey(), QStringLiteral("deepLinkId"));
        QCOMPARE(DeepLinkResultTO::urlKey(), QStringLiteral("url"));
    }

    void resultTextForm()
    {
        DeepLinkResultTO result;
        QVERIFY(result.loadFromJsonObject(
            obj(R"({"deepLinkId":"D","url":"U","actionUrls":{"open":"O","download":"W"}})")));
        // The absent preview leaves no gap or stray comma between the two urls that are present.
        QCOMPARE(result.toString(),
            QStringLiteral(R"({"deepLinkId": "D","url": "U", "actionUrls": {"open": "O", "download": "W"}})"));
        // Built from one text, the result has just its id set. An empty url is still printed,
        // while the action urls are dropped.
        QCOMPARE(DeepLinkResultTO(QStringLiteral("X")).toString(),
            QStringLiteral(R"({"deepLinkId": "X","url": ""})"));
    }
};

// Runs without an application object, so the transfer types have to work without one. The moc
// output is included below because the test class lives in this source file.
QTEST_APPLESS_MAIN(TestDeepLinkTransfer)
#include "tst_deeplinktransfer.moc"
