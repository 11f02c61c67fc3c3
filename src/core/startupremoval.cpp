/*
 * Deletes a file only after a stated reason for its removal has been checked against the disk. The
 * factory functions of Proof merely record a kind with the paths or identity it needs; shows()
 * does the checking and deletes nothing, and remove() unlinks the name once shows() has agreed. A
 * refusal returns false, and callers may pass a null pointer for the reason text.
 */
#include "core/startupremoval.h"

#include "core/fileutil.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether two files hold the same bytes; false when either cannot be read.
bool sameBytes(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    // Different sizes settle the question before any content is read.
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)
        || first.size() != second.size()) {
        return false;
    }
    constexpr qint64 Block = 1 << 16;
    while (!first.atEnd()) {
        const QByteArray block = first.read(Block);
        // An empty block before the end is a failed read and counts as a difference. Two empty
        // files never enter the loop and are the same.
        if (block.isEmpty() || block != second.read(Block))
            return false;
    }
    return second.atEnd();
}

} // namespace

StartupRemoval::Proof StartupRemoval::Proof::ownTemporary()
{
    return Proof(Kind::OwnTemporary);
}

StartupRemoval::Proof StartupRemoval::Proof::madeByThisStart(const MoveRecord::Identity& made)
{
    Proof proof(Kind::MadeByThisStart);
    proof.identity = made;
    return proof;
}

StartupRemoval::Proof StartupRemoval::Proof::copiedTo(const QString& old, const QString& current)
{
    Proof proof(Kind::CopiedTo);
    proof.old = old;
    proof.other = current;
    return proof;
}

StartupRemoval::Proof StartupRemoval::Proof::sameBytesAs(const QString& other)
{
    Proof proof(Kind::SameBytesAs);
    proof.other = other;
    return proof;
}

StartupRemoval::Proof StartupRemoval::Proof::holdsNothing()
{
    return Proof(Kind::HoldsNothing);
}

StartupRemoval::Proof StartupRemoval::Proof::leadsWhere(const QString& other)
{
    Proof proof(Kind::LeadsWhere);
    proof.other = other;
    return proof;
}

StartupRemoval::Proof StartupRemoval::Proof::backupOfMoved(
    const QString& old, const QString& current)
{
    Proof proof(Kind::BackupOfMoved);
    proof.old = old;
    proof.other = current;
    return proof;
}

bool StartupRemoval::shows(const QString& path, const Proof& proof, QString* why)
{
    const auto notSo = [why](const QString& reason) {
        if (why)
            *why = reason;
        return false;
    };
    struct stat entry = {};
    // lstat() looks at the name itself, so a link is seen as a link, even one that leads nowhere.
    if (::lstat(QFile::encodeName(path).constData(), &entry) != 0)
        return notSo(QString::fromLocal8Bit(std::strerror(errno)));
    const bool plain = S_ISREG(entry.st_mode);
    // A name that links elsewhere is no copy of the service's: what it leads to is not its.
    if (!plain && proof.kind != Proof::Kind::LeadsWhere)
        return notSo(QStringLiteral("%1 is no plain file").arg(path));
    // OwnTemporary asks for no more than the plain-file test above; that the name is a temporary
    // one is the caller's word.
    switch (proof.kind) {
    case Proof::Kind::OwnTemporary:
        return true;
    case Proof::Kind::MadeByThisStart: {
        MoveRecord::Identity found;
        // The birth time is compared too, because a file system can give the inode number of a
        // deleted file to a new one.
        if (MoveRecord::identityOf(path, found) != 0 || found.inode != proof.identity.inode
            || found.device != proof.identity.device
            || found.bornSeconds != proof.identity.bornSeconds
            || found.bornNanoseconds != proof.identity.bornNanoseconds) {
            return notSo(QStringLiteral("%1 is not the file that this start made").arg(path));
        }
        return true;
    }
    case Proof::Kind::CopiedTo:
        return MoveRecord::showsSource(proof.old, path, proof.other, why);
    case Proof::Kind::SameBytesAs:
        // notSo() returns false in every case, so behind "||" it only supplies the reason.
        return sameBytes(path, proof.other)
            || notSo(
                QStringLiteral("%1 does not hold the same bytes as %2").arg(path, proof.other));
    case Proof::Kind::HoldsNothing:
        // A name ending in "-shm" passes at any size; any other file must have size 0, so a single
        // byte is enough to refuse it.
        return path.endsWith(QLatin1String("-shm")) || entry.st_size == 0
            || notSo(QStringLiteral("%1 is no index and not empty").arg(path));
    case Proof::Kind::LeadsWhere:
        // Both halves must hold. A hard link to the same file is refused, since it is no symbolic
        // link.
        return (S_ISLNK(entry.st_mode) && FileUtil::isSameFile(path, proof.other))
            || notSo(QStringLiteral("%1 is no link to the file that %2 leads to")
                         .arg(path, proof.other));
    case Proof::Kind::BackupOfMoved:
        // Only the answer Moved lets the backup go; with any other answer it stays.
        return MoveRecord::wentTo(proof.old, proof.other, why) == MoveRecord::Went::Moved;
    }
    // A kind without a case of its own ends here and is refused.
    return notSo(QStringLiteral("nothing shows that %1 may go").arg(path));
}

bool StartupRemoval::remove(const QString& path, const Proof& proof, QString* why)
{
    if (!shows(path, proof, why))
        return false;
    // unlink() takes away the name and does not follow a link, so for LeadsWhere the file behind
    // it stays.
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
