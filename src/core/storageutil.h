#pragma once

#include "core/errorcode.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <functional>

class QStorageInfo;

// Questions about local volumes: room for planned downloads (keeping a reserve free), free
// space, the mounted volumes for the log, the remembered local size of each synced safe's
// folder, and revealing a file in the desktop's file manager.
class StorageUtil
{
public:
    StorageUtil() = delete;

    // Bytes that canAllocate keeps free on a volume.
    static constexpr qint64 RESERVE_BYTES = 100000000;
    // The global setting that persists the remembered local sizes.
    static const QString LOCAL_SIZE_KEY; // "app/sync_setting_size"

    // EC_OK when needed more bytes fit on the volume of path with the reserve still free;
    // EC_DISK_FULL when not; EC_STORAGE_UNUSABLE for an invalid or unready volume or a path
    // the user cannot write.
    static ErrorCode canAllocate(qint64 needed, const QString& path, bool showWarning);
    // Bytes available to the user on the volume of path, read fresh.
    static qint64 bytesAvailableInVolume(const QString& path);

    static void setLocalSize(int settingId, qint64 size);
    // The remembered size; 0 when none is known (a 0 in memory reloads the stored map).
    static qint64 lastLocalSize(int settingId);

    static void logStorageInfo(const QStorageInfo& info, const QString& path);
    static void logSystemVolumeInfo(const QString& path);
    static void logSystemVolumesInfo();

    // Notification hooks; the service has no user interface, so they only log.
    static void showDiskFullWarning(qint64 needed);
    static void showReadOnlyStorageWarning();
    static void showInvalidStorageWarning();

    // Reveals a file or folder in the desktop's file manager: the freedesktop file-manager
    // interface through dbus-send, else the folder through xdg-open; programs are started
    // with argument lists, never through a shell.
    static void showInGraphicalShell(const QString& path);

    // Test seam: replaces the system's answer for the bytes available at a path (an empty
    // function restores it).
    using AvailableBytesProvider = std::function<qint64(const QString& path)>;
    static void setAvailableBytesProvider(AvailableBytesProvider provider);
    // Forgets the in-memory map of local sizes (as a restart would).
    static void resetLocalSizeMemory();

private:
    static qint64 availableBytes(const QStorageInfo& info, const QString& path);

    static QMap<QString, QVariant> ssLocalSize;
    static QMutex ssLocalSizeMutex;
};
