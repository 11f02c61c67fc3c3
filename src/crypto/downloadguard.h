#pragma once

#include "core/filestamp.h"

#include <QString>

#include <memory>

class DownloadPlacement;

// What a download may do to its destination when the finished temporary file takes its place,
// and what it wrote. The sync engine sets it from its local scan, so that a file the user
// created or changed while the transfer ran is never overwritten:
// - Replace: the destination is replaced, whatever is there (the default);
// - NoReplace: the scan saw no file: the rename refuses to replace one (RENAME_NOREPLACE);
// - IfUnchanged: the scan saw a file of size and mtimeMs: right before the rename the
//   destination is looked at (a link is not followed) and the rename is refused when it is no
//   longer a file of that size and modification time (milliseconds, and the nanoseconds past
//   them when mtimeNsPart is known); a destination gone meanwhile is not recreated over a new
//   one (NoReplace).
// placeLater: the finished file is not flushed and moved at once; the sink hands it over as
// written->placement (see DownloadPlacement), and the caller puts it in place with others.
// The record is copied along the download; written is shared, so the caller reads there what
// the sink wrote (also when the rename was refused).
struct DownloadGuard
{
    enum Mode {
        Replace,
        NoReplace,
        IfUnchanged,
    };

    struct Written
    {
        // The sink finished the file: size, mtimeMs and checksum describe it.
        bool valid = false;
        qint64 size = 0;
        qint64 mtimeMs = 0;
        // The sink's last look at the file it wrote (times to the nanosecond, identity); all 0
        // when not taken.
        FileStamp stamp;
        QString checksum; // "sha256:" + hex digest of the bytes written
        // In place, the look at the destination right after the move found the file as
        // written and settled (FileStamp::settled): a later write must change its time.
        bool settled = false;
        // The rename was refused because the destination is not what the scan saw.
        bool refused = false;
        // placeLater: the finished file, waiting to take its place.
        std::shared_ptr<DownloadPlacement> placement;
    };

    Mode mode = Replace;
    qint64 size = 0;
    qint64 mtimeMs = 0;
    int mtimeNsPart = -1; // -1: not known
    bool placeLater = false;
    std::shared_ptr<Written> written = std::make_shared<Written>();
};
