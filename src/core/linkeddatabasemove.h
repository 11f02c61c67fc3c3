#pragma once

#include "core/databasemove.h"

#include <QString>

// The move of an old database whose name is a link (a person keeps the database elsewhere and
// linked it there): its database is the file the link leads to, with the companions beside
// that file, not beside the link.
class LinkedDatabaseMove
{
public:
    LinkedDatabaseMove() = delete;

    // The file that the link from leads to stays where the person put it, with its companions:
    // a link to it is placed at the new name `to`, then the old link is removed, once a record
    // beside it is durable (DatabaseMove::record). The old link is removed only once the new
    // name leads to the same file. A link whose file cannot be reached (missing, as on a disk
    // that is not mounted, or in a folder the service may not read) stops the start while the
    // new place holds no database (Unreachable, logged as critical), and nothing changes.
    // Where the new place holds a database and the link leads to another file or to none, the
    // two are two databases: the new place's is used, nothing is changed or removed, with a
    // warning (Done). A link to something else than a file (a folder, a loop of links) is left
    // as it is with a warning, and nothing is moved (Done). The link placed at `to` is in placed
    // once the old link has gone.
    static DatabaseMove::Result move(const QString& from, const QString& to);

    // Resolves a link to the file it leads to, in target: 0, or the errno of the resolution.
    static int resolveLink(const QString& link, QString& target);
    // A link to a database whose file cannot be reached, read or written stops the start
    // (logged as critical by origin, "Class::method"); then says what the next start does once
    // it can.
    static void reportUnreachable(
        const char* origin, const QString& link, int error, const char* then);
    // What a start that stops at such a link says of it (which: "old" or "current").
    static QString unreachableReason(const char* which, const QString& link);
};
