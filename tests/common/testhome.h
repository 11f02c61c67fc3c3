#pragma once

// A private home for a test program: HOME and the XDG folders point at a fresh temporary
// folder, and the organisation and application names are set. Call it first thing (before
// the first settings object or standard path is made, as QSettings caches its paths) and
// keep the result alive, so that nothing reaches the real user's files even outside CTest.

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

inline std::unique_ptr<QTemporaryDir> isolateHome(const QString& appName)
{
    auto home = std::make_unique<QTemporaryDir>();
    const QString root = home->path();
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/.cache")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/.local/share")));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvard"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("halvard.example"));
    QCoreApplication::setApplicationName(appName);
    return home;
}

} // namespace testsupport
