#include "syncscenariobed.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

// Seeded random runs of whole syncs: between syncs both sides get creates, same-size edits
// (the modification time moves on by whole seconds), deletes and renames, and the syncs meet
// injected failures of the server and of the local file system. After every sync, the newest
// version of every file of either side survives in a tree or as a conflict copy (in a trash
// only when the user deleted its file on the other side), the sentinel beside the safe's
// folder is untouched, and after a quiet sync the sides and the stored state agree and a
// further sync plans nothing. ORB_SYNC_RANDOM_SEED=<n> runs that seed alone (in both shapes).
//
// The look-alike shape adds what content detection must not be fooled by: files of one size and
// one time (to the millisecond) but other content in sibling folders, folders renamed or copied
// with their file times among such siblings (a sibling deleted beside), and the same-size edits
// of every shape.
namespace {

const QStringList FOLDERS { QString(), QStringLiteral("a/"), QStringLiteral("a/b/"),
    QStringLiteral("c/") };
// A file the changes leave alone: neither side ever lists nothing, which the engine refuses.
const QString KEEP = QStringLiteral("keep.txt");
const QStringList NAMES { QStringLiteral("x.txt"), QStringLiteral("y.txt"),
    QStringLiteral("z.txt") };
// Sibling folders of the look-alike shape.
const QStringList TOPS { QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d") };

} // namespace

class TestSyncRandom : public QObject, public SyncScenarioBed
{
    Q_OBJECT

    QRandomGenerator rng;
    quint32 seed = 0;
    bool lookAlikes = false;
    int version = 0;
    QDateTime clock;
    QStringList journal; // what happened, for the failure message

    // Same size for every version: an edit shows only in the time (and the content).
    QByteArray nextVersion()
    {
        return QStringLiteral("v%1").arg(++version, 5, 10, QLatin1Char('0')).toUtf8();
    }
    QDateTime tick()
    {
        clock = clock.addSecs(2);
        return clock;
    }
    int pick(int n) { return int(rng.bounded(quint32(n))); }
    template <typename T> T pickOf(const QList<T>& list) { return list.at(pick(int(list.size()))); }

    QString randomPath() { return pickOf(FOLDERS) + pickOf(NAMES); }

    // Files of one side, conflict copies left out: path -> content.
    QMap<QString, QByteArray> localFiles() const
    {
        QMap<QString, QByteArray> out;
        for (const QString& entry : localTree(localDir)) {
            if (entry.endsWith(QLatin1Char('/')) || isConflictCopy(entry))
                continue;
            out.insert(
                entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1).toUtf8());
        }
        return out;
    }

    QString context() const
    {
        return QStringLiteral("%1seed %2 (ORB_SYNC_RANDOM_SEED=%2); %3")
            .arg(lookAlikes ? QStringLiteral("look-alikes, ") : QString())
            .arg(seed)
            .arg(journal.mid(qMax(0, int(journal.size()) - 16)).join(QStringLiteral("; ")));
    }

    void note(const QString& what) { journal << what; }

    // ---- the user's changes ----

