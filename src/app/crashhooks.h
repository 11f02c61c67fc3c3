#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QProcess;

// Hooks of a crash reporter. This service runs none: the client and server hooks give no
// object and no command line is a reporter's.
namespace halvard::crash {

// A running crash-reporter server. It ends itself with deleteLater; whoever waits for it
// watches its destroyed signal.
class IServer : public QObject
{
public:
    ~IServer() override = default;
};

extern const QString mainProcessPipeName;
extern const QString pipeNamePrefix;

QProcess* startClient(const QString& pipeName);
std::unique_ptr<IServer> startServer(const QString& pipeName);
bool isServerLaunchArgs(int argc, char** argv);

} // namespace halvard::crash
