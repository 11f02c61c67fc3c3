/*
 * Checks how SettingsStorage keeps an object's state: in memory, or in a QSettings store under
 * keys built from the object's class and name. Each test puts maps of values in through one
 * storage and reads them back through the same one, through a second one on the same file, or from
 * the raw file. The options given to putData() decide whether a value is persisted, handed out
 * once or dropped on a different login. Every test function has a file of its own, so state left
 * by one cannot reach another.
 */
#include "core/orbsettings.h"
#include "db/settingsstorage.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {
using Data = QMap<QString, QVariant>;
}

// Q_OBJECT gives this class a meta-object of its own. Without it the class name seen at run time
// would be that of QObject, and the expected "Widget:" prefix would not match.
class Widget : public QObject
{
    Q_OBJECT
};

class TestSettingsStorage : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_file;

    // The parent owns the result, so the file stays open for as long as the QObject passed in
    // lives. The tests declare that owner before the storage, which makes the storage go first.
    QSettings* newSettings(QObject* parent)
    {
        return new QSettings(m_file, QSettings::IniFormat, parent);
    }

private slots:
    // Runs before each test function and each data row. The name comes from the function alone, so
    // both rows of removeOnReadHandsDataOutOnce use the same file.
    void init() { m_file = m_dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentTestFunction())); }

    void stateNameIsClassAndObjectName()
    {
        Widget named;
        named.setObjectName(QStringLiteral("main"));
        Widget unnamed;
        QCOMPARE(Storage::getObjectName(&named), QStringLiteral("Widget:main"));
        QCOMPARE(Storage::getObjectName(&unnamed), QStringLiteral("Widget:"));
    }

    void persistedDataSurvivesANewStorageAndMergesKeys()
    {
        Widget w;
        w.setObjectName(QStringLiteral("w"));
        {
            // Leaving this block destroys the storage and then the owner with its QSettings, whose
            // destructor writes out pending changes. What is read afterwards cannot come from the
            // first storage's memory.
            QObject owner;
            SettingsStorage storage(newSettings(&owner));
            storage.putData(&w, Data{{QStringLiteral("a"), 1}}, Storage::PersistInSettings);
            storage.putData(&w, Data{{QStringLiteral("b"), 2}}, Storage::PersistInSettings);
        }
        QSettings raw(m_file, QSettings::IniFormat);
        // The key is "state/", the object name, a slash and the map's own key: here "Widget:w" and
        // "a".
        QCOMPARE(raw.value(QStringLiteral("state/Widget:w/a")).toInt(), 1);
        QObject owner;
        SettingsStorage storage(newSettings(&owner));
        const Data data = storage.getData(&w);
        QCOMPARE(data.value(QStringLiteral("a")).toInt(), 1);
        QCOMPARE(data.value(QStringLiteral("b")).toInt(), 2);
        // The second put held only "b", so a size of 2 shows that it was added beside "a" and did
        // not replace the earlier map.
        QCOMPARE(data.size(), 2);
    }

    void memoryDataWinsOverPersistedUntilEvicted()
    {
        QObject owner;
        SettingsStorage storage(newSettings(&owner));
        Widget w;
        storage.putData(&w, Data{{QStringLiteral("m"), 1}}, {});
        storage.putData(&w, Data{{QStringLiteral("p"), 2}}, Storage::PersistInSettings);
        // The whole map is compared: the persisted "p" is not mixed into the answer while there is
        // data in memory.
        QCOMPARE(storage.getData(&w), (Data{{QStringLiteral("m"), 1}}));
        storage.evictData(&w);
        QCOMPARE(storage.getData(&w).value(QStringLiteral("p")).toInt(), 2);
    }

    void removeOnReadHandsDataOutOnce_data()
    {
        QTest::addColumn<bool>("persist");
        QTest::newRow("memory") << false;
        QTest::newRow("settings") << true;
    }
    void removeOnReadHandsDataOutOnce()
    {
        QFETCH(bool, persist);
        QObject owner;
        SettingsStorage storage(newSettings(&owner));
        Widget w;
        Storage::PersistencyOptions options = Storage::RemoveOnRead;
        if (persist)
            options |= Storage::PersistInSettings;
        storage.putData(&w, Data{{QStringLiteral("k"), QStringLiteral("v")}}, options);
        QCOMPARE(storage.getData(&w).value(QStringLiteral("k")).toString(), QStringLiteral("v"));
        // The first read has to clear the value from wherever it was kept; in the "settings" row,
        // clearing only memory would let the persisted copy come back here.
        QVERIFY(storage.getData(&w).isEmpty());
        QSettings raw(m_file, QSettings::IniFormat);
        QVERIFY(!raw.contains(QStringLiteral("state/Widget:/k")));
    }

    void differentLoginDropsOnlyMarkedData()
    {
        QObject owner;
        SettingsStorage storage(newSettings(&owner));
        Widget dropMem, dropPersisted, keep;
        dropMem.setObjectName(QStringLiteral("dm"));
        dropPersisted.setObjectName(QStringLiteral("dp"));
        keep.setObjectName(QStringLiteral("keep"));
        storage.putData(&dropMem, Data{{QStringLiteral("x"), 1}}, Storage::DropOnDifferentLogin);
        storage.putData(&dropPersisted, Data{{QStringLiteral("y"), 2}},
                        Storage::DropOnDifferentLogin | Storage::PersistInSettings);
        storage.putData(&keep, Data{{QStringLiteral("z"), 3}}, Storage::PersistInSettings);
        // The three objects cover the combinations: marked in memory, marked and persisted, and
        // persisted without the mark. Only the last may still have its value.
        storage.onDifferentLogin();
        QVERIFY(storage.getData(&dropMem).isEmpty());
        QVERIFY(storage.getData(&dropPersisted).isEmpty());
        QCOMPARE(storage.getData(&keep).value(QStringLiteral("z")).toInt(), 3);
    }

    void sameClassAndNameShareOneState()
    {
        QObject owner;
        SettingsStorage storage(newSettings(&owner));
        Widget first, second;
        first.setObjectName(QStringLiteral("twin"));
        second.setObjectName(QStringLiteral("twin"));
        storage.putData(&first, Data{{QStringLiteral("k"), 7}}, {});
        // The state belongs to the text "Widget:twin" and not to the instance, so the second
        // object reads what the first one stored.
        QCOMPARE(storage.getData(&second).value(QStringLiteral("k")).toInt(), 7);
    }

    // A state entry that this build cannot read is neither handed out nor removed on read.
    void stateEntryThisBuildCannotReadStays()
    {
        const QString path = m_dir.filePath(QStringLiteral("state.json"));
        const QByteArray future = R"({"type": "color2", "value": 1})";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The unreadable entry is put in with one space after its colon, the same spacing the
            // search below uses, since that search compares bytes and not parsed JSON.
            file.write(R"({"format":"orb-settings","version":1,"values":{
                "state/Widget:/k": {"type": "int", "value": 3},
                "state/Widget:/future": )"
                + future + "}}");
        }
        QObject owner;
        SettingsStorage storage(OrbSettings::createForFile(path, &owner));
        // Reads by name, without an object. The argument true makes the read remove what it
        // returns, which is why "k" must be missing from the file below.
        const Data read = storage.getData(QStringLiteral("Widget:"), true);
        QCOMPARE(read, (Data { { QStringLiteral("k"), 3 } }));
        // The storage and its settings are still alive here, so the removal must have reached the
        // disk by the time getData() returned.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        QVERIFY2(now.contains("\"state/Widget:/future\": " + future), now.constData());
        QVERIFY2(!now.contains("state/Widget:/k"), now.constData());
    }
};

QTEST_GUILESS_MAIN(TestSettingsStorage)
#include "tst_settingsstorage.moc"