    void localChange()
    {
        QStringList paths = localFiles().keys();
        paths.removeAll(KEEP);
        const int kind = paths.isEmpty() ? 0 : pick(lookAlikes ? 7 : 4);
        if (kind >= 4) {
            localLookAlike(kind);
        } else if (kind == 0) { // create (or overwrite with a new version)
            const QString path = randomPath();
            if (QFileInfo(localDir + path).isDir())
                return;
            if (!SyncTest::writeFile(localDir + path, nextVersion()))
                return; // a file where a folder should be: nothing made
            setMtime(localDir + path, tick());
            note(QStringLiteral("L+ %1").arg(path));
        } else if (kind == 1) { // same-size edit
            const QString path = pickOf(paths);
            SyncTest::writeFile(localDir + path, nextVersion());
            setMtime(localDir + path, tick());
            note(QStringLiteral("L~ %1").arg(path));
        } else if (kind == 2) { // delete a file or its folder
            const QString path = pickOf(paths);
            if (path.contains(QLatin1Char('/')) && pick(4) == 0) {
                const QString folder = path.section(QLatin1Char('/'), 0, 0);
                QDir(localDir + folder).removeRecursively();
                note(QStringLiteral("L- %1/").arg(folder));
            } else {
                QFile::remove(localDir + path);
                note(QStringLiteral("L- %1").arg(path));
            }
        } else { // rename or move to a free name
            const QString path = pickOf(paths);
            const QString target = randomPath();
            if (QFileInfo::exists(localDir + target))
                return;
            QDir().mkpath(QFileInfo(localDir + target).absolutePath());
            if (QFile::rename(localDir + path, localDir + target))
                note(QStringLiteral("L> %1 %2").arg(path, target));
        }
    }

    void remoteChange()
    {
        QStringList paths = server->files().keys();
        paths.removeAll(KEEP);
        const int kind = paths.isEmpty() ? 0 : pick(lookAlikes ? 6 : 4);
        if (kind >= 4) {
            remoteLookAlike(kind);
        } else if (kind == 0) {
            const QString path = randomPath();
            if (server->folders().contains(path))
                return;
            server->putFile(path, nextVersion(), tick());
            note(QStringLiteral("R+ %1").arg(path));
        } else if (kind == 1) {
            const QString path = pickOf(paths);
            server->putFile(path, nextVersion(), tick());
            note(QStringLiteral("R~ %1").arg(path));
        } else if (kind == 2) {
            const QString path = pickOf(paths);
            if (path.contains(QLatin1Char('/')) && pick(4) == 0) {
                const QString folder = path.section(QLatin1Char('/'), 0, 0);
                server->trashPath(folder);
                note(QStringLiteral("R- %1/").arg(folder));
            } else {
                server->trashPath(path);
                note(QStringLiteral("R- %1").arg(path));
            }
        } else {
            const QString path = pickOf(paths);
            const QString name = pickOf(NAMES);
            if (server->renamePath(path, name))
                note(QStringLiteral("R> %1 %2").arg(path, name));
        }
    }

    // The sibling folders of the look-alike shape present on one side, and the free ones.
    static void splitTops(
        const std::function<bool(const QString&)>& present, QStringList* there, QStringList* free)
    {
        for (const QString& top : TOPS)
            (present(top) ? there : free)->append(top);
    }

    // The sibling folders one name is written to (two or all three), with new versions of one
    // time: files of equal size and time but other content.
    QStringList lookAlikeTargets()
    {
        QStringList tops = TOPS;
        const int left = pick(int(TOPS.size()) + 1);
        if (left < tops.size())
            tops.removeAt(left);
        const QString name = pickOf(NAMES);
        for (QString& top : tops)
            top += QLatin1Char('/') + name;
        return tops;
    }

    // 4: look-alikes; 5: a folder renamed to a free sibling name; 6: a folder copied so, its
    // files keeping their times. A rename or copy may delete another sibling beside. A copy
    // goes only to a name the last sync did not know: a copy of a look-alike kept beside its
    // original and put where the other look-alike was synced has the size and time of that
    // one's record, which no scan can tell from the file left alone.
    void localLookAlike(int kind)
    {
        if (kind == 4) {
            const QDateTime time = tick();
            QStringList made;
            for (const QString& path : lookAlikeTargets()) {
                if (QFileInfo(localDir + path).isDir()
                    || !SyncTest::writeFile(localDir + path, nextVersion()))
                    continue;
                setMtime(localDir + path, time);
                made << path;
            }
            note(QStringLiteral("L= %1").arg(made.join(QLatin1Char(' '))));
            return;
        }
        QStringList there;
        QStringList free;
        splitTops([this](const QString& top) { return QFileInfo(localDir + top).isDir(); }, &there,
            &free);
        if (kind == 6) {
            const QHash<QString, FsObject> stored = objects->load(setting);
            free.removeIf([&](const QString& top) { return stored.contains(top); });
        }
        if (there.isEmpty() || free.isEmpty())
            return;
        const QString from = pickOf(there);
        const QString to = pickOf(free);
        if (kind == 5 ? !QDir().rename(localDir + from, localDir + to)
                      : !copyKeepingTimes(localDir + from, localDir + to))
            return;
        note(QStringLiteral("%1 %2 %3").arg(kind == 5 ? "L>" : "L+>", from, to));
        there.removeAll(from);
        if (!there.isEmpty() && pick(2) == 0) {
            const QString gone = pickOf(there);
            QDir(localDir + gone).removeRecursively();
            note(QStringLiteral("L- %1/").arg(gone));
        }
    }

