#pragma once

#include "core/databasemove.h"

#include <QString>
#include <QStringList>

class OrbConfig;

// The start-up file migration: removes the log files of earlier generations and moves an old
// database file to the current location. All work is done in the constructor; failures are
// logged as warnings. An old database that cannot be moved stays where it is and is the
// database of this run (OrbConfig::useDbFileForThisRun): no database is made at the current
// place while an old one waits to be moved there. An old database beside a database at the
// current place that no start of the service copied there is a second database: it stays, with
// a warning at each start. The cases that stop the start (ok() is false) are a log or journal
// at the new place that may or may not belong to the old database, a failed move whose files
// could not all be put back (opening either way could lose committed changes), an old link
// whose file cannot be reached while the new place holds no database (a database made there
// would be taken for the moved one), and a current place that cannot be reached, read or
// written, or whose folder the service may not write (a database made or moved there would
// hide it, and the run could not work on it), and a log set aside while the database was away
// that may still go back into it (a run would write the database, and the log would then
// damage it).
//
// This class holds the order of the start's steps; the move of one database as a unit is
// DatabaseMove's, what a start knows of an earlier one is MoveRecord's, and the rule for what
// a start removes is StartupRemoval's.
class Migration
{
public:
    explicit Migration(OrbConfig& config);

    // False when the start must not go on (logged as critical): see migrateFile.
    bool ok() const { return _ok; }
    // When the start must not go on: what stopped it, for the start's own line ("cannot tell
    // which files belong to the database", ...).
    const QString& stopReason() const { return _stopReason; }

    using Outcome = DatabaseMove::Outcome;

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
    // Moves the old file with its companions ("-wal", "-shm", "-journal") to the new location
    // as one unit (DatabaseMove::move; a link: LinkedDatabaseMove::move); when a file already
    // exists there, the old one and its companions go only where a start of the service copied
    // them there (Finished), and stay as a second database otherwise
    // (DatabaseMove::finishBesideADatabase). Before the
    // old file is moved, the companions that an interrupted move left at the destination are
    // settled with it (DatabaseMove::settleLeftCompanions: CannotTell where that cannot be
    // told). Kept when the old file was there and could not be moved: nothing of it is left at
    // the destination, and it stays in place, whole; why, when given, then says what made the
    // move fail: the reason and the path in the way.
    static Outcome migrateFile(const QString& from, const QString& to, QString* why = nullptr);

    // Appended to a companion of no database that is set aside.
    static const QString SetAsideSuffix;

private:
    bool _ok = true;
    QString _stopReason;
};
