/*
 * Drives the decryption of a local safe folder, with the state reached so far deciding how a
 * failure is undone. The static convert functions make a new SafeDecrypter for each setting, and
 * convertImplementation then clears leftovers, picks a free sibling folder, checks the space,
 * reverts the shadow folder, compares counts, syncs the tree and updates the store. The order is
 * what protects the data: the store is changed only after the plain tree is durable, and the
 * shadow folder is moved aside only after the store is changed. An exception on the way goes to
 * recover, which reads the current state and calls the matching hook of the derived class. The
 * other methods are helpers for naming, measuring, counting, copying and syncing folders.
 */
#include "db/safeconverter.h"

#include "core/errorcode.h"
#include "core/fileutil.h"
#include "core/storageutil.h"
#include "core/sysinfo.h"
#include "crypto/crypto.h"
#include "crypto/pathencryptor.h"
#include "crypto/safefileoperations.h"
#include "db/filetoobigexception.h"
#include "db/isyncsettingsdao.h"
#include "db/safedecrypter.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The last name of a folder's path and the path before it ("/a/b/" gives "b" and "/a"); false
// for a path without a name.
bool splitFolderPath(const QString& path, QString& name, QString& parent)
{
    // Empty pieces are skipped, so doubled or trailing slashes do not yield an empty name.
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Reached for "" and "/", and leaves both output arguments untouched.
    if (pieces.isEmpty())
        return false;
    name = pieces.last();
    QString trimmed = path;
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // Takes off the name and the slash before it. For "/a/b/" the trimmed text "/a/b" has 4
    // characters, and 4 - 1 - 1 = 2 leaves "/a". For "/b" the result is an empty parent, which the
    // callers treat as having no usable place for a sibling.
    parent = trimmed.left(trimmed.size() - name.size() - 1);
    return true;
}

// Shared by all converters in the process and atomic, so copies on several threads may read and
// set it. Once copyFile has set it, it stays set until the program ends.
std::atomic<bool> useRawCopy { false };

// This is 2^31 bytes, one more than a signed 32-bit integer can hold, hence the 64-bit type.
const qint64 MaxFileSize = 2147483648LL;

} // namespace

// The two stores are held by reference and must outlive the converter. The parent is only
// remembered in a QPointer and is not passed to QObject, so it does not own or delete this object.
SafeConverter::SafeConverter(
    ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao, QPointer<QObject> parent)
    : parent(parent)
    , settingsDao(settingsDao)
    , fileObjectDao(fileObjectDao)
{ }

// Defined here and not in the header because destroying the unique_ptr needs the full
// PathEncryptor type, which the header only declares.
SafeConverter::~SafeConverter() = default;

// Has to come before convertImplementation, which hands the mapping and the file operations to the
// encryptor it creates. The file operations are kept as a bare pointer and must live as long as
// the converter uses them.
void SafeConverter::setOptions(const Options& newOptions)
{
    options = newOptions;
}

SafeFileOperations& SafeConverter::ops() const
{
    return options.fileOperations ? *options.fileOperations : SafeFileOperations::standard();
}

// More than a progress mark: recover chooses its clean-up from this value, so a step that needs
// different clean-up must set its state before it does any work.
void SafeConverter::setState(State state)
{
    _state = state;
    qInfo("SafeConverter state: %s", QMetaEnum::fromType<State>().valueToKey(state));
}

unsigned int SafeConverter::convert(ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao,
    const SyncSetting& setting, QPointer<QObject> parent, const Options& options)
{
    if (!setting.encrypted())
        throw std::runtime_error("Only decrypting!");
    // A new object for each conversion, so the flags and the encryptor of one run cannot influence
    // the clean-up of another.
    SafeDecrypter decrypter(settingsDao, fileObjectDao, parent);
    decrypter.setOptions(options);
    return decrypter.initialise(setting) ? decrypter.convertImplementation(setting) : 0;
}

