#include "crypto/downloadplacement.h"

#include "crypto/downloadfile.h"

#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// File systems whose syncfs(2) writes out the data and records of every file and flushes the
// device before it returns, as fsync(2) does for one file. Elsewhere (a network or user-space
// file system) each file is flushed on its own.
bool syncsWholeFileSystem(const struct statfs& fs)
{
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

DownloadPlacement::DownloadPlacement(
    QString temporary, int fd, QString destination, DownloadGuard guard)
    : _temporary(std::move(temporary))
    , _fd(fd)
    , _destination(std::move(destination))
    , _guard(std::move(guard))
    , _written(_guard.written)
{
    // The record of what was written holds this placement: only a weak link back to it.
    _guard.written.reset();
}

DownloadPlacement::~DownloadPlacement()
{
    if (_state == State::Waiting)
        removeTemporary();
    if (_fd >= 0)
        ::close(_fd);
}

void DownloadPlacement::fail(const char* step, int error)
{
    qWarning("DownloadPlacement::placeAll: Could not %s %s: %s", step,
        QFile::encodeName(_temporary).constData(), std::strerror(error));
    _state = State::Failed;
    removeTemporary();
}

void DownloadPlacement::removeTemporary()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (!_temporary.isEmpty())
        QFile::remove(_temporary);
    _temporary.clear();
}

void DownloadPlacement::placeAll(const QList<std::shared_ptr<DownloadPlacement>>& batch)
{
    // On disk first, all of them: the files of one device with one sync of its file system.
    QHash<dev_t, QList<DownloadPlacement*>> devices;
    for (const std::shared_ptr<DownloadPlacement>& file : batch) {
        if (!file || file->_state != State::Waiting)
            continue;
        struct stat info;
        struct statfs fs;
        if (::fstat(file->_fd, &info) != 0 || ::fstatfs(file->_fd, &fs) != 0)
            file->fail("look at", errno);
        else if (syncsWholeFileSystem(fs))
            devices[info.st_dev].append(file.get());
        else if (::fsync(file->_fd) != 0)
            file->fail("flush", errno);
    }
    for (const QList<DownloadPlacement*>& files : std::as_const(devices)) {
        if (::syncfs(files.first()->_fd) == 0)
            continue;
        const int error = errno;
        for (DownloadPlacement* file : files)
            file->fail("flush", error);
    }
    // Then each takes its place, as its guard allows.
    for (const std::shared_ptr<DownloadPlacement>& file : batch) {
        if (!file || file->_state != State::Waiting)
            continue;
        ::close(file->_fd);
        file->_fd = -1;
        switch (DownloadFile::moveInto(file->_temporary, file->_destination, file->_guard)) {
        case DownloadFile::Move::Moved:
            file->_state = State::Placed;
            file->_temporary.clear();
            break;
        case DownloadFile::Move::Refused:
            file->_state = State::Refused;
            if (const std::shared_ptr<DownloadGuard::Written> written = file->_written.lock())
                written->refused = true;
            file->removeTemporary();
            break;
        case DownloadFile::Move::Failed:
            file->_state = State::Failed;
            file->removeTemporary();
            break;
        }
    }
}
