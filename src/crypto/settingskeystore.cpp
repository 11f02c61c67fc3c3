#include "crypto/settingskeystore.h"

#include "core/fileutil.h"
#include "crypto/randomnumbergenerator.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORB_SETTINGS_KEY_HEX
#define ORB_SETTINGS_KEY_HEX ""
#endif
#ifndef ORB_SETTINGS_IV_HEX
#define ORB_SETTINGS_IV_HEX ""
#endif

namespace {

constexpr bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr int textLength(const char* s)
{
    int n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

constexpr bool isEmptyOrHex(const char* s, int digits)
{
    const int n = textLength(s);
    for (int i = 0; i < n; ++i) {
        if (!isHexDigit(s[i]))
            return false;
    }
    return n == 0 || n == digits;
}

static_assert(isEmptyOrHex(ORB_SETTINGS_KEY_HEX, 2 * SettingsKeyStore::KeyLength),
    "ORB_SETTINGS_KEY_HEX must be empty or 64 hexadecimal digits");
static_assert(isEmptyOrHex(ORB_SETTINGS_IV_HEX, 2 * SettingsKeyStore::IvLength),
    "ORB_SETTINGS_IV_HEX must be empty or 32 hexadecimal digits");
static_assert((textLength(ORB_SETTINGS_KEY_HEX) == 0) == (textLength(ORB_SETTINGS_IV_HEX) == 0),
    "ORB_SETTINGS_KEY_HEX and ORB_SETTINGS_IV_HEX are given together or not at all");

constexpr const char* FileName = "settings-value.key";
// The temporary file a writer links into place: a name no person gives a file (hidden, with a
// marker of ours), followed by the six characters of mkstemp(3). Only names of exactly this form
// are ever removed as leftovers.
constexpr const char* TemporaryPrefix = ".settings-value.key.writing-";
constexpr int FileLength = 2 * SettingsKeyStore::KeyLength + 1 + 2 * SettingsKeyStore::IvLength + 1;

// Guards the state below; never held while a file or a lock is waited for.
QMutex mutex;
QString folderOverride;
bool loaded = false;
QByteArray cachedKey;
QByteArray cachedIv;
quint64 generation = 0; // counts setFolder calls: a pair read for an earlier folder is not kept
int lockWaitMs = SettingsKeyStore::DefaultLockWaitMs;

QString folderLocked()
{
    if (!folderOverride.isEmpty())
        return folderOverride;
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

bool parse(const QByteArray& content, QByteArray& key, QByteArray& iv)
{
    const QList<QByteArray> lines = content.trimmed().split('\n');
    if (lines.size() != 2)
        return false;
    const QByteArray keyHex = lines.at(0).trimmed();
    const QByteArray ivHex = lines.at(1).trimmed();
    if (keyHex.size() != 2 * SettingsKeyStore::KeyLength
        || ivHex.size() != 2 * SettingsKeyStore::IvLength)
        return false;
    for (const QByteArray* hex : { &keyHex, &ivHex }) {
        for (char c : *hex) {
            if (!isHexDigit(c))
                return false;
        }
    }
    key = QByteArray::fromHex(keyHex);
    iv = QByteArray::fromHex(ivHex);
    return true;
}

bool readFile(const QByteArray& path, QByteArray& key, QByteArray& iv, QString& error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("cannot open the settings key file: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = QStringLiteral("the settings key file is not a regular file of this user");
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        qWarning("SettingsKeyStore::keyAndIv: the settings key file was open to other users, "
                 "restricting it to its owner");
        ::fchmod(fd, S_IRUSR | S_IWUSR);
    }
    char buffer[FileLength + 16];
    qint64 total = 0;
    while (total < qint64(sizeof buffer)) {
        const ssize_t n = ::read(fd, buffer + total, sizeof buffer - size_t(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    const QByteArray content(buffer, int(total));
    std::memset(buffer, 0, sizeof buffer);
    if (!parse(content, key, iv)) {
        error = QStringLiteral("the settings key file is damaged");
        return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray& data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// An exclusive lock of the key file's folder, held while a temporary key file may exist: what
// another process finds there while it cannot take the lock is in the making. The lock is asked
// for without blocking, again and again until waitMs have passed (0: once): a holder that is
// stopped or stuck never stops the caller for longer.
class FolderLock
{
public:
    FolderLock(const QString& folder, int waitMs)
        : _fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (_fd < 0) {
            _error = errno;
            return;
        }
        const QDeadlineTimer deadline(waitMs);
        bool told = false;
        while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            _error = errno;
            if (_error == EINTR)
                continue;
            if (_error != EWOULDBLOCK || deadline.hasExpired())
                return;
            if (!told) {
                qInfo("SettingsKeyStore::keyAndIv: the folder of the settings key file is locked "
                      "by another process, waiting up to %d ms",
                    waitMs);
                told = true;
            }
            QThread::msleep(10);
        }
        _error = 0;
    }
    ~FolderLock()
    {
        if (_fd >= 0)
            ::close(_fd); // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // 0 when held, else the errno (EWOULDBLOCK: another process holds it).
    int error() const { return _error; }

private:
    int _fd;
    int _error = 0;
};

// Makes a new random pair and publishes it under path without ever replacing an existing file:
// when another process got there first, its pair is read instead. The folder's lock is waited
// for at most waitMs; past that nothing is written and the call fails.
bool createFile(const QString& folder, const QByteArray& path, int waitMs, QByteArray& key,
    QByteArray& iv, QString& error)
{
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot create the configuration folder");
        return false;
    }
    const FolderLock lock(folder, waitMs);
    if (lock.error() == EWOULDBLOCK) {
        error = QStringLiteral("the folder of the settings key file stayed locked by another "
                               "process for %1 ms: no key file written")
                    .arg(waitMs);
        return false;
    }
    // Where the folder cannot be locked otherwise (a file system without locks), the file is
    // written all the same; its leftovers then stay.
    struct stat st;
    if (::lstat(path.constData(), &st) == 0)
        return readFile(path, key, iv, error); // another writer was first
    const QByteArray newKey
        = RandomNumberGenerator::generateRandomBytes(SettingsKeyStore::KeyLength);
    const QByteArray newIv = RandomNumberGenerator::generateRandomBytes(SettingsKeyStore::IvLength);
    if (newKey.size() != SettingsKeyStore::KeyLength
        || newIv.size() != SettingsKeyStore::IvLength) {
        error = QStringLiteral("the random generator failed");
        return false;
    }
    QByteArray temporary
        = QFile::encodeName(QDir(folder).filePath(QLatin1String(TemporaryPrefix))) + "XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // created with mode 0600
    if (fd < 0) {
        error = QStringLiteral("cannot create the settings key file: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    const QByteArray content = newKey.toHex() + '\n' + newIv.toHex() + '\n';
    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        error = QStringLiteral("cannot write the settings key file");
        return false;
    }
    if (::link(temporary.constData(), path.constData()) != 0) {
        const int linkError = errno;
        ::unlink(temporary.constData());
        if (linkError == EEXIST)
            return readFile(path, key, iv, error);
        error = QStringLiteral("cannot create the settings key file: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(linkError)));
        return false;
    }
    ::unlink(temporary.constData());
    qInfo("SettingsKeyStore::keyAndIv: made a new settings key file in %s", qUtf8Printable(folder));
    key = newKey;
    iv = newIv;
    return true;
}

} // namespace

bool SettingsKeyStore::hasBuildTimePair()
{
    return textLength(ORB_SETTINGS_KEY_HEX) > 0;
}

bool SettingsKeyStore::keyAndIv(QByteArray& key, QByteArray& iv, QString& error)
{
    error = QString();
    if (hasBuildTimePair()) {
        key = QByteArray::fromHex(ORB_SETTINGS_KEY_HEX);
        iv = QByteArray::fromHex(ORB_SETTINGS_IV_HEX);
        return true;
    }
    QString folder;
    quint64 asked = 0;
    int waitMs = 0;
    {
        QMutexLocker locker(&mutex);
        if (loaded) {
            key = cachedKey;
            iv = cachedIv;
            return true;
        }
        folder = folderLocked();
        asked = generation;
        waitMs = lockWaitMs;
    }
    if (folder.isEmpty()) {
        error = QStringLiteral("there is no configuration folder for the settings key file");
        qWarning("SettingsKeyStore::keyAndIv: %s", qUtf8Printable(error));
        return false;
    }
    // The file is read or made without the mutex: a writer may wait for the folder's lock, and
    // other threads must not wait behind it. Two threads that both make the file agree through
    // that lock and the link that never replaces a file.
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QLatin1String(FileName)));
    QByteArray newKey;
    QByteArray newIv;
    struct stat st;
    const bool exists = ::lstat(path.constData(), &st) == 0;
    const bool ok = exists ? readFile(path, newKey, newIv, error)
                           : createFile(folder, path, waitMs, newKey, newIv, error);
    if (!ok) {
        qWarning("SettingsKeyStore::keyAndIv: %s", qUtf8Printable(error));
        return false;
    }
    QMutexLocker locker(&mutex);
    if (loaded) { // another thread was first: one pair for the whole process
        newKey.fill('\0');
        newIv.fill('\0');
    } else if (asked == generation) {
        cachedKey = newKey;
        cachedIv = newIv;
        loaded = true;
    } else { // the folder changed meanwhile: this pair answers this call only
        key = newKey;
        iv = newIv;
        return true;
    }
    key = cachedKey;
    iv = cachedIv;
    return true;
}

void SettingsKeyStore::setFolder(const QString& folder)
{
    QMutexLocker locker(&mutex);
    folderOverride = folder;
    ++generation;
    loaded = false;
    cachedKey.fill('\0');
    cachedKey.clear();
    cachedIv.fill('\0');
    cachedIv.clear();
}

void SettingsKeyStore::setLockWait(int milliseconds)
{
    QMutexLocker locker(&mutex);
    lockWaitMs = milliseconds < 0 ? DefaultLockWaitMs : milliseconds;
}

bool SettingsKeyStore::isLeftoverName(const QString& name)
{
    // The names mkstemp(3) makes of TemporaryPrefix + "XXXXXX", and nothing else.
    // Anchored to the whole name: "$" would also pass a name that ends in a line feed.
    static const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QLatin1String(TemporaryPrefix))
        + QStringLiteral("[A-Za-z0-9]{6}")));
    return temporary.match(name).hasMatch();
}

int SettingsKeyStore::removeLeftovers()
{
    QString folder;
    {
        QMutexLocker locker(&mutex);
        folder = folderLocked();
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return 0;
    const FolderLock lock(folder, 0);
    if (lock.error() != 0) {
        qInfo("SettingsKeyStore::removeLeftovers: the folder is not locked (%s), nothing removed",
            std::strerror(lock.error()));
        return 0;
    }
    return FileUtil::removeMatching(
        QDir(folder), isLeftoverName, "SettingsKeyStore::removeLeftovers");
}

QString SettingsKeyStore::keyFilePath()
{
    QMutexLocker locker(&mutex);
    const QString folder = folderLocked();
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QLatin1String(FileName));
}