bool SafeConverter::convert(ISyncSettingsDao& settingsDao, IFileObjectDao& fileObjectDao,
    const QList<SyncSetting>& settings, QPointer<QObject> parent, const Options& options)
{
    // An unencrypted setting ends the loop with false here, where the single-setting overload
    // throws. Settings converted before the failure stay converted, and an empty list gives true.
    for (const SyncSetting& setting : settings) {
        SafeDecrypter decrypter(settingsDao, fileObjectDao, parent);
        decrypter.setOptions(options);
        if (!setting.encrypted() || decrypter.convertImplementation(setting) == 0) {
            qWarning("SafeConverter::convert failed for ssId:%d", setting.settingId());
            return false;
        }
    }
    return true;
}

bool SafeConverter::initialise(const SyncSetting& setting)
{
    if (!setting.encrypted())
        SysInfo::checkAppleSilicon();
    setState(INITIALISATION);
    // The shadow folder is the source of the decryption, so without it there is nothing to
    // convert. The local folder's readability is only logged.
    if (setting.encrypted() && !setting.isShadowDirReadable()) {
        qWarning("SafeConverter::initialise: safe folder missing, local readable:%s",
            setting.isLocalDirReadable() ? "true" : "false");
        return false;
    }
    // A QPointer turns null when its object is destroyed, so this also catches a parent that has
    // gone away since the converter was made.
    if (parent.isNull()) {
        qWarning("SafeConverter::initialise: parent is null");
        return false;
    }
    return true;
}

// Returns the setting id, or 0 after any failure; exceptions thrown inside the try block are
// turned into that 0 once recover has run.
unsigned int SafeConverter::convertImplementation(const SyncSetting& setting)
{
    const QString localPath = setting.localDir();
    // What an interrupted conversion of this safe left goes first, as a failed one's would.
    recoverInterruptedCopy(setting, localPath);
    // Chosen after the clean-up above, which may have removed folders that occupied candidate
    // names.
    const QString tempPath = getTemporaryPath(localPath);
    // Changes for the new state go into this copy, so recover still receives the setting as it
    // was.
    SyncSetting copy = setting;
    qInfo("SafeConverter::convertImplementation processing ssid:%d isEncryption:%s",
        setting.settingId(), setting.encrypted() ? "No" : "Yes");
    qDebug("SafeConverter::convertImplementation processing path:%s temp folder:%s",
        qUtf8Printable(localPath), qUtf8Printable(tempPath));

    unsigned int result = 0;
    try {
        // A failure here happens before this method has set a state of its own, and a temporary
        // path of "/" must never reach the steps that write or remove folders.
        if (tempPath.isEmpty() || QDir::cleanPath(tempPath) == QLatin1String("/"))
            throw std::runtime_error("no free temporary folder beside the local folder");
        prepareFolderAndDriver(setting, copy, localPath, tempPath);
        // Sets CHECK_DISK_SPACE, which remains the state through the revert and the sync. A
        // failure in any of those therefore ends in recoverFailedCopy.
        checkDiskSpace(setting, tempPath);

        // The encryptor refers to this member, so it needs to stay alive and unchanged; the local
        // copy has its encryption and key replaced further down.
        encryptorSetting = copy;
        encryptor = std::make_unique<PathEncryptor>(
            encryptorSetting, options.mapping, options.fileOperations);
        if (!encryptor->revert(tempPath))
            throw std::runtime_error("the revert of the shadow folder failed");
        // From here the plain tree is at the local folder and no longer at tempPath, and the two
        // flags tell the recovery which of the places holds this run's output.
        revertedInPlace = true;
        tempCreated = false; // renamed into the local folder's place

        // What the revert found to decode against what now stands at the local folder.
        const unsigned int oldCount = encryptor->foundCount();
        const unsigned int newCount = PathEncryptor::countElements(QDir(localPath));
        qInfo("SafeConverter::copyData convertImplementation:%u newCount:%u", oldCount, newCount);
        // Three numbers must agree: elements found, elements written and elements now standing.
        // With 40 found and 40 written but 39 standing, the run fails while the shadow folder is
        // still in place.
        if (oldCount != newCount || encryptor->writtenCount() != oldCount)
            throw std::runtime_error("wrong count of copied elements");
        // Nothing is recorded and nothing set aside before the plain tree is on disk: a power
        // cut after the record must find every file with its bytes.
        if (const int error = syncTree(localPath))
            throw std::runtime_error(
                std::string("the plain tree cannot be synced: ") + std::strerror(error));

        setState(UPDATE_DB);
        copy.setEncryptionAndGenerateKey(Crypto::ENCRYPTION_NONE);
        if (!settingsDao.updateLocalEncryption(copy))
            throw std::runtime_error("syncSettingsDao.updateLocalEncryption() failed");
        // The store now describes the plain tree as the safe's real content, so it no longer
        // counts as output that a recovery may take back.
        revertedInPlace = false;
        // Recorded: the shadow folder goes aside and is kept.
        if (!encryptor->setShadowFolderAside())
            qWarning("SafeConverter::convertImplementation: the shadow folder stays at %s",
                qUtf8Printable(setting.localShadowDir()));
        result = unsigned(copy.settingId());
    } catch (const std::overflow_error& e) {
        // This handler has to stand before the one for std::exception, which is a base of
        // overflow_error and would otherwise catch it first.
        recover(setting, localPath, tempPath, QString::fromUtf8(e.what()));
    } catch (const fileTooBigException&) {
        qWarning("SafeConverter::convertImplementation: fileTooBigException exception caught");
        recover(setting, localPath, tempPath, QStringLiteral("fileTooBigException"));
    } catch (const std::exception& e) {
        recover(setting, localPath, tempPath, QString::fromUtf8(e.what()));
    } catch (...) {
        recover(setting, localPath, tempPath, QStringLiteral("unknown exception"));
    }
    // Must follow recover, because it overwrites the state that recover reads.
    finalise();
    return result;
}

