// The process-wide deep-link path queue (offer, duplicate, park, replace, clear, promote, also
// from several threads at once), the held-back result that only its own user on its own
// server gets, and the context-menu workflow operations, which are not supported here.

#include "control/deeplinks.h"
#include "control/pendingdeeplinkresult.h"
#include "logcollector.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

// Empties the current and the parked path.
void resetQueue()
{
    DeepLinks::setFullPathName(QString());
    if (DeepLinks::promotePending())
        DeepLinks::setFullPathName(QString());
}

} // namespace

class TestDeepLinks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::installLogCollector(); }
    void init()
    {
        resetQueue();
        testsupport::takeLog();
    }

    // Each row runs its steps in order: "set P" (offer P; "set" alone offers the empty
    // path), "clear P" (clearIfCurrent) and "promote"; each step's result is "true",
    // "false" or "-" (none). Then the current and the parked path are compared.
    void queueTable_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("pending");

        QTest::newRow("offer to an empty queue becomes current")
            << QStringList { "set /a" } << QStringList { "true" } << "/a"
            << "";
        QTest::newRow("the current path again is a duplicate")
            << QStringList { "set /a", "set /a" } << QStringList { "true", "false" } << "/a"
            << "";
        QTest::newRow("another path is parked")
            << QStringList { "set /a", "set /b" } << QStringList { "true", "false" } << "/a"
            << "/b";
        QTest::newRow("a newer path replaces the parked one")
            << QStringList { "set /a", "set /b", "set /c" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/c";
        QTest::newRow("the parked path again stays parked")
            << QStringList { "set /a", "set /b", "set /b" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/b";
        QTest::newRow("promote keeps the parked path while one is current")
            << QStringList { "set /a", "set /b", "promote" }
            << QStringList { "true", "false", "false" } << "/a"
            << "/b";
        QTest::newRow("promote after the current one was cleared")
            << QStringList { "set /a", "set /b", "clear /a", "promote" }
            << QStringList { "true", "false", "-", "true" } << "/b"
            << "";
        QTest::newRow("promote with nothing parked")
            << QStringList { "promote" } << QStringList { "false" } << ""
            << "";
        QTest::newRow("promote twice moves one path only")
            << QStringList { "set /a", "set /b", "clear /a", "promote", "promote" }
            << QStringList { "true", "false", "-", "true", "false" } << "/b"
            << "";
        QTest::newRow("clearing another path leaves the current one")
            << QStringList { "set /a", "clear /b" } << QStringList { "true", "-" } << "/a"
            << "";
        QTest::newRow("clearing the empty path leaves the current one")
            << QStringList { "set /a", "clear" } << QStringList { "true", "-" } << "/a"
            << "";
        QTest::newRow("the empty offer clears the current path, keeps the parked one")
            << QStringList { "set /a", "set /b", "set" } << QStringList { "true", "false", "false" }
            << ""
            << "/b";
        QTest::newRow("after clearing, a new offer becomes current")
            << QStringList { "set /a", "clear /a", "set /b" } << QStringList { "true", "-", "true" }
            << "/b"
            << "";
        QTest::newRow("paths differ by case")
            << QStringList { "set /a", "set /A" } << QStringList { "true", "false" } << "/a"
            << "/A";
    }

    void queueTable()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, results);
        QFETCH(QString, current);
        QFETCH(QString, pending);
        QCOMPARE(steps.size(), results.size());
        for (int i = 0; i < steps.size(); ++i) {
            const QString op = steps.at(i).section(' ', 0, 0);
            const QString path = steps.at(i).section(' ', 1);
            QString result = QStringLiteral("-");
            if (op == QLatin1String("set"))
                result = DeepLinks::setFullPathName(path) ? "true" : "false";
            else if (op == QLatin1String("clear"))
                DeepLinks::clearIfCurrent(path);
            else if (op == QLatin1String("promote"))
                result = DeepLinks::promotePending() ? "true" : "false";
            else
                QFAIL(qPrintable("unknown step " + steps.at(i)));
            QCOMPARE(result, results.at(i));
        }
        QCOMPARE(DeepLinks::getFullPathName(), current);
        QCOMPARE(DeepLinks::getPendingPathName(), pending);
    }

    // What each outcome logs.
    void queueLogLines()
    {
        QVERIFY(DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/a"));
        QVERIFY(!DeepLinks::setFullPathName("/b"));
        QVERIFY(!DeepLinks::promotePending());
        DeepLinks::clearIfCurrent("/a");
        QVERIFY(DeepLinks::promotePending());
        QCOMPARE(testsupport::takeLog(),
            (QStringList {
                "DeepLinks::setFullPathName: path already current, ignoring duplicate set: /a",
                "DeepLinks::setFullPathName: deeplink processing busy, parked as pending: /b",
                "DeepLinks::promotePending: current deeplink still set, keeping pending parked: /b",
                "DeepLinks::promotePending: promoting pending deeplink: /b" }));
    }

    // Offers from several threads at once: exactly one of them becomes current, and each of
    // the others is either the parked one or was replaced.
    void concurrentOffersMakeOneCurrent()
    {
        constexpr int kThreads = 8;
        std::atomic<int> accepted { 0 };
        QList<QThread*> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads << QThread::create([t, &accepted] {
                for (int i = 0; i < 50; ++i) {
                    if (DeepLinks::setFullPathName(QStringLiteral("/t%1/%2").arg(t).arg(i)))
                        ++accepted;
                    (void)DeepLinks::getFullPathName();
                    (void)DeepLinks::promotePending();
                }
            });
        }
        for (QThread* thread : threads)
            thread->start();
        for (QThread* thread : threads) {
            QVERIFY(thread->wait(20000));
            delete thread;
        }
        QCOMPARE(accepted.load(), 1);
        QVERIFY(DeepLinks::getFullPathName().startsWith("/t"));
        testsupport::takeLog();
    }

    // A held-back result goes only to the same non-empty user on the same server.
    void pendingResultBelongsToItsUserAndServer_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("same user, same server") << "alice"
                                                << "LT" << true;
        QTest::newRow("another user") << "bob"
                                      << "LT" << false;
        QTest::newRow("same user, another server") << "alice"
                                                   << "PROD" << false;
        QTest::newRow("user name differs by case") << "Alice"
                                                   << "LT" << false;
        QTest::newRow("empty user") << ""
                                    << "LT" << false;
        QTest::newRow("empty server") << "alice"
                                      << "" << false;
    }

    void pendingResultBelongsToItsUserAndServer()
    {
        QFETCH(QString, user);
        QFETCH(QString, server);
        QFETCH(bool, belongs);
        PendingDeepLinkResult pending;
        QVERIFY(!pending.isHeld());
        QVERIFY(!pending.belongsTo(user, server));
        const QJsonObject first { { "path", "/x" } };
        const QJsonObject second { { "path", "/y" } };
        pending.hold(first, "alice", "LT");
        pending.hold(second, "alice", "LT"); // a newer result replaces the older one
        QVERIFY(pending.isHeld());
        QCOMPARE(pending.belongsTo(user, server), belongs);
        QCOMPARE(pending.take(), second);
        QVERIFY(!pending.isHeld());
        QVERIFY(!pending.belongsTo("alice", "LT"));
        QCOMPARE(pending.take(), QJsonObject());
    }

    // A result held back for an empty user (no one was authenticated) is never handed out.
    void pendingResultOfNoUserBelongsToNoOne()
    {
        PendingDeepLinkResult pending;
        pending.hold(QJsonObject { { "path", "/x" } }, QString(), QString());
        QVERIFY(pending.isHeld());
        QVERIFY(!pending.belongsTo(QString(), QString()));
        pending.clear();
        QVERIFY(!pending.isHeld());
        QCOMPARE(pending.user(), QString());
    }

    // The context-menu workflow operations report that they are not supported, log it and
    // touch no file, whatever they are given.
    void contextMenuOperationsAreNotSupported_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("emptyArguments");
        for (const char* op : { "install", "uninstall", "reinstall" }) {
            QTest::newRow(qPrintable(QString("%1 with folders").arg(op))) << op << false;
            QTest::newRow(qPrintable(QString("%1 with defaults").arg(op))) << op << true;
        }
    }

    void contextMenuOperationsAreNotSupported()
    {
        QFETCH(QString, operation);
        QFETCH(bool, emptyArguments);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = dir.filePath("source");
        const QString destination = dir.filePath("destination");
        QVERIFY(QDir().mkpath(source));
        QVERIFY(QDir().mkpath(destination));
        QFile sourceFile(source + "/document.wflow");
        QVERIFY(sourceFile.open(QIODevice::WriteOnly));
        sourceFile.write("source");
        sourceFile.close();
        QFile kept(destination + "/kept.txt");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
        kept.close();
        const QString src = emptyArguments ? QString() : source;
        const QString dst = emptyArguments ? QString() : destination;

        bool result = true;
        QString name;
        if (operation == "install") {
            result = DeepLinks::installMacOSContextMenu(src, dst);
            name = "installMacOSContextMenu";
        } else if (operation == "uninstall") {
            result = DeepLinks::uninstallMacOSContextMenu(dst);
            name = "uninstallMacOSContextMenu";
        } else {
            result = DeepLinks::reinstallMacOSContextMenu(src, dst);
            name = "reinstallMacOSContextMenu";
        }
        QVERIFY(!result);
        QCOMPARE(testsupport::takeLog(),
            QStringList {
                "DeepLinks::" + name + ": the context-menu workflow is not supported here" });
        QCOMPARE(QDir(destination).entryList(QDir::Files), QStringList { "kept.txt" });
        QCOMPARE(QDir(source).entryList(QDir::Files), QStringList { "document.wflow" });
        QVERIFY(!QFileInfo::exists(QDir::homePath() + "/Library"));
    }
};

QTEST_GUILESS_MAIN(TestDeepLinks)
#include "tst_deeplinks.moc"
