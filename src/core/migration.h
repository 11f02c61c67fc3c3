#pragma once

#include <QString>

#include <functional>

class OrbConfig;

// The start-up file migration: removes the log files of earlier generations and moves an old
// database file to the current location. All work is done in the constructor; failures are
// logged as warnings and never stop the start-up. An old database that cannot be moved stays
// where it is and is the database of this run (OrbConfig::useDbFileForThisRun): no database is
// made at the current place while an old one waits to be moved there.
class Migration
{
public:
    explicit Migration(OrbConfig& config);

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
    // False when the old file was there and could not be moved: nothing of it is left at the
    // destination, and it stays in place.
    static bool migrateFile(const QString& from, const QString& to);

    // Appended to a destination name for the copy that is being made across file systems.
    static const QString TemporarySuffix;

    // Tests: called at each step of a move with the step's name and the file or folder it
    // concerns: "copying" (a copy is written in part), "copied" (a copy is whole and synced),
    // "placed" (a file is at its destination name), "destination synced", "removed" (an old
    // file is gone) and "source synced". An empty hook (the default) is never called.
    static void setStepHook(std::function<void(const char* step, const QString& path)> hook);
};