QString SafeConverter::getTemporaryPath(const QString& localPath)
{
    QString name;
    QString parent;
    if (!splitFolderPath(localPath, name, parent))
        return QString();
    qDebug("SafeConverter::getTemporaryPath: path=%s, folderName=%s, length=%lld, tailLength=%d, "
           "headLength=%d, parent='%s'",
        qUtf8Printable(localPath), qUtf8Printable(name), static_cast<long long>(name.size()),
        int(localPath.size() - parent.size()), int(parent.size()), qUtf8Printable(parent));
    // A folder directly under the root, such as "/b", has an empty parent and gets no temporary
    // folder.
    if (parent.isEmpty())
        return QString();
    const QString unique = dirUtil.getLocalUniqueFolderPath(name, parent);
    if (unique.isEmpty() || unique == QLatin1String("/"))
        return QString();
    // The closing slash lets a name be appended directly, while code that needs the bare folder
    // path runs it through QDir::cleanPath first.
    return unique + QLatin1Char('/');
}

QStringList SafeConverter::takenTemporaryPaths(const QString& localPath)
{
    QString name;
    QString parent;
    if (!splitFolderPath(localPath, name, parent) || parent.isEmpty())
        return {};
    QStringList taken;
    for (const QString& candidate :
        DirUtil::getTakenPaths(dirUtil.getLocalBasicFolderPath(name, parent))) {
        const QFileInfo info(candidate);
        // isDir follows links, so a link to a folder is excluded explicitly; otherwise a clean-up
        // could be led to a folder somewhere else.
        if (info.isDir() && !info.isSymLink())
            taken.append(candidate);
    }
    return taken;
}

