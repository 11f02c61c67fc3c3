#pragma once

#include "../db/dbtestutil.h"
#include "fakefilesafe.h"
#include "faultyfilesystem.h"
#include "syncstorebed.h"
#include "synctestsupport.h"

#include "sync/localfilesystem.h"
#include "sync/syncher.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

// The bed of whole-sync tests of one safe: real stores in a temporary database, a real
// temporary local folder with a sentinel folder beside it, and the in-memory server. A test
// builds a tree, changes one side or both, syncs, and checks that local, remote and stored
// state agree and that a further sync plans nothing. setUp/tearDown run around each test.
class SyncScenarioBed : public SyncStoreBed
{
public:
    static inline const QDateTime BASE = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

    static bool setMtime(const QString& path, const QDateTime& time)
    {
        QFile f(path);
        return f.open(QIODevice::ReadWrite)
            && f.setFileTime(time, QFileDevice::FileModificationTime);
    }

    // A conflict copy's name with the machine and the day left out.
    static QString neutral(QString path)
    {
        static const QRegularExpression copy(
            QStringLiteral("\\([^()]*'s conflicted copy \\d{4}-\\d{2}-\\d{2}( \\d+)?\\)"));
        return path.replace(copy, QStringLiteral("(CONFLICT)"));
    }

    QTemporaryDir tmp;
    QString dbFile;
    QString localDir;
    QString sentinelDir;
    QString trashDir;
    int round = 0;
    int trashFailures = 0; // the next trash calls that fail
    // Steps of the local file system that fail in the next engines (each engine gets a copy).
    QList<FaultyFileSystem::Fault> localFaults;
    // Runs before each step of the local file system in the next engines (see FaultyFileSystem).
    std::function<void(FaultyFileSystem::Op, const QString&)> localBefore;
    // The disk check of the next engines; none keeps the engine's own.
    PlanChecker::SpaceCheck spaceCheck;
    // The engine of the sync in progress (a hook may stop it).
    QPointer<Syncher> engine;

    struct Run
    {
        bool analyzed = false;
        bool ok = false;
        QString message;
        QList<SyncAction> plan;
        bool executed = false;
        QList<ErrorCode> failures;
        QStringList failedActions; // "<action> <path>" of syncExecutedOne(false)
        bool ended = false; // the engine deleted itself (a canceled run)
        bool timedOut = false; // the run had not ended after 20 s
    };

    // A faulty file system that owns the real one beneath it.
    class OwningFaultyFileSystem : public FaultyFileSystem
    {
    public:
        explicit OwningFaultyFileSystem(std::unique_ptr<ILocalFileSystem> inner)
            : FaultyFileSystem(*inner)
            , _owned(std::move(inner))
        { }

    private:
        std::unique_ptr<ILocalFileSystem> _owned;
    };

    Syncher* newEngine()
    {
        auto* e = new Syncher(objects, history, safes, server, settings);
        if (spaceCheck)
            e->setSpaceCheck(spaceCheck);
        e->setFileSystemFactory([this](const QString& root) -> std::unique_ptr<ILocalFileSystem> {
            // The trash is a folder of the test; it fails while trashFailures lasts.
            auto real = std::make_unique<LocalFileSystem>(root, [this](const QString& path) {
                if (trashFailures > 0) {
                    --trashFailures;
                    return false;
                }
                static int n = 0;
                return QFile::rename(path, trashDir + QString::number(++n));
            });
            if (localFaults.isEmpty() && !localBefore)
                return real;
            auto faulty = std::make_unique<OwningFaultyFileSystem>(std::move(real));
            if (localBefore)
                faulty->setBefore(localBefore);
            for (const FaultyFileSystem::Fault& f : std::as_const(localFaults))
                faulty->fail(f.op, f.path, f.error, f.count);
            return faulty;
        });
        return e;
    }

