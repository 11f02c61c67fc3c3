#include "core/filestamp.h"

#include <ctime>

namespace {

constexpr qint64 NS_PER_SEC = Q_INT64_C(1000000000);
constexpr qint64 NS_PER_MS = Q_INT64_C(1000000);

qint64 nanoseconds(const struct timespec& time)
{
    return qint64(time.tv_sec) * NS_PER_SEC + qint64(time.tv_nsec);
}

// Floor division: times before the epoch count down to the millisecond before.
qint64 floorDiv(qint64 value, qint64 by)
{
    const qint64 quotient = value / by;
    return (value % by != 0 && value < 0) ? quotient - 1 : quotient;
}

} // namespace

FileStamp FileStamp::of(const struct stat& st)
{
    FileStamp stamp;
    stamp.size = qint64(st.st_size);
    stamp.mtimeNs = nanoseconds(st.st_mtim);
    stamp.ctimeNs = nanoseconds(st.st_ctim);
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    return stamp;
}

qint64 FileStamp::clockNs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

qint64 FileStamp::mtimeMs() const
{
    return floorDiv(mtimeNs, NS_PER_MS);
}

int FileStamp::mtimeNsPart() const
{
    return int(mtimeNs - mtimeMs() * NS_PER_MS);
}

bool FileStamp::sameState(const FileStamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size
        && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
}

bool FileStamp::settled(qint64 lookStartedNs) const
{
    // Whole-second (or two-second) times say nothing of the clock's finer steps, and the change
    // time is not kept alike everywhere there: only the real clock vouches for them.
    const bool wholeSeconds = mtimeNs - floorDiv(mtimeNs, NS_PER_SEC) * NS_PER_SEC == 0;
    if (!wholeSeconds && ctimeNs > mtimeNs)
        return true;
    const qint64 margin = wholeSeconds ? COARSE_MARGIN_NS : FINE_MARGIN_NS;
    return lookStartedNs - mtimeNs >= margin;
}
