#include "app/startup.h"

#include "app/commandline.h"
#include "app/crashhooks.h"
#include "app/orbapplication.h"
#include "core/applicationlog.h"
#include "core/brandingtranslator.h"
#include "core/configmanager.h"
#include "core/isysinfo.h"
#include "core/localtimezone.h"
#include "core/migration.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "core/orbsettings.h"
#include "core/sleeper.h"
#include "core/storageutil.h"
#include "core/stringutil.h"
#include "core/sysinfofactory.h"
#include "crypto/settingskeystore.h"
#include "db/databasebackup.h"
#include "db/databasebackuptemporaryfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTime>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#ifndef ORB_SOURCE_REVISION
#define ORB_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

constexpr int SecondInstanceDelayMs = 750;

// What the first read of the settings says (an unreadable file or entry, a file that cannot be
// opened) comes before the log exists: it is held and handed to the log once that is
// installed, so that the log file has it too.
struct HeldMessage
{
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

QList<HeldMessage>& heldMessages()
{
    static QList<HeldMessage> held;
    return held;
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(text)); // the process ends now
        return;
    }
    heldMessages().append(
        { type, context.file, context.line, context.function, context.category, text });
}

void passHeldMessages()
{
    const QList<HeldMessage> held = std::exchange(heldMessages(), {});
    for (const HeldMessage& message : held) {
        const auto text
            = [](const QByteArray& bytes) { return bytes.isNull() ? nullptr : bytes.constData(); };
        const QMessageLogContext context(
            text(message.file), message.line, text(message.function), text(message.category));
        qt_message_output(message.type, context, message.text);
    }
}

} // namespace

void setAppNames(ConfigManager& tree)
{
    QCoreApplication::setOrganizationName(tree.getString(QStringLiteral("brand/orgNameShort")));
    QCoreApplication::setOrganizationDomain(tree.getString(QStringLiteral("brand/orgDomain")));
    QCoreApplication::setApplicationName(tree.getString(QStringLiteral("brand/appNameInternal")));
    QCoreApplication::setApplicationVersion(tree.getString(QStringLiteral("brand/appVersion")));
}

bool handleIsRunning(OrbApplication& app)
{
    QElapsedTimer timer;
    timer.start();
    const bool ok = app.sendWakeUpMessage();
    qInfo("handleIsRunning: Send wakeup message: %s (%lldms)", ok ? "ok" : "failed",
        static_cast<long long>(timer.elapsed()));
    if (!ok)
        qWarning("handleIsRunning: Failed to contact the other application instance");
    return ok;
}

QString bundlePluginFolder(const QString& executable)
{
    QDir dir(QFileInfo(executable).absolutePath());
    if (!dir.cdUp() || !dir.cdUp() || !dir.cd(QStringLiteral("PlugIns")))
        return QString();
    return dir.absolutePath();
}

