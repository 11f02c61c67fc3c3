#include "sync/moverenameimplementation.h"

#include "core/fileutil.h"
#include "core/lazydebug.h"
#include "model/syncstate.h"
#include "sync/knowncontent.h"

#include <QDebug>
#include <QHash>
#include <QMultiHash>
#include <QSet>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

struct Direction
{
    SyncAction::ActionType deleteType;
    SyncAction::ActionType transferType;
    SyncAction::ActionType moveType;
    const char* word;
};

template <MoveRenameImplementation::MoveDirection D> constexpr Direction direction()
{
    if constexpr (D == MoveRenameImplementation::LocalToRemote)
        return { SyncAction::DeleteRemoteFile, SyncAction::UploadFile,
            SyncAction::MoveRenameRemoteFile, "remote" };
    else
        return { SyncAction::DeleteLocalFile, SyncAction::DownloadFile,
            SyncAction::MoveRenameLocalFile, "local" };
}

// An object id identifies an object only when there is one.
bool sameObject(const SyncAction& a, const SyncAction& b)
{
    return !a.objectId().isEmpty() && a.objectId() == b.objectId();
}

} // namespace

int MoveRenameImplementation::processFileMoves(
    QList<SyncAction>& actions, const SyncState* lastState)
{
    std::optional<KnownContent> known;
    if (lastState)
        known.emplace(*lastState);
    _last = lastState;
    const KnownContent* content = known ? &*known : nullptr;
    QList<SyncAction> moves;
    findFileMoves<LocalToRemote>(moves, actions, content);
    const qsizetype local = moves.size();
    qInfo().nospace() << "Found " << local << " file(s) moved/renamed locally";
    findFileMoves<RemoteToLocal>(moves, actions, content);
    qInfo().nospace() << "Found " << moves.size() - local << " file(s) moved/renamed on the server";
    known.reset();
    _last = nullptr;
    if (moves.isEmpty())
        return 0;
    const int added = int(moves.size());
    actions.removeIf(
        [](const SyncAction& a) { return a.status() == SyncAction::STATUS_TO_BE_REMOVED; });
    actions.append(std::move(moves));
    return added;
}

bool MoveRenameImplementation::serverContentChanged(
    const SyncAction& del, const SyncAction& transfer) const
{
    // The local file of a DeleteLocalFile is unchanged since the last sync, so the stored
    // checksum is its content; the server object that went elsewhere now has other content.
    if (!_last)
        return false;
    const QString stored = _last->findFsObject(del.fullPath()).checksum();
    const QString now = transfer.remoteChecksum();
    return !FileUtil::isCheckSumEmpty(stored) && !FileUtil::isCheckSumEmpty(now)
        && FileUtil::checkSumAlgorithmIsEqual(stored, now) && stored != now;
}

bool MoveRenameImplementation::otherPathIsBetter(
    const QString& chosen, const QString& other, const QString& old)
{
    if (other.isEmpty() || old.isEmpty())
        return false;
    if (chosen.isEmpty()) {
        const bool better = other.back() == old.back();
        if (better)
            ORB_LAZY_DEBUG() << "path matching: better cadidate (last)";
        return better;
    }
    qsizetype c = chosen.size() - 1;
    qsizetype k = other.size() - 1;
    qsizetype p = old.size() - 1;
    for (;;) {
        const bool chosenEqual = chosen.at(c) == old.at(p);
        const bool otherEqual = other.at(k) == old.at(p);
        if (!chosenEqual && otherEqual) {
            ORB_LAZY_DEBUG() << "path matching: better cadidate";
            return true;
        }
        if (chosenEqual && !otherEqual) {
            ORB_LAZY_DEBUG() << "path matching: worse cadidate";
            return false;
        }
        if (c == 0 || k == 0 || p == 0)
            break;
        --c;
        --k;
        --p;
    }
    if (c == 0 && k > 0 && p > 0 && other.at(k - 1) == old.at(p - 1)) {
        ORB_LAZY_DEBUG() << "path matching: better cadidate (last)";
        return true;
    }
    return false;
}

