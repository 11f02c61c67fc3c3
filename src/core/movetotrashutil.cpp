#include "core/movetotrashutil.h"

#include <QDebug>
#include <QFile>

bool MoveToTrashUtil::moveToTrash(const QString& path)
{
    QString pathInTrash;
    const bool moved = !path.isEmpty() && QFile::moveToTrash(path, &pathInTrash);
    if (!moved) {
        pathInTrash.clear();
    }
    qDebug() << "MoveToTrashUtil::moveToTrash: file:" << path
             << "moved to trash:" << (moved ? "true" : "false") << "pathInTrash:" << pathInTrash;
    return moved;
}
