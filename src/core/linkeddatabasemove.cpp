#include "core/linkeddatabasemove.h"

#include "core/fileutil.h"
#include "core/moverecord.h"
#include "core/startupremoval.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray local(const QString& path)
{
    return path.toLocal8Bit();
}

} // namespace

// An old database name that is a link (a person keeps the database elsewhere and linked it
// there): its database is the file the link leads to, whose companions lie beside that file,
// not beside the link. The file stays where the person put it, with its companions: the move
// places a link to it at the new name and then removes the old link. Each step leaves a state
// that the next start finishes: a link at the new name that leads to the same file means that
// only the old link is left to remove. The old link goes only once the new name leads to its
// file: a link whose file cannot be reached (its disk not mounted) may lead to the only
// database there is, and one beside another database at the new place leads to a second one.
DatabaseMove::Result LinkedDatabaseMove::move(const QString& from, const QString& to)
{
    using Outcome = DatabaseMove::Outcome;
    DatabaseMove::Result result;
    const auto done = [&](Outcome outcome) {
        result.outcome = outcome;
        return result;
    };
    // The new place holds a database that the old link does not lead to: the service uses it,
    // and the person decides which of the two to keep.
    const auto twoDatabases = [&](const QString& leadsTo, const char* what) {
        qWarning(
            "LinkedDatabaseMove::move: two databases: %s, a link to %s (%s), and %s, which the "
            "service uses; neither is changed or removed, nor the link: keep the one you "
            "want and move the other away",
            local(from).constData(), local(leadsTo).constData(), what, local(to).constData());
        return done(Outcome::Done);
    };
    // The file may be on a disk that is not there at this start: a database made at the new
    // place meanwhile would be taken for the moved one once it is back.
    const auto unreachable = [&](int error) {
        if (QFileInfo(to).isFile()) {
            const QByteArray why = QByteArray("which cannot be reached: ") + std::strerror(error);
            return twoDatabases(QFileInfo(from).symLinkTarget(), why.constData());
        }
        reportUnreachable("LinkedDatabaseMove::move", from, error, "moves it");
        return done(Outcome::Unreachable);
    };
    QString target;
    if (const int error = resolveLink(from, target)) {
        if (error != ELOOP)
            return unreachable(error);
        qWarning("LinkedDatabaseMove::move: %s is a link that leads to no file (%s): it is left "
                 "as it is, and the service goes on without it",
            local(from).constData(), std::strerror(error));
        return done(Outcome::Done);
    }
    struct stat info = {};
    if (::stat(QFile::encodeName(target).constData(), &info) != 0)
        return unreachable(errno);
    if (!S_ISREG(info.st_mode)) {
        qWarning("LinkedDatabaseMove::move: %s is a link to %s, which is no database file: it is "
                 "left as it is, and the service goes on without it",
            local(from).constData(), local(target).constData());
        return done(Outcome::Done);
    }
    const QString fromFolder = QFileInfo(from).absolutePath();
    const QString toFolder = QFileInfo(to).absolutePath();
    const auto kept = [&](const QString& inTheWay, int error) {
        result.stoppedAt = to;
        result.why = DatabaseMove::keptBecause(inTheWay, error);
        return done(Outcome::Kept);
    };
    // The link that this start placed at the new name goes again where the move is not made.
    const auto takeBack = [&](bool placedHere) {
        if (placedHere)
            StartupRemoval::remove(to, StartupRemoval::Proof::leadsWhere(from));
    };
    const auto removeOldLink = [&](bool placedHere) {
        if (const int error = DatabaseMove::record(from, to)) {
            takeBack(placedHere);
            return kept(from + MoveRecord::Suffix, error);
        }
        QString why;
        if (!StartupRemoval::remove(from, StartupRemoval::Proof::leadsWhere(to), &why)) {
            qWarning("LinkedDatabaseMove::move: cannot remove the link %s: %s",
                local(from).constData(), local(why).constData());
            return done(Outcome::Done);
        }
        DatabaseMove::step("removed", from);
        DatabaseMove::syncFolder(fromFolder);
        DatabaseMove::step("source synced", fromFolder);
        result.placed << to;
        return done(Outcome::Done);
    };
    if (FileUtil::isSameFile(target, to)) {
        // The new name links to the same file: a move that stopped before the old link went.
        qInfo("LinkedDatabaseMove::move: %s links to %s already, removing the link %s",
            local(to).constData(), local(target).constData(), local(from).constData());
        return removeOldLink(false);
    }
    // A database the service may not read and write is not one it can take over.
    if (const int error = DatabaseMove::accessError(target))
        return unreachable(error);
    if (QFileInfo(to).isFile())
        return twoDatabases(target, "another file");
    qInfo("LinkedDatabaseMove::move: Old file found: %s, a link to %s", local(from).constData(),
        local(target).constData());
    if (!DatabaseMove::settleLeftCompanions(from, to))
        return done(Outcome::CannotTell);
    DatabaseMove::createFolder(toFolder);
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        qWarning("LinkedDatabaseMove::move: cannot make the link %s: %s", local(to).constData(),
            std::strerror(error));
        return kept(to, error);
    }
    DatabaseMove::step("placed", to);
    if (const int error = DatabaseMove::syncFolder(toFolder)) {
        // Both links lead to the same file; the old one is the one this run uses.
        takeBack(true);
        return kept(toFolder, error);
    }
    DatabaseMove::step("destination synced", toFolder);
    qInfo("LinkedDatabaseMove::move: %s links to %s, which stays where it is with its companions",
        local(to).constData(), local(target).constData());
    return removeOldLink(true);
}

int LinkedDatabaseMove::resolveLink(const QString& link, QString& target)
{
    char* resolved = ::realpath(QFile::encodeName(link).constData(), nullptr);
    if (!resolved)
        return errno;
    target = QFile::decodeName(resolved);
    std::free(resolved);
    return 0;
}

void LinkedDatabaseMove::reportUnreachable(
    const char* origin, const QString& link, int error, const char* then)
{
    // A missing file or folder on the way is what a disk that is not mounted looks like; a
    // refusal is said as such.
    const bool missing = error == ENOENT || error == ENOTDIR;
    qCritical("%s: %s is a link to %s, which cannot be reached: %s%s. The service does not "
              "start, and makes no database of its own meanwhile: once %s, the next start %s; "
              "removing the link starts the service without it, and the backups beside the "
              "link stay",
        origin, local(link).constData(), local(QFileInfo(link).symLinkTarget()).constData(),
        std::strerror(error), missing ? "; its disk may not be mounted" : "",
        missing ? "the file is there" : "the service may read and write it", then);
}

QString LinkedDatabaseMove::unreachableReason(const char* which, const QString& link)
{
    return QStringLiteral("cannot reach the %1 database (%2 is a link to %3, which cannot be "
                          "reached)")
        .arg(QLatin1String(which), link, QFileInfo(link).symLinkTarget());
}
