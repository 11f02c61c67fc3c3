#include "app/startup.h"

#include "core/applicationlog.h"
#include "core/brandingtranslator.h"
#include "core/configmanager.h"
#include "core/migration.h"
#include "core/orbconfig.h"
#include "core/orbresources.h"
#include "core/orbsettings.h"
#include "core/stringutil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>

#include <cstdlib>
#include <memory>

#ifndef ORB_SOURCE_REVISION
#define ORB_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

void setAppNames(ConfigManager& tree)
{
    QCoreApplication::setOrganizationName(tree.getString(QStringLiteral("brand/orgNameShort")));
    QCoreApplication::setOrganizationDomain(tree.getString(QStringLiteral("brand/orgDomain")));
    QCoreApplication::setApplicationName(tree.getString(QStringLiteral("brand/appNameInternal")));
    QCoreApplication::setApplicationVersion(tree.getString(QStringLiteral("brand/appVersion")));
}

int single_desktop_app_main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    OrbResources::init();

    ConfigManager mainTree;
    mainTree.readConfigFile(QStringLiteral(":/config.json"));
    setAppNames(mainTree);
    mainTree.setString(QStringLiteral("brand/appRev"), QStringLiteral(ORB_SOURCE_REVISION));

    ConfigManager coreTree;
    coreTree.readConfigFile(QStringLiteral(":/core.json"));
    mainTree.setString(QStringLiteral("core/appVersion"),
                       coreTree.getString(QStringLiteral("brand/appVersion")));

    OrbConfig::init(mainTree);
    OrbConfig* config = OrbConfig::instance();

    std::unique_ptr<QSettings> settings(OrbSettings::create());
    mainTree.bindToSettings(settings.get());

    auto log = std::make_unique<ApplicationLog>(*config);
    log->install();

    qInfo().noquote() << "## single_desktop_app_main:"
                      << StringUtil::quote(config->appName()) << "pid:"
                      << QCoreApplication::applicationPid() << "argc:" << argc
                      << "Application executable installed in:"
                      << StringUtil::quote(QCoreApplication::applicationDirPath());
    qInfo("## main: Start: %s %s %s (%s)", qUtf8Printable(config->appName()),
          qUtf8Printable(config->appVersion()),
          qUtf8Printable(mainTree.getString(QStringLiteral("brand/devstage"))),
          qUtf8Printable(mainTree.getString(QStringLiteral("brand/appRev"))));

    { Migration migration(*config); }
    BrandingTranslator::locateAndInstallAllTranslators(mainTree);
    std::srand(static_cast<unsigned>(QTime::currentTime().msec()));

    qInfo("single_desktop_app_main: settings in %s, log in %s, database in %s",
          qUtf8Printable(StringUtil::quote(settings->fileName())),
          qUtf8Printable(StringUtil::quote(config->getLogFile())),
          qUtf8Printable(StringUtil::quote(config->getDbFile())));

    const int code = qapp.exec();
    log.reset();
    return code;
}
