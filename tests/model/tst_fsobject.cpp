/*
 * Checks FsObject, a record of one file or folder, and SyncState, which holds such records by
 * path. Several FsObject tests build a record from a raw path and look at the normalised path, the
 * parts derived from it, or the order it gives; others cover logging, the text form and the
 * counter of live records. The SyncState tests fill a hash, move it into the state, and then query
 * or change it by path.
 */
#include "model/fsobject.h"
#include "model/syncstate.h"

#include <QtTest>

namespace {

// Used for both timestamps, so records made by record() have a non-null local time and do not set
// off the warning tested below.
const QDateTime T(QDate(2024, 1, 1), QTime(12, 0));

// The size of 10 and the checksum are fixed; the last test relies on them to see that an id update
// leaves them alone.
FsObject record(const QString& path, const QString& type = FsObject::fileType,
    const QString& objectId = QStringLiteral("1"), const QString& parentId = QString())
{
    return FsObject(objectId, path, 10, T, T, QStringLiteral("crud"), type,
        QStringLiteral("md5:x"), parentId);
}

} // namespace

class TestFsObject : public QObject
{
    Q_OBJECT

private slots:
    void pathIsHeldInFormC()
    {
        // An e followed by the combining acute accent U+0301 must come back as the single letter
        // U+00E9, so both spellings give the same path.
        const QString decomposed = QStringLiteral("Caf") + QChar(u'e') + QChar(0x0301);
        QCOMPARE(record(decomposed).path(), QStringLiteral("Caf") + QChar(0x00E9));
        QVERIFY(record(QString()).path().isEmpty());
        // A record without a path is not valid. The lookup tests below use isValid() to recognise
        // a missing record.
        QVERIFY(!record(QString()).isValid());
    }

