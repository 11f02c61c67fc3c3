#include "sync/moverenameimplementation.h"

#include "core/fileutil.h"
#include "model/syncstate.h"

#include <QDebug>
#include <QHash>
#include <QSet>

#include <algorithm>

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

int MoveRenameImplementation::processFileMoves(QList<SyncAction>& actions, const SyncState* last)
{
    _last = last;
    QList<SyncAction> moves;
    findFileMoves<LocalToRemote>(moves, actions);
    const qsizetype local = moves.size();
    qInfo().nospace() << "Found " << local << " file(s) moved/renamed locally";
    findFileMoves<RemoteToLocal>(moves, actions);
    qInfo().nospace() << "Found " << moves.size() - local << " file(s) moved/renamed on the server";
    if (moves.isEmpty())
        return 0;
    actions.removeIf(
        [](const SyncAction& a) { return a.status() == SyncAction::STATUS_TO_BE_REMOVED; });
    actions.append(moves);
    return int(moves.size());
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
            qDebug() << "path matching: better cadidate (last)";
        return better;
    }
    qsizetype c = chosen.size() - 1;
    qsizetype k = other.size() - 1;
    qsizetype p = old.size() - 1;
    for (;;) {
        const bool chosenEqual = chosen.at(c) == old.at(p);
        const bool otherEqual = other.at(k) == old.at(p);
        if (!chosenEqual && otherEqual) {
            qDebug() << "path matching: better cadidate";
            return true;
        }
        if (chosenEqual && !otherEqual) {
            qDebug() << "path matching: worse cadidate";
            return false;
        }
        if (c == 0 || k == 0 || p == 0)
            break;
        --c;
        --k;
        --p;
    }
    if (c == 0 && k > 0 && p > 0 && other.at(k - 1) == old.at(p - 1)) {
        qDebug() << "path matching: better cadidate (last)";
        return true;
    }
    return false;
}

