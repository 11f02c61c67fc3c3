#include "core/movetotrashutil.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

bool MoveToTrashUtil::moveToTrash(const QString& path)
{
#if !defined(Q_OS_DARWIN) && !defined(Q_OS_WIN)
    // The freedesktop trash lives in the user's data folder. Qt takes a data folder that does
    // not exist for the working directory and makes the trash's "files" and "info" there: the
    // folder is made first, and without it nothing is trashed.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir().mkpath(data)) {
        qWarning() << "MoveToTrashUtil::moveToTrash: no data folder for the trash:" << data;
        return false;
    }
#endif
    QString pathInTrash;
    const bool moved = !path.isEmpty() && QFile::moveToTrash(path, &pathInTrash);
    if (!moved) {
        pathInTrash.clear();
    }
    qDebug() << "MoveToTrashUtil::moveToTrash: file:" << path
             << "moved to trash:" << (moved ? "true" : "false") << "pathInTrash:" << pathInTrash;
    return moved;
}
