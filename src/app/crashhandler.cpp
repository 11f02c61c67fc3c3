#include "app/crashhandler.h"

#include "app/crashhooks.h"
#include "app/startup.h"
#include "core/configmanager.h"
#include "core/orbresources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdlib>
#include <memory>

namespace {

// The file of the handler, set once before the handler is installed: the handler itself asks
// nothing of Qt that might log again.
struct LogTarget
{
    QMutex mutex;
    QString path;
};

LogTarget& logTarget()
{
    static LogTarget target;
    return target;
}

const char* levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    case QtInfoMsg:
        break;
    }
    return "Info";
}

} // namespace

QString crashHandlerLogFile()
{
    const QStringList caches = QStandardPaths::standardLocations(QStandardPaths::CacheLocation);
    if (caches.isEmpty())
        return QString();
    return caches.first() + QStringLiteral("/breakpad.log");
}

void fileMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    {
        LogTarget& target = logTarget();
        QMutexLocker locker(&target.mutex);
        QFile file(target.path);
        if (!target.path.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(QByteArray(levelWord(type)) + ": " + message.toUtf8() + '\n');
            file.close();
        }
    }
    if (type == QtFatalMsg)
        std::abort();
}

int out_of_process_crash_handler_main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    OrbResources::init();
    ConfigManager tree;
    tree.readConfigFile(QStringLiteral(":/config.json"));
    setAppNames(tree);

    const QString path = crashHandlerLogFile();
    if (!path.isEmpty())
        QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QMutexLocker locker(&logTarget().mutex);
        logTarget().path = path;
    }
    qInstallMessageHandler(fileMessageHandler);
    qInfo("out_of_process_crash_handler_main: Breakpad starting");

    // The process lives as long as the server: it quits when the server is destroyed (the
    // server ends itself with deleteLater). Without a server there is nothing to wait for.
    std::unique_ptr<halvard::crash::IServer> server
        = halvard::crash::startServer(halvard::crash::mainProcessPipeName);
    if (!server)
        return 0;
    QObject::connect(server.release(), &QObject::destroyed, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
