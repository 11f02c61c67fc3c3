/*
 * Holds the path whose share link is being made plus one parked successor, and manages the macOS
 * services workflow that belongs to share links. setFullPathName() fills the current slot or parks
 * the path, clearIfCurrent() frees the slot and promotePending() moves the parked path up, in that
 * order. These paths are static and shared by all threads under one mutex. The workflow part uses
 * no such state: reinstalling fills in default paths, removes the old entry and copies the new
 * one.
 */
#include "control/deeplinks.h"

#include "core/fileutil.h"
#include "core/orbconfig.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutexLocker>
#include <QStringList>

QString DeepLinks::_fullPathName;
QString DeepLinks::_pendingPathName;
// Not recursive: a method that holds it must not call another one that locks it, or the thread
// would block itself.
QBasicMutex DeepLinks::_mutex;

DeepLinks::DeepLinks(QObject* parent)
    : QObject(parent)
{ }

// True means that the path has just become current. False covers three cases: the slot was
// emptied, the path was already current, or it was parked.
bool DeepLinks::setFullPathName(const QString& path)
{
    QMutexLocker locker(&_mutex);
    // An empty path frees the current slot and leaves a parked path where it is, ready for
    // promotePending().
    if (path.isEmpty()) {
        _fullPathName.clear();
        return false;
    }
    if (_fullPathName.isEmpty()) {
        _fullPathName = path;
        return true;
    }
    if (_fullPathName == path) {
        qDebug().noquote() << "DeepLinks::setFullPathName: path already current, ignoring "
                              "duplicate set:"
                           << path;
        return false;
    }
    // There is one parking place, and the latest path wins: with A current, B is parked and then
    // replaced by C.
    _pendingPathName = path;
    qInfo().noquote() << "DeepLinks::setFullPathName: deeplink processing busy, parked as pending:"
                      << path;
    return false;
}

QString DeepLinks::getFullPathName()
{
    QMutexLocker locker(&_mutex);
    // The copy is made before the locker releases the mutex, so the caller's string is unaffected
    // by later changes.
    return _fullPathName;
}

QString DeepLinks::getPendingPathName()
{
    QMutexLocker locker(&_mutex);
    return _pendingPathName;
}

void DeepLinks::clearIfCurrent(const QString& path)
{
    QMutexLocker locker(&_mutex);
    // The comparison protects a newer path: a late answer for A does not clear the slot once B is
    // current.
    if (!path.isEmpty() && path == _fullPathName)
        _fullPathName.clear();
}

bool DeepLinks::promotePending()
{
    QMutexLocker locker(&_mutex);
    if (_pendingPathName.isEmpty())
        return false;
    // The parked path is kept, so a later call can still promote it once clearIfCurrent() has
    // freed the slot.
    if (!_fullPathName.isEmpty()) {
        qInfo().noquote()
            << "DeepLinks::promotePending: current deeplink still set, keeping pending parked:"
            << _pendingPathName;
        return false;
    }
    // Both assignments happen under one lock, so no other thread sees the path in both slots or in
    // neither.
    _fullPathName = _pendingPathName;
    _pendingPathName.clear();
    qInfo().noquote() << "DeepLinks::promotePending: promoting pending deeplink:" << _fullPathName;
    return true;
}

namespace {

QString brandExecutable()
{
    OrbConfig* config = OrbConfig::instance();
    return config ? config->executable() : QString();
}

QString workflowName(const QString& executable)
{
    // Left untranslated because this names the installed folder: after a change of system
    // language, removal still finds the workflow installed before.
    return QStringLiteral("Share %1 Link.workflow").arg(executable);
}

QString translatedWorkflowName(const QString& executable)
{
    return QCoreApplication::translate("DeepLinks", "Share %1 Link.workflow").arg(executable);
}

// The workflow inside the application bundle, under its translated name.
QString defaultWorkflowSource(const QString& executable)
{
    return QStringLiteral("/Applications/%1.app/Contents/Resources/%2")
        .arg(executable, translatedWorkflowName(executable));
}

// The workflow in the user's Library, where the file manager's services menu reads it.
QString defaultWorkflowDestination(const QString& executable)
{
    return QStringLiteral("%1/Library/Services/%2").arg(QDir::homePath(), workflowName(executable));
}

} // namespace

bool DeepLinks::installMacOSContextMenu(const QString& source, const QString& destination)
{
    qInfo().noquote() << "DeepLinks::installMacOSContextMenu: srcScriptPath:" << source;
    qInfo().noquote() << "DeepLinks::installMacOSContextMenu: destScriptPath:" << destination;
    const bool installed = FileUtil::copyAndReplaceFolderContents(source, destination, false);
    if (installed)
        qInfo("DeepLinks::installMacOSContextMenu: result: macOS context menu installed");
    else
        qWarning("DeepLinks::installMacOSContextMenu: result: ERROR: macOS context menu NOT "
                 "installed");
    return installed;
}

bool DeepLinks::uninstallMacOSContextMenu(const QString& folder)
{
    const QString path = folder.isEmpty() ? defaultWorkflowDestination(brandExecutable()) : folder;
    // A link (or any other entry that is not a folder) is removed as it is: what a link
    // points to is not the workflow's.
    const QFileInfo entry(path);
    // The link test comes first because exists() and isDir() follow links: a link to a folder
    // would pass as a folder, and a dangling one as missing.
    if (entry.isSymLink() || (entry.exists() && !entry.isDir())) {
        if (QFile::remove(path))
            return true;
    } else if (QDir(path).removeRecursively() || FileUtil::deleteDirContents(path)) {
        // A folder that does not exist also ends here, since removeRecursively() succeeds on it; a
        // first install therefore passes. If the folder itself cannot be removed, emptying it is
        // enough.
        return true;
    }
    qWarning().noquote() << "DeepLinks::uninstallMacOSContextMenu: Failed to remove dir "
                            "recursively:"
                         << path;
    return false;
}

bool DeepLinks::reinstallMacOSContextMenu(const QString& source, const QString& destination)
{
    const QStringList languages = QLocale::system().uiLanguages();
    // Shortened to the language part, "de-DE" to "de", and used just for the log; the source name
    // gets its language from the translation.
    const QString language = languages.isEmpty() ? QString() : languages.first().left(2);
    const QString executable = brandExecutable();
    const QString src = source.isEmpty() ? defaultWorkflowSource(executable) : source;
    const QString dest
        = destination.isEmpty() ? defaultWorkflowDestination(executable) : destination;
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: systemLanguage:" << language;
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: homePath:" << QDir::homePath();
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: executable:" << executable;
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: workflowName:"
                      << workflowName(executable);
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: translatedWorkflowName:"
                      << translatedWorkflowName(executable);
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: srcPath:" << src;
    qInfo().noquote() << "DeepLinks::reinstallMacOSContextMenu: destPath:" << dest;
    // The copy starts only if the old entry is gone or emptied, so it does not mix with files of
    // the previous workflow.
    return uninstallMacOSContextMenu(dest) && installMacOSContextMenu(src, dest);
}