// Adds up file lengths, including hidden files but not links. A missing or empty folder gives 0.
qint64 SafeConverter::measure(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

void SafeConverter::checkDiskSpace(const SyncSetting& setting, const QString& tempPath)
{
    // Set before anything can throw, so that a lack of space is already handled as a failed copy.
    setState(CHECK_DISK_SPACE);
    lastLocalSize = StorageUtil::lastLocalSize(setting.settingId());
    const QString folder = setting.encrypted() ? tempPath : setting.localShadowDir();
    qint64 size = lastLocalSize;
    if (size <= 0) {
        // Nothing remembered: the decrypted tree is at most as large as the shadow folder.
        size = measure(setting.localShadowDir());
        qInfo("SafeConverter::checkDiskSpace no remembered size, the shadow folder holds %lld "
              "bytes",
            static_cast<long long>(size));
    }
    // A size of 0 here means that the shadow folder holds no bytes either, and then there is
    // nothing to ask room for.
    if (size > 0 && StorageUtil::canAllocate(size, folder, false) != EC_OK)
        throw std::overflow_error("SafeConverter::checkDiskSpace not enough disk space to allocate "
            + std::to_string(size) + " bytes");
}

// The added 1 stands for the folder itself. A folder with a.txt and sub/b.txt gives 1 + 1 + (1 +
// 1) = 4. Nothing is written, so the empty target is harmless.
unsigned int SafeConverter::countElements(const QString& path)
{
    qInfo("SafeConverter::countElements start");
    const unsigned int count = 1 + copyElements_r(path, QString(), QDir::AllEntries, 0, true);
    qInfo("SafeConverter::countElements counted:%u", count);
    return count;
}

int SafeConverter::syncTree(const QString& folder)
{
    // Removes a trailing slash, which matters at the end: for "/a/b" absolutePath gives the parent
    // "/a", but for "/a/b/" it would give "/a/b" again.
    const QString root = QDir::cleanPath(folder);
    const int error = FileUtil::syncFileSystem(root);
    // Both success (0) and a real error return at once; only ENOTSUP leads to the slower walk.
    if (error != ENOTSUP)
        return error;
    // A file system whose syncfs does not make everything durable: each file and folder on its
    // own, and the parent folder for the rename into place.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isSymLink())
            continue;
        const QString path = entry.filePath();
        // Folders are synced as well as files, since on POSIX systems a file's own sync does not
        // guarantee that its name in the folder is on disk.
        if (const int failed
            = entry.isDir() ? FileUtil::syncFolderAt(path) : FileUtil::syncFile(path)) {
            qWarning("SafeConverter::syncTree: %s cannot be synced", qUtf8Printable(path));
            return failed;
        }
    }
    // The iterator delivers what is inside the root but not the root itself.
    if (const int failed = FileUtil::syncFolderAt(root))
        return failed;
    return FileUtil::syncFolderAt(QFileInfo(root).absolutePath());
}

void SafeConverter::recover(const SyncSetting& setting, const QString& localPath,
    const QString& tempPath, const QString& message)
{
    qWarning("SafeConverter::recover %s %s", QMetaEnum::fromType<State>().valueToKey(_state),
        qUtf8Printable(message));
    qDebug("SafeConverter::recover original: %s temp: %s", qUtf8Printable(localPath),
        qUtf8Printable(tempPath));
    // States that share a clean-up share a case. A state without one, such as INITIALISATION,
    // falls to the default and changes nothing on disk.
    switch (_state) {
    case CHECK_DISK_SPACE:
    case COPY_DATA:
    case UPDATE_DB:
        recoverFailedCopy(setting, localPath, tempPath);
        break;
    case REMOVE_OLD_DRIVER:
    case MOVE_NEW_DIR_TO_OLD:
        recoverRemoveDriver(setting, tempPath);
        break;
    case ADD_NEW_DIR:
        // A temporary folder made by this run is still empty here.
        if (tempCreated && ops().removeEmptyDir(QDir::cleanPath(tempPath)))
            tempCreated = false;
        break;
    default:
        break;
    }
}

