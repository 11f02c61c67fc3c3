#include "core/fileutil.h"

#include "core/checksumdigest.h"
#include "core/stringutil.h"

#include <QDebug>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The length of the "name:" prefix of a checksum string including its colon (a name of ASCII
// letters, digits and underscores, what the expression ^\\w+: matches), or 0.
qsizetype checkSumPrefixLength(const QString& checksum)
{
    // Listings and stored states hold one checksum per file: read without an expression.
    const qsizetype size = checksum.size();
    qsizetype i = 0;
    for (; i < size; ++i) {
        const char16_t c = checksum.at(i).unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                || c == u'_'))
            break;
    }
    return i > 0 && i < size && checksum.at(i) == QLatin1Char(':') ? i + 1 : 0;
}

// The "name:" prefix of a checksum string including its colon, or an empty string.
QString checkSumPrefix(const QString& checksum)
{
    return checksum.left(checkSumPrefixLength(checksum));
}

// True for an entry that exists on disk, a dangling symbolic link included.
bool entryExists(const QFileInfo& info)
{
    return info.exists() || info.isSymLink();
}

// Removes an entry without ever following a symbolic link: a link (to a file or a folder,
// dangling or not) is removed as a link, a real folder is emptied depth-first and removed.
bool removeEntry(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir()) {
        return QFile::remove(path) || !entryExists(QFileInfo(path));
    }
    bool ok = true;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        if (!removeEntry(it.next())) {
            ok = false;
        }
    }
    if (!QDir().rmdir(path) && QFileInfo::exists(path)) {
        ok = false;
    }
    return ok;
}

} // namespace

bool FileUtil::isCheckSumEmpty(const QString& checksum)
{
    if (checksum.isEmpty()) {
        return true;
    }
    return checkSumPrefixLength(checksum) == checksum.size();
}

FileUtil::CheckSumAlgorithm FileUtil::validateCheckSumAlogrithm(const QString& name)
{
    if (name == QLatin1String("md5")) {
        return MD5;
    }
    if (name == QLatin1String("sha1")) {
        return SHA1;
    }
    if (name == QLatin1String("sha256")) {
        return SHA256;
    }
    if (name == QLatin1String("sha512")) {
        return SHA512;
    }
    return None;
}

QString FileUtil::getCheckSumAlgorithm(const QString& checksum)
{
    QString prefix = checkSumPrefix(checksum);
    prefix.chop(1);
    return prefix;
}

QString FileUtil::calculateCheckSum(CheckSumAlgorithm algorithm, const QString& path)
{
    // Through OpenSSL's digests (CheckSumDigest): move detection hashes every candidate file.
    CheckSumDigest digest(algorithm);
    if (!digest.isValid())
        return QString();

    QFile file(path);
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        qWarning("FileUtil::calculateCheckSum: Failed to open local file");
        qDebug("FileUtil::calculateCheckSum: Failed to open local file '%s'",
            qUtf8Printable(StringUtil::quote(path)));
        return QString();
    }
    // Streams the file through the digest in blocks (on the stack: a large heap block per
    // file costs more than hashing a small file).
    char block[32 * 1024];
    bool ok = true;
    while (ok) {
        const qint64 n = file.read(block, qint64(sizeof block));
        if (n < 0)
            ok = false;
        else if (n == 0)
            break;
        else
            ok = digest.addData(QByteArrayView(block, n));
    }
    const QString checksum = ok ? digest.result() : QString();
    if (checksum.isEmpty()) {
        qWarning("FileUtil::calculateCheckSum: Failed to read local file");
        qDebug("FileUtil::calculateCheckSum: Failed to read local file '%s'",
            qUtf8Printable(StringUtil::quote(path)));
        return QString();
    }
    file.close();
    return checksum;
}

QString FileUtil::calculateCheckSum(const QString& algorithmName, const QString& path)
{
    return calculateCheckSum(validateCheckSumAlogrithm(algorithmName), path);
}

bool FileUtil::checkSumAlgorithmIsEqual(const QString& a, const QString& b)
{
    const QString prefixA = checkSumPrefix(a);
    const QString prefixB = checkSumPrefix(b);
    return !prefixA.isEmpty() && !prefixB.isEmpty() && prefixA == prefixB;
}

