#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// What a start knows of what an earlier one did with the database of an old place: a record
// beside the old name (Suffix), made durable before the old name goes, says that its database
// went to the current place and names the file that the current place holds from then on, by
// its identity; for a move that copies (across file systems), it also names each old file that
// was copied, by its identity, size and modification time, so that a later start can tell that
// an old file left behind is the very file that was copied, unchanged since. A later start
// tells from it whether the backups beside the old name belong to a database that went there
// (wentTo), and whether an old file beside the copy may go (showsSource).
//
// An identity is shown only where the file system keeps birth times (a removed file's inode
// comes back for a new file), or for a record that this very start made (nothing of it can
// have been replaced since).
class MoveRecord
{
public:
    MoveRecord() = delete;

    // Appended to an old name for the record that its database went to the current place.
    static const QString Suffix;

    // Which file a name leads to (links followed): its device and inode, and its birth time
    // where the file system keeps one.
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 bornSeconds = -1; // -1: the file system keeps no birth time
        quint32 bornNanoseconds = 0;
    };
    // The identity of the file that path leads to: 0, or the errno.
    static int identityOf(const QString& path, Identity& identity);

    // An old file that a move copied: its name (the old name, or it with a companion's suffix),
    // its identity, size and modification time when it was copied.
    struct Source
    {
        QString name;
        Identity identity;
        qint64 size = -1;
        qint64 modifiedSeconds = 0;
        quint32 modifiedNanoseconds = 0;
    };
    // The source that the file at path is now: 0, or the errno.
    static int sourceOf(const QString& path, Source& source);

    // Records beside the old name old that its database goes to the current place, where the
    // file at is what the current place holds from then on, and which old files were copied
    // there (none where the move renames them); durable (the record and its folder synced)
    // before the caller lets anything of the old name go. 0, or the errno, and no record on
    // failure.
    static int write(const QString& old, const QString& at, const QList<Source>& copied = {});

    // What became of the database of an old name, as its record tells.
    enum class Went {
        Nowhere, // not recorded, or no longer so: the old name's backups belong to no database
                 // that is known to be at the current place
        Moved, // moved to the current place, which still holds it
    };
    // Whether the database of the old name old went to current at a start of the service: old
    // is gone, its record says it moved there, and current is shown to be the very file the
    // record names. why, when given, says otherwise why not (for the log).
    static Went wentTo(const QString& old, const QString& current, QString* why = nullptr);

    // Whether file (old, or one of its companions) is shown to be an old file that a start of
    // the service copied to current: the record beside old names it, it is the very file that
    // was copied, unchanged since, and current is shown to be the copy. why, when given, says
    // otherwise why not (for the log).
    static bool showsSource(
        const QString& old, const QString& file, const QString& current, QString* why = nullptr);

    // Removes the record of old, once what it served is done.
    static void forget(const QString& old);
};