// Copies or just counts, with the same selection in both modes, so a count can be compared with a
// copy. When copying, target must end with "/" because names are appended to it directly.
unsigned int SafeConverter::copyElements_r(const QString& source, const QString& target,
    QDir::Filter filter, unsigned int level, bool countOnly)
{
    unsigned int count = 0;
    // Links are left out, so they are neither followed nor counted, and hidden entries are
    // included.
    const QFileInfoList entries = QDir(source).entryInfoList(
        QDir::Filters(filter) | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Finder's .DS_Store is skipped at every depth, but the custom icon file, whose name ends
        // in a carriage return, only at the top level. Skipped entries do not enter the count.
        if (name == QLatin1String(".DS_Store") || (level == 0 && name == QLatin1String("Icon\r")))
            continue;
        const QString targetPath = target + name;
        if (!countOnly)
            qDebug("SafeConverter::copyElements_r lvl:%u copying %s %s to: %s size: %lld bytes",
                level, entry.isDir() ? "dir:" : "file:", qUtf8Printable(entry.absoluteFilePath()),
                qUtf8Printable(targetPath), static_cast<long long>(entry.size()));
        if (entry.isDir()) {
            if (!countOnly && !QDir().mkdir(targetPath)) {
                // mkdir also fails for an existing folder, which is accepted and filled; only a
                // target that is not a folder afterwards stops the copy.
                if (!QFileInfo(targetPath).isDir())
                    throw std::runtime_error("failed to create folder");
                qWarning("SafeConverter::copyElements_r folder already exists");
            }
            const QString sub = entry.absoluteFilePath();
            const QString subTarget = targetPath + QLatin1Char('/');
            // Two passes over the same folder, subfolders first and files second. The 1 counts the
            // folder itself, since the continue below bypasses the increment at the end of the
            // loop.
            count += 1 + copyElements_r(sub, subTarget, QDir::Dirs, level + 1, countOnly)
                + copyElements_r(sub, subTarget, QDir::Files, level + 1, countOnly);
            continue;
        }
        if (!countOnly) {
            // Checked before the file is written. A file of exactly 2147483648 bytes passes, and
            // one byte more throws.
            if (entry.size() > MaxFileSize) {
                qDebug("SafeConverter::copyElements_r: file size too big, cannot copy: %s of size "
                       "%lld - max file size allowed in safes is %lld",
                    qUtf8Printable(entry.absoluteFilePath()), static_cast<long long>(entry.size()),
                    static_cast<long long>(MaxFileSize));
                throw fileTooBigException();
            }
            if (!copyFile(entry.absoluteFilePath(), targetPath)) {
                if (!QFileInfo::exists(targetPath))
                    throw std::runtime_error("failed to copy file");
                qWarning("SafeConverter::copyElements_r file already exists");
            }
            // A new copy would otherwise carry the time of copying. A failure here is only logged,
            // because the contents are already in place.
            if (FileUtil::utime(targetPath, entry.lastRead(), entry.lastModified()) != 0)
                qWarning("SafeConverter::copyElements_r utime failed");
            copiedBytes += entry.size();
        }
        ++count;
    }
    return count;
}

bool SafeConverter::copyFile(const QString& source, const QString& target)
{
    // After one fallback in the process QFile::copy is not tried again, which avoids a failing
    // attempt for each file.
    if (useRawCopy.load())
        return FileUtil::rawCopyFile(source, target);
    if (QFile::copy(source, target))
        return true;
    // QFile::copy refuses an existing target: so does the raw copy here.
    if (QFileInfo::exists(target))
        return false;
    const bool copied = FileUtil::rawCopyFile(source, target);
    qWarning("SafeConverter::copyFile: QFile::copy() failed, switching to using "
             "FileUtil::rawCopyFile() from now on");
    useRawCopy.store(true);
    return copied;
}

// Runs after success and failure alike, so FINISHED means only that the run has ended; the outcome
// is in the return value of convertImplementation.
void SafeConverter::finalise()
{
    setState(FINISHED);
}