void FileUtil::rotateFile(const QString& path, int count)
{
    if (count < 1) {
        return;
    }
    QString base = path;
    QString suffix;
    if (path.endsWith(QLatin1String(".log"))) {
        suffix = QStringLiteral(".log");
    } else if (path.endsWith(QLatin1String(".bak"))) {
        suffix = QStringLiteral(".bak");
    }
    base.chop(suffix.size());

    const auto generation = [&](int i) {
        return i == 0 ? base + suffix : base + QLatin1Char('.') + QString::number(i) + suffix;
    };
    const QString oldest = generation(count);
    if (entryExists(QFileInfo(oldest))) {
        QFile::remove(oldest);
    }
    for (int i = count - 1; i >= 0; --i) {
        // QFile::rename never replaces an existing target; a missing source just fails.
        QFile::rename(generation(i), generation(i + 1));
    }
}

bool FileUtil::deleteNumberedFiles(const QString& base, QString suffix)
{
    for (int n = 1;; ++n) {
        const QString path = base + QLatin1Char('.') + QString::number(n) + suffix;
        if (!entryExists(QFileInfo(path))) {
            return true;
        }
        QFile file(path);
        if (!file.remove()) {
            qWarning("FileUtil::deleteRotatedFiles: Failed to delete file");
            qDebug("FileUtil::deleteRotatedFiles: Failed to delete file '%s': %s",
                qUtf8Printable(StringUtil::quote(path)), qUtf8Printable(file.errorString()));
            return false;
        }
    }
}

int FileUtil::removeMatching(
    const QDir& folder, const std::function<bool(const QString&)>& matches, const char* caller)
{
    int removed = 0;
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!matches(name))
            continue;
        const QString path = folder.filePath(name);
        if (!QFile::remove(path)) {
            qWarning("%s: cannot remove %s", caller, qUtf8Printable(path));
            continue;
        }
        qInfo("%s: removed %s", caller, qUtf8Printable(path));
        ++removed;
    }
    return removed;
}

bool FileUtil::deleteFile(const QString& path)
{
    const QFileInfo info(path);
    if (!entryExists(info) || (info.isDir() && !info.isSymLink())) {
        return false;
    }
    return QFile::remove(path);
}

bool FileUtil::moveFile(const QString& path, const QString& folder)
{
    const QFileInfo source(path);
    const QFileInfo target(folder);
    if (!source.exists() || !source.isFile() || !target.exists() || !target.isDir()) {
        return false;
    }
    return QDir(source.absolutePath())
        .rename(
            source.fileName(), target.absoluteFilePath() + QLatin1Char('/') + source.fileName());
}

bool FileUtil::moveRenameFile(const QString& from, const QString& to)
{
    const QFileInfo source(from);
    if (!source.exists() || !source.isFile()) {
        return false;
    }
    const QFileInfo target(to);
    if (entryExists(target)) {
        if (target.isDir() && !target.isSymLink()) {
            return false;
        }
        if (!QFile::remove(to)) {
            return false;
        }
    }
    return QFile::rename(from, to);
}

