#pragma once

#include <QString>

// The plan figures of the sync benchmark: the analysis of one safe (remote listing, stored
// state, local scan, decisions, move detection and the plan checks) through the real engine,
// the SQLite stores and a real local folder, with the server's listing answered at once from
// memory. Nothing is executed.
namespace SyncPlanBench {

struct Figure
{
    double seconds = -1; // the analysis, from syncAnalyze to syncAnalyzed
    double cpuSeconds = -1; // the processor time of that analysis (this thread)
    bool ok = false; // the plan is the expected one
    QString failure; // what went wrong otherwise
};

// A folder of `files` synced files of distinct sizes renamed locally; the plan must hold one
// folder move on the server and no upload, delete or file move.
Figure folderRename(const QString& work, int files);

// `count` synced files of one size deleted locally beside `count` new files of that size (other
// contents): every delete meets every new file in the size index. The plan must hold the
// `count` remote deletes and the `count` uploads and no move.
Figure deletesBesideUploads(const QString& work, int count);

} // namespace SyncPlanBench