    void pathArithmetic_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<int>("depth");
        // Name, parent and depth come from the cleaned path without its outer slashes. So
        // a/./b/../c is treated as a/c: name c, parent a, depth 2.
        QTest::newRow("a/b/c.txt") << "a/b/c.txt" << "c.txt" << "a/b" << 3;
        QTest::newRow("/a/") << "/a/" << "a" << "" << 1;
        QTest::newRow("empty") << "" << "" << "" << 0;
        QTest::newRow("a/./b/../c") << "a/./b/../c" << "c" << "a" << 2;
        QTest::newRow("/x/y") << "/x/y" << "y" << "x" << 2;
        // Nothing is left of the root once its slash is dropped, so its depth is 0.
        QTest::newRow("root") << "/"
                              << ""
                              << "" << 0;
        QTest::newRow("doubled slashes") << "//a//b//"
                                         << "b"
                                         << "a" << 2;
        // A leading .. has nothing to cancel, so it stays and counts as a level.
        QTest::newRow("up first") << "../x"
                                  << "x"
                                  << ".." << 2;
        // The two components cancel out to a single dot, which is a name of depth 1, unlike the
        // root and the empty path.
        QTest::newRow("up to nothing") << "a/.."
                                       << "."
                                       << "" << 1;
        QTest::newRow("dot") << "."
                             << "."
                             << "" << 1;
        QTest::newRow("single name") << "x"
                                     << "x"
                                     << "" << 1;
        // The backslash is an ordinary character here, not a separator.
        QTest::newRow("backslash") << "a\\b/c"
                                   << "c"
                                   << "a\\b" << 2;
    }

    void pathArithmetic()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(int, depth);
        const FsObject r = record(path);
        QCOMPARE(r.name(), name);
        QCOMPARE(r.parent(), parent);
        QCOMPARE(r.depth(), depth);
    }

    void removeBase_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        // The base is written with a leading slash while the record's path has none. Cutting /Docs
        // from Docs/a/b.txt leaves a/b.txt.
        QTest::newRow("cut") << "/Docs" << "Docs/a/b.txt" << true << "a/b.txt";
        // Cutting the whole path would leave an empty one, so the call returns false and keeps the
        // path, just as it does when the base does not match.
        QTest::newRow("nothing left") << "/Docs" << "Docs" << false << "Docs";
        QTest::newRow("case differs") << "/Docs" << "docs/a" << false << "docs/a";
        // An empty or root base has nothing to cut, which counts as success with the path
        // unchanged.
        QTest::newRow("root base") << "/" << "Docs/a" << true << "Docs/a";
        QTest::newRow("empty base") << "" << "Docs/a" << true << "Docs/a";
        QTest::newRow("other folder") << "/Other" << "Docs/a" << false << "Docs/a";
        // The base has to be normalised like the path, or its decomposed spelling would not match
        // the stored one.
        QTest::newRow("decomposed base")
            << QStringLiteral("/Caf") + QChar(u'e') + QChar(0x0301)
            << QStringLiteral("Caf") + QChar(0x00E9) + QStringLiteral("/x") << true << "x";
    }

    void removeBase()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        FsObject r = record(path);
        QCOMPARE(r.removeBaseFromPath(base), ok);
        QCOMPARE(r.path(), result);
    }

    void equalityAndOrderByPathAlone()
    {
        const FsObject a = record(QStringLiteral("x"), FsObject::fileType, QStringLiteral("1"));
        // The type and object id differ on purpose, as they must not influence the comparison.
        const FsObject b = record(QStringLiteral("x"), FsObject::directoryType, QStringLiteral("2"));
        QVERIFY(a == b);
        QVERIFY(!(a < b) && !(b < a));
        // By code unit, capital B comes before small a. A path also comes before longer paths that
        // begin with it, so a folder sorts ahead of its contents.
        QVERIFY(record(QStringLiteral("B")) < record(QStringLiteral("a")));
        QVERIFY(record(QStringLiteral("a")) < record(QStringLiteral("a/b")));
    }

    void nullLocalTimeWarnsOnAssignmentOnly()
    {
        const FsObject noLocal(QStringLiteral("1"), QStringLiteral("p"), 0, QDateTime(), T,
            QString(), FsObject::fileType, QString(), QString());
        FsObject copy(noLocal); // copy construction logs nothing
        FsObject target;
        QTest::ignoreMessage(QtWarningMsg,
            "FsObject::operator= - localMtime initialized with QDateTime's default constructor");
        target = noLocal;
        QCOMPARE(target.path(), QStringLiteral("p"));
        QTest::ignoreMessage(QtWarningMsg,
            "FsObject::setLocalMtime - localMtime initialized with QDateTime's default constructor");
        copy.setLocalMtime(QDateTime());
        target = target; // self-assignment: nothing
        // From here to the end of the test a warning is a failure, which shows that assigning
        // records with a proper local time stays quiet.
        QTest::failOnWarning(QRegularExpression(".*"));
        FsObject fine = record(QStringLiteral("q"));
        fine = record(QStringLiteral("r"));
        QCOMPARE(fine.path(), QStringLiteral("r"));
    }

    void textForm()
    {
        // Null times print as nothing, which leaves two spaces after their labels. The remote
        // access "r" does not appear in the text.
        const FsObject r(QStringLiteral("7"), QStringLiteral("a/b"), 5, QDateTime(), QDateTime(),
            QStringLiteral("r"), FsObject::fileType, QStringLiteral("md5:1"), QStringLiteral("6"));
        QCOMPARE(r.toString(),
            QStringLiteral("objectId: 7 path: a/b size: 5 localMtime:  remoteMtime:  checksum: md5:1 "
                           "parentId: 6 type: f"));
    }

    void instanceCountFollowsLiveRecords()
    {
        // The count is compared with this starting value and not with 0, so records alive
        // elsewhere do not disturb the result.
        const int before = FsObject::getInstanceCount();
        {
            QList<QThread*> threads;
            for (int i = 0; i < 4; ++i) {
                // Four threads each make and destroy 3000 records while the main thread makes one.
                // A counter that loses updates under concurrency, or a copy or move constructor
                // that does not count, would leave the total off.
                threads << QThread::create([] {
                    for (int n = 0; n < 1000; ++n) {
                        FsObject a = record(QStringLiteral("p"));
                        FsObject b(a);
                        FsObject c(std::move(b));
                    }
                });
                threads.last()->start();
            }
            const FsObject held = record(QStringLiteral("held"));
            for (QThread* t : threads) {
                // A QThread must have finished before it is deleted, and the count is steady only
                // once the threads are done.
                t->wait();
                delete t;
            }
            QCOMPARE(FsObject::getInstanceCount(), before + 1);
        }
        QCOMPARE(FsObject::getInstanceCount(), before);
    }

    void stateCountsAndLookups()
    {
        QHash<QString, FsObject> records;
        records.insert("a", record("a", FsObject::directoryType));
        records.insert("a/f", record("a/f"));
        records.insert("g", record("g"));
        // The type "x" is neither file nor directory, so this record is part of the total of 4 but
        // of neither count: 2 files and 1 directory.
        records.insert("odd", record("odd", QStringLiteral("x")));
        SyncState state(std::move(records));
        // The hash is read after the move on purpose: the state must have taken over its contents.
        QVERIFY(records.isEmpty());
        QCOMPARE(state.size(), 4);
        QCOMPARE(state.fileCount(), 2);
        QCOMPARE(state.dirCount(), 1);
        QVERIFY(state.fileCount() + state.dirCount() < state.size());
        QVERIFY(state.contains("a/f"));
        QVERIFY(state.isFile("a/f"));
        QVERIFY(!state.isFile("a"));
        // Unknown paths give false, an invalid record or a null id, so a lookup needs no
        // contains() call first.
        QVERIFY(!state.isFile("missing"));
        QVERIFY(!state.findFsObject("missing").isValid());
        QVERIFY(state.findObjectId("missing").isNull());
        QCOMPARE(state.objectPaths().size(), 4);
    }

    void updateObjectIdKeepsAnExistingParent()
    {
        QHash<QString, FsObject> records;
        records.insert("withParent", record("withParent", FsObject::fileType, "1", "p1"));
        records.insert("orphan", record("orphan", FsObject::fileType, "2", QString()));
        SyncState state(std::move(records));
        // The arguments are path, parent id and object id, in that order. An unknown path returns
        // false.
        QVERIFY(!state.updateObjectId("missing", "p2", "9"));
        QVERIFY(state.updateObjectId("withParent", "p2", "10"));
        QCOMPARE(state.findFsObject("withParent").objectId(), QStringLiteral("10"));
        // The object id is replaced, but a parent id already present wins over the new one. The
        // orphan below has none and takes p2.
        QCOMPARE(state.findFsObject("withParent").parentId(), QStringLiteral("p1"));
        QVERIFY(state.updateObjectId("orphan", "p2", "11"));
        const FsObject orphan = state.findFsObject("orphan");
        QCOMPARE(orphan.parentId(), QStringLiteral("p2"));
        QCOMPARE(orphan.objectId(), QStringLiteral("11"));
        // Fields not passed to the update keep the values set by record().
        QCOMPARE(orphan.size(), qint64(10));
        QCOMPARE(orphan.checksum(), QStringLiteral("md5:x"));
        QCOMPARE(orphan.localMtime(), T);
    }
};

QTEST_GUILESS_MAIN(TestFsObject)
#include "tst_fsobject.moc"
