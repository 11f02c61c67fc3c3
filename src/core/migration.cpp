#include "core/migration.h"

#include "core/databasemove.h"
#include "core/filestamp.h"
#include "core/fileutil.h"
#include "core/linkeddatabasemove.h"
#include "core/moverecord.h"
#include "core/orbconfig.h"
#include "core/startupremoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString Migration::SetAsideSuffix = QStringLiteral(".of-no-database");

namespace {

QByteArray local(const QString& path)
{
    return path.toLocal8Bit();
}

// Moves a companion of no database aside, to a name that says so and that nothing else has
// (numbered when taken); a failure is logged, and the companion stays.
void setAside(const QString& companion)
{
    for (int n = 1; n < 1000; ++n) {
        const QString aside = companion + Migration::SetAsideSuffix
            + (n > 1 ? QLatin1Char('.') + QString::number(n) : QString());
        const int error = FileUtil::renameNoReplace(companion, aside);
        if (error == EEXIST)
            continue;
        if (error != 0) {
            qWarning("Migration::migrateDatabase: cannot set %s aside as %s: %s",
                local(companion).constData(), local(aside).constData(), std::strerror(error));
            return;
        }
        const QString database = companion.left(companion.lastIndexOf(QLatin1Char('-')));
        qWarning("Migration::migrateDatabase: %s, a log or journal with no database beside it, "
                 "is set aside as %s: it may hold committed changes of a database %s that the "
                 "service does not see without it. To put them back, stop the service, put that "
                 "database at %s again and rename %s to %s; the service does not use it "
                 "meanwhile, and leaves it for you to keep or remove",
            local(companion).constData(), local(aside).constData(), local(database).constData(),
            local(database).constData(), local(aside).constData(), local(companion).constData());
        return;
    }
    qWarning("Migration::migrateDatabase: cannot set %s aside: every name for it is taken",
        local(companion).constData());
}

// The modification time of the file that path leads to, in nanoseconds; false when there is none.
bool modifiedAt(const QString& path, qint64& ns)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    ns = FileStamp::of(info).mtimeNs;
    return true;
}

// The logs and journals set aside beside the database file database while it was away (see
// setAside), which may hold committed changes of it. A log can still go back into the database
// only while nothing has written it since the log was written: the database has no log of its
// own and is not newer than the log. While one can, the start stops (answers what stopped it)
// before anything opens the database, for once the run has written it, the log would damage it.
// Any other is named in one warning at each start.
QString settleSetAside(const QString& database)
{
    const QFileInfo info(database);
    const QRegularExpression name(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(info.fileName()) + QStringLiteral("(-wal|-journal)")
        + QRegularExpression::escape(Migration::SetAsideSuffix) + QStringLiteral("(\\.[0-9]+)?")));
    QStringList canGoBack;
    QStringList logs;
    QStringList journals;
    qint64 written = 0;
    const bool hasTime = modifiedAt(database, written);
    const bool ownLog = QFileInfo::exists(database + QStringLiteral("-wal"));
    for (const QString& entry : info.dir().entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch())
            continue;
        const QString path = info.dir().filePath(entry);
        qint64 logWritten = 0;
        if (match.captured(1) == QLatin1String("-journal"))
            journals << path;
        else if (hasTime && !ownLog && modifiedAt(path, logWritten) && written <= logWritten)
            canGoBack << path;
        else
            logs << path;
    }
    const QByteArray db = local(database);
    if (!canGoBack.isEmpty()) {
        qCritical(
            "Migration::migrateDatabase: %s, set aside while %s was away, lies beside it, and "
            "%s has not been written since: it may hold committed changes of %s that it "
            "lacks. The service does not start, and changes nothing: to keep those changes, "
            "rename %s to %s-wal; to go on without them, move %s away; the next start then "
            "uses %s",
            local(canGoBack.join(QLatin1String(", "))).constData(), db.constData(), db.constData(),
            db.constData(),
            canGoBack.size() == 1 ? local(canGoBack.first()).constData() : "the one you want",
            db.constData(), canGoBack.size() == 1 ? "it" : "them", db.constData());
        return QStringLiteral("finds a log, set aside while the database %1 was away, that may "
                              "hold changes it lacks")
            .arg(database);
    }
    if (!logs.isEmpty()) {
        qWarning("Migration::migrateDatabase: %s, set aside while a database %s was away, lies "
                 "beside it: it may hold committed changes of that database, but %s has been "
                 "written since, or has a log of its own, and a log put back into a database "
                 "written since would damage it. It is left for you to keep or remove; if you "
                 "have the database it belongs to as it was then, put it at %s while the service "
                 "is stopped, and the next start says whether the log can go back into it",
            local(logs.join(QLatin1String(", "))).constData(), db.constData(), db.constData(),
            db.constData());
    }
    if (!journals.isEmpty()) {
        qWarning("Migration::migrateDatabase: %s, set aside while a database %s was away, lies "
                 "beside it: it may hold what is needed to undo an unfinished change of the "
                 "database it belongs to. It can go back (renamed to %s-journal while the service "
                 "is stopped) only into that database as it was when it was set aside, never into "
                 "one the service has run on since; it is left for you to keep or remove",
            local(journals.join(QLatin1String(", "))).constData(), db.constData(), db.constData());
    }
    return QString();
}

