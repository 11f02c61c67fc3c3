#include "core/migration.h"

#include "core/fileutil.h"
#include "core/orbconfig.h"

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

const QString Migration::TemporarySuffix = QStringLiteral(".migrating");
const QString Migration::RecordSuffix = QStringLiteral(".migrated");
const QString Migration::SetAsideSuffix = QStringLiteral(".of-no-database");

namespace {

// What belongs to a database file: its write-ahead log with its index, or its rollback
// journal. Without them the database misses committed changes or holds a half-made one.
const char* const CompanionSuffixes[] = { "-wal", "-shm", "-journal" };

std::function<void(const char*, const QString&)>& stepHook()
{
    static std::function<void(const char*, const QString&)> hook;
    return hook;
}

void step(const char* name, const QString& path)
{
    if (stepHook())
        stepHook()(name, path);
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

// Writes the file path (created, or emptied, owner only; never through a link) with write,
// which answers 0 or the errno, and syncs it; 0 or the errno, and no file at path on failure.
int writeAndSync(const QString& path, const std::function<int(int fd)>& write)
{
    const int out = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (out < 0)
        return errno;
    int error = write(out);
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        removeFile(path);
    return error;
}

// Copies from into to (see writeAndSync); 0 or the errno, and no file at to on failure.
int copyAndSync(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int error = writeAndSync(
        to, [&](int out) { return FileUtil::copyBytes(in, out, [&to] { step("copying", to); }); });
    ::close(in);
    return error;
}

// Syncs a folder: 0, or the errno (logged).
int syncFolderError(const QString& folder)
{
    const int error = FileUtil::syncFolderAt(folder);
    if (error != 0)
        qWarning("Migration::migrateFile: cannot sync the folder %s: %s", local(folder).constData(),
            std::strerror(error));
    return error;
}

bool syncFolder(const QString& folder)
{
    return syncFolderError(folder) == 0;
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

// Why a move failed, for the line that says the database stays (Migration::migrateFile): the
// path in the way and the reason.
void keptBecause(QString* why, const Failure& failed)
{
    if (why)
        *why = QStringLiteral("%1: %2").arg(
            failed.path, QString::fromLocal8Bit(std::strerror(failed.error)));
}

// Which file a name leads to (links followed): its device and inode, and its birth time where
// the file system keeps one, so that a new file that took the inode of a removed one is not
// taken for it.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 bornSeconds = -1; // -1: the file system keeps no birth time
    quint32 bornNanoseconds = 0;

    bool operator==(const FileIdentity& other) const
    {
        if (inode != other.inode)
            return false;
        // A device number can change between two mounts of the same file system (a removable
        // disk); a birth time cannot.
        if (bornSeconds >= 0 && other.bornSeconds >= 0)
            return bornSeconds == other.bornSeconds && bornNanoseconds == other.bornNanoseconds;
        return device == other.device;
    }
};

// 0, or the errno.
int identityOf(const QString& path, FileIdentity& identity)
{
    struct statx info = {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &info)
        != 0) {
        return errno;
    }
    identity.device = (quint64(info.stx_dev_major) << 32) | info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        identity.bornSeconds = info.stx_btime.tv_sec;
        identity.bornNanoseconds = info.stx_btime.tv_nsec;
    }
    return 0;
}

// The text of a record: what became of the old database ("moved" or "deleted") and the
// identity of the file that the current place holds, on one line.
QByteArray recordText(const char* what, const FileIdentity& identity)
{
    return QByteArray(what) + ' ' + QByteArray::number(identity.device) + ' '
        + QByteArray::number(identity.inode) + ' ' + QByteArray::number(identity.bornSeconds) + ' '
        + QByteArray::number(identity.bornNanoseconds) + '\n';
}

