// Fuzz target: names and paths from the disk and the server through the real exclude lists
// and the path-safety check. The input is a UTF-8 path (a NUL in it is kept); its
// components go through the same checks one by one.

#include "fuzzsupport.h"

#include "core/orbresources.h"
#include "model/remotepathcheck.h"
#include "sync/excludepatterns.h"

#include <QStringList>

namespace {

void require(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::application();
    OrbResources::init();
    // The lists are built in: an empty one would mean the resources are missing.
    require(!ExcludePatterns::notifiedList().isEmpty());
    require(!ExcludePatterns::silentList().isEmpty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const ExcludePatterns notified = ExcludePatterns::notifiedList();
    const ExcludePatterns silent = ExcludePatterns::silentList();

    const bool notifiedValid = notified.isPathValid(path);
    const bool silentValid = silent.isPathValid(path);
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    bool anyNotified = false;
    bool anySilent = false;
    for (const QString& part : parts) {
        anyNotified = anyNotified || notified.matchesName(part);
        anySilent = anySilent || silent.matchesName(part);
    }
    // A path is valid exactly when none of its components matches; the combined matching
    // agrees with matching pattern by pattern.
    require(notifiedValid == !anyNotified);
    require(silentValid == !anySilent);
    require(notifiedValid == ExcludePatterns::isPathValid(path, notified.patterns()));
    require(silentValid == ExcludePatterns::isPathValid(path, silent.patterns()));

    // The server side: a path the check lets through has no component that leads elsewhere.
    if (RemotePathCheck::isSafePath(path)) {
        require(!path.contains(QChar(0)));
        for (const QString& part : parts)
            require(part != QLatin1String(".") && part != QLatin1String(".."));
    }
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash < 0 ? QString() : path.left(slash);
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    if (RemotePathCheck::isSafe(parent, name)) {
        require(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
        require(!name.contains(QLatin1Char('/')) && !name.contains(QChar(0)));
    }
    RemotePathCheck::describe(parent, name);
    return 0;
}
