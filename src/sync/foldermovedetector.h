#pragma once

#include "sync/syncaction.h"

#include <QHash>
#include <QList>
#include <QString>

#include <vector>

class SyncState;

// Folder move and rename detection, run after file move detection. A folder moved or renamed
// on one side reaches the plan as a delete at its old path, a create at its new path, creates
// and deletes of its subfolders and one file move per file; when all of these agree, they are
// replaced by one move of the folder on the other side. Works on a tree of every known path
// whose nodes are found through a map by path; each node lists its children.
class FolderMoveDetector
{
public:
    enum Direction {
        LocalToRemote = 0, // DeleteRemoteDir + CreateRemoteDir -> MoveRenameRemoteDir
        RemoteToLocal = 1, // DeleteLocalDir + CreateLocalDir -> MoveRenameLocalDir
    };

    // Builds the tree of paths (every folder of the states, sorted ascending, so that a folder
    // precedes its contents; missing folders on the way are added). Empty paths are ignored.
    void build(const QList<QString>& paths);

    // Replaces the actions of every folder moved as a whole by one folder move, removes the
    // replaced actions and appends the folder moves. Returns their number; on an inconsistency
    // the plan is left as it was given and 0 is returned.
    int processFolderMoves(QList<SyncAction>& actions, const SyncState& lastState);

private:
    struct Node
    {
        QString name;
        QString fullPath;
        QString newName; // a moved folder: its name at the new place
        QString newPath; // the parent path of the new place, "*" while unknown
        bool isFile = false;
        bool move = false;
        int parent = -1;
        QList<int> children;
    };

    using PathIndex = QMultiHash<QString, int>;

    int addNode(const QString& path);
    void fail(Node& node, const char* reason) const;
    template <Direction D>
    void markFolderMoves(
        const QList<SyncAction>& actions, const SyncState& lastState, PathIndex& salistMap);
    template <Direction D>
    void markNode(int index, const QList<SyncAction>& actions, const SyncState& lastState,
        PathIndex& salistMap);
    bool findAndMarkCreateDir(int index, const QList<SyncAction>& actions, PathIndex& salistMap,
        SyncAction::ActionType createType);
    bool createFolderMoves(
        QList<SyncAction>& folderMoves, QList<SyncAction>& actions, const PathIndex& salistMap);
    QString newFullPath(const Node& node) const;
    void dump(const Node& node) const;

    std::vector<Node> _nodes; // _nodes[0] is the root
    QHash<QString, int> _byPath;
};
