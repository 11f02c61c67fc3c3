#pragma once

#include "core/moverecord.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The move of one database of an old place to the current place, as a unit: the database file
// with its companions ("-wal", "-shm", "-journal"), which hold its committed changes or a
// half-made one. A move survives a kill or a power loss at any point, and what an interrupted
// one left is finished or undone by the next start before anything opens the database.
//
// The companions are placed before the database file, so a database at the destination has
// everything that belongs to it. Within one file system each file is renamed; where a rename
// answers EXDEV (two file systems, or two mounts of one) each is copied to a temporary name
// beside its destination (TemporarySuffix), synced and renamed into place. The old files are
// removed only once the destination folder is synced. A temporary copy that a killed move left
// is removed by the next start (removeUnfinishedCopies), and the move starts over. A move that
// fails is undone, each step checked: where a file cannot be put back (or a copy placed at the
// destination cannot be removed) the database's files lie at two places, and the answer is
// Split (logged as critical).
//
// Before anything of the old name goes, a record beside it says so (MoveRecord), made durable
// first; a move whose record cannot be made durable is not made. What a move removes, it removes
// through StartupRemoval, which checks that each file is one that a start of the service made or
// moved.
class DatabaseMove
{
public:
    DatabaseMove() = delete;

    enum class Outcome {
        Done, // moved, or nothing to move
        Finished, // the destination holds the copy that a start made of the old file: the old
                  // files that start left were removed, or are left for a later start to remove
        Kept, // the old file could not be moved: it stays where it is, whole
        CannotTell, // see settleLeftCompanions: nothing was changed, and nothing may open the
                    // database
        Split, // a failed move could not be undone: nothing may open the database
        Unreachable, // an old link leads to a file that cannot be reached, and the current
                     // place holds no database: nothing may make one there
    };

    // What a move did: its outcome; the destinations placed when it was made; where a move that
    // failed stopped (Kept), and why (the reason and the path in the way).
    struct Result
    {
        Outcome outcome = Outcome::Done;
        QStringList placed;
        QString stoppedAt;
        QString why;
    };

    // Appended to a destination name for the copy that is being made across file systems.
    static const QString TemporarySuffix;

    // The names of the companions of a database file, whether they exist or not.
    static QStringList companionNames(const QString& file);
    // The companions that lie at to (plain files).
    static QStringList companionsAt(const QString& to);

    // Removes the copies that a killed move to `to` left behind (by their whole names): the old
    // files are still in place, and the move starts over.
    static void removeUnfinishedCopies(const QString& to);

    // Settles the companions that an interrupted move placed at `to` while no database is there
    // yet with the old file from, before anything opens or moves it: the index ("-shm") is
    // removed (the first connection builds it again from its log); one that holds the same
    // bytes as its namesake at the old place is a copy (a move that copies keeps the old file's
    // own until it has moved): it is removed. One that the old place lacks is no copy, but the
    // old file's own log or journal, away from it (renamed there by a move on one file system,
    // or the database file moved back without it): on one file system it is put back beside
    // the old file; where it cannot be renamed there (two file systems) it stays, and the move
    // brings the database in beside it. Where that cannot be told (the old place has another
    // one of the same name, or the old file was written after the companion left it: a run
    // worked on it without its log), nothing is changed and the answer is false (logged as
    // critical: CannotTell).
    static bool settleLeftCompanions(const QString& from, const QString& to);

    // Moves the plain old file from with its companions to `to`, whose folder is created (owner
    // only) when it is missing: Done with the destinations placed, Kept (nothing of it at the
    // destination, and it stays in place, whole), or Split.
    static Result move(const QString& from, const QString& to);

    // The plain old file from beside a database that `to` holds. Where a start of the service
    // copied it there and was cut off before it removed the old files, each old file left is
    // shown to be the very file it copied, unchanged since, and `to` the copy (MoveRecord): once
    // the copy is durable, they go (Finished). Anything else is a second database: nothing is
    // changed or removed, and a warning names both, says which one the service uses and what the
    // person can do (Done).
    static Result finishBesideADatabase(const QString& from, const QString& to);

    // Whether the service may read and write the file that path leads to: 0, or the errno.
    static int accessError(const QString& path);

    // The steps of a move that LinkedDatabaseMove shares. Creates a missing folder, owner only,
    // and makes every level it created durable.
    static void createFolder(const QString& folder);
    // Syncs a folder: 0, or the errno (logged).
    static int syncFolder(const QString& folder);
    // Records beside the old name from that its database goes to the current place, where the
    // file at is what the current place holds from then on, and which old files were copied
    // there (MoveRecord::write), before anything of the old name goes: 0, or the errno, and
    // then the move is not to be made (logged).
    static int record(
        const QString& from, const QString& at, const QList<MoveRecord::Source>& copied = {});
    // Why a move failed, for the line that says the database stays: the path in the way and
    // the reason.
    static QString keptBecause(const QString& path, int error);
    // Calls the hook of the tests (setStepHook) at a step.
    static void step(const char* name, const QString& path);

    // Tests: called at each step of a move with the step's name and the file or folder it
    // concerns: "copying" (a copy is written in part), "copied" (a copy is whole and synced),
    // "placed" (a file is at its destination name), "destination synced", "recorded" (the
    // record beside the old name is durable), "removed" (an old file is gone) and "source
    // synced"; in the settling of companions left at the destination, "put back" (one is
    // beside the old file again, named there) and "dropped" (one is removed, named at the
    // destination). An empty hook (the default) is never called.
    static void setStepHook(std::function<void(const char* step, const QString& path)> hook);
};
