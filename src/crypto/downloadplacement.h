#pragma once

#include "crypto/downloadguard.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

// Puts downloaded files on disk in the background while the next ones are written: one sync
// of a file system (syncfs(2)) covers every file handed in before it began, on file systems
// whose sync writes out every file's data and records and flushes the device. A file is
// handed in once it is written and closed for writing; a sync starts when asked for (flush)
// or when a file is waited for; a file's ticket says when a sync that covered it has ended,
// and how.
class DownloadFlusher
{
public:
    DownloadFlusher();
    // Waits for the sync under way; files not synced yet are left as they are.
    ~DownloadFlusher();
    DownloadFlusher(const DownloadFlusher&) = delete;
    DownloadFlusher& operator=(const DownloadFlusher&) = delete;

    struct Ticket
    {
        dev_t device = 0;
        std::uint64_t number = 0; // 0: not taken
        explicit operator bool() const { return number != 0; }
    };
    // Takes the written file open as fd, in folder, for a later sync of its file system. A
    // file on a file system that is not synced as a whole is not taken (an empty ticket).
    Ticket add(int fd, const QString& folder);
    // Starts a sync of each file system with files that no sync covers yet.
    void flush();
    // Whether a sync that covered the ticket has ended.
    bool done(const Ticket& ticket) const;
    // Waits until then (starting a sync when none covers it yet); answers 0, or the errno of
    // that sync. A sync that succeeded can still have missed a file's own failed write-back
    // (the file system reports it once, maybe to an earlier sync): see placeAll.
    int wait(const Ticket& ticket);

    // Tests: called on the flusher's thread right before each sync of a file system, with the
    // number of files it covers (nothing else runs on that thread meanwhile).
    static void setBeforeSync(std::function<void(std::uint64_t files)> hook);

private:
    struct Device
    {
        int fd = -1; // the folder of the first file, open for the syncs
        std::uint64_t added = 0;
        std::uint64_t asked = 0; // a sync is wanted up to this ticket
        std::uint64_t synced = 0;
        // failed syncs: the last ticket each covered -> (the first one, errno)
        std::map<std::uint64_t, std::pair<std::uint64_t, int>> failures;
    };
    void run();
    bool pending() const;

    mutable std::mutex _mutex;
    std::condition_variable _work;
    std::condition_variable _synced;
    std::map<dev_t, Device> _devices;
    bool _stop = false;
    std::thread _thread;
};

// A finished download whose temporary file waits to take its place together with others
// (DownloadGuard::placeLater): its bytes are written, not yet flushed to disk, and nothing
// but the temporary file exists. placeAll first puts a whole batch on disk — one sync of the
// file system per device where that sync writes out every file's data and records before it
// returns, else one fsync per file — and only then moves each file onto its destination as
// its guard allows (DownloadFile::moveInto). So a destination never holds a file that is not
// complete on disk, as with a download flushed on its own, and the batch costs one flush.
// Destroyed before it was placed, it removes its temporary file.
class DownloadPlacement
{
public:
    enum class State {
        Waiting,
        Placed,
        // the guard refused the destination (it appeared or changed since the scan)
        Refused,
        // the flush or the move failed, or the file's folder could not be synced after the
        // move (the file is then at its destination, but not known to be there after a crash)
        Failed,
    };

    // temporary: the finished file, open as fd (owned); destination: where it goes.
    DownloadPlacement(QString temporary, int fd, QString destination, DownloadGuard guard);
    ~DownloadPlacement();
    DownloadPlacement(const DownloadPlacement&) = delete;
    DownloadPlacement& operator=(const DownloadPlacement&) = delete;

    State state() const { return _state; }
    // Why a Failed file failed, for messages (e.g. "its folder not synced to disk: Input/output
    // error"); empty otherwise.
    const QString& failure() const { return _failure; }
    const QString& destination() const { return _destination; }

    // Hands the file to a flusher, which puts it on disk in the background; placeAll then
    // waits for that instead of flushing the file itself. A file the flusher does not take
    // is flushed by placeAll.
    void flushIn(const std::shared_ptr<DownloadFlusher>& flusher);
    // Whether placeAll would find the file on disk already (or nothing left to do for it).
    bool onDisk() const;
    // Whether the file waits for a flusher's sync.
    bool flushing() const { return _state == State::Waiting && _flusher; }

    // Flushes the waiting files of the batch to disk, then moves each into place, then syncs
    // their folders. A file whose flush failed is not moved; a file that is not moved leaves no
    // temporary file behind; a file whose folder was not synced is Failed where it is.
    static void placeAll(const QList<std::shared_ptr<DownloadPlacement>>& batch);

private:
    void fail(const char* step, int error);
    void removeTemporary();

    QString _temporary;
    int _fd = -1;
    QString _destination;
    DownloadGuard _guard; // without its record of what was written:
    std::weak_ptr<DownloadGuard::Written> _written;
    std::shared_ptr<DownloadFlusher> _flusher;
    DownloadFlusher::Ticket _ticket;
    State _state = State::Waiting;
    QString _failure;
};
