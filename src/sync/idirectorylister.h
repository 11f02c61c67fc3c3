#pragma once

#include <QList>
#include <QString>

// One entry of a folder as the local scan sees it: its name on disk and what the file system
// says about the entry itself (links are not followed).
struct DirEntry
{
    enum Kind {
        File,
        Dir,
        // A symbolic link (also a broken one); never followed.
        Link,
        // A socket, pipe or device file.
        Special,
        // A name whose bytes do not form a text in the file-name encoding, so it cannot be
        // reached again through its decoded form.
        Undecodable,
    };

    QString name;
    Kind kind = File;
    qint64 size = 0;
    // Modification time in milliseconds since the epoch.
    qint64 mtimeMs = 0;
};

// Lists the entries of one local folder: the seam between the local scan and the file system,
// so that tests can stand in folders that cannot be read, names the file system would not
// allow, and so on.
class IDirectoryLister
{
public:
    virtual ~IDirectoryLister() = default;
    // Fills entries with the folder's entries ("." and ".." left out), in any order. False,
    // with an error text, when the folder cannot be listed completely (no permission, I/O
    // error); entries is then not to be used.
    virtual bool list(const QString& folder, QList<DirEntry>& entries, QString* error) = 0;
};
