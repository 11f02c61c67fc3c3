#include "app/startup.h"
#include "core/processsignals.h"

// The service's entry point. Set-user-ID use is not allowed (Qt's default refuses it).
int main(int argc, char* argv[])
{
    // Before any thread: a console or client that goes away must not end the process.
    ProcessSignals::ignoreBrokenPipe();
    return single_desktop_app_main(argc, argv);
}
