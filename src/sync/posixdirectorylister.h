#pragma once

#include "sync/idirectorylister.h"

struct stat;

// The directory lister of the real file system. Handles are file descriptors: the root is
// opened by its path, every other folder with openat relative to its parent and O_NOFOLLOW, so
// no link is ever followed below the root. Listing is getdents64, then one fstatat per entry
// relative to the open folder (links not followed). An entry that vanished between the two is
// reported as such; any other failure fails the whole listing, so a folder is never reported as
// partly or wrongly empty (a folder that can be read but not searched fails at its first entry).
class PosixDirectoryLister : public IDirectoryLister
{
public:
    int openRoot(const QString& path, OpenFailure* failure, QString* error) override;
    int openChild(int parent, const QString& name, OpenFailure* failure, QString* error) override;
    bool list(int folder, QList<DirEntry>& entries, QString* error) override;
    void close(int folder) override;

protected:
    // The look at one listed entry (fstatat, links not followed; -1 and errno on failure): a
    // seam, so that a test can change the disk between the listing and the look.
    virtual int statAt(int folder, const char* name, struct stat* st);
};
