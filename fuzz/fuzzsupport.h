#pragma once

// Shared set-up of the fuzz targets, also compiled into the corpus replay tests: one
// application object for the whole process, a private home and no log output.

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

#include <QFile>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>

namespace FuzzSupport {

inline QString& homeFolder()
{
    static QString folder;
    return folder;
}

inline void removeHome()
{
    if (!homeFolder().isEmpty())
        QDir(homeFolder()).removeRecursively();
}

inline void silentHandler(QtMsgType, const QMessageLogContext&, const QString&)
{ }

// Points HOME and the XDG folders at a fresh private folder, so nothing a target writes lands
// in the real user's files.
inline void privateHome()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // A memory file system where there is one: the download sink syncs every file it finishes.
    char shm[] = "/dev/shm/orbfuzz-XXXXXX";
    char tmp[] = "/tmp/orbfuzz-XXXXXX";
    const char* home = mkdtemp(shm);
    if (!home)
        home = mkdtemp(tmp);
    if (!home)
        abort();
    const QByteArray base(home);
    homeFolder() = QString::fromLocal8Bit(base);
    std::atexit(removeHome);
    for (const char* sub : { "/config", "/cache", "/data", "/runtime" })
        QDir().mkpath(QString::fromLocal8Bit(base + sub));
    QFile::setPermissions(QString::fromLocal8Bit(base + "/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", base + "/config", 1);
    setenv("XDG_CACHE_HOME", base + "/cache", 1);
    setenv("XDG_DATA_HOME", base + "/data", 1);
    setenv("XDG_RUNTIME_DIR", base + "/runtime", 1);
}

inline void quiet()
{
    qInstallMessageHandler(silentHandler);
}

// A plain application object, unless one exists already (the replay tests make none).
inline void application()
{
    privateHome();
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "orbfuzz";
        static char* argv[] = { name, nullptr };
        new QCoreApplication(argc, argv);
    }
    QCoreApplication::setOrganizationName(QStringLiteral("OrbFuzz"));
    QCoreApplication::setApplicationName(QStringLiteral("orbfuzz"));
    quiet();
}

// Reads the input front to back: small numbers that steer a target, then the rest.
class Input
{
public:
    Input(const uint8_t* data, size_t size)
        : data(data)
        , size(size)
    { }

    uint8_t byte()
    {
        if (pos >= size)
            return 0;
        return data[pos++];
    }
    QByteArray rest()
    {
        const QByteArray out(reinterpret_cast<const char*>(data + pos), qsizetype(size - pos));
        pos = size;
        return out;
    }
    QByteArray take(size_t n)
    {
        n = qMin(n, size - pos);
        const QByteArray out(reinterpret_cast<const char*>(data + pos), qsizetype(n));
        pos += n;
        return out;
    }
    size_t left() const { return size - pos; }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

} // namespace FuzzSupport
