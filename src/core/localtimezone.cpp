/*
 * Fills an unset TZ, then has the C library load it.
 */
#include "core/localtimezone.h"

#include <cstdlib>
#include <ctime>

// The leading colon marks what follows as a zone file.
const char* const LocalTimeZone::SystemZoneFile = ":/etc/localtime";

bool LocalTimeZone::pinForProcess()
{
    if (std::getenv("TZ"))
        return false;
    if (::setenv("TZ", SystemZoneFile, 0) != 0)
        return false;
    ::tzset();
    return true;
}
