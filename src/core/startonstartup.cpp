/*
 * Reports and changes whether the service starts at login, choosing between two mechanisms by what
 * the platform layer says of the system. isAutoStartEnabled(), enable() and disable() look at the
 * uninstalling flag first and then go to the New or the _Deprecated variants, which work through
 * one shared platform object; the New variants also store a successful change in the setting.
 * Asking for the state can have effects: isAutoStartEnabled() may move an old entry over, and
 * isAutoStartEnabledNew() may open the login items page. The flag and the platform object are
 * static and have no lock.
 */
#include "core/startonstartup.h"

#include "core/appconfig.h"
#include "core/orbconfig.h"
#include "core/startonstartupxdg.h"

#include <QDebug>

const QString StartOnStartup::AUTO_START_KEY = QStringLiteral("app/auto_start");
bool StartOnStartup::uninstalling = false;

namespace {

// A function-local static is built on first use, so the holder is ready even if a static
// initialiser elsewhere asks for it.
std::unique_ptr<StartOnStartupPlatform>& platformHolder()
{
    static std::unique_ptr<StartOnStartupPlatform> holder;
    return holder;
}

const char* flag(bool value)
{
    return value ? "true" : "false";
}

QString statusText(int status)
{
    switch (status) {
    case 0:
        return QStringLiteral("The service hasn’t registered with the Service Management "
                              "framework, or the service attempted to reregister after it was "
                              "already registered.");
    case 1:
        return QStringLiteral("The service has been successfully registered and is eligible to "
                              "run.");
    case 2:
        return QStringLiteral("The service has been successfully registered, but the user needs "
                              "to take action in System Preferences.");
    case 3:
        return QStringLiteral("An error occurred and the framework couldn’t find this service.");
    default:
        return QString();
    }
}

} // namespace

// Makes the XDG layer on the first call, and again after setPlatform() was given null. The holder
// keeps ownership, so a pointer from here must not be used after the next setPlatform().
StartOnStartupPlatform* StartOnStartup::platform()
{
    if (!platformHolder())
        platformHolder().reset(StartOnStartupXdg::forThisApplication());
    return platformHolder().get();
}

void StartOnStartup::setPlatform(std::unique_ptr<StartOnStartupPlatform> p)
{
    platformHolder() = std::move(p);
    uninstalling = false;
}

// Without a configuration the answer is false, so callers need no null check of their own.
bool StartOnStartup::autoStartSetting()
{
    OrbConfig* config = OrbConfig::instance();
    if (!config || !config->appConfig())
        return false;
    return config->appConfig()->getProperty(AUTO_START_KEY, true).toBool();
}

// Without a configuration the value is dropped silently.
void StartOnStartup::setAutoStartSetting(bool value)
{
    OrbConfig* config = OrbConfig::instance();
    if (config && config->appConfig())
        config->appConfig()->setProperty(AUTO_START_KEY, value, true);
}

// Setter and query in one: true sets the flag, while false leaves it as it is and returns it. A
// call with false therefore never clears the flag; setPlatform() does that.
bool StartOnStartup::uninstallingInProgress(bool value)
{
    if (value) {
        qInfo("StartOnStartup::uninstallingInProgress called from Uninstaller");
        uninstalling = true;
        return true;
    }
    if (!uninstalling)
        return false;
    qInfo("StartOnStartup::uninstallingInProgress called after uninstallation - ignored");
    return true;
}

bool StartOnStartup::isCurrentOSVenturaOrNewer()
{
    const bool newer = platform()->isNewerSystem();
    qInfo().noquote() << "StartOnStartup::isCurrentOSVenturaOrNewer: current macOS:"
                      << platform()->systemVersion() << "is Ventura or newer:" << flag(newer);
    return newer;
}

bool StartOnStartup::isAutoStartEnabled()
{
    if (uninstalling) {
        qDebug("StartOnStartup::isAutoStartEnabled called after uninstallation - ignored");
        return false;
    }
    if (!isCurrentOSVenturaOrNewer()) {
        const bool enabled = isAutoStartEnabled_Deprecated();
        qDebug() << "StartOnStartup::isAutoStartEnabled: deprecatedAutoStartEnabled:"
                 << flag(enabled);
        return enabled;
    }
    // This comes before the setting is consulted because a migration is needed only while the
    // setting is false. The migration takes the old entry out of the list, so later calls pass on
    // to the checks below.
    if (isMigrationNeeded()) {
        const bool migrated = migrate();
        qDebug() << "StartOnStartup::isAutoStartEnabled: migrated:" << flag(migrated);
        return migrated;
    }
    // A stored true is the answer without a look at the service status. A stored false is not
    // final: with status 1 or 2 the check below still gives true.
    if (autoStartSetting()) {
        qInfo("StartOnStartup::isAutoStartEnabled: already enabled");
        return true;
    }
    const bool enabled = isAutoStartEnabledNew();
    qInfo() << "StartOnStartup::isAutoStartEnabled: newAutoStartEnabled:" << flag(enabled);
    return enabled;
}

// All three answers are fetched before they are combined, so each one is logged even when the
// first already rules a migration out. Newer system, old entry present and setting false gives
// true; the same with the setting true gives false.
bool StartOnStartup::isMigrationNeeded()
{
    const bool newer = isCurrentOSVenturaOrNewer();
    const bool deprecated = isAutoStartEnabled_Deprecated();
    const bool setting = autoStartSetting();
    const bool needed = newer && deprecated && !setting;
    qDebug() << "StartOnStartup::isMigrationNeeded: newerMacOS:" << flag(newer);
    qDebug() << "StartOnStartup::isMigrationNeeded: deprecatedAutoStartEnabled:"
             << flag(deprecated);
    qDebug() << "StartOnStartup::isMigrationNeeded: autoStartSetting:" << flag(setting);
    qInfo() << "StartOnStartup::isMigrationNeeded: migration needed:" << flag(needed);
    return needed;
}

