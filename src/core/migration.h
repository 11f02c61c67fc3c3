#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class OrbConfig;

// The start-up file migration: removes the log files of earlier generations and moves an old
// database file to the current location. All work is done in the constructor; failures are
// logged as warnings. An old database that cannot be moved stays where it is and is the
// database of this run (OrbConfig::useDbFileForThisRun): no database is made at the current
// place while an old one waits to be moved there. The cases that stop the start (ok() is
// false) are a log or journal at the new place that may or may not belong to the old database,
// a failed move whose files could not all be put back (opening either way could lose committed
// changes), an old link whose file cannot be reached while the new place holds no database (a
// database made there would be taken for the moved one), and a current place that cannot be
// reached, read or written (a database made or moved there would hide it, and an old one
// would be deleted as a duplicate of one that cannot be opened).
class Migration
{
public:
    explicit Migration(OrbConfig& config);

    // False when the start must not go on (logged as critical): see migrateFile.
    bool ok() const { return _ok; }
    // When the start must not go on: what stopped it, for the start's own line ("cannot tell
    // which files belong to the database", ...).
    const QString& stopReason() const { return _stopReason; }

    enum class Outcome {
        Done, // moved, or nothing to move
        Deleted, // the destination held a database already: the old file was deleted
        Kept, // the old file could not be moved: it stays where it is, whole
        CannotTell, // see migrateFile: nothing was changed, and nothing may open the database
        Split, // a failed move could not be undone: nothing may open the database
        Unreachable, // an old link leads to a file that cannot be reached, and the current
                     // place holds no database: nothing may make one there
    };

    // The database part of the start: each old file in turn (the earliest generation first)
    // to current, then the companions of no database at all that lie at current; nothing when
    // current cannot be reached, read or written (a link whose file is missing, a file the
    // service may not open). Answers the database file this start works on: current, an old
    // one that could not be moved, or an empty text when the start must not go on, with what
    // stopped it in stopReason when given.
    //
    // The companions of no database that the start can tell to hold nothing (an index, an empty
    // file) are removed; any other (a log or journal of a database that was moved away by hand)
    // is set aside under a name of its own (SetAsideSuffix, numbered when taken), with a
    // warning, for the person to decide.
    static QString migrateDatabase(
        const QStringList& oldFiles, const QString& current, QString* stopReason = nullptr);

    // Removes the old log file and its numbered companions (".1.log", ".2.log", ... and
    // ".1.fuse.log", ...) unless the old path is the current one.
    static void removeOldLogFiles(const QString& oldFile, const QString& currentFile);
    // Moves the old file with its companions ("-wal", "-shm", "-journal") to the new location;
    // when a file already exists there, the old one and its companions are deleted instead
    // (Deleted). The destination folder is created (owner only) when it is missing.
    //
    // A move survives a kill or a power loss at any point: the companions are placed before
    // the database file, so a database at the destination has everything that belongs to it.
    // Within one file system each file is renamed; where a rename answers EXDEV (two file
    // systems, or two mounts of one) each is copied to a temporary name beside its destination
    // (TemporarySuffix), synced and renamed into place. The old files are removed only once
    // the destination folder is synced. A temporary copy that a killed move left is removed by
    // the next call, and the move starts over. A move that fails is undone, each step checked:
    // where a file cannot be put back (or a copy placed at the destination cannot be removed)
    // the database's files lie at two places, and the answer is Split (logged as critical).
    //
    // Before anything else, the companions that an interrupted move placed at the destination
    // while no database is there yet are settled with the old file: the index ("-shm") is
    // removed (the first connection builds it again from its log); one that holds the same
    // bytes as its namesake at the old place is a copy, and so is one across file systems
    // (the old file keeps its own until it has moved, or has checkpointed it since): it is
    // removed; on one file system a companion that the old place lacks was renamed there, so
    // it is the old file's own log or journal and is put back beside it. Where that cannot be
    // told (the old place has another one of the same name, or the old file was written after
    // the companion left it: a run worked on it without its log), nothing is changed and the
    // answer is CannotTell.
    //
    // An old name that is a link leads to the database: the file it resolves to, with the
    // companions beside that file. It stays there: a link to it is placed at the new name,
    // then the old link is removed. The old link is removed only once the new name leads to
    // the same file. A link whose file cannot be reached (missing, as on a disk that is not
    // mounted, or in a folder the service may not read) stops the start while the new place
    // holds no database (Unreachable, logged as critical), and nothing changes. Where the new
    // place holds a database and the link leads to another file or to none, the two are two
    // databases: the new place's is used, nothing is changed or removed, with a warning (Done).
    // A link to something else than a file (a folder, a loop of links) is left as it is with a
    // warning, and nothing is moved (Done).
    //
    // Kept when the old file was there and could not be moved: nothing of it is left at the
    // destination, and it stays in place, whole.
    //
    // Before the old name goes (moved, or deleted as a duplicate), a record beside it says so
    // (RecordSuffix), made durable first: it names the file that the current place holds from
    // then on, so that a later start can tell that the backups beside the old name belong to a
    // database that went there (see wentTo).
    //
    // why, when given, says what made a move fail (Kept): the reason and the path in the way.
    static Outcome migrateFile(const QString& from, const QString& to, QString* why = nullptr);

    // What became of the database of an old name, as its record tells.
    enum class Went {
        Nowhere, // not recorded, or no longer so: the old name's backups belong to no database
                 // that is known to be at the current place
        Moved, // moved to the current place, which still holds it
        Deleted, // deleted as a duplicate of the database that the current place still holds
    };
    // Whether the database of the old name old went to current at a start of the service: old
    // is gone, its record says it went there, and current holds the very file the record
    // names. why, when given, says otherwise why not (for the log).
    static Went wentTo(const QString& old, const QString& current, QString* why = nullptr);
    // Removes the record of old, once what it served is done.
    static void forgetRecordOf(const QString& old);

    // Appended to a destination name for the copy that is being made across file systems.
    static const QString TemporarySuffix;
    // Appended to an old name for the record that its database went to the current place.
    static const QString RecordSuffix;
    // Appended to a companion of no database that is set aside.
    static const QString SetAsideSuffix;

    // Tests: called at each step of a move with the step's name and the file or folder it
    // concerns: "copying" (a copy is written in part), "copied" (a copy is whole and synced),
    // "placed" (a file is at its destination name), "destination synced", "recorded" (the
    // record beside the old name is durable), "removed" (an old file is gone) and "source
    // synced"; in the settling of companions left at the
    // destination, "put back" (one is beside the old file again, named there) and "dropped"
    // (one is removed, named at the destination). An empty hook (the default) is never called.
    static void setStepHook(std::function<void(const char* step, const QString& path)> hook);

private:
    bool _ok = true;
    QString _stopReason;
};
