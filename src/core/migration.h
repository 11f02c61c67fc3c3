#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class OrbConfig;

// The start-up file migration: removes the log files of earlier generations and moves an old
// database file to the current location. All work is done in the constructor; failures are
// logged as warnings. An old database that cannot be moved stays where it is and is the
// database of this run (OrbConfig::useDbFileForThisRun): no database is made at the current
// place while an old one waits to be moved there. The one case that stops the start (ok() is
// false) is a log or journal at the new place that may or may not belong to the old database:
// opening either way could lose committed changes.
class Migration
{
public:
    explicit Migration(OrbConfig& config);

    // False when the start must not go on (logged as critical): see migrateFile.
    bool ok() const { return _ok; }

    enum class Outcome {
        Done, // moved, or nothing to move
        Kept, // the old file could not be moved: it stays where it is, whole
        CannotTell, // see migrateFile: nothing was changed, and nothing may open the database
    };

    // The database part of the start: each old file in turn (the earliest generation first)
    // to current, then the companions of no database at all that lie at current. Answers the
    // database file this start works on: current, an old one that could not be moved, or an
    // empty text when the start must not go on.
    static QString migrateDatabase(const QStringList& oldFiles, const QString& current);

    // Removes the old log file and its numbered companions (".1.log", ".2.log", ... and
    // ".1.fuse.log", ...) unless the old path is the current one.
    static void removeOldLogFiles(const QString& oldFile, const QString& currentFile);
    // Moves the old file with its companions ("-wal", "-shm", "-journal") to the new location;
    // when a file already exists there, the old one and its companions are deleted instead.
    // The destination folder is created (owner only) when it is missing.
    //
    // A move survives a kill or a power loss at any point: the companions are placed before
    // the database file, so a database at the destination has everything that belongs to it.
    // Within one file system each file is renamed; across file systems each is copied to a
    // temporary name beside its destination (TemporarySuffix), synced and renamed into place.
    // The old files are removed only once the destination folder is synced. A temporary copy
    // that a killed move left is removed by the next call, and the move starts over.
    //
    // Before anything else, the companions that an interrupted move placed at the destination
    // while no database is there yet are settled with the old file: the index ("-shm") is
    // removed (the first connection builds it again from its log); across file systems a
    // companion there is a copy (the old file keeps its own until it has moved, or has
    // checkpointed it since) and is removed; on one file system it was renamed there, so it is
    // the old file's own log or journal and is put back beside it. Where that cannot be told
    // (on one file system, the old place has one of the same name too, or the old file was
    // written after the companion left it: a run worked on it without its log), nothing is
    // changed and the answer is CannotTell.
    //
    // Kept when the old file was there and could not be moved: nothing of it is left at the
    // destination, and it stays in place, whole.
    static Outcome migrateFile(const QString& from, const QString& to);

    // Appended to a destination name for the copy that is being made across file systems.
    static const QString TemporarySuffix;

    // Tests: called at each step of a move with the step's name and the file or folder it
    // concerns: "copying" (a copy is written in part), "copied" (a copy is whole and synced),
    // "placed" (a file is at its destination name), "destination synced", "removed" (an old
    // file is gone) and "source synced"; in the settling of companions left at the
    // destination, "put back" (one is beside the old file again, named there) and "dropped"
    // (one is removed, named at the destination). An empty hook (the default) is never called.
    static void setStepHook(std::function<void(const char* step, const QString& path)> hook);

private:
    bool _ok = true;
};