// Reads a record's text; false when it is not one (a record that a power loss cut short).
bool readRecord(const QByteArray& text, QByteArray& what, FileIdentity& identity)
{
    if (!text.endsWith('\n'))
        return false;
    const QList<QByteArray> fields = text.chopped(1).split(' ');
    if (fields.size() != 5)
        return false;
    bool ok[4] = {};
    what = fields.at(0);
    identity.device = fields.at(1).toULongLong(&ok[0]);
    identity.inode = fields.at(2).toULongLong(&ok[1]);
    identity.bornSeconds = fields.at(3).toLongLong(&ok[2]);
    identity.bornNanoseconds = fields.at(4).toUInt(&ok[3]);
    return ok[0] && ok[1] && ok[2] && ok[3] && (what == "moved" || what == "deleted");
}

// Records beside the old name from that its database went to the current place (what: "moved"
// or "deleted"), where the file at is what the current place holds from then on; durable
// before the caller lets the old name go. Without the record the backups beside the old name
// stay (see Migration::wentTo): a failure is logged, and the move goes on.
void recordWent(const QString& from, const char* what, const QString& at)
{
    const QString record = from + Migration::RecordSuffix;
    FileIdentity identity;
    int error = identityOf(at, identity);
    if (error == 0) {
        const QByteArray text = recordText(what, identity);
        error = writeAndSync(record, [&text](int fd) {
            const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
            return written == text.size() ? 0 : written < 0 ? errno : EIO;
        });
        if (error == 0) {
            error = FileUtil::syncFolderAt(QFileInfo(record).absolutePath());
            if (error != 0)
                removeFile(record);
        }
    }
    if (error != 0) {
        qWarning("Migration::migrateFile: cannot record that %s went to the current place in %s "
                 "(%s): the backups beside it stay",
            local(from).constData(), local(record).constData(), std::strerror(error));
        return;
    }
    step("recorded", record);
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
        failed.error = syncFolderError(toFolder);
        if (failed.error != 0) {
            failed = { files.last().to, toFolder, failed.error };
            return false;
        }
        step("destination synced", toFolder);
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
        step("placed", file.to);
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
            qCritical("Migration::migrateFile: cannot put %s back to %s (%s): it stays at %s, "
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
            syncFolder(fromFolder);
            if (fromFolder != toFolder)
                syncFolder(toFolder);
        }
        return result;
    }
    // The names at the old place go with the same operations; their folder is synced too
    // where a file system keeps the two folders apart.
    if (fromFolder != toFolder)
        syncFolder(fromFolder);
    step("source synced", fromFolder);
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
        = [](const MovedFile& file) { return file.to + Migration::TemporarySuffix; };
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
                qCritical("Migration::migrateFile: cannot remove %s, a copy of %s (%s): the "
                          "service does not start until it is gone",
                    local(files.at(i).to).constData(), local(files.at(i).from).constData(),
                    std::strerror(errno));
                result = Placing::Split;
            }
        }
        // Copies that a power loss brings back would only be removed by the next start; gone
        // for good, they cannot be taken for the old file's own.
        syncFolder(QFileInfo(files.last().to).absolutePath());
        return result;
    };
    for (qsizetype i = 0; i < files.size(); ++i) {
        const MovedFile& file = files.at(i);
        const int error = copyAndSync(file.from, temporary(file));
        if (error != 0) {
            qWarning("Migration::migrateFile: cannot copy %s: %s", local(file.from).constData(),
                std::strerror(error));
            failed = { file.to, temporary(file), error };
            return undo(0);
        }
        step("copied", temporary(file));
    }
    const qsizetype placed = placeAll(files, temporary, failed);
    if (failed.error != 0)
        return undo(placed);
    recordWent(files.last().from, "moved", files.last().to);
    for (const MovedFile& file : files) {
        // A file that stays is removed by the next start, which finds the destination.
        if (::unlink(QFile::encodeName(file.from).constData()) != 0)
            qWarning("Migration::migrateFile: cannot remove %s: %s", local(file.from).constData(),
                std::strerror(errno));
        step("removed", file.from);
    }
    syncFolder(fromFolder);
    step("source synced", fromFolder);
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

