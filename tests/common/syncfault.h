#pragma once

// The environment of a process whose syncs below one folder fail, or whose renames from one
// folder to another or removals in one folder do: the preloaded library
// syncfault (tests/sync/driver/syncfault.cpp), which the build makes for the tests that name
// it (ORB_SYNC_FAULT).

#include <QDir>
#include <QLatin1Char>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

#include <cerrno>

namespace SyncFault {

// A folder's sync below folder fails with foldersError (EBADF, EINVAL or EIO; empty: none),
// and when filesError is given (EIO) a file's and a whole file system's too.
inline QProcessEnvironment environment(
    const QString& folder, const QString& foldersError, const QString& filesError = QString())
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORB_SYNC_FAULT));
    // a sanitized build would refuse a library loaded before its runtime
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
            + QStringLiteral("verify_asan_link_order=0"));
    environment.insert(QStringLiteral("ORB_SYNC_FAULT_UNDER"), QDir::cleanPath(folder));
    if (!foldersError.isEmpty())
        environment.insert(QStringLiteral("ORB_SYNC_FAULT_FOLDERS"), foldersError);
    if (!filesError.isEmpty())
        environment.insert(QStringLiteral("ORB_SYNC_FAULT_FILES"), filesError);
    return environment;
}

// The environment with renames that fail (error: EXDEV or EIO) for an entry of fromFolder
// renamed into toFolder (either empty: any), added to base (a fault of syncs, or none).
inline QProcessEnvironment withRenameFault(const QString& fromFolder, const QString& toFolder,
    const QString& error, QProcessEnvironment base = QProcessEnvironment())
{
    if (!base.contains(QStringLiteral("LD_PRELOAD")))
        base.insert(environment(QString(), QString()));
    base.insert(QStringLiteral("ORB_RENAME_FAULT"), error);
    if (!fromFolder.isEmpty())
        base.insert(QStringLiteral("ORB_RENAME_FAULT_FROM"), QDir::cleanPath(fromFolder));
    if (!toFolder.isEmpty())
        base.insert(QStringLiteral("ORB_RENAME_FAULT_TO"), QDir::cleanPath(toFolder));
    return base;
}

// The environment with removals of the entries of folder that fail with EIO, added to base.
inline QProcessEnvironment withUnlinkFault(
    const QString& folder, QProcessEnvironment base = QProcessEnvironment())
{
    if (!base.contains(QStringLiteral("LD_PRELOAD")))
        base.insert(environment(QString(), QString()));
    base.insert(QStringLiteral("ORB_UNLINK_FAULT"), QStringLiteral("EIO"));
    base.insert(QStringLiteral("ORB_UNLINK_FAULT_IN"), QDir::cleanPath(folder));
    return base;
}

// The rows of a test of what a sync of written entries answers where the syncs fail: whether
// the file system is taken as synced as a whole, what a folder's sync answers, what a file's
// sync and syncfs answer, and the errno expected.
inline void addOutcomeRows()
{
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("folders");
    QTest::addColumn<QString>("files");
    QTest::addColumn<int>("error");
    const QString none;
    const QString eio = QStringLiteral("EIO");
    QTest::newRow("whole: synced") << true << none << none << 0;
    QTest::newRow("whole: folder syncs fail, not used") << true << eio << none << 0;
    QTest::newRow("whole: its sync fails") << true << none << eio << int(EIO);
    QTest::newRow("each: synced") << false << none << none << 0;
    QTest::newRow("each: a folder's sync fails") << false << eio << none << int(EIO);
    QTest::newRow("each: a file's sync fails") << false << none << eio << int(EIO);
    QTest::newRow("each: folders cannot be synced (EBADF)")
        << false << QStringLiteral("EBADF") << none << 0;
    QTest::newRow("each: folders cannot be synced (EINVAL)")
        << false << QStringLiteral("EINVAL") << none << 0;
}

} // namespace SyncFault
