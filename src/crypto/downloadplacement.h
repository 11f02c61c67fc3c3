#pragma once

#include "crypto/downloadguard.h"

#include <QList>
#include <QString>

#include <memory>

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
        // the flush or the move failed
        Failed,
    };

    // temporary: the finished file, open as fd (owned); destination: where it goes.
    DownloadPlacement(QString temporary, int fd, QString destination, DownloadGuard guard);
    ~DownloadPlacement();
    DownloadPlacement(const DownloadPlacement&) = delete;
    DownloadPlacement& operator=(const DownloadPlacement&) = delete;

    State state() const { return _state; }
    const QString& destination() const { return _destination; }

    // Flushes the waiting files of the batch to disk, then moves each into place. A file whose
    // flush failed is not moved; a file that is not moved leaves no temporary file behind.
    static void placeAll(const QList<std::shared_ptr<DownloadPlacement>>& batch);

private:
    void fail(const char* step, int error);
    void removeTemporary();

    QString _temporary;
    int _fd = -1;
    QString _destination;
    DownloadGuard _guard; // without its record of what was written:
    std::weak_ptr<DownloadGuard::Written> _written;
    State _state = State::Waiting;
};