// The companions that lie at to.
QStringList companionsAt(const QString& to)
{
    QStringList found;
    for (const char* suffix : CompanionSuffixes) {
        const QString companion = to + QLatin1String(suffix);
        if (QFileInfo(companion).isFile())
            found << companion;
    }
    return found;
}

// Settles the companions at to of the old file from, to missing (see Migration::migrateFile);
// false when one of them cannot be told apart (logged as critical, nothing changed).
bool settleLeftCompanions(const QString& from, const QString& to)
{
    const QStringList found = companionsAt(to);
    if (found.isEmpty())
        return true;
    struct stat old = {};
    struct stat oldFolder = {};
    struct stat newFolder = {};
    if (!statOf(from, old) || !statOf(QFileInfo(from).absolutePath(), oldFolder)
        || !statOf(QFileInfo(to).absolutePath(), newFolder)) {
        qCritical("Migration::migrateFile: cannot read %s or its new place: %s",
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
            qCritical("Migration::migrateFile: %s, left at the new place by an interrupted move, "
                      "may or may not belong to %s (%s): the service cannot tell and does not "
                      "start. Keep a copy of both; then move %s away and leave the database %s "
                      "where it is: the next start moves the database",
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
            qInfo("Migration::migrateFile: removed %s: %s", local(companion.path).constData(),
                companion.why);
            step("dropped", companion.path);
            continue;
        }
        if (const int error = renameFile(companion.path, companion.home)) {
            qCritical("Migration::migrateFile: cannot put %s back beside %s (%s): the service "
                      "does not start without it",
                local(companion.path).constData(), local(from).constData(), std::strerror(error));
            return false;
        }
        qInfo("Migration::migrateFile: put %s back beside %s", local(companion.path).constData(),
            local(from).constData());
        step("put back", companion.home);
    }
    syncFolder(QFileInfo(from).absolutePath());
    syncFolder(QFileInfo(to).absolutePath());
    return true;
}

// Creates a missing folder, owner only, and makes every level it created durable.
void createFolder(const QString& folder)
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
        qWarning("Migration::migrateFile: cannot create the folder %s", local(folder).constData());
        return;
    }
    QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& level : std::as_const(created))
        syncFolder(QFileInfo(level).absolutePath());
}

// The names of the companions of a database file, whether they exist or not.
QStringList companionNames(const QString& file)
{
    QStringList names;
    for (const char* suffix : CompanionSuffixes)
        names << file + QLatin1String(suffix);
    return names;
}

// Deletes an old file of a database that the new place already holds, when it exists.
void deleteAsDuplicate(const QString& file)
{
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
        return;
    if (::unlink(QFile::encodeName(file).constData()) != 0) {
        qWarning("Migration::migrateFile: cannot delete %s: %s", local(file).constData(),
            std::strerror(errno));
        return;
    }
    qInfo("Migration::migrateFile: %s deleted: the new place already holds a database",
        local(file).constData());
}

// Resolves a link to the file it leads to, in target: 0, or the errno of the resolution.
int resolveLink(const QString& link, QString& target)
{
    char* resolved = ::realpath(QFile::encodeName(link).constData(), nullptr);
    if (!resolved)
        return errno;
    target = QFile::decodeName(resolved);
    std::free(resolved);
    return 0;
}

// A link to a database whose file cannot be reached, read or written: the start stops (see
// migrateLink); then says what the next start does once it can.
void reportUnreachable(const char* origin, const QString& link, int error, const char* then)
{
    // A missing file or folder on the way is what a disk that is not mounted looks like; a
    // refusal is said as such.
    const bool missing = error == ENOENT || error == ENOTDIR;
    qCritical("Migration::%s: %s is a link to %s, which cannot be reached: %s%s. The service "
              "does not start, and makes no database of its own meanwhile: once %s, the next "
              "start %s; removing the link starts the service without it, and the backups "
              "beside the link stay",
        origin, local(link).constData(), local(QFileInfo(link).symLinkTarget()).constData(),
        std::strerror(error), missing ? "; its disk may not be mounted" : "",
        missing ? "the file is there" : "the service may read and write it", then);
}

