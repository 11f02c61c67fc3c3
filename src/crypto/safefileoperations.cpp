/*
 * Maps each file operation onto one system, Qt or project call and reduces its outcome to a bool,
 * a null pointer or -1, so the cause of a failure is not passed on.
 */
#include "crypto/safefileoperations.h"

#include "core/fileutil.h"
#include "crypto/streamfile.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<halvard::daemon::BackingFile> SafeFileOperations::openEncrypted(const QString& path)
{
    return std::make_unique<halvard::daemon::StreamFile>(
        QFile::encodeName(path).toStdString(), halvard::daemon::StreamFile::Default);
}

std::unique_ptr<QIODevice> SafeFileOperations::createNewFile(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    // NewOnly makes the existence check and the creation one step, so a file that appears in
    // between is not overwritten.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return nullptr;
    return file;
}

qint64 SafeFileOperations::fileSize(const QString& path)
{
    struct stat st;
    // lstat does not follow a symbolic link: a link gives -1, as a folder does, even when it
    // points to a regular file.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<qint64>(st.st_size);
}

bool SafeFileOperations::makeDir(const QString& path)
{
    return !path.isEmpty() && ::mkdir(QFile::encodeName(path).constData(), 0777) == 0;
}

bool SafeFileOperations::renameNoReplace(const QString& from, const QString& to)
{
    return FileUtil::renameNoReplace(from, to) == 0;
}

bool SafeFileOperations::removeFile(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool SafeFileOperations::removeEmptyDir(const QString& path)
{
    return ::rmdir(QFile::encodeName(path).constData()) == 0;
}

SafeFileOperations& SafeFileOperations::standard()
{
    static SafeFileOperations operations;
    return operations;
}
