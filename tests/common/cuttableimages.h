#pragma once

// ext4 file systems of a test's own whose power can be cut (powercut.h): images on a tmpfs of
// their own, each mounted through a loop device with commit=60, so that only the syncs of the
// code under test make anything durable there. A pristine copy of each image, kept once the
// test has filled them, is put back before every case. Whatever is mounted is detached when
// the object goes. Needs the mount namespace of LoopMount::testMain.
//
//     CuttableImages images { 1, 16 << 20 };
//
//     CUTTABLE_IMAGES_SET_UP(images, cannotRun); // in initTestCase
//     // ... fill images.mountPoint() ...
//     QString why;
//     QVERIFY2(images.keepPristine(&why), qPrintable(why));
//
// and every case starts with images.restorePristine(&why).

#include "loopmount.h"
#include "powercut.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <utility>

// The images made and mounted, in initTestCase: where that cannot be done here (cannotRun, the
// reason testMain gave, or one of setUp), the test is skipped, or fails where real file
// systems are required (LOOPMOUNT_CANNOT_RUN).
#define CUTTABLE_IMAGES_SET_UP(images, cannotRun)                                                  \
    do {                                                                                           \
        if (!(cannotRun).isEmpty())                                                                \
            LOOPMOUNT_CANNOT_RUN(cannotRun);                                                       \
        QString setUpWhy_;                                                                         \
        const CuttableImages::SetUp setUp_ = (images).setUp(&setUpWhy_);                           \
        if (setUp_ == CuttableImages::CannotRun)                                                   \
            LOOPMOUNT_CANNOT_RUN(setUpWhy_);                                                       \
        QVERIFY2(setUp_ == CuttableImages::Ready, qPrintable(setUpWhy_));                          \
    } while (false)

class CuttableImages
{
public:
    enum SetUp {
        Ready, // every image made afresh and mounted
        CannotRun, // not here: a tool, a tmpfs, a loop mount or the cut of ext4 missing
        Failed,
    };

    // count images of imageBytes each, on a tmpfs with room for them, their pristine copies and
    // 16 MiB more; image i made with the further mkfs.ext4 options options[i], where given.
    CuttableImages(int count, qint64 imageBytes, QList<QStringList> options = {})
        : count(count)
        , imageBytes(imageBytes)
        , options(std::move(options))
        , mounted(count, false)
    { }
    ~CuttableImages()
    {
        for (int i = 0; i < count; ++i) {
            if (mounted[i])
                LoopMount::detach(mountPoint(i));
        }
        if (backingMounted)
            LoopMount::detach(backing());
    }
    CuttableImages(const CuttableImages&) = delete;
    CuttableImages& operator=(const CuttableImages&) = delete;

    // The tmpfs, and every image made and mounted; why says why not. The first image is cut
    // once, to see that this kernel can, and then made afresh: no file system has been cut.
    SetUp setUp(QString* why)
    {
        *why = LoopMount::missingTool(
            { QStringLiteral("mkfs.ext4"), QStringLiteral("mount"), QStringLiteral("umount") });
        if (!why->isEmpty())
            return CannotRun;
        if (!tmp.isValid() || !QDir().mkpath(backing())) {
            *why = QStringLiteral("no folder for the images: %1").arg(tmp.errorString());
            return Failed;
        }
        for (int i = 0; i < count; ++i) {
            if (!QDir().mkpath(mountPoint(i))) {
                *why = QStringLiteral("no mount point %1").arg(mountPoint(i));
                return Failed;
            }
        }
        const QString room
            = QString::number((2 * count * imageBytes >> 20) + 16) + QLatin1Char('m');
        if (!LoopMount::mountTmpfs(backing(), room, why))
            return CannotRun;
        backingMounted = true;
        for (int i = 0; i < count; ++i) {
            if (!LoopMount::makeExt4(image(i), imageBytes, why, options.value(i)))
                return Failed;
        }
        if (!mountAll(why)) {
            *why = QStringLiteral("no loop mount: %1").arg(*why);
            return CannotRun;
        }
        const int cutError = cut(0);
        if (!unmountAll(why))
            return Failed;
        if (cutError == ENOTTY || cutError == EOPNOTSUPP) {
            *why = QStringLiteral("this kernel's ext4 cannot be shut down");
            return CannotRun;
        }
        if (cutError != 0) {
            *why = QStringLiteral("no cut: %1").arg(std::strerror(cutError));
            return Failed;
        }
        return LoopMount::makeExt4(image(0), imageBytes, why, options.value(0)) && mountAll(why)
            ? Ready
            : Failed;
    }

    // Where image i is mounted.
    QString mountPoint(int i = 0) const { return tmp.filePath(QStringLiteral("mnt-%1").arg(i)); }

    // Mounts every image not mounted.
    bool mountAll(QString* why)
    {
        for (int i = 0; i < count; ++i) {
            if (!mounted[i]
                && !LoopMount::mountImage(
                    image(i), mountPoint(i), why, QStringLiteral("commit=60")))
                return false;
            mounted[i] = true;
        }
        return true;
    }

    bool unmountAll(QString* why)
    {
        for (int i = 0; i < count; ++i) {
            if (mounted[i] && !LoopMount::unmount(mountPoint(i), why))
                return false;
            mounted[i] = false;
        }
        return true;
    }

    // Every image unmounted and mounted again (after a cut: its journal replayed).
    bool remountAll(QString* why) { return unmountAll(why) && mountAll(why); }

    // Every image unmounted and kept as it is now; they stay unmounted.
    bool keepPristine(QString* why)
    {
        if (!unmountAll(why))
            return false;
        for (int i = 0; i < count; ++i) {
            if (!replace(pristine(i), image(i), why))
                return false;
        }
        return true;
    }

    // Every image as keepPristine() kept it, and mounted.
    bool restorePristine(QString* why)
    {
        if (!unmountAll(why))
            return false;
        for (int i = 0; i < count; ++i) {
            if (!replace(image(i), pristine(i), why))
                return false;
        }
        return mountAll(why);
    }

    // Cuts the power of image i's file system; 0 or the errno.
    int cut(int i = 0) const { return PowerCut::cut(QFile::encodeName(mountPoint(i)).constData()); }

private:
    QString backing() const { return tmp.filePath(QStringLiteral("backing")); }
    QString image(int i) const { return backing() + QStringLiteral("/image-%1").arg(i); }
    QString pristine(int i) const { return backing() + QStringLiteral("/pristine-%1").arg(i); }

    static bool replace(const QString& file, const QString& by, QString* why)
    {
        QFile::remove(file);
        if (QFile::copy(by, file))
            return true;
        *why = QStringLiteral("%1 not copied to %2").arg(by, file);
        return false;
    }

    const int count;
    const qint64 imageBytes;
    const QList<QStringList> options;
    QTemporaryDir tmp; // the tmpfs and the mount points
    QList<bool> mounted;
    bool backingMounted = false;
};
