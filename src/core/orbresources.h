#pragma once

// The embedded resource bundles live in the static library; they must be registered
// explicitly before ":/..." paths can be read (orbsync_app first, then halvard).
namespace OrbResources {
void init();
}
