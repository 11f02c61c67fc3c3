/*
 * Registers both embedded bundles with Qt's resource system.
 */
#include "core/orbresources.h"

#include <QtGlobal>

// At global scope because Q_INIT_RESOURCE does not work inside a namespace.
static void initOrbsyncApp() { Q_INIT_RESOURCE(orbsync_app); }
static void initHalvard() { Q_INIT_RESOURCE(halvard); }

namespace OrbResources {
void init()
{
    initOrbsyncApp();
    initHalvard();
}
} // namespace OrbResources
