/*
 * Checks how FileObjectDao writes, reads, moves and removes rows of fs_object, one database file
 * per test run. init opens an OrbDatabase and puts a DAO on it, a test acts through the DAO, and
 * the outcome is read back through load, loadObject or plain SQL. Raw SQL also builds rows that
 * store would refuse, or makes a statement fail on purpose. load and loadObject reach the same
 * rows by different routes, so several tests hold one against the other. The setting id runs
 * through the tests as a boundary: work on one setting must leave the rows of another alone.
 */
#include "db/fileobjectdao.h"
#include "db/orbdatabase.h"
#include "dbtestutil.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {
// Two different times on whole milliseconds: a mix-up of the local and remote columns shows at
// once, and the part past the millisecond stays free for the tests that set it.
const QDateTime t1 = QDateTime::fromMSecsSinceEpoch(1600000000000);
const QDateTime t2 = QDateTime::fromMSecsSinceEpoch(1650000000000);

// Carries nothing but the id, which is what the tests use to tell one setting's rows from
// another's.
SyncSetting setting(int id)
{
    SyncSetting s;
    s.setSettingId(id);
    return s;
}

// The local time is t1 and the remote time t2. The parent given here sits in the object only;
// store takes a parent id of its own, and the two can differ.
FsObject file(const QString& id, const QString& path, const QString& parent = QString())
{
    return FsObject(id, path, 42, t1, t2, QStringLiteral("rw"), FsObject::fileType,
                    QStringLiteral("md5:abc"), parent);
}

// Size 0 and no checksum or access text, but both times are set, so a test that needs a folder
// without a remote time builds its own object.
FsObject folder(const QString& id, const QString& path, const QString& parent = QString())
{
    return FsObject(id, path, 0, t1, t2, QString(), FsObject::directoryType, QString(), parent);
}
} // namespace

// Each private slot is a test, and a slot ending in _data supplies the rows for the one it is
// named after. Qt Test runs init and cleanup around every such row, so rows never see each other's
// data.
class TestFileObjectDao : public QObject
{
    Q_OBJECT
private:
    // Lives as long as the test object, so the database files of earlier runs stay in it until the
    // end.
    QTemporaryDir m_dir;
    OrbDatabase* m_db = nullptr;
    FileObjectDao* m_dao = nullptr;
    // Numbers the database files. It is raised before use, so the first is fo1.db3, the next
    // fo2.db3.
    int m_case = 0;

    // Runs on the DAO's own connection, so it sees the same state as the DAO. A failing statement
    // only warns; a caller that depends on success has to check isActive() on the returned query.
    QSqlQuery sql(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        if (!q.exec(statement))
            qWarning("test statement failed: %s", qPrintable(statement));
        return q;
    }
    QString scalar(const QString& statement)
    {
        QSqlQuery q = sql(statement);
        return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
    }

private slots:
    void init()
    {
        const QString file = m_dir.filePath(QStringLiteral("fo%1.db3").arg(++m_case));
        m_db = new OrbDatabase(QStringLiteral("fo"), file, this);
        QVERIFY(m_db->init());
        m_dao = new FileObjectDao(m_db, this);
    }
    // The DAO goes first because it was built on the database. Deleting both here also takes them
    // off their QObject parent, so they are not deleted a second time with the test object.
    void cleanup()
    {
        delete m_dao;
        delete m_db;
    }

