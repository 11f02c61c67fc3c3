#ifndef ORB_CORE_MOVETOTRASHUTIL_H
#define ORB_CORE_MOVETOTRASHUTIL_H

#include <QString>

// Moves files and folders to the user's trash (the freedesktop trash on Linux, with its
// "info" record so the desktop can restore the entry).
class MoveToTrashUtil
{
public:
    MoveToTrashUtil() = default;

    // True when the entry is now in the trash. A symbolic link is trashed as the link.
    static bool moveToTrash(const QString& path);
};

#endif // ORB_CORE_MOVETOTRASHUTIL_H