    // One round of events; a canceled engine deletes itself later, which only a deferred
    // deletion at this level carries out.
    static void pump()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // One sync: the analysis and, when it planned, the execution of the plan.
    Run sync(bool execute = true)
    {
        QPointer<Syncher> e(newEngine());
        engine = e;
        Run run;
        QObject::connect(e, &ISyncher::syncAnalyzed, e,
            [&](bool ok, const QString& message, const QList<SyncAction>& plan) {
                run.analyzed = true;
                run.ok = ok;
                run.message = message;
                run.plan = plan;
            });
        QObject::connect(
            e, &ISyncher::syncFailed, e, [&](ErrorCode code) { run.failures << code; });
        QObject::connect(
            e, &ISyncher::syncExecutedOne, e, [&](bool ok, const QString&, const SyncAction& a) {
                if (!ok)
                    run.failedActions << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
            });
        QObject::connect(e, &ISyncher::syncExecutedAll, e,
            [&](int, int, int, const QList<SyncAction*>&, qint64) { run.executed = true; });
        e->syncAnalyze(setting);
        QDeadlineTimer deadline(20000);
        while (!run.analyzed && run.failures.isEmpty() && !deadline.hasExpired() && e)
            pump();
        if (execute && run.analyzed && run.ok && e) {
            e->syncExecute(run.plan);
            while (!run.executed && run.failures.isEmpty() && !deadline.hasExpired() && e)
                pump();
        }
        QCoreApplication::processEvents();
        run.ended = e.isNull();
        run.timedOut = e && deadline.hasExpired();
        delete e.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return run;
    }

    static QStringList planned(const Run& run)
    {
        QStringList out;
        for (const SyncAction& a : run.plan) {
            if (a.actionType() != SyncAction::NoAction || a.statusIsWarn() || a.statusIsError())
                out << a.actionName(true) + QLatin1Char(' ') + a.fullPath();
        }
        return out;
    }

