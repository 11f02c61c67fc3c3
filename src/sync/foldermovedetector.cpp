#include "sync/foldermovedetector.h"

#include "core/lazydebug.h"
#include "model/syncstate.h"

#include <QDebug>

#include <algorithm>
#include <functional>

namespace {

// A folder whose destination is not yet fixed by its content.
const QString ANY = QStringLiteral("*");

bool isFileMove(SyncAction::ActionType type)
{
    return type == SyncAction::MoveRenameRemoteFile || type == SyncAction::MoveRenameLocalFile;
}

} // namespace

int FolderMoveDetector::addNode(const QString& path)
{
    const auto found = _byPath.constFind(path);
    if (found != _byPath.cend())
        return found.value();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const int parent = slash < 0 ? 0 : addNode(path.left(slash));
    Node node;
    node.name = slash < 0 ? path : path.mid(slash + 1);
    node.fullPath = path;
    node.parent = parent;
    const int index = int(_nodes.size());
    _nodes.push_back(std::move(node));
    _nodes[size_t(parent)].children.append(index);
    _byPath.insert(path, index);
    return index;
}

void FolderMoveDetector::build(const QList<QString>& paths)
{
    _nodes.clear();
    _byPath.clear();
    _nodes.reserve(size_t(paths.size()) + 1);
    _byPath.reserve(paths.size());
    _nodes.push_back(Node());
    for (const QString& given : paths) {
        // The form of the plan's full paths: no empty components (the states' keys have that
        // form already).
        const bool clean = !given.startsWith(QLatin1Char('/')) && !given.endsWith(QLatin1Char('/'))
            && !given.contains(QLatin1String("//"));
        const QString path = clean
            ? given
            : given.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
        if (path.isEmpty()) {
            qWarning("FolderMoveDetector::build: path without components ignored");
            continue;
        }
        addNode(path);
    }
}

void FolderMoveDetector::fail(Node& node, const char* reason) const
{
    node.move = false;
    node.newPath.clear();
    ORB_LAZY_DEBUG() << "SET_MOVE: " << false << reason << node.fullPath;
}

void FolderMoveDetector::dump(const Node& node) const
{
    ORB_LAZY_DEBUG() << "Move:" << node.move << "isFile:" << node.isFile << "name:" << node.name
                     << "fullPath:" << node.fullPath << "newName:" << node.newName
                     << "newPath:" << node.newPath;
}

QString FolderMoveDetector::newFullPath(const Node& node) const
{
    if (node.newPath.isEmpty())
        return node.newName;
    return node.newPath + QLatin1Char('/') + node.newName;
}

template <FolderMoveDetector::Direction D>
void FolderMoveDetector::markFolderMoves(
    const QList<SyncAction>& actions, const SyncState& lastState, PathIndex& salistMap)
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
    // Post-order: every child before its parent, the root (never marked) last.
    std::function<void(int)> visit = [&](int index) {
        const QList<int> children = _nodes[size_t(index)].children;
        for (int child : children)
            visit(child);
        if (index != 0)
            markNode<D>(index, actions, lastState, salistMap);
    };
    visit(0);
    ORB_LAZY_DEBUG("MoveRenameImplementation::markFolderMoves END");
}

