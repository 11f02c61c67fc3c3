#pragma once

// Real file systems of a test's own: a mount namespace of the test process's own, ext4 images
// made with mkfs.ext4 and mounted through a loop device, and the tools that do it (e2fsprogs,
// mount). Whatever a test mounts goes away with its process, however it ends. Each helper
// answers false (or a reason) and says why, so that a test can skip where this cannot run.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// Where a test of real file systems cannot run (not root, no loop device, a missing tool), it
// is skipped, and CTest shows it as skipped (a skipped initTestCase). A run that demands these
// tests (ORB_REQUIRE_REAL_FS=1, as CI sets it, where it runs as root) fails instead.
#define LOOPMOUNT_CANNOT_RUN(reason)                                                               \
    do {                                                                                           \
        const QString cannotRunWhy_ = (reason);                                                    \
        if (qEnvironmentVariableIntValue("ORB_REQUIRE_REAL_FS") != 0)                              \
            QFAIL(qPrintable("required, but cannot run here: " + cannotRunWhy_));                  \
        QSKIP(qPrintable(cannotRunWhy_));                                                          \
    } while (false)

namespace LoopMount {

// Enters a mount namespace of this process's own, before any thread starts. Answers why not,
// or nothing.
inline QString enterPrivateMountNamespace()
{
    if (::geteuid() != 0)
        return QStringLiteral("not root: no file system of its own can be mounted");
    if (::unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("no mount namespace of its own: %1").arg(std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mounts not made private: %1").arg(std::strerror(errno));
    return {};
}

inline QString tool(const QString& name)
{
    return QStandardPaths::findExecutable(name,
        { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
            QStringLiteral("/bin") });
}

// The first of the tools that is not installed, with its package; empty when all are.
inline QString missingTool(const QStringList& names)
{
    for (const QString& name : names) {
        if (tool(name).isEmpty())
            return QStringLiteral("%1 is missing (e2fsprogs, mount)").arg(name);
    }
    return {};
}

// Runs a tool to its end; false with its output in why when it fails.
inline bool run(
    const QString& name, const QStringList& args, QString* why, QByteArray* output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool(name), args);
    const bool ended = p.waitForStarted() && p.waitForFinished(120000);
    const QByteArray out = p.readAll();
    if (output)
        *output = out;
    if (ended && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    if (why)
        *why = QStringLiteral("%1 %2: %3")
                   .arg(name, args.join(QLatin1Char(' ')), QString::fromLocal8Bit(out).trimmed());
    return false;
}

// A new ext4 image of the given size, 4 KiB blocks, fully initialised at once: nothing is
// written to it later but what the test does. options go to mkfs.ext4 too (e.g. "-I", "128":
// inodes without room for birth times).
inline bool makeExt4(
    const QString& image, qint64 bytes, QString* why, const QStringList& options = {})
{
    QFile f(image);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(bytes)) {
        *why = QStringLiteral("no image %1: %2").arg(image, f.errorString());
        return false;
    }
    f.close();
    return run(QStringLiteral("mkfs.ext4"),
        QStringList { QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
            QStringLiteral("4096"), QStringLiteral("-E"),
            QStringLiteral("lazy_itable_init=0,lazy_journal_init=0") }
            + options + QStringList { image },
        why);
}

// Mounts an image through a loop device, with further mount options when given.
inline bool mountImage(
    const QString& image, const QString& at, QString* why, const QString& options = QString())
{
    const QString all = options.isEmpty() ? QStringLiteral("loop") : "loop," + options;
    return run(QStringLiteral("mount"), { QStringLiteral("-o"), all, image, at }, why);
}

inline bool unmount(const QString& at, QString* why)
{
    return run(QStringLiteral("umount"), { at }, why);
}

// A tmpfs of the given size (e.g. "24m"); the errno text in why on failure.
inline bool mountTmpfs(const QString& at, const QString& size, QString* why)
{
    if (::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0,
            QByteArray("size=" + size.toLatin1()).constData())
        == 0)
        return true;
    *why = QStringLiteral("no tmpfs: %1").arg(std::strerror(errno));
    return false;
}

// Unmounts whatever is mounted at, at once (for the end of a test).
inline void detach(const QString& at)
{
    ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
}

// The main function of a test of real file systems: the mount namespace is entered before the
// application (and any thread) starts; cannotRun receives why it could not be, for a skip.
template <typename Test> int testMain(int argc, char** argv, QString& cannotRun)
{
    cannotRun = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace LoopMount