    // "path=content" of every file, "path/" of every folder, sorted.
    static QStringList localTree(const QString& root)
    {
        QStringList out;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString rel = QDir(root).relativeFilePath(it.filePath());
            if (it.fileInfo().isDir()) {
                out << rel + QLatin1Char('/');
            } else {
                QFile f(it.filePath());
                if (f.open(QIODevice::ReadOnly))
                    out << rel + QLatin1Char('=') + QString::fromUtf8(f.readAll());
            }
        }
        out.sort();
        return out;
    }

    QStringList remoteTree() const
    {
        QStringList out;
        const QMap<QString, QByteArray> files = server->files();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            out << it.key() + QLatin1Char('=') + QString::fromUtf8(it.value());
        for (const QString& folder : server->folders())
            out << folder + QLatin1Char('/');
        out.sort();
        return out;
    }

    QStringList storedPaths() const { return SyncTest::storedPaths(*objects, setting); }
    static QStringList withoutContent(const QStringList& tree)
    {
        return SyncTest::withoutContent(tree);
    }

    static bool isConflictCopy(const QString& entry)
    {
        return entry.contains(QLatin1String("conflicted copy"));
    }

    // local == remote == stored, the sentinel untouched, and a further sync plans nothing.
    // Conflict copies are the user's to resolve: they stay local, never synced.
    void verifyConverged()
    {
        QStringList local = localTree(localDir);
        local.removeIf(isConflictCopy);
        QCOMPARE(local, remoteTree());
        QCOMPARE(storedPaths(), withoutContent(local));
        QCOMPARE(localTree(sentinelDir), QStringList { QStringLiteral("keep.txt=outside") });
        const Run again = sync(false);
        QVERIFY(again.analyzed && again.ok);
        QCOMPARE(planned(again), QStringList());
    }

    // A file or a whole folder copied with the modification times of its files.
    static bool copyKeepingTimes(const QString& from, const QString& to)
    {
        const QFileInfo source(from);
        if (!source.isDir()) {
            return QDir().mkpath(QFileInfo(to).absolutePath()) && QFile::copy(from, to)
                && setMtime(to, source.lastModified());
        }
        if (!QDir().mkpath(to))
            return false;
        QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        while (it.hasNext()) {
            it.next();
            if (!copyKeepingTimes(it.filePath(), to + QLatin1Char('/') + it.fileName()))
                return false;
        }
        return true;
    }

    void applyChanges(const QStringList& changes)
    {
        const QDateTime later = BASE.addSecs(10);
        for (const QString& change : changes) {
            const QStringList p = change.split(QLatin1Char(' '));
            const QString& op = p.at(0);
            const QString target = p.at(1);
            const QString local = localDir + target;
            if (op == QLatin1String("L+")) {
                QVERIFY(SyncTest::writeFile(local, p.at(2).toUtf8()));
                QVERIFY(setMtime(local, later));
            } else if (op == QLatin1String("L-")) {
                QVERIFY(QFileInfo(local).isDir() ? QDir(local).removeRecursively()
                                                 : QFile::remove(local));
            } else if (op == QLatin1String("LD")) {
                QVERIFY(QDir().mkpath(local));
            } else if (op == QLatin1String("LM")) {
                const QString to = localDir + p.at(2);
                QVERIFY(QDir().mkpath(QFileInfo(to).absolutePath()));
                QVERIFY(QDir().rename(local, to));
            } else if (op == QLatin1String("LC")) { // a copy that keeps the file times
                QVERIFY(copyKeepingTimes(local, localDir + p.at(2)));
            } else if (op == QLatin1String("LR")) { // moved onto an existing file
                QVERIFY(::rename(QFile::encodeName(local).constData(),
                            QFile::encodeName(localDir + p.at(2)).constData())
                    == 0);
            } else if (op == QLatin1String("RM")) {
                QVERIFY(server->movePath(target, p.at(2)));
            } else if (op == QLatin1String("RN")) {
                QVERIFY(server->renamePath(target, p.at(2)));
            } else if (op == QLatin1String("R+")) {
                server->putFile(target, p.at(2).toUtf8(), later);
            } else if (op == QLatin1String("R-")) {
                QVERIFY(server->trashPath(target));
            } else if (op == QLatin1String("RD")) {
                QVERIFY(server->makeFolders(target) > 0);
            } else {
                QFAIL(qPrintable(change));
            }
        }
    }

    // The base tree, synced by a first sync: f.txt, d/, d/g.txt.
    void baseTree()
    {
        QVERIFY(SyncTest::writeFile(localDir + "f.txt", "abc"));
        QVERIFY(QDir().mkpath(localDir + "d"));
        QVERIFY(SyncTest::writeFile(localDir + "d/g.txt", "g1"));
        QVERIFY(setMtime(localDir + "f.txt", BASE));
        QVERIFY(setMtime(localDir + "d/g.txt", BASE));
        const Run first = sync();
        QVERIFY(first.executed);
        QVERIFY2(first.failedActions.isEmpty(), qPrintable(first.failedActions.join(", ")));
        verifyConverged();
    }

    static void addDeliveryRows(const char* name, const std::function<void(QTestData&)>& fill)
    {
        for (const auto& mode : { std::pair { "event loop", FakeFilesafe::Delivery::EventLoop },
                 std::pair { "immediate", FakeFilesafe::Delivery::Immediate } }) {
            QTestData& row = QTest::addRow("%s, %s", name, mode.first);
            row << int(mode.second);
            fill(row);
        }
    }

    void initBed()
    {
        syncTestInitResources();
        QVERIFY(tmp.isValid());
    }

    // localParent: the folder of the local folder (the temporary folder by default).
    void setUp(const QString& localParent = QString())
    {
        ++round;
        dbFile = tmp.filePath(QStringLiteral("orb%1.db3").arg(round));
        localDir = QDir(localParent.isEmpty() ? tmp.path() : localParent)
                       .filePath(QStringLiteral("local%1/").arg(round));
        sentinelDir = tmp.filePath(QStringLiteral("sentinel%1/").arg(round));
        trashDir = tmp.filePath(QStringLiteral("trash%1/").arg(round));
        QVERIFY(QDir().mkpath(localDir));
        QVERIFY(QDir().mkpath(trashDir));
        QVERIFY(QDir().mkpath(sentinelDir));
        QVERIFY(SyncTest::writeFile(sentinelDir + "keep.txt", "outside"));
        trashFailures = 0;
        localFaults.clear();
        localBefore = nullptr;
        spaceCheck = nullptr;
        openStores(QStringLiteral("scenario%1").arg(round), dbFile, localDir);
    }

    void tearDown() { closeStores(); }

    void finishBed() { OrbSession::destroyInstance(); }
};
