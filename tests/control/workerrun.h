/*
 * Puts a SyncWorker on its own thread and turns its signals into strings and fields that a test
 * can wait for and compare. The constructor makes the connections before the thread runs, so an
 * early signal cannot be lost. The recording slots belong to an object of the constructing thread
 * and run only while that thread processes events, as waitFor() and end() do; the plain fields
 * therefore need no lock. A test calls start(), waits for an event, reads the fields and leaves
 * the shutdown to end() or the destructor.
 */
#pragma once

// One worker session as the sync session manager runs it, for tests: the worker moved to a
// thread of its own, its set-up started by the thread, and every signal recorded on the main
// thread in the order of arrival.

#include "control/syncworker.h"
#include "model/safesto.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QPointer>
#include <QStringList>
#include <QThread>

struct Run
{
    QThread thread;
    // Turns null once the worker is deleted, which the thread's end brings about, so end() can
    // test it.
    QPointer<SyncWorker> worker;
    // Receiver of the recording connections: it lives in the constructing thread, so signals
    // emitted on the worker's thread are queued to that one.
    QObject context;
    // Signal names, some with a suffix: the start and end of a safe add ":" and its name.
    QStringList events;
    // Texts of authenticationFailed and error only, so the indexes do not match those of events.
    QStringList messages;
    bool addResult = false;
    bool removeResult = false;
    // Shared by the history and the synced safes: the later result replaces the earlier one.
    QJsonArray array;
    SafesTO safes;
    // -1 means that no syncFinished has arrived, unlike a reported count of 0.
    int nDone = -1;
    int nFailed = -1;
    QList<SyncAction> executed;
    int progressCount = 0;
    QList<ErrorCode> syncFailures;

    explicit Run(const AuthParameters& auth)
    {
        auto* w = new SyncWorker(auth, nullptr);
        worker = w;
        w->moveToThread(&thread);
        // The signal is emitted on the new thread before its event loop begins, so initialize()
        // comes ahead of a slot queued by start().
        QObject::connect(&thread, &QThread::started, w, &SyncWorker::initialize);
        QObject::connect(&thread, &QThread::finished, w, &QObject::deleteLater);
        // Keeps only the pointer to the name, which is enough for string literals.
        auto note = [this](const char* name) { return [this, name]() { events << name; }; };
        QObject* c = &context;
        QObject::connect(w, &SyncWorker::initialized, c, note("initialized"));
        QObject::connect(w, &SyncWorker::finished, c, note("finished"));
        QObject::connect(w, &SyncWorker::syncStarted, c, note("syncStarted"));
        QObject::connect(w, &SyncWorker::syncCanceled, c, note("syncCanceled"));
        QObject::connect(w, &SyncWorker::syncCouldNotStart, c, note("syncCouldNotStart"));
        QObject::connect(w, &SyncWorker::loginFailed, c, note("loginFailed"));
        QObject::connect(w, &SyncWorker::authenticationFailed, c, [this](const QString& m) {
            events << "authenticationFailed";
            messages << m;
        });
        QObject::connect(w, &SyncWorker::error, c, [this](const QString& m) {
            events << "error";
            messages << m;
        });
        QObject::connect(w, &SyncWorker::startSyncSafe, c,
            [this](const SyncSetting& s) { events << "startSyncSafe:" + s.safeName(); });
        QObject::connect(w, &SyncWorker::endSyncSafe, c,
            [this](const SyncSetting& s) { events << "endSyncSafe:" + s.safeName(); });
        QObject::connect(w, &SyncWorker::syncFinished, c,
            [this](int done, int failed, const QList<SyncAction>& actions) {
                events << "syncFinished";
                nDone = done;
                nFailed = failed;
                executed = actions;
            });
        // Counted but not listed in events, so waitFor("syncProgress") would run into its time
        // limit.
        QObject::connect(
            w, &SyncWorker::syncProgress, c, [this](bool, ProgressInfo) { ++progressCount; });
        QObject::connect(w, &SyncWorker::syncExecutedOne, c,
            [this](bool, const QString&, const SyncAction&) { events << "syncExecutedOne"; });
        QObject::connect(w, &SyncWorker::quotaExceeded, c,
            [this](const QString&) { events << "quotaExceeded"; });
        QObject::connect(w, &SyncWorker::sessionTimeout, c,
            [this](ISession::SessionState, ErrorCode) { events << "sessionTimeout"; });
        QObject::connect(w, &SyncWorker::syncFailed, c, [this](ErrorCode code, bool, int) {
            events << "syncFailed";
            syncFailures << code;
        });
        QObject::connect(
            w, &SyncWorker::invalidStorage, c, [this](int) { events << "invalidStorage"; });
        QObject::connect(w, &SyncWorker::getHistoryFinished, c, [this](QJsonArray a) {
            events << "getHistoryFinished";
            array = a;
        });
        QObject::connect(w, &SyncWorker::getSyncedSafesFinished, c, [this](QJsonArray a) {
            events << "getSyncedSafesFinished";
            array = a;
        });
        QObject::connect(w, &SyncWorker::getNotSyncedSafesFinished, c, [this](SafesTO s) {
            events << "getNotSyncedSafesFinished";
            safes = s;
        });
        QObject::connect(w, &SyncWorker::addSafeToSyncFinished, c, [this](bool finished) {
            events << "addSafeToSyncFinished";
            addResult = finished;
        });
        QObject::connect(w, &SyncWorker::removeSafeFromSyncFinished, c, [this](bool finished) {
            events << "removeSafeFromSyncFinished";
            removeResult = finished;
        });
    }

    ~Run() { end(); }

    // Starts the thread; the operation is queued as the manager's signal would queue it.
    void start(const char* slot = nullptr)
    {
        thread.start();
        // Without a slot name only the set-up runs.
        if (slot)
            QMetaObject::invokeMethod(worker, slot, Qt::QueuedConnection);
    }

    // Processes the main thread's events until the named event (prefix) has arrived.
    bool waitFor(const QString& name, int ms = 60000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            // Scans from the first event, so one recorded earlier matches at once, and a second of
            // the same name cannot be awaited this way. "endSyncSafe" matches "endSyncSafe:Docs".
            for (const QString& e : std::as_const(events)) {
                if (e.startsWith(name))
                    return true;
            }
            QCoreApplication::processEvents(
                QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return false;
    }

    // Ends the session as the manager does and delivers what is still queued.
    void end()
    {
        // False on a second call, such as the destructor's after an explicit end(); then only
        // pending events are processed.
        if (thread.isRunning()) {
            if (worker)
                QMetaObject::invokeMethod(worker, "stop", Qt::QueuedConnection);
            thread.quit();
            thread.wait(60000);
        }
        // Signals the worker emitted before its thread ended still wait in this thread's queue;
        // this pass records them.
        QCoreApplication::processEvents();
    }
};
