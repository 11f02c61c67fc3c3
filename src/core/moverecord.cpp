#include "core/moverecord.h"

#include "core/fileutil.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString MoveRecord::Suffix = QStringLiteral(".migrated");

namespace {

// The records this process made, by their paths, with their texts: what this start wrote
// itself needs no birth time to be told apart from what replaced it.
QHash<QString, QByteArray>& writtenHere()
{
    static QHash<QString, QByteArray> written;
    return written;
}

// The largest record that is read: a line for the database and one for each old file copied.
constexpr qint64 MostRecordBytes = 4096;

QByteArray identityText(const MoveRecord::Identity& identity)
{
    return QByteArray::number(identity.device) + ' ' + QByteArray::number(identity.inode) + ' '
        + QByteArray::number(identity.bornSeconds) + ' '
        + QByteArray::number(identity.bornNanoseconds);
}

// The text of a record: "moved" and the identity of the file that the current place holds, on
// the first line; then one line for each old file copied: "copied", its name after the old
// name ("db" for the old name itself), its identity, size and modification time.
QByteArray recordText(
    const MoveRecord::Identity& at, const QString& old, const QList<MoveRecord::Source>& copied)
{
    QByteArray text = "moved " + identityText(at) + '\n';
    for (const MoveRecord::Source& source : copied) {
        const QString suffix = source.name.mid(old.size());
        text += "copied " + (suffix.isEmpty() ? QByteArray("db") : suffix.toUtf8()) + ' '
            + identityText(source.identity) + ' ' + QByteArray::number(source.size) + ' '
            + QByteArray::number(source.modifiedSeconds) + ' '
            + QByteArray::number(source.modifiedNanoseconds) + '\n';
    }
    return text;
}

// A record as read.
struct Record
{
    QByteArray what; // "moved", or "deleted" (written by an earlier version)
    MoveRecord::Identity at;
    QList<MoveRecord::Source> copied; // names after the old name, "" for the old name itself
    bool byThisStart = false;
};

bool readIdentity(const QList<QByteArray>& fields, int first, MoveRecord::Identity& identity)
{
    bool ok[4] = {};
    identity.device = fields.at(first).toULongLong(&ok[0]);
    identity.inode = fields.at(first + 1).toULongLong(&ok[1]);
    identity.bornSeconds = fields.at(first + 2).toLongLong(&ok[2]);
    identity.bornNanoseconds = fields.at(first + 3).toUInt(&ok[3]);
    return ok[0] && ok[1] && ok[2] && ok[3];
}

// Reads the record beside old: 0, ENOENT when there is none (or no plain file), EINVAL when it
// is not one (a record that a power loss cut short), or the errno of the read.
int readRecord(const QString& old, Record& record)
{
    const QString path = old + MoveRecord::Suffix;
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink())
        return ENOENT;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return EACCES;
    const QByteArray text = file.read(MostRecordBytes);
    if (!text.endsWith('\n') || !file.atEnd())
        return EINVAL;
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        if (i == 0) {
            record.what = fields.at(0);
            if (fields.size() != 5 || (record.what != "moved" && record.what != "deleted")
                || !readIdentity(fields, 1, record.at)) {
                return EINVAL;
            }
            continue;
        }
        MoveRecord::Source source;
        bool ok[3] = {};
        if (fields.size() != 9 || fields.at(0) != "copied"
            || !readIdentity(fields, 2, source.identity))
            return EINVAL;
        source.name = fields.at(1) == "db" ? QString() : QString::fromUtf8(fields.at(1));
        source.size = fields.at(6).toLongLong(&ok[0]);
        source.modifiedSeconds = fields.at(7).toLongLong(&ok[1]);
        source.modifiedNanoseconds = fields.at(8).toUInt(&ok[2]);
        if (!ok[0] || !ok[1] || !ok[2])
            return EINVAL;
        record.copied.append(source);
    }
    record.byThisStart = writtenHere().value(path) == text;
    return 0;
}

// Empty when found is shown to be the file recorded (at path); else why not. The same inode
// and, where both have one, the same birth time (a device number can change between two mounts
// of the same file system, a birth time cannot); without a birth time, only a record of this
// very start (a removed file's inode comes back for the next file made there).
QString notShown(const MoveRecord::Identity& found, const MoveRecord::Identity& recorded,
    bool byThisStart, const QString& path, const QString& isNot)
{
    if (found.inode != recorded.inode)
        return isNot;
    if (found.bornSeconds >= 0 && recorded.bornSeconds >= 0) {
        return found.bornSeconds == recorded.bornSeconds
                && found.bornNanoseconds == recorded.bornNanoseconds
            ? QString()
            : isNot;
    }
    if (found.device != recorded.device)
        return isNot;
    if (byThisStart)
        return QString();
    return QStringLiteral("the file system of %1 keeps no birth times, so it cannot be shown "
                          "that %1 is still the file that the record names")
        .arg(path);
}

