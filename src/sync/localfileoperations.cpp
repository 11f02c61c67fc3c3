/*
 * Carries out the local part of a sync plan: trashing files and folders, setting a file aside as a
 * conflict copy, creating folders, moving and renaming. Each exec method turns the action into a
 * key relative to the synced folder, looks at the entry through _fs, and changes the disk once its
 * checks pass. The result goes into the action as a status with details, and the return value
 * tells success; a successful backup leaves the status open. A file must still match _scan before
 * it is trashed or renamed, so a newer edit is skipped, not lost.
 */
#include "sync/localfileoperations.h"

#include "core/stringutil.h"
#include "model/syncstate.h"
#include "sync/syncaction.h"

#include <QFileInfo>
#include <QHostInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Written by conflictCopyName and searched for by isConflictCopy. With another text here, copies
// already on disk would no longer be recognised, and execDeleteLocalDir could take them for
// leftovers if their names match its pattern.
const QString LocalFileOperations::CONFLICT_MARKER = QStringLiteral("conflicted copy");

namespace {

// Conflict-copy names tried before the operation gives up.
constexpr int MAX_CONFLICT_CANDIDATES = 10000;

QString quoted(const QString& text)
{
    return StringUtil::quote(text);
}

// The relative path of a parent path and a name: false for a name that is empty, "." or "..",
// or holds "/", and for a parent path with a "." or ".." component (no path outside the
// folder).
bool keyOf(const QString& parent, const QString& name, QString& key)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')))
        return false;
    // Empty parts are dropped: the parent "/a//b/" and the name "c" give "a/b/c", and an empty
    // parent gives "c".
    QStringList parts = parent.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    parts.append(name);
    key = parts.join(QLatin1Char('/'));
    return true;
}

// An entry at the top has the empty key as its parent, which _fs takes as the synced folder
// itself: "a/b.txt" gives "a", "b.txt" gives an empty text.
QString parentKey(const QString& key)
{
    const int slash = key.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : key.left(slash);
}

QString nameOf(const QString& key)
{
    // Without a slash lastIndexOf gives -1, so mid starts at 0 and the whole key is the name.
    return key.mid(key.lastIndexOf(QLatin1Char('/')) + 1);
}

