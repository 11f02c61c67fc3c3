/*
 * Serves reads at any offset of a disk file through one std::fstream held open for the object's
 * life; the size query and the reads share its position and error flags, so each clears the flags
 * and seeks first.
 */
#include "crypto/streamfile.h"

#include <QtGlobal>

#include <stdexcept>

namespace halvard {
namespace daemon {

StreamFile::StreamFile(std::string path, unsigned int flags)
{
    std::ios::openmode mode = std::ios::binary | std::ios::in;
    if (flags & OpenForWrite)
        mode |= std::ios::out;
    stream.open(path, mode);
    if (!stream.is_open() && (flags & CreateIfNotExists)) {
        stream.clear();
        // A missing file cannot be opened with in | out; adding trunc creates it. Without
        // OpenForWrite, in | trunc is no valid mode, so this open fails too.
        stream.open(path, mode | std::ios::trunc);
    }
    if (!stream.is_open()) {
        qDebug("StreamFile::StreamFile: Failed to open file \"%s\" flags: %u", path.c_str(), flags);
        throw std::runtime_error("Failed to open file");
    }
}

StreamFile::~StreamFile()
{
    stream.close();
}

unsigned long long StreamFile::currentSize()
{
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    return end < 0 ? 0 : static_cast<unsigned long long>(end);
}

unsigned long long StreamFile::read(char* buf, unsigned long long len, unsigned long long offset)
{
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (len == 0 || !stream)
        return 0;
    unsigned long long total = 0;
    // Reaching the end of the file sets the fail flag and ends the loop: 100 bytes asked at offset
    // 950 of 1000 give 50.
    while (total < len && stream) {
        stream.read(buf + total, static_cast<std::streamsize>(len - total));
        const std::streamsize got = stream.gcount();
        if (got <= 0)
            break;
        total += static_cast<unsigned long long>(got);
    }
    return total;
}

void StreamFile::flush()
{
    stream.flush();
}

} // namespace daemon
} // namespace halvard
