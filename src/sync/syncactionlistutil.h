#pragma once

#include "sync/syncaction.h"

#include <QList>

// Counters over a safe's action list, for the summaries of the execution and the runner.
class SyncActionListUtil
{
public:
    SyncActionListUtil() = delete;

    // Steps still to be carried out: type CreateLocalDir or later, neither executed nor
    // requested nor skipped, status not STATUS_OK.
    static int countActionsToDo(const QList<SyncAction>& list);
    static int countActionStatusWarn(const QList<SyncAction>& list);
    // Errors, except the server's throttling answers (filterError).
    static int countActionStatusError(const QList<SyncAction>& list);
    static int countActionExecOk(const QList<SyncAction>& list);
    static int countActionsToDo(const QList<SyncAction*>& list);
    static int countActionStatusWarn(const QList<SyncAction*>& list);
    static int countActionStatusError(const QList<SyncAction*>& list);
    static int countActionExecOk(const QList<SyncAction*>& list);
    // True for a failure whose message carries the server's throttling mark "code:429".
    static bool filterError(const SyncAction& action);
};