    void storedObjectsLoadBackWithTheGivenParent()
    {
        // The object says its parent is "own" while the call says "D1"; the check below expects
        // "D1", so the argument wins. The file is also stored before its folder: no parent row has
        // to exist yet.
        m_dao->store(file(QStringLiteral("F1"), QStringLiteral("docs/a.txt"), QStringLiteral("own")),
                     QStringLiteral("D1"), setting(1));
        m_dao->store(folder(QStringLiteral("D1"), QStringLiteral("docs")), QStringLiteral("R"),
                     setting(1));
        const QHash<QString, FsObject> loaded = m_dao->load(setting(1));
        QCOMPARE(loaded.size(), 2);
        const FsObject a = loaded.value(QStringLiteral("docs/a.txt"));
        QCOMPARE(a.objectId(), QStringLiteral("F1"));
        QCOMPARE(a.parentId(), QStringLiteral("D1"));
        QCOMPARE(a.size(), qint64(42));
        QCOMPARE(a.localMtime(), t1);
        QCOMPARE(a.remoteMtime(), t2);
        QCOMPARE(a.checksum(), QStringLiteral("md5:abc"));
        // The object was stored with the access text "rw", yet it reads back empty: this field
        // does not survive a round trip.
        QCOMPARE(a.remoteAccess(), QString());
        QVERIFY(a.isFile());
        QVERIFY(loaded.value(QStringLiteral("docs")).isDir());
        QVERIFY(m_dao->load(setting(2)).isEmpty());
        // Counts both rows, so store leaves iv unset for files and folders alike.
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM fs_object WHERE iv IS NULL")),
                 QStringLiteral("2"));
    }

    void storeRefusesWhatCannotBeLoaded_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("remoteTime");
        QTest::addColumn<QString>("storedRemote");
        QTest::newRow("empty path") << "f" << "" << true << "<none>";
        QTest::newRow("file without remote time") << "f" << "a.txt" << false << "<none>";
        QTest::newRow("folder without remote time") << "d" << "dir" << false << "0";
    }
    void storeRefusesWhatCannotBeLoaded()
    {
        QFETCH(QString, type);
        QFETCH(QString, path);
        QFETCH(bool, remoteTime);
        QFETCH(QString, storedRemote);
        m_dao->store(FsObject(QStringLiteral("X"), path, 1, t1, remoteTime ? t2 : QDateTime(),
                              QString(), type, QString(), QString()),
                     QStringLiteral("P"), setting(1));
        // No WHERE is needed: the database is new for each data row, so the table holds at most
        // the one object just offered.
        QCOMPARE(scalar(QStringLiteral("SELECT remote_mtime FROM fs_object")), storedRemote);
    }

    void storeWithoutLocalTimeTakesTheTimeOfTheCall()
    {
        // The exact time of the call can't be known, so it is fenced in: the stored value must lie
        // between this reading and one taken after the store.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        m_dao->store(FsObject(QStringLiteral("X"), QStringLiteral("n.txt"), 1, QDateTime(), t2,
                              QString(), FsObject::fileType, QString(), QString()),
                     QString(), setting(1));
        const qint64 stored = scalar(QStringLiteral("SELECT local_mtime FROM fs_object")).toLongLong();
        QVERIFY(stored >= before && stored <= QDateTime::currentMSecsSinceEpoch());
    }

    // The local time past its millisecond and the flag of a record taken too close to its
    // file's time go into columns of their own; a row without them (stored before they
    // existed) reads as a time kept to the millisecond and a settled record.
    void localTimePrecisionAndRacyFlagLoadBack_data()
    {
        // A value of -1 means that the setter is not called at all, which is also what
        // localMtimeNsPart returns for a time known to the millisecond only.
        QTest::addColumn<int>("nsPart");
        QTest::addColumn<bool>("racy");
        QTest::addColumn<QString>("columns");
        QTest::newRow("nanoseconds, racy") << 123456 << true << "1600000000000 123456 1";
        // Zero nanoseconds is a known value and is stored as 0, unlike the next row, where NULL
        // says that the part is not known. A settled record is stored as NULL, not as 0.
        QTest::newRow("nanoseconds 0, settled") << 0 << false << "1600000000000 0 NULL";
        QTest::newRow("milliseconds only") << -1 << false << "1600000000000 NULL NULL";
    }
    void localTimePrecisionAndRacyFlagLoadBack()
    {
        QFETCH(int, nsPart);
        QFETCH(bool, racy);
        QFETCH(QString, columns);
        FsObject object = file(QStringLiteral("F1"), QStringLiteral("a.txt"));
        if (nsPart >= 0)
            object.setLocalMtimeNsPart(nsPart);
        object.setLocalRacy(racy);
        QVERIFY(m_dao->store(object, QStringLiteral("R"), setting(1)));
        // In SQL, joining anything with NULL gives NULL, so without ifnull a single unset column
        // would blank the whole string.
        QCOMPARE(scalar(QStringLiteral("SELECT local_mtime || ' ' || ifnull(local_mtime_ns, "
                                       "'NULL') || ' ' || ifnull(local_racy, 'NULL') FROM "
                                       "fs_object")),
                 columns);
        // Both ways of reading must restore the same three values, so the checks run once on the
        // record from load and once on that from loadObject.
        for (const FsObject& loaded : {m_dao->load(setting(1)).value(QStringLiteral("a.txt")),
                                       m_dao->loadObject(QStringLiteral("a.txt"), setting(1))}) {
            QCOMPARE(loaded.localMtime(), t1);
            QCOMPARE(loaded.localMtimeNsPart(), nsPart);
            QCOMPARE(loaded.localRacy(), racy);
        }
    }

    void markSettledClearsTheFlagOfTheGivenPathsOnly()
    {
        // Three flagged rows: two paths in setting 1, and the first path again in setting 2.
        // Matching by path alone would clear one row too many, matching by setting alone likewise.
        for (const auto& [path, id] : {std::pair{"a.txt", 1}, std::pair{"b.txt", 1},
                                       std::pair{"a.txt", 2}}) {
            FsObject racy = file(QStringLiteral("F"), QString::fromLatin1(path));
            racy.setLocalRacy(true);
            QVERIFY(m_dao->store(racy, QStringLiteral("R"), setting(id)));
        }
        QVERIFY(m_dao->markSettled({QStringLiteral("a.txt")}, setting(1)));
        // The inner SELECT sorts the rows before they are joined into one string. Only 1:a.txt may
        // lose its flag, and it goes back to NULL, the form a settled record has when stored.
        QCOMPARE(scalar(QStringLiteral("SELECT group_concat(setting_id || ':' || path || '=' || "
                                       "ifnull(local_racy, 'NULL'), ' ') FROM (SELECT * FROM "
                                       "fs_object ORDER BY setting_id, path)")),
                 QStringLiteral("1:a.txt=NULL 1:b.txt=1 2:a.txt=1"));
        QVERIFY(!m_dao->load(setting(1)).value(QStringLiteral("a.txt")).localRacy());
    }

    void loadSkipsFilesWithoutRemoteTime_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("local");
        QTest::addColumn<int>("setting");
        QTest::addColumn<bool>("loaded");
        // A remote time of 0 and one of NULL both count as missing. That hides a file from load
        // but not a folder, and a missing local time hides neither.
        QTest::newRow("file, remote 0") << "f" << "0" << "1000" << 1 << false;
        QTest::newRow("file, remote NULL") << "f" << "NULL" << "1000" << 1 << false;
        QTest::newRow("folder, remote 0") << "d" << "0" << "1000" << 1 << true;
        QTest::newRow("file, local 0") << "f" << "2000" << "0" << 1 << true;
        QTest::newRow("other setting") << "f" << "2000" << "1000" << 2 << false;
    }
    void loadSkipsFilesWithoutRemoteTime()
    {
        QFETCH(QString, type);
        QFETCH(QString, remote);
        QFETCH(QString, local);
        QFETCH(int, setting);
        QFETCH(bool, loaded);
        // Plain SQL, because store would not write a file without a remote time. The times go in
        // without quotes, so the text NULL becomes a real NULL and 0 a number. The first arg call
        // fills %1, the second fills %2 to %4.
        sql(QStringLiteral("INSERT INTO fs_object (setting_id, path, type, remote_mtime, "
                           "local_mtime, object_id, iv) VALUES (%1, 'p', '%2', %3, %4, 'O', "
                           "X'FF')")
                .arg(setting)
                .arg(type, remote, local));
        // The fetched variable setting hides the helper function of that name, hence the leading
        // colons.
        const QHash<QString, FsObject> objects = m_dao->load(::setting(1));
        QCOMPARE(objects.contains(QStringLiteral("p")), loaded);
        if (loaded) {
            // Unset local time reads as now in load, unset in loadObject.
            QVERIFY(objects.value(QStringLiteral("p")).localMtime().isValid());
            const FsObject single = m_dao->loadObject(QStringLiteral("p"), ::setting(1));
            QCOMPARE(single.localMtime().isValid(), local != QLatin1String("0"));
            QCOMPARE(single.remoteMtime().isValid(), remote != QLatin1String("0"));
        }
    }

    // load reads the rows itself; loadObject reads them through the Qt driver. Whatever a cell
    // holds, both give the same record (load only sets an unset local time to now).
    void loadReadsEveryCellAsTheDriverDoes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("values");
        // An e followed by a combining accent, two code points for one visible letter. The test
        // compares the returned paths with each other and not with this text, so it holds
        // whichever form the DAO returns.
        const QString nfd = QStringLiteral("Caf") + QChar(u'e') + QChar(0x0301);
        QTest::newRow("plain") << "a/b.txt"
                               << "'O1', 42, 1600000000000, 1650000000000, 'f', "
                                  "'md5:x', 'P'";
        QTest::newRow("non-ASCII texts")
            << QStringLiteral("d/\u00fc\U0001F600.txt")
            << QStringLiteral("'\u00d6\u2713', 7, 1, 2, 'f', '\u00e9', '\u03c0'");
        QTest::newRow("decomposed path") << nfd << "'O', 1, 1, 2, 'f', '', ''";
        // With a NULL type the row is not a file, so the missing remote time does not make load
        // skip it; one record is still expected.
        QTest::newRow("null cells") << "n"
                                    << "NULL, NULL, NULL, NULL, NULL, NULL, NULL";
        QTest::newRow("empty texts") << "e"
                                     << "'', 0, 5, 6, '', '', ''";
        QTest::newRow("blob cells") << "b"
                                    << "X'4142', X'3132', X'31', X'32', X'66', X'C3A9', X'FF'";
        // The cast changes only the type of the cell and keeps its bytes, so text cells end up
        // with bytes that no UTF-8 decoder accepts. Both readers must replace them in the same
        // way.
        QTest::newRow("invalid UTF-8 text")
            << "u"
            << "CAST(X'61FF62' AS TEXT), 1, 1, 2, 'f', CAST(X'C3' AS TEXT), "
               "CAST(X'EDA080' AS TEXT)";
        // Words where numbers belong. The type is 'd' because a file whose remote time reads as 0
        // would be left out by load, leaving nothing to compare.
        QTest::newRow("numbers as text") << "t"
                                         << "'x', 'abc', 'y', 'z', 'd', '1', '2'";
        // Fractions show whether a reader rounds or cuts: 12.75 could become 13 or 12, and load
        // has to choose as loadObject does.
        QTest::newRow("numbers as real")
            << "r"
            << "'x', 12.75, 1600000000000.5, 1650000000000.25, 'f', 'c', 'p'";
        QTest::newRow("integral real") << "i"
                                       << "'x', 3.0, 4.0, 5.0, 'f', 'c', 'p'";
        // The largest and smallest 64-bit integers and a negative time, where a detour through a
        // narrower or floating type would change the value.
        QTest::newRow("extreme numbers")
            << "x"
            << "'x', 9223372036854775807, -5, -9223372036854775808, 'd', 'c', 'p'";
        QTest::newRow("text type of another kind") << "k"
                                                   << "'x', 1, 1, 2, 'link', 'c', 'p'";
    }
    void loadReadsEveryCellAsTheDriverDoes()
    {
        QFETCH(QString, path);
        QFETCH(QString, values);
        // isActive() confirms that the row went in; a mistake in the cell list would otherwise
        // show up later as a misleading load failure.
        QVERIFY(sql(QStringLiteral("INSERT INTO fs_object (setting_id, path, object_id, size, "
                                   "local_mtime, remote_mtime, type, checksum, parent_id) "
                                   "VALUES (1, '%1', %2)")
                        .arg(path, values))
                    .isActive());
        const FsObject single = m_dao->loadObject(path, setting(1));
        QVERIFY(single.isValid());
        const QHash<QString, FsObject> loaded = m_dao->load(setting(1));
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.cbegin().key(), single.path());
        const FsObject row = loaded.cbegin().value();
        // QString treats a null and an empty string as equal, so the null state is compared
        // separately. It tells a NULL cell from an empty text.
        const auto sameText
            = [](const QString& a, const QString& b) { return a == b && a.isNull() == b.isNull(); };
        QVERIFY(sameText(row.path(), single.path()));
        QVERIFY2(sameText(row.objectId(), single.objectId()), qPrintable(row.objectId()));
        QVERIFY(sameText(row.type(), single.type()));
        QVERIFY2(sameText(row.checksum(), single.checksum()), qPrintable(row.checksum()));
        QVERIFY(sameText(row.parentId(), single.parentId()));
        QVERIFY(sameText(row.remoteAccess(), single.remoteAccess()));
        QCOMPARE(row.size(), single.size());
        QCOMPARE(row.remoteMtime().isValid(), single.remoteMtime().isValid());
        QCOMPARE(row.remoteMtime().toMSecsSinceEpoch(), single.remoteMtime().toMSecsSinceEpoch());
        // Equal milliseconds say nothing about whether a time is kept as local time or UTC, so
        // that is compared as well.
        QCOMPARE(row.remoteMtime().timeSpec(), single.remoteMtime().timeSpec());
        QCOMPARE(row.localMtimeNsPart(), single.localMtimeNsPart());
        QCOMPARE(row.localRacy(), single.localRacy());
        QVERIFY(row.localMtime().isValid());
        // When loadObject leaves the local time unset, load has put in the current time, so there
        // is no common value and only its validity can be checked.
        if (single.localMtime().isValid()) {
            QCOMPARE(row.localMtime().toMSecsSinceEpoch(), single.localMtime().toMSecsSinceEpoch());
            QCOMPARE(row.localMtime().timeSpec(), single.localMtime().timeSpec());
        }
    }

    void loadKeepsEachRowsOwnTextWhereRowsRepeatOne()
    {
        // Rows read in path order; types and parent ids repeat, change, vanish and return.
        const QStringList cells = { "'f', 'A'", "'f', 'A'", "'d', NULL", "NULL, ''", "'f', 'A'",
            "X'66', X'41'", "'f', 'AB'", "'f', '\u00e9'", "'f', '\u00e9'", "'F', 'a'", "'f', 'A'" };
        for (int i = 0; i < cells.size(); ++i) {
            // The number is padded to two digits, p00 to p10, so that path order is the order of
            // the list; unpadded, p10 would sort before p2.
            QVERIFY(sql(QStringLiteral("INSERT INTO fs_object (setting_id, path, object_id, size, "
                                       "local_mtime, remote_mtime, type, parent_id) VALUES (1, "
                                       "'p%1', 'O%1', 1, 1, 2, %2)")
                            .arg(i, 2, 10, QLatin1Char('0'))
                            .arg(cells.at(i)))
                        .isActive());
        }
        const QHash<QString, FsObject> loaded = m_dao->load(setting(1));
        QCOMPARE(loaded.size(), cells.size());
        for (auto it = loaded.cbegin(); it != loaded.cend(); ++it) {
            const FsObject single = m_dao->loadObject(it.key(), setting(1));
            QVERIFY2(it.value().type() == single.type()
                    && it.value().type().isNull() == single.type().isNull(),
                qPrintable(it.key()));
            QVERIFY2(it.value().parentId() == single.parentId()
                    && it.value().parentId().isNull() == single.parentId().isNull(),
                qPrintable(it.key()));
        }
    }

    void loadOfAMissingTableReportsTheFailure()
    {
        // With a row in the table, an empty result can't be mistaken for that of a table that had
        // nothing in it.
        m_dao->store(file(QStringLiteral("F"), QStringLiteral("f")), QString(), setting(1));
        sql(QStringLiteral("DROP TABLE fs_object"));
        // Created after the DROP, so it counts failures from load alone.
        QSignalSpy failures(m_db, &OrbDatabase::sqlQueryFailure);
        // Qt Test fails the test if an announced message does not arrive, so these three lines
        // also require the warnings, not just silence them.
        QTest::ignoreMessage(QtWarningMsg, "FileObjectDao::load: failed to prepare");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^OrbDatabase::exec: DB error: "));
        QTest::ignoreMessage(QtWarningMsg, "FileObjectDao::load: load failed, returning empty");
        QVERIFY(m_dao->load(setting(1)).isEmpty());
        QCOMPARE(failures.size(), 1);
    }

    // store adds a row instead of replacing the one with the same path when the object id differs.
    // load returns a hash keyed by path, so the two collapse into one entry; which one remains is
    // left open here.
    void twoRowsForOnePathLoadAsOne()
    {
        m_dao->store(file(QStringLiteral("A"), QStringLiteral("x.txt")), QString(), setting(1));
        m_dao->store(file(QStringLiteral("B"), QStringLiteral("x.txt")), QString(), setting(1));
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM fs_object")), QStringLiteral("2"));
        QCOMPARE(m_dao->load(setting(1)).size(), 1);
    }

    // The lookup is case-sensitive and bound to the setting: "docs/a.txt" does not find
    // "Docs/a.txt", and neither does the right path under setting 2.
    void loadObjectFindsTheExactPathOnly()
    {
        m_dao->store(file(QStringLiteral("F"), QStringLiteral("Docs/a.txt")), QStringLiteral("D"),
                     setting(1));
        const FsObject found = m_dao->loadObject(QStringLiteral("Docs/a.txt"), setting(1));
        QCOMPARE(found.objectId(), QStringLiteral("F"));
        QCOMPARE(found.parentId(), QStringLiteral("D"));
        QVERIFY(!m_dao->loadObject(QStringLiteral("docs/a.txt"), setting(1)).isValid());
        QVERIFY(!m_dao->loadObject(QStringLiteral("Docs/a.txt"), setting(2)).isValid());
    }

    // Removing a folder takes its own row only. The child dir/f stays, so a caller who wants the
    // subtree gone has to remove its rows too, and the same path in setting 2 is untouched.
    void removeDeletesOnlyThatPath()
    {
        m_dao->store(folder(QStringLiteral("D"), QStringLiteral("dir")), QString(), setting(1));
        m_dao->store(file(QStringLiteral("F"), QStringLiteral("dir/f")), QStringLiteral("D"), setting(1));
        m_dao->store(folder(QStringLiteral("D"), QStringLiteral("dir")), QString(), setting(2));
        m_dao->remove(QStringLiteral("dir"), setting(1));
        QCOMPARE(m_dao->load(setting(1)).keys(), QList<QString>{QStringLiteral("dir/f")});
        QCOMPARE(m_dao->load(setting(2)).size(), 1);
    }

    // The folder may get a new id, keep its id, or be moved by a caller who passes no old id. The
    // paths must come out the same in all three.
    void moveCarriesTheSubtreeOnly_data()
    {
        QTest::addColumn<QString>("oldId");
        QTest::addColumn<QString>("newId");
        QTest::newRow("rename and move") << "A" << "B";
        QTest::newRow("move, same id") << "A" << "A";
        QTest::newRow("move, no old id") << "" << "A";
    }
    void moveCarriesTheSubtreeOnly()
    {
        QFETCH(QString, oldId);
        QFETCH(QString, newId);
        const SyncSetting s = setting(1);
        m_dao->store(folder("A", "a"), "R", s);
        m_dao->store(folder("X", "a/x"), "A", s);
        m_dao->store(file("Y", "a/x/y"), "X", s);
        m_dao->store(file("Z", "a/z"), "A", s);
        // A sibling whose name starts with the folder's name, and its child.
        m_dao->store(folder("AB", "ab"), "R", s);
        m_dao->store(file("ABZ", "ab/z"), "AB", s);
        // The same ids in another setting.
        m_dao->store(folder("A", "a"), "R", setting(2));
        m_dao->store(file("X2", "a/k"), "A", setting(2));

        // New values come before old for the ids, but the old path comes before the new one. Then
        // follow the new parent id and the setting.
        m_dao->move(newId, oldId, "a", "moved/b", "P", s);

        // Reads by file name instead of through the DAO's connection, so it shows what was
        // committed.
        const QString rows = DbTestUtil::sqlite3(
            m_db->databaseFile(),
            "SELECT setting_id || ':' || path || ':' || object_id || ':' || parent_id FROM "
            "fs_object ORDER BY setting_id, path");
        // Direct children carry the folder's new id as parent, while deeper rows keep theirs:
        // a/x/y becomes moved/b/x/y and still has parent X. "ab/z" must not move, so a bare prefix
        // match on "a" is not enough.
        const QString b = newId;
        QCOMPARE(rows.split('\n'),
                 (QStringList{"1:ab:AB:R", "1:ab/z:ABZ:AB", "1:moved/b:" + b + ":P",
                              "1:moved/b/x:X:" + b, "1:moved/b/x/y:Y:X", "1:moved/b/z:Z:" + b,
                              "2:a:A:R", "2:a/k:X2:A"}));
    }

    void moveThatFailsHalfwayLeavesEveryRowAsItWas_data()
    {
        QTest::addColumn<QString>("failWhen");
        // Each condition strikes at another update of the move: the folder's id, the path of a row
        // two levels down, and the path of the folder itself. Asking for the old id too limits the
        // first to the actual rename.
        QTest::newRow("id rename refused") << "NEW.object_id = 'B' AND OLD.object_id = 'A'";
        QTest::newRow("a child's path refused") << "NEW.path = 'moved/b/x/y'";
        QTest::newRow("the folder's own path refused") << "NEW.path = 'moved/b'";
    }
    void moveThatFailsHalfwayLeavesEveryRowAsItWas()
    {
        QFETCH(QString, failWhen);
        const SyncSetting s = setting(1);
        m_dao->store(folder("A", "a"), "R", s);
        m_dao->store(folder("X", "a/x"), "A", s);
        m_dao->store(file("Y", "a/x/y"), "X", s);
        m_dao->store(file("Z", "a/z"), "A", s);
        const QString query = "SELECT path || ':' || object_id || ':' || parent_id FROM fs_object "
                              "ORDER BY path";
        // Taken before the trigger exists; the rows after the failed move must match this text
        // exactly.
        const QString before = DbTestUtil::sqlite3(m_db->databaseFile(), query);
        // One statement of the move fails (as on a full disk); the others must not stay.
        sql("CREATE TRIGGER refuse BEFORE UPDATE ON fs_object WHEN " + failWhen
            + " BEGIN SELECT RAISE(ABORT, 'refused'); END");

        m_dao->move("B", "A", "a", "moved/b", "P", s);

        QCOMPARE(DbTestUtil::sqlite3(m_db->databaseFile(), query), before);
        // The connection is left outside any transaction: the next write reaches the file.
        sql("DROP TRIGGER refuse");
        m_dao->store(file("N", "n"), "", s);
        QCOMPARE(DbTestUtil::sqlite3(m_db->databaseFile(),
                                     "SELECT count(*) FROM fs_object WHERE object_id = 'N'"),
                 QStringLiteral("1"));
    }

    // An empty target path makes move do nothing, even though a new id and parent are given. The
    // expected text is id A, path a and parent R run together.
    void moveWithoutNewPathChangesNothing()
    {
        m_dao->store(folder("A", "a"), "R", setting(1));
        m_dao->move("B", "A", "a", "", "P", setting(1));
        QCOMPARE(scalar("SELECT object_id || path || parent_id FROM fs_object"), QStringLiteral("AaR"));
    }

    void updateParentIdStaysInItsSetting()
    {
        m_dao->store(file("F", "a/f"), "A", setting(1));
        m_dao->store(file("G", "a/g"), "A", setting(2));
        // The new parent id comes first, then the one it replaces. Both settings use parent A, so
        // an update without the setting in its condition would change a/g as well.
        m_dao->updateParentId("B", "A", setting(1));
        QCOMPARE(m_dao->loadObject("a/f", setting(1)).parentId(), QStringLiteral("B"));
        QCOMPARE(m_dao->loadObject("a/g", setting(2)).parentId(), QStringLiteral("A"));
    }

    // After close, the calls must return quietly with empty results; cleanup then deletes the
    // database object in its closed state.
    void closedConnectionReadsAndWritesNothing()
    {
        m_db->close();
        m_dao->store(file("F", "f"), "", setting(1));
        QVERIFY(m_dao->load(setting(1)).isEmpty());
        QVERIFY(!m_dao->loadObject("f", setting(1)).isValid());
    }

    void twoThreadsWritingAtOnceBothSucceed()
    {
        // A new file: both threads also create the schema at the same moment.
        const QString fileName = m_dir.filePath(QStringLiteral("threads.db3"));
        const int perThread = 300;
        // Both threads count into this, so it has to be atomic; the signal handler below has no
        // receiver object and therefore runs in whichever thread emits.
        QAtomicInt failures(0);
        QAtomicInt ready(0);
        // Each thread opens its own OrbDatabase because a Qt SQL connection may be used only in
        // the thread that created it. The DAO is declared after the database and so is destroyed
        // before it.
        auto work = [&](int settingId) {
            OrbDatabase db(OrbDatabase::threadConnectionName(QStringLiteral("orbdbconn_thread")),
                           fileName);
            QObject::connect(&db, &OrbDatabase::sqlQueryFailure, [&](const QString&) {
                failures.ref();
            });
            // Each thread reports in and then spins until both have, so that the two init calls
            // start as close together as possible.
            ready.ref();
            while (ready.loadAcquire() < 2) {
            }
            if (!db.init()) {
                failures.ref();
                return;
            }
            FileObjectDao dao(&db);
            SyncSetting s;
            s.setSettingId(settingId);
            for (int i = 0; i < perThread; ++i)
                dao.store(file(QString::number(i), QStringLiteral("f%1").arg(i)), "R", s);
            if (dao.load(s).size() != perThread)
                failures.ref();
        };
        QThread* first = QThread::create(work, 1);
        QThread* second = QThread::create(work, 2);
        first->start();
        second->start();
        // Waits up to two minutes per thread. Deleting a QThread that is still running is not
        // allowed, so both waits come before the deletes.
        QVERIFY(first->wait(120000));
        QVERIFY(second->wait(120000));
        delete first;
        delete second;
        // Both threads have ended by now, so a relaxed read sees their final count.
        QCOMPARE(failures.loadRelaxed(), 0);
        QCOMPARE(DbTestUtil::sqlite3(fileName,
                                     "SELECT setting_id || '=' || count(*) FROM fs_object GROUP BY "
                                     "setting_id"),
                 QStringLiteral("1=300\n2=300"));
    }
};

// Starts the tests with a core application and no GUI. The class is declared in a .cpp file, so
// its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestFileObjectDao)
#include "tst_fileobjectdao.moc"
