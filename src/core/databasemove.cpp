#include "core/databasemove.h"

#include "core/filestamp.h"
#include "core/fileutil.h"
#include "core/moverecord.h"
#include "core/startupremoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString DatabaseMove::TemporarySuffix = QStringLiteral(".migrating");

namespace {

// What belongs to a database file: its write-ahead log with its index, or its rollback
// journal. Without them the database misses committed changes or holds a half-made one.
const char* const CompanionSuffixes[] = { "-wal", "-shm", "-journal" };

std::function<void(const char*, const QString&)>& stepHook()
{
    static std::function<void(const char*, const QString&)> hook;
    return hook;
}

QByteArray local(const QString& path)
{
    return path.toLocal8Bit();
}

// One file of a move.
struct MovedFile
{
    QString from;
    QString to;
};

// The files of a database to move: its companions that exist, then the database file, which
// is placed last and removed last.
QList<MovedFile> filesOf(const QString& from, const QString& to)
{
    QList<MovedFile> files;
    for (const char* suffix : CompanionSuffixes) {
        const QString companion = from + QLatin1String(suffix);
        if (QFileInfo::exists(companion))
            files.append({ companion, to + QLatin1String(suffix) });
    }
    files.append({ from, to });
    return files;
}

int renameFile(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0
        ? 0
        : errno;
}

// Copies from into to (see writeAndSync); 0 or the errno, and no file at to on failure.
int copyAndSync(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int error = FileUtil::writeAndSync(to, [&](int out) {
        return FileUtil::copyBytes(in, out, [&to] { DatabaseMove::step("copying", to); });
    });
    ::close(in);
    return error;
}

// Where a move failed: the destination it stopped at (the database file when only the last
// sync failed), the path in the way (that destination, a copy, or a folder that could not be
// synced) and the errno.
struct Failure
{
    QString destination;
    QString path;
    int error = 0;
};

// Records beside the old name from that its database goes to the current place, where the
// file at is what the current place holds from then on, and which old files were copied there;
// durable before anything of the old name goes. A move whose record cannot be made durable is
// not made (a later start could not tell what it left): 0, or the errno, with failed naming
// the record (logged).
int recordWent(const QString& from, const QString& at, const QList<MoveRecord::Source>& copied,
    Failure& failed)
{
    const int error = DatabaseMove::record(from, at, copied);
    if (error != 0) {
        failed.path = from + MoveRecord::Suffix;
        failed.error = error;
    }
    return error;
}

// Removes the old files of a move that copied them to the current place (the database file
// last), once the record shows each to be the very file that was copied, unchanged since, and
// the current place to hold the copy; otherwise none of them goes (warned by origin,
// "Class::method"). Answers whether all went.
bool removeSources(
    const char* origin, const QStringList& sources, const QString& from, const QString& to)
{
    const StartupRemoval::Proof copied = StartupRemoval::Proof::copiedTo(from, to);
    for (const QString& source : sources) {
        QString why;
        if (!StartupRemoval::shows(source, copied, &why)) {
            qWarning("%s: the old files %s stay: %s", origin,
                local(sources.join(QLatin1String(", "))).constData(), local(why).constData());
            return false;
        }
    }
    bool all = true;
    for (const QString& source : sources) {
        QString why;
        if (!StartupRemoval::remove(source, copied, &why)) {
            // A file that stays is removed by the next start, which finds the destination.
            qWarning("%s: cannot remove %s: %s", origin, local(source).constData(),
                local(why).constData());
            all = false;
        }
        DatabaseMove::step("removed", source);
    }
    return all;
}

// Renames each file's source (sourceOf: the old file, or its copy) onto its destination, the
// database file last once the names of its companions are durable, then makes the names
// durable. Answers how many files were placed; failed.error is 0 when every step succeeded,
// else the errno of the rename (failed.path: its destination) or of the folder's sync
// (failed.path: the folder). A first rename that answers EXDEV names no path.
qsizetype placeAll(const QList<MovedFile>& files,
    const std::function<QString(const MovedFile&)>& sourceOf, Failure& failed)
{
    const QString toFolder = QFileInfo(files.last().to).absolutePath();
    const auto synced = [&] {
        failed.error = DatabaseMove::syncFolder(toFolder);
        if (failed.error != 0) {
            failed = { files.last().to, toFolder, failed.error };
            return false;
        }
        DatabaseMove::step("destination synced", toFolder);
        return true;
    };
    for (qsizetype i = 0; i < files.size(); ++i) {
        const MovedFile& file = files.at(i);
        if (i > 0 && i == files.size() - 1 && !synced())
            return i;
        failed.error = renameFile(sourceOf(file), file.to);
        if (failed.error != 0) {
            failed = { file.to, file.to, failed.error };
            return i;
        }
        DatabaseMove::step("placed", file.to);
    }
    synced();
    return files.size();
}

// How a placing of the files of a move ended.
enum class Placing {
    Placed, // every file at its destination, durably, and the old names gone
    Failed, // nothing of the move at the destination: the old files are whole in place
    Across, // the first rename answered EXDEV: nothing changed, the files are to be copied
    Split, // a file could not be put back: the files lie at two places (logged as critical)
};

// Within one file system: each file renamed, the database file last, once the names of its
// companions are durable. On failure the files renamed so far are put back, each rename back
// checked, with failed naming what failed; a first rename that answers EXDEV answers Across
// instead.
Placing renameAll(const QList<MovedFile>& files, Failure& failed)
{
    const QString toFolder = QFileInfo(files.last().to).absolutePath();
    const QString fromFolder = QFileInfo(files.last().from).absolutePath();
    const qsizetype placed = placeAll(
        files, [](const MovedFile& file) { return file.from; }, failed);
    if (failed.error == EXDEV && placed == 0)
        return Placing::Across;
    if (failed.error != 0) {
        Placing result = Placing::Failed;
        for (qsizetype i = placed - 1; i >= 0 && result == Placing::Failed; --i) {
            const MovedFile& file = files.at(i);
            const int back = renameFile(file.to, file.from);
            if (back == 0)
                continue;
            // The old file without this companion misses committed changes, or holds a
            // half-made one: no run may open it until the two are together again. What was
            // placed before it stays with it, so that a database at the new place keeps all
            // of its companions.
            QStringList staying;
            for (qsizetype j = 0; j <= i; ++j)
                staying << files.at(j).to;
            qCritical("DatabaseMove::move: cannot put %s back to %s (%s): it stays at %s, "
                      "and the service does not start until the files %s are beside %s again",
                local(file.to).constData(), local(file.from).constData(), std::strerror(back),
                local(file.to).constData(), local(staying.join(QLatin1String(", "))).constData(),
                local(files.last().from).constData());
            result = Placing::Split;
        }
        // The run that follows works on the old file with its companions: their return must
        // outlast a power loss, or the next start finds them at the new place once more while
        // the old file has changed since.
        if (placed > 0) {
            DatabaseMove::syncFolder(fromFolder);
            if (fromFolder != toFolder)
                DatabaseMove::syncFolder(toFolder);
        }
        return result;
    }
    // The names at the old place go with the same operations; their folder is synced too
    // where a file system keeps the two folders apart.
    if (fromFolder != toFolder)
        DatabaseMove::syncFolder(fromFolder);
    DatabaseMove::step("source synced", fromFolder);
    return Placing::Placed;
}

// Where a rename answers EXDEV (two file systems, or two mounts of one): each file copied to a
// temporary name beside its destination and synced; then the record beside the old database
// names its copy and each old file as it was copied; then the copies are renamed into place,
// the database file last, and the destination folder synced; only then the old files are
// removed, the database file last, and their folder synced. On failure nothing of the move is
// left at the destination (Split where a copy placed there cannot be removed) and the old files
// are untouched, with failed naming what failed.
Placing copyAll(const QList<MovedFile>& files, Failure& failed)
{
    const QString from = files.last().from;
    const QString fromFolder = QFileInfo(from).absolutePath();
    const auto temporary
        = [](const MovedFile& file) { return file.to + DatabaseMove::TemporarySuffix; };
    QList<MoveRecord::Identity> made; // of each copy, once it is made
    const auto undo = [&](qsizetype placed) {
        Placing result = Placing::Failed;
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (i >= placed) {
                // a leftover of its name goes at the next start
                StartupRemoval::remove(
                    temporary(files.at(i)), StartupRemoval::Proof::ownTemporary());
                continue;
            }
            // A copy that stays at its destination name would be taken for the old file's
            // own, or for the moved database, while this run changes the old one.
            QString why;
            if (!StartupRemoval::remove(
                    files.at(i).to, StartupRemoval::Proof::madeByThisStart(made.at(i)), &why)) {
                qCritical("DatabaseMove::move: cannot remove %s, a copy of %s (%s): the "
                          "service does not start until it is gone",
                    local(files.at(i).to).constData(), local(files.at(i).from).constData(),
                    local(why).constData());
                result = Placing::Split;
            }
        }
        // Copies that a power loss brings back would only be removed by the next start; gone
        // for good, they cannot be taken for the old file's own.
        DatabaseMove::syncFolder(QFileInfo(files.last().to).absolutePath());
        return result;
    };
    QList<MoveRecord::Source> copied;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const MovedFile& file = files.at(i);
        MoveRecord::Source source;
        MoveRecord::Identity copy;
        int error = MoveRecord::sourceOf(file.from, source);
        if (error == 0)
            error = copyAndSync(file.from, temporary(file));
        if (error == 0)
            error = MoveRecord::identityOf(temporary(file), copy);
        if (error != 0) {
            qWarning("DatabaseMove::move: cannot copy %s: %s", local(file.from).constData(),
                std::strerror(error));
            failed = { file.to, temporary(file), error };
            return undo(0);
        }
        copied.append(source);
        made.append(copy);
        DatabaseMove::step("copied", temporary(file));
    }
    if (recordWent(from, temporary(files.last()), copied, failed) != 0) {
        failed.destination = files.last().to;
        return undo(0);
    }
    const qsizetype placed = placeAll(files, temporary, failed);
    if (failed.error != 0)
        return undo(placed);
    QStringList sources;
    for (const MovedFile& file : files)
        sources << file.from;
    removeSources("DatabaseMove::move", sources, from, files.last().to);
    DatabaseMove::syncFolder(fromFolder);
    DatabaseMove::step("source synced", fromFolder);
    return Placing::Placed;
}