    // 4: look-alikes; 5: a folder renamed to a free sibling name, maybe a sibling trashed.
    void remoteLookAlike(int kind)
    {
        if (kind == 4) {
            const QDateTime time = tick();
            QStringList made;
            for (const QString& path : lookAlikeTargets()) {
                if (!server->folders().contains(path) && server->putFile(path, nextVersion(), time))
                    made << path;
            }
            note(QStringLiteral("R= %1").arg(made.join(QLatin1Char(' '))));
            return;
        }
        QStringList there;
        QStringList free;
        const QStringList folders = server->folders();
        splitTops([&](const QString& top) { return folders.contains(top); }, &there, &free);
        if (there.isEmpty() || free.isEmpty())
            return;
        const QString from = pickOf(there);
        const QString to = pickOf(free);
        if (!server->renamePath(from, to))
            return;
        note(QStringLiteral("R> %1 %2").arg(from, to));
        there.removeAll(from);
        if (!there.isEmpty() && pick(2) == 0) {
            const QString gone = pickOf(there);
            server->trashPath(gone);
            note(QStringLiteral("R- %1/").arg(gone));
        }
    }

    // ---- failures of the next sync ----

    void injectFaults()
    {
        static const QList<FakeFilesafe::Call> calls { FakeFilesafe::Download, FakeFilesafe::Upload,
            FakeFilesafe::DeleteFile, FakeFilesafe::DeleteDir, FakeFilesafe::CreateDir,
            FakeFilesafe::MoveFile, FakeFilesafe::RenameFile };
        static const QList<FaultyFileSystem::Op> ops { FaultyFileSystem::Rename,
            FaultyFileSystem::Trash, FaultyFileSystem::MakeDir, FaultyFileSystem::RemoveEmptyDir };
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
            switch (pick(4)) {
            case 0:
            case 1: {
                FakeFilesafe::Fault f;
                f.call = pickOf(calls);
                f.code = EC_SERVER;
                f.count = 1;
                f.afterEffect = pick(2) == 0;
                server->addFault(f);
                note(QStringLiteral("fail %1%2")
                         .arg(QString::fromLatin1(
                                  QMetaEnum::fromType<FakeFilesafe::Call>().valueToKey(f.call)),
                             f.afterEffect ? QStringLiteral(" after effect") : QString()));
                break;
            }
            case 2: {
                const FaultyFileSystem::Op op = pickOf(ops);
                localFaults << FaultyFileSystem::Fault { op, QString(), EIO, 1 };
                note(QStringLiteral("fail local op %1").arg(int(op)));
                break;
            }
            default:
                trashFailures = 1;
                note(QStringLiteral("fail local trash"));
                break;
            }
        }
    }

    void clearFaults()
    {
        server->clearFaults();
        localFaults.clear();
        trashFailures = 0;
    }

    // ---- the invariant of every sync ----

    struct Snapshot
    {
        QMap<QString, QByteArray> local;
        QMap<QString, QByteArray> remote;
        QHash<QString, FsObject> stored;
        QHash<QString, QDateTime> localTimes;
        QHash<QString, QDateTime> remoteTimes;
        QHash<QString, QString> remoteIds;
    };

    Snapshot snapshot() const
    {
        Snapshot s;
        s.local = localFiles();
        s.remote = server->files();
        s.stored = objects->load(setting);
        for (auto it = s.local.cbegin(); it != s.local.cend(); ++it)
            s.localTimes.insert(it.key(), QFileInfo(localDir + it.key()).lastModified());
        for (auto it = s.remote.cbegin(); it != s.remote.cend(); ++it) {
            const FakeFilesafe::Node* n = server->find(it.key());
            s.remoteTimes.insert(it.key(), QDateTime::fromString(n->uploadDate, Qt::ISODateWithMs));
            s.remoteIds.insert(it.key(), QString::number(n->id));
        }
        return s;
    }

    static bool sameSecond(const QDateTime& a, const QDateTime& b)
    {
        return a.isValid() && b.isValid() && a.toSecsSinceEpoch() == b.toSecsSinceEpoch();
    }

    // Every content anywhere after the sync: in the trees (conflict copies included) and, apart,
    // in the trashes.
    void verifyNothingLost(const Snapshot& before)
    {
        QSet<QByteArray> kept;
        for (const QString& entry : localTree(localDir)) {
            if (!entry.endsWith(QLatin1Char('/')))
                kept.insert(entry.section(QLatin1Char('='), 1).toUtf8());
        }
        for (const QByteArray& content : server->files())
            kept.insert(content);
        QSet<QByteArray> trashed;
        for (const QByteArray& content : server->trashFiles())
            trashed.insert(content);
        for (const QString& entry : localTree(trashDir)) {
            if (!entry.endsWith(QLatin1Char('/')))
                trashed.insert(entry.section(QLatin1Char('='), 1).toUtf8());
        }

        QSet<QString> paths;
        for (const QString& p : before.local.keys())
            paths.insert(p);
        for (const QString& p : before.remote.keys())
            paths.insert(p);
        for (const QString& path : std::as_const(paths)) {
            const QByteArray local = before.local.value(path);
            const QByteArray remote = before.remote.value(path);
            const bool localNewer = local > remote; // versions count up: "v00012" > "v00007"
            const QByteArray newest = localNewer ? local : remote;
            if (kept.contains(newest))
                continue;
            // A trash holds it: only right when the user deleted the file on the other side
            // and this side's version is the one last synced. On the server the file may have
            // been deleted and another one renamed onto its name (another object now, whose
            // older content replaces the synced one).
            const FsObject row = before.stored.value(path);
            bool deletedOnOtherSide = false;
            if (before.stored.contains(path) && !row.isDir()) {
                if (localNewer)
                    deletedOnOtherSide = (!before.remote.contains(path)
                                             || before.remoteIds.value(path) != row.objectId())
                        && sameSecond(before.localTimes.value(path), row.localMtime());
                else
                    deletedOnOtherSide = !before.local.contains(path)
                        && sameSecond(before.remoteTimes.value(path), row.remoteMtime());
            }
            // Locally the synced file may have been deleted and another one moved or copied onto
            // its name (older content) while the server still held the synced version (the same
            // object, the time of the stored record): the user replaced that version, and the
            // replacement is what must last.
            const bool replacedLocally = !localNewer && before.stored.contains(path) && !row.isDir()
                && before.local.contains(path) && before.remoteIds.value(path) == row.objectId()
                && sameSecond(before.remoteTimes.value(path), row.remoteMtime());
            if (replacedLocally) {
                QVERIFY2(kept.contains(local),
                    qPrintable(QStringLiteral("%1 of %2 lost; %3")
                                   .arg(QString::fromUtf8(local), path, context())));
                continue;
            }
            QVERIFY2(deletedOnOtherSide && trashed.contains(newest),
                qPrintable(QStringLiteral("%1 of %2 lost; %3")
                               .arg(QString::fromUtf8(newest), path, context())));
        }
        QVERIFY2(localTree(sentinelDir) == QStringList { QStringLiteral("keep.txt=outside") },
            qPrintable(QStringLiteral("the sentinel changed; %1").arg(context())));
    }

    Run checkedSync()
    {
        const Snapshot before = snapshot();
        const Run run = sync();
        note(QStringLiteral("plan [%1] failed [%2]")
                 .arg(planned(run).join(QLatin1Char(',')),
                     run.failedActions.join(QLatin1Char(','))));
        if (!run.analyzed || run.timedOut)
            QTest::qFail(qPrintable(QStringLiteral("the sync did not finish; %1").arg(context())),
                __FILE__, __LINE__);
        verifyNothingLost(before);
        return run;
    }

    static QList<quint32> seeds(bool lookAlikes)
    {
        bool ok = false;
        const quint32 one = qEnvironmentVariable("ORB_SYNC_RANDOM_SEED").toUInt(&ok);
        if (ok)
            return { one };
        // The first sixteen, and seeds that once found a fault.
        if (lookAlikes)
            return { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 25, 45, 98, 165, 168 };
        return { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 81, 113, 141 };
    }

