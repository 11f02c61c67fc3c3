#include "core/moverecord.h"

#include "core/fileutil.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString MoveRecord::Suffix = QStringLiteral(".migrated");

namespace {

// The text of a record: what became of the old database ("moved" or "deleted") and the
// identity of the file that the current place holds, on one line.
QByteArray recordText(const char* what, const MoveRecord::Identity& identity)
{
    return QByteArray(what) + ' ' + QByteArray::number(identity.device) + ' '
        + QByteArray::number(identity.inode) + ' ' + QByteArray::number(identity.bornSeconds) + ' '
        + QByteArray::number(identity.bornNanoseconds) + '\n';
}

// Reads a record's text; false when it is not one (a record that a power loss cut short).
bool readRecord(const QByteArray& text, QByteArray& what, MoveRecord::Identity& identity)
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

} // namespace

bool MoveRecord::Identity::operator==(const Identity& other) const
{
    if (inode != other.inode)
        return false;
    // A device number can change between two mounts of the same file system (a removable
    // disk); a birth time cannot.
    if (bornSeconds >= 0 && other.bornSeconds >= 0)
        return bornSeconds == other.bornSeconds && bornNanoseconds == other.bornNanoseconds;
    return device == other.device;
}

int MoveRecord::identityOf(const QString& path, Identity& identity)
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

int MoveRecord::write(const QString& old, const char* what, const QString& at)
{
    const QString record = old + Suffix;
    Identity identity;
    int error = identityOf(at, identity);
    if (error != 0)
        return error;
    const QByteArray text = recordText(what, identity);
    error = FileUtil::writeAndSync(record, [&text](int fd) {
        const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
        return written == text.size() ? 0 : written < 0 ? errno : EIO;
    });
    if (error == 0) {
        error = FileUtil::syncFolderAt(QFileInfo(record).absolutePath());
        if (error != 0)
            ::unlink(QFile::encodeName(record).constData());
    }
    return error;
}

MoveRecord::Went MoveRecord::wentTo(const QString& old, const QString& current, QString* why)
{
    const auto nowhere = [why](const QString& reason) {
        if (why)
            *why = reason;
        return Went::Nowhere;
    };
    if (QFileInfo::exists(old) || QFileInfo(old).isSymLink())
        return nowhere(QStringLiteral("%1 is there").arg(old));
    const QString record = old + Suffix;
    QFile file(record);
    if (!QFileInfo(record).isFile() || QFileInfo(record).isSymLink()
        || !file.open(QIODevice::ReadOnly)) {
        return nowhere(
            QStringLiteral("no start of the service moved it to %1 or deleted it as a duplicate "
                           "of the database there")
                .arg(current));
    }
    QByteArray what;
    Identity recorded;
    if (!readRecord(file.read(200), what, recorded))
        return nowhere(QStringLiteral("its record %1 cannot be read").arg(record));
    Identity found;
    if (identityOf(current, found) != 0 || !(found == recorded)) {
        return nowhere(
            QStringLiteral("%1 no longer holds the database that went there from it").arg(current));
    }
    return what == "deleted" ? Went::Deleted : Went::Moved;
}

void MoveRecord::forget(const QString& old)
{
    const QString record = old + Suffix;
    if (QFileInfo(record).isFile() && !QFileInfo(record).isSymLink())
        ::unlink(QFile::encodeName(record).constData());
}
