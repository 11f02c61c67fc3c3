#pragma once

#include <QObject>

#include <memory>

class StartOnStartupPlatform;

// Registers the service to start at login, reports whether it is registered and removes the
// registration. On the newer system the main-app login service is used (on Linux the XDG
// autostart entry), on the older one the session login-items list; an entry of the old kind is
// moved over the first time the state is asked for. The state is mirrored in the global
// setting "app/auto_start". Main thread only; all operations are static.
class StartOnStartup : public QObject
{
    Q_OBJECT
public:
    static const QString AUTO_START_KEY; // "app/auto_start"

    static bool isAutoStartEnabled();
    static bool enable();
    static bool disable();
    static bool uninstallingInProgress(bool uninstalling);

    static bool isCurrentOSVenturaOrNewer();
    static bool isMigrationNeeded();
    static bool migrate();

    static bool isAutoStartEnabled_Deprecated();
    static bool enable_Deprecated();
    static bool disable_Deprecated();

    static bool isAutoStartEnabledNew();
    static bool enableNew();
    static bool disableNew();

    // The platform layer in use (the XDG autostart layer unless replaced).
    static StartOnStartupPlatform* platform();
    // Replaces the platform layer (tests); null restores the XDG layer. Also resets the
    // uninstalling flag.
    static void setPlatform(std::unique_ptr<StartOnStartupPlatform> platform);

private:
    static bool autoStartSetting();
    static void setAutoStartSetting(bool value);
    static bool hasDeprecatedEntry();

    static bool uninstalling;
};
