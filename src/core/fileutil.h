#ifndef ORB_CORE_FILEUTIL_H
#define ORB_CORE_FILEUTIL_H

#include <QDateTime>
#include <QDir>
#include <QString>

#include <functional>

// Static operations on local files and folders: checksum strings ("sha256:" + hex digest),
// numbered rotation and deletion of file generations, delete, move and rename, recursive
// folder removal and copy, time stamps and a plain byte copy. Stateless; used from every
// thread. Failures are reported by the result and never thrown.
class FileUtil
{
public:
    enum CheckSumAlgorithm { None = 0, MD5 = 1, SHA1 = 2, SHA256 = 3, SHA512 = 4 };

    FileUtil() = delete;

    // True for "" and for a bare prefix such as "sha256:".
    static bool isCheckSumEmpty(const QString& checksum);
    // "md5", "sha1", "sha256", "sha512" (case-sensitive) to their algorithm; None otherwise.
    static CheckSumAlgorithm validateCheckSumAlogrithm(const QString& name);
    // The "name" of a "name:digest" checksum string, unvalidated; empty without prefix.
    static QString getCheckSumAlgorithm(const QString& checksum);
    // "name:" + lower-case hex digest of the whole file; empty for None or an unreadable file.
    static QString calculateCheckSum(CheckSumAlgorithm algorithm, const QString& path);
    static QString calculateCheckSum(const QString& algorithmName, const QString& path);
    // True when both strings carry the same "name:" prefix.
    static bool checkSumAlgorithmIsEqual(const QString& a, const QString& b);

    // Shifts base.0..base.(count-1) one generation up; ".log"/".bak" stay at the end.
    static void rotateFile(const QString& path, int count);
    // Removes base.1<suffix>, base.2<suffix>, ... up to the first missing number.
    static bool deleteNumberedFiles(const QString& base, QString suffix);
    // Removes the files of a folder (hidden ones too, no folders) whose names match, each
    // logged as removed or not under the caller's name; answers how many were removed.
    static int removeMatching(
        const QDir& folder, const std::function<bool(const QString&)>& matches, const char* caller);
    static bool deleteFile(const QString& path);
    static bool moveFile(const QString& path, const QString& folder);
    static bool moveRenameFile(const QString& from, const QString& to);
    // Renames from to to without ever replacing an entry at to: 0, or the errno (EEXIST when
    // to is taken). On a file system without the atomic form, to is looked at first.
    static int renameNoReplace(const QString& from, const QString& to);
    // Removes a folder with everything in it. Symbolic links are removed as links and never
    // followed, so nothing outside the folder is touched; a path that is itself a link to a
    // folder loses only the link.
    static bool deleteDirContents(const QString& path);
    // Sets access and modification time of the entry itself (links are not followed).
    // 0 on success, -1 on failure with errno set.
    static int utime(
        const QString& path, const QDateTime& accessTime, const QDateTime& modificationTime);
    // Byte copy onto an emptied target. A target that is the source itself (the same device
    // and inode: the same path, a symbolic link or a hard link to it) is refused untouched.
    static bool rawCopyFile(const QString& from, const QString& to);
    // Copies what is left to read of in onto out, a block of CopyBlockSize bytes at a time,
    // short writes continued; afterBlock (if set) runs after each whole block. 0 or the errno.
    static constexpr size_t CopyBlockSize = 256 * 1024;
    static int copyBytes(int in, int out, const std::function<void()>& afterBlock = {});
    // Writes the file path (created, or emptied, owner only; never through a link) with write,
    // which answers 0 or the errno, and syncs it: 0 or the errno, and no file at path on
    // failure.
    static int writeAndSync(const QString& path, const std::function<int(int fd)>& write);
    // True when both paths exist and name the same file (symbolic links followed): the same
    // device and inode, whatever the two paths look like.
    static bool isSameFile(const QString& a, const QString& b);
    // Makes the names in an open folder durable (fsync(2) of the folder): what was created in,
    // renamed into or removed from it survives a crash. Answers 0 or the errno. A descriptor
    // open only as a path (O_PATH) is synced through the folder opened for reading, and answers
    // that open's error (EACCES for a folder that may be passed but not read) when it is
    // refused. A file system that cannot sync folders (EINVAL, or EBADF for a folder open for
    // reading) answers 0: its names are as safe as that file system makes them (said once in
    // the log). No descriptor answers EBADF.
    static int syncFolder(int folderFd);
    // The same for a folder given by its path (symbolic links followed).
    static int syncFolderAt(const QString& folder);
    // Makes a file's bytes and records durable (fsync(2)); the path's last name is not
    // followed when it is a symbolic link. 0 or the errno.
    static int syncFile(const QString& path);
    // Whether the file system that holds fd writes out every file's data and records and
    // flushes the device in syncfs(2), as fsync(2) does for one file (ext4, xfs, btrfs, f2fs,
    // tmpfs). Elsewhere (a network or user-space file system) each file is synced on its own.
    static bool syncsWholeFileSystem(int fd);
    // Tests: what syncsWholeFileSystem answers instead (an empty function: the file system's
    // own answer again).
    static void setSyncsWholeFileSystem(std::function<bool(int fd)> answer);
    // One syncfs(2) of the file system that holds path: 0, the errno, or ENOTSUP where that
    // call does not make everything durable (see syncsWholeFileSystem).
    static int syncFileSystem(const QString& path);
    static bool renameFolder(QDir& dir, const QString& from, const QString& to);
    // A target file that is its source file itself (the same device and inode) is left as it
    // is and its source is not removed.
    static bool copyAndReplaceFolderContents(
        const QString& fromDirPath, const QString& toDirPath, bool removeFromDir);
};

#endif // ORB_CORE_FILEUTIL_H
