/*
 * Answers questions about room on local volumes, keeps a small persisted map of sizes, and opens
 * the desktop's file manager. Space checks go through availableBytes, where a replaceable provider
 * can stand in for the system's figure. The size map is shared static state: a mutex guards both
 * the map and its exchange with the app config, so memory and setting change together. The reveal
 * tries dbus-send first and falls back to xdg-open when that is absent or fails.
 */
#include "core/storageutil.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUrl>

const QString StorageUtil::LOCAL_SIZE_KEY = QStringLiteral("app/sync_setting_size");
QMap<QString, QVariant> StorageUtil::ssLocalSize;
QMutex StorageUtil::ssLocalSizeMutex;

namespace {

// A function-local static is built on its first use, so a provider can be set at any point of the
// program's start. The reference lets setAvailableBytesProvider overwrite it in place.
StorageUtil::AvailableBytesProvider& provider()
{
    static StorageUtil::AvailableBytesProvider p;
    return p;
}

// Null while there is no OrbConfig; the size functions then work on memory alone.
IAppConfig* appConfig()
{
    OrbConfig* config = OrbConfig::instance();
    return config ? config->appConfig() : nullptr;
}

// Runs a program with an argument list, closes its input and waits at most 10 s.
int runProgram(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(10000))
        return -1;
    // A program that reads its input sees the end at once instead of waiting until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        // Gives the killed process a moment to end before QProcess is destroyed.
        process.waitForFinished(1000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

void StorageUtil::setAvailableBytesProvider(AvailableBytesProvider p)
{
    provider() = std::move(p);
}

qint64 StorageUtil::availableBytes(const QStorageInfo& info, const QString& path)
{
    // An empty std::function tests false, which is how clearing the provider brings back the
    // volume's own figure.
    if (provider())
        return provider()(path);
    return info.bytesAvailable();
}

ErrorCode StorageUtil::canAllocate(qint64 needed, const QString& path, bool showWarning)
{
    qDebug("StorageUtil::canAllocate: root path: %s", qUtf8Printable(path));
    QStorageInfo info(path);
    logStorageInfo(info, path);
    // Comes before the space check, since an unusable volume has no meaningful free space and
    // would otherwise be reported as a full disk. A provider does not bypass this check or the
    // next one.
    if (!info.isValid() || !info.isReady()) {
        qWarning("StorageUtil::canAllocate: invalid storage: %s", qUtf8Printable(path));
        return EC_STORAGE_UNUSABLE;
    }
    // Tests the path itself, not the volume: a path that does not exist is not writable either and
    // ends here.
    if (!QFileInfo(path).isWritable()) {
        qWarning("StorageUtil::canAllocate: read only storage: %s", qUtf8Printable(path));
        return EC_STORAGE_UNUSABLE;
    }
    const qint64 available = availableBytes(info, path);
    qInfo("StorageUtil::canAllocate: root path %s: storage needed: %lld, storage available %lld",
        qUtf8Printable(path), static_cast<long long>(needed), static_cast<long long>(available));
    // With 150000000 bytes available, 50000000 are left after the reserve: a need of 50000000
    // passes, 50000001 gives EC_DISK_FULL.
    if (available - RESERVE_BYTES < needed) {
        if (showWarning)
            showDiskFullWarning(needed);
        return EC_DISK_FULL;
    }
    return EC_OK;
}

qint64 StorageUtil::bytesAvailableInVolume(const QString& path)
{
    QStorageInfo info(path);
    info.refresh();
    return availableBytes(info, path);
}

void StorageUtil::setLocalSize(int settingId, qint64 size)
{
    const QString key = QString::number(settingId);
    QMutexLocker locker(&ssLocalSizeMutex);
    // The [] operator inserts an invalid value for a new key. The isValid test below tells that
    // apart from a stored 0, so a first size of 0 is still written.
    QVariant& value = ssLocalSize[key];
    if (value.isValid() && value.toLongLong() == size)
        return;
    value = QVariant::fromValue<qint64>(size);
    // Saves the whole map as one property. The lock is still held, so a later size cannot be
    // overtaken in the config by an earlier one.
    if (IAppConfig* config = appConfig())
        config->setProperty(LOCAL_SIZE_KEY, ssLocalSize, true);
}

qint64 StorageUtil::lastLocalSize(int settingId)
{
    const QString key = QString::number(settingId);
    QMutexLocker locker(&ssLocalSizeMutex);
    const qint64 known = ssLocalSize.value(key).toLongLong();
    // A missing key also reads as 0, so both cases go to the config.
    if (known != 0)
        return known;
    IAppConfig* config = appConfig();
    const QVariant stored = config ? config->getProperty(LOCAL_SIZE_KEY, true) : QVariant();
    // Replaces the whole map, not just this entry. An absent setting turns into an empty map, and
    // the answer is 0.
    ssLocalSize = stored.toMap();
    return ssLocalSize.value(key).toLongLong();
}

void StorageUtil::resetLocalSizeMemory()
{
    QMutexLocker locker(&ssLocalSizeMutex);
    ssLocalSize.clear();
}

void StorageUtil::logStorageInfo(const QStorageInfo& info, const QString& path)
{
    const QString pathPart = path.isEmpty() ? QStringLiteral("Volume Name:")
                                            : QStringLiteral("path: %1 Volume Name:").arg(path);
    // Sizes are in decimal megabytes, rounded down: 1999999 bytes show as 1 MB. The available size
    // comes from the volume itself, not from a provider.
    qInfo().nospace() << "StorageUtil::logStorageInfo: " << qUtf8Printable(pathPart) << " "
                      << info.name() << " rootPath: " << info.rootPath() << " "
                      << (info.isValid() ? "[ valid ]" : "[ not valid ]") << " "
                      << (info.isReady() ? "[ ready ]" : "[ not ready ]")
                      << " fileSystemType: " << info.fileSystemType()
                      << " size: " << info.bytesTotal() / 1000000 << " MB"
                      << " availableSize: " << info.bytesAvailable() / 1000000 << " MB "
                      << (info.isReadOnly() ? "[ READ-ONLY ]" : "[ READ-WRITE ]");
}

void StorageUtil::logSystemVolumeInfo(const QString& path)
{
    QStorageInfo info(path);
    info.refresh();
    logStorageInfo(info, path);
}

void StorageUtil::logSystemVolumesInfo()
{
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    // Taken by value because refresh() changes the object.
    for (QStorageInfo info : volumes) {
        info.refresh();
        logStorageInfo(info, QString());
    }
}

void StorageUtil::showDiskFullWarning(qint64 needed)
{
    qInfo("StorageUtil::showDiskFullWarning: not enough space for %lld bytes",
        static_cast<long long>(needed));
}

void StorageUtil::showReadOnlyStorageWarning()
{
    qInfo("StorageUtil::showReadOnlyStorageWarning: storage is read only");
}

void StorageUtil::showInvalidStorageWarning()
{
    qInfo("StorageUtil::showInvalidStorageWarning: storage is not usable");
}

void StorageUtil::showInGraphicalShell(const QString& path)
{
    const QFileInfo fileInfo(path);
    if (path.isEmpty() || !fileInfo.exists()) {
        qInfo("StorageUtil::showInGraphicalShell: path does not exist");
        qDebug(
            "StorageUtil::showInGraphicalShell: path does not exist: '%s'", qUtf8Printable(path));
        return;
    }
    // dbus-send splits array items at commas: write them percent-encoded in the URI.
    QString uri = QUrl::fromLocalFile(fileInfo.absoluteFilePath()).toString(QUrl::FullyEncoded);
    uri.replace(QLatin1Char(','), QStringLiteral("%2C"));
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (!dbusSend.isEmpty()) {
        // With --print-reply dbus-send waits for the answer, so a missing or failing file manager
        // shows in the exit code and leads to the fallback.
        const int code = runProgram(dbusSend,
            { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.FileManager1"),
                QStringLiteral("--type=method_call"),
                QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                QStringLiteral("array:string:") + uri, QStringLiteral("string:") });
        if (code == 0)
            return;
    }
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdgOpen.isEmpty()) {
        // For a file its parent folder is opened, as xdg-open on the file would start the
        // application for its type.
        const QString folder
            = fileInfo.isDir() ? fileInfo.absoluteFilePath() : fileInfo.absolutePath();
        runProgram(xdgOpen, { QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded) });
        return;
    }
    qInfo("StorageUtil::showInGraphicalShell: no file manager available");
}
