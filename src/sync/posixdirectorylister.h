#pragma once

#include "sync/idirectorylister.h"

// The directory lister of the real file system: readdir, then one lstat per entry relative to
// the open folder. An entry that vanished between the two is left out; any other failure fails
// the whole listing, so a folder is never reported as partly or wrongly empty.
class PosixDirectoryLister : public IDirectoryLister
{
public:
    bool list(const QString& folder, QList<DirEntry>& entries, QString* error) override;
};
