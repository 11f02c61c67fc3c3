/*
 * Answers each hook with null or false, so the crash handler's entry returns 0 before it enters
 * its event loop.
 */
#include "app/crashhooks.h"

namespace halvard::crash {

const QString mainProcessPipeName = QStringLiteral("corvale-files-crash");
const QString pipeNamePrefix = QStringLiteral("/tmp/");

QProcess* startClient(const QString&)
{
    return nullptr;
}

std::unique_ptr<IServer> startServer(const QString&)
{
    return nullptr;
}

bool isServerLaunchArgs(int, char**)
{
    return false;
}

} // namespace halvard::crash
