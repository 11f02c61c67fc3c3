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

    // The file-manager context-menu workflow ("Share ... Link") exists on one desktop only;
    // here each of its operations logs that it is not supported, touches nothing and returns
    // false. Nothing of the service calls them.
    static bool installMacOSContextMenu(const QString& source, const QString& destination);
    static bool uninstallMacOSContextMenu(const QString& folder);
    static bool reinstallMacOSContextMenu(const QString& source, const QString& destination);

private:
    static QString _fullPathName;
    static QString _pendingPathName;
    static QBasicMutex _mutex;
};
