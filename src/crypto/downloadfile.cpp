#include "crypto/downloadfile.h"

#include "core/fileutil.h"
#include "crypto/crypto.h"
#include "crypto/downloadplacement.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<int(const QString&)>& folderSync()
{
    static std::function<int(const QString&)> sync;
    return sync;
}

} // namespace

DownloadFile::DownloadFile(const QString& filePath, const QByteArray& key)
    : filePath(filePath)
    , key(key)
{ }

DownloadFile::~DownloadFile()
{
    if (!kept)
        removeTemporary();
    filePath.clear();
    key.clear();
    started = false;
}

QString DownloadFile::temporaryPathFor(const QString& destination, const QString& appNameInternal)
{
    const QString folder = QFileInfo(destination).absolutePath();
    return QStringLiteral("%1/~$$%2_XXXXXX.%2").arg(folder, appNameInternal);
}

bool DownloadFile::start(const QByteArray& ivBase64)
{
    if (started)
        return false;
    const QByteArray iv = QByteArray::fromBase64(ivBase64);
    if (iv.size() != Crypto::AES_IV_LENGTH.value(Crypto::ENCRYPTION_KIND_1))
        return false;
    if (key.size() != Crypto::AES_KEY_LENGTH.value(Crypto::ENCRYPTION_AES256_CBC))
        return false;
    if (!cipher.decryptInit(EVP_aes_256_cbc(), key, iv))
        return false;
    // A leftover of an earlier run is replaced by a new file; creating it exclusively never
    // follows a link someone left under the temporary name.
    const QFileInfo leftover(filePath);
    if ((leftover.exists() || leftover.isSymLink()) && !leftover.isDir())
        QFile::remove(filePath);
    file.setFileName(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return false;
    created = true;
    started = true;
    return true;
}

bool DownloadFile::update(const QByteArray& chunk)
{
    if (!started || finished)
        return false;
    if (!cipher.decryptUpdate(chunk))
        return false;
    // CBC decryption holds back the last block until finish: a piece may give fewer bytes.
    const QByteArray plain = cipher.consume();
    if (plain.isEmpty())
        return true;
    const qint64 written = file.write(plain);
    if (written != plain.size()) {
        qWarning("DownloadFile::update: Invalid write: return value %d, expected %lld",
            int(written), static_cast<long long>(plain.size()));
        qDebug("DownloadFile::update: Invalid write to %s", filePath.toLocal8Bit().constData());
        return false;
    }
    if (!hash.addData(plain)) {
        qWarning("DownloadFile::update: Checksum of the written bytes failed");
        return false;
    }
    writtenBytes += plain.size();
    return true;
}

bool DownloadFile::finish()
{
    if (!started || finished)
        return false;
    if (!cipher.decryptFinal())
        return false;
    const QByteArray plain = cipher.consume();
    const qint64 written = plain.isEmpty() ? 0 : file.write(plain);
    if (written != plain.size()) {
        qWarning("DownloadFile::finish: Invalid write: return value %d, expected %lld",
            int(written), static_cast<long long>(plain.size()));
        qDebug("DownloadFile::finish: Invalid write to %s", filePath.toLocal8Bit().constData());
        return false;
    }
    const QString checksum = hash.addData(plain) ? hash.result() : QString();
    if (checksum.isEmpty()) {
        qWarning("DownloadFile::finish: Checksum of the written bytes failed");
        return false;
    }
    writtenBytes += plain.size();
    // On disk before it can replace anything: after a crash the destination holds either the
    // old or the complete new content, never a half-written file. A file placed later with
    // others is flushed with them (DownloadPlacement) and stays open until then.
    struct stat info;
    if (!file.flush() || (!guard.placeLater && ::fsync(file.handle()) != 0)
        || ::fstat(file.handle(), &info) != 0) {
        qWarning("DownloadFile::finish: Could not flush %s: %s", filePath.toLocal8Bit().constData(),
            std::strerror(errno));
        return false;
    }
    onDisk = !guard.placeLater;
    if (onDisk)
        file.close();
    // What was written: the rename keeps size and time, so they are the destination's.
    if (guard.written) {
        guard.written->valid = true;
        guard.written->size = writtenBytes;
        guard.written->stamp = FileStamp::of(info);
        guard.written->mtimeMs = guard.written->stamp.mtimeMs();
        guard.written->checksum = checksum;
    }
    finished = true;
    return true;
}

qint64 DownloadFile::getSize() const
{
    return QFile(filePath).size();
}

bool DownloadFile::rename(QString newName)
{
    if (!finished || !created) { // not complete, or handed over
        qWarning("DownloadFile::rename: download of %s is not complete, not moved into place",
            filePath.toLocal8Bit().constData());
        return false;
    }
    lastFailure.clear();
    if (!onDisk && ::fsync(file.handle()) != 0) {
        const int error = errno;
        qWarning("DownloadFile::rename: Could not flush %s: %s", filePath.toLocal8Bit().constData(),
            std::strerror(error));
        lastFailure = QStringLiteral("could not flush the file: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(error)));
        kept = false;
        removeTemporary();
        return false;
    }
    onDisk = true;
    if (file.isOpen())
        file.close();
    const Move moved = moveInto(filePath, newName, guard);
    kept = moved == Move::Moved;
    if (!kept) {
        if (moved == Move::Failed)
            lastFailure = QStringLiteral("not moved into place");
        removeTemporary();
        return false;
    }
    created = false; // the file has its new name: nothing of ours is left to remove
    const QString folder = QFileInfo(newName).absolutePath();
    if (const int error = syncFolder(folder)) {
        qWarning("DownloadFile::rename: Could not sync the folder %s after the move: %s",
            QFile::encodeName(folder).constData(), std::strerror(error));
        lastFailure = folderNotSynced(error);
        return false;
    }
    return true;
}

std::shared_ptr<DownloadPlacement> DownloadFile::handOver(const QString& destination)
{
    // Without the shared record the placement would reach no one: the file is renamed instead.
    if (!finished || onDisk || !file.isOpen() || !guard.written)
        return nullptr;
    const int fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    file.close();
    auto placement = std::make_shared<DownloadPlacement>(filePath, fd, destination, guard);
    kept = true; // the placement owns the temporary file now
    created = false;
    guard.written->placement = placement;
    return placement;
}

DownloadFile::Move DownloadFile::moveInto(const QString& temporary, const QString& destination,
    const DownloadGuard& guard, DownloadGuard::Written* written)
{
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(destination);
    DownloadGuard::Written* const record = written ? written : guard.written.get();
    const auto refuse = [record]() {
        if (record)
            record->refused = true;
        return Move::Refused;
    };
    DownloadGuard::Mode mode = guard.mode;
    if (mode == DownloadGuard::IfUnchanged) {
        // Right before the rename: the file the scan saw must still be there, unchanged.
        struct stat info;
        if (::lstat(to.constData(), &info) != 0) {
            mode = DownloadGuard::NoReplace; // gone meanwhile: never replace a newcomer
        } else {
            const FileStamp seen = FileStamp::of(info);
            if (!S_ISREG(info.st_mode) || seen.size != guard.size || seen.mtimeMs() != guard.mtimeMs
                || (guard.mtimeNsPart >= 0 && seen.mtimeNsPart() != guard.mtimeNsPart)) {
                qWarning("DownloadFile::rename: %s changed since it was scanned, not replaced",
                    to.constData());
                return refuse();
            }
        }
    }
    // rename(2) replaces an existing destination atomically and leaves it untouched on
    // failure; with RENAME_NOREPLACE it never replaces one.
    const qint64 beforeMove = FileStamp::clockNs();
    const int result = mode == DownloadGuard::NoReplace
        ? ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE)
        : ::rename(from.constData(), to.constData());
    if (result == 0) {
        // Nobody could write the file under its temporary name: what is written to it from
        // now on comes after the move, whose change time the look below sees.
        struct stat info;
        if (record && record->valid && ::lstat(to.constData(), &info) == 0) {
            const FileStamp placed = FileStamp::of(info);
            const FileStamp& ours = record->stamp;
            record->settled = ours.inode != 0 && placed.inode == ours.inode
                && placed.device == ours.device && placed.size == ours.size
                && placed.mtimeNs == ours.mtimeNs && placed.settled(beforeMove);
        }
        return Move::Moved;
    }
    const int error = errno;
    if (error == EEXIST) {
        qWarning(
            "DownloadFile::rename: %s appeared since it was scanned, not replaced", to.constData());
        return refuse();
    }
    qWarning("DownloadFile::rename: Could not move %s to %s: %s", from.constData(), to.constData(),
        std::strerror(error));
    return Move::Failed;
}

int DownloadFile::syncFolder(const QString& folder)
{
    if (folderSync())
        return folderSync()(folder);
    return FileUtil::syncFolderAt(folder);
}

void DownloadFile::setFolderSync(std::function<int(const QString&)> sync)
{
    folderSync() = std::move(sync);
}

QString DownloadFile::folderNotSynced(int error)
{
    return QStringLiteral("its folder not synced to disk: %1")
        .arg(QString::fromLocal8Bit(std::strerror(error)));
}

QString DownloadFile::renameFailed(const QString& reason)
{
    return reason.isEmpty() ? QStringLiteral("Could not rename file.")
                            : QStringLiteral("Could not rename file (%1).").arg(reason);
}

void DownloadFile::removeTemporary()
{
    if (file.isOpen())
        file.close();
    if (created && !filePath.isEmpty()) {
        QFile::remove(filePath);
        created = false;
    }
}