int single_desktop_app_main(int argc, char** argv)
{
    // The local time zone is read once, before any thread starts: an analysis converts one time
    // per file.
    LocalTimeZone::pinForProcess();

    // 1-2: resources and the system information.
    OrbResources::init();
    ISysInfo* sysInfo = SysInfoFactory::makeSysInfo();

    // 3-5: the configuration trees and the process names.
    ConfigManager mainTree;
    mainTree.readConfigFile(QStringLiteral(":/config.json"));
    setAppNames(mainTree);
    mainTree.setString(QStringLiteral("brand/appRev"), QStringLiteral(ORB_SOURCE_REVISION));
    ConfigManager coreTree;
    coreTree.readConfigFile(QStringLiteral(":/core.json"));
    mainTree.setString(
        QStringLiteral("core/appVersion"), coreTree.getString(QStringLiteral("brand/appVersion")));

    // 6-8: the process configuration, the stored settings and the log.
    OrbConfig::init(mainTree);
    OrbConfig* config = OrbConfig::instance();
    qInstallMessageHandler(holdMessage);
    std::unique_ptr<QSettings> settings(OrbSettings::create());
    mainTree.bindToSettings(settings.get());
    auto log = std::make_unique<ApplicationLog>(*config);
    log->install();
    passHeldMessages();

    int exitCode = 0;
    {
        // 9: the application object; its base decides primary or secondary.
        OrbApplication app(log.get(), config, argc, argv);
        qInfo().noquote() << "## single_desktop_app_main:"
                          << StringUtil::quote(QCoreApplication::applicationName())
                          << "pid:" << QCoreApplication::applicationPid() << "argc:" << argc
                          << "app instance:"
                          << "CLI"
                          << "appID:"
                          << "-1"
                          << "Application executable installed in:"
                          << StringUtil::quote(QCoreApplication::applicationDirPath());

        // 11-12: the command line; a second start with a deep link hands it over and ends.
        const OptionalCommandLineParametersTO parameters = CommandLine::parseCommandLine(app);
        if (CommandLine::isSecondInstanceToQuit()) {
            Sleeper::delay(SecondInstanceDelayMs);
            if (!parameters.errorMsg().isEmpty()) {
                qCritical().noquote() << "single_desktop_app_main: Secondary instance is "
                                         "terminating after a delivery failure:"
                                      << parameters.errorMsg();
                exitCode = 1;
            } else {
                qInfo("single_desktop_app_main: Secondary instance of the app is terminating...");
                exitCode = 0;
            }
        } else {
            // 13-14: a plain second start wakes the primary and ends.
            std::unique_ptr<QProcess> crashClient(
                halvard::crash::startClient(halvard::crash::mainProcessPipeName));
            if (app.isSecondary()) {
                qWarning("single_desktop_app_main: Application runs already");
                handleIsRunning(app);
                if (crashClient) {
                    qWarning() << "single_desktop_app_main: Killing crash handler process"
                               << crashClient->processId();
                    crashClient->kill();
                }
                Sleeper::delay(SecondInstanceDelayMs);
                exitCode = 0;
            } else {
                // 15-21: the primary.
                sysInfo->logSysInfo();
                StorageUtil::logSystemVolumesInfo();
                qInfo("## main: Start: %s %s %s (%s)",
                    qUtf8Printable(QCoreApplication::applicationName()),
                    qUtf8Printable(QCoreApplication::applicationVersion()),
                    qUtf8Printable(mainTree.getString(QStringLiteral("brand/devstage"))),
                    qUtf8Printable(mainTree.getString(QStringLiteral("brand/appRev"))));
                QString libraryPaths;
                for (const QString& path : QCoreApplication::libraryPaths())
                    libraryPaths += path + QLatin1Char(',');
                qInfo("## main: Qt library paths: %s", qUtf8Printable(libraryPaths));
                bool migrated = false;
                QString stopReason;
                {
                    Migration migration(*config);
                    migrated = migration.ok();
                    stopReason = migration.stopReason();
                }
                // Temporary files that a killed run left: copies of the state database and of
                // the settings key. Only the primary backs the database up, and none has begun
                // yet; a key file in the making (another process) is left alone by its lock.
                // The backups that a run on an old database made beside it go once a start has
                // moved it to the current place, as its record shows.
                if (migrated) {
                    DatabaseBackupTemporaryFile::removeLeftovers(config->getDbFile());
                    for (const QString& old : { config->getV1DbFile(), config->getV2DbFile() }) {
                        if (old != config->getDbFile() && old != config->getV3DbFile())
                            DatabaseBackup::removeBackupsOf(old, config->getV3DbFile());
                    }
                    SettingsKeyStore::removeLeftovers();
                }
                // A bundle's plug-in folder is only reported: the search paths stay as Qt set
                // them, so the TLS and SQLite plug-ins keep loading.
                const QString plugins = bundlePluginFolder(QCoreApplication::arguments().value(0));
                if (!plugins.isEmpty())
                    qInfo().noquote() << "single_desktop_app_main: bundle plug-in folder found, "
                                         "library paths kept:"
                                      << StringUtil::quote(plugins);
                BrandingTranslator::locateAndInstallAllTranslators(mainTree);
                std::srand(static_cast<unsigned>(QTime::currentTime().msec()));

                // 22: initialise and run.
                app.initDiagnostics();
                if (!migrated) {
                    qCritical("single_desktop_app_main: the start-up migration %s: the service "
                              "does not start",
                        qUtf8Printable(stopReason));
                    exitCode = 3;
                } else if (app.initApp(parameters)) {
                    exitCode = QCoreApplication::exec();
                } else {
                    qCritical("single_desktop_app_main: application initialization failed "
                              "(deterministic)");
                    exitCode = 3;
                }
            }
        }
    }
    log.reset();
    settings.reset();
    return exitCode;
}
