#pragma once

#include "core/moverecord.h"

#include <QString>

// The one rule for what a start removes of the files of a database: a database file, a
// companion ("-wal", "-shm", "-journal"), a backup or a temporary copy of one goes only where
// the start can show that it is a copy that a start of the service made or moved (or a
// companion that holds nothing); every other file that a step would remove stays, and the step
// says why. Every such removal at the start goes through remove(), which checks the proof it is
// given at the moment of the removal.
class StartupRemoval
{
public:
    StartupRemoval() = delete;

    // What shows that a file may go.
    class Proof
    {
    public:
        // A temporary file of the service's own, which the caller matched by its whole name (a
        // copy that a move was making, a snapshot that a backup was making): a plain file.
        static Proof ownTemporary();
        // A file that this start made itself and now takes back (a copy it placed): the file of
        // that identity.
        static Proof madeByThisStart(const MoveRecord::Identity& made);
        // An old file of the database of the old name old (old itself, or a companion beside
        // it) that a start of the service copied to current: the record beside old shows it to
        // be the very file that was copied, unchanged since, and current to be the copy
        // (MoveRecord::showsSource).
        static Proof copiedTo(const QString& old, const QString& current);
        // A copy of other: a plain file that holds the same bytes as other, which stays.
        static Proof sameBytesAs(const QString& other);
        // A companion that holds nothing: an index ("-shm", which its log builds again), or an
        // empty file.
        static Proof holdsNothing();
        // A link that leads to the file that other leads to: nothing is lost with it.
        static Proof leadsWhere(const QString& other);
        // A backup beside the old name old of a database that a start of the service moved to
        // current, which still holds it (MoveRecord::wentTo).
        static Proof backupOfMoved(const QString& old, const QString& current);

    private:
        enum class Kind {
            OwnTemporary,
            MadeByThisStart,
            CopiedTo,
            SameBytesAs,
            HoldsNothing,
            LeadsWhere,
            BackupOfMoved
        };
        explicit Proof(Kind kind)
            : kind(kind)
        { }
        Kind kind;
        QString old;
        QString other;
        MoveRecord::Identity identity;
        friend class StartupRemoval;
    };

    // Whether proof shows path to be a file that may go; why, when given, says otherwise why
    // not.
    static bool shows(const QString& path, const Proof& proof, QString* why = nullptr);
    // Removes path when proof shows it may go: true once it is gone. Otherwise it stays, and
    // why, when given, says why (what the proof lacks, or the errno text of the removal).
    static bool remove(const QString& path, const Proof& proof, QString* why = nullptr);
};
