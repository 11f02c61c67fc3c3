/*
 * Checks how UserDao creates, updates, finds, lists and removes rows of the user table, against a
 * real database file. Qt Test calls init before and cleanup after every test function and every
 * data row, so a test starts with a new OrbDatabase and UserDao on a file of its own. Tests call
 * the DAO and then check its results, partly through direct SQL on the same named connection,
 * which also seeds rows and faults that the DAO calls used here would not produce.
 */
#include "db/orbdatabase.h"
#include "db/userdao.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

class TestUserDao : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    OrbDatabase* m_db = nullptr;
    UserDao* m_dao = nullptr;
    // Numbers the database files: the first init opens u1.db3, the next u2.db3. A data-driven test
    // takes one number for each of its rows, so fixed ids such as 1 can be expected in seeded
    // tables.
    int m_case = 0;

    bool sql(const QString& statement)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        return q.exec(statement);
    }
    // Gives -1 when the query yields no row, for example for an unknown table, so a failed count
    // can't pass for an empty table.
    int rowCount(const QString& table)
    {
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        q.exec(QStringLiteral("SELECT count(*) FROM ") + table);
        return q.next() ? q.value(0).toInt() : -1;
    }

private slots:
    void init()
    {
        m_db = new OrbDatabase(QStringLiteral("users"),
                               m_dir.filePath(QStringLiteral("u%1.db3").arg(++m_case)), this);
        QVERIFY(m_db->init());
        m_dao = new UserDao(m_db, this);
    }
    void cleanup()
    {
        // The DAO was built on the database pointer, so it goes first. Deleting each object also
        // takes it off this test object's child list, so the parent won't delete it again.
        delete m_dao;
        delete m_db;
    }

    void createThenUpdateKeepsTheId()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        bool created = false;
        const User first = m_dao->createOrUpdate("alice", "srv1", &created);
        QVERIFY(created);
        QVERIFY(first.id() > 0);
        QCOMPARE(first.accountName(), QStringLiteral("alice"));
        QCOMPARE(first.serverId(), QStringLiteral("srv1"));
        QVERIFY(first.lastLogin().toMSecsSinceEpoch() >= before);

        const User again = m_dao->createOrUpdate("alice", "srv1", &created);
        QVERIFY(!created);
        QCOMPARE(again.id(), first.id());
        // Not strictly later, as both logins can fall within the same millisecond.
        QVERIFY(again.lastLogin() >= first.lastLogin());
        QCOMPARE(rowCount("user"), 1);
    }

    // Each row differs from alice on srv1 in one respect only, so a lookup that ignores case,
    // trims blanks or leaves out the server fails under its own row name.
    void accountAndServerCompareAsExactText_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("server");
        QTest::newRow("other case") << "Alice" << "srv1";
        QTest::newRow("trailing blank") << "alice " << "srv1";
        QTest::newRow("other server") << "alice" << "srv2";
    }
    void accountAndServerCompareAsExactText()
    {
        QFETCH(QString, account);
        QFETCH(QString, server);
        bool created = false;
        const User alice = m_dao->createOrUpdate("alice", "srv1", &created);
        const User other = m_dao->createOrUpdate(account, server, &created);
        // The second call has overwritten the flag, so this speaks for the other user alone.
        QVERIFY(created);
        QVERIFY(other.id() > 0);
        QVERIFY(other.id() != alice.id());
    }

    // A missing name (a null text) is stored and found as the empty one: one row, however
    // often it logs in. Rows stored with NULL earlier are left as they are.
    void missingOrEmptyNameIsOneUser_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("again");
        QTest::newRow("missing name") << QString() << QString();
        QTest::newRow("empty name") << QStringLiteral("") << QStringLiteral("");
        QTest::newRow("missing, then empty") << QString() << QStringLiteral("");
    }
    void missingOrEmptyNameIsOneUser()
    {
        QFETCH(QString, first);
        QFETCH(QString, again);
        // Takes id 1 in the new table. The user created below must therefore get a higher id,
        // which shows that the NULL row was not reused.
        QVERIFY(sql("INSERT INTO user (server_id, account_name, last_login) VALUES ('srv1', "
                    "NULL, 1)"));
        bool created = false;
        const User user = m_dao->createOrUpdate(first, "srv1", &created);
        QVERIFY(created);
        QVERIFY(user.id() > 1);
        QVERIFY(user.accountName().isEmpty());
        for (int i = 0; i < 3; ++i) {
            const User next = m_dao->createOrUpdate(again, "srv1", &created);
            QVERIFY(!created);
            QCOMPARE(next.id(), user.id());
        }
        User found;
        bool exists = false;
        QVERIFY(m_dao->loadUser(QString(), "srv1", found, exists));
        QVERIFY(exists);
        QCOMPARE(found.id(), user.id());
        QCOMPARE(rowCount("user"), 2);
        QSqlQuery q(QSqlDatabase::database(m_db->connectionName()));
        // In SQL, NULL = '' yields NULL rather than false, so the third column is checked only for
        // the second row.
        QVERIFY(q.exec("SELECT id, account_name IS NULL, account_name = '' FROM user ORDER BY id"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toLongLong(), qint64(1)); // the old NULL row, untouched
        QCOMPARE(q.value(1).toInt(), 1);
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toLongLong(), user.id());
        QCOMPARE(q.value(1).toInt(), 0);
        QCOMPARE(q.value(2).toInt(), 1);
    }

    void failedInsertIsNotReportedAsCreated()
    {
        // The trigger blocks inserts only, so reading still works and the failure comes from the
        // write itself.
        QVERIFY(sql("CREATE TRIGGER refuse BEFORE INSERT ON user BEGIN SELECT RAISE(ABORT, "
                    "'refused'); END"));
        // Starts as true, so the check passes only if the DAO clears it on failure.
        bool created = true;
        const User user = m_dao->createOrUpdate("alice", "srv1", &created);
        QVERIFY(!created);
        QCOMPARE(user.id(), qint64(0));
    }

    void closedConnectionGivesAnEmptyUser()
    {
        m_db->close();
        bool created = true;
        QCOMPARE(m_dao->createOrUpdate("alice", "srv1", &created).id(), qint64(0));
        QVERIFY(!created);
        User user;
        bool found = true;
        QVERIFY(!m_dao->loadUser("alice", "srv1", user, found));
        QList<User> list;
        QVERIFY(!m_dao->loadAllUsers(list));
    }

    void duplicateRowsAreNoClearAnswer()
    {
        // Both inserts must succeed: the table accepts the same account and server twice, giving
        // ids 1 and 2.
        QVERIFY(sql("INSERT INTO user (server_id, account_name, last_login) VALUES ('s', 'dup', 1)"));
        QVERIFY(sql("INSERT INTO user (server_id, account_name, last_login) VALUES ('s', 'dup', 2)"));
        User user;
        bool found = false;
        // Two matches make the lookup fail, unlike no match, which succeeds with found set to
        // false.
        QVERIFY(!m_dao->loadUser("dup", "s", user, found));
        QVERIFY(!found);
        bool created = true;
        // With duplicates, a login reports the row with id 1 and adds no third one.
        const User updated = m_dao->createOrUpdate("dup", "s", &created);
        QVERIFY(!created);
        QCOMPARE(updated.id(), qint64(1));
        QCOMPARE(rowCount("user"), 2);
    }

    void findAndListUsers()
    {
        User user;
        bool found = true;
        QVERIFY(m_dao->loadUser("nobody", "s", user, found));
        QVERIFY(!found);
        bool created = false;
        const User bob = m_dao->createOrUpdate("bob", "s", &created);
        QVERIFY(m_dao->loadUser("bob", "s", user, found));
        QVERIFY(found);
        QCOMPARE(user.id(), bob.id());
        m_dao->createOrUpdate("carol", "s", &created);
        // The entry put in beforehand shows that loading appends: 99, bob and carol make three,
        // with 99 still first.
        QList<User> list{User(99, "kept", "x", QDateTime())};
        QVERIFY(m_dao->loadAllUsers(list));
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.first().id(), qint64(99));
    }

    void usersWithEncryptedSafesCountsOnlyEncryptedSettings()
    {
        bool created = false;
        const User enc = m_dao->createOrUpdate("enc", "s", &created);
        const User plain = m_dao->createOrUpdate("plain", "s", &created);
        QVERIFY(sql(QStringLiteral("INSERT INTO file_safe (id, user_id) VALUES (1, %1), (2, %2)")
                        .arg(enc.id())
                        .arg(plain.id())));
        // Safe 1 has settings 1, 2 and 0, of which the two nonzero ones count, so enc maps to 2.
        // Safe 2 has only a 0, so plain is absent from the map rather than listed with zero.
        QVERIFY(sql("INSERT INTO sync_setting (file_safe_id, encryption) VALUES (1, 1), (1, 2), "
                    "(1, 0), (2, 0)"));
        QHash<QString, unsigned int> map;
        QVERIFY(m_dao->loadUsersWithEncryptedSafes(map));
        QCOMPARE(map.size(), 1);
        QCOMPARE(map.value("enc"), 2u);
    }

    void removeKeepsSafesAndSettings()
    {
        bool created = false;
        const User user = m_dao->createOrUpdate("gone", "s", &created);
        QVERIFY(sql(QStringLiteral("INSERT INTO file_safe (user_id) VALUES (%1)").arg(user.id())));
        QVERIFY(sql("INSERT INTO sync_setting (file_safe_id) VALUES (1)"));
        // Only the user row may go; the counts below would drop to 0 if removal cascaded to safes
        // or settings.
        m_dao->remove(user);
        QCOMPARE(rowCount("user"), 0);
        QCOMPARE(rowCount("file_safe"), 1);
        QCOMPARE(rowCount("sync_setting"), 1);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include follows
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestUserDao)
#include "tst_userdao.moc"
