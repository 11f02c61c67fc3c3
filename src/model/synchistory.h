#pragma once

#include <QDateTime>

// One sync run: database id, start, end and state.
class SyncHistory
{
public:
    enum SyncHistoryState : int {
        None = 0,
        Running = 1,
        Stopped = 2,
        Finished = 3,
    };

    SyncHistory();
    SyncHistory(qint64 id, SyncHistoryState state);
    SyncHistory(qint64 id, QDateTime start, QDateTime end, SyncHistoryState state);

    qint64 id() const { return _id; }
    QDateTime start() const { return _start; }
    QDateTime end() const { return _end; }
    SyncHistoryState state() const { return _state; }

    void setId(qint64 id) { _id = id; }
    void setStart(const QDateTime& start) { _start = start; }
    void setEnd(const QDateTime& end) { _end = end; }
    void setState(const SyncHistoryState& state) { _state = state; }

    // Id 0 and state None. A run the store failed to open (id -1) is not empty.
    bool isEmpty() const { return _id == 0 && _state == None; }

private:
    qint64 _id;
    QDateTime _start;
    QDateTime _end;
    SyncHistoryState _state;
};
