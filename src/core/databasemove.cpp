#include "core/databasemove.h"

#include "core/fileutil.h"
#include "core/moverecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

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

void removeFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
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
// temporary name beside its destination and synced, then the copies renamed into place, the
// database file last, and the destination folder synced; only then the old files are removed,
// the database file last, and their folder synced. On failure nothing of the move is left at
// the destination (Split where a copy placed there cannot be removed) and the old files are
// untouched, with failed naming what failed. Before the old files go, the record beside the
// old database names its copy.
Placing copyAll(const QList<MovedFile>& files, Failure& failed)
{
    const QString fromFolder = QFileInfo(files.last().from).absolutePath();
    const auto temporary
        = [](const MovedFile& file) { return file.to + DatabaseMove::TemporarySuffix; };
    const auto undo = [&](qsizetype placed) {
        Placing result = Placing::Failed;
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (i >= placed) {
                removeFile(temporary(files.at(i))); // a leftover of its name goes next start
                continue;
            }
            // A copy that stays at its destination name would be taken for the old file's
            // own, or for the moved database, while this run changes the old one.
            if (::unlink(QFile::encodeName(files.at(i).to).constData()) != 0 && errno != ENOENT) {
                qCritical("DatabaseMove::move: cannot remove %s, a copy of %s (%s): the "
                          "service does not start until it is gone",
                    local(files.at(i).to).constData(), local(files.at(i).from).constData(),
                    std::strerror(errno));
                result = Placing::Split;
            }
        }
        // Copies that a power loss brings back would only be removed by the next start; gone
        // for good, they cannot be taken for the old file's own.
        DatabaseMove::syncFolder(QFileInfo(files.last().to).absolutePath());
        return result;
    };
    for (qsizetype i = 0; i < files.size(); ++i) {
        const MovedFile& file = files.at(i);
        const int error = copyAndSync(file.from, temporary(file));
        if (error != 0) {
            qWarning("DatabaseMove::move: cannot copy %s: %s", local(file.from).constData(),
                std::strerror(error));
            failed = { file.to, temporary(file), error };
            return undo(0);
        }
        DatabaseMove::step("copied", temporary(file));
    }
    const qsizetype placed = placeAll(files, temporary, failed);
    if (failed.error != 0)
        return undo(placed);
    DatabaseMove::record(files.last().from, "moved", files.last().to);
    for (const MovedFile& file : files) {
        // A file that stays is removed by the next start, which finds the destination.
        if (::unlink(QFile::encodeName(file.from).constData()) != 0)
            qWarning("DatabaseMove::move: cannot remove %s: %s", local(file.from).constData(),
                std::strerror(errno));
        DatabaseMove::step("removed", file.from);
    }
    DatabaseMove::syncFolder(fromFolder);
    DatabaseMove::step("source synced", fromFolder);
    return Placing::Placed;
}

// The companions at to (to itself missing) that an interrupted move left: each with what is
// to become of it.
struct LeftCompanion
{
    QString path; // at to
    QString home; // beside the old file: where it is put back; empty: it is dropped
    const char* why = ""; // for the log, when it is dropped
};

bool statOf(const QString& path, struct stat& info)
{
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isLater(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether two files hold the same bytes; false when either cannot be read.
bool sameBytes(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)
        || first.size() != second.size()) {
        return false;
    }
    constexpr qint64 Block = 1 << 16;
    while (!first.atEnd()) {
        const QByteArray block = first.read(Block);
        if (block.isEmpty() || block != second.read(Block))
            return false;
    }
    return second.atEnd();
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
        if (QFileInfo(copy).isFile() && QFile::remove(copy))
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
    // mounts of one (same device number, but the rename answers EXDEV).
    const bool renamed = oldFolder.st_dev == newFolder.st_dev;
    QList<LeftCompanion> settled;
    bool told = true;
    for (const QString& companion : found) {
        const QString suffix = companion.mid(to.size());
        const QString home = from + suffix;
        if (suffix == QLatin1String("-shm")) {
            settled.append({ companion, QString(), "the index of a log, built again from it" });
            continue;
        }
        if (!renamed) {
            settled.append({ companion, QString(), "a copy of an interrupted move" });
            continue;
        }
        struct stat left = {};
        const char* problem = nullptr;
        if (QFileInfo::exists(home)) {
            if (sameBytes(companion, home)) {
                settled.append({ companion, QString(),
                    "a copy of an interrupted move: the old place holds the same bytes" });
                continue;
            }
            problem = "the old place holds another one of that name";
        } else if (!statOf(companion, left))
            problem = std::strerror(errno);
        else if (isLater(old.st_mtim, left.st_ctim))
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
        settled.append({ companion, home, "" });
    }
    if (!told)
        return false;
    for (const LeftCompanion& companion : std::as_const(settled)) {
        if (companion.home.isEmpty()) {
            removeFile(companion.path);
            qInfo("DatabaseMove::settleLeftCompanions: removed %s: %s",
                local(companion.path).constData(), companion.why);
            step("dropped", companion.path);
            continue;
        }
        if (const int error = renameFile(companion.path, companion.home)) {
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
    // A rename keeps the file: the record names it before it goes to its new name. A move that
    // copies instead names its copy before the old files are removed.
    record(from, "moved", from);
    Failure failed;
    Placing placing = renameAll(files, failed);
    if (placing == Placing::Across)
        placing = copyAll(files, failed);
    Result result;
    if (placing == Placing::Split) {
        result.outcome = Outcome::Split;
        return result;
    }
    if (placing != Placing::Placed) {
        result.outcome = Outcome::Kept;
        result.stoppedAt = failed.destination;
        result.why = keptBecause(failed.path, failed.error);
        return result;
    }
    for (const MovedFile& file : files)
        result.placed << file.to;
    return result;
}

void DatabaseMove::deleteDuplicate(const QString& from, const QString& to)
{
    // A destination is only ever placed whole, with its companions: those of the old file are
    // copies of them, or belong to nothing once it is gone.
    record(from, "deleted", to);
    const auto deleteOne = [](const QString& file) {
        if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
            return;
        if (::unlink(QFile::encodeName(file).constData()) != 0) {
            qWarning("DatabaseMove::deleteDuplicate: cannot delete %s: %s", local(file).constData(),
                std::strerror(errno));
            return;
        }
        qInfo("DatabaseMove::deleteDuplicate: %s deleted: the new place already holds a database",
            local(file).constData());
    };
    for (const QString& companion : companionNames(from))
        deleteOne(companion);
    deleteOne(from);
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
        qWarning(
            "DatabaseMove::createFolder: cannot create the folder %s", local(folder).constData());
        return;
    }
    QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& level : std::as_const(created))
        syncFolder(QFileInfo(level).absolutePath());
}

void DatabaseMove::record(const QString& from, const char* what, const QString& at)
{
    const QString record = from + MoveRecord::Suffix;
    if (const int error = MoveRecord::write(from, what, at)) {
        qWarning("DatabaseMove::record: cannot record that %s went to the current place in %s "
                 "(%s): the backups beside it stay",
            local(from).constData(), local(record).constData(), std::strerror(error));
        return;
    }
    step("recorded", record);
}

QString DatabaseMove::keptBecause(const QString& path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

void DatabaseMove::setStepHook(std::function<void(const char* step, const QString& path)> hook)
{
    stepHook() = std::move(hook);
}
