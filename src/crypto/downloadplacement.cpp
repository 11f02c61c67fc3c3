/*
 * Gets finished downloads onto disk and then under their final names, with an optional background
 * thread that flushes ahead. A placement given to a flusher receives a numbered ticket for its
 * device; callers and thread share the per-device counters under one mutex, and a ticket is
 * settled once synced reaches its number. placeAll then works in three passes: flush, move, sync
 * the folders. The state links the passes: the first two handle only files still Waiting, so one
 * that failed its flush is never moved.
 */
#include "crypto/downloadplacement.h"

#include "core/fileutil.h"
#include "crypto/downloadfile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::function<void(std::uint64_t)>& beforeSync()
{
    static std::function<void(std::uint64_t)> hook;
    return hook;
}

// Whether the file's own write-back succeeded, asked through the descriptor it was written
// through: a sync of the whole file system reports a failed write-back once, to whichever sync
// met it first, which may have been one for other files.
int ownWriteBack(int fd)
{
    // Offset and length 0 mean the whole file. WAIT_AFTER alone starts no writing: it waits for
    // pages already under way and reports their error, so it has to follow a sync.
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_AFTER) == 0 ? 0 : errno;
}

} // namespace

// The thread starts inside the initializer list. _thread is declared last, so the mutex, the
// conditions and the map exist before run uses them.
DownloadFlusher::DownloadFlusher()
    : _thread([this] { run(); })
{ }

DownloadFlusher::~DownloadFlusher()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _work.notify_all();
    // Joined before the descriptors are closed, because run calls syncfs on them without holding
    // the lock.
    _thread.join();
    for (const auto& [id, device] : _devices) {
        if (device.fd >= 0)
            ::close(device.fd);
    }
}

DownloadFlusher::Ticket DownloadFlusher::add(int fd, const QString& folder)
{
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !FileUtil::syncsWholeFileSystem(fd))
        return {};
    std::unique_lock<std::mutex> lock(_mutex);
    Device& device = _devices[info.st_dev];
    if (device.fd < 0) {
        // The syncs go through the file's folder, so that no downloaded file stays open.
        const int folderFd
            = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat folderInfo;
        if (folderFd < 0)
            return {};
        // syncfs acts on the file system its descriptor belongs to: through a folder on another
        // device it would flush the wrong one, and the ticket would vouch for a file it never
        // covered.
        if (::fstat(folderFd, &folderInfo) != 0 || folderInfo.st_dev != info.st_dev) {
            ::close(folderFd);
            return {};
        }
        device.fd = folderFd;
    }
    // Incremented before use, so a device's first file gets 1; 0 stays free to mean not taken.
    return Ticket { info.st_dev, ++device.added };
}

void DownloadFlusher::flush()
{
    bool asked = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& [id, device] : _devices) {
            asked = asked || device.asked < device.added;
            device.asked = device.added;
        }
    }
    if (asked)
        _work.notify_one();
}

bool DownloadFlusher::done(const Ticket& ticket) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _devices.find(ticket.device);
    // True after a failed sync as well, since run raises synced either way; wait gives the
    // outcome.
    return found != _devices.end() && found->second.synced >= ticket.number;
}

int DownloadFlusher::wait(const Ticket& ticket)
{
    std::unique_lock<std::mutex> lock(_mutex);
    const auto found = _devices.find(ticket.device);
    if (found == _devices.end() || ticket.number > found->second.added)
        return EINVAL;
    Device& device = found->second;
    if (device.asked < ticket.number) {
        device.asked = device.added;
        _work.notify_one();
    }
    _synced.wait(lock, [&] { return device.synced >= ticket.number; });
    // The key is the last ticket a failed sync covered. If one covered 4 to 6, the entry is 6 with
    // first 4: ticket 5 finds it and 4 <= 5, so its sync failed; ticket 3 finds it too, but 4 > 3,
    // so its own sync succeeded.
    const auto failure = device.failures.lower_bound(ticket.number);
    if (failure != device.failures.end() && failure->second.first <= ticket.number)
        return failure->second.second;
    return 0;
}

void DownloadFlusher::setBeforeSync(std::function<void(std::uint64_t)> hook)
{
    beforeSync() = std::move(hook);
}

bool DownloadFlusher::pending() const
{
    for (const auto& [id, device] : _devices) {
        if (device.asked > device.synced)
            return true;
    }
    return false;
}

