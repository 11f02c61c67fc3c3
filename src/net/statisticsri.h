#pragma once

#include "core/result.h"
#include "model/nothing.h"
#include "model/statistics.h"
#include "net/apiorbri.h"

// Sends one usage-statistics record and logs the outcome.
class StatisticsRI : public ApiOrbRI
{
    Q_OBJECT
public:
    static const QString PREFIX; // "/statistics"

    StatisticsRI(ISession* session, QObject* parent);

    void execute(const Statistics& statistics);
    void onFinished(const Result<Nothing>& result);
};
