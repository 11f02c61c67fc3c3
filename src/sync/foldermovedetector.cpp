/*
 * Detects folders that were moved or renamed as a whole and swaps their many planned actions for
 * one folder move. build() lays the known paths out as a tree; processFolderMoves() then hangs the
 * index of each action on the node of its path, or in a side hash when the path has no node.
 * Marking runs bottom-up once per direction, since a folder's destination is worked out from its
 * children. createFolderMoves() then goes top-down, so the topmost marked folder that can be
 * expressed as one move stands for its whole subtree. The nodes hold indices into the caller's
 * action list, so that list must keep its order and size until marking and replacing are done.
 */
#include "sync/foldermovedetector.h"

#include "core/lazydebug.h"
#include "model/syncstate.h"

#include <QDebug>
#include <QDir>
#include <QLoggingCategory>

#include <algorithm>

namespace {

// A folder whose destination is not yet fixed by its content.
const QString ANY = QStringLiteral("*");

bool isFileMove(SyncAction::ActionType type)
{
    return type == SyncAction::MoveRenameRemoteFile || type == SyncAction::MoveRenameLocalFile;
}

// Whether cleaning the path (as the plan's full paths are cleaned) would leave it as it is: no
// empty, "." or ".." component and no trailing "/".
bool isCleanPath(QStringView path)
{
    // The loop condition is "<=" so that a trailing "/" gives one last, empty component: for "a/"
    // the second round starts at 2, equal to the size, finds length 0 and answers false. The empty
    // path takes that round too and counts as clean because its size is 0.
    qsizetype from = 0;
    const qsizetype size = path.size();
    while (from <= size) {
        qsizetype slash = path.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = size;
        const qsizetype length = slash - from;
        if (length == 0) {
            if (size > 0)
                return false;
        } else if (length <= 2 && path.at(from) == QLatin1Char('.')
            && (length == 1 || path.at(from + 1) == QLatin1Char('.'))) {
            return false;
        }
        from = slash + 1;
    }
    return true;
}

} // namespace

// The root is not in the map, so an empty path gives -1 just like an unknown one. The key is
// compared by its text, so a view into a short-lived buffer is fine for a look-up, though not for
// an insertion.
int FolderMoveDetector::nodeAt(QStringView path) const
{
    return _byPath.value(path, -1);
}

// Puts the action at the head of the node's list, which is why the lists run from newest to
// oldest. Entries are linked by index, not by pointer, because the vector may move its elements as
// it grows.
void FolderMoveDetector::insertAction(int node, int action)
{
    Node& at = _nodes[size_t(node)];
    _entries.push_back(Entry { action, at.actions });
    at.actions = int(_entries.size()) - 1;
}

// Gives the number of actions at a path and, through single, the newest of them. For a known node
// without actions single is left untouched, so callers must look at the count first.
int FolderMoveDetector::countAt(QStringView path, int* single) const
{
    const int node = nodeAt(path);
    if (node < 0) {
        const QString key = path.toString();
        *single = _otherActions.value(key, -1);
        return int(_otherActions.count(key));
    }
    int count = 0;
    for (int e = _nodes[size_t(node)].actions; e >= 0; e = _entries[size_t(e)].next) {
        if (count == 0)
            *single = _entries[size_t(e)].action;
        ++count;
    }
    return count;
}

// Returns the node of a path and creates it if needed, together with missing ancestors: given only
// "a/b/c", the recursion adds "a", then "a/b", then "a/b/c". The view passed in becomes both the
// map key and the node's text, so its characters must live in _paths or _ownedPaths. Growth of
// _ownedPaths does not disturb such views, as a moved QString keeps its character buffer.
int FolderMoveDetector::addNode(QStringView path)
{
    // The parent first: a known path has its parent known too, so this adds nothing then.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    int parent = 0;
    if (slash >= 0) {
        parent = nodeAt(path.left(slash));
        if (parent < 0) {
            // A folder on the way that is not known itself.
            _ownedPaths.append(path.left(slash).toString());
            parent = addNode(_ownedPaths.constLast());
        }
    }
    // One look-up that finds the path or makes its place (the root, 0, is never in the map).
    int& slot = _byPath[path];
    // A new key starts with the value 0, the root's index, which no stored path can have. The
    // reference into the hash stays usable only while nothing else is inserted, so the parent has
    // to be added before this point.
    if (slot > 0)
        return slot;
    Node node;
    node.fullPath = path;
    node.nameFrom = int(slash + 1);
    node.parent = parent;
    const int index = int(_nodes.size());
    _nodes.push_back(node);
    // Taken after the push_back, which may move the nodes and would leave an earlier reference
    // dangling.
    Node& up = _nodes[size_t(parent)];
    if (up.lastChild < 0)
        up.firstChild = index;
    else
        _nodes[size_t(up.lastChild)].nextSibling = index;
    up.lastChild = index;
    slot = index;
    return index;
}

