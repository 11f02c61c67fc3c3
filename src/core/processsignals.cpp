/*
 * Installs SIG_IGN through sigaction with an empty mask and no flags.
 */
#include "core/processsignals.h"

#include <csignal>

void ProcessSignals::ignoreBrokenPipe()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}
