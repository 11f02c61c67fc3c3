#pragma once

#include "model/syncactionenums.h"

#include <QString>

// What the sync history store reads of an executed sync step: the texts and numbers of its
// history line and what its log lines name. The engine's step record (SyncAction) implements it.
class ISyncHistoryAction
{
public:
    virtual ~ISyncHistoryAction() = default;

    // The local path of the step's object (stored as local_dir).
    virtual QString localFullPath() const = 0;
    // The safe name, ": " and the remote path (stored as remote_dir).
    virtual QString displayPath() const = 0;
    // "f" or "d".
    virtual QString objectType() const = 0;
    virtual SyncActionEnums::ActionStatus status() const = 0;
    virtual SyncActionEnums::ActionType actionType() const = 0;
    // The id of the step's history row; 0 until it has one.
    virtual qint64 historyObjectId() const = 0;

    // For the log.
    virtual QString safeName() const = 0;
    virtual QString fullPath() const = 0;
    virtual QString actionName(bool keyForm) const = 0;
    virtual QString statusName(bool keyForm) const = 0;

protected:
    ISyncHistoryAction() = default;
    ISyncHistoryAction(const ISyncHistoryAction&) = default;
    ISyncHistoryAction& operator=(const ISyncHistoryAction&) = default;
};
