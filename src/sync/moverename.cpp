/*
 * Hands move detection to one implementation object, so the folder detector keeps its state
 * between calls. Folder detection works on a path list that the static filter here sorts and
 * compacts in its own copy.
 */
#include "sync/moverename.h"

#include "sync/excludepatterns.h"
#include "sync/moverenameimplementation.h"

#include <algorithm>
#include <utility>

MoveRename::MoveRename()
    : _impl(std::make_unique<MoveRenameImplementation>())
{ }

MoveRename::~MoveRename() = default;

int MoveRename::processFileMoves(QList<SyncAction>& actions, const SyncState* lastState)
{
    return _impl->processFileMoves(actions, lastState);
}

int MoveRename::processFolderMoves(
    QList<SyncAction>& actions, const SyncState& lastState, const QList<QString>& paths)
{
    FolderMoveDetector& detector = _impl->folderMoves();
    // Must come first: processFolderMoves gets no paths itself and relies on what build took from
    // them.
    detector.build(paths);
    return detector.processFolderMoves(actions, lastState);
}

void MoveRename::printAll() const
{
    _impl->printAll();
}

QList<QString> MoveRename::folderMovePaths(
    const QList<QString>& knownPaths, const ExcludePatterns& silentlyExcluded)
{
    // Sorted first, so that the paths of one folder follow each other: the folder's own
    // components are then checked once for all of them, and each path adds its name.
    QList<QString> paths = knownPaths;
    std::sort(paths.begin(), paths.end());
    QString folderHolder; // keeps the text that folder points into
    QStringView folder;
    bool folderValid = true;
    bool first = true;
    qsizetype kept = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        qsizetype slash = path.size() - 1;
        while (slash >= 0 && path.at(slash) != QLatin1Char('/'))
            --slash;
        // "a/b.txt" gives parent "a"; a path without a slash ends at -1 and gives an empty parent.
        const QStringView parent = QStringView(path).left(slash < 0 ? 0 : slash);
        // Paths of a subfolder may come between, as in "a/b", "a/b/c", "a/d"; "a" is then simply
        // checked again.
        if (first || parent != folder) {
            first = false;
            // Sharing the text here keeps folder valid after the compaction below moves or
            // overwrites the list's entry.
            folderHolder = path;
            folder = QStringView(folderHolder).left(parent.size());
            folderValid = folder.isEmpty()
                || silentlyExcluded.isPathValid(QString::fromRawData(folder.data(), folder.size()));
        }
        const QStringView name = QStringView(path).mid(slash + 1);
        // With an empty name, after a trailing slash, the folder alone decides.
        if (!folderValid || (!name.isEmpty() && silentlyExcluded.matchesName(name)))
            continue;
        // kept never passes i, so no unread path is overwritten.
        if (kept != i)
            paths[kept] = std::move(paths[i]);
        ++kept;
    }
    paths.resize(kept);
    return paths;
}