private slots:
    void initTestCase() { initBed(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void cleanupTestCase() { finishBed(); }

    void randomRuns_data()
    {
        QTest::addColumn<int>("delivery");
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<bool>("lookAlikes");
        for (const bool shape : { false, true }) {
            for (const quint32 s : seeds(shape)) {
                const auto delivery
                    = s % 2 ? FakeFilesafe::Delivery::EventLoop : FakeFilesafe::Delivery::Immediate;
                QTest::addRow("%sseed %u", shape ? "look-alikes, " : "", s)
                    << int(delivery) << s << shape;
            }
        }
    }

    void randomRuns()
    {
        QFETCH(int, delivery);
        QFETCH(quint32, seed);
        QFETCH(bool, lookAlikes);
        this->seed = seed;
        this->lookAlikes = lookAlikes;
        rng.seed(seed);
        version = 0;
        journal.clear();
        clock = BASE;
        server->setDelivery(FakeFilesafe::Delivery(delivery));
        server->setClock([this] { return clock; });
        QVERIFY(SyncTest::writeFile(localDir + KEEP, "kept"));
        QVERIFY(setMtime(localDir + KEEP, clock));
        QVERIFY(sync().executed);

        for (int step = 0; step < 12; ++step) {
            note(QStringLiteral("round %1").arg(step));
            const int changes = 1 + pick(4);
            for (int i = 0; i < changes; ++i) {
                if (pick(2) == 0)
                    localChange();
                else
                    remoteChange();
            }
            injectFaults();
            tick();
            const Run faulty = checkedSync();
            Q_UNUSED(faulty)
            clearFaults();
            if (QTest::currentTestFailed())
                return;
            if (step % 2 == 0 && step != 11)
                continue;
            // A quiet sync converges.
            note(QStringLiteral("quiet sync"));
            tick();
            const Run quiet = checkedSync();
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(quiet.executed, qPrintable(context()));
            QStringList local = localTree(localDir);
            local.removeIf(isConflictCopy);
            QVERIFY2(local == remoteTree(),
                qPrintable(QStringLiteral("local %1 != remote %2; %3")
                               .arg(local.join(QLatin1Char(',')),
                                   remoteTree().join(QLatin1Char(',')), context())));
            QVERIFY2(storedPaths() == withoutContent(local),
                qPrintable(QStringLiteral("stored %1 != local; %2")
                               .arg(storedPaths().join(QLatin1Char(',')), context())));
            const Run again = sync(false);
            QVERIFY2(again.analyzed && again.ok && planned(again).isEmpty(),
                qPrintable(QStringLiteral("plan after a quiet sync: %1; %2")
                               .arg(planned(again).join(QLatin1Char(',')), context())));
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncRandom)
#include "tst_syncrandom.moc"
