/*
 * Counts the entries of an action list that meet one condition, in a single pass per call and
 * without changing them. Lists of values and lists of pointers have separate overloads, which
 * share the test for outstanding work.
 */
#include "sync/syncactionlistutil.h"

namespace {

bool isToDo(const SyncAction& a)
{
    // The comparison relies on the declaration order of the action types: one placed before
    // CreateLocalDir is never counted.
    return a.actionType() >= SyncAction::CreateLocalDir && !a.executed() && !a.requested()
        && !a.skipped() && a.status() != SyncAction::STATUS_OK;
}

} // namespace

int SyncActionListUtil::countActionsToDo(const QList<SyncAction>& list)
{
    int n = 0;
    for (const SyncAction& a : list)
        n += isToDo(a) ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionStatusWarn(const QList<SyncAction>& list)
{
    int n = 0;
    for (const SyncAction& a : list)
        n += a.statusIsWarn() ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionStatusError(const QList<SyncAction>& list)
{
    int n = 0;
    for (const SyncAction& a : list)
        n += (a.statusIsError() && !filterError(a)) ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionExecOk(const QList<SyncAction>& list)
{
    int n = 0;
    for (const SyncAction& a : list)
        n += a.execOk() ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionsToDo(const QList<SyncAction*>& list)
{
    int n = 0;
    // A null entry adds nothing, here and in the other pointer overloads.
    for (const SyncAction* a : list)
        n += (a && isToDo(*a)) ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionStatusWarn(const QList<SyncAction*>& list)
{
    int n = 0;
    for (const SyncAction* a : list)
        n += (a && a->statusIsWarn()) ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionStatusError(const QList<SyncAction*>& list)
{
    int n = 0;
    // Throttled failures count here: one throttled error and one other give 2, but 1 in the
    // overload taking values.
    for (const SyncAction* a : list)
        n += (a && a->statusIsError()) ? 1 : 0;
    return n;
}

int SyncActionListUtil::countActionExecOk(const QList<SyncAction*>& list)
{
    int n = 0;
    for (const SyncAction* a : list)
        n += (a && a->execOk()) ? 1 : 0;
    return n;
}

bool SyncActionListUtil::filterError(const SyncAction& action)
{
    // A case-sensitive search anywhere in the message; an empty message gives false.
    return action.execErrorMsg().contains(QLatin1String("code:429"));
}
