/*
 * Counts the steps, files, folders and errors of a sync run and builds display text from enum
 * values and paths. The list updates zero the shared counters and then pass each action to
 * updateFromSyncAction(), which only adds, so a call on its own builds on what is already there.
 * The listing update overwrites steps, files and folders and leaves errors and conflicts alone.
 * The path methods join the name and path fields at each call.
 */
#include "sync/progressinfo.h"

#include "model/filesafeobjectsto.h"
#include "model/fsobject.h"

#include <QDir>
#include <QMetaEnum>

namespace {
// Registered by name at start-up, so that the record travels in queued signals.
const int progressInfoTypeId = qRegisterMetaType<ProgressInfo>("ProgressInfo");
} // namespace

ProgressInfo::ProgressInfo()
{
    // The member initialisers give the cleared counters; the action is cleared as by clear().
    currentAction.clear();
}

void ProgressInfo::clear()
{
    *this = ProgressInfo();
}

QString ProgressInfo::activity2Name(Activity activity)
{
    const QMetaEnum meta = QMetaEnum::fromType<Activity>();
    const char* key = meta.valueToKey(int(activity));
    return QStringLiteral("%1[%2]")
        .arg(key ? QString::fromLatin1(key) : QStringLiteral("UnknownEnumValue"))
        .arg(int(activity));
}

void ProgressInfo::updateFromSyncAction(const SyncAction& action)
{
    // A type before Resolve adds no step but still counts below. An executed file action of a
    // later type that failed raises both step values, fileCount and errorCount by 1.
    if (action.actionType() >= SyncAction::Resolve) {
        ++maxProgressValue;
        if (action.executed())
            ++currentProgressValue;
    }
    if (action.objectType() == FsObject::fileType)
        ++fileCount;
    else if (action.objectType() == FsObject::directoryType)
        ++dirCount;
    if (action.status() == SyncAction::STATUS_OK || action.status() == SyncAction::WARN_START)
        return;
    ++errorCount;
}

void ProgressInfo::updateFromSyncActionList(const QList<SyncAction>& list)
{
    currentProgressValue = maxProgressValue = fileCount = dirCount = errorCount = conflictCount = 0;
    for (const SyncAction& action : list)
        updateFromSyncAction(action);
}

void ProgressInfo::updateFromSyncActionList(const QList<SyncAction*>& list)
{
    currentProgressValue = maxProgressValue = fileCount = dirCount = errorCount = conflictCount = 0;
    for (const SyncAction* action : list) {
        if (action)
            updateFromSyncAction(*action);
    }
}

void ProgressInfo::updateFromFilesafeObjects(const FilesafeObjectsTO& listing)
{
    currentProgressValue = maxProgressValue = listing.count();
    fileCount = listing.countByType(FsObject::fileType);
    dirCount = listing.countByType(FsObject::directoryType);
}

QString ProgressInfo::displayPath() const
{
    // The root is joined apart, because "/" plus another "/" would start the path with two
    // slashes, which QDir::cleanPath can keep as a network path on Windows.
    const QString p = objectPath == QLatin1String("/")
        ? QDir::cleanPath(QLatin1Char('/') + objectName)
        : QDir::cleanPath(objectPath + QLatin1Char('/') + objectName);
    return p.isEmpty() ? filesafeName : filesafeName + QStringLiteral(": ") + p;
}

QString ProgressInfo::localFullPath() const
{
    return QDir::cleanPath(
        localDir + QLatin1Char('/') + objectPath + QLatin1Char('/') + objectName);
}
