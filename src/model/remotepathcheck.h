#pragma once

#include <QString>

// The one safety check for names and paths that come from the server. A remote object whose
// name is empty, "." or "..", or holds "/" or a NUL character, or whose parent path holds a
// "." or ".." component or a NUL character, would lead outside its safe's folder or to an
// ambiguous place: no local path may ever be built from it. A leading "/" of a parent path
// is the safe's root; empty components (doubled slashes) are allowed.
//
// Every reader of a server listing, and every code that joins a remote parent path and a name,
// asks this class first and leaves an unsafe object out with a warning naming it.
class RemotePathCheck
{
public:
    RemotePathCheck() = delete;

    // The empty text when name and parentPath are safe, else why they are not.
    static QString unsafeReason(const QString& parentPath, const QString& name);

    // The same for a full "/"-separated path: one leading "/" (the safe's root) and one
    // trailing "/" (a folder) are dropped, the last component is the name and the rest the
    // parent path. The root itself ("/" or empty) has no name and is not safe.
    static QString unsafePathReason(const QString& path);

    static bool isSafe(const QString& parentPath, const QString& name)
    {
        return unsafeReason(parentPath, name).isEmpty();
    }
    static bool isSafePath(const QString& path) { return unsafePathReason(path).isEmpty(); }

    // Checks and, for an unsafe object, logs the warning
    // "<origin>: leaving out remote object with unsafe name or path '<path>': <reason>".
    static bool acceptObject(const char* origin, const QString& parentPath, const QString& name);
    static bool acceptPath(const char* origin, const QString& path);

    // The text that names an object in warnings and error texts: parent path, "/" and name,
    // with control characters escaped.
    static QString describe(const QString& parentPath, const QString& name);
};