// Whether the service may make and remove files in the folder of the file that path leads to,
// as SQLite does for its log and journal: 0, or the errno; folder receives that folder.
int folderAccessError(const QString& path, QString& folder)
{
    QString target = path;
    if (QFileInfo(path).isSymLink() && LinkedDatabaseMove::resolveLink(path, target) != 0)
        target = path;
    folder = QFileInfo(target).absolutePath();
    return ::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS)
            == 0
        ? 0
        : errno;
}

// What a start that stops says of the old databases that stay: empty when there is none.
QString oldThatStay(const QStringList& oldFiles, const QString& current)
{
    QStringList there;
    for (const QString& old : oldFiles) {
        if (old != current && (QFileInfo::exists(old) || QFileInfo(old).isSymLink()))
            there << old;
    }
    if (there.isEmpty())
        return QString();
    return QStringLiteral("; the old database %1 stays where it is, with its backups")
        .arg(there.join(QLatin1String(", ")));
}

} // namespace

Migration::Migration(OrbConfig& config)
{
    removeOldLogFiles(config.getV1LogFile(), config.getLogFile());
    removeOldLogFiles(config.getV2LogFile(), config.getLogFile());
    const QString database = migrateDatabase(
        { config.getV1DbFile(), config.getV2DbFile() }, config.getDbFile(), &_stopReason);
    if (database.isEmpty())
        _ok = false;
    else if (database != config.getDbFile())
        config.useDbFileForThisRun(database);
}

QString Migration::migrateDatabase(
    const QStringList& oldFiles, const QString& current, QString* stopReason)
{
    const auto stop = [&](const QString& reason) {
        if (stopReason)
            *stopReason = reason;
        return QString();
    };
    // The current name links to a database kept elsewhere (an old one that moved so): while its
    // file cannot be reached, nothing may be made or moved there, for that would hide it.
    const bool currentIsLink = QFileInfo(current).isSymLink();
    if (currentIsLink) {
        QString target;
        const int error = LinkedDatabaseMove::resolveLink(current, target);
        if (error != 0 && error != ELOOP) {
            LinkedDatabaseMove::reportUnreachable(
                "Migration::migrateDatabase", current, error, "uses it");
            return stop(LinkedDatabaseMove::unreachableReason("current", current));
        }
    }
    // Nor while the service may not read or write the database there, or make and remove its
    // log and journal in its folder: the run could not work on it, and nothing may be made or
    // moved there meanwhile.
    if (QFileInfo(current).isFile()) {
        if (const int error = DatabaseMove::accessError(current)) {
            if (currentIsLink) {
                LinkedDatabaseMove::reportUnreachable(
                    "Migration::migrateDatabase", current, error, "uses it");
                return stop(LinkedDatabaseMove::unreachableReason("current", current));
            }
            qCritical("Migration::migrateDatabase: %s cannot be read or written by the service: "
                      "%s. The service does not start, and changes nothing: once it may read and "
                      "write it, the next start uses it%s",
                local(current).constData(), std::strerror(error),
                local(oldThatStay(oldFiles, current)).constData());
            return stop(
                QStringLiteral("may not read or write the current database %1").arg(current));
        }
        QString folder;
        if (const int error = folderAccessError(current, folder)) {
            qCritical("Migration::migrateDatabase: the service may not make or remove files in %s, "
                      "the folder of the database %s: %s. The service does not start, and changes "
                      "nothing: once it may write in that folder and search it, the next start "
                      "uses %s%s",
                local(folder).constData(), local(current).constData(), std::strerror(error),
                local(current).constData(), local(oldThatStay(oldFiles, current)).constData());
            return stop(QStringLiteral("may not make or remove files in %1, the folder of the "
                                       "current database")
                            .arg(folder));
        }
    }
    // An old database that could not be moved is the one this run works on, where it is:
    // nothing may make a database at the current place meanwhile, for a later start takes a
    // database there for the moved one and deletes the old. The next start tries the move again;
    // a later generation waits for it.
    for (const QString& old : oldFiles) {
        QString why;
        const Outcome outcome = migrateFile(old, current, &why);
        // A record made before a move that did not happen (it failed, or was cut off before
        // the old name went) names nothing that went: the backups beside old are its own. A
        // record that shows old to be what a start copied to current is kept until its old
        // files have gone.
        if ((QFileInfo::exists(old) || QFileInfo(old).isSymLink())
            && !MoveRecord::showsSource(old, old, current))
            MoveRecord::forget(old);
        switch (outcome) {
        case Outcome::Done:
        case Outcome::Finished:
            continue;
        case Outcome::CannotTell:
            return stop(QStringLiteral("cannot tell which files belong to the database"));
        case Outcome::Split:
            return stop(QStringLiteral("cannot put the files of the database together"));
        case Outcome::Unreachable:
            return stop(LinkedDatabaseMove::unreachableReason("old", old));
        case Outcome::Kept:
            if (!QFileInfo::exists(old))
                continue;
            qWarning("Migration::Migration: the database stays at %s for this run: the move to %s "
                     "failed (%s); the next start tries it again",
                local(old).constData(), local(current).constData(), local(why).constData());
            return old;
        }
    }
    // Companions of a database that is nowhere: a database made here must not start with them.
    // An index and an empty file hold nothing; anything else may be the log of a database that
    // a person moved away, and is set aside for them.
    if (!QFileInfo::exists(current)) {
        for (const QString& companion : DatabaseMove::companionsAt(current)) {
            if (!StartupRemoval::remove(companion, StartupRemoval::Proof::holdsNothing())) {
                setAside(companion);
                continue;
            }
            qInfo("Migration::migrateDatabase: removed %s: the companion of no database",
                local(companion).constData());
        }
    } else if (const QString reason = settleSetAside(current); !reason.isEmpty()) {
        return stop(reason);
    }
    return current;
}

