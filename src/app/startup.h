#pragma once

#include <QString>

class ConfigManager;
class OrbApplication;

// The service's start-up sequence: builds the long-lived objects of the process in a fixed
// order, decides whether this process is the primary instance or a second start that only
// hands something over, and in the primary runs the event loop. Returns the exit code: 0 or
// 1 for a second start (1 when a deep-link hand-off was not delivered), the event loop's
// result in the primary, 3 when the primary's initialisation refuses to run.
int single_desktop_app_main(int argc, char** argv);

// Sets the organisation and application names from the brand values; they decide where
// the settings and the standard paths of the process lie, so this comes first.
void setAppNames(ConfigManager& tree);

// A plain second start: wakes the primary; logs the outcome and returns it.
bool handleIsRunning(OrbApplication& app);

// The bundle's plug-in folder of an executable path (two levels up, then "PlugIns"); empty
// when it does not exist.
QString bundlePluginFolder(const QString& executable);