void DownloadFlusher::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _work.wait(lock, [this] { return _stop || pending(); });
        // Stopping wins over wanted syncs: those still pending when a new pass would start are
        // dropped.
        if (_stop)
            return;
        // A device added meanwhile keeps its place in the map (nothing is ever removed).
        for (auto& [id, device] : _devices) {
            if (device.asked <= device.synced)
                continue;
            const std::uint64_t first = device.synced + 1;
            // Reaches to added, not just asked, as files handed in by now are covered anyway. With
            // synced 3, asked 5 and added 7, this sync covers 4 to 7, four files.
            const std::uint64_t last = device.added;
            const int fd = device.fd;
            // Callers can go on adding files during a slow sync; such a file gets a number above
            // last and needs a later sync.
            lock.unlock();
            if (beforeSync())
                beforeSync()(last - first + 1);
            const int error = ::syncfs(fd) == 0 ? 0 : errno;
            lock.lock();
            if (error != 0)
                device.failures.emplace(last, std::make_pair(first, error));
            // Raised on failure too, or wait would never return. The failure is stored under the
            // same hold of the lock, so a woken waiter sees both.
            device.synced = last;
            _synced.notify_all();
        }
    }
}

// _guard is declared before _written, so it already holds the record when the weak link is taken
// from it.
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
    _failure = QStringLiteral("could not %1 the file: %2")
                   .arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(error)));
    removeTemporary();
}

void DownloadPlacement::removeTemporary()
{
    if (_fd >= 0) {
        ::close(_fd);
        // Reset so that the destructor does not close the number again, when it may already belong
        // to another open file.
        _fd = -1;
    }
    if (!_temporary.isEmpty())
        QFile::remove(_temporary);
    _temporary.clear();
}

void DownloadPlacement::flushIn(const std::shared_ptr<DownloadFlusher>& flusher)
{
    if (!flusher || _state != State::Waiting || _fd < 0 || _flusher)
        return;
    _ticket = flusher->add(_fd, QFileInfo(_temporary).absolutePath());
    // Kept only with a valid ticket: without a flusher, placeAll flushes the file itself.
    if (_ticket)
        _flusher = flusher;
}

bool DownloadPlacement::onDisk() const
{
    return _state != State::Waiting || (_flusher && _flusher->done(_ticket));
}

void DownloadPlacement::placeAll(const QList<std::shared_ptr<DownloadPlacement>>& batch)
{
    // On disk first, all of them: the files of one device with one sync of its file system,
    // unless a flusher has that in hand; either way each file's own write-back must have
    // succeeded too.
    QHash<dev_t, QList<DownloadPlacement*>> devices;
    for (const std::shared_ptr<DownloadPlacement>& file : batch) {
        if (!file || file->_state != State::Waiting)
            continue;
        if (file->_flusher) {
            const int error = file->_flusher->wait(file->_ticket);
            if (const int own = ownWriteBack(file->_fd); error || own)
                file->fail("flush", error ? error : own);
            continue;
        }
        struct stat info;
        if (::fstat(file->_fd, &info) != 0)
            file->fail("look at", errno);
        else if (FileUtil::syncsWholeFileSystem(file->_fd))
            devices[info.st_dev].append(file.get());
        else if (::fsync(file->_fd) != 0)
            file->fail("flush", errno);
    }
    for (const QList<DownloadPlacement*>& files : std::as_const(devices)) {
        // One descriptor is enough: syncfs through the first file covers all files grouped under
        // this device.
        const int error = ::syncfs(files.first()->_fd) == 0 ? 0 : errno;
        for (DownloadPlacement* file : files) {
            if (const int own = ownWriteBack(file->_fd); error || own)
                file->fail("flush", error ? error : own);
        }
    }
    // Then each takes its place, as its guard allows.
    std::map<QString, QList<DownloadPlacement*>> folders;
    for (const std::shared_ptr<DownloadPlacement>& file : batch) {
        if (!file || file->_state != State::Waiting)
            continue;
        ::close(file->_fd);
        file->_fd = -1;
        // Keeps the record alive during the move. It is null when its other owners are gone, and
        // moveInto then records nothing.
        const std::shared_ptr<DownloadGuard::Written> written = file->_written.lock();
        switch (DownloadFile::moveInto(
            file->_temporary, file->_destination, file->_guard, written.get())) {
        case DownloadFile::Move::Moved:
            file->_state = State::Placed;
            file->_temporary.clear();
            folders[QFileInfo(file->_destination).absolutePath()].append(file.get());
            break;
        case DownloadFile::Move::Refused:
            file->_state = State::Refused;
            file->removeTemporary();
            break;
        case DownloadFile::Move::Failed:
            file->_state = State::Failed;
            file->_failure = QStringLiteral("not moved into place");
            file->removeTemporary();
            break;
        }
    }
    // Last the names: a folder that received a file is synced before anything records it.
    for (const auto& [folder, files] : folders) {
        const int error = DownloadFile::syncFolder(folder);
        if (error == 0)
            continue;
        qWarning("DownloadPlacement::placeAll: Could not sync the folder %s after %lld downloads "
                 "were moved into it: %s",
            QFile::encodeName(folder).constData(), qint64(files.size()), std::strerror(error));
        for (DownloadPlacement* file : files) {
            // These files were Placed; the move is not undone, and with _temporary already cleared
            // nothing is removed.
            file->_state = State::Failed;
            file->_failure = DownloadFile::folderNotSynced(error);
        }
    }
}
