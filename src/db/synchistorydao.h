#pragma once

#include "model/synchistory.h"
#include "model/synchistoryobject.h"

#include <QDateTime>
#include <QList>
#include <QObject>

class ISession;
class ISyncHistoryAction;
class OrbDatabase;
class QSqlDatabase;

// The sync history (tables sync_history, one row per run, and sync_history_object, one row per
// executed action). Runs are written and listed for the user of the session: the one given at
// construction, else the calling thread's server session. Used on the thread of its database
// object only. Failures are logged and give -1, false, an empty run or an empty list; never an
// id that looks valid.
class SyncHistoryDao : public QObject
{
    Q_OBJECT
public:
    SyncHistoryDao(OrbDatabase* database, QObject* parent = nullptr);
    // With the session whose user scopes the rows (not owned); tests and callers that hold a
    // session of their own.
    SyncHistoryDao(OrbDatabase* database, ISession* session, QObject* parent = nullptr);

    // Opens a run (state running, start now): its id and state 1; id -1 when it could not be
    // stored; an empty run when the connection is unusable.
    SyncHistory startSync();
    // Close the run (state stopped or finished, end now); true when that was committed.
    bool stopSync(qint64 historyId);
    bool finishSync(qint64 historyId);
    // The user's finished run (state 3, end time set) with the latest end; empty when none.
    SyncHistory latestFinishedSyncHistory();
    // Stores the action's history line in the run; the new row's id, -1 on any failure.
    qint64 storeSyncHistoryObject(const ISyncHistoryAction* action, qint64 historyId);
    // Rewrites type, status and time of the action's stored line (matched by row id, run,
    // paths and object type) after reading the run's row and checking what the update would
    // match; false on failure and when no row was changed.
    bool updateSyncHistoryObject(const ISyncHistoryAction* action, qint64 historyId);
    // The user's history lines with a time in [from, to], action type at least 3 and not 41,
    // newest first, at most limit lines (no bound when limit is negative).
    QList<SyncHistoryObject> load(const QDateTime& from, const QDateTime& to, int limit);

private:
    bool connection(QSqlDatabase& db, const char* method) const;
    qint64 userId() const;
    bool endRun(qint64 historyId, int state, const char* method, const char* prepareFailed,
        const char* execFailed);

    OrbDatabase* m_database;
    ISession* m_session;
};
