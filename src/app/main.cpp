#include "app/startup.h"

int main(int argc, char* argv[])
{
    return single_desktop_app_main(argc, argv);
}