template <MoveRenameImplementation::MoveDirection D>
void MoveRenameImplementation::findFileMoves(QList<SyncAction>& moves, QList<SyncAction>& actions)
{
    constexpr Direction dir = direction<D>();
    constexpr bool localToRemote = D == LocalToRemote;
    qDebug() << "MoveRenameImplementation::findFileMoves START";

    // Indices into actions. A failed action (for example an upload into a folder the plan
    // deletes) keeps its failure: it is not paired. A delete meets only the transfers of its
    // size, and among those (grouped by checksum when the size is first asked for) only the
    // ones whose content matches, so the work does not grow with the number of deletes times
    // the number of transfers of one size.
    struct Bucket
    {
        QList<qsizetype> transfers; // in list order
        bool grouped = false;
        QHash<QString, QList<qsizetype>> byChecksum; // most recently inserted first
    };
    QList<qsizetype> work;
    QHash<qint64, Bucket> bySize;
    QHash<QString, QList<qsizetype>> byObjectId; // in list order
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
            qDebug() << "found delete action:" << a.actionName(false) << "old:" << a.oldPath()
                     << "oldName:" << a.oldName() << "new:" << a.path() << " " << a.name();
        } else if (a.actionType() == dir.transferType) {
            // A transfer that replaces a file on the side it writes (that side's record, and so
            // its time, is present) is no move target: a move never removes the file at its
            // target, so such a pairing could never be carried out.
            if (localToRemote ? a.remoteMtime().isValid() : a.localMtime().isValid())
                continue;
            bySize[keyOf(a)].transfers.append(i);
            if (!a.objectId().isEmpty())
                byObjectId[a.objectId()].append(i);
            qDebug() << "found transfer action:" << a.actionName(false) << ": old:" << a.oldPath()
                     << "oldName:" << a.oldName() << "new:" << a.path() << " " << a.name();
        }
    }
    if (work.isEmpty() || bySize.isEmpty()) {
        qDebug() << "MoveRenameImplementation::findFileMoves END";
        return;
    }
    std::stable_partition(work.begin(), work.end(), [&](qsizetype i) {
        const QString& id = actions.at(i).objectId();
        return !id.isEmpty() && byObjectId.contains(id);
    });

    QSet<QString> usedPaths;
    QHash<qsizetype, qsizetype> tentative; // transfer -> delete
    QHash<qsizetype, qsizetype> moveOf; // transfer -> index in created
    QList<SyncAction> created;
    QList<bool> alive;
    const auto used = [&](qsizetype ti) { return usedPaths.contains(actions.at(ti).fullPath()); };

    // The transfers of a size by content: the checksum of their local side (computed now where
    // missing, with the algorithm of the remote side asking) or of their remote side.
    const auto group = [&](Bucket& bucket, const QString& algorithm) {
        if (bucket.grouped)
            return;
        bucket.grouped = true;
        for (qsizetype t = bucket.transfers.size() - 1; t >= 0; --t) {
            const qsizetype ti = bucket.transfers.at(t);
            SyncAction& transfer = actions[ti];
            if (localToRemote && transfer.localChecksum().isEmpty()) {
                transfer.setLocalChecksum(
                    FileUtil::calculateCheckSum(algorithm, transfer.localFullPath()));
            }
            const QString sum
                = localToRemote ? transfer.localChecksum() : transfer.remoteChecksum();
            if (!FileUtil::isCheckSumEmpty(sum))
                bucket.byChecksum[sum].append(ti);
        }
    };

    for (qsizetype w = 0; w < work.size(); ++w) {
        const qsizetype di = work.at(w);
        SyncAction& del = actions[di];
        qDebug() << "processing delete - objectId:" << del.objectId() << "path:" << del.path()
                 << "/" << del.name();
        const qint64 key = keyOf(del);
        const auto bucketAt = bySize.find(key);
        if (bucketAt == bySize.end())
            continue;
        Bucket& bucket = bucketAt.value();

        QList<qsizetype> candidates;
        if (!del.objectId().isEmpty()) {
            const auto ids = byObjectId.constFind(del.objectId());
            if (ids != byObjectId.cend()) {
                for (qsizetype t = ids->size() - 1; t >= 0; --t) {
                    const qsizetype ti = ids->at(t);
                    if (keyOf(actions.at(ti)) != key || used(ti))
                        continue;
                    if (!localToRemote && serverContentChanged(del, actions.at(ti))) {
                        qDebug() << "objectId match with other content than stored - not a move";
                        break;
                    }
                    qDebug() << "perfect match by objectId found - adding a single candidate, "
                                "objectId:"
                             << actions.at(ti).objectId();
                    candidates = { ti };
                    break;
                }
            }
        }
        if (candidates.isEmpty()) {
            // Without a checksum on both sides nothing proves the contents equal.
            QString sum;
            if (localToRemote) {
                sum = del.remoteChecksum();
                if (!FileUtil::isCheckSumEmpty(sum))
                    group(bucket, FileUtil::getCheckSumAlgorithm(sum));
            } else {
                group(bucket, QString());
                if (!bucket.byChecksum.isEmpty() && del.localChecksum().isEmpty()) {
                    // The algorithm of the transfer met first.
                    QString algorithm;
                    for (qsizetype t = bucket.transfers.size() - 1; t >= 0; --t) {
                        const QString remote = actions.at(bucket.transfers.at(t)).remoteChecksum();
                        if (!FileUtil::isCheckSumEmpty(remote)) {
                            algorithm = FileUtil::getCheckSumAlgorithm(remote);
                            break;
                        }
                    }
                    del.setLocalChecksum(
                        FileUtil::calculateCheckSum(algorithm, del.localFullPath()));
                }
                sum = del.localChecksum();
            }
            if (!FileUtil::isCheckSumEmpty(sum)) {
                const auto matching = bucket.byChecksum.constFind(sum);
                if (matching != bucket.byChecksum.cend()) {
                    for (qsizetype ti : *matching) {
                        if (used(ti))
                            continue;
                        qDebug() << "hash match found, adding a candidate";
                        candidates.append(ti);
                    }
                }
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
            qDebug() << "processing candidate:" << cand.actionName(false)
                     << "oid:" << cand.objectId() << "path:" << cand.path() << cand.name();
            if (sameObject(cand, del)) {
                qDebug() << "objectId match found!";
                chosen = c;
                sameName = cand.name() == del.name() ? 1 : 0;
                break;
            }
            if (cand.name() == del.name()) {
                qDebug() << "same name match found";
                if (sameName == 0) {
                    sameName = 1;
                    if (free) {
                        qDebug() << "first same name match";
                        chosen = c;
                    }
                } else {
                    ++sameName;
                    if (free) {
                        if (actions.at(chosen).name() != del.name()) {
                            qDebug() << "first one was not a name match - replaced with current";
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
        qDebug() << "same name matches:" << sameName;
        qInfo().nospace() << "Found moved/renamed file: operation=" << dir.word << " size=" << key;
        qDebug() << "Found moved/renamed file: operation=" << dir.word << "size=" << key
                 << "new location:" << transfer.path() << "/" << transfer.name()
                 << "old location:" << del.path() << "/" << del.name();

        const bool idMatch = sameObject(transfer, del);
        if (sameName == 1 || idMatch) {
            usedPaths.insert(transfer.fullPath());
            const auto held = tentative.constFind(chosen);
            if (held != tentative.cend()) {
                const qsizetype ei = held.value();
                SyncAction& loser = actions[ei];
                qDebug() << "The candidate is already matched with: " << loser.fullPath()
                         << ", reverting the match and adding back for a re-match";
                loser.setStatus(SyncAction::STATUS_TODO);
                work.append(ei);
                tentative.erase(held);
                // The move made from this very transfer goes, whatever object ids it carries;
                // the transfer is free again until this delete's move takes it.
                const auto made = moveOf.constFind(chosen);
                if (made != moveOf.cend()) {
                    alive[made.value()] = false;
                    moveOf.erase(made);
                }
                transfer.setStatus(SyncAction::STATUS_TODO);
            }
        } else {
            const auto held = tentative.constFind(chosen);
            if (held != tentative.cend()) {
                qDebug() << "Candidate already used for:" << actions.at(held.value()).fullPath()
                         << ", cannot match";
                continue;
            }
            tentative.insert(chosen, di);
        }
        qDebug() << "The last move action has" << sameName
                 << "candidate(s) with the same name, objectId match:" << idMatch;

        if (del.path() == transfer.path() || del.name() == transfer.name()) {
            SyncAction move = SyncAction::createMoveRenameAction(
                transfer, dir.moveType, key, del.objectId(), del.name(), del.path());
            move.setStatus(SyncAction::STATUS_TODO);
            if (sameName != 1)
                move.setAmbiguousMatch(true);
            moveOf.insert(chosen, created.size());
            created.append(std::move(move));
            alive.append(true);
            del.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
            transfer.setStatus(SyncAction::STATUS_TO_BE_REMOVED);
        } else {
            qDebug().nospace() << "Skipping MoveRename (move+rename not supported): old="
                               << del.path() << "/" << del.name() << " new=" << transfer.path()
                               << "/" << transfer.name();
        }
    }
    for (qsizetype i = 0; i < created.size(); ++i) {
        if (alive.at(i))
            moves.append(std::move(created[i]));
    }
    qDebug() << "MoveRenameImplementation::findFileMoves END";
}

template void MoveRenameImplementation::findFileMoves<MoveRenameImplementation::LocalToRemote>(
    QList<SyncAction>&, QList<SyncAction>&);
template void MoveRenameImplementation::findFileMoves<MoveRenameImplementation::RemoteToLocal>(
    QList<SyncAction>&, QList<SyncAction>&);