int FileUtil::renameNoReplace(const QString& from, const QString& to)
{
    const QByteArray f = QFile::encodeName(from);
    const QByteArray t = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // A file system without the atomic form: check first (rename(2) would replace an empty
    // folder or a file).
    struct stat st;
    if (::lstat(t.constData(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(f.constData(), t.constData()) == 0 ? 0 : errno;
}

bool FileUtil::deleteDirContents(const QString& path)
{
    // An empty path would name the working folder; refuse it rather than empty that.
    if (path.isEmpty()) {
        qCritical("FileUtil::deleteDirContents: empty path!");
        return false;
    }
    const QFileInfo self(path);
    if (self.isSymLink()) {
        // A linked folder is removed as a link; what it points to stays untouched.
        if (!QFile::remove(path)) {
            qWarning() << "FileUtil::deleteDirContents: Failed to remove dir:" << path;
            return false;
        }
        return true;
    }

    bool result = true;
    QDir dir(path);
    const QFileInfoList entries = dir.entryInfoList({ QStringLiteral("*") },
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Files first, then the real sub-folders; links of every kind count as files here.
    QStringList folders;
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink()) {
            folders << entry.fileName();
            continue;
        }
        if (!QFile::remove(entry.absoluteFilePath())) {
            qWarning() << "FileUtil::deleteDirContents: Failed to remove file:" << entry.fileName();
            result = false;
        }
    }
    folders << dir.absolutePath();
    for (const QString& folder : std::as_const(folders)) {
        const QString absolute = dir.absoluteFilePath(folder);
        if (absolute.isEmpty()) {
            qCritical("FileUtil::deleteDirContents: empty path!");
            continue;
        }
        if (!removeEntry(absolute)) {
            qWarning() << "FileUtil::deleteDirContents: Failed to remove dir:" << folder;
            result = false;
        }
    }
    return result;
}

int FileUtil::utime(
    const QString& path, const QDateTime& accessTime, const QDateTime& modificationTime)
{
    const auto toTimespec = [](const QDateTime& time) {
        timespec ts {};
        if (!time.isValid()) {
            // An unset time leaves that stamp as it is.
            ts.tv_sec = 0;
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        const qint64 ms = time.toMSecsSinceEpoch();
        qint64 secs = ms / 1000;
        qint64 rest = ms % 1000;
        if (rest < 0) {
            rest += 1000;
            --secs;
        }
        ts.tv_sec = static_cast<time_t>(secs);
        ts.tv_nsec = static_cast<long>(rest * 1000 * 1000);
        return ts;
    };
    const timespec times[2] = { toTimespec(accessTime), toTimespec(modificationTime) };
    const QByteArray encoded = QFile::encodeName(path);
    return ::utimensat(AT_FDCWD, encoded.constData(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

bool FileUtil::rawCopyFile(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    struct stat inStat = {};
    if (::fstat(in, &inStat) != 0 || S_ISDIR(inStat.st_mode)) {
        ::close(in);
        return false;
    }
    // Opened without truncation first: only once it is known not to be the source itself
    // (a path, a symbolic link or a hard link to the same inode) is the target emptied.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const auto finish = [in, out](bool ok) {
        ::close(in);
        return ::close(out) == 0 && ok;
    };
    struct stat outStat = {};
    if (::fstat(out, &outStat) != 0) {
        return finish(false);
    }
    if (outStat.st_dev == inStat.st_dev && outStat.st_ino == inStat.st_ino) {
        qWarning("FileUtil::rawCopyFile: source and target are the same file");
        return finish(false);
    }
    if (::ftruncate(out, 0) != 0) {
        return finish(false);
    }
    return finish(copyBytes(in, out) == 0);
}

int FileUtil::copyBytes(int in, int out, const std::function<void()>& afterBlock)
{
    const std::unique_ptr<char[]> block(new char[CopyBlockSize]);
    for (;;) {
        const ssize_t got = ::read(in, block.get(), CopyBlockSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(out, block.get() + done, size_t(got - done));
            if (written > 0)
                done += written;
            else if (written == 0)
                return EIO;
            else if (errno != EINTR)
                return errno;
        }
        if (afterBlock && size_t(got) == CopyBlockSize)
            afterBlock();
    }
}

int FileUtil::writeAndSync(const QString& path, const std::function<int(int fd)>& write)
{
    const int out = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (out < 0)
        return errno;
    int error = write(out);
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(QFile::encodeName(path).constData());
    return error;
}

int FileUtil::syncFolder(int folderFd)
{
    const int flags = ::fcntl(folderFd, F_GETFL);
    if (flags < 0)
        return errno; // no descriptor at all
    int readable = -1;
#ifdef O_PATH
    if ((flags & O_PATH) == O_PATH) {
        // A descriptor opened as a path only (a folder that may be passed but not listed)
        // cannot be synced: the folder itself is opened for reading. Where that is refused,
        // its names cannot be made durable, and the caller hears so.
        readable = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable < 0)
            return errno;
    }
#endif
    const int error = ::fsync(readable >= 0 ? readable : folderFd) == 0 ? 0 : errno;
    if (readable >= 0)
        ::close(readable);
    if (error != EINVAL && error != EBADF)
        return error;
    // A file system that cannot sync a folder says so with one of these (EBADF: some shared
    // folders of virtual machines): its names are as durable as it makes them, and the sync
    // counts as done, as the most careful database systems count it.
    static std::atomic_bool told { false };
    if (!told.exchange(true))
        qInfo("FileUtil::syncFolder: a file system here cannot sync folders (%s): counted as "
              "synced",
            std::strerror(error));
    return 0;
}

int FileUtil::syncFolderAt(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0)
        return errno;
    const int error = syncFolder(fd);
    ::close(fd);
    return error;
}

int FileUtil::syncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

namespace {

std::function<bool(int)>& wholeFileSystemAnswer()
{
    static std::function<bool(int)> answer;
    return answer;
}

} // namespace

void FileUtil::setSyncsWholeFileSystem(std::function<bool(int fd)> answer)
{
    wholeFileSystemAnswer() = std::move(answer);
}

bool FileUtil::syncsWholeFileSystem(int fd)
{
    if (wholeFileSystemAnswer())
        return wholeFileSystemAnswer()(fd);
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

int FileUtil::syncFileSystem(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = !syncsWholeFileSystem(fd) ? ENOTSUP : ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool FileUtil::isSameFile(const QString& a, const QString& b)
{
    struct stat first = {};
    struct stat second = {};
    if (::stat(QFile::encodeName(a).constData(), &first) != 0
        || ::stat(QFile::encodeName(b).constData(), &second) != 0) {
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool FileUtil::renameFolder(QDir& dir, const QString& from, const QString& to)
{
    Q_UNUSED(dir);
    return std::rename(from.toUtf8().constData(), to.toUtf8().constData()) == 0;
}

bool FileUtil::copyAndReplaceFolderContents(
    const QString& fromDirPath, const QString& toDirPath, bool removeFromDir)
{
    if (fromDirPath.isEmpty() || toDirPath.isEmpty()) {
        qInfo("FileUtil::copyAndReplaceFolderContents: empty path(s)");
        return false;
    }
    QDir fromDir(fromDirPath);
    const QString fromAbsolute = fromDir.absolutePath();
    if (!fromDir.exists()) {
        qInfo("FileUtil::copyAndReplaceFolderContents: fromDir.absoluteFilePath(fromDirPath) does "
              "NOT exist");
        qDebug() << "FileUtil::copyAndReplaceFolderContents:" << fromAbsolute << "does NOT exist";
        return false;
    }
    QDir toDir(toDirPath);
    if (!toDir.exists()) {
        const QString toAbsolute = toDir.absolutePath();
        qInfo("FileUtil::copyAndReplaceFolderContents: toDir.absoluteFilePath(toDirPath) does NOT "
              "exist: creating it");
        qDebug() << "FileUtil::copyAndReplaceFolderContents:" << toAbsolute
                 << "does NOT exist: creating it";
        if (!QDir().mkpath(toAbsolute)) {
            qInfo("FileUtil::copyAndReplaceFolderContents: ERROR: "
                  "toDir.absoluteFilePath(toDirPath) failed to create it");
            qDebug() << "FileUtil::copyAndReplaceFolderContents: ERROR:" << toAbsolute
                     << "failed to create it";
            return false;
        }
    }

    // What was copied: with removeFromDir only these go, so that an entry that is not copied
    // (hidden, a special file) is never lost.
    QStringList copiedFiles;
    QStringList visitedFolders;
    QDirIterator it(fromAbsolute, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entryPath = it.next();
        const QFileInfo entry = it.fileInfo();
        const bool hidden = entry.fileName().startsWith(QLatin1Char('.'));
        qDebug() << "FileUtil::copyAndReplaceFolderContents: file:" << entry.fileName()
                 << (hidden ? "hidden file" : "not hidden file");
        if (hidden) {
            continue;
        }
        const QString target = toDirPath + entry.absoluteFilePath().mid(fromAbsolute.size());
        if (entry.isDir()) {
            if (!QDir().mkpath(target)) {
                qWarning() << "FileUtil::copyAndReplaceFolderContents: Failed to create dir"
                           << target;
                return false;
            }
            visitedFolders << entryPath;
        } else if (entry.isFile()) {
            if (isSameFile(entryPath, target)) {
                // Already in place (a hard link, or the same folder reached twice): removing
                // the target would remove the only copy.
                continue;
            }
            if (entryExists(QFileInfo(target))) {
                QFile::remove(target);
            }
            if (!QFile::copy(entryPath, target)) {
                qWarning() << "FileUtil::copyAndReplaceFolderContents: Failed to copy" << entryPath
                           << "to" << target;
                return false;
            }
            copiedFiles << entryPath;
        }
    }
    qInfo() << "FileUtil::copyAndReplaceFolderContents: folderCopied:"
            << "true";
    if (removeFromDir) {
        bool removed = true;
        for (const QString& file : std::as_const(copiedFiles)) {
            if (!QFile::remove(file))
                removed = false;
        }
        // Deepest folders first; a folder that still holds an entry that was not copied stays.
        std::sort(visitedFolders.begin(), visitedFolders.end(),
            [](const QString& a, const QString& b) { return a.size() > b.size(); });
        visitedFolders << fromAbsolute;
        for (const QString& folder : std::as_const(visitedFolders)) {
            // A linked folder was not copied into (its entries were not listed): it stays.
            if (QFileInfo(folder).isSymLink() || !QDir().rmdir(folder))
                removed = false;
        }
        if (removed) {
            qDebug() << "FileUtil::copyAndReplaceFolderContents: fromDir" << fromDirPath
                     << "removed";
        } else {
            qWarning()
                << "FileUtil::copyAndReplaceFolderContents: Failed to remove dir recursively:"
                << fromAbsolute;
        }
    }
    return true;
}
