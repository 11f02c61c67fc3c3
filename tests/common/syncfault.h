#pragma once

// The environment of a process whose syncs below one folder fail: the preloaded library
// syncfault (tests/sync/driver/syncfault.cpp), which the build makes for the tests that name
// it (ORB_SYNC_FAULT).

#include <QDir>
#include <QLatin1Char>
#include <QProcessEnvironment>
#include <QString>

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

} // namespace SyncFault
