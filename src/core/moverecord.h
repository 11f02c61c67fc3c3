#pragma once

#include <QString>
#include <QtGlobal>

// What a start knows of what an earlier one did with the database of an old place: a record
// beside the old name (Suffix), made durable before the old name goes, says that its database
// went to the current place and names the file that the current place holds from then on, by
// its identity; a later start tells from it whether the backups beside the old name belong to
// a database that went there.
class MoveRecord
{
public:
    MoveRecord() = delete;

    // Appended to an old name for the record that its database went to the current place.
    static const QString Suffix;

    // Which file a name leads to (links followed): its device and inode, and its birth time
    // where the file system keeps one, so that a new file that took the inode of a removed one
    // is not taken for it.
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 bornSeconds = -1; // -1: the file system keeps no birth time
        quint32 bornNanoseconds = 0;

        bool operator==(const Identity& other) const;
    };
    // The identity of the file that path leads to: 0, or the errno.
    static int identityOf(const QString& path, Identity& identity);

    // Records beside the old name old that its database went to the current place (what:
    // "moved" or "deleted"), where the file at is what the current place holds from then on;
    // durable (the record and its folder synced) before the caller lets the old name go. 0, or
    // the errno, and no record on failure.
    static int write(const QString& old, const char* what, const QString& at);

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
    static void forget(const QString& old);
};
