#include "app/startup.h"

// The service's entry point. Set-user-ID use is not allowed (Qt's default refuses it).
int main(int argc, char* argv[])
{
    return single_desktop_app_main(argc, argv);
}