// Why a record beside old that is there tells nothing.
QString unreadable(const QString& old)
{
    return QStringLiteral("its record %1 cannot be read").arg(old + MoveRecord::Suffix);
}

} // namespace

int MoveRecord::identityOf(const QString& path, Identity& identity)
{
    Source source;
    const int error = sourceOf(path, source);
    if (error == 0)
        identity = source.identity;
    return error;
}

int MoveRecord::sourceOf(const QString& path, Source& source)
{
    struct statx info = {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0,
            STATX_INO | STATX_BTIME | STATX_SIZE | STATX_MTIME, &info)
        != 0) {
        return errno;
    }
    source.name = path;
    source.identity = Identity();
    source.identity.device = (quint64(info.stx_dev_major) << 32) | info.stx_dev_minor;
    source.identity.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        source.identity.bornSeconds = info.stx_btime.tv_sec;
        source.identity.bornNanoseconds = info.stx_btime.tv_nsec;
    }
    source.size = qint64(info.stx_size);
    source.modifiedSeconds = info.stx_mtime.tv_sec;
    source.modifiedNanoseconds = info.stx_mtime.tv_nsec;
    return 0;
}

int MoveRecord::write(const QString& old, const QString& at, const QList<Source>& copied)
{
    const QString record = old + Suffix;
    writtenHere().remove(record);
    Identity identity;
    int error = identityOf(at, identity);
    if (error != 0)
        return error;
    const QByteArray text = recordText(identity, old, copied);
    error = FileUtil::writeAndSync(record, [&text](int fd) {
        const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
        return written == text.size() ? 0 : written < 0 ? errno : EIO;
    });
    if (error == 0) {
        error = FileUtil::syncFolderAt(QFileInfo(record).absolutePath());
        if (error != 0)
            ::unlink(QFile::encodeName(record).constData());
    }
    if (error == 0)
        writtenHere().insert(record, text);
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
    Record record;
    if (const int error = readRecord(old, record)) {
        if (error == ENOENT)
            return nowhere(QStringLiteral("no start of the service moved it to %1").arg(current));
        return nowhere(unreadable(old));
    }
    // An earlier version deleted an old database beside any database at the current place: the
    // two may have been two databases, and the backups may be all that is left of the old one.
    if (record.what != "moved") {
        return nowhere(QStringLiteral("a start of an earlier version deleted it as a duplicate of "
                                      "the database at %1 without telling whether the two were "
                                      "the same")
                           .arg(current));
    }
    Identity found;
    const QString isNot
        = QStringLiteral("%1 no longer holds the database that went there from it").arg(current);
    if (identityOf(current, found) != 0)
        return nowhere(isNot);
    const QString reason = notShown(found, record.at, record.byThisStart, current, isNot);
    return reason.isEmpty() ? Went::Moved : nowhere(reason);
}

bool MoveRecord::showsSource(
    const QString& old, const QString& file, const QString& current, QString* why)
{
    const auto notSo = [why](const QString& reason) {
        if (why)
            *why = reason;
        return false;
    };
    Record record;
    if (const int error = readRecord(old, record)) {
        if (error == ENOENT)
            return notSo(QStringLiteral("no start of the service copied it to %1").arg(current));
        return notSo(unreadable(old));
    }
    if (!file.startsWith(old))
        return notSo(QStringLiteral("%1 is no file of %2").arg(file, old));
    const QString name = file.mid(old.size());
    const Source* copied = nullptr;
    for (const Source& source : std::as_const(record.copied)) {
        if (source.name == name)
            copied = &source;
    }
    if (record.what != "moved" || !copied) {
        return notSo(QStringLiteral("its record %1 names no copy of it that a start of the "
                                    "service made at %2")
                         .arg(old + Suffix, current));
    }
    Source found;
    const QString changed = QStringLiteral("%1 is not the file that a start of the service copied "
                                           "to %2, or has changed since")
                                .arg(file, current);
    if (QFileInfo(file).isSymLink() || sourceOf(file, found) != 0)
        return notSo(changed);
    QString reason = notShown(found.identity, copied->identity, record.byThisStart, file, changed);
    if (reason.isEmpty()
        && (found.size != copied->size || found.modifiedSeconds != copied->modifiedSeconds
            || found.modifiedNanoseconds != copied->modifiedNanoseconds)) {
        reason = changed;
    }
    if (!reason.isEmpty())
        return notSo(reason);
    Identity at;
    const QString isNot
        = QStringLiteral("%1 no longer holds the copy that a start of the service made there")
              .arg(current);
    if (identityOf(current, at) != 0)
        return notSo(isNot);
    reason = notShown(at, record.at, record.byThisStart, current, isNot);
    return reason.isEmpty() || notSo(reason);
}

void MoveRecord::forget(const QString& old)
{
    const QString record = old + Suffix;
    writtenHere().remove(record);
    if (QFileInfo(record).isFile() && !QFileInfo(record).isSymLink())
        ::unlink(QFile::encodeName(record).constData());
}