// Both steps run whatever the first one gives, so a failed removal of the old entry does not stop
// the new registration. Only two successes count as done: disabled false with enabled true gives
// false, and isAutoStartEnabled() passes that on as its answer.
bool StartOnStartup::migrate()
{
    const bool disabled = disable_Deprecated();
    const bool enabled = enableNew();
    qDebug() << "StartOnStartup::migrate: deprecatedAutoStartDisabled:" << flag(disabled);
    qDebug() << "StartOnStartup::migrate: newAutoStartEnabled:" << flag(enabled);
    const bool done = disabled && enabled;
    qInfo() << "StartOnStartup::migrate: migration done:" << (done ? "Yes" : "No");
    return done;
}

bool StartOnStartup::enable()
{
    // During an uninstallation the call reports success without registering, so no new entry is
    // put back.
    if (uninstalling) {
        qDebug("StartOnStartup::enable called after uninstallation - ignored");
        return true;
    }
    if (isCurrentOSVenturaOrNewer())
        return enableNew();
    enable_Deprecated();
    return true;
}

bool StartOnStartup::disable()
{
    if (uninstalling) {
        qDebug("StartOnStartup::disable called after uninstallation - ignored");
        return true;
    }
    if (isCurrentOSVenturaOrNewer())
        return disableNew();
    return disable_Deprecated();
}

// Statuses 1 and 2 mean yes; for 0, 3 or an unknown number the stored setting decides.
bool StartOnStartup::isAutoStartEnabledNew()
{
    StartOnStartupPlatform* p = platform();
    const int status = p->serviceStatus();
    qInfo().noquote() << "StartOnStartup::isAutoStartEnabledNew: service:" << p->serviceName()
                      << ":" << statusText(status);
    if (status == 1)
        return true;
    // Registered but waiting for the user's approval counts as enabled. The page opens on each
    // such check, also when enableNew() or disableNew() asks.
    if (status == 2) {
        p->openLoginItemsPage();
        return true;
    }
    const bool setting = autoStartSetting();
    qInfo() << "StartOnStartup::isAutoStartEnabledNew: autoStartSetting:" << flag(setting);
    return setting;
}

bool StartOnStartup::enableNew()
{
    if (isAutoStartEnabledNew()) {
        qInfo("StartOnStartup::enableNew: already enabled");
        return true;
    }
    StartOnStartupPlatform* p = platform();
    QString error;
    // The setting follows the registration and not the other way round, so a failure leaves it as
    // it was.
    const bool ok = p->registerService(error);
    if (ok)
        setAutoStartSetting(true);
    qInfo().noquote() << "StartOnStartup::enableNew: service:" << p->serviceName()
                      << "result:" << (ok ? "autostart enabled" : "failed to enable autostart")
                      << "- error:" << (error.isEmpty() ? QStringLiteral("null") : error);
    return ok;
}

bool StartOnStartup::disableNew()
{
    if (!isAutoStartEnabledNew()) {
        qInfo("StartOnStartup::disableNew: already disabled");
        return true;
    }
    StartOnStartupPlatform* p = platform();
    QString error;
    // A stored true without an autostart entry also gets here. The XDG layer's unregisterService()
    // succeeds for a missing file, so the setting is still cleared.
    const bool ok = p->unregisterService(error);
    if (ok)
        setAutoStartSetting(false);
    qInfo().noquote() << "StartOnStartup::disableNew: service:" << p->serviceName()
                      << "result:" << (ok ? "autostart disabled" : "failed to disable autostart")
                      << "- error:" << (error.isEmpty() ? QStringLiteral("null") : error);
    return ok;
}

// A list that cannot be opened counts as holding no entry, which is the case on every call with
// the XDG layer. The match is an exact comparison of path texts.
bool StartOnStartup::hasDeprecatedEntry()
{
    StartOnStartupPlatform* p = platform();
    if (!p->openLoginItems())
        return false;
    return p->loginItemPaths().contains(p->applicationPath());
}

bool StartOnStartup::isAutoStartEnabled_Deprecated()
{
    if (hasDeprecatedEntry()) {
        qInfo("StartOnStartup::isAutoStartEnabled_Deprecated: deprecated autostart is enabled");
        return true;
    }
    qInfo("StartOnStartup::isAutoStartEnabled_Deprecated: deprecated autostart is disabled");
    return false;
}

bool StartOnStartup::enable_Deprecated()
{
    StartOnStartupPlatform* p = platform();
    // The check keeps a second item for the same path out of the list.
    if (hasDeprecatedEntry()) {
        qInfo("StartOnStartup::enable_Deprecated: deprecated autostart is already enabled");
        return true;
    }
    if (p->openLoginItems())
        p->insertLoginItem(p->applicationPath());
    qInfo("StartOnStartup::enable_Deprecated: enabled");
    return true;
}

bool StartOnStartup::disable_Deprecated()
{
    StartOnStartupPlatform* p = platform();
    if (!hasDeprecatedEntry()) {
        qInfo("StartOnStartup::disable_Deprecated: deprecated autostart is already disabled");
        return true;
    }
    if (!p->openLoginItems())
        return false;
    // The loop runs over a copy of the paths, so removals do not disturb it, and it goes on after
    // a match to ask for the removal of duplicates too.
    const QStringList items = p->loginItemPaths();
    for (const QString& item : items) {
        if (item == p->applicationPath())
            p->removeLoginItem(item);
    }
    qInfo("StartOnStartup::disable_Deprecated: disabled");
    return true;
}