template <MoveRenameImplementation::MoveDirection D>
void MoveRenameImplementation::findFileMoves(
    QList<SyncAction>& moves, QList<SyncAction>& actions, const KnownContent* known)
{
    constexpr Direction dir = direction<D>();
    constexpr bool localToRemote = D == LocalToRemote;
    ORB_LAZY_DEBUG() << "MoveRenameImplementation::findFileMoves START";

    // Indices into actions. A failed action (for example an upload into a folder the plan
    // deletes) keeps its failure: it is not paired. A delete meets only the transfers of its
    // size, and among those (grouped by checksum when the size is first asked for) only the
    // ones whose content matches, so the work does not grow with the number of deletes times
    // the number of transfers of one size. The indices are kept in flat multi-maps (a map per
    // size would cost more than the pairing itself when every file has a size of its own).
    QList<qsizetype> work;
    QMultiHash<qint64, qsizetype> bySize;
    QMultiHash<QString, qsizetype> byObjectId;
    QSet<qint64> grouped; // sizes whose transfers are in byContent
    QSet<qint64> withContent; // sizes with at least one transfer in byContent
    QMultiHash<std::pair<qint64, QString>, qsizetype> byContent; // (size, checksum)
    const auto keyOf = [&](const SyncAction& a) {
        if (a.actionType() == dir.deleteType)
            return localToRemote ? a.remoteSize() : a.localSize();
        return localToRemote ? a.localSize() : a.remoteSize();
    };
    for (qsizetype i = 0; i < actions.size(); ++i) {
        const SyncAction& a = actions.at(i);
        if (a.statusIsError())
            continue;
        if (a.actionType() == dir.deleteType) {
            work.append(i);
            ORB_LAZY_DEBUG() << "found delete action:" << a.actionName(false)
                             << "old:" << a.oldPath() << "oldName:" << a.oldName()
                             << "new:" << a.path() << " " << a.name();
        } else if (a.actionType() == dir.transferType) {
            // A transfer that replaces a file on the side it writes (that side's record, and so
            // its time, is present) is no move target: a move never removes the file at its
            // target, so such a pairing could never be carried out.
            if (localToRemote ? a.remoteMtime().isValid() : a.localMtime().isValid())
                continue;
            bySize.insert(keyOf(a), i);
            if (!a.objectId().isEmpty())
                byObjectId.insert(a.objectId(), i);
            ORB_LAZY_DEBUG() << "found transfer action:" << a.actionName(false)
                             << ": old:" << a.oldPath() << "oldName:" << a.oldName()
                             << "new:" << a.path() << " " << a.name();
        }
    }
    if (work.isEmpty() || bySize.isEmpty()) {
        ORB_LAZY_DEBUG() << "MoveRenameImplementation::findFileMoves END";
        return;
    }
    std::stable_partition(work.begin(), work.end(), [&](qsizetype i) {
        const QString& id = actions.at(i).objectId();
        return !id.isEmpty() && byObjectId.contains(id);
    });

    // Transfers paired for sure. The plan holds one action per path, so a transfer's index
    // stands for its full path.
    std::vector<bool> used(size_t(actions.size()), false);
    QHash<qsizetype, qsizetype> tentative; // transfer -> delete
    // The moves of this run are made in place at the end of moves (about one per delete, room
    // made once: the records are large); a move undone is only flagged until the end.
    const qsizetype first = moves.size();
    moves.reserve(first + work.size());
    std::vector<qsizetype> moveOf(size_t(actions.size()), -1); // transfer -> index in moves
    QList<bool> alive; // per move of this run

    // The transfers of a size by content: the checksum of their local side (read from the file
    // where missing, with the algorithm of the remote side asking) or of their remote side. A
    // new local file is known only by reading it: a stored record of another path with its
    // size and time may hold other content (look-alike files, copies that keep their times).
    const auto group = [&](qint64 size, const QString& algorithm) {
        if (grouped.contains(size))
            return;
        grouped.insert(size);
        for (auto [it, end] = bySize.equal_range(size); it != end; ++it) {
            const qsizetype ti = *it;
            SyncAction& transfer = actions[ti];
            if (localToRemote && transfer.localChecksum().isEmpty()) {
                transfer.setLocalChecksum(
                    FileUtil::calculateCheckSum(algorithm, transfer.localFullPath()));
            }
            const QString sum
                = localToRemote ? transfer.localChecksum() : transfer.remoteChecksum();
            if (!FileUtil::isCheckSumEmpty(sum)) {
                byContent.insert({ size, sum }, ti);
                withContent.insert(size);
            }
        }
    };

    // An object id tells where a local file came from, not what it holds now: the upload that
    // shares its id with a server delete is that server object only when the file, read now,
    // has the delete's remote checksum (a file written to since keeps the id of its row).
    const auto holdsServerContent = [&](const SyncAction& del, qsizetype ti) {
        const QString& remote = del.remoteChecksum();
        if (FileUtil::isCheckSumEmpty(remote))
            return false;
        group(keyOf(del), FileUtil::getCheckSumAlgorithm(remote));
        return actions.at(ti).localChecksum() == remote;
    };

    for (qsizetype w = 0; w < work.size(); ++w) {
        const qsizetype di = work.at(w);
        SyncAction& del = actions[di];
        ORB_LAZY_DEBUG() << "processing delete - objectId:" << del.objectId()
                         << "path:" << del.path() << "/" << del.name();
        const qint64 key = keyOf(del);
        if (!bySize.contains(key))
            continue;

        // Candidates are visited from the last transfer in list order to the first.
        QList<qsizetype> candidates;
        if (!del.objectId().isEmpty()) {
            qsizetype byId = -1;
            for (auto [it, end] = byObjectId.equal_range(del.objectId()); it != end; ++it) {
                const qsizetype ti = *it;
                if (ti > byId && keyOf(actions.at(ti)) == key && !used[size_t(ti)])
                    byId = ti;
            }
            if (byId >= 0 && !localToRemote && serverContentChanged(del, actions.at(byId))) {
                ORB_LAZY_DEBUG() << "objectId match with other content than stored - not a move";
            } else if (byId >= 0 && localToRemote && !holdsServerContent(del, byId)) {
                ORB_LAZY_DEBUG() << "objectId match with other content than the server's - "
                                    "not a move";
            } else if (byId >= 0) {
                ORB_LAZY_DEBUG() << "perfect match by objectId found - adding a single candidate, "
                                    "objectId:"
                                 << actions.at(byId).objectId();
                candidates = { byId };
            }
        }
        if (candidates.isEmpty()) {
            // Without a checksum on both sides nothing proves the contents equal.
            QString sum;
            if (localToRemote) {
                sum = del.remoteChecksum();
                if (!FileUtil::isCheckSumEmpty(sum))
                    group(key, FileUtil::getCheckSumAlgorithm(sum));
            } else {
                group(key, QString());
                if (withContent.contains(key) && del.localChecksum().isEmpty()) {
                    // The algorithm of the transfer met first.
                    QString algorithm;
                    qsizetype met = -1;
                    for (auto [it, end] = bySize.equal_range(key); it != end; ++it) {
                        const QString& remote = actions.at(*it).remoteChecksum();
                        if (*it > met && !FileUtil::isCheckSumEmpty(remote)) {
                            met = *it;
                            algorithm = FileUtil::getCheckSumAlgorithm(remote);
                        }
                    }
                    QString local
                        = known ? known->unchangedLocalChecksum(del, algorithm) : QString();
                    if (local.isEmpty())
                        local = FileUtil::calculateCheckSum(algorithm, del.localFullPath());
                    del.setLocalChecksum(local);
                }
                sum = del.localChecksum();
            }
            if (!FileUtil::isCheckSumEmpty(sum)) {
                for (auto [it, end] = byContent.equal_range({ key, sum }); it != end; ++it) {
                    if (!used[size_t(*it)])
                        candidates.append(*it);
                }
                std::sort(candidates.begin(), candidates.end(), std::greater<qsizetype>());
                for (qsizetype i = 0; i < candidates.size(); ++i)
                    ORB_LAZY_DEBUG() << "hash match found, adding a candidate";
            }
        }
        if (candidates.isEmpty())
            continue;

        qsizetype chosen = candidates.first();
        for (qsizetype c : std::as_const(candidates)) {
            if (actions.at(c).status() != SyncAction::STATUS_TO_BE_REMOVED) {
                chosen = c;
                break;
            }
        }
        int sameName = 0;
        for (qsizetype c : std::as_const(candidates)) {
            const SyncAction& cand = actions.at(c);
            const bool free = cand.status() != SyncAction::STATUS_TO_BE_REMOVED;
            ORB_LAZY_DEBUG() << "processing candidate:" << cand.actionName(false)
                             << "oid:" << cand.objectId() << "path:" << cand.path() << cand.name();
            if (sameObject(cand, del)) {
                ORB_LAZY_DEBUG() << "objectId match found!";
                chosen = c;
                sameName = cand.name() == del.name() ? 1 : 0;
                break;
            }
            if (cand.name() == del.name()) {
                ORB_LAZY_DEBUG() << "same name match found";
                if (sameName == 0) {
                    sameName = 1;
                    if (free) {
                        ORB_LAZY_DEBUG() << "first same name match";
                        chosen = c;
                    }
                } else {
                    ++sameName;
                    if (free) {
                        if (actions.at(chosen).name() != del.name()) {
                            ORB_LAZY_DEBUG()
                                << "first one was not a name match - replaced with current";
                            chosen = c;
                        } else if (otherPathIsBetter(
                                       actions.at(chosen).path(), cand.path(), del.path())) {
                            chosen = c;
                        }
                    }
                }
            } else if (sameName == 0) {
                if (actions.at(chosen).status() == SyncAction::STATUS_TO_BE_REMOVED && free)
                    chosen = c;
            }
        }
        SyncAction& transfer = actions[chosen];
        ORB_LAZY_DEBUG() << "same name matches:" << sameName;
        qInfo("Found moved/renamed file: operation=%s size=%lld", dir.word, qint64(key));
        ORB_LAZY_DEBUG() << "Found moved/renamed file: operation=" << dir.word << "size=" << key
                         << "new location:" << transfer.path() << "/" << transfer.name()
                         << "old location:" << del.path() << "/" << del.name();

        const bool idMatch = sameObject(transfer, del);
        if (sameName == 1 || idMatch) {
            used[size_t(chosen)] = true;
            const auto held = tentative.constFind(chosen);
            if (held != tentative.cend()) {
                const qsizetype ei = held.value();
                SyncAction& loser = actions[ei];
                ORB_LAZY_DEBUG() << "The candidate is already matched with: " << loser.fullPath()
                                 << ", reverting the match and adding back for a re-match";
                loser.setStatus(SyncAction::STATUS_TODO);
                work.append(ei);
                tentative.erase(held);
                // The move made from this very transfer goes, whatever object ids it carries;
                // the transfer is free again until this delete's move takes it.
                qsizetype& made = moveOf[size_t(chosen)];
                if (made >= 0) {
                    alive[made - first] = false;
                    made = -1;
                }
                transfer.setStatus(SyncAction::STATUS_TODO);
            }
        } else {
            const auto held = tentative.constFind(chosen);
            if (held != tentative.cend()) {
                ORB_LAZY_DEBUG() << "Candidate already used for:"
                                 << actions.at(held.value()).fullPath() << ", cannot match";
                continue;
            }
            tentative.insert(chosen, di);
        }
        ORB_LAZY_DEBUG() << "The last move action has" << sameName
                         << "candidate(s) with the same name, objectId match:" << idMatch;

        if (del.path() == transfer.path() || del.name() == transfer.name()) {
            SyncAction move = SyncAction::createMoveRenameAction(
                transfer, dir.moveType, key, del.objectId(), del.name(), del.path());
            move.setStatus(SyncAction::STATUS_TODO);
            if (sameName != 1)
                move.setAmbiguousMatch(true);
            moveOf[size_t(chosen)] = moves.size();
            moves.append(std::move(move));
            alive.append(true);
            del.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
            transfer.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
        } else {
            ORB_LAZY_DEBUG().nospace()
                << "Skipping MoveRename (move+rename not supported): old=" << del.path() << "/"
                << del.name() << " new=" << transfer.path() << "/" << transfer.name();
        }
    }
    if (alive.contains(false)) {
        qsizetype kept = first;
        for (qsizetype i = first; i < moves.size(); ++i) {
            if (!alive.at(i - first))
                continue;
            if (kept != i)
                moves[kept] = std::move(moves[i]);
            ++kept;
        }
        moves.erase(moves.begin() + kept, moves.end());
    }
    ORB_LAZY_DEBUG() << "MoveRenameImplementation::findFileMoves END";
}

template void MoveRenameImplementation::findFileMoves<MoveRenameImplementation::LocalToRemote>(
    QList<SyncAction>&, QList<SyncAction>&, const KnownContent*);
template void MoveRenameImplementation::findFileMoves<MoveRenameImplementation::RemoteToLocal>(
    QList<SyncAction>&, QList<SyncAction>&, const KnownContent*);

void MoveRenameImplementation::printAll() const
{
    _folderMoves.printAll();
}
