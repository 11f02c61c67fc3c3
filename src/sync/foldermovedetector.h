#pragma once

#include "sync/syncaction.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>

#include <vector>

class SyncState;

// Folder move and rename detection, run after file move detection. A folder moved or renamed
// on one side reaches the plan as a delete at its old path, a create at its new path, creates
// and deletes of its subfolders and one file move per file; when all of these agree, they are
// replaced by one move of the folder on the other side. Works on a tree of every known path
// whose nodes are found through a map by path; each node links its children by index.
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

    // Writes the debug line of every node of the tree, pre-order from the root. A node shows
    // the record of the last-synced state as far as the last detection looked it up.
    void printAll() const;

private:
    enum : qint8 { STORED_UNKNOWN, STORED_NONE, STORED_FILE, STORED_FOLDER };

    // One known path. The path text is a view into _paths or _ownedPaths; the new location of
    // a node is kept aside (only moved nodes have one), and children are linked by index.
    struct Node
    {
        QStringView fullPath;
        int nameFrom = 0; // the name is fullPath from here on
        int parent = -1;
        int firstChild = -1;
        int lastChild = -1;
        int nextSibling = -1;
        int actions = -1; // the newest entry of _entries stored under this path
        int place = -1; // index into _places: newName and newPath
        mutable qint8 stored = STORED_UNKNOWN; // the last-synced record, looked up when needed
        bool move = false;

        QStringView name() const { return fullPath.mid(nameFrom); }
    };
    struct Place
    {
        QString newName; // a moved folder: its name at the new place
        QString newPath; // the parent path of the new place, "*" while unknown
    };
    // An action index stored under a path; the entries of one node form a list from the newest
    // to the oldest.
    struct Entry
    {
        int action;
        int next;
        // The action's status when folder moves marked it through this entry, to put back when
        // the tree and the plan disagree.
        SyncAction::ActionStatus before = SyncAction::STATUS_UNDEFINED;
        bool marked = false;
    };

    // The action indices by path: those of a known path are kept with its node, those of any
    // other path (a silently excluded one, say) in a hash. Values of one path are visited from
    // the newest to the oldest.
    int nodeAt(QStringView path) const;
    void insertAction(int node, int action);
    int countAt(QStringView path, int* single) const;

    int addNode(QStringView path);
    bool hasStored(const Node& node) const;
    bool isFile(const Node& node) const;
    const QString& newName(const Node& node) const;
    const QString& newPath(const Node& node) const;
    Place& place(Node& node);
    void fail(Node& node, const char* reason);
    template <Direction D> void markFolderMoves(const QList<SyncAction>& actions);
    template <Direction D> void markNode(int index, const QList<SyncAction>& actions);
    // The index of the one action at path when it is a create of createType; otherwise the
    // node fails and the answer is -1.
    int createAt(Node& node, const QString& path, const QList<SyncAction>& actions,
        SyncAction::ActionType createType);
    bool findAndMarkCreateDir(
        int index, const QList<SyncAction>& actions, SyncAction::ActionType createType);
    bool createFolderMoves(QList<SyncAction>& folderMoves, QList<SyncAction>& actions);
    template <typename Visit> void visitPreOrder(int start, Visit visit) const;
    QString newFullPath(const Node& node) const;
    void dump(const Node& node) const;
    void dump(const Node& node, bool file) const;

    QList<QString> _paths; // the given paths (shared, not copied)
    QList<QString> _ownedPaths; // paths cleaned or added on the way
    std::vector<Node> _nodes; // _nodes[0] is the root
    std::vector<Place> _places;
    std::vector<Entry> _entries;
    QHash<QStringView, int> _byPath;
    QMultiHash<QString, int> _otherActions;
    const SyncState* _lastState = nullptr;
    bool _debug = false; // debug lines are written
    bool _processed = false; // processFolderMoves ran on this tree
};
