#pragma once

class ConfigManager;

// The service's start-up sequence: builds the long-lived objects of the process in a
// fixed order and runs the event loop. Returns the process exit code.
int single_desktop_app_main(int argc, char** argv);

// Sets the organisation and application names from the brand values; they decide where
// the settings and the standard paths of the process lie, so this comes first.
void setAppNames(ConfigManager& tree);