void Migration::removeOldLogFiles(const QString& oldFile, const QString& currentFile)
{
    // The same file under another path (a linked folder, a hard link) is the current log.
    if (oldFile == currentFile || !QFile::exists(oldFile)
        || FileUtil::isSameFile(oldFile, currentFile)) {
        return;
    }
    const QByteArray old = oldFile.toLocal8Bit();
    qInfo("Migration::removeOldLogFiles: Old file found: %s", old.constData());

    if (FileUtil::deleteFile(oldFile)) {
        qInfo("Migration::removeOldLogFiles: Log file '%s' deleted", old.constData());
    } else {
        qWarning("Migration::removeOldLogFiles: Failed to delete log file '%s'", old.constData());
    }
    if (FileUtil::deleteNumberedFiles(oldFile, QStringLiteral(".log"))) {
        qInfo("Migration::removeOldLogFiles: Log files '%s'.n.log deleted", old.constData());
    } else {
        qWarning(
            "Migration::removeOldLogFiles: Failed to delete log files '%s'.n.log", old.constData());
    }
    if (FileUtil::deleteNumberedFiles(oldFile, QStringLiteral(".fuse.log"))) {
        qInfo("Migration::removeOldLogFiles: Log files '%s'.n.fuse.log deleted", old.constData());
    } else {
        qWarning("Migration::removeOldLogFiles: Failed to delete log files '%s'.n.fuse.log",
            old.constData());
    }
}

Migration::Outcome Migration::migrateFile(const QString& from, const QString& to, QString* why)
{
    if (from == to) {
        qInfo("Migration::migrateFile: nothing to do, source = destination");
        return Outcome::Done;
    }
    // A copy that a killed move left behind: the old files are still in place and the move
    // starts over.
    DatabaseMove::removeUnfinishedCopies(to);
    // Paths are compared by the file they name: through a linked folder, a hard link or a link
    // at the old name the "old" file can be the current one, and deleting it as a leftover would
    // lose it.
    const bool link = QFileInfo(from).isSymLink();
    if (FileUtil::isSameFile(from, to) && !(link && QFileInfo(to).isSymLink())) {
        qInfo("Migration::migrateFile: nothing to do, source = destination");
        return Outcome::Done;
    }
    DatabaseMove::Result moved;
    if (link) {
        moved = LinkedDatabaseMove::move(from, to);
    } else if (!QFile::exists(from)) {
        qInfo(
            "Migration::migrateFile: nothing to do, %s already migrated", local(from).constData());
        return Outcome::Done;
    } else if (QFileInfo(to).isFile()) {
        // Anything else of that name (a folder) is no database: the move fails on it, and the
        // old one stays.
        moved = DatabaseMove::finishBesideADatabase(from, to);
    } else {
        qInfo("Migration::migrateFile: Old file found: %s", local(from).constData());
        // Nothing opens or moves the old file while a part of it may lie at the new place.
        if (!DatabaseMove::settleLeftCompanions(from, to))
            return Outcome::CannotTell;
        moved = DatabaseMove::move(from, to);
    }
    if (moved.outcome == Outcome::Kept) {
        qWarning("Migration::migrateFile: Failed to move file to %s",
            local(moved.stoppedAt).constData());
        if (why)
            *why = moved.why;
    }
    for (const QString& placed : std::as_const(moved.placed))
        qInfo("Migration::migrateFile: File moved to %s", local(placed).constData());
    return moved.outcome;
}
