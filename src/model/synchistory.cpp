/*
 * Constructs the record of a sync run; times that are not passed in stay null.
 */
#include "model/synchistory.h"

#include <utility>

// These values make isEmpty() true until an id or a state is set.
SyncHistory::SyncHistory()
    : _id(0)
    , _state(None)
{
}

SyncHistory::SyncHistory(qint64 id, SyncHistoryState state)
    : _id(id)
    , _state(state)
{
}

SyncHistory::SyncHistory(qint64 id, QDateTime start, QDateTime end, SyncHistoryState state)
    : _id(id)
    , _start(std::move(start))
    , _end(std::move(end))
    , _state(state)
{
}
