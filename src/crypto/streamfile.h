#ifndef ORB_CRYPTO_STREAMFILE_H
#define ORB_CRYPTO_STREAMFILE_H

#include "crypto/backingfile.h"

#include <fstream>
#include <string>

namespace halvard {
namespace daemon {

// A file on disk as a backing store, opened in binary mode. The constructor throws
// std::runtime_error "Failed to open file" when the file cannot be opened.
class StreamFile : public BackingFile
{
public:
    static constexpr unsigned int Default = 0; // read only
    static constexpr unsigned int CreateIfNotExists = 1; // create a missing file (with write)
    static constexpr unsigned int OpenForWrite = 2; // read and write

    StreamFile(std::string path, unsigned int flags);
    ~StreamFile() override;
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    unsigned long long currentSize() override;
    unsigned long long read(char* buf, unsigned long long len, unsigned long long offset) override;
    void flush() override;

private:
    std::fstream stream;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_STREAMFILE_H