// Why a step failed, for messages and log lines; empty only for no error.
QString reasonOf(int error)
{
    // ELOOP and ENOTDIR get their own texts because _fs answers them for a link or a file among
    // the ancestors, which the system's wording would not make clear.
    switch (error) {
    case 0:
        return QString();
    case ELOOP:
        return QStringLiteral("the path leads through a symbolic link");
    case ENOTDIR:
        return QStringLiteral("the path leads through a file");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString withReason(const QString& message, int error)
{
    const QString reason = reasonOf(error);
    // Both texts are filled in by one arg call, so a "%2" inside the message is kept as it is.
    return reason.isEmpty() ? message : QStringLiteral("%1 (%2)").arg(message, reason);
}

// A message that says itself that the entry is missing: a plain missing entry adds nothing.
QString missingWithReason(const QString& message, int error)
{
    // An error of 0 also gives the plain message: callers pass it when the entry exists but is of
    // the wrong kind.
    return error == ENOENT ? message : withReason(message, error);
}

// A path that names no entry inside the folder ("." or ".." components, an empty name).
QString invalidPath(const QString& message)
{
    return QStringLiteral("%1 (invalid path)").arg(message);
}

// Meant for the debug lines. The warning, info and critical lines here carry no path, and new log
// lines should keep to that split.
QString localPathLine(const SyncAction& action)
{
    return QStringLiteral("'%1'/'%2'").arg(quoted(action.localPath()), quoted(action.name()));
}

} // namespace

LocalFileOperations::LocalFileOperations(ILocalFileSystem& fs, const SyncState& scan)
    : _fs(fs)
    , _scan(scan)
{ }

void LocalFileOperations::setHostName(const QString& hostName)
{
    _hostName = hostName;
    // The flag makes an empty host name a valid setting: conflictCopyName then leaves out the
    // machine part, where an unset name would be asked from the system.
    _hostNameSet = true;
}

void LocalFileOperations::setDate(const QDate& date)
{
    _date = date;
}

void LocalFileOperations::setDeletablePattern(const QRegularExpression& pattern)
{
    _deletable = pattern;
    // Keeps a set but empty pattern apart from none set: the empty one makes execDeleteLocalDir
    // accept no leftovers, while without a setting the pattern of SyncAction applies.
    _deletableSet = true;
}

QString LocalFileOperations::hostName() const
{
    return _hostNameSet ? _hostName : QHostInfo::localHostName();
}

QDate LocalFileOperations::date() const
{
    // An invalid date stands for "not set", so setDate with one goes back to the current day.
    return _date.isValid() ? _date : QDate::currentDate();
}

QRegularExpression LocalFileOperations::deletablePattern() const
{
    return _deletableSet ? _deletable : SyncAction::deletablePattern();
}

// Builds the name from its parts without looking at the disk. For "report.tar.gz", host "pc1.lan"
// and number 2 the result is "report(pc1's conflicted copy yyyy-MM-dd 2).tar.gz" with the day
// filled in; number 0 leaves out the counter and its space.
QString LocalFileOperations::conflictCopyName(
    const QString& fileName, const QString& hostName, const QDate& date, int number)
{
    // The split is at the first dot, not the last, so a compound ending such as ".tar.gz" stays
    // whole. A name that starts with a dot has an empty base: ".profile" becomes "(...).profile".
    const int dot = fileName.indexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? fileName : fileName.left(dot);
    const QString suffix = dot < 0 ? QString() : fileName.mid(dot + 1);
    static const QRegularExpression fromFirstDot(QStringLiteral("\\..*"));
    QString machine = hostName;
    machine.remove(fromFirstDot);
    if (!machine.isEmpty())
        machine += QStringLiteral("'s ");
    const QString counter = number > 0 ? QStringLiteral(" %1").arg(number) : QString();
    // One arg call fills in all the parts, so a file name that itself holds "%3" comes through
    // unchanged.
    return QStringLiteral("%1(%2%3 %4%5)%6")
        .arg(base, machine, CONFLICT_MARKER, date.toString(QStringLiteral("yyyy-MM-dd")), counter,
            suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

bool LocalFileOperations::isConflictCopy(const QString& name)
{
    // The marker counts anywhere in the name, so a copy that was renamed but still holds the text
    // is recognised.
    return name.contains(CONFLICT_MARKER);
}

// In doubt a file counts as changed: when the scan has no valid record for the key, when the
// record is no file or has no valid time, or when something other than a regular file is there
// now. Folders therefore never pass.
bool LocalFileOperations::unchangedSinceScan(const QString& key, const DirEntry& entry) const
{
    const FsObject seen = _scan.findFsObject(key);
    // Times are compared below the millisecond where possible, so an edit of equal size within the
    // same millisecond can still show. An mtimeNs of 0 means no time was taken from a look, and -1
    // is passed instead of a nanosecond part.
    return seen.isValid() && seen.isFile() && entry.kind == DirEntry::File
        && seen.localMtime().isValid() && seen.size() == entry.size
        && FsObject::compareLocalMtimes(seen.localMtime(), seen.localMtimeNsPart(),
               QDateTime::fromMSecsSinceEpoch(entry.mtimeMs, Qt::UTC),
               entry.stamp.mtimeNs != 0 ? entry.stamp.mtimeNsPart() : -1)
        == 0;
}

// Returns false so that callers can end with it directly, as with their own fail. They call it
// before their first change on disk, so the file is left as it was found.
bool LocalFileOperations::skipChanged(SyncAction& action, const char* origin, const QString& key)
{
    qWarning("LocalFileOperations::%s: local file changed since the scan, skipped", origin);
    qDebug("LocalFileOperations::%s: local file changed since the scan, skipped: '%s'", origin,
        qUtf8Printable(quoted(key)));
    action.setExecuted(SyncAction::WARN_SKIPPED,
        QStringLiteral("Local file changed since the scan"), action.localFullPath());
    return false;
}

// ---- delete a file ----

bool LocalFileOperations::execDeleteLocalFile(SyncAction& action)
{
    const auto fail = [&action](const QString& message) {
        qWarning("LocalFileOperations::execDeleteLocalFile: delete local file failed");
        qDebug("LocalFileOperations::execDeleteLocalFile: delete local file failed: %s",
            qUtf8Printable(localPathLine(action)));
        action.setExecuted(SyncAction::ERR_LOCAL_FILE_DELETE, message, action.localFullPath());
        return false;
    };
    QString key;
    if (!keyOf(action.path(), action.name(), key))
        return fail(invalidPath(QStringLiteral("Local file to delete not found")));
    DirEntry entry;
    if (const int error = _fs.stat(key, entry))
        return fail(missingWithReason(QStringLiteral("Local file to delete not found"), error));
    // The look does not follow links, so a link that took the file's place is refused here instead
    // of being trashed.
    if (entry.kind != DirEntry::File)
        return fail(QStringLiteral("File to delete is not a file"));
    if (!unchangedSinceScan(key, entry))
        return skipChanged(action, "execDeleteLocalFile", key);
    if (const int error = _fs.moveToTrash(key)) {
        // never deleted outright: a file the trash refuses stays where it is
        qWarning("LocalFileOperations::execDeleteLocalFile: Unable to trash local file");
        qDebug("LocalFileOperations::execDeleteLocalFile: Unable to trash local file: '%s'",
            qUtf8Printable(quoted(action.localFullPath())));
        return fail(withReason(QStringLiteral("Unable to delete local file"), error));
    }
    qInfo("LocalFileOperations::execDeleteLocalFile: delete local file ok");
    qDebug("LocalFileOperations::execDeleteLocalFile: delete local file ok: %s",
        qUtf8Printable(localPathLine(action)));
    action.setExecuted(SyncAction::STATUS_OK);
    return true;
}

// ---- conflict copy ----

bool LocalFileOperations::execBackupLocalFile(SyncAction& action, QString* copyPath)
{
    // Declared before fail, which captures it by reference: the debug line then names the
    // candidate tried last, or nothing when the failure comes before the loop.
    QString copy;
    const auto fail = [&action, &copy](SyncAction::ActionStatus status, const QString& message) {
        qWarning("LocalFileOperations::execBackupLocalFile: backup local file failed");
        qDebug("LocalFileOperations::execBackupLocalFile: backup local file failed: %s to '%s'",
            qUtf8Printable(localPathLine(action)), qUtf8Printable(quoted(copy)));
        action.setExecuted(status, message, action.localFullPath());
        return false;
    };
    QString key;
    if (!keyOf(action.path(), action.name(), key))
        return fail(
            SyncAction::ERR_FILE_MISSING, invalidPath(QStringLiteral("File to rename not found")));
    DirEntry entry;
    const int missing = _fs.stat(key, entry);
    // An entry that is no regular file is reported as missing too; the error is 0 then, so the
    // message carries no reason.
    if (missing || entry.kind != DirEntry::File)
        return fail(SyncAction::ERR_FILE_MISSING,
            missingWithReason(QStringLiteral("File to rename not found"), missing));
    if (!unchangedSinceScan(key, entry))
        return skipChanged(action, "execBackupLocalFile", key);

    const QString folder = parentKey(key);
    // Host and day are read once, so the candidates differ in their counter alone, even when
    // midnight passes during the loop.
    const QString host = hostName();
    const QDate day = date();
    // The first candidate has no counter, the next ones end in " 1", " 2" and so on up to " 9999".
    for (int number = 0; number < MAX_CONFLICT_CANDIDATES; ++number) {
        const QString name = conflictCopyName(action.name(), host, day, number);
        copy = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        DirEntry taken;
        // free holds an errno: 0 means the name is taken, ENOENT that it is free. Any other error,
        // such as ENOTUNIQ, ends the operation with the file still under its own name.
        const int free = _fs.stat(copy, taken);
        if (free == 0)
            continue;
        if (free != ENOENT)
            return fail(SyncAction::ERR_FILE_BACKUP,
                withReason(QStringLiteral("Failed to rename file"), free));
        // The look-up above merely spares useless attempts. That no existing entry is overwritten
        // rests on rename refusing a taken target.
        const int error = _fs.rename(key, copy);
        if (error == EEXIST)
            continue; // taken meanwhile
        if (error)
            return fail(SyncAction::ERR_FILE_BACKUP,
                withReason(QStringLiteral("Failed to rename file"), error));
        qInfo("LocalFileOperations::execBackupLocalFile: backup local file ok");
        qDebug("LocalFileOperations::execBackupLocalFile: backup local file ok: %s to '%s'",
            qUtf8Printable(localPathLine(action)), qUtf8Printable(quoted(copy)));
        // Receives the key relative to the synced folder, not an absolute path, and is written on
        // success only.
        if (copyPath)
            *copyPath = copy;
        return true; // the download gives the action its final status
    }
    // Reached when all 10000 candidates were taken; no single errno explains that, so the message
    // has no reason.
    return fail(SyncAction::ERR_FILE_BACKUP, QStringLiteral("Failed to rename file"));
}

// ---- create a folder ----

bool LocalFileOperations::execCreateLocalDir(SyncAction& action)
{
    const auto fail = [&action](SyncAction::ActionStatus status, const QString& message,
                          const QString& details) {
        qDebug("LocalFileOperations::execCreateLocalDir: create local dir failed: %s",
            qUtf8Printable(localPathLine(action)));
        // The length is in UTF-8 bytes, not characters, plus 1 for the separator: a path of 10
        // bytes and the name "é" (2 bytes) give 13.
        qWarning("LocalFileOperations::execCreateLocalDir: local dir not created: Likely reason "
                 "is full pathname length too long - Full pathname length: %lld",
            static_cast<long long>(
                action.localPath().toUtf8().size() + action.name().toUtf8().size() + 1));
        action.setExecuted(status, message, details);
        return false;
    };
    QString key;
    if (!keyOf(action.path(), action.name(), key))
        return fail(SyncAction::ERR_DIR_CREATE,
            invalidPath(QStringLiteral("Unable to create folder")), action.localFullPath());
    // Looked at first so that a missing parent gets its own status and is not reported as a failed
    // creation. For a folder at the top the key is empty and the synced folder itself is checked.
    DirEntry parent;
    const int parentError = _fs.stat(parentKey(key), parent);
    // When something other than a folder is there, parentError is 0, so an errno is chosen by kind
    // to give the message a reason: ELOOP for a link, ENOTDIR for the rest.
    if (parentError || parent.kind != DirEntry::Dir)
        return fail(SyncAction::ERR_PARENT_DIR_MISSING,
            missingWithReason(QStringLiteral("Missing parent folder"),
                parentError ? parentError : (parent.kind == DirEntry::Link ? ELOOP : ENOTDIR)),
            action.localPath());
    DirEntry existing;
    // Only a real folder ends here. A file or link of that name goes on to makeDir, which answers
    // EEXIST and leads to ERR_DIR_CREATE.
    if (_fs.stat(key, existing) == 0 && existing.kind == DirEntry::Dir)
        return fail(SyncAction::ERR_DIR_ALREADY_EXISTS, QStringLiteral("Folder already exists"),
            action.localFullPath());
    if (const int error = _fs.makeDir(key)) {
        // The folder may be there with its name not synced to disk: the details say so.
        DirEntry made;
        // Another look tells whether the folder was made although the call failed. EEXIST is left
        // out, since the entry was then there before the call. The action fails in both cases.
        const bool unsynced
            = error != EEXIST && _fs.stat(key, made) == 0 && made.kind == DirEntry::Dir;
        if (unsynced)
            qWarning("LocalFileOperations::execCreateLocalDir: created local folder not synced to "
                     "disk: '%s'",
                qUtf8Printable(reasonOf(error)));
        return fail(SyncAction::ERR_DIR_CREATE,
            withReason(QStringLiteral("Unable to create folder"), error),
            unsynced ? QStringLiteral("%1 (created, not synced to disk: %2)")
                           .arg(action.localFullPath(), reasonOf(error))
                     : action.localFullPath());
    }
    qInfo("LocalFileOperations::execCreateLocalDir: create local dir ok");
    qDebug("LocalFileOperations::execCreateLocalDir: create local dir ok: %s",
        qUtf8Printable(localPathLine(action)));
    action.setExecuted(SyncAction::STATUS_OK);
    return true;
}

// ---- delete a folder ----

bool LocalFileOperations::execDeleteLocalDir(SyncAction& action)
{
    const auto fail = [&action](SyncAction::ActionStatus status, const QString& message) {
        qWarning("LocalFileOperations::execDeleteLocalDir: delete local dir failed");
        qDebug("LocalFileOperations::execDeleteLocalDir: delete local dir failed: %s",
            qUtf8Printable(localPathLine(action)));
        action.setExecuted(status, message, action.localFullPath());
        return false;
    };
    const QRegularExpression leftovers = deletablePattern();
    QString key;
    // A folder that cannot be found is recorded directly, not through fail, so no warning is
    // logged for it.
    if (!keyOf(action.path(), action.name(), key)) {
        action.setExecuted(SyncAction::ERR_DIR_MISSING,
            invalidPath(QStringLiteral("Missing folder")), action.localFullPath());
        return false;
    }
    DirEntry folder;
    const int missing = _fs.stat(key, folder);
    if (missing || folder.kind != DirEntry::Dir) {
        // a link or file at the folder's place is no folder of ours either
        action.setExecuted(SyncAction::ERR_DIR_MISSING,
            missingWithReason(QStringLiteral("Missing folder"), missing), action.localFullPath());
        return false;
    }
    // Only the direct entries are judged. A sub-folder counts by its name like a file, and its own
    // content is not looked at.
    QList<DirEntry> listed;
    if (const int error = _fs.list(key, listed))
        return fail(SyncAction::ERR_DIR_DELETE,
            withReason(QStringLiteral("Unable to delete local folder"), error));
    QList<DirEntry> entries;
    // Vanished entries stay in the list: it is unknown where they went, so one whose name is no
    // leftover still stops the delete.
    for (const DirEntry& entry : listed) {
        // links and special files are not listed; a name that cannot be read is content
        if (entry.kind != DirEntry::Link && entry.kind != DirEntry::Special)
            entries.append(entry);
    }
    // The file system may list in any order; sorting makes the messages name the same entry on
    // each run.
    std::sort(entries.begin(), entries.end(),
        [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    // An empty pattern would match every name and turn the user's files into leftovers. With an
    // empty or invalid pattern nothing is a leftover, so any entry kept above stops the delete.
    const bool patternUsable = !leftovers.pattern().isEmpty() && leftovers.isValid();
    // match searches within the name, so a pattern that must cover whole names needs its own
    // anchors: a bare "tmp" would also accept "tmpl.doc".
    for (const DirEntry& entry : entries) {
        // a conflict copy holds a version the user made: never a leftover
        const bool leftover = patternUsable && entry.kind != DirEntry::Undecodable
            && !isConflictCopy(entry.name) && leftovers.match(entry.name).hasMatch();
        if (!leftover)
            return fail(SyncAction::ERR_DIR_DELETE,
                QStringLiteral("Unable to delete local folder (not empty: '%1')").arg(entry.name));
    }
    // The folder goes to the trash in one move, with its leftovers and any links or special files
    // inside, so all of it can be restored together.
    if (const int error = _fs.moveToTrash(key)) {
        qWarning("LocalFileOperations::execDeleteLocalDir: Unable to trash local folder: %s",
            qUtf8Printable(reasonOf(error)));
        // a folder that holds nothing at all loses nothing when it is removed; with leftovers
        // in it, it stays
        if (!entries.isEmpty())
            return fail(SyncAction::ERR_DIR_DELETE,
                QStringLiteral("Unable to delete local folder (contains %1 deletable objects, "
                               "first: %2)")
                    .arg(entries.size())
                    .arg(entries.first().name));
        // The list can be empty while links or special files, filtered out above, are still
        // inside. removeEmptyDir refuses such a folder, so they are not lost.
        if (_fs.removeEmptyDir(key) != 0)
            return fail(SyncAction::ERR_DIR_DELETE,
                QStringLiteral("Unable to delete local folder (is empty)"));
    }
    qInfo("LocalFileOperations::execDeleteLocalDir: delete local dir ok");
    qDebug("LocalFileOperations::execDeleteLocalDir: delete local dir ok: %s",
        qUtf8Printable(localPathLine(action)));
    action.setExecuted(SyncAction::STATUS_OK);
    return true;
}

// ---- move or rename ----

bool LocalFileOperations::execMoveRenameLocalFile(SyncAction& action)
{
    return moveRename(action, false);
}

bool LocalFileOperations::execMoveRenameLocalDir(SyncAction& action)
{
    return moveRename(action, true);
}

// For a change of case only, such as "Photo.jpg" to "photo.jpg". Where the file system ignores
// case, the target name finds the source itself, and a rename that never replaces would answer
// EEXIST; the detour frees the name first. Returns 0 or the errno of the failed step, and sets
// stranded only when the entry could not be put back.
int LocalFileOperations::renameInTwoSteps(const QString& from, const QString& to, QString& stranded)
{
    const QString folder = parentKey(from);
    QString temporary;
    int error = EEXIST;
    // Starting with EEXIST lets the loop run; it draws a new number while the temporary name is
    // taken, and any other result ends it. The number is padded to six digits: 42 gives
    // "Photo.jpg.renaming-000042".
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        // a visible name: after a crash between the steps the entry is seen, never lost
        const QString number = QStringLiteral("%1").arg(
            QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
        const QString name = QStringLiteral("%1.renaming-%2").arg(nameOf(from), number);
        temporary = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        error = _fs.rename(from, temporary);
    }
    // The first step failed, so the entry still has its old name and nothing needs undoing.
    if (error)
        return error;
    error = _fs.rename(temporary, to);
    // The way back is tried only after a failed second step. Its own errno is dropped: the caller
    // gets the reason why the target could not be reached, also when the entry is back under its
    // old name.
    if (error && _fs.rename(temporary, from) != 0) {
        qCritical("LocalFileOperations::renameInTwoSteps: entry left under its temporary name");
        qDebug("LocalFileOperations::renameInTwoSteps: entry left under its temporary name: '%s'",
            qUtf8Printable(quoted(temporary)));
        stranded = temporary;
    }
    return error;
}

// The shared body of both move methods; folder selects the texts, the statuses and the checks.
// Both keys and the source are checked before the rename, and success is recorded only after the
// renamed names are synced.
bool LocalFileOperations::moveRename(SyncAction& action, bool folder)
{
    const char* origin = folder ? "execMoveRenameLocalDir" : "execMoveRenameLocalFile";
    const QString what = folder ? QStringLiteral("folder") : QStringLiteral("file");
    const auto fail
        = [&](SyncAction::ActionStatus status, const QString& message, const QString& details) {
              qWarning("LocalFileOperations::%s: move local %s failed", origin, qPrintable(what));
              qDebug("LocalFileOperations::%s: move local %s failed: %s", origin, qPrintable(what),
                  qUtf8Printable(localPathLine(action)));
              action.setExecuted(status, message, details);
              return false;
          };
    const SyncAction::ActionStatus failed
        = folder ? SyncAction::ERR_MOVE_RENAME_DIR : SyncAction::ERR_MOVE_RENAME_FILE;
    const QString notFound = folder ? QStringLiteral("Local folder to move not found")
                                    : QStringLiteral("Local file to move not found");
    QString source;
    QString target;
    if (!keyOf(action.oldPath(), action.oldName(), source)
        || !keyOf(action.path(), action.name(), target))
        return fail(failed, invalidPath(notFound), action.oldLocalFullPath());
    DirEntry entry;
    const int missing = _fs.stat(source, entry);
    if (missing || (folder && entry.kind != DirEntry::Dir))
        return fail(failed, missingWithReason(notFound, missing), action.oldLocalFullPath());
    if (!folder && entry.kind != DirEntry::File)
        return fail(
            failed, QStringLiteral("File to move is not a file"), action.oldLocalFullPath());
    // Folders must be left out of this test: unchangedSinceScan answers false for them, so each
    // folder move would be skipped.
    if (!folder && !unchangedSinceScan(source, entry))
        return skipChanged(action, origin, source);

    // rename(2) keeps the times of what it moves: nothing is reset afterwards, so an edit made
    // meanwhile keeps its own time
    const bool caseOnly = parentKey(source) == parentKey(target) && source != target
        && QString::compare(source, target, Qt::CaseInsensitive) == 0;
    QString stranded;
    // The detour needs the same parent: "a/X" to "a/x" takes two steps, while "A/x" to "a/x" is a
    // plain rename, since its parent keys differ.
    const int error
        = caseOnly ? renameInTwoSteps(source, target, stranded) : _fs.rename(source, target);
    if (error == EEXIST)
        return fail(
            folder ? SyncAction::ERR_DIR_ALREADY_EXISTS : SyncAction::ERR_FILE_ALREADY_EXISTS,
            folder ? QStringLiteral("The directory already exists")
                   : QStringLiteral("The file already exists"),
            action.localFullPath());
    if (error) {
        qWarning("LocalFileOperations::%s: Unable to move local %s: '%s'", origin, qPrintable(what),
            qUtf8Printable(reasonOf(error)));
        qDebug("LocalFileOperations::%s: Unable to move local %s: '%s'", origin, qPrintable(what),
            qUtf8Printable(quoted(action.oldLocalFullPath())));
        // The details say where the entry is now: at its old path, or, when the way back failed
        // too, under its temporary name, which is a relative key and so gets the root path in
        // front.
        return fail(failed,
            withReason(folder ? QStringLiteral("Unable to move local folder")
                              : QStringLiteral("Unable to move local file"),
                error),
            stranded.isEmpty() ? action.oldLocalFullPath()
                               : _fs.rootPath() + QLatin1Char('/') + stranded);
    }
    // The new name is on disk before the engine records the move: after a power loss a
    // recorded move must not be undone on disk (the next run would take the old name for a
    // move back and make it on the server). The target's folder first, then the source's.
    const QString targetFolder = parentKey(target);
    const QString sourceFolder = parentKey(source);
    int unsynced = _fs.syncFolder(targetFolder);
    // A rename within one folder changes names in that folder alone, so one sync covers both.
    // After a failed first sync the second is not tried, and the first errno is the one reported.
    if (!unsynced && sourceFolder != targetFolder)
        unsynced = _fs.syncFolder(sourceFolder);
    // The entry already has its new name and is not moved back, so the details give the new path
    // although the action counts as failed.
    if (unsynced) {
        qWarning("LocalFileOperations::%s: moved local %s not synced to disk: '%s'", origin,
            qPrintable(what), qUtf8Printable(reasonOf(unsynced)));
        return fail(failed,
            withReason(folder ? QStringLiteral("Moved local folder not synced to disk")
                              : QStringLiteral("Moved local file not synced to disk"),
                unsynced),
            action.localFullPath());
    }
    qInfo("LocalFileOperations::%s: move local %s ok", origin, qPrintable(what));
    qDebug("LocalFileOperations::%s: move local %s ok: %s", origin, qPrintable(what),
        qUtf8Printable(localPathLine(action)));
    action.setExecuted(SyncAction::STATUS_OK);
    return true;
}