// What a start that stops at a link says of it (see Migration::stopReason).
QString unreachableReason(const char* which, const QString& link)
{
    return QStringLiteral("cannot reach the %1 database (%2 is a link to %3, which cannot be "
                          "reached)")
        .arg(QLatin1String(which), link, QFileInfo(link).symLinkTarget());
}

// Whether the service may read and write the file that path leads to: 0, or the errno.
int accessError(const QString& path)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), R_OK | W_OK, AT_EACCESS) == 0
        ? 0
        : errno;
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
        qWarning("Migration::migrateDatabase: %s, a log or journal with no database beside it, "
                 "is set aside as %s: the service does not use it, and leaves it for you to keep "
                 "or remove",
            local(companion).constData(), local(aside).constData());
        return;
    }
    qWarning("Migration::migrateDatabase: cannot set %s aside: every name for it is taken",
        local(companion).constData());
}

// An old database name that is a link (a person keeps the database elsewhere and linked it
// there): its database is the file the link leads to, whose companions lie beside that file,
// not beside the link. The file stays where the person put it, with its companions: the move
// places a link to it at the new name and then removes the old link. Each step leaves a state
// that the next start finishes: a link at the new name that leads to the same file means that
// only the old link is left to remove. The old link goes only once the new name leads to its
// file: a link whose file cannot be reached (its disk not mounted) may lead to the only
// database there is, and one beside another database at the new place leads to a second one.
Migration::Outcome migrateLink(const QString& from, const QString& to, QString* why)
{
    // The new place holds a database that the old link does not lead to: the service uses it,
    // and the person decides which of the two to keep.
    const auto twoDatabases = [&](const QString& leadsTo, const char* what) {
        qWarning("Migration::migrateFile: two databases: %s, a link to %s (%s), and %s, which the "
                 "service uses; neither is changed or removed, nor the link: keep the one you "
                 "want and move the other away",
            local(from).constData(), local(leadsTo).constData(), what, local(to).constData());
        return Migration::Outcome::Done;
    };
    // The file may be on a disk that is not there at this start: a database made at the new
    // place meanwhile would be taken for the moved one once it is back.
    const auto unreachable = [&](int error) {
        if (QFileInfo(to).isFile()) {
            const QByteArray why = QByteArray("which cannot be reached: ") + std::strerror(error);
            return twoDatabases(QFileInfo(from).symLinkTarget(), why.constData());
        }
        reportUnreachable("migrateFile", from, error, "moves it");
        return Migration::Outcome::Unreachable;
    };
    QString target;
    if (const int error = resolveLink(from, target)) {
        if (error != ELOOP)
            return unreachable(error);
        qWarning("Migration::migrateFile: %s is a link that leads to no file (%s): it is left "
                 "as it is, and the service goes on without it",
            local(from).constData(), std::strerror(error));
        return Migration::Outcome::Done;
    }
    struct stat info = {};
    if (!statOf(target, info))
        return unreachable(errno);
    if (!S_ISREG(info.st_mode)) {
        qWarning("Migration::migrateFile: %s is a link to %s, which is no database file: it is "
                 "left as it is, and the service goes on without it",
            local(from).constData(), local(target).constData());
        return Migration::Outcome::Done;
    }
    const QString fromFolder = QFileInfo(from).absolutePath();
    const QString toFolder = QFileInfo(to).absolutePath();
    const auto removeOldLink = [&] {
        recordWent(from, "moved", to);
        if (::unlink(QFile::encodeName(from).constData()) != 0) {
            qWarning("Migration::migrateFile: cannot remove the link %s: %s",
                local(from).constData(), std::strerror(errno));
            return;
        }
        step("removed", from);
        syncFolder(fromFolder);
        step("source synced", fromFolder);
        qInfo("Migration::migrateFile: File moved to %s", local(to).constData());
    };
    if (FileUtil::isSameFile(target, to)) {
        if (!QFileInfo(to).isSymLink()) {
            qInfo("Migration::migrateFile: nothing to do, source = destination");
            return Migration::Outcome::Done;
        }
        // The new name links to the same file: a move that stopped before the old link went.
        qInfo("Migration::migrateFile: %s links to %s already, removing the link %s",
            local(to).constData(), local(target).constData(), local(from).constData());
        removeOldLink();
        return Migration::Outcome::Done;
    }
    // A database the service may not read and write is not one it can take over.
    if (const int error = accessError(target))
        return unreachable(error);
    if (QFileInfo(to).isFile())
        return twoDatabases(target, "another file");
    qInfo("Migration::migrateFile: Old file found: %s, a link to %s", local(from).constData(),
        local(target).constData());
    if (!settleLeftCompanions(from, to))
        return Migration::Outcome::CannotTell;
    createFolder(toFolder);
    const auto kept = [&](const QString& inTheWay, int error) {
        qWarning("Migration::migrateFile: Failed to move file to %s", local(to).constData());
        keptBecause(why, { to, inTheWay, error });
        return Migration::Outcome::Kept;
    };
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        qWarning("Migration::migrateFile: cannot make the link %s: %s", local(to).constData(),
            std::strerror(error));
        return kept(to, error);
    }
    step("placed", to);
    if (const int error = syncFolderError(toFolder)) {
        // Both links lead to the same file; the old one is the one this run uses.
        ::unlink(QFile::encodeName(to).constData());
        return kept(toFolder, error);
    }
    step("destination synced", toFolder);
    qInfo("Migration::migrateFile: %s links to %s, which stays where it is with its companions",
        local(to).constData(), local(target).constData());
    removeOldLink();
    return Migration::Outcome::Done;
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
        const int error = resolveLink(current, target);
        if (error != 0 && error != ELOOP) {
            reportUnreachable("migrateDatabase", current, error, "uses it");
            return stop(unreachableReason("current", current));
        }
    }
    // Nor while the service may not read or write the database there: an old one would be
    // deleted as its duplicate, and the run could not open it.
    if (QFileInfo(current).isFile()) {
        if (const int error = accessError(current)) {
            if (currentIsLink) {
                reportUnreachable("migrateDatabase", current, error, "uses it");
                return stop(unreachableReason("current", current));
            }
            qCritical("Migration::migrateDatabase: %s cannot be read or written by the service: "
                      "%s. The service does not start, and changes nothing: once it may read and "
                      "write it, the next start uses it",
                local(current).constData(), std::strerror(error));
            return stop(
                QStringLiteral("may not read or write the current database %1").arg(current));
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
        // the old name went) names nothing that went: the backups beside old are its own.
        if (QFileInfo::exists(old) || QFileInfo(old).isSymLink())
            forgetRecordOf(old);
        switch (outcome) {
        case Outcome::Done:
        case Outcome::Deleted:
            continue;
        case Outcome::CannotTell:
            return stop(QStringLiteral("cannot tell which files belong to the database"));
        case Outcome::Split:
            return stop(QStringLiteral("cannot put the files of the database together"));
        case Outcome::Unreachable:
            return stop(unreachableReason("old", old));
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
        for (const QString& companion : companionsAt(current)) {
            if (!companion.endsWith(QLatin1String("-shm")) && QFileInfo(companion).size() > 0) {
                setAside(companion);
                continue;
            }
            removeFile(companion);
            qInfo("Migration::migrateFile: removed %s: the companion of no database",
                local(companion).constData());
        }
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
    const auto removeCopies = [&to] {
        for (const QString& name : QStringList { to } + companionNames(to)) {
            const QString copy = name + TemporarySuffix;
            if (QFileInfo(copy).isFile() && QFile::remove(copy))
                qInfo("Migration::migrateFile: removed the unfinished copy %s",
                    local(copy).constData());
        }
    };
    if (QFileInfo(from).isSymLink()) {
        removeCopies();
        return migrateLink(from, to, why);
    }
    // Paths are compared by the file they name: through a linked folder or a hard link the
    // "old" file can be the current one, and deleting it as a leftover would lose it.
    if (FileUtil::isSameFile(from, to)) {
        qInfo("Migration::migrateFile: nothing to do, source = destination");
        return Outcome::Done;
    }
    removeCopies();
    if (!QFile::exists(from)) {
        qInfo(
            "Migration::migrateFile: nothing to do, %s already migrated", local(from).constData());
        return Outcome::Done;
    }
    if (QFileInfo(to).isFile()) {
        // A destination is only ever placed whole, with its companions: those of the old file
        // are copies of them, or belong to nothing once it is gone. Anything else of that name
        // (a folder) is no database: the move fails on it, and the old one stays.
        qInfo("Migration::migrateFile: new file already exists, deleting %s",
            local(from).constData());
        recordWent(from, "deleted", to);
        for (const QString& companion : companionNames(from))
            deleteAsDuplicate(companion);
        deleteAsDuplicate(from);
        return Outcome::Deleted;
    }
    qInfo("Migration::migrateFile: Old file found: %s", local(from).constData());
    // Nothing opens or moves the old file while a part of it may lie at the new place.
    if (!settleLeftCompanions(from, to))
        return Outcome::CannotTell;

    // A missing destination folder would make the move fail; the database would then start
    // empty at the new place and the next start would delete the old file as "already
    // migrated". Create the folder first, readable by its owner only.
    createFolder(QFileInfo(to).absolutePath());

    const QList<MovedFile> files = filesOf(from, to);
    // A rename keeps the file: the record names it before it goes to its new name. A move that
    // copies instead names its copy before the old files are removed.
    recordWent(from, "moved", from);
    Failure failed;
    Placing placing = renameAll(files, failed);
    if (placing == Placing::Across)
        placing = copyAll(files, failed);
    if (placing == Placing::Split)
        return Outcome::Split;
    if (placing != Placing::Placed) {
        qWarning("Migration::migrateFile: Failed to move file to %s",
            local(failed.destination).constData());
        keptBecause(why, failed);
        return Outcome::Kept;
    }
    for (const MovedFile& file : files)
        qInfo("Migration::migrateFile: File moved to %s", local(file.to).constData());
    return Outcome::Done;
}

Migration::Went Migration::wentTo(const QString& old, const QString& current, QString* why)
{
    const auto nowhere = [why](const QString& reason) {
        if (why)
            *why = reason;
        return Went::Nowhere;
    };
    if (QFileInfo::exists(old) || QFileInfo(old).isSymLink())
        return nowhere(QStringLiteral("%1 is there").arg(old));
    const QString record = old + RecordSuffix;
    QFile file(record);
    if (!QFileInfo(record).isFile() || QFileInfo(record).isSymLink()
        || !file.open(QIODevice::ReadOnly)) {
        return nowhere(
            QStringLiteral("no start of the service moved it to %1 or deleted it as a duplicate "
                           "of the database there")
                .arg(current));
    }
    QByteArray what;
    FileIdentity recorded;
    if (!readRecord(file.read(200), what, recorded))
        return nowhere(QStringLiteral("its record %1 cannot be read").arg(record));
    FileIdentity found;
    if (identityOf(current, found) != 0 || !(found == recorded)) {
        return nowhere(
            QStringLiteral("%1 no longer holds the database that went there from it").arg(current));
    }
    return what == "deleted" ? Went::Deleted : Went::Moved;
}

void Migration::forgetRecordOf(const QString& old)
{
    const QString record = old + RecordSuffix;
    if (QFileInfo(record).isFile() && !QFileInfo(record).isSymLink())
        removeFile(record);
}

void Migration::setStepHook(std::function<void(const char* step, const QString& path)> hook)
{
    stepHook() = std::move(hook);
}
