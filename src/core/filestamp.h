#pragma once

#include <QtGlobal>

#include <sys/stat.h>

// What one look at a file (stat, fstat) says about its state: enough to tell whether the file
// changed between two looks, and whether a record taken at the look can vouch for the file's
// content later.
//
// File-system clocks are coarse: two writes within one tick of the clock (a few milliseconds
// where nanoseconds are kept, a second or two where only seconds are) give the file the same
// modification time. A record taken while the clock has not moved past the file's time may be
// followed by a write that leaves size and time as recorded; such a record is not settled, and
// the file's content is compared at the next look instead of its time.
struct FileStamp
{
    qint64 size = 0;
    qint64 mtimeNs = 0; // modification time, nanoseconds since the epoch; 0: not known
    qint64 ctimeNs = 0; // status change time, nanoseconds since the epoch
    quint64 device = 0;
    quint64 inode = 0;

    // Time margins (nanoseconds) by which a look must come after the file's time to be
    // settled by the real-time clock: one covering the ticks of clocks that keep sub-second
    // times, one covering whole-second and two-second times.
    static constexpr qint64 FINE_MARGIN_NS = Q_INT64_C(100000000);
    static constexpr qint64 COARSE_MARGIN_NS = Q_INT64_C(2000000000);

    static FileStamp of(const struct stat& st);
    // The real-time clock, nanoseconds since the epoch.
    static qint64 clockNs();

    // The modification time's milliseconds since the epoch and the nanoseconds past them
    // (0 to 999999).
    qint64 mtimeMs() const;
    int mtimeNsPart() const;

    // The same file (device and inode) in the same state (size, modification and change time).
    bool sameState(const FileStamp& other) const;

    // Whether a later write of the file must give it another modification time than this look
    // saw, lookStartedNs being the real-time clock read before the look: the file system's own
    // clock had passed the file's time (its change time is later, where times are finer than a
    // second), or the look started long enough after that time.
    bool settled(qint64 lookStartedNs) const;
};
