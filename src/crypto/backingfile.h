#ifndef ORB_CRYPTO_BACKINGFILE_H
#define ORB_CRYPTO_BACKINGFILE_H

namespace halvard {
namespace daemon {

// A byte store under an encrypted file view: its size, positioned reads and a flush.
class BackingFile
{
public:
    virtual ~BackingFile() = default;

    virtual unsigned long long currentSize() = 0;
    // Reads up to len bytes at offset into buf; the count read (less at the end of the store).
    virtual unsigned long long read(char* buf, unsigned long long len, unsigned long long offset)
        = 0;
    virtual void flush() = 0;
};

} // namespace daemon
} // namespace halvard

#endif // ORB_CRYPTO_BACKINGFILE_H
