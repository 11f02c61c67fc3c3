#ifndef ORB_CRYPTO_SAFEFILEOPERATIONS_H
#define ORB_CRYPTO_SAFEFILEOPERATIONS_H

#include "crypto/backingfile.h"

#include <QIODevice>
#include <QString>

#include <memory>

// The file operations through which an encrypted safe folder is turned back into a plain one.
// Tests replace single operations to inject failures (a full disk, a short read, a failing
// rename); the standard set works on the local file system. None of them ever replaces an
// existing entry.
class SafeFileOperations
{
public:
    virtual ~SafeFileOperations() = default;

    // The encrypted file at path for reading; throws std::runtime_error when it cannot be opened.
    virtual std::unique_ptr<halvard::daemon::BackingFile> openEncrypted(const QString& path);
    // A new file opened for writing; null when anything exists at path or it cannot be made.
    virtual std::unique_ptr<QIODevice> createNewFile(const QString& path);
    // The size of the file at path; -1 when there is none.
    virtual qint64 fileSize(const QString& path);
    // Creates one folder; false when anything exists at path or its parent is missing.
    virtual bool makeDir(const QString& path);
    // Renames a file or folder; false when anything exists at to.
    virtual bool renameNoReplace(const QString& from, const QString& to);
    virtual bool removeFile(const QString& path);
    // Removes a folder only when it is empty.
    virtual bool removeEmptyDir(const QString& path);

    // The shared set over the local file system.
    static SafeFileOperations& standard();
};

#endif // ORB_CRYPTO_SAFEFILEOPERATIONS_H
