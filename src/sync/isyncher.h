#pragma once

#include "core/errorcode.h"
#include "model/isession.h"
#include "model/syncsetting.h"
#include "sync/progressinfo.h"
#include "sync/syncaction.h"

#include <QList>
#include <QObject>
#include <QString>

// The engine that syncs one safe with one local folder: analysis into a sorted plan
// (syncAnalyze, answered by syncAnalyzed), then execution of the plan (syncExecute, reported by
// syncExecutedOne and syncExecutedAll). One safe at a time; outcomes arrive as signals.
class ISyncher : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~ISyncher() override = default;

    virtual bool syncExecute(const QList<SyncAction>& actions) = 0;
    virtual bool syncAnalyze(const SyncSetting& setting) = 0;
    virtual void requestToStop() = 0;

signals:
    // Analysis finished: ok false with a reason, or true with the plan.
    void syncAnalyzed(bool ok, const QString& msg, const QList<SyncAction>& syncActionList);
    void syncExecutedOne(bool ok, const QString& msg, const SyncAction& sa);
    void syncExecutedAll(int nTotal, int nDone, int nFailed,
        const QList<SyncAction*>& syncActionList, qint64 currentLocalSize);
    void syncProgress(bool ok, const ProgressInfo& pi);
    void sessionError(ISession::SessionState errCode, ErrorCode netErrCode);
    void quotaExceeded(const SyncAction& sa);
    // A failure that ends the safe; the runner handles it by its code.
    void syncFailed(ErrorCode error);
};