// The companions at to (to itself missing) that an interrupted move left: each with what is
// to become of it.
struct LeftCompanion
{
    QString path; // at to
    enum { Dropped, PutBack, Stays } fate = Dropped;
    QString home; // beside the old file: where it is put back
    StartupRemoval::Proof proof = StartupRemoval::Proof::holdsNothing(); // when it is dropped
    const char* why = ""; // for the log
};

bool statOf(const QString& path, struct stat& info)
{
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

QStringList DatabaseMove::companionNames(const QString& file)
{
    QStringList names;
    for (const char* suffix : CompanionSuffixes)
        names << file + QLatin1String(suffix);
    return names;
}

QStringList DatabaseMove::companionsAt(const QString& to)
{
    QStringList found;
    for (const QString& companion : companionNames(to)) {
        if (QFileInfo(companion).isFile())
            found << companion;
    }
    return found;
}

void DatabaseMove::removeUnfinishedCopies(const QString& to)
{
    for (const QString& name : QStringList { to } + companionNames(to)) {
        const QString copy = name + TemporarySuffix;
        if (QFileInfo::exists(copy)
            && StartupRemoval::remove(copy, StartupRemoval::Proof::ownTemporary()))
            qInfo("DatabaseMove::removeUnfinishedCopies: removed the unfinished copy %s",
                local(copy).constData());
    }
}

bool DatabaseMove::settleLeftCompanions(const QString& from, const QString& to)
{
    const QStringList found = companionsAt(to);
    if (found.isEmpty())
        return true;
    struct stat old = {};
    struct stat oldFolder = {};
    struct stat newFolder = {};
    if (!statOf(from, old) || !statOf(QFileInfo(from).absolutePath(), oldFolder)
        || !statOf(QFileInfo(to).absolutePath(), newFolder)) {
        qCritical("DatabaseMove::settleLeftCompanions: cannot read %s or its new place: %s",
            local(from).constData(), std::strerror(errno));
        return false;
    }
    // Moves on one file system rename; moves across two copy, and so do moves between two
    // mounts of one (same device number, but the rename answers EXDEV). A copy is only ever
    // placed while the old file keeps its own: one that the old place lacks is no copy.
    const bool renamed = oldFolder.st_dev == newFolder.st_dev;
    QList<LeftCompanion> settled;
    bool told = true;
    for (const QString& companion : found) {
        const QString suffix = companion.mid(to.size());
        const QString home = from + suffix;
        LeftCompanion left;
        left.path = companion;
        if (suffix == QLatin1String("-shm")) {
            left.why = "the index of a log, built again from it";
            settled.append(left);
            continue;
        }
        struct stat info = {};
        const char* problem = nullptr;
        if (QFileInfo::exists(home)) {
            if (StartupRemoval::shows(companion, StartupRemoval::Proof::sameBytesAs(home))) {
                left.proof = StartupRemoval::Proof::sameBytesAs(home);
                left.why = "a copy of an interrupted move: the old place holds the same bytes";
                settled.append(left);
                continue;
            }
            problem = "the old place holds another one of that name";
        } else if (!statOf(companion, info))
            problem = std::strerror(errno);
        else if (FileStamp::of(old).mtimeNs > FileStamp::of(info).ctimeNs)
            problem = "the database was written after it left it";
        if (problem) {
            qCritical("DatabaseMove::settleLeftCompanions: %s, left at the new place by an "
                      "interrupted move, may or may not belong to %s (%s): the service cannot "
                      "tell and does not start. Keep a copy of both; then move %s away and leave "
                      "the database %s where it is: the next start moves the database",
                local(companion).constData(), local(from).constData(), problem,
                local(companion).constData(), local(from).constData());
            told = false;
            continue;
        }
        // The old database's own log or journal, away from it: on one file system it goes back
        // beside it; across two (it was moved there by other hands) the database is moved in
        // beside it.
        left.fate = renamed ? LeftCompanion::PutBack : LeftCompanion::Stays;
        left.home = home;
        settled.append(left);
    }
    if (!told)
        return false;
    for (const LeftCompanion& companion : std::as_const(settled)) {
        if (companion.fate == LeftCompanion::Dropped) {
            QString why;
            if (!StartupRemoval::remove(companion.path, companion.proof, &why)) {
                qCritical("DatabaseMove::settleLeftCompanions: cannot remove %s, %s (%s): the "
                          "service does not start until it is gone",
                    local(companion.path).constData(), companion.why, local(why).constData());
                return false;
            }
            qInfo("DatabaseMove::settleLeftCompanions: removed %s: %s",
                local(companion.path).constData(), companion.why);
            step("dropped", companion.path);
            continue;
        }
        int error = companion.fate == LeftCompanion::PutBack
            ? renameFile(companion.path, companion.home)
            : EXDEV;
        if (error == EXDEV) {
            qInfo("DatabaseMove::settleLeftCompanions: %s stays where it is: it is the %s of %s, "
                  "which the old place lacks, and the database is moved in beside it",
                local(companion.path).constData(),
                companion.path.endsWith(QLatin1String("-wal")) ? "log" : "journal",
                local(from).constData());
            continue;
        }
        if (error != 0) {
            qCritical("DatabaseMove::settleLeftCompanions: cannot put %s back beside %s (%s): the "
                      "service does not start without it",
                local(companion.path).constData(), local(from).constData(), std::strerror(error));
            return false;
        }
        qInfo("DatabaseMove::settleLeftCompanions: put %s back beside %s",
            local(companion.path).constData(), local(from).constData());
        step("put back", companion.home);
    }
    syncFolder(QFileInfo(from).absolutePath());
    syncFolder(QFileInfo(to).absolutePath());
    return true;
}

DatabaseMove::Result DatabaseMove::move(const QString& from, const QString& to)
{
    // A missing destination folder would make the move fail; the database would then start
    // empty at the new place and the next start would delete the old file as "already
    // migrated". Create the folder first, readable by its owner only.
    createFolder(QFileInfo(to).absolutePath());

    const QList<MovedFile> files = filesOf(from, to);
    Result result;
    Failure failed;
    // A rename keeps the file: the record names it before it goes to its new name. A move that
    // copies instead names its copy, and each old file as it was copied, before any is placed.
    Placing placing
        = recordWent(from, from, {}, failed) == 0 ? renameAll(files, failed) : Placing::Failed;
    if (placing == Placing::Failed && failed.destination.isEmpty())
        failed.destination = to;
    if (placing == Placing::Across)
        placing = copyAll(files, failed);
    if (placing != Placing::Placed) {
        // A record of a move that was not made names nothing that went.
        MoveRecord::forget(from);
        result.outcome = placing == Placing::Split ? Outcome::Split : Outcome::Kept;
        result.stoppedAt = failed.destination;
        result.why = keptBecause(failed.path, failed.error);
        return result;
    }
    for (const MovedFile& file : files)
        result.placed << file.to;
    return result;
}

DatabaseMove::Result DatabaseMove::finishBesideADatabase(const QString& from, const QString& to)
{
    Result result;
    const QStringList companions = companionsAt(from);
    // A start that copied the old files across file systems and was cut off before it removed
    // them all: each one left is the very file it copied, and the current place holds the copy.
    // The database file is looked at first; it is removed last.
    const StartupRemoval::Proof copiedThere = StartupRemoval::Proof::copiedTo(from, to);
    QString why;
    const bool copied = StartupRemoval::shows(from, copiedThere, &why)
        && std::all_of(companions.cbegin(), companions.cend(), [&](const QString& companion) {
               return StartupRemoval::shows(companion, copiedThere, &why);
           });
    const QStringList files = companions + QStringList { from };
    if (copied) {
        // Only once the copy is durable (its folder and file synced, as the cut-off start did
        // before its record) may the old files go.
        int error = FileUtil::syncFolderAt(QFileInfo(to).absolutePath());
        if (error == 0)
            error = FileUtil::syncFile(to);
        if (error != 0) {
            qWarning("DatabaseMove::finishBesideADatabase: %s stays: its copy %s cannot be made "
                     "durable (%s); a later start removes it",
                local(from).constData(), local(to).constData(), std::strerror(error));
            result.outcome = Outcome::Finished;
            return result;
        }
        qInfo("DatabaseMove::finishBesideADatabase: %s and %s are the same database: a start of "
              "the service copied it there, and the old files are unchanged since: they go",
            local(from).constData(), local(to).constData());
        if (removeSources("DatabaseMove::finishBesideADatabase", files, from, to)) {
            for (const QString& file : std::as_const(files))
                qInfo("DatabaseMove::finishBesideADatabase: removed %s", local(file).constData());
        }
        syncFolder(QFileInfo(from).absolutePath());
        step("source synced", QFileInfo(from).absolutePath());
        result.outcome = Outcome::Finished;
        return result;
    }
    if (QFileInfo::exists(from + MoveRecord::Suffix)
        || QFileInfo(from + MoveRecord::Suffix).isSymLink())
        qInfo("DatabaseMove::finishBesideADatabase: %s cannot be shown to be the old file of a "
              "move to %s: %s",
            local(from).constData(), local(to).constData(), local(why).constData());
    qWarning("DatabaseMove::finishBesideADatabase: two databases: %s and %s, which the service "
             "uses; neither is changed or removed, nor the log, journal and backups beside %s. To "
             "keep only %s, move %s away with the files beside it whose names begin with it; to "
             "use %s instead, stop the service and move %s away with the files beside it whose "
             "names begin with it: the next start moves %s there",
        local(from).constData(), local(to).constData(), local(from).constData(),
        local(to).constData(), local(from).constData(), local(from).constData(),
        local(to).constData(), local(from).constData());
    return result;
}

int DatabaseMove::accessError(const QString& path)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), R_OK | W_OK, AT_EACCESS) == 0
        ? 0
        : errno;
}

