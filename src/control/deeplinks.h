#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

// The process-wide deep-link path queue: the current path (being processed or next to be
// processed) and at most one path parked behind it, which a newer one replaces. Every
// operation holds one lock for its whole duration and may be called from any thread.
class DeepLinks : public QObject
{
    Q_OBJECT
public:
    explicit DeepLinks(QObject* parent = nullptr);

    // A non-empty path becomes current when none is (true); the current path again is ignored
    // (false); another path while one is current is parked as the pending one (false); an
    // empty path clears the current path (false).
    static bool setFullPathName(const QString& path);
    // The current path; empty when none.
    static QString getFullPathName();
    // The parked path; empty when none.
    static QString getPendingPathName();
    // Clears the current path when it equals path (a non-empty path).
    static void clearIfCurrent(const QString& path);
    // Makes the parked path current when no path is current; true when it did.
    static bool promotePending();

    // The file-manager context-menu workflow ("Share <executable> Link.workflow", a folder
    // that the file manager's services menu reads from the user's Library). The names and the
    // default paths are those of the one desktop that has such a menu; the operations only
    // copy and remove folders, so they work on any system with the folders they are given.
    // Nothing of the service calls them.
    //
    // Copies the contents of source into destination (made when missing), replacing files
    // of the same name; true when everything was copied.
    static bool installMacOSContextMenu(const QString& source, const QString& destination);
    // Removes the folder (empty: the default destination) with everything in it; a folder
    // that is not there counts as removed, a symbolic link (or a file) is removed as it is.
    static bool uninstallMacOSContextMenu(const QString& folder);
    // Uninstalls the destination and, only when that succeeded, installs from source. Empty
    // arguments stand for the default paths: the workflow inside the application bundle
    // (under its translated name) and in the user's Library.
    static bool reinstallMacOSContextMenu(const QString& source, const QString& destination);

private:
    static QString _fullPathName;
    static QString _pendingPathName;
    static QBasicMutex _mutex;
};