// Starts from an empty tree and drops what earlier runs stored. The given list is kept in _paths
// because the nodes only hold views into its strings.
void FolderMoveDetector::build(const QList<QString>& paths)
{
    _paths = paths;
    _ownedPaths.clear();
    _nodes.clear();
    _places.clear();
    _entries.clear();
    _byPath.clear();
    _otherActions.clear();
    _processed = false;
    _nodes.reserve(size_t(_paths.size()) + 1);
    _byPath.reserve(_paths.size());
    _nodes.push_back(Node());
    // The root has an empty path and stands for no record, so its answer is fixed here and it is
    // not looked up.
    _nodes.front().stored = STORED_NONE;
    for (const QString& given : std::as_const(_paths)) {
        // The form of the plan's full paths: no empty components (the states' keys have that
        // form already).
        QStringView path = given;
        const bool clean = !given.startsWith(QLatin1Char('/')) && !given.endsWith(QLatin1Char('/'))
            && !given.contains(QLatin1String("//"));
        if (!clean) {
            // For example "/a//b/" becomes "a/b". The cleaned text needs an owner that lives as
            // long as the node, hence the list.
            _ownedPaths.append(
                given.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/')));
            path = _ownedPaths.constLast();
        }
        if (path.isEmpty()) {
            qWarning("FolderMoveDetector::build: path without components ignored");
            continue;
        }
        addNode(path);
    }
}

// Looks the record up once and keeps the kind in the node, so later calls cost nothing. The
// look-up key borrows the node's characters without copying them. Without a state the answer is
// remembered as "no record".
bool FolderMoveDetector::hasStored(const Node& node) const
{
    if (node.stored == STORED_UNKNOWN) {
        const FsObject* stored = _lastState
            ? _lastState->record(QString::fromRawData(node.fullPath.data(), node.fullPath.size()))
            : nullptr;
        node.stored = !stored ? STORED_NONE : stored->isFile() ? STORED_FILE : STORED_FOLDER;
    }
    return node.stored != STORED_NONE;
}

// The call to hasStored() is there for its side effect of filling in the stored kind. A path
// without a record counts as not being a file.
bool FolderMoveDetector::isFile(const Node& node) const
{
    hasStored(node);
    return node.stored == STORED_FILE;
}

const QString& FolderMoveDetector::newName(const Node& node) const
{
    static const QString none;
    return node.place < 0 ? none : _places[size_t(node.place)].newName;
}

const QString& FolderMoveDetector::newPath(const Node& node) const
{
    static const QString none;
    return node.place < 0 ? none : _places[size_t(node.place)].newPath;
}

// Gives the node its place on first use. Adding a place may move the others, so references from
// place(), newName() and newPath() must not be kept across a call that can create one.
FolderMoveDetector::Place& FolderMoveDetector::place(Node& node)
{
    if (node.place < 0) {
        node.place = int(_places.size());
        _places.emplace_back();
    }
    return _places[size_t(node.place)];
}

// Unmarks the node and forgets its new parent path, but keeps a new name already found. markNode()
// of the parent still sees that name, so a subfolder that got a different name stops its parent
// even after failing itself.
void FolderMoveDetector::fail(Node& node, const char* reason)
{
    node.move = false;
    if (node.place >= 0)
        _places[size_t(node.place)].newPath.clear();
    ORB_LAZY_DEBUG() << "SET_MOVE: " << false << reason << node.fullPath;
}

void FolderMoveDetector::dump(const Node& node) const
{
    dump(node, isFile(node));
}

void FolderMoveDetector::dump(const Node& node, bool file) const
{
    ORB_LAZY_DEBUG() << "Move:" << node.move << "isFile:" << file << "name:" << node.name()
                     << "fullPath:" << node.fullPath << "newName:" << newName(node)
                     << "newPath:" << newPath(node);
}

// A place directly under the root has an empty newPath and gives just the name: "b" rather than
// "/b". With newPath "p" the result is "p/b".
QString FolderMoveDetector::newFullPath(const Node& node) const
{
    if (newPath(node).isEmpty())
        return newName(node);
    return newPath(node) + QLatin1Char('/') + newName(node);
}

// Walks the subtree of start, each parent before its children, without recursion. When visit
// returns false the children of that node are skipped, but its siblings still follow; a false for
// start itself ends the walk.
template <typename Visit> void FolderMoveDetector::visitPreOrder(int start, Visit visit) const
{
    // The next child to visit of every node on the way down.
    std::vector<int> next;
    if (!visit(start))
        return;
    next.push_back(_nodes[size_t(start)].firstChild);
    while (!next.empty()) {
        const int child = next.back();
        if (child < 0) {
            next.pop_back();
            continue;
        }
        next.back() = _nodes[size_t(child)].nextSibling;
        if (visit(child))
            next.push_back(_nodes[size_t(child)].firstChild);
    }
}

template <FolderMoveDetector::Direction D>
void FolderMoveDetector::markFolderMoves(const QList<SyncAction>& actions)
{
    ORB_LAZY_DEBUG("MoveRenameImplementation::markFolderMoves START");
    // Without a folder delete and a file move of this direction no node can be marked: the
    // walk would only fail nodes that are not marked anyway.
    constexpr SyncAction::ActionType folderDelete
        = D == LocalToRemote ? SyncAction::DeleteRemoteDir : SyncAction::DeleteLocalDir;
    constexpr SyncAction::ActionType countedMove
        = D == LocalToRemote ? SyncAction::MoveRenameRemoteFile : SyncAction::MoveRenameLocalFile;
    const bool markable = std::any_of(actions.cbegin(), actions.cend(), [](const SyncAction& a) {
        return a.actionType() == folderDelete || a.actionType() == countedMove;
    });
    if (!markable) {
        ORB_LAZY_DEBUG("MoveRenameImplementation::markFolderMoves END");
        return;
    }
    // Post-order: every child before its parent, the root (never marked) last. Each entry holds
    // a node on the way down and its next child to visit.
    std::vector<std::pair<int, int>> open;
    open.emplace_back(0, _nodes.front().firstChild);
    while (!open.empty()) {
        const int child = open.back().second;
        if (child >= 0) {
            // The position is moved on before the child is pushed, because the push may reallocate
            // the vector and invalidate open.back().
            open.back().second = _nodes[size_t(child)].nextSibling;
            open.emplace_back(child, _nodes[size_t(child)].firstChild);
            continue;
        }
        const int index = open.back().first;
        open.pop_back();
        if (index != 0)
            markNode<D>(index, actions);
    }
    ORB_LAZY_DEBUG("MoveRenameImplementation::markFolderMoves END");
}

// Decides whether one node moved as part of a folder move in direction D. Take "a/s/f" moved to
// "b/s/f": the file gets newPath "b/s"; from that "a/s" gets newName "s" and newPath "b"; from
// that "a" gets newName "b". Each folder also needs its delete at the old path and a create at the
// new one. Children must have been through this method first.
template <FolderMoveDetector::Direction D>
void FolderMoveDetector::markNode(int index, const QList<SyncAction>& actions)
{
    constexpr SyncAction::ActionType folderDelete
        = D == LocalToRemote ? SyncAction::DeleteRemoteDir : SyncAction::DeleteLocalDir;
    constexpr SyncAction::ActionType countedMove
        = D == LocalToRemote ? SyncAction::MoveRenameRemoteFile : SyncAction::MoveRenameLocalFile;
    constexpr SyncAction::ActionType ignoredMove
        = D == LocalToRemote ? SyncAction::MoveRenameLocalFile : SyncAction::MoveRenameRemoteFile;
    constexpr SyncAction::ActionType folderCreate
        = D == LocalToRemote ? SyncAction::CreateRemoteDir : SyncAction::CreateLocalDir;

    Node& node = _nodes[size_t(index)];
    if (node.move)
        return; // marked in the other direction
    if (node.actions < 0 && !_debug) {
        // Nothing planned under this path: the node fails whatever its record says, and only
        // the debug line would name the condition.
        node.move = false;
        if (node.place >= 0)
            _places[size_t(node.place)].newPath.clear();
        return;
    }
    if (!hasStored(node)) {
        fail(node, "CONDITION 2");
        return;
    }
    bool deleteFound = false;
    bool moveFound = false;
    for (int e = node.actions; e >= 0; e = _entries[size_t(e)].next) {
        const SyncAction& action = actions.at(_entries[size_t(e)].action);
        const SyncAction::ActionType type = action.actionType();
        // Neither a settled entry without work nor a file move of the other direction says
        // anything against a folder move in this direction.
        if ((type == SyncAction::NoAction && action.status() == SyncAction::STATUS_OK)
            || type == ignoredMove)
            continue;
        if (type == folderDelete) {
            deleteFound = true;
        } else if (type == countedMove) {
            // The file was renamed within its folder, so its old folder is still in use and cannot
            // have moved away as a whole.
            if (action.path() == action.oldPath()) {
                fail(node, "CONDITION 3c");
                return;
            }
            if (action.ambiguousMatch()) {
                fail(node, "CONDITION 7");
                return;
            }
            // For a file move this is the folder the file went to; the parent compares these
            // values across its children.
            place(node).newPath = action.path();
            moveFound = true;
        } else {
            // Any other planned action means the content changed in a way that one folder move
            // would not carry out.
            fail(node, "CONDITION 4");
            return;
        }
    }
    if (isFile(node)) {
        if (moveFound) {
            node.move = true;
            ORB_LAZY_DEBUG() << "SET_MOVE: " << true << "SUCCESS (file)" << node.fullPath;
        } else {
            fail(node, "CONDITION 3a");
        }
        return;
    }
    // A folder that moved away must have a planned delete at its old path.
    if (!deleteFound) {
        fail(node, "CONDITION 1a");
        return;
    }
    // Collects the destination shared by the moved children. With "a/x" gone to "b" and "a/y" gone
    // to "c" there is none and the folder fails. Children still at "*" (empty folders, or folders
    // holding only such) have no say.
    QString last = ANY;
    bool known = false;
    for (int c = node.firstChild; c >= 0; c = _nodes[size_t(c)].nextSibling) {
        const Node& child = _nodes[size_t(c)];
        const QString& childNewPath = newPath(child);
        ORB_LAZY_DEBUG() << "children path:" << child.fullPath << "newPath:" << childNewPath
                         << "lastNewPath:" << last;
        const QString& childNewName = newName(child);
        // A subfolder that was renamed as well, such as "a/s" to "b/t", cannot be covered by
        // moving "a" alone, so "a" fails and the subfolder may still become a move of its own.
        if (!childNewName.isEmpty() && childNewName != child.name() && !isFile(child)) {
            fail(node, "CONDITION 5b");
            return;
        }
        if (!known) {
            if (child.move && childNewPath != ANY) {
                last = childNewPath;
                known = true;
            }
        } else if (child.move && childNewPath != last && childNewPath != ANY
            && !(childNewPath.isEmpty() && !isFile(child))) {
            fail(node, "CONDITION 3b");
            return;
        }
    }
    if (node.firstChild >= 0) {
        // The content went straight into the root, so there is no new folder that could be this
        // one's counterpart. A folder without children does not get here, as its destination is
        // "*".
        if (last.isEmpty()) {
            fail(node, "CONDITION 5a");
            return;
        }
        if (known) {
            for (int c = node.firstChild; c >= 0; c = _nodes[size_t(c)].nextSibling) {
                Node& child = _nodes[size_t(c)];
                // An undecided child follows its siblings: once they are known to have gone to
                // "b", it is taken to be there too. Its new name and its create are settled by
                // findAndMarkCreateDir() below.
                if (newPath(child) == ANY) {
                    child.move = true;
                    place(child).newPath = last;
                }
            }
        }
    }
    // Nothing below this folder tells where it went, so it stays marked with an open destination
    // and leaves the decision to its parent.
    if (last == ANY) {
        place(node).newPath = ANY;
    } else {
        // The common destination of the children is this folder's own new path: "p/b" splits into
        // newPath "p" and newName "b", while "b" has no parent part.
        const qsizetype slash = last.lastIndexOf(QLatin1Char('/'));
        Place& at = place(node);
        if (slash < 0) {
            at.newName = last;
        } else {
            at.newName = last.mid(slash + 1);
            at.newPath = last.left(slash);
        }
    }
    if (!newName(node).isEmpty() && !findAndMarkCreateDir(index, actions, folderCreate))
        return;
    // This check has to follow findAndMarkCreateDir(), which fails those subfolders whose create
    // is missing at the new place. One unmarked child is enough to keep the folder from moving as
    // a whole.
    for (int c = node.firstChild; c >= 0; c = _nodes[size_t(c)].nextSibling) {
        if (!_nodes[size_t(c)].move) {
            fail(node, "CONDITION 5");
            return;
        }
    }
    node.move = true;
    ORB_LAZY_DEBUG() << "SET_MOVE: " << true << "SUCCESS (dir)" << node.fullPath;
}

int FolderMoveDetector::createAt(Node& node, const QString& path, const QList<SyncAction>& actions,
    SyncAction::ActionType createType)
{
    int found = -1;
    // Exactly one action may be planned at the new path. With none there is no folder to pair
    // with; with two, say a create beside a delete, the place is not simply a new folder.
    if (countAt(path, &found) != 1) {
        ORB_LAZY_DEBUG("No action index found in salistMap");
        fail(node, "CONDITION 6");
        return -1;
    }
    if (actions.at(found).actionType() != createType) {
        ORB_LAZY_DEBUG() << "The action found is not CreateDir but:"
                         << actions.at(found).actionType();
        fail(node, "CONDITION 1b");
        return -1;
    }
    return found;
}

// Pairs the folder with the create at its new path by adding that create to the folder's own list,
// next to the delete. From then on the create is listed under both its new and its old path, so
// createFolderMoves() can meet the same action twice.
bool FolderMoveDetector::findAndMarkCreateDir(
    int index, const QList<SyncAction>& actions, SyncAction::ActionType createType)
{
    Node& node = _nodes[size_t(index)];
    ORB_LAZY_DEBUG() << "findAndMarkCreateDir: looking for CreateDir actions for" << node.fullPath;
    const int found = createAt(node, newFullPath(node), actions, createType);
    if (found < 0)
        return false;
    ORB_LAZY_DEBUG() << "Found CreateDir action, salist index:" << found;
    dump(node);
    insertAction(index, found);

    // The subfolders without a new name of their own go along with this one: their creates at
    // the new place are registered under their old paths.
    bool descend = true;
    visitPreOrder(index, [&](int current) {
        Node& n = _nodes[size_t(current)];
        // The start node is passed over here, as markNode() calls this method only once the node
        // has a new name.
        if (!newName(n).isEmpty())
            return descend;
        if (isFile(n))
            return true;
        descend = false;
        if (n.parent < 0) {
            fail(n, "Missing parent node - impossible to identify the destination");
            return true;
        }
        // Parents come first in this walk, so the parent's new place is already set: with "a" now
        // at "p/b", the subfolder "a/e" is expected at "p/b/e".
        const QString parentNewPath = newFullPath(_nodes[size_t(n.parent)]);
        Place& at = place(n);
        at.newPath = parentNewPath;
        at.newName = n.name().toString();
        const QString where = at.newPath + QLatin1Char('/') + at.newName;
        const int create = createAt(n, where, actions, createType);
        if (create < 0)
            return true;
        ORB_LAZY_DEBUG() << "Found CreateDir action, path:" << actions.at(create).fullPath()
                         << "salist index:" << create;
        insertAction(current, create);
        dump(n);
        return descend;
    });
    return true;
}

// Works in two steps: first every action of every marked node is set to be removed, then the
// top-down walk gives back those that no folder move replaces. Returns false when a marked file
// has no move action; the caller then restores the statuses.
bool FolderMoveDetector::createFolderMoves(
    QList<SyncAction>& folderMoves, QList<SyncAction>& actions)
{
    ORB_LAZY_DEBUG("MoveRenameImplementation::createFolderMoves START");
    ORB_LAZY_DEBUG("Marking all the actions replaced by MoveFolder to be deleted");
    for (size_t i = 1; i < _nodes.size(); ++i) {
        const Node& node = _nodes[i];
        if (!node.move)
            continue;
        for (int e = node.actions; e >= 0; e = _entries[size_t(e)].next) {
            Entry& entry = _entries[size_t(e)];
            SyncAction& action = actions[entry.action];
            ORB_LAZY_DEBUG() << node.fullPath << "- marking action" << action.actionName(true)
                             << "to be deleted";
            // Recorded per entry, so an action listed twice has its real status in the first entry
            // handled and STATUS_TO_BE_REMOVED in the second.
            entry.before = action.status();
            entry.marked = true;
            action.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
        }
    }

    ORB_LAZY_DEBUG("Creating folder move/rename actions");
    bool consistent = true;
    visitPreOrder(0, [&](int index) {
        // The walk itself cannot be stopped, so after an inconsistency every further visit just
        // declines.
        if (!consistent)
            return false;
        const Node& node = _nodes[size_t(index)];
        if (index == 0 || !node.move)
            return true;
        // A marked file is reached only when no folder above it became a move, so its own move is
        // still needed and goes back to the plan.
        if (isFile(node)) {
            bool moveFound = false;
            for (int e = node.actions; e >= 0; e = _entries[size_t(e)].next) {
                SyncAction& action = actions[_entries[size_t(e)].action];
                if (isFileMove(action.actionType())) {
                    action.setStatus(SyncAction::STATUS_TODO);
                    moveFound = true;
                }
            }
            if (!moveFound) {
                qWarning() << "Could not find MoveRenameFile action for a moved element:"
                           << node.fullPath;
                consistent = false;
            }
            return false;
        }
        int create = -1;
        int remove = -1;
        for (int e = node.actions; e >= 0; e = _entries[size_t(e)].next) {
            const int at = _entries[size_t(e)].action;
            const SyncAction::ActionType type = actions.at(at).actionType();
            if (type == SyncAction::CreateLocalDir || type == SyncAction::CreateRemoteDir)
                create = at;
            else if (type == SyncAction::DeleteLocalDir || type == SyncAction::DeleteRemoteDir)
                remove = at;
        }
        // This is where a folder whose destination stayed "*" ends up, for example an empty folder
        // that was simply deleted: it has a delete but no create. The action it has is carried out
        // as planned, and the walk goes on to its children.
        if (create < 0 || remove < 0) {
            ORB_LAZY_DEBUG() << "Found a" << (create >= 0 ? "create" : "delete")
                             << "dir action for:" << node.fullPath
                             << "marked to be removed with no corresponding create/delete action - "
                                "reverting the removal status";
            if (create >= 0)
                actions[create].setStatus(SyncAction::STATUS_TODO);
            if (remove >= 0)
                actions[remove].setStatus(SyncAction::STATUS_TODO);
            return true;
        }
        SyncAction& created = actions[create];
        SyncAction& removed = actions[remove];
        const bool samePath = created.path() == removed.path();
        const bool sameName = created.name() == removed.name();
        // One action changes either the parent or the name. "p/a" to "q/a" and "p/a" to "p/b" are
        // possible, "p/a" to "q/b" is not: there the create and the delete stay, and going on to
        // the children brings back their file moves too.
        if (!samePath && !sameName) {
            ORB_LAZY_DEBUG() << "Skipping folder MoveRename (move+rename not supported): old="
                             << removed.path() << "/" << removed.name() << " new=" << created.path()
                             << "/" << created.name();
            created.setStatus(SyncAction::STATUS_TODO);
            removed.setStatus(SyncAction::STATUS_TODO);
            return true;
        }
        if (samePath && sameName) {
            created.setStatus(SyncAction::STATUS_TODO);
            removed.setStatus(SyncAction::STATUS_TODO);
            return true;
        }
        // The create supplies the new place and the side to act on; the delete supplies the object
        // id and the old name and path.
        SyncAction move = SyncAction::createMoveRenameAction(created,
            created.actionType() == SyncAction::CreateLocalDir ? SyncAction::MoveRenameLocalDir
                                                               : SyncAction::MoveRenameRemoteDir,
            0, removed.objectId(), removed.name(), removed.path());
        move.setStatus(SyncAction::STATUS_TODO);
        ORB_LAZY_DEBUG() << node.fullPath << "- created" << move.actionName(true) << "action";
        dump(node);
        folderMoves.append(move);
        // Skipping the subtree leaves everything marked below this folder set to be removed, as
        // the one move covers it.
        return false;
    });
    ORB_LAZY_DEBUG("MoveRenameImplementation::createFolderMoves END");
    return consistent;
}

int FolderMoveDetector::processFolderMoves(QList<SyncAction>& actions, const SyncState& lastState)
{
    if (_nodes.empty())
        build({});
    if (_processed) {
        // A second run over the same tree: the actions and records are looked up afresh.
        for (Node& node : _nodes) {
            node.actions = -1;
            node.stored = STORED_UNKNOWN;
        }
        // The loop above reset the root as well; its empty path must not be looked up as a record.
        _nodes.front().stored = STORED_NONE;
        _entries.clear();
        _otherActions.clear();
    }
    _processed = true;
    // Only a pointer to the caller's state is kept, so record look-ups are valid during this call
    // only.
    _lastState = &lastState;
    _debug = QLoggingCategory::defaultCategory()->isDebugEnabled();

    // Most nodes that get a new place are moved files, one per action at most; room reserved
    // but not used costs nothing.
    _places.reserve(_places.size() + size_t(actions.size()));

    // Every action under its path (a file move under its old one), as the plan's full paths
    // give it; the path is put together in one buffer instead of a new text per action.
    _entries.reserve(size_t(actions.size()));
    QString key;
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions.at(i);
        const bool moved = isFileMove(action.actionType());
        const QString path = moved ? action.oldPath() : action.path();
        const QString name = moved ? action.oldName() : action.name();
        // Emptying the text this way keeps its buffer for the next action. A parent "p" with the
        // name "a" gives "p/a", an empty parent just "a".
        key.resize(0);
        if (!path.isEmpty())
            key.append(path).append(QLatin1Char('/'));
        key.append(name);
        // Cleaning builds a new text, so it is done only for the paths that need it.
        if (!isCleanPath(key))
            key = QDir::cleanPath(key);
        const int node = nodeAt(key);
        if (node >= 0)
            insertAction(node, int(i));
        else
            _otherActions.insert(key, int(i));
    }
    qInfo("Looking for Local->Remote folder moves");
    // The order matters: a node marked in this pass is left alone by the second one, so a folder
    // is not claimed in both directions.
    markFolderMoves<LocalToRemote>(actions);
    qInfo("Looking for Remote->Local folder moves");
    markFolderMoves<RemoteToLocal>(actions);

    qInfo("Preparing folder moves list");
    QList<SyncAction> folderMoves;
    if (!createFolderMoves(folderMoves, actions)) {
        // The plan stays as file detection left it. An action marked more than once found itself
        // marked after the first time: those statuses go back first, the original ones last.
        for (const bool again : { true, false }) {
            // If an action went from STATUS_TODO to STATUS_TO_BE_REMOVED through one entry and was
            // marked again through another, the first round writes STATUS_TO_BE_REMOVED and the
            // second STATUS_TODO, whichever entry comes first in the list.
            for (const Entry& entry : std::as_const(_entries)) {
                if (entry.marked && (entry.before == SyncAction::STATUS_TO_BE_REMOVED) == again)
                    actions[entry.action].setStatus(entry.before);
            }
        }
        return 0;
    }
    qInfo("Found %lld folder(s) moved/renamed", static_cast<long long>(folderMoves.size()));
    // From here on the indices in _entries no longer fit the list; the next run collects them
    // again before using them.
    actions.removeIf([](const SyncAction& action) {
        return action.status() == SyncAction::STATUS_TO_BE_REMOVED;
    });
    actions.append(folderMoves);
    return int(folderMoves.size());
}

void FolderMoveDetector::printAll() const
{
    if (_nodes.empty() || !QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    // Only what is known: the state the records came from belongs to the caller of the last
    // detection and may be gone.
    visitPreOrder(0, [this](int index) {
        const Node& node = _nodes[size_t(index)];
        dump(node, node.stored == STORED_FILE);
        return true;
    });
}