void DatabaseMove::step(const char* name, const QString& path)
{
    if (stepHook())
        stepHook()(name, path);
}

int DatabaseMove::syncFolder(const QString& folder)
{
    const int error = FileUtil::syncFolderAt(folder);
    if (error != 0)
        qWarning("DatabaseMove::syncFolder: cannot sync the folder %s: %s",
            local(folder).constData(), std::strerror(error));
    return error;
}

void DatabaseMove::createFolder(const QString& folder)
{
    QStringList created; // the missing levels, deepest first
    for (QString level = QDir::cleanPath(folder); !QFileInfo::exists(level);) {
        created.append(level);
        const QString parent = QFileInfo(level).absolutePath();
        if (parent == level)
            break;
        level = parent;
    }
    if (created.isEmpty())
        return;
    if (!QDir().mkpath(folder)) {
        qWarning("DatabaseMove::move: cannot create the folder %s", local(folder).constData());
        return;
    }
    QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& level : std::as_const(created))
        DatabaseMove::syncFolder(QFileInfo(level).absolutePath());
}

int DatabaseMove::record(
    const QString& from, const QString& at, const QList<MoveRecord::Source>& copied)
{
    const QString record = from + MoveRecord::Suffix;
    if (const int error = MoveRecord::write(from, at, copied)) {
        qWarning("DatabaseMove::record: cannot make the record %s durable (%s): the move of %s is "
                 "not made at this start",
            local(record).constData(), std::strerror(error), local(from).constData());
        return error;
    }
    step("recorded", record);
    return 0;
}

QString DatabaseMove::keptBecause(const QString& path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

void DatabaseMove::setStepHook(std::function<void(const char* step, const QString& path)> hook)
{
    stepHook() = std::move(hook);
}