template <FolderMoveDetector::Direction D>
void FolderMoveDetector::markNode(
    int index, const QList<SyncAction>& actions, const SyncState& lastState, PathIndex& salistMap)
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
    const FsObject* stored = lastState.record(node.fullPath);
    node.isFile = stored && stored->isFile();
    if (!stored) {
        fail(node, "CONDITION 2");
        return;
    }
    bool deleteFound = false;
    bool moveFound = false;
    for (auto it = salistMap.constFind(node.fullPath);
         it != salistMap.cend() && it.key() == node.fullPath; ++it) {
        const SyncAction& action = actions.at(it.value());
        const SyncAction::ActionType type = action.actionType();
        if ((type == SyncAction::NoAction && action.status() == SyncAction::STATUS_OK)
            || type == ignoredMove)
            continue;
        if (type == folderDelete) {
            deleteFound = true;
        } else if (type == countedMove) {
            if (action.path() == action.oldPath()) {
                fail(node, "CONDITION 3c");
                return;
            }
            if (action.ambiguousMatch()) {
                fail(node, "CONDITION 7");
                return;
            }
            node.newPath = action.path();
            moveFound = true;
        } else {
            fail(node, "CONDITION 4");
            return;
        }
    }
    if (node.isFile) {
        if (moveFound) {
            node.move = true;
            ORB_LAZY_DEBUG() << "SET_MOVE: " << true << "SUCCESS (file)" << node.fullPath;
        } else {
            fail(node, "CONDITION 3a");
        }
        return;
    }
    if (!deleteFound) {
        fail(node, "CONDITION 1a");
        return;
    }
    QString last = ANY;
    bool known = false;
    for (int childIndex : std::as_const(node.children)) {
        const Node& child = _nodes[size_t(childIndex)];
        ORB_LAZY_DEBUG() << "children path:" << child.fullPath << "newPath:" << child.newPath
                         << "lastNewPath:" << last;
        if (!child.isFile && !child.newName.isEmpty() && child.newName != child.name) {
            fail(node, "CONDITION 5b");
            return;
        }
        if (!known) {
            if (child.move && child.newPath != ANY) {
                last = child.newPath;
                known = true;
            }
        } else if (child.move && child.newPath != last && child.newPath != ANY
            && !(child.newPath.isEmpty() && !child.isFile)) {
            fail(node, "CONDITION 3b");
            return;
        }
    }
    if (!node.children.isEmpty()) {
        if (last.isEmpty()) {
            fail(node, "CONDITION 5a");
            return;
        }
        if (known) {
            for (int childIndex : std::as_const(node.children)) {
                Node& child = _nodes[size_t(childIndex)];
                if (child.newPath == ANY) {
                    child.move = true;
                    child.newPath = last;
                }
            }
        }
    }
    if (last == ANY) {
        node.newPath = ANY;
    } else {
        const qsizetype slash = last.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) {
            node.newName = last;
        } else {
            node.newName = last.mid(slash + 1);
            node.newPath = last.left(slash);
        }
    }
    if (!node.newName.isEmpty() && !findAndMarkCreateDir(index, actions, salistMap, folderCreate))
        return;
    Node& marked = _nodes[size_t(index)];
    for (int childIndex : std::as_const(marked.children)) {
        if (!_nodes[size_t(childIndex)].move) {
            fail(marked, "CONDITION 5");
            return;
        }
    }
    marked.move = true;
    ORB_LAZY_DEBUG() << "SET_MOVE: " << true << "SUCCESS (dir)" << marked.fullPath;
}

bool FolderMoveDetector::findAndMarkCreateDir(int index, const QList<SyncAction>& actions,
    PathIndex& salistMap, SyncAction::ActionType createType)
{
    Node& node = _nodes[size_t(index)];
    ORB_LAZY_DEBUG() << "findAndMarkCreateDir: looking for CreateDir actions for" << node.fullPath;
    const QString target = newFullPath(node);
    if (salistMap.count(target) != 1) {
        ORB_LAZY_DEBUG("No action index found in salistMap");
        fail(node, "CONDITION 6");
        return false;
    }
    const int found = salistMap.value(target);
    if (actions.at(found).actionType() != createType) {
        ORB_LAZY_DEBUG() << "The action found is not CreateDir but:"
                         << actions.at(found).actionType();
        fail(node, "CONDITION 1b");
        return false;
    }
    ORB_LAZY_DEBUG() << "Found CreateDir action, salist index:" << found;
    dump(node);
    salistMap.insert(node.fullPath, found);

    // The subfolders without a new name of their own go along with this one: their creates at
    // the new place are registered under their old paths.
    bool descend = true;
    std::function<void(int)> visit = [&](int current) {
        Node& n = _nodes[size_t(current)];
        bool into = true;
        if (!n.newName.isEmpty()) {
            into = descend;
        } else if (!n.isFile) {
            descend = false;
            into = false;
            if (n.parent < 0) {
                fail(n, "Missing parent node - impossible to identify the destination");
                into = true;
            } else {
                n.newPath = newFullPath(_nodes[size_t(n.parent)]);
                n.newName = n.name;
                const QString at = n.newPath + QLatin1Char('/') + n.newName;
                if (salistMap.count(at) != 1) {
                    ORB_LAZY_DEBUG("No action index found in salistMap");
                    fail(n, "CONDITION 6");
                    into = true;
                } else {
                    const int create = salistMap.value(at);
                    if (actions.at(create).actionType() != createType) {
                        ORB_LAZY_DEBUG() << "The action found is not CreateDir but:"
                                         << actions.at(create).actionType();
                        fail(n, "CONDITION 1b");
                        into = true;
                    } else {
                        ORB_LAZY_DEBUG()
                            << "Found CreateDir action, path:" << actions.at(create).fullPath()
                            << "salist index:" << create;
                        salistMap.insert(n.fullPath, create);
                        dump(n);
                        into = descend;
                    }
                }
            }
        }
        if (!into)
            return;
        const QList<int> children = _nodes[size_t(current)].children;
        for (int child : children)
            visit(child);
    };
    visit(index);
    return true;
}

bool FolderMoveDetector::createFolderMoves(
    QList<SyncAction>& folderMoves, QList<SyncAction>& actions, const PathIndex& salistMap)
{
    ORB_LAZY_DEBUG("MoveRenameImplementation::createFolderMoves START");
    ORB_LAZY_DEBUG("Marking all the actions replaced by MoveFolder to be deleted");
    for (size_t i = 1; i < _nodes.size(); ++i) {
        const Node& node = _nodes[i];
        if (!node.move)
            continue;
        for (auto it = salistMap.constFind(node.fullPath);
             it != salistMap.cend() && it.key() == node.fullPath; ++it) {
            SyncAction& action = actions[it.value()];
            ORB_LAZY_DEBUG() << node.fullPath << "- marking action" << action.actionName(true)
                             << "to be deleted";
            action.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
        }
    }

    ORB_LAZY_DEBUG("Creating folder move/rename actions");
    bool consistent = true;
    std::function<void(int)> visit = [&](int index) {
        if (!consistent)
            return;
        const Node& node = _nodes[size_t(index)];
        bool into = true;
        if (index != 0 && node.move) {
            if (node.isFile) {
                bool moveFound = false;
                for (auto it = salistMap.constFind(node.fullPath);
                     it != salistMap.cend() && it.key() == node.fullPath; ++it) {
                    SyncAction& action = actions[it.value()];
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
                return;
            }
            int create = -1;
            int remove = -1;
            for (auto it = salistMap.constFind(node.fullPath);
                 it != salistMap.cend() && it.key() == node.fullPath; ++it) {
                const SyncAction::ActionType type = actions.at(it.value()).actionType();
                if (type == SyncAction::CreateLocalDir || type == SyncAction::CreateRemoteDir)
                    create = it.value();
                else if (type == SyncAction::DeleteLocalDir || type == SyncAction::DeleteRemoteDir)
                    remove = it.value();
            }
            if (create < 0 || remove < 0) {
                ORB_LAZY_DEBUG()
                    << "Found a" << (create >= 0 ? "create" : "delete")
                    << "dir action for:" << node.fullPath
                    << "marked to be removed with no corresponding create/delete action - "
                       "reverting the removal status";
                if (create >= 0)
                    actions[create].setStatus(SyncAction::STATUS_TODO);
                if (remove >= 0)
                    actions[remove].setStatus(SyncAction::STATUS_TODO);
            } else {
                SyncAction& created = actions[create];
                SyncAction& removed = actions[remove];
                const bool samePath = created.path() == removed.path();
                const bool sameName = created.name() == removed.name();
                if (!samePath && !sameName) {
                    ORB_LAZY_DEBUG()
                        << "Skipping folder MoveRename (move+rename not supported): old="
                        << removed.path() << "/" << removed.name() << " new=" << created.path()
                        << "/" << created.name();
                    created.setStatus(SyncAction::STATUS_TODO);
                    removed.setStatus(SyncAction::STATUS_TODO);
                } else if (samePath != sameName) {
                    SyncAction move = SyncAction::createMoveRenameAction(created,
                        created.actionType() == SyncAction::CreateLocalDir
                            ? SyncAction::MoveRenameLocalDir
                            : SyncAction::MoveRenameRemoteDir,
                        0, removed.objectId(), removed.name(), removed.path());
                    move.setStatus(SyncAction::STATUS_TODO);
                    ORB_LAZY_DEBUG()
                        << node.fullPath << "- created" << move.actionName(true) << "action";
                    dump(node);
                    folderMoves.append(move);
                    into = false;
                } else {
                    created.setStatus(SyncAction::STATUS_TODO);
                    removed.setStatus(SyncAction::STATUS_TODO);
                }
            }
        }
        if (!into)
            return;
        const QList<int> children = node.children;
        for (int child : children)
            visit(child);
    };
    visit(0);
    ORB_LAZY_DEBUG("MoveRenameImplementation::createFolderMoves END");
    return consistent;
}

int FolderMoveDetector::processFolderMoves(QList<SyncAction>& actions, const SyncState& lastState)
{
    if (_nodes.empty())
        build({});
    PathIndex salistMap;
    salistMap.reserve(actions.size());
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const SyncAction& action = actions.at(i);
        salistMap.insert(
            isFileMove(action.actionType()) ? action.oldFullPath() : action.fullPath(), int(i));
    }
    qInfo("Looking for Local->Remote folder moves");
    markFolderMoves<LocalToRemote>(actions, lastState, salistMap);
    qInfo("Looking for Remote->Local folder moves");
    markFolderMoves<RemoteToLocal>(actions, lastState, salistMap);

    qInfo("Preparing folder moves list");
    QList<SyncAction::ActionStatus> before;
    before.reserve(actions.size());
    for (const SyncAction& action : std::as_const(actions))
        before.append(action.status());
    QList<SyncAction> folderMoves;
    if (!createFolderMoves(folderMoves, actions, salistMap)) {
        // The plan stays as file detection left it.
        for (qsizetype i = 0; i < actions.size(); ++i)
            actions[i].setStatus(before.at(i));
        return 0;
    }
    qInfo("Found %lld folder(s) moved/renamed", static_cast<long long>(folderMoves.size()));
    actions.removeIf([](const SyncAction& action) {
        return action.status() == SyncAction::STATUS_TO_BE_REMOVED;
    });
    actions.append(folderMoves);
    return int(folderMoves.size());
}
